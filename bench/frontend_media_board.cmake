# The canvas editor on a board of 200 video and audio nodes holding their
# results, in headless Chromium against the owned harness: the open from
# the canvas list until the view is drawn beside a bare fetch of the same
# document from the same page, and the most video and audio elements the
# page holds at once while it opens and the view is moved over the whole
# board. A node script; the build writes its launcher
# bench_frontend_media_board with the program path.
zolvex_node_bench(frontend_media_board
  ENV ZOLVEX_PROGRAM=$<TARGET_FILE:Zolvex>
  DEPENDS Zolvex)
