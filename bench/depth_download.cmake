# A 256 MiB depth runtime artifact of 4 parts from a loopback TLS server
# through the depth installer's download (parts, join, verify, publish), next
# to `curl -s -o` plus `sha256sum` of the same bytes; and Inspect of a
# 111 MiB model next to `sha256sum` of it.
zolvex_bench(depth_download
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/depth_download.cc
  DEPS zolvex_depthruntime zolvex_testing OpenSSL::Crypto)
