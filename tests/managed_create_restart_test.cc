// A smart erase or an upscale on the managed service, the headless program
// killed while the service holds its create: the fake managed service
// (tests/fake_managed_service) reads the create and answers it only once
// the program is gone. The create was marked sent in the task's route
// attempt (and, on the older endpoints, kept, sealed) before it left, so
// the restarted program never takes it for one that sent nothing and
// never uploads the source again.
//
// On the managed media protocol the job is asked about under its key (the
// task reference): the restarted run sends no create at all and follows
// the job through its queries. The older endpoints offer no way to ask
// about a job by its key, only by the id that the create's answer brings,
// which the kill lost; there nothing sends the create again by itself (a
// service that ignored the key would make and charge a second job). The
// task stays submitted and unconfirmed and offers the user a resend; only
// on the user's confirmed request does the kept create go once more, the
// very same bytes under the same key, which the service answers with the
// job it made, and the task then completes through its queries. An attempt
// that kept no create (one sent before creates were kept) stops as sent and
// unconfirmed, and nothing goes out again.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/child_process.h"
#include "base/testing/curl.h"
#include "base/testing/media_fixtures.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::Within;

constexpr char kCreate[] = "POST /v1/video-subtitle-erase/tasks";
constexpr char kEnvelopeCreate[] = "POST /v1/media/tasks";

// A media tool on the service's older endpoints, as the restart tests drive
// it.
struct Tool {
  const char* name;
  const char* service;   // the fake's control that sets the catalogue up, or ""
  const char* create;    // the service's create route
  const char* hold;      // the fake's control that holds the next creates
  const char* jobs;      // the fake's count of jobs and conflicts
  const char* route;     // the program's route that admits the task
  const char* body;      // its request, after the resource id
  const char* job;       // the service's id of the one job
  bool picture = false;  // its source is a picture, not a clip
};
constexpr Tool kErase{"erase",
                      "",
                      kCreate,
                      "/__control/hold-erase-create",
                      "/__control/erase-jobs",
                      "/video-subtitle-erase/tasks",
                      R"(","channelId":"zolvex","eraseType":"watermark","eraseMethod":"auto",)"
                      R"("watermarkModel":"advanced","clientOperationId":"tool-erase-restart-1"})",
                      "e1"};
// The media protocol takes upscales unless the service is told to leave
// them out.
constexpr Tool kUpscale{"video_upscale",
                        "/__control/older-upscale",
                        "POST /v1/media-upscale/tasks",
                        "/__control/hold-upscale-create",
                        "/__control/upscale-jobs",
                        "/media-upscale/tasks",
                        R"(","channelId":"zolvex","mode":"precision","model":"Proteus",)"
                        R"("scale":2,"clientOperationId":"tool-upscale-restart-1"})",
                        "u1"};
constexpr Tool kImageUpscale{"image_upscale",
                             "/__control/older-upscale",
                             "POST /v1/media-upscale/tasks",
                             "/__control/hold-upscale-create",
                             "/__control/upscale-jobs",
                             "/media-upscale/tasks",
                             R"(","channelId":"zolvex","mode":"precision","model":"Standard V2",)"
                             R"("scale":2,"outputFormat":"png",)"
                             R"("clientOperationId":"tool-image-upscale-restart-1"})",
                             "u1",
                             true};

// A failing case names its tool.
void PrintTo(const Tool& tool, std::ostream* os) { *os << tool.name; }

class ManagedCreateRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{ZX_FAKE_MANAGED});
    boost::system::error_code ec;
    bj::value line = bj::parse(fake_->Line(), ec);
    ASSERT_FALSE(ec) << "the fake managed service printed no origin";
    origin_ = std::string(line.at("origin").as_string());
    program_.SetProgramEnvironment("ZOLVEX_ENTERPRISE_TEST_ORIGIN", origin_);
  }
  void TearDown() override {
    if (fake_) {
      (void)Control("/__control/release");
      program_.Stop();
      fake_->CloseInput();
    }
  }

  int Control(const std::string& path) {
    auto r = testing::Curl(origin_ + path, {"-X", "POST"});
    return r ? r->status : 0;
  }
  // The requests of a route the fake has seen, with their keys and bodies.
  bj::array Seen(const std::string& route) {
    std::string escaped;
    for (char c : route) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    auto r = testing::Curl(origin_ + "/__control/requests?route=" + escaped);
    if (!r || r->status != 200) return {};
    boost::system::error_code ec;
    bj::value v = bj::parse(r->body, ec);
    return !ec && v.is_array() ? v.as_array() : bj::array();
  }
  // Signs in as the account page does: the device code confirmed on the
  // service's own page.
  bool SignIn() {
    if (program_.Api("POST", "/zolvex/connection/start").status != 200) return false;
    if (Control("/desktop-auth/confirm?code=WXYZ-1234") != 200) return false;
    return Within(std::chrono::seconds(30), [&] {
      bj::object data = testing::ProgramHarness::Data(program_.Api("GET", "/zolvex/connection"));
      return data["state"].is_string() && data["state"].as_string() == "connected";
    });
  }
  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }
  // The jobs the fake made and the creates it refused for a key repeated
  // with another body.
  bj::object Jobs(const Tool& tool = kErase) {
    auto r = testing::Curl(origin_ + tool.jobs);
    if (!r || r->status != 200) return {};
    boost::system::error_code ec;
    bj::value v = bj::parse(r->body, ec);
    return !ec && v.is_object() ? v.as_object() : bj::object();
  }
  std::string TaskState(const std::string& task) {
    return Query("SELECT status || ' | ' || stage || ' | ' || error FROM tasks WHERE id = ?",
                 {task});
  }

  // Starts a tool's job on a clip (a watermark erase unless told), kills
  // the program while the service holds its create (on the older road, or
  // on the managed media protocol with `envelope`), and checks what was
  // durable before the kill. The task's id, "" when a step failed.
  std::string KilledWhileTheCreateIsHeld(const Tool& tool = kErase, bool envelope = false) {
    if (envelope && Control("/__control/erase-envelope") != 200) return "";
    if (*tool.service != 0 && Control(tool.service) != 200) return "";
    if (!program_.Start() || !SignIn()) return "";
    const std::string route = envelope ? kEnvelopeCreate : tool.create;
    std::string resource;
    if (tool.picture) {
      const std::filesystem::path picture = program_.root() / "picture.png";
      const std::string made = testing::RunFFmpegForFixture(
          {"-f", "lavfi", "-i", "color=c=red:s=64x36", "-frames:v", "1", picture.string()});
      EXPECT_EQ(made, "");
      if (!made.empty()) return "";
      resource = program_.UploadResource(picture, "image");
    } else {
      const std::filesystem::path clip = program_.root() / "clip.mp4";
      if (testing::SmallVideoClip(clip).empty()) return "";
      resource = program_.UploadVideo(clip);
    }
    if (resource.empty() || Control(tool.hold) != 200) return "";
    auto created = program_.Api("POST", tool.route, R"({"resourceId":")" + resource + tool.body);
    EXPECT_EQ(created.status, 200) << created.body;
    if (created.status != 200) return "";
    const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
    // The service has read the create; the program waits for its answer.
    EXPECT_TRUE(Within(std::chrono::seconds(60), [&] { return Seen(route).size() == 1; }))
        << TaskState(task) << "\n"
        << Query("SELECT failure_diagnostics FROM tasks WHERE id = ?", {task});
    EXPECT_EQ(Seen(envelope ? tool.create : kEnvelopeCreate).size(), 0u);
    EXPECT_EQ(Seen("POST /v1/media/uploads").size(), 1u);
    program_.Kill();
    // The mark and the kept create were durable before the create left.
    EXPECT_EQ(Query("SELECT dispatch_state FROM route_attempts WHERE task_id = ?", {task}),
              "submission_unknown");
    const std::string kept =
        envelope
            ? Query("SELECT send_count FROM image_submissions WHERE task_id = ?", {task})
            : Query("SELECT request_cipher FROM managed_legacy_creates WHERE task_id = ?", {task});
    if (envelope) {
      EXPECT_EQ(kept, "1");
    } else {
      EXPECT_TRUE(kept.starts_with("enc:")) << kept;
      EXPECT_EQ(kept.find("__storage"), std::string::npos) << "the kept create is not sealed";
    }
    // The service made the job and would answer now.
    EXPECT_EQ(Control("/__control/release"), 200);
    return task;
  }

  testing::ProgramHarness program_;
  std::unique_ptr<testing::ChildProcess> fake_;
  std::string origin_;
};

