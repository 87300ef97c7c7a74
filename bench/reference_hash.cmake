# A 1 GiB library video handed to UploadReference up to its create request
# (open, SHA-256, type sniffing) next to OpenSSL's SHA-256 of the same file,
# with the growth of the resident peak.
zolvex_bench(reference_hash
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reference_hash.cc
  DEPS zolvex_managed zolvex_testing OpenSSL::Crypto)
