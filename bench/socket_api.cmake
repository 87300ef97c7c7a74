# GET /api/health/live without keep-alive over the workspace socket through
# the local endpoint transport, next to the same request over loopback TCP
# with a raw socket, and 64 simultaneous dials.
zolvex_bench(socket_api
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/socket_api.cc
  DEPS zolvex_localipc zolvex_http zolvex_testing zolvex_kernel)