// On the older endpoints, an erase, a video upscale and an image upscale
// alike: after the kill nothing sends the create again until the user asks;
// the task says it is submitted and unconfirmed and offers the resend; the
// user's confirmed resend sends the kept create exactly once more and the
// task completes.
class ManagedLegacyCreateRestartTest : public ManagedCreateRestartTest,
                                       public ::testing::WithParamInterface<Tool> {};

TEST_P(ManagedLegacyCreateRestartTest, AHeldCreateGoesOnceMoreOnlyOnTheUsersResendAfterAKill) {
  const Tool& tool = GetParam();
  const std::string task = KilledWhileTheCreateIsHeld(tool);
  ASSERT_FALSE(task.empty());
  const bj::array first = Seen(tool.create);
  ASSERT_EQ(first.size(), 1u);
  const std::string key(first.front().at("idempotencyKey").as_string());
  EXPECT_FALSE(key.empty());

  ASSERT_TRUE(program_.Start());
  // Submitted and unconfirmed, in those words, not a preparation failure.
  EXPECT_EQ(program_.WaitForEnded(task, std::chrono::seconds(90)), "failed") << TaskState(task);
  EXPECT_EQ(Query("SELECT stage || ' | ' || error_code FROM tasks WHERE id = ?", {task}),
            "submission_unknown | submission_uncertain")
      << TaskState(task);
  const std::string stored = Query("SELECT error FROM tasks WHERE id = ?", {task});
  EXPECT_NE(stored.find("已停止自动重发"), std::string::npos) << TaskState(task);
  // Whoever reads the task (the page, the command line, an outside agent)
  // reads those words, not advice to ask about a job nothing can ask about.
  EXPECT_EQ(testing::ProgramHarness::Data(program_.Api("GET", "/tasks/" + task))["error"],
            bj::value(stored));
  // The recovery pass has looked at it since, and deferred it: still no
  // create beyond the first.
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return !Query("SELECT next_poll_at FROM tasks WHERE id = ? AND next_poll_at IS NOT NULL",
                  {task})
                .empty();
  })) << TaskState(task);
  EXPECT_EQ(Seen(tool.create).size(), 1u) << bj::serialize(Seen(tool.create));

  // Killed and started again, it still sends nothing once the pass has
  // looked at it again: kills never add creates.
  program_.Kill();
  (void)Query("UPDATE tasks SET next_poll_at = NULL WHERE id = ?", {task});
  ASSERT_TRUE(program_.Start());
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return !Query("SELECT next_poll_at FROM tasks WHERE id = ? AND next_poll_at IS NOT NULL",
                  {task})
                .empty();
  })) << TaskState(task);
  EXPECT_EQ(Seen(tool.create).size(), 1u) << bj::serialize(Seen(tool.create));

  // The view blocks a new generation and offers the resend, with its end.
  bj::object view = testing::ProgramHarness::Data(program_.Api("GET", "/tasks/" + task));
  ASSERT_TRUE(view["outcome"].is_object()) << bj::serialize(view);
  bj::object& outcome = view["outcome"].as_object();
  EXPECT_EQ(outcome["regenerate"], "blocked") << bj::serialize(outcome);
  ASSERT_TRUE(outcome.contains("resendUntil")) << bj::serialize(outcome);
  EXPECT_FALSE(outcome["resendUntil"].as_string().empty());

  // Asked to recover without the user's confirmation, the route answers the
  // offer and sends nothing; asked about, the job cannot be found by key.
  const std::string recover = std::string(tool.route) + "/" + task + "/recover";
  auto asked = program_.Api("POST", recover);
  EXPECT_EQ(asked.status, 400) << asked.body;
  EXPECT_NE(asked.body.find("用原编号重新发送原请求"), std::string::npos) << asked.body;
  EXPECT_NE(asked.body.find("resend_confirmation_required"), std::string::npos) << asked.body;
  auto queried = program_.Api("POST", "/tasks/" + task + "/query-provider");
  EXPECT_EQ(queried.status, 400) << queried.body;
  EXPECT_NE(queried.body.find("用原编号重新发送原请求"), std::string::npos) << queried.body;
  EXPECT_EQ(Seen(tool.create).size(), 1u);
  EXPECT_EQ(Query("SELECT COALESCE(recovery_outcome, '') FROM tasks WHERE id = ?", {task}), "");

  // The user's resend: the kept create once more, byte for byte under the
  // same key, answered with the one job, which completes the task.
  auto resent = program_.Api("POST", recover, R"({"resend":true})");
  EXPECT_EQ(resent.status, 200) << resent.body;
  EXPECT_EQ(testing::ProgramHarness::Data(resent)["status"], "succeeded") << resent.body;
  EXPECT_EQ(program_.WaitForEnded(task), "succeeded") << TaskState(task);
  const bj::array creates = Seen(tool.create);
  ASSERT_EQ(creates.size(), 2u) << bj::serialize(creates);
  EXPECT_EQ(creates.back(), first.front()) << bj::serialize(creates);
  EXPECT_EQ(creates.back().at("idempotencyKey").as_string(), key);
  EXPECT_EQ(bj::serialize(Jobs(tool)), R"({"jobs":1,"conflicts":0})");
  EXPECT_EQ(Seen(kEnvelopeCreate).size(), 0u);
  // Nothing went up again, and the job was followed under its id.
  EXPECT_EQ(Seen("POST /v1/media/uploads").size(), 1u);
  EXPECT_GE(Seen(std::string("GET ") + (tool.create + 5) + "/" + tool.job).size(), 1u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM route_attempts WHERE task_id = ?", {task}), "1");
  EXPECT_EQ(Query("SELECT provider_request_id FROM tasks WHERE id = ?", {task}), tool.job);
  // A second confirmed resend of the finished task sends nothing more.
  auto again = program_.Api("POST", recover, R"({"resend":true})");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Seen(tool.create).size(), 2u);
}

