# The first load of the web front end in headless Chromium against the
# owned harness with its backend ready: navigation until the canvas list is
# drawn, split into the bundle's arrival and evaluation, the start gate and
# the list's read, beside a bare fetch of the list. A node script; the build
# writes its launcher bench_frontend_first_load with the program path.
zolvex_node_bench(frontend_first_load
  ENV ZOLVEX_PROGRAM=$<TARGET_FILE:Zolvex>
  DEPENDS Zolvex)
