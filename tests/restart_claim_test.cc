// A canvas image task whose provider never answers, the program killed while
// its worker holds the task, and the program started again on the same
// folder: the workspace lock the new program holds means the dead program's
// lease can belong to no live process, so the task is claimed again at the
// dispatcher's first pass instead of after its 45 s lease runs out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

class RestartClaimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(provider_.ok()); }
  // Lets every held request answer, so neither the provider's threads nor
  // a program waiting on them outlive the test.
  void TearDown() override { answer_ = true; }

  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }

  std::atomic<bool> answer_ = false;
  // The harness sets the program's folders before the provider's threads start.
  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
};

TEST_F(RestartClaimTest, ATaskTheKilledProgramHeldIsClaimedAgainAtOnceAfterTheRestart) {
  provider_.Handle("/v1/images/generations", [&](const FakeRequest&) {
    Within(std::chrono::seconds(120), [&] { return answer_.load(); });
    return FakeResponse::Text(500, R"({"error":{"message":"held"}})");
  });
  ASSERT_TRUE(program_.Start()) << "no configuration line";
  ASSERT_TRUE(program_.SaveChannel("fake-images", provider_.URL("/v1"), "sk-restart"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"}])"));
  const std::string body =
      R"({"projectId":"c1","type":"zadavu_image","prompt":"a red fox","model":"gpt-image-1",)"
      R"("input":{"mode":"image","prompt":"a red fox","config":{"baseUrl":")" +
      provider_.URL("/v1") +
      R"(","apiKey":"sk-restart","apiFormat":"openai","model":"gpt-image-1"},)"
      R"("metadata":{"clientOperationId":"canvas-op-restart","nodeId":"n1","source":"zadavu"}}})";
  auto created = program_.Api("POST", "/tasks", body);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
  ASSERT_FALSE(task.empty());

  // The request is at the provider, so the program's worker holds the task.
  ASSERT_TRUE(provider_.WaitForRequests(1, std::chrono::seconds(60)));
  const std::string held_by = Query("SELECT lease_owner FROM tasks WHERE id = ?", {task});
  ASSERT_FALSE(held_by.empty());
  ASSERT_EQ(Query("SELECT status || ':' || attempts FROM tasks WHERE id = ?", {task}), "running:1");

  program_.Kill();
  // What the kill leaves: the lease of a process that is gone.
  ASSERT_EQ(Query("SELECT lease_owner FROM tasks WHERE id = ?", {task}), held_by);

  ASSERT_TRUE(program_.Start()) << "no configuration line after the kill";
  // Each claim counts one attempt, whatever the run then decides.
  EXPECT_TRUE(
      Within(std::chrono::seconds(5),
             [&] { return Query("SELECT attempts FROM tasks WHERE id = ?", {task}) == "2"; }))
      << Query(
             "SELECT status || ' ' || attempts || ' ' || lease_owner || ' ' || "
             "COALESCE(lease_expires_at, '') FROM tasks WHERE id = ?",
             {task});
  answer_ = true;
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
