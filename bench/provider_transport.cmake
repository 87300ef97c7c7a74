# A 4 KiB JSON reply through the provider transport with admission (a real
# channel slot), trace and a receipt port, next to a reused libcurl easy
# handle fetching the same reply from the same loopback server.
zolvex_bench(provider_transport
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/provider_transport.cc
  DEPS zolvex_generation_transport zolvex_generation zolvex_platform zolvex_testing Boost::json
       CURL::libcurl)
