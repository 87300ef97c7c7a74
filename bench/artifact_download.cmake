# A 1 GiB video result from a loopback server through the artifact download
# of a delivery (resumable partial file, progress reporter, the file moved
# into the resource store under the delivery key and flushed), next to
# `curl -s -o` of the same address followed by `sync` of the file in the
# same run (and curl alone), with the growth of the resident memory peak.
zolvex_bench(artifact_download
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/artifact_download.cc
  DEPS zolvex_app zolvex_repository_core zolvex_database zolvex_testing)
