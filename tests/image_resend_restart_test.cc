// A paid image request survives the program dying between its send claim
// and the provider's reply: the image provider speaks TLS on loopback (the
// program trusts its throw-away authority through ZOLVEX_TEST_CA_FILE) and
// announces that it answers a repeated Idempotency-Key with the first
// result, so the program freezes the request before it leaves. The first
// reply is lost with the connection, the program resends, and it is killed
// right after claiming that resend. Started again on the same data folder
// it sends the same bytes under the same key once more, and the image ends
// in the library once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "loopback_media_provider.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

// The submission key a provider must see: the name-based (SHA-1) UUID of
// "task:attempt" in the OID name space, worked out here on its own.
std::string ExpectedKey(const std::string& task, const std::string& attempt) {
  boost::uuids::name_generator_sha1 gen(boost::uuids::ns::oid());
  return boost::uuids::to_string(gen(task + ":" + attempt));
}

class ImageResendRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.ok());
    const std::string ca = provider_.EnableTestTls(program_.root() / "tls");
    ASSERT_FALSE(ca.empty());
    program_.SetProgramEnvironment("ZOLVEX_TEST_CA_FILE", ca);
    testing::AnnounceImageReplay(provider_);
    // The first create is taken and its reply lost with the connection;
    // later ones answer with the image.
    provider_.Handle("/v1/images/generations", [this](const FakeRequest&) {
      if (creates_seen_.fetch_add(1) == 0) {
        FakeResponse lost;
        lost.drop = true;
        return lost;
      }
      return testing::ImageCreated(R"({"total_tokens":3})");
    });
  }

  std::vector<FakeRequest> Creates() const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : provider_.Requests()) {
      if (r.method == "POST" && r.path == "/v1/images/generations") out.push_back(r);
    }
    return out;
  }

  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }

  // Declared before the provider: it points HOME at the test's folders
  // before the provider's threads start.
  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
  std::atomic<int> creates_seen_ = 0;
};

TEST_F(ImageResendRestartTest, AResendClaimedBeforeAKillIsSentOnceMoreAfterTheRestart) {
  // The second claim is the in-process resend after the lost reply.
  ASSERT_TRUE(program_.Start("image_submission.after_send_claim@2")) << "no configuration line";
  const std::string base = provider_.URL("/v1");
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
  ASSERT_TRUE(program_.SaveChannel("fake-images", base, "sk-resend"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"}])"));
  const std::string body =
      R"({"projectId":"c1","type":"zadavu_image","prompt":"a red fox","model":"gpt-image-1",)"
      R"("input":{"mode":"image","prompt":"a red fox","config":{"baseUrl":")" +
      base +
      R"(","apiKey":"sk-resend","apiFormat":"openai","model":"gpt-image-1"},)"
      R"("metadata":{"clientOperationId":"resend-op-0001","nodeId":"n1","source":"zadavu"}}})";
  auto created = program_.Api("POST", "/tasks", body);
  ASSERT_EQ(created.status, 200) << created.body;
  bj::object data = testing::ProgramHarness::Data(created);
  ASSERT_TRUE(data["id"].is_string()) << created.body;
  const std::string task(data["id"].as_string());
  ASSERT_TRUE(program_.EndsAtFailPoint()) << "the resend was never claimed: "
                                          << Query(
                                                 "SELECT stage || ' ' || COALESCE(error, '') "
                                                 "FROM tasks WHERE id = ?",
                                                 {task});

  // The claimed resend never left: the provider saw the first send only.
  const std::vector<FakeRequest> before = Creates();
  ASSERT_EQ(before.size(), 1u);
  const std::string attempt = Query("SELECT id FROM route_attempts WHERE task_id = ?", {task});
  ASSERT_FALSE(attempt.empty());
  EXPECT_EQ(Query("SELECT send_count FROM image_submissions WHERE task_id = ?", {task}), "2");

  ASSERT_TRUE(program_.Start()) << "no configuration line after the crash";
  // The killed run's lease is released at open, so the task is taken up
  // again on the first dispatcher pass.
  ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(150)), "succeeded")
      << Query("SELECT stage || ' ' || COALESCE(error, '') FROM tasks WHERE id = ?", {task});

  const std::vector<FakeRequest> creates = Creates();
  ASSERT_EQ(creates.size(), 2u) << "the restart sent the request more than once, or not at all";
  std::set<std::string> keys;
  for (const FakeRequest& r : creates) {
    keys.insert(r.Header("Idempotency-Key"));
    EXPECT_FALSE(r.HasHeader("X-Idempotency-Key"));
    EXPECT_EQ(r.body, before[0].body) << "the resend carried other bytes";
    EXPECT_EQ(r.Header("Authorization"), before[0].Header("Authorization"));
  }
  ASSERT_EQ(keys.size(), 1u) << "the provider saw more than one submission key";
  EXPECT_EQ(*keys.begin(), ExpectedKey(task, attempt));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM route_attempts WHERE task_id = ?", {task}), "1");
  EXPECT_EQ(Query("SELECT COUNT(*) || ':' || MAX(send_count) || ':' || MAX(response_accepted) "
                  "FROM image_submissions WHERE task_id = ?",
                  {task}),
            "1:3:1");

  const std::string asset = testing::DeliveredAssetId(task);
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset}) == "1";
  })) << Query("SELECT stage FROM tasks WHERE id = ?", {task});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM assets"), "1");
  program_.Stop();
}

