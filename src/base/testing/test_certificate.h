// Certificates made at test time for loopback TLS servers: a throw-away
// certificate authority and a server certificate it signs for the names
// and addresses a test asks for (EC P-256, valid from an hour ago for a
// day). Nothing is kept beyond the folder the test gives.
//
// Plain functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zolvex::testing {

struct TestCertificates {
  std::string ca_file;    // the authority's certificate (PEM), for the client
  std::string cert_file;  // the server's certificate (PEM)
  std::string key_file;   // the server's private key (PEM)
};

// `names` are DNS names or IP addresses ("127.0.0.1", "::1") for the
// server certificate's subject alternative names. Empty paths on failure.
TestCertificates MakeTestCertificates(const std::filesystem::path& dir,
                                      const std::vector<std::string>& names);

}  // namespace zolvex::testing
