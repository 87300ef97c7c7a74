# The editor of the web front end with a 1,000-node canvas in headless
# Chromium against the owned harness, beside bare fetches of the same
# document, and the gzipped bundle size. A node script; the build writes
# its launcher bench_frontend_editor with the program and bundle paths.
if(ZOLVEX_BUILD_BENCH)
  find_program(ZOLVEX_BENCH_NODE node)
  if(ZOLVEX_BENCH_NODE)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_frontend_editor
      CONTENT "#!/bin/sh\nexec env ZOLVEX_PROGRAM='$<TARGET_FILE:Zolvex>' ZOLVEX_FRONTEND_DIST='${PROJECT_BINARY_DIR}/frontend/dist' '${ZOLVEX_BENCH_NODE}' '${CMAKE_CURRENT_SOURCE_DIR}/frontend_editor.mjs' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    add_custom_target(bench_frontend_editor ALL DEPENDS Zolvex)
  endif()
endif()
