/*
 * Defines both functions twice, and ZOLVEX_TEST_AUTHORITY picks the pair at compile time.
 */
#include "system/outbound/test_authority.h"

#ifdef ZOLVEX_TEST_AUTHORITY
#include <cstdlib>
#endif

namespace zolvex::outbound {

#ifdef ZOLVEX_TEST_AUTHORITY
bool TestAuthorityCompiledIn() { return true; }

std::string TestAuthorityFileFromEnvironment() {
  const char* file = std::getenv("ZOLVEX_TEST_CA_FILE");
  // Unset gives null, which std::string must not be built from; a variable set to nothing looks
  // the same to callers.
  return file ? std::string(file) : std::string();
}
#else
bool TestAuthorityCompiledIn() { return false; }

std::string TestAuthorityFileFromEnvironment() { return {}; }
#endif

}  // namespace zolvex::outbound
