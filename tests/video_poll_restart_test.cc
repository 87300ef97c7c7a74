// Canvas videos polled by the headless program while it is killed over and
// over, each time before the 30 s poll interval has passed since it started:
// an OpenAI-style video provider on loopback holds three jobs and reports
// each finished only at its third status poll. A restart must not push a
// claimed video's next poll further out: every poll comes when it was due
// (or as soon as the restarted program claims the video, when it fell due
// while no program ran), so every video reaches the provider's answer,
// created once and delivered once.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;
using Clock = std::chrono::steady_clock;

constexpr int kVideos = 3;
// The provider's status polls before it reports a job finished.
constexpr int kPollsUntilDone = 3;
// The interval of an OpenAI-style video's polls, the first one included.
constexpr auto kPollInterval = std::chrono::seconds(30);
// How long a poll may come after it was due: the dispatcher looks for due
// work every 2 s.
constexpr auto kLateness = std::chrono::seconds(3);

class VideoPollRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.ok());
    video_ = testing::SmallVideoClip(program_.root() / "clip.mp4");
    ASSERT_FALSE(video_.empty());
    provider_.Handle("/v1/videos", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      const std::string job = "job-" + std::to_string(created_.size() + 1);
      created_.push_back(Clock::now());
      return FakeResponse::Text(200, R"({"id":")" + job + R"(","status":"queued"})");
    });
    for (int n = 1; n <= kVideos; ++n) {
      const std::string job = "job-" + std::to_string(n);
      provider_.Handle("/v1/videos/" + job, [this, job](const FakeRequest&) {
        std::lock_guard lock(mu_);
        std::vector<Clock::time_point>& polls = polls_[job];
        polls.push_back(Clock::now());
        const bool done = static_cast<int>(polls.size()) >= kPollsUntilDone;
        return FakeResponse::Text(200, R"({"id":")" + job + R"(","status":")" +
                                           (done ? "completed" : "in_progress") + R"("})");
      });
      provider_.Handle("/v1/videos/" + job + "/content", [this](const FakeRequest&) {
        FakeResponse r = FakeResponse::Text(200, video_);
        r.headers = {{"Content-Type", "video/mp4"}};
        return r;
      });
    }
  }

  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }
  bool AllSucceeded() {
    return Query("SELECT COUNT(*) FROM tasks WHERE status = 'succeeded'") ==
           std::to_string(kVideos);
  }
  bool StartAndNote() {
    if (!program_.Start()) return false;
    starts_.push_back(Clock::now());
    return true;
  }
  // The latest start of the program at or before `t`.
  Clock::time_point StartBefore(Clock::time_point t) const {
    Clock::time_point latest{};
    for (Clock::time_point s : starts_) {
      if (s <= t) latest = s;
    }
    return latest;
  }

  // The harness sets the program's folders before the provider's threads start.
  testing::ProgramHarness program_;
  std::string video_;
  std::mutex mu_;
  std::vector<Clock::time_point> created_;                       // guarded by mu_
  std::map<std::string, std::vector<Clock::time_point>> polls_;  // guarded by mu_
  std::vector<Clock::time_point> starts_;
  testing::FakeHttpServer provider_;
};

TEST_F(VideoPollRestartTest, EveryVideoIsPolledWhenDueThroughRepeatedKills) {
  ASSERT_TRUE(StartAndNote());
  ASSERT_TRUE(program_.SaveCanvas(
      "c1", 0,
      R"([{"id":"n1","type":"video"},{"id":"n2","type":"video"},{"id":"n3","type":"video"}])"));
  std::vector<std::string> tasks;
  for (int i = 1; i <= kVideos; ++i) {
    const std::string n = std::to_string(i);
    const std::string body = R"({"projectId":"c1","type":"zadavu_video","prompt":"镜头)" + n +
                             R"(","model":"sora-2","input":{"mode":"video","prompt":"镜头)" + n +
                             R"(","config":{"baseUrl":")" + provider_.URL("/v1") +
                             R"(","apiKey":"sk-poll","apiFormat":"openai","model":"sora-2"},)"
                             R"("metadata":{"clientOperationId":"canvas-op-poll-)" +
                             n + R"(","nodeId":"n)" + n + R"(","source":"zadavu"}}})";
    auto created = program_.Api("POST", "/tasks", body);
    ASSERT_EQ(created.status, 200) << created.body;
    tasks.emplace_back(testing::ProgramHarness::Data(created)["id"].as_string());
  }
  ASSERT_TRUE(Within(std::chrono::seconds(30), [&] {
    std::lock_guard lock(mu_);
    return static_cast<int>(created_.size()) == kVideos;
  }));

  // Each run is killed 20 s after it started, before a poll interval has
  // passed in it; the program is started again at once.
  for (int run = 0; run < 8 && !AllSucceeded(); ++run) {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    program_.Kill();
    ASSERT_TRUE(StartAndNote()) << "no configuration line after kill " << run + 1;
  }
  for (const std::string& task : tasks) {
    EXPECT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "succeeded") << Query(
        "SELECT status || ' | ' || stage || ' | ' || error FROM tasks WHERE id = ?", {task});
    EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
      return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {testing::DeliveredAssetId(task)}) ==
             "1";
    }));
  }
  program_.Stop();
  EXPECT_GE(starts_.size(), 3u) << "the videos finished before the program was killed twice";

  std::lock_guard lock(mu_);
  EXPECT_EQ(static_cast<int>(created_.size()), kVideos) << "a video was created again";
  for (int n = 1; n <= kVideos; ++n) {
    const std::string job = "job-" + std::to_string(n);
    SCOPED_TRACE(job);
    const std::vector<Clock::time_point>& polls = polls_[job];
    ASSERT_GE(static_cast<int>(polls.size()), kPollsUntilDone);
    // Each poll until the finished answer came when the one before it (or
    // the create) made it due, or right after the restart that claimed the
    // video once it was due.
    Clock::time_point previous = created_.at(n - 1);
    for (int i = 0; i < kPollsUntilDone; ++i) {
      const Clock::time_point due = std::max(previous + kPollInterval, StartBefore(polls[i]));
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(polls[i] - due);
      EXPECT_LE(late, kLateness) << "poll " << i + 1 << " came " << late.count() << " ms late";
      previous = polls[i];
    }
  }
}

}  // namespace
}  // namespace zolvex
