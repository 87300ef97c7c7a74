# The synced payload guard over a 4 MiB canvas without escapes or inline
# media, next to memchr over the same bytes.
zolvex_bench(synced_payload
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/synced_payload.cc
  DEPS zolvex_asset)
