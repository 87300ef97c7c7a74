# A 100 MB stream of 200,000 JSON lines from the stand-in agent host
# relayed through POST /api/assistant/chat on a loopback server, next to
# the same stream read straight from the host with the same client.
zolvex_bench(chat_relay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chat_relay.cc
  DEPS zolvex_handler zolvex_assistantruntime zolvex_assistantturns zolvex_canvas zolvex_database
       zolvex_skills zolvex_mediaread zolvex_repository_core zolvex_http zolvex_localipc
       zolvex_platform zolvex_testing zolvex_kernel)
if(TARGET bench_chat_relay)
  target_compile_definitions(bench_chat_relay PRIVATE
    ZX_FAKE_AGENT_HOST="${PROJECT_SOURCE_DIR}/tests/fake-agent-host.mjs")
endif()
