# Runs one fixture: cmake -DHARNESS=... -DFIXTURE=dir/NAME.jsonl -DWORK=dir -P run_fixture.cmake
# The harness gets a fresh HOME and XDG folders under WORK, so nothing of the
# developer's is read or written.
get_filename_component(dir ${FIXTURE} DIRECTORY)
get_filename_component(name ${FIXTURE} NAME_WE)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/home ${WORK}/data ${WORK}/config ${WORK}/runtime)
set(ENV{HOME} ${WORK}/home)
set(ENV{XDG_DATA_HOME} ${WORK}/data)
set(ENV{XDG_CONFIG_HOME} ${WORK}/config)
set(ENV{XDG_RUNTIME_DIR} ${WORK}/runtime)

set(args "")
if(EXISTS ${dir}/${name}.args)
  file(STRINGS ${dir}/${name}.args args)
endif()
set(expected_status 0)
if(EXISTS ${dir}/${name}.status)
  file(STRINGS ${dir}/${name}.status expected_status LIMIT_COUNT 1)
endif()

execute_process(
  COMMAND ${HARNESS} ${args}
  INPUT_FILE ${FIXTURE}
  OUTPUT_VARIABLE actual
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 240)
file(WRITE ${WORK}/actual.jsonl "${actual}")
file(READ ${dir}/${name}.expected expected)

if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "output differs from ${name}.expected\n--- expected\n${expected}--- actual\n${actual}--- stderr\n${errors}")
endif()
if(NOT status STREQUAL expected_status)
  message(FATAL_ERROR "exit status ${status}, expected ${expected_status}\n--- stderr\n${errors}")
endif()
