/*
 * Drives the route attempt loop with scripted callbacks and checks which steps it takes, in which
 * order, and what it hands back. The generation, the route bookkeeping and the clock write what
 * they were asked into lists on the fixture, and a test steers them through fields set before the
 * run: the failures to return, the state a failed attempt ends in and the number of attempts
 * handed out. The recorded calls, logs and waits are then compared with exact lists. A second,
 * smaller fixture checks how a stored task row is read back over a task in memory.
 */
#include "tasks/task/route_attempt_loop.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "base/kernel/random.h"
#include "providers/failure/errors.h"
#include "providers/generation/transport/transport.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/claimed_run_test_support.h"

namespace zolvex::task {
namespace {

using namespace std::chrono_literals;
using model::RouteAttempt;
using model::Task;

// A clock whose waits return at once, moving it on by what was waited.
class LoopWaitLog final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(const zolvex::Context& ctx, TimePoint until) const override {
    std::lock_guard lock(mu_);
    // The wait is recorded before the context is looked at, so a wait cut short by a done context
    // still shows up in Waits(), while the clock then stays where it was.
    waits_.push_back(until - now_);
    if (ctx.Done()) return false;
    now_ = until;
    return true;
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_{std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)};
  // Mutable, like the time above, because the Clock methods are const and a wait has to change
  // both; the mutex guards them together.
  mutable std::vector<Duration> waits_;
};

// A rate-limit refusal as the provider would answer it. With retry_after left at zero the answer
// names no wait, and the loop has to choose its own.
Error LoopThrottled(std::chrono::seconds retry_after = 0s) {
  failure::HTTPError e;
  e.status_code = 429;
  e.body = R"({"error":{"code":"rate_limit_exceeded","message":"Rate limit reached"}})";
  e.retry_after = retry_after;
  return failure::NewHTTPError(e);
}

class RouteAttemptLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    task_.id = "t1";
    task_.user_id = "u1";
    task_.type = "zadavu_image";
    routes_.mark_dispatching = [this](RouteAttempt* a) -> Status {
      calls_.push_back("mark:" + (a ? a->id : std::string("-")));
      return mark_result_;
    };
    // A round reaches the provider the way the transport does: its send
    // claim runs just before the request would be written.
    gen_.generate = [this](const zolvex::Context& ctx, std::string_view, std::string_view,
                           std::string_view, std::string_view,
                           std::string_view) -> Result<generation::JsonMap> {
      calls_.push_back("process");
      if (sends_) {
        // Running the claim from the context is what calls mark_dispatching, so "mark" is logged
        // after "process". When the claim fails, its error becomes the round's failure and
        // processed_ is not advanced.
        if (Status claimed = generation::ClaimSend(ctx); !claimed) return Fail(claimed.error());
      }
      // Round n takes failures_[n], and rounds past the end of the list succeed. With one entry
      // the first round fails and the second returns {"ok": true}.
      if (processed_ < failures_.size()) return Fail(failures_[processed_++]);
      ++processed_;
      return generation::JsonMap(json::object{{"ok", true}});
    };
    routes_.refresh_state = [this](Task&) -> Status {
      calls_.push_back("refresh");
      return refresh_result_;
    };
    routes_.finish_attempt = [this](RouteAttempt* a, const Task&, const Error* err) {
      calls_.push_back(std::string("finish:") + (err ? "failed" : "ok"));
      // Only a failed attempt gets the scripted end state. It plays the part of the bookkeeping's
      // verdict on whether a job may exist at the provider.
      if (a && err) a->dispatch_state = finished_state_;
    };
    routes_.next_after_failure = [this](Task&, const RouteAttempt* failed,
                                        const Error&) -> MaybeRouteAttempt {
      calls_.push_back("next");
      if (next_error_) return Fail(*next_error_);
      // With next_until_ at 3, failed attempts 1 and 2 are followed by 2 and 3, and a failed
      // attempt 3 by none. A limit of 1 ends the run after its first failure.
      if (!failed || failed->attempt_number >= next_until_) return std::nullopt;
      RouteAttempt n = *failed;
      n.attempt_number = failed->attempt_number + 1;
      n.id = "ATTEMPT_00000" + std::to_string(n.attempt_number);
      n.route_id = "route-" + std::to_string(n.attempt_number);
      // The copy carries the end state of the failed attempt, so it must be put back to "not_sent"
      // for the new attempt to count as unsent.
      n.dispatch_state = "not_sent";
      return std::optional<RouteAttempt>(n);
    };
    gen_.log = [this](std::string_view, std::string_view, std::string_view level,
                      std::string_view message, std::string_view detail) -> Status {
      logs_.push_back(std::string(level) + " " + std::string(message) + "|" + std::string(detail));
      return Ok();
    };
    first_.id = "ATTEMPT_000001";
    first_.attempt_number = 1;
    first_.dispatch_state = "not_sent";
  }

  Result<RouteExecution> Run() {
    // The attempt is passed by value, so the loop changes its own copy and first_ keeps its state
    // between runs in the same test.
    return ExecuteRouteAttemptLoop(zolvex::Context::Background(), task_, first_, routes_, gen_,
                                   clock_);
  }

  Task task_;
  RouteAttempt first_;
  FunctionRouteAttempts routes_;
  FunctionGeneration gen_;
  LoopWaitLog clock_;
  std::vector<std::string> calls_;
  std::vector<std::string> logs_;
  // One error per round, in order. A test that runs the loop several times must reset processed_
  // along with this list.
  std::vector<Error> failures_;
  size_t processed_ = 0;
  bool sends_ = true;
  Status mark_result_ = Ok();
  Status refresh_result_ = Ok();
  std::string finished_state_ = "rejected_no_job";
  std::optional<Error> next_error_;
  int next_until_ = 3;
};

