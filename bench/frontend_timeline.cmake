# The timeline panel of the web front end with 200 clips, in headless
# Chromium against the owned harness: frames and main-thread time while a
# clip is dragged and while one is trimmed, and the saves each gesture
# makes. A node script; the build writes its launcher
# bench_frontend_timeline with the program path.
zolvex_node_bench(frontend_timeline
  ENV ZOLVEX_PROGRAM=$<TARGET_FILE:Zolvex>
  DEPENDS Zolvex)
