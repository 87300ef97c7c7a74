# VerifyArchive of a 100 MiB skill release of 2,000 files (archive digest,
# manifest, every entry inflated and hashed, private-data scan, content
# digest), next to `unzip -t` plus `sha256sum` of the same archive in the
# same run.
zolvex_bench(skill_verify
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/skill_verify.cc
  DEPS zolvex_skillhub zolvex_ziparchive zolvex_kernel)
