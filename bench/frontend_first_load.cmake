# The first load of the web front end in headless Chromium against the
# owned harness with its backend ready: navigation until the canvas list is
# drawn, split into the bundle's arrival and evaluation, the start gate and
# the list's read, beside a bare fetch of the list. A node script; the build
# writes its launcher bench_frontend_first_load with the program path.
if(ZOLVEX_BUILD_BENCH)
  find_program(ZOLVEX_BENCH_NODE node)
  if(ZOLVEX_BENCH_NODE)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_frontend_first_load
      CONTENT "#!/bin/sh\nexec env ZOLVEX_PROGRAM='$<TARGET_FILE:Zolvex>' '${ZOLVEX_BENCH_NODE}' '${CMAKE_CURRENT_SOURCE_DIR}/frontend_first_load.mjs' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    add_custom_target(bench_frontend_first_load ALL DEPENDS Zolvex)
  endif()
endif()
