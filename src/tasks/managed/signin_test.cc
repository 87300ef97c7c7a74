#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_managed_service.h"
#include "base/testing/temp_dir.h"
#include "providers/workspace/provider_config.h"
#include "tasks/managed/errors.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

using testing::ManagedAnswer;

// A sign-in against the fake service, in a real data folder with a real
// provider configuration. Waits are recorded and last a moment only.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = workspace::ProviderConfig::New(dir_.path().string());
    ASSERT_TRUE(config) << config.error().Text();
    provider_ = std::make_shared<const workspace::ProviderConfig>(std::move(*config));
  }
  Settings SettingsFor(std::string origin) {
    Settings s;
    s.data_dir = dir_.path();
    s.origin = std::move(origin);
    s.clock = &clock_;
    s.hostname = "test-host";
    s.env = FixedEnv({});
    s.provider = provider_;
    s.open_url = [this](std::string_view url) -> zolvex::Status {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
      if (!browser_) return Fail("no desktop");
      return Ok();
    };
    s.sleep = [this](Duration d) {
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    return s;
  }
  std::unique_ptr<Service> Open(std::string origin) {
    auto s = Service::New(SettingsFor(std::move(origin)));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  // Waits in real time until the summary's state is `state`.
  static bool WaitFor(const Service& s, std::string_view state) {
    for (int i = 0; i < 1000; ++i) {
      if (s.Status().state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::vector<std::string> ManagedModels() {
    auto text = provider_->ReadLocalModelConfig();
    EXPECT_TRUE(text) << text.error().Text();
    auto o = ParseJsonObject(*text);
    std::vector<std::string> out;
    for (const auto& c : o->at("channels").as_array()) {
      if (c.as_object().at("id").as_string() != "zolvex") continue;
      for (const auto& m : c.as_object().at("models").as_array()) {
        out.emplace_back(m.as_string());
      }
    }
    return out;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::shared_ptr<const workspace::ProviderConfig> provider_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<Duration> waits_;
  bool browser_ = true;
};

TEST_F(SignInTest, SignInSealsTheKeyAcknowledgesAndAppliesTheCatalogue) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/token",
              {ManagedAnswer::Json(400, R"({"error":"authorization_pending"})"),
               ManagedAnswer::Json(200, fake.TokenSuccessBody("sk-secret-42"))});
  auto s = Open(fake.Origin());
  SummaryOutcome started = s->Start(Context::Background());
  ASSERT_TRUE(started.ok()) << started.error->Text();
  EXPECT_EQ(started.summary.state, "pending");
  EXPECT_EQ(started.summary.user_code, "WXYZ-1234");
  auto code = fake.Requests("POST /api/oauth/device/code");
  ASSERT_EQ(code.size(), 1u);
  auto body = ParseJsonObject(code[0].body);
  EXPECT_EQ(body->at("client_id").as_string(), "zolvex-enterprise-v1");
  EXPECT_EQ(body->at("scope").as_string(), "inference");
  EXPECT_EQ(Opened(), std::vector<std::string>{fake.Origin() + "/desktop-auth?code=WXYZ-1234"});

  ASSERT_TRUE(WaitFor(*s, "connected")) << SummaryJson(s->Status());
  Summary got = s->Status();
  EXPECT_EQ(got.credential_ref, "zolvex");
  EXPECT_EQ(got.balance_cny, "12.50");
  EXPECT_EQ(fake.Requests("POST /api/oauth/device/complete").size(), 1u);
  EXPECT_EQ(ManagedModels(), (std::vector<std::string>{"zx-chat-1", "zx-image-1"}));
  EXPECT_EQ(s->QuotaPerYuan(), 500000);

  const auto file = dir_.path() / kConnectionFileName;
  std::string bytes = *ReadFile(file);
  auto saved = ParseJsonObject(bytes);
  EXPECT_TRUE(std::string(saved->at("encryptedApiKey").as_string()).starts_with("enc:v1:"));
  EXPECT_EQ(bytes.find("sk-secret-42"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s->Resolve()->api_key, "sk-secret-42");
}

TEST_F(SignInTest, AWrongServiceAddressRejectsTheKeyAndSavesNone) {
  testing::FakeManagedService fake;
  std::string token = fake.TokenSuccessBody();
  const std::string good = fake.Origin() + "/v1";
  token.replace(token.find(good), good.size(), fake.Origin() + "/V1");
  fake.Script("POST /api/oauth/device/token", {ManagedAnswer::Json(200, token)});
  auto s = Open(fake.Origin());
  ASSERT_TRUE(s->Start(Context::Background()).ok());
  ASSERT_TRUE(WaitFor(*s, "rejected"));
  EXPECT_EQ(s->Status().error_reason, "企业接口返回的服务地址无效");
  EXPECT_FALSE(s->HasManagedCredential());
  EXPECT_TRUE(LoadState(dir_.path())->encrypted_api_key.empty());
}

TEST_F(SignInTest, FiveFailedAcknowledgementsKeepTheKeyForTheNextStart) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/token", {ManagedAnswer::Json(200, fake.TokenSuccessBody())});
  fake.Script("POST /api/oauth/device/complete",
              {ManagedAnswer::Json(503, R"({"error":"unavailable"})")});
  auto s = Open(fake.Origin());
  ASSERT_TRUE(s->Start(Context::Background()).ok());
  ASSERT_TRUE(WaitFor(*s, "connection_error"));
  EXPECT_EQ(s->Status().error_reason, "连接确认失败，请重试");
  EXPECT_EQ(fake.Requests("POST /api/oauth/device/complete").size(), 5u);
  EXPECT_TRUE(s->HasManagedCredential());
  int one_second = 0;
  for (Duration d : Waits()) one_second += d == std::chrono::seconds(1);
  EXPECT_EQ(one_second, 4);

  // The next Start finishes the kept key.
  fake.Script("POST /api/oauth/device/complete", {ManagedAnswer::Json(200, R"({"success":true})")});
  // (The poll worker may still be leaving its finishing: a Start that
  // meets it only answers.)
  SummaryOutcome again;
  for (int i = 0; i < 200 && again.summary.state != "connected"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    again = s->Start(Context::Background());
  }
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.summary.state, "connected");
  EXPECT_EQ(fake.Requests("POST /api/oauth/device/complete").size(), 6u);
}

TEST_F(SignInTest, ACancelDuringTheAcknowledgementWinsAndRevokesTheKey) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/token", {ManagedAnswer::Json(200, fake.TokenSuccessBody())});
  fake.Script("POST /api/oauth/device/complete", {ManagedAnswer::Stalled()});
  auto s = Open(fake.Origin());
  ASSERT_TRUE(s->Start(Context::Background()).ok());
  for (int i = 0; i < 1000 && fake.Requests("POST /api/oauth/device/complete").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(fake.Requests("POST /api/oauth/device/complete").size(), 1u);
  // A Start meanwhile meets the running finishing and only answers.
  EXPECT_EQ(s->Start(Context::Background()).summary.state, "pending");
  SummaryOutcome cancelled = s->Cancel(Context::Background());
  EXPECT_EQ(cancelled.summary.state, "cancelled");
  EXPECT_FALSE(cancelled.summary.has_credential);
  EXPECT_EQ(fake.Requests("DELETE /v1/zolvex/connection").size(), 1u);
  fake.ReleaseStalls();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s->Status().state, "cancelled");
  EXPECT_FALSE(s->HasManagedCredential());
  s->Close();
  EXPECT_EQ(LoadState(dir_.path())->status, "cancelled");
  EXPECT_TRUE(ManagedModels().empty());
}

TEST_F(SignInTest, ADisconnectWhileTheModelsAreFetchedIsNotUndone) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/token", {ManagedAnswer::Json(200, fake.TokenSuccessBody())});
  fake.Script("GET /v1/models", {ManagedAnswer::Stalled()});
  auto s = Open(fake.Origin());
  ASSERT_TRUE(s->Start(Context::Background()).ok());
  ASSERT_TRUE(fake.Server().WaitForRequests(4));
  for (int i = 0; i < 1000 && fake.Requests("GET /v1/models").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(fake.Requests("GET /v1/models").size(), 1u);
  EXPECT_EQ(s->Disconnect(Context::Background()).summary.state, "disconnected");
  fake.ReleaseStalls();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s->Status().state, "disconnected");
  EXPECT_FALSE(s->HasManagedCredential());
  s->Close();
  EXPECT_EQ(LoadState(dir_.path())->status, "disconnected");
}

