# The page's platform services on the GTK shell (shell_plugins_gui_tests.cpp).
pkg_check_modules(XTEST REQUIRED IMPORTED_TARGET x11 xtst)
add_executable(shell_plugins_gui_tests shell_plugins_gui_tests.cpp x11_keys.cpp)
target_link_libraries(shell_plugins_gui_tests PRIVATE selka_gui_main selka_shell_plugins selka_config
  PkgConfig::XTEST)
add_test(NAME shell_plugins_gui_tests COMMAND ${SELKA_XVFB} $<TARGET_FILE:shell_plugins_gui_tests>)
set_tests_properties(shell_plugins_gui_tests PROPERTIES ENVIRONMENT "${SELKA_GUI_ENV}" TIMEOUT 300 LABELS gui)
