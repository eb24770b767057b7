# selka_module(<target> DEPS <libs...>)
# A static library from every .cpp in the calling folder (not subfolders).
# A folder without sources yet defines an interface target so dependents link.
# Its sources start from the shared precompiled header (selka_pch) when that
# is on.
function(selka_module target)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    selka_use_pch(${target} selka_pch)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# selka_use_pch(<target> <pch target>)
# Compiles the target's sources with the precompiled header of the pch
# target (one header file per tree, not one per target). The pch target's
# usage requirements come along so that both see the same macros; a
# compiler that finds the header unusable reads the headers as text. A
# folder whose flags differ sets SELKA_NO_PCH.
function(selka_use_pch target pch)
  if(TARGET ${pch} AND NOT SELKA_NO_PCH)
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:${pch}_usage>)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()