TEST_F(SignInTest, AtStartARefusedConnectionIsMarkedRevoked) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/token", {ManagedAnswer::Json(200, fake.TokenSuccessBody())});
  {
    auto s = Open(fake.Origin());
    ASSERT_TRUE(s->Start(Context::Background()).ok());
    ASSERT_TRUE(WaitFor(*s, "connected"));
  }
  fake.Script("GET /v1/zolvex/connection", {ManagedAnswer::Json(401, R"({"message":"gone"})")});
  auto s = Open(fake.Origin());
  ASSERT_TRUE(s->Recover(Context::Background()));
  ASSERT_TRUE(WaitFor(*s, "revoked"));
  EXPECT_EQ(s->Status().error_reason, "连接已失效，请重新连接");
  // Start leaves a revoked key alone; a disconnect is the way out.
  EXPECT_EQ(s->Start(Context::Background()).summary.state, "revoked");
}

TEST_F(SignInTest, SlowDownAnswersLengthenTheWaitAndTheBrowserMessageShows) {
  testing::FakeManagedService fake;
  const auto slow = ManagedAnswer::Json(400, R"({"error":"slow_down"})");
  fake.Script("POST /api/oauth/device/code",
              {ManagedAnswer::Json(200, R"({"device_code":"d1","user_code":"U-1",)"
                                        R"("verification_uri":")" +
                                            fake.Origin() +
                                            R"(/desktop-auth","expires_in":900,"interval":0})")});
  fake.Script("POST /api/oauth/device/token", {slow, slow, slow, ManagedAnswer::Stalled()});
  browser_ = false;
  auto s = Open(fake.Origin());
  SummaryOutcome started = s->Start(Context::Background());
  EXPECT_EQ(started.summary.error_reason, "无法打开系统浏览器，请复制确认页地址");
  for (int i = 0; i < 1000 && fake.Requests("POST /api/oauth/device/token").size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Waits(), (std::vector<Duration>{std::chrono::seconds(10), std::chrono::seconds(15),
                                            std::chrono::seconds(20)}));
  EXPECT_EQ(s->Status().state, "pending");
  fake.ReleaseStalls();
}

