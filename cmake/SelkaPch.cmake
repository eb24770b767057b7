# The precompiled headers: selka_pch for the module libraries (and the
# programs), built once per tree and reused by every target. selka_pch_usage
# carries what a reusing target must compile with so that the header stays
# valid for it. The test header (selka_test_pch) is made in tests/.
if(NOT SELKA_PCH)
  return()
endif()
add_library(selka_pch_usage INTERFACE)
target_link_libraries(selka_pch_usage INTERFACE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
add_library(selka_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(selka_pch PRIVATE selka_pch_usage)
set(SELKA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
  <tuple> <type_traits> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
target_precompile_headers(selka_pch PRIVATE ${SELKA_PCH_HEADERS})
