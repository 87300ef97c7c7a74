// The extra certificate authority a test build lets a whole-program test
// hand to the program's own network: a test starts the program with
// ZOLVEX_TEST_CA_FILE naming the PEM file of the throw-away authority its
// loopback TLS servers use, and Network::Default() checks server
// certificates against that file in place of the system's roots. Builds
// without tests (ZOLVEX_TEST_AUTHORITY not compiled in) never read the
// variable, so a shipped program trusts only the system's roots.
//
// Plain functions; safe from any thread.
#pragma once

#include <string>

namespace zolvex::outbound {

// Whether this build honours ZOLVEX_TEST_CA_FILE.
bool TestAuthorityCompiledIn();

// The file ZOLVEX_TEST_CA_FILE names in a test build, read on each call;
// "" in builds without tests or when the variable is unset.
std::string TestAuthorityFileFromEnvironment();

}  // namespace zolvex::outbound
