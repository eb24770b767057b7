# selka_add_unit_test(<name> SOURCES ... LIBS ...)
# Builds one GoogleTest executable and registers its tests with CTest.
# Tests get a fresh HOME so nothing touches the developer's files. Each
# test carries its executable's name as a label (ctest -L runtime_tests).
function(selka_add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} selka_test_main GTest::gtest GTest::gmock Threads::Threads)
  selka_use_pch(${name} selka_test_pch)
  set_property(GLOBAL APPEND PROPERTY SELKA_UNIT_TESTS ${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "SELKA_TEST=1" LABELS ${name})
endfunction()
