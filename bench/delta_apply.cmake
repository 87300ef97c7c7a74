# ApplyBinaryPatch producing 200 MiB from a 200 MiB base, next to zlib
# inflating the same patch stream plus a plain byte-add loop over the same
# buffers, with the resident memory peak.
zolvex_bench(delta_apply
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/delta_apply.cc
  DEPS zolvex_desktopupdate ZLIB::ZLIB)
