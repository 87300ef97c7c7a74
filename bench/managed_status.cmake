# The managed account's read paths (Status, HasManagedCredential, Origin)
# from eight threads while one thread saves the state in a loop, beside a
# bare mutex-guarded copy of the same fields with its own writer, in the
# same run: nanoseconds per call and their ratio.
zolvex_bench(managed_status
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/managed_status.cc
  DEPS zolvex_managed zolvex_localcrypto zolvex_testing)
