# A 30 s 1280x720 timeline render next to ffmpeg run directly with the same
# arguments on the staged copies, and the MP4 codec probe of a 2 GiB file
# whose movie box comes last (bytes read and time).
zolvex_bench(media
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media.cc
  DEPS zolvex_editing zolvex_playback zolvex_mediatools zolvex_testing fmt::fmt)
