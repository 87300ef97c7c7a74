# A 4 MiB image request frozen, sealed, claimed and sent by the media
# attempt service to a loopback image provider over TLS, next to a bare
# POST of the same bytes through the same outbound client, in one run.
zolvex_bench(image_submission
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/image_submission.cc
  DEPS zolvex_mediaattempt zolvex_generation_transport zolvex_database zolvex_testing)
