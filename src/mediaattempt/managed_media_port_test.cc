#include "mediaattempt/managed_media_port.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "generation/transport/image_replay.h"
#include "mediaattempt/media_attempt_test_support.h"
#include "repository/tasks/image_submission_store.h"
#include "repository/tasks/task_completion.h"

namespace zolvex::mediaattempt {
namespace {

class ManagedMediaPortTest : public MediaAttemptTest {
 protected:
  void SetUp() override {
    MediaAttemptTest::SetUp();
    port_ = std::make_unique<ManagedMediaPort>(service_.get(), repo_, Logger());
  }
  void Submission(int send_count) {
    model::ImageSubmission s;
    s.attempt_id = "A1";
    s.task_id = "T1";
    s.user_id = "u1";
    s.request_cipher = "sealed";
    s.send_count = send_count;
    ASSERT_TRUE(repository::CreateImageSubmission(repo_, s));
  }
  model::ImageSubmission Stored() {
    auto s = repository::ImageSubmission(repo_, "A1", "T1", "u1");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : model::ImageSubmission{};
  }
  model::Task Row() { return *repository::Task(repo_, "T1"); }
  void Project(const std::string& answer) {
    port_->Project(CallContext(), generation::JsonMap(boost::json::parse(answer).as_object()));
  }

  std::unique_ptr<ManagedMediaPort> port_;
};

TEST_F(ManagedMediaPortTest, SentReadsTheAttemptsSubmission) {
  auto none = port_->Sent(CallContext());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  Submission(1);
  auto sent = port_->Sent(CallContext());
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(*sent);
  // Without a task and attempt there is nothing to ask about.
  auto orphan = port_->Sent(Context::Background());
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(generation::kErrImageReplayOwnerMissing));
}

TEST_F(ManagedMediaPortTest, AManagedRequestIsNeverSentUnfrozen) {
  outbound::HttpRequest r;
  r.method = "POST";
  r.url = "https://managed.example/v1/media/tasks";
  r.headers.Set("X-NoltAPI-Media-Protocol", "managed-media-v1");
  r.headers.Set("Idempotency-Key", "key-1");
  r.body = R"({"task_ref":"key-1","media_type":"video"})";
  Exec("UPDATE tasks SET input_json = ? WHERE id = 'T1'",
       {std::string(R"({"config":{"credentialRef":"zolvex"}})")});
  Context ctx = CallContext();
  ctx = generation::WithTaskContext(ctx, Row());
  auto begun = port_->Begin(ctx, r);
  ASSERT_FALSE(begun) << "a managed submission was let go without its frozen row";
  EXPECT_FALSE(repository::ImageSubmission(repo_, "A1", "T1", "u1"));
}

TEST_F(ManagedMediaPortTest, AnswersBecomeTheTasksSettlementAndStage) {
  Submission(1);
  Exec("UPDATE tasks SET stage = ? WHERE id = 'T1'", {std::string(kStageConnectingUpstream)});

  // An image answer: the job id, the billing state and its deadline only.
  Project(R"({"task_ref":"k","media_type":"image","status":"queued","task_id":" job-9 ",)"
          R"("billing_state":"reserved","usage_state":"pending","reconcile_deadline":1800000000})");
  model::Task t = Row();
  EXPECT_EQ(t.image_job_id, "job-9");
  EXPECT_EQ(t.stage, "图片生成中");
  EXPECT_EQ(t.nolt_billing_state.value_or(""), "reserved");
  EXPECT_FALSE(t.nolt_usage_state.has_value());
  EXPECT_EQ(t.nolt_reconcile_deadline.value_or(""), "2027-01-15T08:00:00Z");
  EXPECT_FALSE(Stored().settled_quota.has_value());

  // Only exactly "settled" or "refunded" records the charge.
  Project(R"({"media_type":"video","status":"in_progress","billing_state":"Settled",)"
          R"("charged_quota":5})");
  EXPECT_FALSE(Stored().settled_quota.has_value());
  // The stage moved on already: a later answer leaves it.
  EXPECT_EQ(Row().stage, "图片生成中");

  Project(R"({"media_type":"video","status":"completed","billing_state":"settled",)"
          R"("usage_state":"Settled","charged_quota":0})");
  EXPECT_EQ(Stored().settled_quota, 0);
  t = Row();
  EXPECT_EQ(t.nolt_billing_state.value_or(""), "settled");
  EXPECT_EQ(t.nolt_usage_state.value_or(""), "settled");
  EXPECT_FALSE(t.nolt_reconcile_deadline.has_value());
}

TEST(ManagedMediaStageTest, TheTaskKindWinsOverTheAnsweredType) {
  model::Task erase;
  erase.operation = "media.video.privacy_protect";
  EXPECT_EQ(ManagedMediaActiveStage("video", erase), "正在进行隐私打码");
  model::Task upscale;
  upscale.operation = "media.upscale.topaz";
  EXPECT_EQ(ManagedMediaActiveStage("video", upscale), "超分处理中");
  model::Task video;
  video.type = "zadavu_video";
  EXPECT_EQ(ManagedMediaActiveStage("", video), "视频生成中");
  EXPECT_EQ(ManagedMediaActiveStage("audio", model::Task{}), "音频生成中");
  EXPECT_EQ(ManagedMediaActiveStage("upscale", model::Task{}), "超分处理中");
  EXPECT_EQ(ManagedMediaActiveStage("image", model::Task{}), "图片生成中");
}

}  // namespace
}  // namespace zolvex::mediaattempt
