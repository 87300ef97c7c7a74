# One assistant turn with one tool call through agent-host/server.mjs (the
# model and the operations interface loopback fakes), next to the same four
# requests sent straight to the fakes, and those four with the turn kept on
# disk as a turn must be before it ends (a synced line, a synced SQLite
# entry).
zolvex_bench(assistant_tool_round
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assistant_tool_round.cc
  DEPS zolvex_assistantruntime zolvex_localipc zolvex_testing zolvex_kernel SQLite::SQLite3)
if(TARGET bench_assistant_tool_round)
  target_compile_definitions(bench_assistant_tool_round PRIVATE
    ZX_AGENT_HOST_SCRIPT="${PROJECT_SOURCE_DIR}/agent-host/server.mjs")
endif()