TEST_F(SignInTest, ARestartInPendingPollsAgainWithoutTheBrowser) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/token", {ManagedAnswer::Stalled()});
  {
    auto s = Open(fake.Origin());
    ASSERT_TRUE(s->Start(Context::Background()).ok());
    for (int i = 0; i < 1000 && fake.Requests("POST /api/oauth/device/token").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fake.Script("POST /api/oauth/device/token",
                {ManagedAnswer::Json(200, fake.TokenSuccessBody())});
    fake.ReleaseStalls();
    s->Close();
  }
  ASSERT_EQ(Opened().size(), 1u);
  const size_t polls = fake.Requests("POST /api/oauth/device/token").size();
  auto s = Open(fake.Origin());
  EXPECT_EQ(s->Status().state, "pending");
  ASSERT_TRUE(s->Recover(Context::Background()));
  ASSERT_TRUE(WaitFor(*s, "connected")) << SummaryJson(s->Status());
  EXPECT_GT(fake.Requests("POST /api/oauth/device/token").size(), polls);
  EXPECT_EQ(Opened().size(), 1u);
}

TEST_F(SignInTest, ARestartAfterTheExpiryEndsExpired) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/token", {ManagedAnswer::Stalled()});
  {
    auto s = Open(fake.Origin());
    ASSERT_TRUE(s->Start(Context::Background()).ok());
    fake.ReleaseStalls();
    s->Close();
  }
  clock_.Advance(std::chrono::seconds(901));
  auto s = Open(fake.Origin());
  ASSERT_TRUE(s->Recover(Context::Background()));
  EXPECT_EQ(s->Status().state, "expired");
  EXPECT_EQ(s->Status().error_reason, "授权已过期，请重新连接");
}

