// Test support for the media attempt tests: a workspace database with one
// running image task under lease "w1" and its route attempt "A1", the
// workspace key in the test's folder, an OpenAI-style image provider on
// loopback over TLS that records every request, and a service whose local
// model configuration names that provider.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/testing/fake_http_server.h"
#include "providers/generation/transport/image_replay.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "providers/generation/transport/transport.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/image_submission_store.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/mediaattempt/submission_key.h"

namespace zolvex::mediaattempt {

// A 1x1 PNG.
inline constexpr char kTestPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

inline std::string ImageReply() {
  return std::string(R"({"data":[{"b64_json":")") + kTestPng + R"("}]})";
}

class TestConnections final : public Connections {
 public:
  void SetLocalConfig(std::string text) {
    std::lock_guard lock(mu_);
    config_ = std::move(text);
  }
  zolvex::Result<model::ModelChannel> SystemChannel(std::string_view) const override {
    return Fail(repository::kErrNotFound);
  }
  zolvex::Result<std::string> ReadLocalModelConfig() const override {
    std::lock_guard lock(mu_);
    return config_;
  }
  bool HasManagedCredential() const override { return false; }
  zolvex::Result<ManagedCredential> LookupManagedCredential() const override {
    return Fail(Error::New("no managed account"));
  }
  zolvex::Result<generation::Config> ResolveProviderConfig(
      const generation::Config& config) const override {
    return config;
  }

 private:
  mutable std::mutex mu_;
  std::string config_;
};

class MediaAttemptTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ca_file_ = provider_.EnableTestTls(dir_.path() / "tls");
    ASSERT_FALSE(ca_file_.empty());
    network_ = generation::LoopbackNetwork(&ports_, ca_file_);
    Exec(
        "INSERT INTO tasks (id, user_id, type, status, lease_owner, lease_expires_at, route_run, "
        "operation, input_json) VALUES ('T1', 'u1', 'zadavu_image', 'running', 'w1', ?, 1, '', "
        "'{}')",
        {clock_.Now() + std::chrono::hours(1)});
    Exec(
        "INSERT INTO route_attempts (id, task_id, route_run, attempt_number, status, "
        "dispatch_state, started_at) VALUES ('A1', 'T1', 1, 1, 'running', 'not_sent', ?)",
        {clock_.Now()});
    SetChannelKey("sk-test");
    Options o;
    o.repo = repo_;
    o.secrets = localcrypto::TaskCodec{dir_.path().string()};
    o.connections = connections_;
    service_ = std::make_unique<Service>(std::move(o));
  }

  void SetChannelKey(const std::string& key) {
    connections_->SetLocalConfig(R"({"channels":[{"id":"c1","baseUrl":")" + provider_.URL("/v1") +
                                 R"(","apiKey":")" + key + R"("}]})");
  }

  model::Task Task() const {
    model::Task t;
    t.id = "T1";
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = "running";
    t.lease_owner = "w1";
    t.route_run = 1;
    return t;
  }
  model::RouteAttempt Attempt() const {
    model::RouteAttempt a;
    a.id = "A1";
    a.task_id = "T1";
    a.route_run = 1;
    return a;
  }
  // The context of the task's provider call: its network and clock, the
  // replay mark of a negotiated endpoint, the task and its attempt.
  Context CallContext() const {
    Context ctx = generation::WithProviderTransportEnv(
        Context::Background(), {.network = network_.get(), .clock = &clock_});
    ctx = generation::WithImageReplayProtocol(ctx, generation::kImageReplayProtocol);
    ctx = generation::WithTaskContext(ctx, Task());
    return WithAttempt(ctx, Attempt());
  }
  outbound::HttpRequest ImageRequest(std::string body = R"({"prompt":"a red fox"})") const {
    outbound::HttpRequest r;
    r.method = "POST";
    r.url = provider_.URL("/v1/images/generations");
    r.headers.Set("Authorization", "Bearer sk-test");
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
  zolvex::Result<model::ImageSubmission> Freeze(const outbound::HttpRequest& request) {
    ZX_ASSIGN_OR_RETURN(generation::PreparedImageSubmission p,
                        service_->PrepareImageSubmission(CallContext(), request));
    if (!p.durable) return Fail(Error::New("not frozen"));
    return p.submission;
  }
  model::ImageSubmission Stored() {
    auto s = repository::ImageSubmission(repo_, "A1", "T1", "u1");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : model::ImageSubmission{};
  }
  size_t Creates() const {
    size_t n = 0;
    for (const auto& r : provider_.Requests()) n += r.path == "/v1/images/generations";
    return n;
  }

  outbound::OwnPorts ports_;
  // Declared before the service and after the store, so it stops first.
  testing::FakeHttpServer provider_;
  std::string ca_file_;
  std::unique_ptr<outbound::Network> network_;
  std::shared_ptr<TestConnections> connections_ = std::make_shared<TestConnections>();
  std::unique_ptr<Service> service_;
};

}  // namespace zolvex::mediaattempt
