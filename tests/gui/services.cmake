# The page's platform services on the GTK shell (services_gui_tests.cpp).
pkg_check_modules(XTEST REQUIRED IMPORTED_TARGET x11 xtst)
add_executable(services_gui_tests services_gui_tests.cpp x11_keys.cpp)
target_link_libraries(services_gui_tests PRIVATE selka_gui_main selka_page_services selka_config
  PkgConfig::XTEST)
add_test(NAME services_gui_tests COMMAND ${SELKA_XVFB} $<TARGET_FILE:services_gui_tests>)
set_tests_properties(services_gui_tests PROPERTIES ENVIRONMENT "${SELKA_GUI_ENV}" TIMEOUT 300 LABELS gui)
