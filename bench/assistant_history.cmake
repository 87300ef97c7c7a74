# The history an assistant turn sends in a long session whose window is
# full and moving, put together by the agent host's own module beside the
# same request made from copies of the turns (assistant_history.mjs). A
# node script; the build writes its launcher bench_assistant_history.
if(ZOLVEX_BUILD_BENCH)
  find_program(ZOLVEX_BENCH_NODE node)
  if(ZOLVEX_BENCH_NODE)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_assistant_history
      CONTENT "#!/bin/sh\nexec '${ZOLVEX_BENCH_NODE}' '${CMAKE_CURRENT_SOURCE_DIR}/assistant_history.mjs' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endif()
