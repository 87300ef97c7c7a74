# GET /api/assistant/sessions through the assistant frame to the scripted
# agent host on its socket, next to the same request sent straight to the
# host over the same transport.
zolvex_bench(assistant_forward
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assistant_forward.cc
  DEPS zolvex_handler zolvex_assistantruntime zolvex_assistantturns zolvex_canvas zolvex_database
       zolvex_platform zolvex_testing zolvex_kernel)
if(TARGET bench_assistant_forward)
  target_compile_definitions(bench_assistant_forward PRIVATE
    ZX_FAKE_AGENT_HOST="${PROJECT_SOURCE_DIR}/tests/fake-agent-host.mjs")
endif()