// The mark has to fall between the start of the generation and the refresh, since it is the send
// itself that triggers it, and no next attempt is asked for after a success.
TEST_F(RouteAttemptLoopTest, AFirstAttemptThatSucceedsRunsEachStepOnce) {
  auto exec = Run();
  ASSERT_TRUE(exec);
  EXPECT_TRUE(exec->succeeded);
  EXPECT_FALSE(exec->err.has_value());
  ASSERT_TRUE(exec->result);
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"process", "mark:ATTEMPT_000001", "refresh", "finish:ok"}));
  ASSERT_TRUE(task_.failure_diagnostics);
  EXPECT_EQ(task_.failure_diagnostics->execution_result, "completed");
}

// All three rounds fail with a throttle error, so the run ends only because the bookkeeping has no
// fourth attempt, and the last failure is what comes back.
TEST_F(RouteAttemptLoopTest, AThrottledImageWaitsLongerEachAttemptAndStopsAtTheThird) {
  failures_ = {LoopThrottled(10s), LoopThrottled(), LoopThrottled()};
  auto exec = Run();
  ASSERT_TRUE(exec);
  EXPECT_FALSE(exec->succeeded);
  ASSERT_TRUE(exec->err);
  EXPECT_NE(exec->err->As<failure::HTTPError>(), nullptr);
  // Attempt 1 waits the retry-after, attempt 2 four seconds, attempt 3 not.
  EXPECT_EQ(clock_.Waits(), (std::vector<Duration>{10s, 4s}));
  EXPECT_EQ(processed_, 3u);
  EXPECT_EQ(logs_, (std::vector<std::string>{"warn 上游限流，正在重试原图片请求|ATTEMPT_000002",
                                             "warn 上游限流，正在重试原图片请求|ATTEMPT_000003"}));
  // The task takes over the route of each new attempt, so it ends on the route of attempt 3 and
  // not on the one it started with.
  EXPECT_EQ(task_.route_id, "route-3");
  ASSERT_TRUE(task_.failure_diagnostics);
  EXPECT_EQ(task_.failure_diagnostics->execution_result, "failed");
}