// A resend that the service refuses 409 "idempotency_conflict" (it keeps a
// job under the key and takes no resend of it): the task is concluded, the
// user is told in words, and nothing offers or sends the bytes again.
TEST_P(ManagedLegacyCreateRestartTest, AResendTheServiceRefusesAsAKnownKeyIsConcludedInWords) {
  const Tool& tool = GetParam();
  const std::string task = KilledWhileTheCreateIsHeld(tool);
  ASSERT_FALSE(task.empty());
  ASSERT_TRUE(program_.Start());
  EXPECT_EQ(program_.WaitForEnded(task, std::chrono::seconds(90)), "failed") << TaskState(task);
  ASSERT_EQ(Control("/__control/refuse-known-keys"), 200);
  ASSERT_EQ(Seen(tool.create).size(), 1u);

  const std::string recover = std::string(tool.route) + "/" + task + "/recover";
  auto refused = program_.Api("POST", recover, R"({"resend":true})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  bj::value said = bj::parse(refused.body);
  EXPECT_EQ(said.at("msg").as_string(),
            "服务商已用这个编号登记过任务，拒绝了重新发送；这里查不到那个任务，结果无法取回，"
            "原请求不会再发送")
      << refused.body;
  EXPECT_EQ(said.at("reason").as_string(), "idempotency_conflict") << refused.body;
  EXPECT_EQ(Seen(tool.create).size(), 2u);
  EXPECT_EQ(Query("SELECT recovery_outcome FROM tasks WHERE id = ?", {task}), "unrecoverable");

  // Concluded: a new generation needs the user's word; no resend is offered,
  // and the task's words say what happened.
  bj::object view = testing::ProgramHarness::Data(program_.Api("GET", "/tasks/" + task));
  ASSERT_TRUE(view["outcome"].is_object()) << bj::serialize(view);
  bj::object& outcome = view["outcome"].as_object();
  EXPECT_EQ(outcome["reason"], "result_unrecoverable") << bj::serialize(outcome);
  EXPECT_EQ(outcome["regenerate"], "confirm") << bj::serialize(outcome);
  EXPECT_FALSE(outcome.contains("resendUntil")) << bj::serialize(outcome);
  EXPECT_EQ(view["error"], said.at("msg")) << bj::serialize(view);
  EXPECT_EQ(Query("SELECT error FROM tasks WHERE id = ?", {task}),
            std::string(said.at("msg").as_string()));

  // One create per confirmation: another confirmation, a question or a
  // recovery sends nothing and offers nothing, each in words.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {recover, R"({"resend":true})"},
           {recover, ""},
           {"/tasks/" + task + "/query-provider", ""}}) {
    auto again = program_.Api("POST", path, body);
    EXPECT_GE(again.status, 400) << path << " " << again.body;
    EXPECT_LT(again.status, 500) << path << " " << again.body;
    EXPECT_EQ(again.body.find("resend_confirmation_required"), std::string::npos) << again.body;
    EXPECT_EQ(again.body.find("用原编号重新发送原请求"), std::string::npos) << again.body;
  }
  EXPECT_EQ(Seen(tool.create).size(), 2u) << bj::serialize(Seen(tool.create));
  EXPECT_EQ(Seen(kEnvelopeCreate).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tools, ManagedLegacyCreateRestartTest,
                         ::testing::Values(kErase, kUpscale, kImageUpscale),
                         [](const ::testing::TestParamInfo<Tool>& info) {
                           return std::string(info.param.name);
                         });

