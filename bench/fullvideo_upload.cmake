# A 100,000,000-byte stored video uploaded to a loopback full-video provider
# in 4 MiB chunks (read, SHA-256, 24 chunk requests, complete) next to
# sha256sum and one curl -T of the same file to the same server.
zolvex_bench(fullvideo_upload
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fullvideo_upload.cc
  DEPS zolvex_generation_managed zolvex_generation_transport zolvex_generation zolvex_testing
       Boost::json)
