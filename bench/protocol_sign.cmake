# SigV4 and TC3 signing of a 1 MiB JSON body next to one OpenSSL SHA-256 of
# the same body, and the cost of signing a 1 KiB request.
zolvex_bench(protocol_sign
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/protocol_sign.cc
  DEPS zolvex_generation_transport OpenSSL::Crypto)
