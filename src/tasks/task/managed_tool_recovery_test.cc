#include "tasks/task/managed_tool_recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::task {
namespace {

// Upscale tasks of u1 in a real store; delivery, reads and the provider
// query are scripted so each branch shows what it called.
class ManagedToolRecoveryTest : public repository::StoreTest {
 protected:
  void Put(const std::string& id, const std::string& status, const std::string& request_id) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.operation = "media.upscale.topaz";
    t.status = status;
    t.route_run = 1;
    t.provider_request_id = request_id;
    t.input_json = R"({"mode":"image","upscale":{"factor":2}})";
    t.created_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  ManagedToolRecoveryDeps Deps() {
    ManagedToolRecoveryDeps d;
    d.repo = repo_;
    d.new_id = [] { return std::string(32, 'a'); };
    d.deliver = [this](const model::Task& t) -> Status {
      calls.push_back("deliver " + t.id);
      if (deliver_fails) return Fail(Error::New("disk full"));
      return Ok();
    };
    d.read = [this](std::string_view, std::string_view id) -> Result<model::Task> {
      calls.push_back("read " + std::string(id));
      return repository::Task(repo_, id);
    };
    d.query = [this](const Context&, std::string_view,
                     std::string_view id) -> Result<ProviderTaskQueryResult> {
      calls.push_back("query " + std::string(id));
      ProviderTaskQueryResult r;
      r.recovered = restores;
      r.task.id = std::string(id);
      r.task.status = restores ? "succeeded" : "failed";
      return r;
    };
    return d;
  }

  std::vector<std::string> calls;
  bool deliver_fails = false;
  bool restores = false;
};

TEST_F(ManagedToolRecoveryTest, ASucceededTaskIsDeliveredAgainAndAFailedOneQueried) {
  Put("T-ok", "succeeded", "req");
  Put("T-failed", "failed", "req");
  ASSERT_TRUE(db_->Exec("UPDATE tasks SET next_poll_at = ? WHERE id = 'T-failed'",
                        {clock_.Now() + std::chrono::hours(1)}));
  const ManagedToolKind kind = UpscaleToolKind();

  auto ok = RecoverManagedToolTaskForUser(Context::Background(), Deps(), kind, "u1", "T-ok");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(calls, (std::vector<std::string>{"deliver T-ok", "read T-ok"}));
  // A delivery that fails now is the answer: the user sees why.
  deliver_fails = true;
  EXPECT_FALSE(RecoverManagedToolTaskForUser(Context::Background(), Deps(), kind, "u1", "T-ok"));

  calls.clear();
  auto waiting =
      RecoverManagedToolTaskForUser(Context::Background(), Deps(), kind, "u1", "T-failed");
  ASSERT_FALSE(waiting);
  const AppError* said = FindAppError(waiting.error());
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->message, "原超分任务仍在处理中，请稍后取回原结果");
  EXPECT_EQ(calls, (std::vector<std::string>{"query T-failed"}));
  // The user's request cleared the back-off of the automatic recovery.
  EXPECT_FALSE(repository::Task(repo_, "T-failed")->next_poll_at.has_value());

  restores = true;
  auto restored =
      RecoverManagedToolTaskForUser(Context::Background(), Deps(), kind, "u1", "T-failed");
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(restored->status, "succeeded");

  // Another user's task is not found, and nothing is asked.
  calls.clear();
  EXPECT_FALSE(
      RecoverManagedToolTaskForUser(Context::Background(), Deps(), kind, "u2", "T-failed"));
  EXPECT_TRUE(calls.empty());
}

// A run killed after its create, before the job id came back: the task
// says its submission is unconfirmed, and the recovery says the same
// instead of telling the user to regenerate.
TEST_F(ManagedToolRecoveryTest, AnUnconfirmedCreateWithoutAJobIdIsAnsweredAsTheTaskSaysIt) {
  Put("T-unsure", "failed", "");
  ASSERT_TRUE(db_->Exec(
      "UPDATE tasks SET stage = 'submission_unknown', error_code = 'submission_uncertain' "
      "WHERE id = 'T-unsure'"));
  Put("T-none", "failed", "");
  const ManagedToolKind kind = UpscaleToolKind();

  auto unsure =
      RecoverManagedToolTaskForUser(Context::Background(), Deps(), kind, "u1", "T-unsure");
  ASSERT_FALSE(unsure);
  const AppError* said = FindAppError(unsure.error());
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->message,
            "原超分任务的提交结果尚未确认，暂无可取回的上游回执；重新生成可能再次计费，"
            "请确认后再重新生成");
  EXPECT_EQ(said->message.find("请根据任务结论重新生成"), std::string::npos);
  EXPECT_TRUE(repository::Task(repo_, "T-unsure")->recovery_outcome.value_or("").empty());

  // A task that says nothing was sent still gets the plain answer.
  auto none = RecoverManagedToolTaskForUser(Context::Background(), Deps(), kind, "u1", "T-none");
  ASSERT_FALSE(none);
  EXPECT_EQ(FindAppError(none.error())->message,
            "原超分任务没有可恢复的上游回执，请根据任务结论重新生成");
  EXPECT_TRUE(calls.empty());
}

// A create the older endpoints never answered: the recovery offers the
// resend and asks for nothing; the user's confirmation hands it to the
// query (which sends it once) and answers the task as it stands, also while
// the job still runs; past the window it is concluded instead.
TEST_F(ManagedToolRecoveryTest, AnUnansweredCreateIsResentOnlyOnTheUsersConfirmation) {
  Put("T-kept", "failed", "");
  ASSERT_TRUE(db_->Exec(
      "UPDATE tasks SET stage = 'submission_unknown', error_code = 'submission_uncertain' "
      "WHERE id = 'T-kept'"));
  const TimePoint kept_at = clock_.Now();
  ManagedToolRecoveryDeps d = Deps();
  d.unanswered_create = [&](const Context&,
                            const model::Task&) -> Result<std::optional<TimePoint>> {
    return kept_at;
  };
  const ManagedToolKind kind = UpscaleToolKind();

  auto offered = RecoverManagedToolTaskForUser(Context::Background(), d, kind, "u1", "T-kept");
  ASSERT_FALSE(offered);
  const AppError* said = FindAppError(offered.error());
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->reason, "resend_confirmation_required");
  EXPECT_EQ(said->message, kMsgUnansweredCreateOffer);
  EXPECT_TRUE(calls.empty());

  const Context confirmed = WithResendConfirmed(Context::Background());
  auto running = RecoverManagedToolTaskForUser(confirmed, d, kind, "u1", "T-kept");
  ASSERT_TRUE(running) << running.error().Text();
  EXPECT_EQ(running->status, "failed");
  EXPECT_EQ(calls, (std::vector<std::string>{"query T-kept"}));
  restores = true;
  auto restored = RecoverManagedToolTaskForUser(confirmed, d, kind, "u1", "T-kept");
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(restored->status, "succeeded");

  calls.clear();
  clock_.Advance(std::chrono::hours(23));
  auto late = RecoverManagedToolTaskForUser(confirmed, d, kind, "u1", "T-kept");
  ASSERT_FALSE(late);
  EXPECT_EQ(FindAppError(late.error())->message,
            "原超分任务的创建请求已发出超过 23 小时，不能再用原编号重新发送，结果无法确认");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(repository::Task(repo_, "T-kept")->recovery_outcome.value_or(""), "unrecoverable");
}

}  // namespace
}  // namespace zolvex::task
