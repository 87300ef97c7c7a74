zolvex_bench(platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform.cc
  DEPS zolvex_platform Boost::json fmt::fmt)