// A plain-HTTP image provider holds the create when the program is killed.
// Nothing can be asked again over plain HTTP, so after the restart the task
// says once what is known (sent, not replayable, may have been charged),
// points to the provider's console for the user's own channel, offers the
// confirmed new generation, and its stage is no preparation failure.
TEST_F(ImageResendRestartTest, APlainHttpImageHeldWhenKilledSaysOnceWhatIsKnown) {
  testing::FakeHttpServer plain;
  ASSERT_TRUE(plain.ok());
  std::atomic<int> creates = 0;
  std::atomic<bool> release = false;
  plain.Handle("/v1/images/generations", [&](const FakeRequest&) {
    creates.fetch_add(1);
    Within(std::chrono::seconds(120), [&] { return release.load(); });
    return testing::ImageCreated(R"({"total_tokens":3})");
  });
  const std::string base = plain.URL("/v1");
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  ASSERT_TRUE(program_.Start()) << "no configuration line";
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"}])"));
  const std::string body =
      R"({"projectId":"c1","type":"zadavu_image","prompt":"a held fox","model":"gpt-image-1",)"
      R"("input":{"mode":"image","prompt":"a held fox","config":{"baseUrl":")" +
      base +
      R"(","apiKey":"sk-held","apiFormat":"openai","model":"gpt-image-1"},)"
      R"("metadata":{"clientOperationId":"held-op-0001","nodeId":"n1","source":"zadavu"}}})";
  auto created = program_.Api("POST", "/tasks", body);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return creates.load() == 1; }));
  program_.Kill();

  ASSERT_TRUE(program_.Start()) << "no configuration line after the kill";
  ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(150)), "failed")
      << Query("SELECT stage || ' ' || COALESCE(error, '') FROM tasks WHERE id = ?", {task});
  auto shown = [&] {
    auto view = program_.Api("GET", "/tasks/" + task);
    EXPECT_EQ(view.status, 200) << view.body;
    return testing::ProgramHarness::Data(view);
  };
  // Read now and after the recovery of failed images has had its looks:
  // the task says the same thing both times.
  bj::object first = shown();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  bj::object later = shown();
  for (bj::object* v : {&first, &later}) {
    SCOPED_TRACE(bj::serialize(*v));
    const std::string error((*v)["error"].is_string() ? (*v)["error"].as_string() : "");
    const std::string stage((*v)["stage"].is_string() ? (*v)["stage"].as_string() : "");
    EXPECT_NE(stage, "路由准备失败");
    EXPECT_NE(error.find("已发给服务商"), std::string::npos) << error;
    EXPECT_NE(error.find("可能已计费"), std::string::npos) << error;
    EXPECT_NE(error.find("控制台"), std::string::npos) << error;
    EXPECT_EQ(error.find("可能仍会返回"), std::string::npos) << error;
    EXPECT_EQ(error.find("联系支持"), std::string::npos) << error;
    ASSERT_TRUE((*v)["outcome"].is_object());
    EXPECT_EQ((*v)["outcome"].as_object()["regenerate"], "confirm");
  }
  EXPECT_EQ(first["error"], later["error"]);
  // A retry is not the way: it is refused in words without support advice.
  auto retried = program_.Api("POST", "/tasks/" + task + "/retry");
  EXPECT_EQ(retried.status, 400) << retried.body;
  EXPECT_EQ(retried.body.find("联系支持"), std::string::npos) << retried.body;
  EXPECT_EQ(creates.load(), 1);
  release = true;
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
