/*
 * Runs the recovery functions against a test store whose clock is moved by hand, then reads the
 * rows back to see what was written. The store tests seed failed tasks, drive them one at a time
 * or as a page, and check the ids that reached the scripted query, the outcome, the next query
 * time and the lease owner. The backoff and pass-start tests need no store and call their
 * functions directly.
 */
#include "tasks/task/failed_video_recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_progress.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::task {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(VideoRecoveryPollBackoff, WaitsLongerForOlderJobs) {
  const TimePoint now = TimePoint{} + hours(1000);
  struct Case {
    std::optional<Duration> started_ago;
    Duration created_ago;
    Duration wait;
  };
  // The last two rows have no start, so the age comes from the creation: 30 minutes falls under
  // one hour and waits 30 s, 3 hours waits 120 s.
  const std::vector<Case> cases = {
      {minutes(5), minutes(6), seconds(15)},  {minutes(30), minutes(31), seconds(30)},
      {hours(2), hours(2), seconds(120)},     {std::nullopt, minutes(30), seconds(30)},
      {std::nullopt, hours(3), seconds(120)},
  };
  for (const Case& c : cases) {
    model::Task t;
    if (c.started_ago) t.started_at = now - *c.started_ago;
    t.created_at = now - c.created_ago;
    EXPECT_EQ(VideoRecoveryPollBackoff(now, t), c.wait);
  }
  EXPECT_EQ(VideoRecoveryPollBackoff(now, model::Task{}), seconds(30));
}

// Failed video tasks of u1 in a real store, recovered with a scripted
// provider query.
class FailedVideoRecoveryTest : public repository::StoreTest {
 protected:
  // `age` sets both the creation and the start, so the backoff and the recovery window count from
  // the same moment. An empty `request_id` makes a task without a provider receipt.
  model::Task Failed(const std::string& id, Duration age, const std::string& request_id,
                     bool managed = false) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = "zadavu_video";
    t.status = std::string(model::kTaskStatusFailed);
    t.route_run = 1;
    t.provider_request_id = request_id;
    t.stage = request_id.empty() ? "submission_unknown" : "";
    // The two inputs differ only in their config: the channel id marks a task of the managed
    // service, the base URL one that is not.
    t.input_json = managed ? R"({"mode":"video","config":{"channelId":"zolvex"}})"
                           : R"({"mode":"video","config":{"baseUrl":"https://video.example"}})";
    t.created_at = clock_.Now() - age;
    t.started_at = clock_.Now() - age;
    EXPECT_TRUE(repository::Create(repo_, t));
    return t;
  }
  // The route run matches the one Failed stores, because a missing receipt is judged by the latest
  // attempt of the current run. The id is built from the task's, so this serves one attempt per
  // task.
  void Attempt(const std::string& task, const std::string& state) {
    model::RouteAttempt a;
    a.id = "A-" + task;
    a.task_id = task;
    a.route_run = 1;
    a.attempt_number = 1;
    a.status = "failed";
    a.dispatch_state = state;
    a.started_at = clock_.Now();
    ASSERT_TRUE(repository::CreateRouteAttempt(repo_, a));
  }
  // `unanswered_create` stays unset, which means no task has one; the test that needs it fills it
  // in.
  FailedVideoRecoveryDeps Deps() {
    FailedVideoRecoveryDeps d;
    d.repo = repo_;
    d.new_id = [this] { return "lease" + std::to_string(++ids); };
    d.managed_recovery_query = [](const Context&, const model::Task&) -> Result<bool> {
      return false;
    };
    // The id is noted before the scripted error is returned, so failed queries count as asked too.
    // False means the task was not restored and its recovery stays open.
    d.query = [this](const Context&, model::Task& t, std::string_view) -> Result<bool> {
      queried.push_back(t.id);
      if (query_error) return Fail(*query_error);
      return false;
    };
    return d;
  }
  // A failed read is reported but yields an empty task, so the caller's checks go on instead of
  // dereferencing an error.
  model::Task Row(const std::string& id) {
    auto t = repository::Task(repo_, id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : model::Task{};
  }

  int ids = 0;
  std::vector<std::string> queried;
  std::optional<Error> query_error;
};

