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

# Compile cost. Every library, test and benchmark of ours reuses one precompiled header of the
# headers most sources parse (the standard library's, fmt's and nlohmann/json's; the tests' also
# GoogleTest's), built once per tree by kelvanto_pch and kelvanto_test_pch. GCC refuses a header
# built with a macro its user lacks or one it tests that its user has, so those two are built with
# what every user has: kelvanto_flags (with fmt's macros and -pthread), and GoogleTest's for the
# tests. Clang's checks are laxer. ccache takes the header's users from the cache when the header
# itself came from it (scripts/build.sh and scripts/fuzz.sh set the CCACHE_SLOPPINESS this needs).
# Test executables and libraries are compiled in unity batches: the sources of one target must not
# repeat each other's names at namespace scope, unnamed namespaces included. A library source with
# its own definitions, options or include folders, or marked SKIP_UNITY_BUILD_INCLUSION, is
# compiled alone.
option(KELVANTO_PCH "Precompiled headers for the project's targets (GCC, clang)" ON)
option(KELVANTO_UNITY_TESTS "Compile each test executable in batches of its sources" ON)
option(KELVANTO_UNITY_LIBRARIES "Compile each library in batches of its sources" ON)
set(KELVANTO_UNITY_BATCH 8 CACHE STRING "Sources of a test executable or library compiled as one")
set(KELVANTO_PCH_HEADERS <algorithm> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional> <map>
                         <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector>
                         <fmt/format.h> <nlohmann/json.hpp>)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
