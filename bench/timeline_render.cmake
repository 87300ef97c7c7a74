# A timeline render through the whole program against the same ffmpeg
# command run directly: three 20 s 1280x720 clips uploaded to the owned
# harness, rendered as a task from the render route until the task has
# succeeded; the ffmpeg command the program ran is read from /proc while
# it runs and run again directly on copies of its inputs, the two taking
# turns. A node script; the build writes its launcher
# bench_timeline_render with the program path.
if(ZOLVEX_BUILD_BENCH)
  find_program(ZOLVEX_BENCH_NODE node)
  if(ZOLVEX_BENCH_NODE)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_timeline_render
      CONTENT "#!/bin/sh\nexec env ZOLVEX_PROGRAM='$<TARGET_FILE:Zolvex>' '${ZOLVEX_BENCH_NODE}' '${CMAKE_CURRENT_SOURCE_DIR}/timeline_render.mjs' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    add_custom_target(bench_timeline_render ALL DEPENDS Zolvex)
  endif()
endif()
