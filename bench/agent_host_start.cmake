# Launch to ready of agent-host/server.mjs through the Host, next to a bare
# `node -e` that listens on a socket and answers once.
zolvex_bench(agent_host_start
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_host_start.cc
  DEPS zolvex_assistantruntime zolvex_testing zolvex_kernel)
if(TARGET bench_agent_host_start)
  target_compile_definitions(bench_agent_host_start PRIVATE
    ZX_AGENT_HOST_SCRIPT="${PROJECT_SOURCE_DIR}/agent-host/server.mjs")
endif()
