// Test support of the depth installer: loopback TLS fakes with a network
// that trusts their authority, a publisher key made at test time and
// manifests written by the test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/kernel/env.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_certificate.h"
#include "system/desktopupdate/update_test_support.h"
#include "system/outbound/client.h"
#include "system/outbound/host_lookup.h"
#include "tasks/depthruntime/manifest.h"

namespace zolvex::depthruntime {

// The 32 digest bytes become 64 lower-case digits, the high half of a byte first: 0xAF is written
// as "af".
inline std::string HexSha256(std::string_view data) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Repeatable filler: equal n and seed give equal bytes. The seed steps modulo 2^32, since unsigned
// overflow wraps, and the byte is taken from bits 16 to 23 because the low bits of such a
// generator repeat after few steps. Seed 7 steps to 3429651764, which gives 0x6C as the first
// byte.
inline std::string TestBytes(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// A network trusting the test authority, with loopback upstreams allowed.
class TestNetwork {
 public:
  explicit TestNetwork(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "tls");
    certs_ = testing::MakeTestCertificates(dir / "tls", {"127.0.0.1"});
    outbound::NetworkOptions n;
    n.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"},
                  {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "127.0.0.1"}}),
        outbound::SystemHostLookup());
    n.proxy.env = FixedEnv({});
    // The options point into this object, as net_ does for the clock, so a TestNetwork must stay
    // at its address while its network or net() is in use.
    n.own_ports = &own_ports_;
    n.test_ca_file = certs_.ca_file;
    // The client has to be made from the options before the next line moves them into the network.
    net_.client = NewDownloadClient(n);
    network_ = std::make_unique<outbound::Network>(std::move(n));
    net_.clock = &clock_;
  }
  bool Serve(testing::FakeHttpServer& s) { return s.EnableTls(certs_.cert_file, certs_.key_file); }
  const Net& net() const { return net_; }
  testing::FakeClock& clock() { return clock_; }

 private:
  testing::TestCertificates certs_;
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  testing::FakeClock clock_;
  Net net_;
};

}  // namespace zolvex::depthruntime
