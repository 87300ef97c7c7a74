zolvex_bench(assistant_config
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assistant_config.cc
  DEPS zolvex_assistant zolvex_modelcatalog_admission zolvex_workspace zolvex_testing fmt::fmt)
