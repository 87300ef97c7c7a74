# A 64 MiB chat event stream from a loopback server read by the streamed
# text post, next to curl fetching the same stream; and the parser alone
# fed one byte at a time (1 MiB against 8 MiB).
zolvex_bench(stream_text
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_text.cc
  DEPS zolvex_generation_replies zolvex_generation zolvex_outbound zolvex_testing)
