/*
 * Checks how a delivery is recognised as managed, and what that means for its download. Tasks,
 * route attempts and submissions are written to the test repository so that each one exercises a
 * different source of the decision, with settings sealed by the real local cipher. The last test
 * feeds the real decision into the artifact download and compares the same link with and without
 * the HTTPS rule.
 */
#include "app/app/managed_delivery_artifact.h"

#include <gtest/gtest.h>

#include <string>

#include "app/app/application.h"
#include "app/app/artifact_persistence.h"
#include "app/app/service_test_support.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "library/asset/service.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/tasks/image_submission_store.h"

namespace zolvex::app {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

class ManagedDeliveryArtifactTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make();
  }

  void PutTask(std::string id, std::string input_json) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusSucceeded);
    t.input_json = std::move(input_json);
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  // Derives the attempt id from the task id, so "by-query" gets "by-query-a1". The submission row
  // must name that same id to be found.
  void PutAttempt(const std::string& task_id, std::string channel_id) {
    model::RouteAttempt a;
    a.id = task_id + "-a1";
    a.task_id = task_id;
    a.route_run = 1;
    a.attempt_number = 1;
    a.channel_id = std::move(channel_id);
    a.status = "succeeded";
    auto made = repository::Create(repo_, a);
    ASSERT_TRUE(made) << made.error().Text();
  }
  std::string SealSetting(std::string_view plain) {
    // Sealed under the test directory and opened under the application's data directory, so the
    // two must share their key material.
    auto sealed = localcrypto::Encrypt(dir_.path(), plain);
    EXPECT_TRUE(sealed) << sealed.error().Text();
    // Returns an empty text after a failed expectation, because a fatal assertion cannot be used
    // in a function that returns a value.
    return sealed ? *sealed : "";
  }
  std::function<Result<std::string>(std::string_view)> Decrypt() {
    return
        [this](std::string_view sealed) { return localcrypto::Decrypt(svc_->DataDir(), sealed); };
  }

  std::unique_ptr<Application> svc_;
};

// Each task id names the source meant to decide it. The table then expects one answer per task,
// including a task that does not exist and one that belongs to another user.
TEST_F(ManagedDeliveryArtifactTest, TheInputTheSubmissionAndTheRouteAttemptDecideInOrder) {
  PutTask("by-ref", R"({"config":{"credentialRef":"zolvex"}})");
  // The blanks around the channel show that it is compared after trimming.
  PutTask("by-channel", R"({"config":{"channelId":" zolvex "}})");
  PutTask("direct", R"({"config":{"baseUrl":"https://api.example.test","apiKey":"k"}})");
  PutTask("blank", "");
  // The sealed text is spliced into the JSON without escaping, which works as long as it holds no
  // quote or backslash.
  PutTask("cipher-managed", R"({"config":{},"imageDeliveryCipher":")" +
                                SealSetting(R"({"credentialRef":"zolvex"})") + R"("})");
  // The sealed submission names its own provider: the attempt's channel
  // does not make it managed.
  PutTask("cipher-direct",
          R"({"config":{},"imageDeliveryCipher":")" +
              SealSetting(R"({"baseUrl":"https://api.example.test","apiKey":"k"})") + R"("})");
  PutAttempt("cipher-direct", "zolvex");
  PutTask("by-attempt", R"({"config":{}})");
  PutAttempt("by-attempt", "zolvex");
  PutTask("by-query", R"({"config":{}})");
  // This channel is not the managed one, so the true expected for "by-query" must come from the
  // query cipher saved below.
  PutAttempt("by-query", "ch-1");
  model::ImageSubmission sub;
  sub.attempt_id = "by-query-a1";
  sub.task_id = "by-query";
  sub.user_id = "u1";
  ASSERT_TRUE(repository::CreateImageSubmission(repo_, sub));
  // The sealed content is an empty object: the decision needs a cipher to be present and does not
  // read it.
  ASSERT_TRUE(repository::SaveImageQueryCipher(repo_, sub, SealSetting("{}")));
  PutTask("other-attempt", R"({"config":{}})");
  // The counterpart of "by-query", with the same channel but no submission, so it ends as not
  // managed.
  PutAttempt("other-attempt", "ch-1");

  struct Case {
    std::string user, key;
    bool want;
  } cases[] = {
      {"u1", "by-ref:0", true},         {"u1", "by-channel:0", true},
      {"u1", "direct:0", false},        {"u1", "blank:0", false},
      {"u1", "cipher-managed:0", true}, {"u1", "cipher-direct:0", false},
      {"u1", "by-attempt:0", true},     {"u1", "by-query:0", true},
      {"u1", "other-attempt:0", false}, {"u1", "gone:0", false},
      {"u2", "by-ref:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.key);
    auto got = ManagedDeliveryArtifact(repo_, Decrypt(), c.user, c.key);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Unreadable data must surface as an error and not pass for "not managed", which would lift the
// stricter download rule.
TEST_F(ManagedDeliveryArtifactTest, ABrokenIdentityOrInputIsAnError) {
  PutTask("broken", "{not json");
  PutTask("bad-cipher", R"({"config":{},"imageDeliveryCipher":"enc:v1:garbage"})");
  // The key lacks its colon, so it fails before the task is read and the broken JSON plays no
  // part; the next check adds the colon and reaches it.
  auto no_colon = ManagedDeliveryArtifact(repo_, Decrypt(), "u1", "broken");
  ASSERT_FALSE(no_colon);
  EXPECT_EQ(no_colon.error().Text(), "generation artifact identity is incomplete");
  EXPECT_FALSE(ManagedDeliveryArtifact(repo_, Decrypt(), "u1", "broken:0"));
  EXPECT_FALSE(ManagedDeliveryArtifact(repo_, Decrypt(), "u1", "bad-cipher:0"));
}

// A managed result is held to the media address rules, which refuse a link
// with a fragment before any request; the test switch lifts them.
TEST_F(ManagedDeliveryArtifactTest, AManagedResultIsFetchedOverPublicHTTPSOnly) {
  PutTask("M", R"({"config":{"credentialRef":"zolvex"}})");
  FakeHttpServer host;
  host.SetDefault([](const FakeRequest&) {
    FakeResponse r;
    r.body = "ID3audio-bytes";
    r.headers = {{"Content-Type", "audio/mpeg"}};
    return r;
  });
  testing::FakeClock download_clock;
  DeliveryMediaDeps d;
  d.data_dir = dir_.path();
  d.resources = &svc_->ResourceService();
  d.max_bytes = []() -> Result<int64_t> { return int64_t{64} << 20; };
  d.clock = &download_clock;
  // Uses the real decision instead of a fixed answer, so the stored credentialRef of task "M" is
  // what triggers the rule.
  d.managed = [this](std::string_view user, std::string_view key) {
    return ManagedDeliveryArtifact(repo_, Decrypt(), user, key);
  };
  const std::string link = host.URL("/a.mp3") + "#t";
  auto refused =
      PersistRemoteGenerationArtifact("u1", "audio", link, "M:0", std::chrono::minutes(1), d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "媒体地址需要安全的 HTTPS 链接");
  // No request arrived, so the address was turned down before any connection and not after an
  // answer.
  EXPECT_EQ(host.RequestCount(), 0u);

  // The same link, key and dependencies are used again, which leaves this switch as the only
  // difference between refusal and success.
  d.allow_http_for_test = true;
  auto fetched =
      PersistRemoteGenerationArtifact("u1", "audio", link, "M:0", std::chrono::minutes(1), d);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(host.RequestCount(), 1u);
}

}  // namespace
}  // namespace zolvex::app
