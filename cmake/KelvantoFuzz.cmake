# The libFuzzer targets (KELVANTO_FUZZ=ON, clang only) live in the sanitizer tree: its libraries are
# compiled once with libFuzzer's coverage instrumentation besides ASan and UBSan, the tests link them
# with the sanitizers alone and each fuzz target links them with libFuzzer. Each reader of outside
# input gets one fuzz target. The GCC build never sees this.

# kelvanto_fuzz_coverage(<target>): the coverage instrumentation, on a library the fuzz targets may link.
function(kelvanto_fuzz_coverage target)
  if(KELVANTO_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

if(NOT KELVANTO_FUZZ)
  function(kelvanto_fuzz_target)
  endfunction()
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16 OR NOT KELVANTO_SANITIZE)
  message(FATAL_ERROR "KELVANTO_FUZZ needs clang 16 or later and KELVANTO_SANITIZE (scripts/build.sh asan)")
endif()

set(KELVANTO_FUZZ_BIN ${CMAKE_BINARY_DIR}/fuzz-bin)
set(KELVANTO_FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/fuzz-targets.tsv)
file(WRITE ${KELVANTO_FUZZ_MANIFEST} "")
add_custom_target(fuzz)

# kelvanto_fuzz_target(NAME <name> SOURCES ... [LIBS ...] CORPUS <dir> [DICT <file>])
# Builds fuzz-bin/<name> (LLVMFuzzerTestOneInput in SOURCES) and lists it, with its seed corpus
# and dictionary, in fuzz-targets.tsv for scripts/fuzz.sh. Relative paths are from the calling
# directory. KELVANTO_SOURCE_DIR and KELVANTO_FUZZ_DIR are defined for fixtures; the helpers of
# base/fuzz/include/fuzz_support.hpp are on the include path.
function(kelvanto_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES OR NOT ARG_CORPUS)
    message(FATAL_ERROR "kelvanto_fuzz_target needs NAME, SOURCES and CORPUS")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_CORPUS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${ARG_CORPUS})
    message(FATAL_ERROR "fuzz target ${ARG_NAME}: no corpus folder ${ARG_CORPUS}")
  endif()
  set(dict "")
  if(ARG_DICT)
    cmake_path(ABSOLUTE_PATH ARG_DICT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE dict)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE kelvanto_flags ${ARG_LIBS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/base/fuzz/include)
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_compile_definitions(${ARG_NAME} PRIVATE KELVANTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                 KELVANTO_FUZZ_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KELVANTO_FUZZ_BIN})
  add_dependencies(fuzz ${ARG_NAME})
  file(APPEND ${KELVANTO_FUZZ_MANIFEST} "${ARG_NAME}\t${ARG_CORPUS}\t${dict}\n")
endfunction()

# Picks up <library>/fuzz/CMakeLists.txt of every library that is part of the build.
function(kelvanto_fuzz_directories)
  file(GLOB lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*/fuzz/CMakeLists.txt
                                    ${PROJECT_SOURCE_DIR}/*/*/fuzz/CMakeLists.txt)
  foreach(list ${lists})
    cmake_path(GET list PARENT_PATH dir)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()
