# 50,000 entries holding 1 GiB through ExtractSecureZipWithProgress, next to
# `unzip -q` of the same archive in the same run.
zolvex_bench(update_extract
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_extract.cc
  DEPS zolvex_desktopupdate zolvex_ziparchive zolvex_kernel)
