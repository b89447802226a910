# Shared compile flags and helpers for the project's libraries, programs and tests.

# -Wno-restrict and -Wno-maybe-uninitialized: GCC 12 gives false positives on inlined std::string and
# std::function code at -O2 (GCC bugs 105329, 105562).
set(KELVANTO_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
                      $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-maybe-uninitialized>)
# Exact floating point: stored values and golden files depend on it.
set(KELVANTO_FP_FLAGS -ffp-contract=off -fno-fast-math)

add_library(kelvanto_flags INTERFACE)
target_compile_options(kelvanto_flags INTERFACE ${KELVANTO_WARNINGS} ${KELVANTO_FP_FLAGS})
if(KELVANTO_SANITIZE)
  target_compile_options(kelvanto_flags INTERFACE -fsanitize=address,undefined
                                                  -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kelvanto_flags INTERFACE -fsanitize=address,undefined)
endif()
# Clang 16 implements what libstdc++ 12's <expected> needs (conditionally trivial special members) but
# still reports the older __cpp_concepts, which hides std::expected; the macro is raised here. It does
# not yet announce AddressSanitizer as GCC does (__SANITIZE_ADDRESS__), which the tests' bounds follow.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(kelvanto_flags INTERFACE -Wno-macro-redefined -D__cpp_concepts=202002L
                                                  $<$<BOOL:${KELVANTO_SANITIZE}>:-D__SANITIZE_ADDRESS__=1>)
endif()

# The lock-order test runs under ThreadSanitizer on its own copies of the libraries it drives
# (kelvanto_<name>_tsan), so nothing else is rebuilt with it. Not beside the other sanitizers.
if(KELVANTO_TSAN_TESTS AND NOT KELVANTO_SANITIZE AND NOT KELVANTO_FUZZ)
  set(KELVANTO_TSAN_LIBRARIES base platform vault)
  add_library(kelvanto_tsan_flags INTERFACE)
  target_compile_options(kelvanto_tsan_flags INTERFACE ${KELVANTO_WARNINGS} ${KELVANTO_FP_FLAGS}
                                                       -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kelvanto_tsan_flags INTERFACE -fsanitize=thread)
else()
  set(KELVANTO_TSAN_LIBRARIES "")
endif()

# The same library built with ThreadSanitizer, linked to the copies of its kelvanto dependencies.
# Include folders and definitions added to kelvanto_<name> later are followed.
function(kelvanto_tsan_twin name sources deps private_deps)
  set(twin kelvanto_${name}_tsan)
  add_library(${twin} STATIC ${sources})
  target_include_directories(${twin} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_include_directories(${twin} SYSTEM PRIVATE $<TARGET_PROPERTY:kelvanto_${name},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${twin} PRIVATE $<TARGET_PROPERTY:kelvanto_${name},COMPILE_DEFINITIONS>
                                     INTERFACE $<TARGET_PROPERTY:kelvanto_${name},INTERFACE_COMPILE_DEFINITIONS>)
  set(twin_deps "")
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^kelvanto::(.+)$" AND CMAKE_MATCH_1 IN_LIST KELVANTO_TSAN_LIBRARIES)
      list(APPEND twin_deps kelvanto_${CMAKE_MATCH_1}_tsan)
    elseif(dep MATCHES "^kelvanto::")
      message(FATAL_ERROR "kelvanto_${name}_tsan needs ${dep}, which has no ThreadSanitizer copy")
    else()
      list(APPEND twin_deps ${dep})
    endif()
  endforeach()
  target_link_libraries(${twin} PUBLIC ${twin_deps} kelvanto_tsan_flags PRIVATE ${private_deps})
endfunction()

# kelvanto_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Target kelvanto_<name>, alias kelvanto::<name>; public headers in <dir>/include.
function(kelvanto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kelvanto_${name} STATIC ${ARG_SOURCES})
  add_library(kelvanto::${name} ALIAS kelvanto_${name})
  kelvanto_fuzz_coverage(kelvanto_${name})
  target_include_directories(kelvanto_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(kelvanto_${name} PUBLIC ${ARG_DEPS} PRIVATE kelvanto_flags ${ARG_PRIVATE_DEPS})
  if(name IN_LIST KELVANTO_TSAN_LIBRARIES)
    kelvanto_tsan_twin(${name} "${ARG_SOURCES}" "${ARG_DEPS}" "${ARG_PRIVATE_DEPS}")
  endif()
endfunction()

# kelvanto_tests(<name> SOURCES ... [DEPS ...]): one gtest binary, each case registered with CTest.
function(kelvanto_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvanto_flags ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KELVANTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KELVANTO_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # In the sanitizer tree a test source costs twice as much to compile at -O1 as at -O0, and the
  # tests' time goes in the libraries they call, which keep -O1.
  if(KELVANTO_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
endfunction()

# kelvanto_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark binary (not run by the tests).
function(kelvanto_benchmark name)
  if(NOT KELVANTO_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvanto_flags ${ARG_DEPS} benchmark::benchmark)
endfunction()
