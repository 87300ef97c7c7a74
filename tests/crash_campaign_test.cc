// A crash campaign over the whole headless program: two dozen image, text
// and video tasks against a TLS provider on loopback, the program killed
// over and over (at the armed steps of the generation road and at random
// moments) and started again on the same data folder, until the queue
// drains. What must hold across every kill:
// - no task is lost and none is admitted twice (the page's operation ids
//   are sent again after every restart);
// - no create is sent twice (an image may be resent, under its one key);
// - every succeeded image and video is one asset;
// - a task whose request never reached the provider succeeds: nothing that
//   never left is reported as possibly sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "loopback_media_provider.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::Within;

using testing::kMediaKinds;
constexpr int kTasks = 24;

class CrashCampaignTest : public ::testing::Test {
 protected:
  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }
  // Sends every task's request again, as a page would after a restart;
  // an operation id already admitted gives back its task.
  void AdmitAll(const std::string& base) {
    for (int i = 0; i < kTasks; ++i) {
      auto created = program_.Api(
          "POST", "/tasks",
          testing::MediaTaskBody(kMediaKinds[i % 3], base, "sk-campaign", prompts_[i],
                                 "n" + std::to_string(i), "campaign-op-" + std::to_string(i)));
      if (created.status != 200) return;  // the program died on its way
      bj::object data = testing::ProgramHarness::Data(created);
      if (!data["id"].is_string()) return;
      const std::string id(data["id"].as_string());
      if (tasks_[i].empty()) tasks_[i] = id;
      EXPECT_EQ(tasks_[i], id) << "operation " << i << " admitted twice";
    }
  }

  testing::ProgramHarness program_;
  std::vector<std::string> prompts_ = std::vector<std::string>(kTasks);
  std::vector<std::string> tasks_ = std::vector<std::string>(kTasks);
};

