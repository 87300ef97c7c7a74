# One assistant turn with one tool call through the product: the release
# desktop program in its harness mode with the real agent host and a
# loopback fake model, each turn posted to the program's chat route as the
# assistant panel posts it and read to the stream's end; beside it, in the
# same run and turn by turn, the same two model requests straight to the
# fake, the same operation on the program's operations route with the owner
# token, and a synced line and a SQLite commit. Target: ratio at most 2.
zolvex_bench(assistant_chat
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assistant_chat.cc
  DEPS zolvex_http zolvex_kernel zolvex_testing fmt::fmt SQLite::SQLite3)
if(TARGET bench_assistant_chat)
  find_program(ZOLVEX_BENCH_NODE node)
  add_dependencies(bench_assistant_chat Zolvex)
  target_compile_definitions(bench_assistant_chat PRIVATE
    ZX_DESKTOP_PROGRAM="$<TARGET_FILE:Zolvex>"
    ZX_AGENT_HOST_SCRIPT="${PROJECT_SOURCE_DIR}/agent-host/server.mjs"
    ZX_NODE_PROGRAM="${ZOLVEX_BENCH_NODE}")
endif()
