# Run by `cmake --install` (packaging/CMakeLists.txt): writes the desktop
# entry and the D-Bus service file with the installed program's absolute
# path and installs them. CMAKE_INSTALL_PREFIX is the prefix of this install
# (the --prefix given), without DESTDIR.

set(program "${CMAKE_INSTALL_PREFIX}/bin/selka")
# Control characters cannot be written in either file.
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "the install prefix \"${CMAKE_INSTALL_PREFIX}\" holds a control character: "
                      "no desktop entry can start a program there")
endif()

# The program's path as each file's Exec line holds it, by the program's own
# quoting (SELKA_EXEC_QUOTE: selka-exec-quote in the build tree). A desktop
# entry quotes the program only where its format requires it: openers that
# do not parse the quoting (xdg-open without a desktop environment takes the
# Exec line's first word as the program) then still start a program whose
# path needs none. A D-Bus service file always quotes it. Both hold it with
# the string escapes of their format, which their readers undo first.
function(selka_exec_quoted form out)
  execute_process(COMMAND "${SELKA_EXEC_QUOTE}" ${form} "${program}"
                  OUTPUT_VARIABLE quoted ERROR_VARIABLE why RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot quote the program's path for the ${form} file with ${SELKA_EXEC_QUOTE} "
                        "(${status}; the program is built before it is installed): ${why}")
  endif()
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()
selka_exec_quoted(desktop entry_exec)
selka_exec_quoted(dbus SELKA_DBUS_EXEC)

# Written to a folder of this install's own, so that two installs from one
# build tree do not write each other's files.
string(RANDOM LENGTH 12 token)
set(out "${SELKA_GENERATED_DIR}/install-${token}")
file(MAKE_DIRECTORY "${out}")

file(READ "${SELKA_PACKAGING_DIR}/com.drennet.selka.desktop" entry)
string(REPLACE "\nExec=selka " "\nExec=${entry_exec} " entry "${entry}")
file(WRITE "${out}/com.drennet.selka.desktop" "${entry}")
configure_file("${SELKA_PACKAGING_DIR}/com.drennet.selka.SearchProvider.service.in"
               "${out}/com.drennet.selka.SearchProvider.service" @ONLY)

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${SELKA_DATADIR}/applications" TYPE FILE
     FILES "${out}/com.drennet.selka.desktop")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${SELKA_DATADIR}/dbus-1/services" TYPE FILE
     FILES "${out}/com.drennet.selka.SearchProvider.service")
file(REMOVE_RECURSE "${out}")
