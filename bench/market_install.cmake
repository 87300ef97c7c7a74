# The install of a 50 MiB skills market release from a loopback fake market
# (release fetch, archive download, digest, unpacking, manifest check and
# the stored version), next to `curl -s -o` of the same archive plus
# `sha256sum` of the file in the same run: the ratio of the two.
zolvex_bench(market_install
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/market_install.cc
  DEPS zolvex_skills zolvex_skillhub zolvex_repository_core zolvex_database zolvex_testing
    OpenSSL::Crypto)
