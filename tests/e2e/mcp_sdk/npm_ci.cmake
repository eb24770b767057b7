# cmake -DNPM=... -DDIR=... -P npm_ci.cmake
# Installs the locked packages in DIR unless that exact lock is installed.
set(lock ${DIR}/package-lock.json)
set(stamp ${DIR}/node_modules/.selka-installed-lock)
if(EXISTS ${stamp})
  file(READ ${lock} wanted)
  file(READ ${stamp} installed)
  if(wanted STREQUAL installed)
    return()
  endif()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${status})")
endif()
file(COPY_FILE ${lock} ${stamp})
