# A timeline render through the whole program against the same ffmpeg
# command run directly: three 20 s 1280x720 clips uploaded to the owned
# harness, rendered as a task from the render route until the task has
# succeeded; the ffmpeg command the program ran is read from /proc while
# it runs and run again directly on copies of its inputs, the two taking
# turns. A node script; the build writes its launcher
# bench_timeline_render with the program path.
zolvex_node_bench(timeline_render
  ENV ZOLVEX_PROGRAM=$<TARGET_FILE:Zolvex>
  DEPENDS Zolvex)