// On the managed media protocol the restarted run asks about the job under
// its key: exactly one create ever reached the service, and the job
// completes through its queries.
TEST_F(ManagedCreateRestartTest, AnEnvelopeEraseCreateHeldAtTheServiceIsAskedAboutAfterAKill) {
  const std::string task = KilledWhileTheCreateIsHeld(kErase, /*envelope=*/true);
  ASSERT_FALSE(task.empty());
  const bj::array first = Seen(kEnvelopeCreate);
  ASSERT_EQ(first.size(), 1u);

  ASSERT_TRUE(program_.Start());
  EXPECT_EQ(program_.WaitForEnded(task, std::chrono::seconds(90)), "succeeded") << TaskState(task);
  EXPECT_EQ(Seen(kEnvelopeCreate).size(), 1u) << bj::serialize(Seen(kEnvelopeCreate));
  EXPECT_EQ(Seen(kCreate).size(), 0u);
  EXPECT_EQ(bj::serialize(Jobs()), R"({"jobs":1,"conflicts":0})");
  EXPECT_EQ(Seen("POST /v1/media/uploads").size(), 1u);
  bj::value ref = bj::parse(std::string(first.front().at("body").as_string()));
  const std::string task_ref(ref.at("task_ref").as_string());
  EXPECT_EQ(first.front().at("idempotencyKey").as_string(), task_ref);
  EXPECT_GE(Seen("GET /v1/media/tasks/" + task_ref).size(), 1u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM route_attempts WHERE task_id = ?", {task}), "1");
}

TEST_F(ManagedCreateRestartTest, ASentEraseCreateThatWasNotKeptIsNeverSentAgain) {
  const std::string task = KilledWhileTheCreateIsHeld();
  ASSERT_FALSE(task.empty());
  // As a create sent before creates were kept.
  (void)Query("DELETE FROM managed_legacy_creates WHERE task_id = ?", {task});
  ASSERT_EQ(Query("SELECT COUNT(*) FROM managed_legacy_creates WHERE task_id = ?", {task}), "0");

  ASSERT_TRUE(program_.Start());
  const std::string status = program_.WaitForEnded(task, std::chrono::seconds(60));
  EXPECT_FALSE(status.empty()) << TaskState(task);
  EXPECT_NE(status, "succeeded");
  // It says what is known: the create went out and its answer never came.
  EXPECT_EQ(Query("SELECT error_code FROM tasks WHERE id = ?", {task}), "submission_uncertain")
      << TaskState(task);
  // In the words of what the task makes: a video, not an image.
  EXPECT_TRUE(Query("SELECT error FROM tasks WHERE id = ?", {task}).starts_with("视频结果尚未确认"))
      << TaskState(task);
  EXPECT_EQ(Seen(kCreate).size(), 1u);
  EXPECT_EQ(Seen("POST /v1/media/uploads").size(), 1u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM route_attempts WHERE task_id = ?", {task}), "1");
}

}  // namespace
}  // namespace zolvex
