# Reference preparation: HydrateOne inlining a 64 MiB stored video next to
# read plus EVP_EncodeBlock of the same file (MB/s, ratio, peak RSS), and a
# 4000x3000 local-mask composite of a 1024x1024 result next to libvips'
# cubic resize and PNG encode of the same images alone (time, peak RSS,
# ratio).
zolvex_bench(reference_prep
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reference_prep.cc
  DEPS zolvex_generation_image zolvex_generation_references zolvex_generation zolvex_asset
       zolvex_repository_resources zolvex_repository_core
       zolvex_mediatools zolvex_database zolvex_testing OpenSSL::Crypto PkgConfig::VIPS fmt::fmt)