TEST_F(CrashCampaignTest, NoTaskIsLostDuplicatedSentTwiceOrFailedWithoutBeingSent) {
  const std::filesystem::path clip = program_.root() / "clip.mp4";
  ASSERT_EQ(testing::MakeVideoFixture(clip.string(), 0.5, 64, 48, 10, "libx264", false), "");
  auto video = ReadFile(clip);
  ASSERT_TRUE(video);
  testing::FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string ca = server.EnableTestTls(program_.root() / "tls");
  ASSERT_FALSE(ca.empty());
  program_.SetProgramEnvironment("ZOLVEX_TEST_CA_FILE", ca);
  testing::LoopbackMediaProvider provider(server, *video);
  for (int i = 0; i < kTasks; ++i) {
    prompts_[i] = "campaign-shot-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    provider.Expect(prompts_[i]);
  }
  const std::string base = server.URL("/v1");

  // The seed is printed so that a failing order of kills can be run again.
  const unsigned seed = [] {
    if (const char* s = std::getenv("ZOLVEX_CAMPAIGN_SEED")) return unsigned(std::atoi(s));
    return unsigned(std::random_device{}());
  }();
  std::mt19937 random(seed);
  SCOPED_TRACE("ZOLVEX_CAMPAIGN_SEED=" + std::to_string(seed));

  // Each run but the last ends in a kill: at an armed step of the road, or
  // from outside after a random moment.
  const std::vector<std::string> runs = {
      "image_submission.after_send_claim@3",
      "",
      "generation.after_provider_answer@2",
      "text.after_delta_append@1",
      "",
      "delivery.after_commit@1",
      "delivery.before_start@2",
      "",
  };
  bool saved_canvas = false;
  for (const std::string& fail_point : runs) {
    SCOPED_TRACE("run armed at '" + fail_point + "'");
    ASSERT_TRUE(program_.Start(fail_point)) << "no configuration line";
    if (!saved_canvas) {
      saved_canvas = program_.SaveCanvas("c1", 0, testing::MixedKindNodes(kTasks));
      ASSERT_TRUE(saved_canvas);
    }
    AdmitAll(base);
    if (fail_point.empty()) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 4000)(random)));
      program_.Kill();
    } else if (!program_.EndsAtFailPoint(std::chrono::seconds(45))) {
      // The step was not reached in time (its tasks were done): a kill
      // from outside instead.
      program_.Kill();
    }
  }

  ASSERT_TRUE(program_.Start()) << "no configuration line for the last run";
  AdmitAll(base);
  for (int i = 0; i < kTasks; ++i) ASSERT_FALSE(tasks_[i].empty()) << i;
  EXPECT_EQ(Query("SELECT COUNT(*) FROM tasks"), std::to_string(kTasks));
  int marked_not_arrived = 0;
  const int outside_kills = static_cast<int>(std::count(runs.begin(), runs.end(), std::string()));
  for (int i = 0; i < kTasks; ++i) {
    SCOPED_TRACE(prompts_[i]);
    const std::string& task = tasks_[i];
    const std::string status = program_.WaitForEnded(task, std::chrono::seconds(240));
    const std::string row = Query(
        "SELECT status || ' | ' || stage || ' | ' || COALESCE(error, '') FROM tasks "
        "WHERE id = ?",
        {task});
    ASSERT_FALSE(status.empty()) << "never ended: " << row;
    const bool image = i % 3 == 0;
    if (image) {
      EXPECT_LE(provider.ImageKeys(prompts_[i]), 1u) << "image created under two keys";
    } else {
      EXPECT_LE(provider.Creates(prompts_[i]), 1) << "created twice";
    }
    // Only a kill while the provider held the request may leave a task
    // unfinished: each such task reached the provider. A kill can catch
    // several tasks in flight at once (the worker runs many), so their
    // number is not bounded by the number of kills. The one exception is
    // honest: the send mark is made durable before the first byte leaves,
    // so a kill from outside between the mark's commit and the write leaves
    // a task that says it may have been sent though it never arrived. Such a
    // task must carry the mark, and no more of them than outside kills.
    if (status != "succeeded") {
      if (provider.Creates(prompts_[i]) >= 1) continue;
      ++marked_not_arrived;
      const std::string marks = Query(
          "SELECT (SELECT COUNT(*) FROM route_attempts WHERE task_id = ?1 AND dispatch_state = "
          "'submission_unknown') + (SELECT COUNT(*) FROM image_submissions WHERE task_id = ?1 "
          "AND send_count > 0)",
          {task});
      EXPECT_NE(marks, "0")
          << "never sent, yet: " << row << "\nattempts: "
          << Query(
                 "SELECT group_concat(route_run || '/' || attempt_number || ' ' || status || ' ' "
                 "|| dispatch_state || ' ' || COALESCE(failure_message, ''), '; ') FROM "
                 "route_attempts WHERE task_id = ?",
                 {task})
          << "\nimage sends: "
          << Query(
                 "SELECT group_concat(send_count || ' accepted=' || response_accepted, '; ') "
                 "FROM image_submissions WHERE task_id = ?",
                 {task})
          << "\nlog: "
          << Query(
                 "SELECT group_concat(message || ' ' || COALESCE(payload, ''), ' | ') FROM "
                 "task_logs WHERE task_id = ?",
                 {task});
      continue;
    }
    if (status == "succeeded" && kMediaKinds[i % 3].node != "text") {
      EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
        return Query("SELECT COUNT(*) FROM assets WHERE id = ?",
                     {testing::DeliveredAssetId(task)}) == "1";
      })) << row;
      EXPECT_EQ(Query("SELECT COUNT(DISTINCT v.asset_id) FROM asset_representations r JOIN "
                      "asset_versions v ON v.id = r.asset_version_id WHERE r.task_id = ?",
                      {task}),
                "1");
    }
  }
  EXPECT_LE(marked_not_arrived, outside_kills)
      << "more tasks marked sent but never arrived than kills";
  EXPECT_EQ(provider.Unmatched(), 0);
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
