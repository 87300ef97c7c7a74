# The managed media client's storage transfers: a 1 GiB multipart upload
# (64 MiB parts, four at a time) to a loopback storage peer next to four
# parallel `curl -T` of the same parts, and a 1 GiB resumable result
# download next to `curl -s -o`, with the growth of the resident peak.
zolvex_bench(managed_transfer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/managed_transfer.cc
  DEPS zolvex_managed zolvex_testing)
