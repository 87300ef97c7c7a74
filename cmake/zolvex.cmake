# zolvex_unity_sources(OUT TARGET SOURCES...)
#   Most of a translation unit's cost is the headers it shares with its
#   neighbours (the standard library, Boost.JSON, the record layer), so the
#   sources of a target are compiled in batches of ZOLVEX_UNITY_BATCH: each
#   batch is one generated file that includes its sources by their path
#   under src/. The generated text names no absolute path, so the compiler
#   cache matches it from a clone in any folder. File-local names must be
#   unique within a target (see docs/ARCHITECTURE.md).
function(zolvex_unity_sources out target)
  set(sources "")
  foreach(f IN LISTS ARGN)
    get_filename_component(abs ${f} ABSOLUTE)
    list(APPEND sources ${abs})
  endforeach()
  list(REMOVE_DUPLICATES sources)
  if(NOT ZOLVEX_UNITY)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(result "")
  set(batch "")
  set(count 0)
  set(index 0)
  list(LENGTH sources total)
  set(seen 0)
  foreach(f IN LISTS sources)
    get_filename_component(abs ${f} ABSOLUTE)
    math(EXPR seen "${seen} + 1")
    if(NOT abs MATCHES "\\.cc$")
      list(APPEND result ${abs})
    else()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${abs})
      string(APPEND batch "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
    endif()
    if(count GREATER_EQUAL ZOLVEX_UNITY_BATCH OR (seen EQUAL total AND count GREATER 0))
      set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cc)
      set(text "// Generated: one unity batch of ${target}.\n${batch}")
      if(EXISTS ${file})
        file(READ ${file} old)
      else()
        set(old "")
      endif()
      if(NOT old STREQUAL text)
        file(WRITE ${file} "${text}")
      endif()
      list(APPEND result ${file})
      set(batch "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# zolvex_package(NAME [POSITION_INDEPENDENT] SOURCES ... DEPS ...)
#   One static library per package, zolvex_<NAME>, with src/ as its include
#   root, so headers are included as "base/kernel/error.h".
#   POSITION_INDEPENDENT: objects a shared module can take in.
function(zolvex_package name)
  cmake_parse_arguments(ARG "POSITION_INDEPENDENT" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  zolvex_unity_sources(sources zolvex_${name} ${ARG_SOURCES})
  add_library(zolvex_${name} STATIC ${sources})
  target_include_directories(zolvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zolvex_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_POSITION_INDEPENDENT)
    set_target_properties(zolvex_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  if(ZOLVEX_SANITIZE AND ZOLVEX_SANITIZE_LEAN AND name IN_LIST ZOLVEX_SANITIZE_FULL)
    target_compile_options(zolvex_${name} PRIVATE -fsanitize=${ZOLVEX_SANITIZE_POINTER_CHECKS})
  elseif(NOT ARG_POSITION_INDEPENDENT)
    # A precompiled header holds only for sources compiled as it was (the
    # shared one is made for the programs' fixed-address code).
    zolvex_use_pch(zolvex_${name} package)
  endif()
endfunction()

# The outside headers nearly every source includes, standard library first.
# Only headers from outside the tree, which no definition of ours changes;
# <cassert> stays out, since a source may mean its NDEBUG to count.
set(ZOLVEX_PCH_HEADERS
  <algorithm> <any> <array> <atomic> <bit> <cctype> <cerrno> <charconv> <chrono>
  <climits> <cmath> <compare> <concepts> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <ctime> <deque> <exception> <expected> <filesystem>
  <fstream> <functional> <initializer_list> <iomanip> <ios> <iosfwd> <iostream>
  <istream> <iterator> <limits> <list> <map> <memory> <mutex> <new> <optional>
  <ostream> <random> <ratio> <set> <shared_mutex> <span> <sstream> <stdexcept>
  <string> <string_view> <system_error> <thread> <tuple> <type_traits>
  <unordered_map> <unordered_set> <utility> <variant> <vector>
  <boost/json.hpp>)

# zolvex_use_pch(TARGET package|test)
#   With ZOLVEX_PCH, the target's C++ sources start from one shared
#   precompiled header of ZOLVEX_PCH_HEADERS (and GoogleTest's for tests),
#   made once per kind by an object library compiled as the packages are.
#   A test target (and its header) also takes ZOLVEX_TEST_COMPILE_OPTIONS.
function(zolvex_use_pch target kind)
  if(kind STREQUAL "test")
    target_compile_options(${target} PRIVATE ${ZOLVEX_TEST_COMPILE_OPTIONS})
  endif()
  if(NOT ZOLVEX_PCH)
    return()
  endif()
  set(base zolvex_pch_${kind})
  if(NOT TARGET ${base})
    add_library(${base} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_base.cc)
    target_link_libraries(${base} PRIVATE Boost::json)
    target_compile_options(${base} PRIVATE -pthread)
    set(headers ${ZOLVEX_PCH_HEADERS})
    if(kind STREQUAL "test")
      target_link_libraries(${base} PRIVATE GTest::gmock GTest::gtest)
      list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
    endif()
    target_precompile_headers(${base} PRIVATE ${headers})
    if(kind STREQUAL "test")
      target_compile_options(${base} PRIVATE ${ZOLVEX_TEST_COMPILE_OPTIONS})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${base})
  # GCC takes the header only where the macros it was made with are defined
  # alike: Boost's linking macros come with Boost.JSON, which every program
  # links anyway, and -pthread defines one of its own.
  target_link_libraries(${target} PRIVATE Boost::json)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# zolvex_tests_wait_for_build()
#   With ZOLVEX_TEST_DURING_BUILD, `scripts/test` builds only what the long
#   waiting entries run, then starts CTest: the entry `build.rest` builds the
#   rest while those entries run beside it, and every other entry of the
#   calling folder waits for it (the fixture `zolvex_built`). Each folder that
#   registers tests calls this once; the requirement is added when the folder
#   ends, because a test's properties can only be set in its own folder.
function(zolvex_tests_wait_for_build)
  get_property(deferred DIRECTORY PROPERTY ZOLVEX_WAITS_FOR_BUILD)
  if(NOT ZOLVEX_TEST_DURING_BUILD OR deferred)
    return()
  endif()
  set_property(DIRECTORY PROPERTY ZOLVEX_WAITS_FOR_BUILD TRUE)
  cmake_language(DEFER CALL zolvex_require_built)
endfunction()

function(zolvex_require_built)
  get_property(entries DIRECTORY PROPERTY TESTS)
  foreach(entry IN LISTS entries)
    get_test_property(${entry} ZOLVEX_BEFORE_BUILD_ENDS early)
    if(NOT early)
      set_property(TEST ${entry} APPEND PROPERTY FIXTURES_REQUIRED zolvex_built)
    endif()
  endforeach()
endfunction()

# zolvex_test(NAME SOURCES ... DEPS ... [SHARDS n] [LABELS extra...])
#   The package's test binary <NAME>_test, registered with CTest under the
#   label NAME (and any extra labels, such as the area's parent package) as
#   n entries <NAME>/0 ... <NAME>/n-1 (default 2), each running
#   one GoogleTest shard of the binary. One process per shard rather than
#   per test keeps start-up and fixture costs from growing with the number
#   of tests while the shards still run in parallel. A failing shard's
#   output names the failed tests; `<NAME>_test --gtest_filter=...` runs one.
function(zolvex_test name)
  if(NOT ZOLVEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 2)
  endif()
  zolvex_unity_sources(sources ${name}_test ${ARG_SOURCES})
  add_executable(${name}_test ${sources})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} zolvex_testing GTest::gmock GTest::gtest_main)
  zolvex_use_pch(${name}_test test)
  zolvex_tests_wait_for_build()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}/${i} COMMAND ${name}_test --gtest_brief=1)
    set_tests_properties(${name}/${i} PROPERTIES
      LABELS "${name};${ARG_LABELS}"
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}"
      # A shard that matches no test is an error, not a silent pass.
      FAIL_REGULAR_EXPRESSION "Running 0 tests from")
  endforeach()