target_link_libraries(kelvanto_flags INTERFACE fmt::fmt)
# Every target compiles with -pthread (and so _REENTRANT), as the GLib and GTK users must, so that one
# precompiled header fits all.
target_compile_options(kelvanto_flags INTERFACE -pthread)
target_link_options(kelvanto_flags INTERFACE -pthread)
# A program records only the shared libraries it calls: each one more is mapped and relocated at every
# start, which the agent server, started by an agent tool for each session, pays before its first reply.
target_link_options(kelvanto_flags INTERFACE LINKER:--as-needed)
if(KELVANTO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # With the header in the preprocessed text, ccache can cache its users in preprocessor mode too.
  target_compile_options(kelvanto_flags INTERFACE -fpch-preprocess)
elseif(KELVANTO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without its build time in the header, ccache can cache the header and its users.
  target_compile_options(kelvanto_flags INTERFACE -Xclang -fno-pch-timestamp)
endif()

# The two headers are made by the first target that wants one, so that they see the same directory
# flags as their users (the fuzz tree adds its sanitizers after this file).
macro(kelvanto_pch_targets)
  if(NOT TARGET kelvanto_pch)
    add_library(kelvanto_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
    target_link_libraries(kelvanto_pch PRIVATE kelvanto_flags nlohmann_json::nlohmann_json)
    target_precompile_headers(kelvanto_pch PRIVATE ${KELVANTO_PCH_HEADERS})
    # Clang refuses a header built without the instrumentation its users have, and the reverse.
    kelvanto_fuzz_coverage(kelvanto_pch)
    find_package(GTest REQUIRED)
    add_library(kelvanto_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
    target_link_libraries(kelvanto_test_pch PRIVATE kelvanto_flags nlohmann_json::nlohmann_json GTest::gtest
                                                    GTest::gmock)
    target_precompile_headers(kelvanto_test_pch PRIVATE ${KELVANTO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    if(KELVANTO_SANITIZE)
      target_compile_options(kelvanto_test_pch PRIVATE -O0)  # as the tests it serves
    endif()
  endif()
endmacro()

# kelvanto_compile_cost(<target> [TESTS]): the shared precompiled header (the tests' one for TESTS).
function(kelvanto_compile_cost target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(KELVANTO_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
    kelvanto_pch_targets()
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
    if(ARG_TESTS)
      target_precompile_headers(${target} REUSE_FROM kelvanto_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM kelvanto_pch)
    endif()
  endif()
endfunction()

# kelvanto_unity_sources(<out-var> <name> <source>...): the sources in batches of KELVANTO_UNITY_BATCH,
# each batch a generated file that includes its sources by their path relative to it (CMake's own unity
# files name them by absolute path, which a second clone's compiler cache cannot reuse).
function(kelvanto_unity_sources out name)
  if(NOT KELVANTO_UNITY_TESTS)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  kelvanto_unity_batches(batches ${name} ${ARGN})
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

function(kelvanto_unity_batches out name)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity)
  set(sources ${ARGN})
  set(batches "")
  set(index 0)
  while(sources)
    list(SUBLIST sources 0 ${KELVANTO_UNITY_BATCH} batch)
    list(LENGTH batch taken)
    foreach(i RANGE 1 ${taken})
      list(POP_FRONT sources)
    endforeach()
    set(text "")
    set(position 0)
    foreach(source IN LISTS batch)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH relative ${dir} ${source})
      foreach(own IN LISTS KELVANTO_UNITY_OWN_NAMES)
        string(APPEND text "#define ${own} ${own}_${position}\n")
      endforeach()
      string(APPEND text "#include \"${relative}\"\n")
      foreach(own IN LISTS KELVANTO_UNITY_OWN_NAMES)
        string(APPEND text "#undef ${own}\n")
      endforeach()
      math(EXPR position "${position} + 1")
    endforeach()
    file(CONFIGURE OUTPUT ${dir}/unity_${index}.cpp CONTENT "${text}")
    list(APPEND batches ${dir}/unity_${index}.cpp)
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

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
  if(KELVANTO_UNITY_LIBRARIES)
    # The batches are written once the directory is read, when the sources' own properties are known.
    add_library(kelvanto_${name} STATIC)
    set_target_properties(kelvanto_${name} PROPERTIES KELVANTO_UNITY_PENDING "${ARG_SOURCES}")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kelvanto_unity_library [[kelvanto_${name}]])")
  else()
    add_library(kelvanto_${name} STATIC ${ARG_SOURCES})
  endif()
  add_library(kelvanto::${name} ALIAS kelvanto_${name})
  kelvanto_fuzz_coverage(kelvanto_${name})
  target_include_directories(kelvanto_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(kelvanto_${name} PUBLIC ${ARG_DEPS} PRIVATE kelvanto_flags ${ARG_PRIVATE_DEPS})
  kelvanto_compile_cost(kelvanto_${name})
  if(name IN_LIST KELVANTO_TSAN_LIBRARIES)
    kelvanto_tsan_twin(${name} "${ARG_SOURCES}" "${ARG_DEPS}" "${ARG_PRIVATE_DEPS}")
  endif()
endfunction()

# The library's C++ sources of this checkout in unity batches; generated sources and those with
# properties of their own are compiled alone.
function(kelvanto_unity_library target)
  get_target_property(sources ${target} KELVANTO_UNITY_PENDING)
  set(batched "")
  set(alone "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    set(own OFF)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION
                     GENERATED)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(own ON)
      endif()
    endforeach()
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} in_checkout)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} in_build)
    if(own OR NOT in_checkout OR in_build OR NOT path MATCHES "\\.cpp$")
      list(APPEND alone ${source})
    else()
      list(APPEND batched ${source})
    endif()
  endforeach()
  set(batches "")
  if(batched)
    # Nearly every source names its log target so; each batch mate keeps its own.
    set(KELVANTO_UNITY_OWN_NAMES kTarget kLogTarget)
    kelvanto_unity_batches(batches ${target} ${batched})
  endif()
  target_sources(${target} PRIVATE ${batches} ${alone})
endfunction()

# kelvanto_tests(<name> SOURCES ... [DEPS ...]): one gtest binary, each case registered with CTest.
function(kelvanto_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  kelvanto_unity_sources(sources ${name} ${ARG_SOURCES})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE kelvanto_flags ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kelvanto_test_paths(${name}
    KELVANTO_SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    KELVANTO_TEST_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  kelvanto_compile_cost(${name} TESTS)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # In the sanitizer tree a test source costs twice as much to compile at -O1 as at -O0, and the
  # tests' time goes in the libraries they call, which keep -O1.
  if(KELVANTO_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
endfunction()

# kelvanto_test_paths(<target> <NAME> <path> [<NAME> <path>...]): the paths a test or benchmark uses, as
# the `const char NAME[]` of kelvanto_test_paths.hpp (generator expressions allowed). They are defined in
# a small source generated for this call, the only object of the target that names the checkout or the
# build tree; compile definitions would put them in every object and keep them out of the compiler cache
# in another clone.
function(kelvanto_test_paths target)
  get_target_property(count ${target} KELVANTO_TEST_PATH_FILES)
  if(NOT count)
    set(count 0)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/include)
  endif()
  set(text "#include \"kelvanto_test_paths.hpp\"\n")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name value)
    string(APPEND text "extern const char ${name}[] = \"${value}\";\n")
  endwhile()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths/paths_${count}.cpp)
  file(GENERATE OUTPUT ${file} CONTENT "${text}")
  set_source_files_properties(${file} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${file})
  math(EXPR count "${count} + 1")
  set_target_properties(${target} PROPERTIES KELVANTO_TEST_PATH_FILES ${count})
endfunction()

# kelvanto_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark binary (not run by the tests).
function(kelvanto_benchmark name)
  if(NOT KELVANTO_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvanto_flags ${ARG_DEPS} benchmark::benchmark)
  kelvanto_compile_cost(${name})
endfunction()
