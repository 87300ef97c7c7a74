# The task queue panel of the web front end with 50 active tasks of one
# canvas, polled for 60 s in headless Chromium against the owned harness:
# main-thread time per poll, beside a bare fetch of the same answer from
# the same page at the same pace. A node script; the build writes its
# launcher bench_frontend_queue with the program path.
if(ZOLVEX_BUILD_BENCH)
  find_program(ZOLVEX_BENCH_NODE node)
  if(ZOLVEX_BENCH_NODE)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_frontend_queue
      CONTENT "#!/bin/sh\nexec env ZOLVEX_PROGRAM='$<TARGET_FILE:Zolvex>' '${ZOLVEX_BENCH_NODE}' '${CMAKE_CURRENT_SOURCE_DIR}/frontend_queue.mjs' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    add_custom_target(bench_frontend_queue ALL DEPENDS Zolvex)
  endif()
endif()
