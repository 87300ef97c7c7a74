// A smart erase on the managed service's older endpoints, the headless
// program killed while the service holds the erase's create: the fake
// managed service (tests/fake_managed_service) reads the create and never
// answers it. The create was marked sent in the task's route attempt
// before it left, so the restarted program never takes it for one that
// sent nothing: the source is not uploaded again and no second create
// reaches the service, under any key or body.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/child_process.h"
#include "base/testing/curl.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::Within;

constexpr char kCreate[] = "POST /v1/video-subtitle-erase/tasks";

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

  testing::ProgramHarness program_;
  std::unique_ptr<testing::ChildProcess> fake_;
  std::string origin_;
};

TEST_F(ManagedCreateRestartTest, AnEraseCreateHeldAtTheServiceIsNeverSentAgainAfterAKill) {
  ASSERT_TRUE(program_.Start());
  ASSERT_TRUE(SignIn());
  const std::filesystem::path clip = program_.root() / "clip.mp4";
  ASSERT_FALSE(testing::SmallVideoClip(clip).empty());
  const std::string resource = program_.UploadVideo(clip);
  ASSERT_FALSE(resource.empty());

  ASSERT_EQ(Control("/__control/hold-erase-create"), 200);
  auto created = program_.Api(
      "POST", "/video-subtitle-erase/tasks",
      R"({"resourceId":")" + resource +
          R"(","channelId":"zolvex","eraseType":"watermark","eraseMethod":"auto",)"
          R"("watermarkModel":"advanced","clientOperationId":"tool-erase-restart-1"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
  ASSERT_FALSE(task.empty());

  // The service has read the create; the program waits for its answer.
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return Seen(kCreate).size() == 1; }));
  const size_t uploads = Seen("POST /v1/media/uploads").size();
  EXPECT_EQ(uploads, 1u);
  program_.Kill();
  // The mark was durable before the create left.
  EXPECT_EQ(Query("SELECT dispatch_state FROM route_attempts WHERE task_id = ?", {task}),
            "submission_unknown");

  ASSERT_TRUE(program_.Start());
  const std::string status = program_.WaitForEnded(task, std::chrono::seconds(60));
  EXPECT_FALSE(status.empty()) << Query(
      "SELECT status || ' | ' || stage || ' | ' || error FROM tasks WHERE id = ?", {task});
  EXPECT_NE(status, "succeeded");
  // It says what is known: the create went out and its answer never came.
  EXPECT_EQ(Query("SELECT error_code FROM tasks WHERE id = ?", {task}), "submission_uncertain")
      << Query("SELECT error FROM tasks WHERE id = ?", {task});
  // Nothing went up or out again, under any key or body.
  const bj::array creates = Seen(kCreate);
  ASSERT_EQ(creates.size(), 1u) << bj::serialize(creates);
  EXPECT_EQ(Seen("POST /v1/media/uploads").size(), uploads);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM route_attempts WHERE task_id = ?", {task}), "1");
}

}  // namespace
}  // namespace zolvex
