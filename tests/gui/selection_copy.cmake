# Copying the selection of another X client through XTest (selection_probe
# is that client).
pkg_check_modules(SELECTION_X11 REQUIRED IMPORTED_TARGET x11 xtst)
add_executable(selection_probe selection_probe.cpp)
target_link_libraries(selection_probe PRIVATE PkgConfig::GTK PkgConfig::SELECTION_X11)
add_executable(selection_copy_gui_tests selection_copy_gui_tests.cpp)
target_link_libraries(selection_copy_gui_tests PRIVATE selka_system_settings PkgConfig::SELECTION_X11
  GTest::gtest GTest::gtest_main)
# The tests' shared waits (support/patience.hpp).
target_include_directories(selection_copy_gui_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(selection_copy_gui_tests PRIVATE SELKA_SELECTION_PROBE="$<TARGET_FILE:selection_probe>")
add_dependencies(selection_copy_gui_tests selection_probe)
add_test(NAME selection_copy_gui_tests COMMAND ${SELKA_XVFB} $<TARGET_FILE:selection_copy_gui_tests>)
set_tests_properties(selection_copy_gui_tests PROPERTIES ENVIRONMENT "${SELKA_GUI_ENV}" TIMEOUT 300 LABELS gui)