endfunction()

# zolvex_bench(NAME SOURCES ... DEPS ...)
function(zolvex_bench name)
  if(NOT ZOLVEX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ZOLVEX_BENCH_LINK)
    add_executable(bench_${name} ${ARG_SOURCES})
  else()
    # Compiled against the headers and definitions of what it would link,
    # and not linked: a build that runs no benchmark (CI) still fails on
    # one that no longer compiles, without a program per benchmark each
    # linking its whole closure.
    add_library(bench_${name} OBJECT ${ARG_SOURCES})
  endif()
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  if(ZOLVEX_SANITIZE AND ZOLVEX_SANITIZE_LEAN)
    # The lean build runs no benchmark; their readings come from the
    # release build. Their own code is compiled without instrumentation
    # (the packages they link keep theirs).
    target_compile_options(bench_${name} PRIVATE -fno-sanitize=all)
  endif()
  if(NOT ZOLVEX_BENCH_LINK)
    # Most of a benchmark's compile is parsing the standard library and
    # the benchmark library's header: they are parsed once, into a
    # precompiled header every benchmark reuses. Only headers outside the
    # tree, whose meaning no benchmark's own definitions change; one built
    # in a build tree misses the compiler cache of another, which a
    # compile-only build (CI, with its cache empty) does not lose by.
    if(NOT TARGET zolvex_bench_pch_base)
      add_library(zolvex_bench_pch_base OBJECT ${PROJECT_SOURCE_DIR}/cmake/bench_pch.cc)
      target_link_libraries(zolvex_bench_pch_base PRIVATE benchmark::benchmark)
      target_compile_options(zolvex_bench_pch_base PRIVATE -pthread)
      if(ZOLVEX_SANITIZE AND ZOLVEX_SANITIZE_LEAN)
        target_compile_options(zolvex_bench_pch_base PRIVATE -fno-sanitize=all)
      endif()
      target_precompile_headers(zolvex_bench_pch_base PRIVATE
        <algorithm> <chrono> <cstdio> <filesystem> <fstream> <map> <memory> <string>
        <thread> <vector> <benchmark/benchmark.h>)
    endif()
    # The header holds only where every benchmark is compiled alike: each
    # one compiled for threads, as about half are for what they link.
    target_precompile_headers(bench_${name} REUSE_FROM zolvex_bench_pch_base)
    target_compile_options(bench_${name} PRIVATE -pthread -Winvalid-pch)
    # With no compiler cache (a cold CI run), a benchmark is only checked:
    # parsed and diagnosed without code generated, about 0.7 of a compile;
    # with one, compiled, so a second tree still hits the cache.
    if(NOT zolvex_launcher)
      set_target_properties(bench_${name} PROPERTIES
        CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/compile_check.sh)
    endif()
  endif()
endfunction()
