// Closing the program while an image provider holds a request and never
// answers: the close does not wait for the provider, and the task is taken
// up again by the next start. The provider speaks TLS on loopback and
// announces that it answers a repeated Idempotency-Key with the first
// result (the program trusts its throw-away authority through
// ZOLVEX_TEST_CA_FILE), so the frozen request may be sent again: after the
// restart it goes once more under the same key and bytes, the provider now
// answers, and the image ends in the library once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "base/testing/gate.h"
#include "loopback_media_provider.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

class CloseStalledProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.ok());
    const std::string ca = provider_.EnableTestTls(program_.root() / "tls");
    ASSERT_FALSE(ca.empty());
    program_.SetProgramEnvironment("ZOLVEX_TEST_CA_FILE", ca);
    testing::AnnounceImageReplay(provider_);
    // The first create is read and never answered (until the test ends);
    // later ones answer with the image.
    provider_.Handle("/v1/images/generations", [this](const FakeRequest&) {
      if (creates_seen_.fetch_add(1) == 0) {
        stalled_.Wait(std::chrono::seconds(240));
        FakeResponse gone;
        gone.drop = true;
        return gone;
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
  // Declared after the provider, so it opens (and the stalled handler
  // returns) before the provider joins its threads.
  testing::Gate stalled_;
};

TEST_F(CloseStalledProviderTest, TheCloseEndsWithoutTheProviderAndTheNextStartTakesTheTaskUp) {
  ASSERT_TRUE(program_.Start()) << "no configuration line";
  const std::string base = provider_.URL("/v1");
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
  ASSERT_TRUE(program_.SaveChannel("fake-images", base, "sk-stall"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"}])"));
  const std::string body =
      R"({"projectId":"c1","type":"zadavu_image","prompt":"a red fox","model":"gpt-image-1",)"
      R"("input":{"mode":"image","prompt":"a red fox","config":{"baseUrl":")" +
      base +
      R"(","apiKey":"sk-stall","apiFormat":"openai","model":"gpt-image-1"},)"
      R"("metadata":{"clientOperationId":"stall-op-0001","nodeId":"n1","source":"zadavu"}}})";
  auto created = program_.Api("POST", "/tasks", body);
  ASSERT_EQ(created.status, 200) << created.body;
  bj::object data = testing::ProgramHarness::Data(created);
  ASSERT_TRUE(data["id"].is_string()) << created.body;
  const std::string task(data["id"].as_string());
  auto state = [&] {
    return Query(
        "SELECT status || ' ' || stage || ' ' || COALESCE(error, '') FROM tasks "
        "WHERE id = ?",
        {task});
  };
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return Creates().size() == 1; }))
      << "the provider never received the create: " << state();

  ASSERT_TRUE(program_.StopWithin(std::chrono::seconds(10)))
      << "closing waited for the provider that never answers";
  // The cancelled run wrote no end: the task is still the claimed run's.
  EXPECT_EQ(Query("SELECT status FROM tasks WHERE id = ?", {task}), "running") << state();
  EXPECT_EQ(Query("SELECT COALESCE(error, '') FROM tasks WHERE id = ?", {task}), "");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM tasks WHERE id = ? AND completed_at IS NULL", {task}), "1");
  EXPECT_EQ(Query("SELECT attempts FROM tasks WHERE id = ?", {task}), "1");

  ASSERT_TRUE(program_.Start()) << "no configuration line after the close";
  // Claimed again (at the latest once the closed run's lease has run out)
  // and resent: the provider answers this time.
  ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(150)), "succeeded") << state();
  EXPECT_EQ(Query("SELECT attempts FROM tasks WHERE id = ?", {task}), "2");

  const std::vector<FakeRequest> creates = Creates();
  ASSERT_EQ(creates.size(), 2u) << "the frozen request was not sent once more";
  std::set<std::string> keys;
  for (const FakeRequest& r : creates) {
    keys.insert(r.Header("Idempotency-Key"));
    EXPECT_EQ(r.body, creates[0].body) << "the resend carried other bytes";
  }
  EXPECT_EQ(keys.size(), 1u) << "the provider saw more than one submission key";
  EXPECT_FALSE(keys.begin()->empty());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM route_attempts WHERE task_id = ?", {task}), "1");

  const std::string asset = testing::DeliveredAssetId(task);
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset}) == "1";
  })) << state();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM assets"), "1");
  EXPECT_TRUE(program_.StopWithin(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zolvex
