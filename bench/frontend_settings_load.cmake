# The first load of the page in headless Chromium against
# the owned harness, and what the settings area fetches when opened. A node
# script; the build writes its launcher bench_frontend_settings_load.
zolvex_node_bench(frontend_settings_load
  ENV ZOLVEX_PROGRAM=$<TARGET_FILE:Zolvex>
  DEPENDS Zolvex)
