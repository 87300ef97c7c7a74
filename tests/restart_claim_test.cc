// A canvas image task whose provider never answers, the program killed while
// its worker holds the task, and the program started again on the same
// folder: the workspace lock the new program holds means the dead program's
// lease can belong to no live process, so the task is claimed again at the
// dispatcher's first pass instead of after its 45 s lease runs out. The same
// holds for videos whose runs were waiting for their next status poll.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "loopback_media_provider.h"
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

// Starts the program with its log (standard error) written to `log`: the
// child takes the descriptor it finds at its start, and the test's own
// standard error comes back right after.
bool StartLoggingTo(testing::ProgramHarness& program, const std::filesystem::path& log) {
  const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return false;
  const int saved = ::dup(2);
  ::dup2(file, 2);
  const bool started = program.Start();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  return started;
}

// The dispatcher's pass that claimed each task, as the program logged it.
std::map<std::string, int> ClaimPasses(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  static const std::regex claim(R"(task claimed: task=(\S+) .* pass=(\d+))");
  std::map<std::string, int> passes;
  const std::string all = text.str();
  for (std::sregex_iterator it(all.begin(), all.end(), claim), end; it != end; ++it) {
    passes.emplace((*it)[1].str(), std::stoi((*it)[2].str()));
  }
  return passes;
}

TEST_F(RestartClaimTest, HeldTasksAndWaitingVideoPollsAreClaimedOnTheFirstPassAfterEachRestart) {
  // Two videos the provider keeps "in progress", whose runs wait 30 s
  // between polls, and before each kill an image whose create the provider
  // never answers: the worker's three slots.
  provider_.Handle("/v1/images/generations", [&](const FakeRequest&) {
    Within(std::chrono::seconds(240), [&] { return answer_.load(); });
    return FakeResponse::Text(500, R"({"error":{"message":"held"}})");
  });
  std::mutex mu;
  int jobs = 0;
  provider_.Handle("/v1/videos", [&](const FakeRequest&) {
    std::lock_guard lock(mu);
    return FakeResponse::Text(
        200, R"({"id":"job-)" + std::to_string(++jobs) + R"(","status":"queued"})");
  });
  provider_.SetDefault([](const FakeRequest& r) {
    const std::string id = r.path.substr(r.path.rfind('/') + 1);
    return FakeResponse::Text(200, R"({"id":")" + id + R"(","status":"in_progress"})");
  });
  const std::filesystem::path logs = program_.root() / "logs";
  std::filesystem::create_directories(logs);
  ASSERT_TRUE(StartLoggingTo(program_, logs / "start-0.log"));
  ASSERT_TRUE(program_.SaveCanvas(
      "c1", 0,
      R"([{"id":"n1","type":"video"},{"id":"n2","type":"video"},{"id":"n3","type":"image"},)"
      R"({"id":"n4","type":"image"},{"id":"n5","type":"image"}])"));
  const std::string base = provider_.URL("/v1");
  int made = 0;
  auto create = [&](int kind, const std::string& node) {
    const std::string n = std::to_string(++made);
    auto created =
        program_.Api("POST", "/tasks",
                     testing::MediaTaskBody(testing::kMediaKinds[kind], base, "sk-restart",
                                            "镜头" + n, node, "canvas-op-held-" + n));
    EXPECT_EQ(created.status, 200) << created.body;
    return std::string(testing::ProgramHarness::Data(created)["id"].as_string());
  };
  const std::vector<std::string> videos = {create(2, "n1"), create(2, "n2")};
  // Held: a video's run waits for its next poll, an image's is at the
  // provider.
  auto held = [&](const std::string& task, bool waits_for_poll) {
    return Query(
               "SELECT status || ':' || (lease_owner > '') || ':' || (next_poll_at IS NOT NULL) "
               "FROM tasks WHERE id = ?",
               {task}) == (waits_for_poll ? "running:1:1" : "running:1:0");
  };
  auto image_creates = [&] {
    size_t n = 0;
    for (const FakeRequest& r : provider_.Requests()) n += r.path == "/v1/images/generations";
    return n;
  };

  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    const size_t sent = image_creates();
    const std::string image = create(0, "n" + std::to_string(restart + 2));
    std::vector<std::string> tasks = videos;
    tasks.push_back(image);
    ASSERT_TRUE(Within(std::chrono::seconds(90),
                       [&] {
                         return held(videos[0], true) && held(videos[1], true) &&
                                held(image, false) && image_creates() > sent;
                       }))
        << Query(
               "SELECT group_concat(status || ' ' || stage || ' ' || lease_owner || ' ' || "
               "COALESCE(next_poll_at, '-'), ' | ') FROM tasks");
    program_.Kill();
    const std::filesystem::path log = logs / ("start-" + std::to_string(restart) + ".log");
    ASSERT_TRUE(StartLoggingTo(program_, log)) << "no configuration line after the kill";
    // Every held task is claimed by the first pass: no later pass comes
    // before it.
    ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
      const std::map<std::string, int> passes = ClaimPasses(log);
      for (const std::string& task : tasks) {
        if (!passes.contains(task)) return false;
      }
      return true;
    })) << "not every held task was claimed";
    const std::map<std::string, int> passes = ClaimPasses(log);
    for (const std::string& task : tasks) {
      EXPECT_EQ(passes.at(task), 1) << task << " was claimed by a later pass";
    }
  }
  answer_ = true;
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