// Every case ends its attempt as "submission_unknown", so the outcome depends only on the task
// type and the kind of failure. The same reset is turned into a recovery error for an image and
// left alone for a video.
TEST_F(RouteAttemptLoopTest, ARequestThatMayHaveReachedTheProviderBecomesAnImageRecoveryError) {
  const Error reset = failure::NewSubmissionUnknownError(Error::New("connection reset"));
  failure::MediaTaskError settled;
  settled.code = "media_result_unusable";
  settled.message = "媒体结果类型不匹配";
  // The provider refused the parameters outright: no job can exist.
  failure::HTTPError refused;
  refused.status_code = 400;
  refused.body = R"({"error":{"code":"vod_image_invalid_params","message":"bad size"}})";
  struct Case {
    const char* name;
    std::string type;
    Error failure;
    bool want_recovery;
  };
  const Case cases[] = {
      {"canvas image", "zadavu_image", reset, true},
      {"definite parameter failure", "zadavu_image", failure::NewHTTPError(refused), false},
      {"video", "zadavu_video", reset, false},
      // The managed service's own answer about a job it has settled.
      {"settled managed job", "zadavu_image", failure::NewMediaTaskError(settled), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the call list and the round counter start afresh; otherwise
    // the second case would read past its single failure and succeed.
    calls_.clear();
    processed_ = 0;
    task_.type = c.type;
    finished_state_ = "submission_unknown";
    failures_ = {c.failure};
    next_until_ = 1;
    auto exec = Run();
    ASSERT_TRUE(exec);
    ASSERT_TRUE(exec->err);
    EXPECT_EQ(exec->err->As<failure::ImageRecoveryError>() != nullptr, c.want_recovery);
    // Where no recovery is wanted, the check above has ruled out the second alternative, so the
    // error must be the very one the generation returned.
    EXPECT_TRUE(exec->err->SameAs(c.failure) ||
                exec->err->As<failure::ImageRecoveryError>() != nullptr);
  }
}

// The failure is no throttling, so the loop changes route at once without waiting. The second
// round has no scripted failure left and succeeds on route-2, after a send mark of its own.
TEST_F(RouteAttemptLoopTest, AVideoRefusedWithoutAJobMovesToTheNextRoute) {
  task_.type = "zadavu_video";
  task_.route_id = "route-1";
  failures_ = {Error::New("上游拒绝：模型不可用")};
  auto exec = Run();
  ASSERT_TRUE(exec);
  EXPECT_TRUE(exec->succeeded);
  EXPECT_EQ(task_.route_id, "route-2");
  EXPECT_EQ(logs_, (std::vector<std::string>{"warn 上游未创建任务，切换备用能力路由|route-2"}));
  EXPECT_TRUE(clock_.Waits().empty());
  EXPECT_EQ(calls_, (std::vector<std::string>{"process", "mark:ATTEMPT_000001", "refresh",
                                              "finish:failed", "next", "process",
                                              "mark:ATTEMPT_000002", "refresh", "finish:ok"}));
}

// An error while looking for the next route is only logged. The caller still receives the
// provider's refusal, which says more about why the task failed.
TEST_F(RouteAttemptLoopTest, WhenNoOtherRouteCanBeHadTheFailureStands) {
  task_.type = "zadavu_video";
  const Error original = Error::New("上游拒绝：模型不可用");
  failures_ = {original};
  next_error_ = Error::New("当前模型服务暂不可用");
  auto exec = Run();
  ASSERT_TRUE(exec);
  ASSERT_TRUE(exec->err);
  EXPECT_TRUE(exec->err->SameAs(original));
  EXPECT_EQ(logs_,
            (std::vector<std::string>{"warn 备用路由不可用，保留原始失败|当前模型服务暂不可用"}));
}

// The generation succeeds here, yet the loop returns an error instead of a RouteExecution, because
// the state of the row is unknown. No end is recorded for the attempt, and the diagnostics must
// say "failed" in spite of the good result.
TEST_F(RouteAttemptLoopTest, ARefreshFailureDiscardsTheCallsResult) {
  refresh_result_ = Fail("刷新任务上游状态失败：database is locked");
  auto exec = Run();
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().Text(), "刷新任务上游状态失败：database is locked");
  EXPECT_EQ(calls_, (std::vector<std::string>{"process", "mark:ATTEMPT_000001", "refresh"}));
  ASSERT_TRUE(task_.failure_diagnostics);
  EXPECT_EQ(task_.failure_diagnostics->execution_result, "failed");
}

