# The editor of the web front end with a 1,000-node canvas in headless
# Chromium against the owned harness, beside bare fetches of the same
# document, and the gzipped bundle size. A node script; the build writes
# its launcher bench_frontend_editor with the program and bundle paths.
zolvex_node_bench(frontend_editor
  ENV ZOLVEX_PROGRAM=$<TARGET_FILE:Zolvex>
      ZOLVEX_FRONTEND_DIST=${PROJECT_BINARY_DIR}/frontend/dist
  DEPENDS Zolvex)
