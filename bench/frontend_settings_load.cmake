# The first load of the page in headless Chromium against
# the owned harness, and what the settings area fetches when opened. A node
# script; the build writes its launcher bench_frontend_settings_load.
if(ZOLVEX_BUILD_BENCH)
  find_program(ZOLVEX_BENCH_NODE node)
  if(ZOLVEX_BENCH_NODE)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_frontend_settings_load
      CONTENT "#!/bin/sh\nexec env ZOLVEX_PROGRAM='$<TARGET_FILE:Zolvex>' '${ZOLVEX_BENCH_NODE}' '${CMAKE_CURRENT_SOURCE_DIR}/frontend_settings_load.mjs' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    add_custom_target(bench_frontend_settings_load ALL DEPENDS Zolvex)
  endif()
endif()
