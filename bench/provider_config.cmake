zolvex_bench(provider_config
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/provider_config.cc
  DEPS zolvex_workspace zolvex_localcrypto zolvex_kernel zolvex_testing fmt::fmt)
