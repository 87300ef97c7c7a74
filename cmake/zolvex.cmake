# zolvex_package(NAME SOURCES ... DEPS ...)
#   One static library per package, zolvex_<NAME>, with src/ as its include
#   root, so headers are included as "kernel/error.h".
function(zolvex_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(zolvex_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zolvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zolvex_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zolvex_test(NAME SOURCES ... DEPS ...)
#   The package's test binary <NAME>_test, registered with CTest under the
#   label NAME.
function(zolvex_test name)
  if(NOT ZOLVEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} zolvex_testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test
    PROPERTIES LABELS ${name}
    DISCOVERY_TIMEOUT 60)
endfunction()

# zolvex_bench(NAME SOURCES ... DEPS ...)
function(zolvex_bench name)
  if(NOT ZOLVEX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
