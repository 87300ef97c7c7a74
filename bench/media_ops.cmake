# The media operations: the copy and hash of a 256 MiB resource inside a
# media call next to sha256sum, a 15 s clip inspection next to the same
# ffmpeg command run directly, and the resident peak of a 32-megapixel
# preview.
zolvex_bench(media_ops
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_ops.cc
  DEPS zolvex_ops zolvex_mediaread zolvex_mediatools zolvex_procrun zolvex_testing fmt::fmt)
