# The canvas editor on a board of 200 video and audio nodes holding their
# results, in headless Chromium against the owned harness: the open from
# the canvas list until the view is drawn beside a bare fetch of the same
# document from the same page, and the most video and audio elements the
# page holds at once while it opens and the view is moved over the whole
# board. A node script; the build writes its launcher
# bench_frontend_media_board with the program path.
if(ZOLVEX_BUILD_BENCH)
  find_program(ZOLVEX_BENCH_NODE node)
  if(ZOLVEX_BENCH_NODE)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_frontend_media_board
      CONTENT "#!/bin/sh\nexec env ZOLVEX_PROGRAM='$<TARGET_FILE:Zolvex>' '${ZOLVEX_BENCH_NODE}' '${CMAKE_CURRENT_SOURCE_DIR}/frontend_media_board.mjs' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    add_custom_target(bench_frontend_media_board ALL DEPENDS Zolvex)
  endif()
endif()
