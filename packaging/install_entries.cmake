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

# A quoted argument of an Exec line: ", `, $ and \ escaped with \. Both the
# Desktop Entry format and D-Bus service files read it so.
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
set(SELKA_DBUS_EXEC "\"${quoted}\"")
# A desktop entry quotes the program only where its format requires it:
# openers that do not parse the quoting (xdg-open without a desktop
# environment takes the Exec line's first word as the program) then still
# start a program whose path needs none. The value is a string first (\
# escaped once more), and % starts a field code.
if(program MATCHES "[ \"'\\><~|&;$*?#()`]")
  set(entry_exec "\"${quoted}\"")
else()
  set(entry_exec "${program}")
endif()
string(REPLACE "\\" "\\\\" entry_exec "${entry_exec}")
string(REPLACE "%" "%%" entry_exec "${entry_exec}")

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
