# A support trace span (start flushed, end plain) next to a bare open,
# append, fdatasync and close of the same line; compaction of a full 8 MiB
# journal under size pressure next to reading it and writing the kept bytes
# once.
zolvex_bench(supporttrace
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/supporttrace.cc
  DEPS zolvex_supporttrace zolvex_kernel fmt::fmt)