TEST_F(FailedVideoRecoveryTest, AJobStillRunningIsAskedAgainAfterItsBackoff) {
  Failed("T-run", minutes(5), "job-1");
  std::string cursor;
  auto one = [&](const Context& ctx, const model::Task& t) {
    return RecoverFailedVideo(ctx, Deps(), t);
  };
  ASSERT_TRUE(RecoverFailedVideos(Context::Background(), repo_, cursor, {}, one, 0));
  EXPECT_EQ(queried, (std::vector<std::string>{"T-run"}));
  model::Task row = Row("T-run");
  ASSERT_TRUE(row.next_poll_at);
  // The job is 5 minutes old, under the 10 minute step, hence 15 s.
  EXPECT_EQ(*row.next_poll_at, clock_.Now() + seconds(15));
  // An absent outcome and an empty one both mean that the recovery is still open.
  EXPECT_FALSE(row.recovery_outcome.has_value() && !row.recovery_outcome->empty());
  EXPECT_EQ(row.lease_owner, "");

  // Not due yet: the next pass leaves it alone.
  clock_.Advance(seconds(14));
  ASSERT_TRUE(RecoverFailedVideos(Context::Background(), repo_, cursor, {}, one, 0));
  EXPECT_EQ(queried.size(), 1u);
  // 14 s plus 1 s lands exactly on the stored time, which already counts as due.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(RecoverFailedVideos(Context::Background(), repo_, cursor, {}, one, 0));
  EXPECT_EQ(queried.size(), 2u);

  // A failed query backs off the same way, and the pass reports it.
  clock_.Advance(seconds(15));
  query_error = Error::New("upstream 502");
  Status st = RecoverFailedVideos(Context::Background(), repo_, cursor, {}, one, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "upstream 502");
  // The clock has moved 30 s in all, so the job is 5 min 30 s old and still waits 15 s.
  EXPECT_EQ(*Row("T-run").next_poll_at, clock_.Now() + seconds(15));
}

TEST_F(FailedVideoRecoveryTest, ATaskWithoutReceiptOrPastItsWindowIsConcludedUnasked) {
  Failed("T-notsent", minutes(5), "");
  Attempt("T-notsent", "not_sent");
  Failed("T-unknown", minutes(5), "");
  Attempt("T-unknown", "submission_unknown");
  // This one has a receipt, but at 25 hours it is past the window of a task outside the managed
  // service, so it is concluded without a query.
  Failed("T-old", hours(25), "job-old");
  for (const char* id : {"T-notsent", "T-unknown", "T-old"}) {
    ASSERT_TRUE(RecoverFailedVideo(Context::Background(), Deps(), Row(id))) << id;
  }
  EXPECT_TRUE(queried.empty());
  EXPECT_EQ(Row("T-notsent").recovery_outcome.value_or(""), "no_result");
  EXPECT_EQ(Row("T-unknown").recovery_outcome.value_or(""), "unrecoverable");
  EXPECT_EQ(Row("T-old").recovery_outcome.value_or(""), "unrecoverable");
  // Concluded and settled: never picked again.
  std::string cursor;
  ASSERT_TRUE(RecoverFailedVideos(
      Context::Background(), repo_, cursor, {},
      [&](const Context& ctx, const model::Task& t) { return RecoverFailedVideo(ctx, Deps(), t); },
      0));
  EXPECT_TRUE(queried.empty());
}

// A create the managed service's older endpoints never answered: no pass
// sends it again, it is looked at again later; only the user's confirmed
// resend goes on to the query (which sends it); past its window it is
// concluded at once, whoever asks.
TEST_F(FailedVideoRecoveryTest, AnUnansweredCreateGoesOnOnlyOnTheUsersConfirmedResend) {
  Failed("T-kept", minutes(5), "", true);
  Attempt("T-kept", "submission_unknown");
  // Taken once, so that advancing the clock later ages the kept create.
  const TimePoint kept_at = clock_.Now();
  FailedVideoRecoveryDeps d = Deps();
  d.unanswered_create = [&](const Context&,
                            const model::Task&) -> Result<std::optional<TimePoint>> {
    return kept_at;
  };
  ASSERT_TRUE(RecoverFailedVideo(Context::Background(), d, Row("T-kept")));
  EXPECT_TRUE(queried.empty());
  EXPECT_EQ(Row("T-kept").recovery_outcome.value_or(""), "");
  ASSERT_TRUE(Row("T-kept").next_poll_at);
  EXPECT_EQ(*Row("T-kept").next_poll_at, clock_.Now() + seconds(15));

  // The next query time is still 15 s away: it holds back the automatic page, not a direct call
  // for one task.
  ASSERT_TRUE(RecoverFailedVideo(WithResendConfirmed(Context::Background()), d, Row("T-kept")));
  EXPECT_EQ(queried, (std::vector<std::string>{"T-kept"}));

  queried.clear();
  // Exactly 23 hours after `kept_at` the create already counts as expired, and even a confirmed
  // resend no longer reaches the query.
  clock_.Advance(hours(23));
  ASSERT_TRUE(RecoverFailedVideo(WithResendConfirmed(Context::Background()), d, Row("T-kept")));
  EXPECT_TRUE(queried.empty());
  EXPECT_EQ(Row("T-kept").recovery_outcome.value_or(""), "unrecoverable");
}

