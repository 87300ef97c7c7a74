# A 256 MiB update archive from a loopback TLS server through the updater's
# archive download (partial file, watch, size and SHA-256 check, flush and
# rename), next to `curl -s -o` plus `sha256sum` of the same file in the
# same run.
zolvex_bench(update_download
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_download.cc
  DEPS zolvex_desktopupdate zolvex_testing OpenSSL::Crypto)
