# cmake -DCHECK=<check_includes.cmake> -DWORK=<scratch folder> -P check_includes_test.cmake
# Builds small source trees and runs the include check on each: the clean
# tree must pass; every planted upward include must fail it and be named.
set(order "low,mid,mid/sub,back,high")
set(sealed "back")

function(write_tree dir)
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/src/main.cpp" "#include \"high/top.hpp\"\n#include \"back/end.hpp\"\n")
  file(WRITE "${dir}/src/back/end.hpp" "#pragma once\n#include \"mid/middle.hpp\"\n#include \"back/part.hpp\"\n")
  file(WRITE "${dir}/src/back/part.hpp" "#pragma once\n")
  file(WRITE "${dir}/src/low/base.hpp" "#pragma once\n#include <string>\n")
  file(WRITE "${dir}/src/low/base.cpp" "#include \"low/base.hpp\"\n#include \"generated_config.hpp\"\n")
  file(WRITE "${dir}/src/mid/middle.hpp" "#pragma once\n#include \"low/base.hpp\"\n")
  file(WRITE "${dir}/src/mid/sub/inner.hpp" "#pragma once\n#include \"mid/middle.hpp\"\n#include \"../middle.hpp\"\n")
  file(WRITE "${dir}/src/high/top.hpp" "#pragma once\n#include \"mid/sub/inner.hpp\"\n#include \"local.hpp\"\n")
  file(WRITE "${dir}/src/high/local.hpp" "#pragma once\n  #  include \"low/base.hpp\"  // spaced\n")
endfunction()

function(run_check dir out_result out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${dir}/src -DMODULES=${order} -DSEALED=${sealed} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures "")
write_tree("${WORK}/clean")
run_check("${WORK}/clean" result text)
if(NOT result EQUAL 0)
  string(APPEND failures "the clean tree failed the check:\n${text}\n")
endif()

# name | file to write | its content | what the report must name
set(plants
  "lower includes higher|low/planted.cpp|#include \"high/top.hpp\"|low/planted.cpp: module `low` includes \"high/top.hpp\" of `high`"
  "module includes its submodule|mid/middle.cpp|#include \"mid/sub/inner.hpp\"|mid/middle.cpp: module `mid` includes \"mid/sub/inner.hpp\" of `mid/sub`"
  "relative path upward|low/relative.cpp|#include \"../high/top.hpp\"|low/relative.cpp: module `low` includes \"../high/top.hpp\" of `high`"
  "module above a backend names it|high/uses_backend.cpp|#include \"back/end.hpp\"|high/uses_backend.cpp: module `high` includes \"back/end.hpp\" of the backend `back`"
  "folder outside the order|low/stray.cpp|#include \"extra/thing.hpp\"|low/stray.cpp: includes \"extra/thing.hpp\" from `extra/`")
foreach(plant IN LISTS plants)
  string(REPLACE "|" ";" parts "${plant}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  list(GET parts 2 content)
  list(GET parts 3 expected)
  string(MAKE_C_IDENTIFIER "${name}" id)
  write_tree("${WORK}/${id}")
  file(WRITE "${WORK}/${id}/src/${file}" "${content}\n")
  file(WRITE "${WORK}/${id}/src/extra/thing.hpp" "#pragma once\n")
  run_check("${WORK}/${id}" result text)
  string(FIND "${text}" "${expected}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    string(APPEND failures "${name}: not reported as expected (status ${result}):\n${text}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the check passes the clean tree and names every planted upward include")
