# 2,000 tools/call of a read operation through the Model Context Protocol
# SDK's client and `zolvex mcp serve` against a loopback fake workspace,
# next to the same requests made directly by Node's fetch in the same run:
# microseconds a call, the tool server's overhead a call (target under
# 5 ms), and 50 concurrent calls against one (target within 2x), also with
# a client of bare lines and as bare requests, each on a connection of its
# own, from bench_mcp_fake's probe. A node
# script over tests/mcp's packages, with the fake workspace a small program
# of its own (bench_mcp_fake); the build writes its launcher
# bench_mcp_roundtrip with both programs' paths.
if(ZOLVEX_BUILD_BENCH)
  find_program(ZOLVEX_BENCH_NODE node)
  if(ZOLVEX_BENCH_NODE)
    add_executable(bench_mcp_fake ${CMAKE_CURRENT_SOURCE_DIR}/mcp_fake.cc)
  endif()
endif()
zolvex_node_bench(mcp_roundtrip
  ENV ZOLVEX_CLI=$<TARGET_FILE:zolvex>
      ZOLVEX_BENCH_FAKE=$<TARGET_FILE:bench_mcp_fake>
  DEPENDS zolvex bench_mcp_fake)