TEST_F(FailedVideoRecoveryTest, TheManagedServiceKeepsItsConclusionWithinItsWindow) {
  // Six days lies inside the managed service's window and seven days, used below, is past it. The
  // deferral waits 120 s because the job is older than an hour.
  Failed("T-managed", hours(24 * 6), "", true);
  model::Task m = Row("T-managed");
  RecordFailedVideoRecoveryOutcome(repo_, {}, m, "u1", "unrecoverable");
  model::Task row = Row("T-managed");
  EXPECT_FALSE(row.recovery_outcome.has_value() && !row.recovery_outcome->empty());
  ASSERT_TRUE(row.next_poll_at);
  EXPECT_EQ(*row.next_poll_at, clock_.Now() + seconds(120));
  // The caller's copy must carry the new time as well, not just the stored row.
  EXPECT_EQ(m.next_poll_at, row.next_poll_at);

  // Past its window the same conclusion is written.
  Failed("T-managed-old", hours(24 * 7), "", true);
  model::Task old = Row("T-managed-old");
  RecordFailedVideoRecoveryOutcome(repo_, {}, old, "u1", "unrecoverable");
  EXPECT_EQ(Row("T-managed-old").recovery_outcome.value_or(""), "unrecoverable");
}

TEST_F(FailedVideoRecoveryTest, AHeldLeaseSkipsTheTaskWithoutFailingThePass) {
  Failed("T-held", minutes(5), "job-held");
  Failed("T-free", minutes(5), "job-free");
  // Another owner takes the lease before the pass, so the pass's own claim on this task must fail.
  ASSERT_TRUE(repository::ClaimFailedTaskProviderRecovery(repo_, "T-held", "u1",
                                                          "manual-recovery:user", minutes(10)));
  std::string cursor = "";
  ASSERT_TRUE(RecoverFailedVideos(
      Context::Background(), repo_, cursor, {},
      [&](const Context& ctx, const model::Task& t) -> Status {
        // Returns the claim's error straight to the page. T-held sorts after T-free, so this is
        // the last error met, and the page must still succeed.
        if (t.id == "T-held") {
          return WithFailedVideoRecoveryLease(repo_, {}, t, "u1",
                                              [](model::Task&) { return Ok(); });
        }
        return RecoverFailedVideo(ctx, Deps(), t);
      },
      0));
  EXPECT_EQ(queried, (std::vector<std::string>{"T-free"}));
  // The losing claim neither replaced nor released the other owner's lease.
  EXPECT_EQ(Row("T-held").lease_owner, "manual-recovery:user");
  // The page was short: the next pass starts from the front.
  EXPECT_EQ(cursor, "");
}

TEST(StartVideoRecoveryPass, OnePassAtATimeAndARefusedStartLeavesTheFlagClear) {
  std::atomic<bool> active = false;
  std::vector<std::function<void()>> queued;
  // Queues the body instead of running it, so the flag is still set when the second start comes
  // and that start hands over nothing.
  auto run = [&](std::function<void()> f) {
    queued.push_back(std::move(f));
    return true;
  };
  int passes = 0;
  std::vector<std::string> warnings;
  auto pass = [&](const Context& ctx, int limit) -> Status {
    ++passes;
    EXPECT_EQ(limit, 4);
    // The background context has no deadline, so this one was added by the start.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return Fail("provider said no");
  };
  auto log = [&](std::string_view user, std::string_view task, std::string_view level,
                 std::string_view message, std::string_view payload) {
    EXPECT_TRUE(user.empty() && task.empty() && payload.empty());
    warnings.push_back(std::string(level) + " " + std::string(message));
  };
  StartVideoRecoveryPass(Context::Background(), active, run, {}, pass, log);
  StartVideoRecoveryPass(Context::Background(), active, run, {}, pass, log);
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(active.load());
  // The row carries the fixed words, not the pass's own error.
  EXPECT_EQ(warnings, (std::vector<std::string>{"warn 视频与超分自动取回暂缓，将稍后再试"}));

  // A refused body never runs and so cannot clear the flag; the start has to, or no later pass
  // could begin.
  StartVideoRecoveryPass(
      Context::Background(), active, [](std::function<void()>) { return false; }, {}, pass, log);
  EXPECT_FALSE(active.load());
}

}  // namespace
}  // namespace zolvex::task
