# A 256 MiB download from a loopback server through the resumable
# downloader, next to the curl command line fetching the same file.
zolvex_bench(outbound
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/outbound.cc
  DEPS zolvex_outbound zolvex_testing)