// The claim fails inside the generation, so the round ends before the provider is reached. The row
// is still refreshed, but the uncertain mark stops the loop there.
TEST_F(RouteAttemptLoopTest, AnAttemptThatCannotBeMarkedIsNeverSentNorRecordedAsEnded) {
  mark_result_ = Fail(modelcatalog::NewDispatchUncertainError(
      "提交状态未能独占确认，为避免重复创建上游任务已停止自动重发"));
  auto exec = Run();
  ASSERT_TRUE(exec);
  ASSERT_TRUE(exec->err);
  EXPECT_TRUE(modelcatalog::IsDispatchUncertain(*exec->err));
  // The attempt is left as the store holds it: no end is recorded over it
  // and no other attempt is tried.
  EXPECT_EQ(calls_, (std::vector<std::string>{"process", "mark:ATTEMPT_000001", "refresh"}));
}

// Everything a round does before its first job-creating request (preparing,
// uploading references, probing the provider) sends nothing: a failure
// there leaves the attempt unmarked, and an image failure stays a plain one.
TEST_F(RouteAttemptLoopTest, ARoundThatFailsBeforeItsSendLeavesTheAttemptUnmarked) {
  for (const char* type : {"zadavu_image", "zadavu_text", "zadavu_video"}) {
    SCOPED_TRACE(type);
    calls_.clear();
    processed_ = 0;
    task_.type = type;
    // Without a send the claim is not run, which is why "mark" is missing from the expected calls
    // although the rest of the round goes on as usual.
    sends_ = false;
    next_until_ = 1;
    first_.dispatch_state = "not_sent";
    finished_state_ = "not_sent";
    failures_ = {failure::NewRequestNotSentError(Error::New("connection refused"))};
    auto exec = Run();
    ASSERT_TRUE(exec);
    ASSERT_TRUE(exec->err);
    EXPECT_EQ(exec->err->As<failure::ImageRecoveryError>(), nullptr);
    EXPECT_NE(exec->err->As<failure::RequestNotSentError>(), nullptr);
    EXPECT_EQ(calls_, (std::vector<std::string>{"process", "refresh", "finish:failed", "next"}));
  }
}

class RefreshRouteTaskStateTest : public repository::TaskStoreTest {};

// The stored row has no provider request id or image job id, so the values in memory survive,
// while the stage and the progress are overwritten: 0 becomes the stored 60.
TEST_F(RefreshRouteTaskStateTest, StoredProviderStateIsTakenAndBlanksDoNotErase) {
  Task stored = NewTask("t1", model::kTaskStatusRunning);
  stored.stage = "上游生成中";
  stored.progress = 60;
  stored.poll_stage = "polling";
  stored.provider_cancel_status = "requested";
  stored.nolt_billing_state = "reserved";
  Put(stored);
  Task mine = stored;
  mine.provider_request_id = "job-kept";
  mine.image_job_id = "image-kept";
  mine.stage = "正在连接上游";
  mine.progress = 0;
  ASSERT_TRUE(RefreshRouteTaskState(repo_, mine));
  EXPECT_EQ(mine.provider_request_id, "job-kept");
  EXPECT_EQ(mine.image_job_id, "image-kept");
  EXPECT_EQ(mine.stage, "上游生成中");
  EXPECT_EQ(mine.progress, 60);
  EXPECT_EQ(mine.poll_stage, "polling");
  EXPECT_EQ(mine.provider_cancel_status, "requested");
  EXPECT_EQ(mine.nolt_billing_state, "reserved");

  // This task was not put into the store. The error gets the refresh prefix but must still match
  // kErrNotFound, so callers can tell a vanished row from another read failure.
  Task missing = NewTask("gone");
  Status st = RefreshRouteTaskState(repo_, missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("刷新任务上游状态失败："));
  EXPECT_TRUE(st.error().Is(repository::kErrNotFound));
  // A task without an id is turned down with a message of its own, without the prefix used for
  // read errors.
  Task blank;
  EXPECT_EQ(RefreshRouteTaskState(repo_, blank).error().Text(), "任务状态无效");
}

}  // namespace
}  // namespace zolvex::task
