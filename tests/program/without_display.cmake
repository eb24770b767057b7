# selka with neither DISPLAY nor WAYLAND_DISPLAY, in a home of its own with
# no session bus or sound server to reach:
# - the command line is settled before anything starts: an option the
#   program does not take gets one line on standard error and status 2,
#   wherever it stands, else "--help" and "--version" print their text and
#   exit 0; no display is opened (that would fail), the single-instance
#   socket is never made in XDG_RUNTIME_DIR (a running instance would have
#   been woken through it), and nothing appears in the home folder;
# - the GTK program, given links, the options the desktop entry, the login
#   item and a second start pass, or what follows "--" (never an option),
#   ends with 101 and one line that says a graphical display is needed and
#   which one it tried, and leaves nothing in the home folder, also where
#   neither XDG_RUNTIME_DIR nor a session bus is set.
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

# run(<name> <extra env> <args...>): out_<name>, err_<name>, rc_<name>.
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

# Nothing left in the folder by the start called `name`.
function(left_nothing name folder)
  file(GLOB_RECURSE left LIST_DIRECTORIES true ${folder}/*)
  if(left)
    set(failures "${failures}${name}: made ${left}\n" PARENT_SCOPE)
  endif()
endfunction()

# The flags, alone and after a link: exit 0, their text, nothing else.
run(version "" --version)
if(NOT rc_version STREQUAL "0" OR NOT out_version STREQUAL "Selka ${VERSION}\n" OR NOT err_version STREQUAL "")
  fail("--version: status ${rc_version}, output [${out_version}], errors [${err_version}]")
endif()
left_nothing(--version ${WORK}/runtime)

run(help "" tel:+15550100 --help --version)
if(NOT rc_help STREQUAL "0" OR NOT err_help STREQUAL "")
  fail("--help: status ${rc_help}, errors [${err_help}]")
endif()
foreach(expected "Usage: selka [LINK...]\n" "Selka ${VERSION}:" "  --help " "  --version " "graphical display"
                 "  --launched-by-autostart " "  --launcher-action=ACTION " "open, search or make-call")
  string(FIND "${out_help}" "${expected}" at)
  if(at EQUAL -1)
    fail("--help: no [${expected}] in [${out_help}]")
  endif()
endforeach()
left_nothing(--help ${WORK}/runtime)

# A command line refused before anything starts: status 2, the one line on
# standard error, nothing on standard output, no instance, nothing at home.
function(refused line)
  run(refused "" ${ARGN})
  if(NOT rc_refused STREQUAL "2" OR NOT err_refused STREQUAL "${line}\n" OR NOT out_refused STREQUAL "")
    string(APPEND failures "${ARGN}: status ${rc_refused}, output [${out_refused}], errors [${err_refused}]\n")
  endif()
  file(GLOB left LIST_DIRECTORIES true ${WORK}/runtime/* ${WORK}/home/*)
  if(left)
    string(APPEND failures "${ARGN}: made ${left}\n")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()
refused("selka: unknown option '--bogus'; see 'selka --help'" --bogus)
refused("selka: unknown option '-x'; see 'selka --help'" -x)
refused("selka: unknown option '--bogus'; see 'selka --help'" selka://auth?code=1 --bogus --help)
refused("selka: unknown value in '--launcher-action=dial': it takes open, search or make-call; see 'selka --help'"
        --launcher-action=dial)
refused("selka: '--launcher-action' needs a value: open, search or make-call; see 'selka --help'" --launcher-action)
refused("selka: '--version' takes no value: '--version=2'; see 'selka --help'" --version=2)
# Wherever the option stands, and before "--help" or "--version" answer.
refused("selka: unknown option '--bogus'; see 'selka --help'" --version --bogus)
refused("selka: unknown option '--bogus'; see 'selka --help'" --bogus --version)
refused("selka: unknown option '--bogus'; see 'selka --help'" --help --bogus)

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

  # After "--" nothing is an option: "--version" there is an argument like a
  # link, and the program starts, as far as the display.
  run(after_end "" -- --version --bogus)
  if(NOT rc_after_end STREQUAL "101" OR NOT out_after_end STREQUAL "" OR NOT err_after_end MATCHES
     "^selka: Selka needs a graphical display, and none is set")
    fail("-- --version --bogus: status ${rc_after_end}, output [${out_after_end}], errors [${err_after_end}]")
  endif()

  # What the program takes gets as far as the display, in a bare session:
  # HOME alone, no XDG folders, no session bus. Looking for the session bus
  # or for GTK's HTML display there made ~/.cache.
  file(MAKE_DIRECTORY ${WORK}/bare-home)
  foreach(args "selka://auth?code=1" "tel:+4930123456" "--launched-by-autostart" "--launched-by-autostart=1"
               "--launcher-action=open" "--launcher-action=search" "--launcher-action=make-call")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=GDK_BACKEND
              --unset=XDG_RUNTIME_DIR --unset=XDG_CACHE_HOME --unset=XDG_CONFIG_HOME --unset=XDG_DATA_HOME
              --unset=DBUS_SESSION_BUS_ADDRESS
              HOME=${WORK}/bare-home DBUS_SYSTEM_BUS_ADDRESS=unix:path=${WORK}/no-bus
              PULSE_SERVER=unix:${WORK}/no-pulse NO_AT_BRIDGE=1 ${SELKA} ${args}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
      TIMEOUT 240)
    if(NOT rc STREQUAL "101" OR NOT err MATCHES "^selka: Selka needs a graphical display, and none is set")
      fail("${args} without a display: status ${rc}, errors [${err}]")
    endif()
    left_nothing("${args} in a bare session" ${WORK}/bare-home)
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
