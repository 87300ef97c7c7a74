# The assistant evidence reader at its full budget (four 1 MiB files per
# ledger, 32 session stores of 2,000 messages each) against reading the
# same bytes and running the same json_each query with sqlite3 directly,
# in the same run. Target: under 3 s, ratio at most 1.5.
zolvex_bench(assistant_evidence
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assistant_evidence.cc
  DEPS zolvex_assistantdiagnostics zolvex_testing SQLite::SQLite3 OpenSSL::Crypto fmt::fmt)
