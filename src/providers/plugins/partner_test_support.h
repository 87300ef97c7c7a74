// Test support of the partner tests: a runtime on a real workspace database
// and data folder whose market network reaches one fake host over TLS on
// loopback under several names (the curated registry on "cdn.example", the
// archives and the partner logos on "logo.example"), and a package fetcher
// that stands in for npm.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/test_certificate.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/market_fetch.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/service.h"
#include "system/outbound/client.h"

namespace zolvex::plugins {

class PartnerHostTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ResetCuratedMemoryForTesting();
    std::filesystem::create_directories(dir_.path() / "tls");
    auto certs = testing::MakeTestCertificates(dir_.path() / "tls",
                                               {"cdn.example", "raw.example", "logo.example"});
    ASSERT_FALSE(certs.ca_file.empty());
    ASSERT_TRUE(server_.EnableTls(certs.cert_file, certs.key_file));
    outbound::NetworkOptions o;
    o.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv(
            {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"},
             {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "cdn.example,raw.example,logo.example"}}),
        [](const Context&, std::string_view) -> Result<std::vector<outbound::IpAddress>> {
          return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("127.0.0.1")};
        });
    o.proxy.env = FixedEnv({});
    o.test_ca_file = certs.ca_file;
    network_ = std::make_unique<outbound::Network>(std::move(o));
    port_ = ":" + std::to_string(server_.port());
    market_.network = network_.get();
    market_.kind = outbound::TargetKind::kPublic;
    market_.hosts = {"cdn.example", "raw.example", "logo.example"};
    market_.addresses.curated_cdn_url = URL("cdn.example", "/registry.json");
    market_.addresses.curated_raw_url = URL("raw.example", "/registry.json");
  }

  // Opens the runtime over what the test seeded.
  void Start() {
    rt_ = Open();
    ASSERT_TRUE(rt_);
    rt_->SetMarketNetwork(market_);
    // Stands in for npm: the package folder of the built-in being
    // installed, a little different at each install.
    rt_->SetPackageFetcher(
        [this](const Context&, std::string_view, std::string_view,
               const std::filesystem::path& stage) -> Result<std::filesystem::path> {
          const int n = ++fetches_;
          const std::filesystem::path dir = stage / "node_modules" / next_id_;
          WritePackageFolder(dir, next_id_, "proto-" + next_id_, next_version_);
          WriteText(dir / "build.txt", std::to_string(n));
          return dir;
        });
  }

  std::string URL(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + port_ + std::string(path);
  }
  void Serve(const std::string& path, std::string body, int status = 200,
             std::string type = "application/octet-stream") {
    server_.Handle(path, [body = std::move(body), status, type](const testing::FakeRequest&) {
      testing::FakeResponse r = testing::FakeResponse::Text(status, body);
      r.headers = {{"Content-Type", type}};
      return r;
    });
  }
  // Puts a new registry on the fake and forgets the memory copy.
  void Publish(std::string registry) {
    ResetCuratedMemoryForTesting();
    Serve("/registry.json", std::move(registry), 200, "application/json");
  }
  size_t Requested(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path == path;
    return n;
  }
  Service Svc() { return Service(rt_.get(), store_, clock_); }
  std::filesystem::path IconDir() const { return DataDir() / "plugins" / "partner-icons"; }

  testing::FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  MarketNetwork market_;
  std::string port_;
  std::unique_ptr<PluginRuntime> rt_;
  std::atomic<int> fetches_{0};
  std::string next_id_ = "zolvex-plugin-nova";
  std::string next_version_ = "1.0.0";
};

}  // namespace zolvex::plugins
