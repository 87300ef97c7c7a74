# The task queue panel of the web front end with 50 active tasks of one
# canvas, polled for 60 s in headless Chromium against the owned harness:
# main-thread time per poll, beside a bare fetch of the same answer from
# the same page at the same pace. A node script; the build writes its
# launcher bench_frontend_queue with the program path.
zolvex_node_bench(frontend_queue
  ENV ZOLVEX_PROGRAM=$<TARGET_FILE:Zolvex>
  DEPENDS Zolvex)
