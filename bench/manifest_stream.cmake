# A 128 MiB server-sent event stream of images read by a declared provider's
# create reply parser, next to std::getline splitting the same bytes.
zolvex_bench(manifest_stream
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/manifest_stream.cc
  DEPS zolvex_protocol)