// A code's lifetime longer than a time point can reach keeps the sign-in
// pending across a restart; it used to wrap into the past and end expired.
TEST_F(SignInTest, ACodeOfAnyLifetimeStaysPendingAfterARestart) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/code",
              {ManagedAnswer::Json(200, R"({"device_code":"d1","user_code":"U-1",)"
                                        R"("verification_uri":")" +
                                            fake.Origin() +
                                            R"(/desktop-auth","expires_in":9223372036854775807,)"
                                            R"("interval":5})")});
  fake.Script("POST /api/oauth/device/token", {ManagedAnswer::Stalled()});
  {
    auto s = Open(fake.Origin());
    ASSERT_TRUE(s->Start(Context::Background()).ok());
    EXPECT_EQ(s->Status().state, "pending");
    fake.ReleaseStalls();
    s->Close();
  }
  clock_.Advance(std::chrono::hours(24 * 365));
  auto s = Open(fake.Origin());
  ASSERT_TRUE(s->Recover(Context::Background()));
  EXPECT_EQ(s->Status().state, "pending") << SummaryJson(s->Status());
  fake.ReleaseStalls();
}

TEST_F(SignInTest, RecoverFinishesAKeyAtMostTenSecondsOnTheStartThread) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/token", {ManagedAnswer::Json(200, fake.TokenSuccessBody())});
  fake.Script("POST /api/oauth/device/complete", {ManagedAnswer::Stalled()});
  {
    auto s = Open(fake.Origin());
    ASSERT_TRUE(s->Start(Context::Background()).ok());
    for (int i = 0; i < 1000 && fake.Requests("POST /api/oauth/device/complete").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s->Close();
  }
  auto s = Open(fake.Origin());
  std::atomic<bool> returned = false;
  std::thread start([&] {
    (void)s->Recover(Context::Background());
    returned = true;
  });
  // Two sleep on the clock: the catalogue loop Recover starts, and the
  // start's wait for the finishing.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_FALSE(returned);
  clock_.Advance(std::chrono::seconds(10));
  start.join();
  EXPECT_EQ(s->Status().state, "pending");
  // The finishing goes on in the background once the service answers.
  fake.Script("POST /api/oauth/device/complete", {ManagedAnswer::Json(200, R"({"success":true})")});
  fake.ReleaseStalls();
  EXPECT_TRUE(WaitFor(*s, "connected") || WaitFor(*s, "connection_error"));
}

TEST_F(SignInTest, DisconnectWithTheServiceUnreachableStillDisconnects) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/token", {ManagedAnswer::Json(200, fake.TokenSuccessBody())});
  auto s = Open(fake.Origin());
  ASSERT_TRUE(s->Start(Context::Background()).ok());
  ASSERT_TRUE(WaitFor(*s, "connected"));
  const int64_t revision = s->Status().catalog_revision;
  ASSERT_FALSE(ManagedModels().empty());
  fake.Server().Stop();

  SummaryOutcome out = s->Disconnect(Context::Background());
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(out.summary.state, "disconnected");
  EXPECT_EQ(out.summary.catalog_revision, revision + 1);
  EXPECT_FALSE(out.summary.has_credential);
  EXPECT_TRUE(ManagedModels().empty());
  EXPECT_EQ(LoadState(dir_.path())->status, "disconnected");
}

TEST_F(SignInTest, OpenWalletOpensTheWalletPageOfTheOrigin) {
  testing::FakeManagedService fake;
  auto s = Open(fake.Origin());
  ASSERT_TRUE(s->OpenWallet());
  EXPECT_EQ(Opened(), std::vector<std::string>{fake.Origin() + "/console/topup"});
}

TEST_F(SignInTest, AFailedDeviceCodeRequestIsAConnectionError) {
  testing::FakeManagedService fake;
  fake.Script("POST /api/oauth/device/code", {ManagedAnswer::Json(429, R"({"error":"slow"})")});
  auto s = Open(fake.Origin());
  SummaryOutcome out = s->Start(Context::Background());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.summary.state, "connection_error");
  EXPECT_EQ(out.summary.error_reason, "连接尝试过于频繁，请稍后重试");
}

}  // namespace
}  // namespace zolvex::managed
