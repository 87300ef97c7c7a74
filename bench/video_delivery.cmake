# A 256 MiB video result fetched by the download retry with the delivery's
# file downloader (channel slot, resumable file, progress reporter) from a
# loopback server, next to `curl -s -o` of the same address in the same
# run; the result checks of the hand-over are timed apart. Then 10,000 polls
# of a running "/videos" task through the video runner's poll loop with zero
# waits, next to a reused libcurl handle GETting the same reply.
zolvex_bench(video_delivery
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_delivery.cc
  DEPS zolvex_generation_video zolvex_generation_delivery zolvex_generation_transport zolvex_generation
       zolvex_platform zolvex_testing CURL::libcurl)
