# selka with neither DISPLAY nor WAYLAND_DISPLAY, in a home of its own with
# no session bus or sound server to reach:
# - "--help" and "--version" print their text and exit 0 before anything
#   starts: no display is opened (that would fail) and the single-instance
#   socket is never made in XDG_RUNTIME_DIR (a running instance would have
#   been woken through it);
# - without them, the GTK program ends with 101 and one line that says a
#   graphical display is needed and which one it tried.
# -DSELKA=<program> -DWORK=<folder> -DVERSION=<x.y.z> -DGTK=ON|OFF
file(REMOVE_RECURSE ${WORK})
foreach(d home data config cache runtime)
  file(MAKE_DIRECTORY ${WORK}/${d})
endforeach()
set(private_env
  HOME=${WORK}/home XDG_DATA_HOME=${WORK}/data XDG_CONFIG_HOME=${WORK}/config XDG_CACHE_HOME=${WORK}/cache
  XDG_RUNTIME_DIR=${WORK}/runtime
  DBUS_SESSION_BUS_ADDRESS=unix:path=${WORK}/no-bus DBUS_SYSTEM_BUS_ADDRESS=unix:path=${WORK}/no-bus
  PULSE_SERVER=unix:${WORK}/no-pulse NO_AT_BRIDGE=1)

set(failures "")
macro(fail what)
  string(APPEND failures "${what}\n")
endmacro()

# run(<name> <extra env> -- <args...>): out_<name>, err_<name>, rc_<name>.
function(run name display_env)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=GDK_BACKEND
            ${private_env} ${display_env} ${SELKA} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 240)
  set(out_${name} "${out}" PARENT_SCOPE)
  set(err_${name} "${err}" PARENT_SCOPE)
  set(rc_${name} "${rc}" PARENT_SCOPE)
endfunction()

function(runtime_is_empty name)
  file(GLOB left ${WORK}/runtime/*)
  if(left)
    set(failures "${failures}${name}: made ${left} in XDG_RUNTIME_DIR\n" PARENT_SCOPE)
  endif()
endfunction()

# The flags, alone and after a link: exit 0, their text, nothing else.
run(version "" --version)
if(NOT rc_version STREQUAL "0" OR NOT out_version STREQUAL "Selka ${VERSION}\n" OR NOT err_version STREQUAL "")
  fail("--version: status ${rc_version}, output [${out_version}], errors [${err_version}]")
endif()
runtime_is_empty(--version)

run(help "" tel:+15550100 --help --version)
if(NOT rc_help STREQUAL "0" OR NOT err_help STREQUAL "")
  fail("--help: status ${rc_help}, errors [${err_help}]")
endif()
foreach(expected "Usage: selka [LINK...]\n" "Selka ${VERSION}:" "  --help " "  --version " "graphical display")
  string(FIND "${out_help}" "${expected}" at)
  if(at EQUAL -1)
    fail("--help: no [${expected}] in [${out_help}]")
  endif()
endforeach()
runtime_is_empty(--help)

if(GTK)
  # No display set at all.
  run(none "")
  if(NOT rc_none STREQUAL "101" OR NOT err_none STREQUAL
     "selka: Selka needs a graphical display, and none is set: DISPLAY and WAYLAND_DISPLAY are both empty. Start it in a desktop session, or under xvfb-run.\n")
    fail("no display: status ${rc_none}, errors [${err_none}]")
  endif()
  # A display that is not there: named with the variable it came from.
  file(REMOVE_RECURSE ${WORK}/runtime)
  file(MAKE_DIRECTORY ${WORK}/runtime)
  run(absent "DISPLAY=:8731")
  if(NOT rc_absent STREQUAL "101" OR NOT err_absent MATCHES
     "selka: Selka needs a graphical display and could not open the X11 display \":8731\" \\(DISPLAY\\)\\.\n$")
    fail("absent display: status ${rc_absent}, errors [${err_absent}]")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
