# Round trips through the plug-in host's warm child (a small call alone and
# among 100 concurrent ones) against a raw line echo through a node process
# over the same pipes, and a 32 MiB reply read and decoded.
zolvex_bench(plugin_host
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plugin_host.cc
  DEPS zolvex_pluginhost zolvex_procrun zolvex_testing fmt::fmt)
target_compile_definitions(bench_plugin_host PRIVATE
  ZOLVEX_PLUGIN_HOST_SCRIPT="${PROJECT_SOURCE_DIR}/agent-host/plugin-host.mjs")
