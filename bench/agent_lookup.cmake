# The client registry's Lookup over 200 registrations, next to a bare read
# and JSON parse of the same file.
zolvex_bench(agent_lookup
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_lookup.cc
  DEPS zolvex_agentops zolvex_kernel zolvex_testing Boost::json fmt::fmt)
