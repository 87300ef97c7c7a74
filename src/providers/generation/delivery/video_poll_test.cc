/*
 * Drives RunVideoPollLoop through scripted provider answers on a fake clock and checks what it
 * returns, how long it waits, how often it polls and which events it sends. ScriptedPoll supplies
 * the context, the poll function and the policy hooks of one run, so a simulated hour passes
 * without real waiting; its records are read once the loop has returned. Two tests run the real
 * wait on a second thread and move the clock by hand, after the sleeper has registered. The rest
 * cover the policy helpers, the error classifiers and the stage and receipt ports, with small
 * recording ports in place of real ones.
 */
#include "providers/generation/delivery/video_poll.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

using std::chrono::seconds;

// Builds the HTTP failure the tests script. With no body and no Retry-After, the loop has just the
// status to go by; a body matters where the provider's code or message changes the verdict.
Error PollHttpError(int status, std::string body = {}, Duration retry_after = {}) {
  failure::HTTPError e;
  e.status_code = status;
  e.body = std::move(body);
  e.retry_after = retry_after;
  return failure::NewHTTPError(std::move(e));
}

// Parses JSON cut off after the colon, so the wrapped cause is a real parser error and the failure
// counts against the decode budget instead of the lookup one.
Error UndecodableReply() {
  return failure::NewResponseDecodeError(ParseJson("{\"status\":").error());
}

// One notification as seen by a hook or port. It stores whether an error came along, not the error
// itself, which is enough to tell "retrying" from "recovered".
struct PollEvent {
  std::string task_id;
  std::string event;
  bool has_error = false;
};

// A poll run on a fake clock: each wait is recorded and moves the clock,
// each poll takes the next scripted answer (the last one repeats).
class ScriptedPoll {
 public:
  // The script needs at least one entry, because Fn computes its last index as size minus one.
  explicit ScriptedPoll(std::vector<zolvex::Result<VideoPollAnswer>> script)
      : script_(std::move(script)) {}

  // Replaces the sleep and notify of the given policy and leaves its other fields alone, so a test
  // sets budgets and intervals first and passes the policy in. Both hooks capture this object,
  // which therefore has to stay in place until the loop returns.
  VideoPollPolicy Policy(VideoPollPolicy base = DefaultVideoPollPolicy()) {
    base.sleep = [this](const Context&, Duration d) -> Status {
      waits.push_back(d);
      // Moving the clock by the requested wait is what lets the loop's own deadline check see time
      // pass.
      clock.Advance(d);
      return Ok();
    };
    base.notify = [this](const Context&, std::string_view task_id, std::string_view event,
                         const std::optional<Error>& err) {
      events.push_back({std::string(task_id), std::string(event), err.has_value()});
    };
    return base;
  }

  VideoPollFn Fn() {
    return [this](const Context&) -> zolvex::Result<VideoPollAnswer> {
      // Clamps to the last entry: with a script of two, polls 0, 1, 2 and 3 read entries 0, 1, 1
      // and 1. The counter goes on past the script, so tests can count polls beyond its length.
      const size_t at = std::min(polls, script_.size() - 1);
      ++polls;
      return script_[at];
    };
  }

  // The context points at this object's clock, so the loop measures its deadline on the same clock
  // that the sleep hook advances.
  Context Ctx() const { return WithProviderTransportEnv(Context::Background(), {.clock = &clock}); }

  testing::FakeClock clock;
  std::vector<Duration> waits;
  std::vector<PollEvent> events;
  size_t polls = 0;

 private:
  std::vector<zolvex::Result<VideoPollAnswer>> script_;
};

VideoPollAnswer Done(std::string value = "ok") {
  boost::json::object o;
  o["url"] = value;
  return {true, JsonMap(std::move(o))};
}
VideoPollAnswer Running() { return {false, JsonMap()}; }

// The default policy waits its initial 30 s before asking, so one successful poll still leaves one
// recorded wait. No failure came before it, hence no "recovered" event.
TEST(VideoPollLoopTest, DoneAtFirstPollWaitsOnceAndSendsNoEvents) {
  ScriptedPoll run({Done("a.mp4")});
  zolvex::Result<JsonMap> got = RunVideoPollLoop(run.Ctx(), "t1", run.Fn(), run.Policy());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->get()->at("url").as_string(), "a.mp4");
  EXPECT_EQ(run.waits, std::vector<Duration>{seconds(30)});
  EXPECT_EQ(run.polls, 1u);
  EXPECT_TRUE(run.events.empty());
}

// Three polls need two waits here, since waits lie between polls once the initial delay is zero. A
// running answer carries no result and is not a failure.
TEST(VideoPollLoopTest, RunningJobIsPolledAtTheIntervalUntilDone) {
  VideoPollPolicy policy = DefaultVideoPollPolicy();
  policy.initial_delay = Duration::zero();
  policy.interval = seconds(7);
  ScriptedPoll run({Running(), Running(), Done()});
  ASSERT_TRUE(RunVideoPollLoop(run.Ctx(), "t1", run.Fn(), run.Policy(policy)));
  // No wait before the first poll when the initial delay is 0.
  EXPECT_EQ(run.waits, (std::vector<Duration>{seconds(7), seconds(7)}));
  EXPECT_EQ(run.polls, 3u);
}

// Two lookup failures stay one below the default budget of three. The second 404 belongs to the
// streak already announced, so it sends nothing, and the success closes the streak with one event.
TEST(VideoPollLoopTest, FailureStreakIsNotifiedOnceAndClosedByRecovery) {
  ScriptedPoll run({Fail(PollHttpError(404)), Fail(PollHttpError(404)), Done()});
  ASSERT_TRUE(RunVideoPollLoop(run.Ctx(), "t9", run.Fn(), run.Policy()));
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0].event, "retrying");
  EXPECT_EQ(run.events[0].task_id, "t9");
  EXPECT_TRUE(run.events[0].has_error);
  EXPECT_EQ(run.events[1].event, "recovered");
  EXPECT_FALSE(run.events[1].has_error);
}

TEST(VideoPollLoopTest, BudgetsEndTheLoopWithTheLastFailure) {
  // Given a body of its own and kept in a variable so that the check on the cause below can tell
  // the last failure from the two before it.
  Error third = PollHttpError(404, R"({"error":{"message":"third"}})");
  struct Case {
    const char* name;
    std::vector<zolvex::Result<VideoPollAnswer>> script;
    bool ok;
    size_t polls;
  };
  std::vector<Case> cases;
  cases.push_back({"three lookups",
                   {Fail(PollHttpError(404)), Fail(PollHttpError(404)), Fail(third)},
                   false,
                   3});
  cases.push_back({"three undecodable",
                   {Fail(UndecodableReply()), Fail(UndecodableReply()), Fail(UndecodableReply())},
                   false,
                   3});
  // Three 404s occur here, as many as the budget, but a decode failure stands between them. Each
  // streak is one long, so the run reaches the sixth answer.
  cases.push_back({"kinds reset each other",
                   {Fail(PollHttpError(404)), Fail(UndecodableReply()), Fail(PollHttpError(404)),
                    Fail(UndecodableReply()), Fail(PollHttpError(404)), Done()},
                   true,
                   6});
  // Four 404s in total, split two and two by a running answer. An unfinished job is still a
  // successful lookup and starts the count again.
  cases.push_back({"success resets",
                   {Fail(PollHttpError(404)), Fail(PollHttpError(404)), Running(),
                    Fail(PollHttpError(404)), Fail(PollHttpError(404)), Done()},
                   true,
                   6});
  // Five retryable failures in a row, more than either of the other budgets allows, pass because
  // the default for this kind is no limit.
  cases.push_back({"other failures have no budget",
                   {Fail(PollHttpError(503)), Fail(PollHttpError(503)), Fail(PollHttpError(502)),
                    Fail(PollHttpError(500)), Fail(PollHttpError(429)), Done()},
                   true,
                   6});
  for (Case& c : cases) {
    // The script is moved out of the case, which is why the loop variable is not const; the name
    // and the expected values stay readable afterwards.
    ScriptedPoll run(std::move(c.script));
    zolvex::Result<JsonMap> got = RunVideoPollLoop(run.Ctx(), "t", run.Fn(), run.Policy());
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(run.polls, c.polls) << c.name;
  }

  // Runs the three-lookup case once more to look at the returned error, the waits and the events,
  // which the table does not check.
  ScriptedPoll run({Fail(PollHttpError(404)), Fail(PollHttpError(404)), Fail(third)});
  zolvex::Result<JsonMap> got = RunVideoPollLoop(run.Ctx(), "t", run.Fn(), run.Policy());
  ASSERT_FALSE(got);
  // The job was created and the provider went on not finding it: the loop
  // says the job's state is missing, not that the model is, with the last
  // reply kept as the cause.
  const auto* pending = got.error().As<failure::StatePendingError>();
  ASSERT_NE(pending, nullptr) << got.error().Text();
  EXPECT_EQ(pending->task_id, "t");
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_TRUE(got.error().Cause()->SameAs(third));
  EXPECT_EQ(got.error().Text(), "上游任务状态尚未同步，将继续查询原任务（任务 t）");
  // One wait before each of the three polls and none after the third: a spent budget ends the loop
  // without another interval.
  EXPECT_EQ(run.waits, (std::vector<Duration>{seconds(30), seconds(30), seconds(30)}));
  // The streak that ended the loop is never closed.
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].event, "retrying");
}

// An image poll names the pending job itself, and a loop without a job id
// has none to name: both end with the poll's own error.
TEST(VideoPollLoopTest, ASpentLookupBudgetKeepsAPendingErrorOrOneWithoutAJob) {
  // The poll already returns a pending error for this job. Wrapping it a second time would hide it
  // one level deeper, so the loop has to hand back the same error. One entry is enough, as it
  // repeats until the budget is spent.
  Error own = failure::NewStatePendingError("img-1", PollHttpError(404));
  ScriptedPoll named({Fail(own)});
  zolvex::Result<JsonMap> got = RunVideoPollLoop(named.Ctx(), "img-1", named.Fn(), named.Policy());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(own));

  Error bare = PollHttpError(404);
  ScriptedPoll unnamed({Fail(bare)});
  // The id is a single space, not an empty string: a blank id counts as no id, so there is no job
  // to name in a pending error.
  got = RunVideoPollLoop(unnamed.Ctx(), " ", unnamed.Fn(), unnamed.Policy());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(bare));
}

// The 503 and the 502 count towards one shared budget although their statuses differ. With a limit
// of two the second ends the loop, and the finished answer behind it is not reached.
TEST(VideoPollLoopTest, OtherFailureBudgetWhenSet) {
  VideoPollPolicy policy = DefaultVideoPollPolicy();
  policy.max_other_failures = 2;
  ScriptedPoll run({Fail(PollHttpError(503)), Fail(PollHttpError(502)), Done()});
  zolvex::Result<JsonMap> got = RunVideoPollLoop(run.Ctx(), "t", run.Fn(), run.Policy(policy));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().As<failure::HTTPError>()->status_code, 502);
}

// The wait after a failure is the larger of the interval and Retry-After: 120 s against 30 s gives
// 120 s, 10 s against 30 s gives 30 s, and a missing value leaves 30 s.
TEST(VideoPollLoopTest, RetryAfterLengthensTheWaitButNeverShortensIt) {
  struct Case {
    Duration retry_after;
    Duration want;
  };
  const Case cases[] = {
      {seconds(120), seconds(120)}, {seconds(10), seconds(30)}, {{}, seconds(30)}};
  for (const Case& c : cases) {
    // The HTTP error is wrapped, so the case also proves that Retry-After is looked up through the
    // error chain.
    ScriptedPoll run({Fail(Error::Wrap("poll", PollHttpError(429, "", c.retry_after))), Done()});
    ASSERT_TRUE(RunVideoPollLoop(run.Ctx(), "t", run.Fn(), run.Policy()));
    ASSERT_EQ(run.waits.size(), 2u);
    // Entry 0 is the initial delay, taken before anything failed; entry 1 is the wait that follows
    // the 429.
    EXPECT_EQ(run.waits[1], c.want) << c.retry_after.count();
  }
}

// The expected poll count tells the two outcomes apart: 2 means the failure was retried and the
// finished answer reached, 1 means it was final. The 400 with "Task Not Found " is retried in
// spite of its status, as its message marks a lookup failure whatever the letter case or trailing
// space.
TEST(VideoPollLoopTest, FinalFailuresEndTheLoopAtOnce) {
  struct Case {
    const char* name;
    Error err;
    bool retry_errors;
    size_t polls;
  };
  const Case cases[] = {
      {"not found in capitals", PollHttpError(400, R"({"error":{"message":"Task Not Found "}})"),
       true, 2},
      {"other 400", PollHttpError(400, R"({"error":{"message":"bad prompt"}})"), true, 1},
      {"401", PollHttpError(401), true, 1},
      {"preparation", failure::NewRequestPreparationError(Error::New("x")), true, 1},
      {"retries off", PollHttpError(503), false, 1},
  };
  for (const Case& c : cases) {
    VideoPollPolicy policy = DefaultVideoPollPolicy();
    policy.retry_errors = c.retry_errors;
    ScriptedPoll run({Fail(c.err), Done()});
    zolvex::Result<JsonMap> got = RunVideoPollLoop(run.Ctx(), "t", run.Fn(), run.Policy(policy));
    EXPECT_EQ(run.polls, c.polls) << c.name;
    if (c.polls == 1) {
      ASSERT_FALSE(got) << c.name;
      // Returned as poll made it, not wrapped.
      EXPECT_TRUE(got.error().SameAs(c.err)) << c.name;
      // A final failure opens no streak, so the receiver does not hear "retrying" for a job that
      // is about to fail.
      EXPECT_TRUE(run.events.empty()) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name;
    }
  }
}

// The single 503 repeats without a budget, which leaves the deadline as the one thing that can
// stop the loop. 3600 s at 30 s each make 120 waits; the last ends exactly on the hour and is
// still followed by a poll.
TEST(VideoPollLoopTest, GivesUpAnHourAfterItStartedWithoutDeadline) {
  ScriptedPoll run({Fail(PollHttpError(503))});
  const TimePoint start = run.clock.Now();
  zolvex::Result<JsonMap> got = RunVideoPollLoop(run.Ctx(), "t", run.Fn(), run.Policy());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrDeadlineExceeded)) << got.error().Text();
  EXPECT_EQ(run.clock.Now() - start, std::chrono::hours(1));
  // A poll after every 30 s wait of the hour but none once it has passed.
  EXPECT_EQ(run.polls, 120u);
}

// The failing hook is hit by the initial delay, before the provider is asked, so no poll takes
// place and the hook's error comes back without a wrapper.
TEST(VideoPollLoopTest, SleepErrorIsReturnedUnchanged) {
  ScriptedPoll run({Running()});
  VideoPollPolicy policy = run.Policy();
  Error stop = Error::New("stopped waiting");
  policy.sleep = [&](const Context&, Duration) -> Status { return Fail(stop); };
  zolvex::Result<JsonMap> got = RunVideoPollLoop(run.Ctx(), "t", run.Fn(), policy);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(stop));
  EXPECT_EQ(run.polls, 0u);
}

// Records stage texts and can be told to refuse them. The port's methods are const, hence the
// mutable list and mutex.
class RecordingStages final : public StagePort {
 public:
  explicit RecordingStages(std::optional<Error> fail = std::nullopt) : fail_(std::move(fail)) {}
  Status SetStage(const Context&, std::string_view stage) const override {
    std::lock_guard lock(mu_);
    // Recorded before the configured failure is returned, so a refused stage shows up in the list
    // as well.
    stages_.emplace_back(stage);
    if (fail_) return Fail(*fail_);
    return Ok();
  }
  std::vector<std::string> stages() const {
    std::lock_guard lock(mu_);
    return stages_;
  }

 private:
  std::optional<Error> fail_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> stages_;
};

// The first run leaves the policy's stage at its default and sees that text stored once. The
// second gives a stage of its own to a port that refuses it and expects the port's error, with the
// provider not asked.
TEST(VideoPollLoopTest, StageIsSetFirstAndItsFailureStopsBeforeAnyPoll) {
  auto stages = std::make_shared<RecordingStages>();
  CallRuntime runtime;
  runtime.stages = stages;
  ScriptedPoll run({Done()});
  ASSERT_TRUE(RunVideoPollLoop(WithRuntime(run.Ctx(), runtime), "t", run.Fn(), run.Policy()));
  EXPECT_EQ(stages->stages(), std::vector<std::string>{"正在查询上游任务"});

  Error broken = Error::New("stage store down");
  runtime.stages = std::make_shared<RecordingStages>(broken);
  ScriptedPoll failing({Done()});
  VideoPollPolicy policy = failing.Policy();
  policy.stage = "正在生成视频";
  zolvex::Result<JsonMap> got =
      RunVideoPollLoop(WithRuntime(failing.Ctx(), runtime), "t", failing.Fn(), policy);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(broken));
  EXPECT_EQ(failing.polls, 0u);
}

// Keeps every next-poll write: the wait, or none for a clear.
class NextPollStages final : public StagePort {
 public:
  // Accepts every stage without recording it, as the tests of this port look at the next-poll
  // writes alone.
  Status SetStage(const Context&, std::string_view) const override { return Ok(); }
  Status SetNextPoll(const Context&, std::optional<Duration> wait) const override {
    std::lock_guard lock(mu_);
    writes_.push_back(wait);
    return Ok();
  }
  std::vector<std::optional<Duration>> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::optional<Duration>> writes_;
};

// Before each wait the loop stores how long it will be, and clears it when the job is done. A run
// that resumes the very job it polls skips the initial delay, so it waits and writes once less
// than a fresh one.
TEST(VideoPollLoopTest, EachWaitIsStoredAndAResumedJobIsAskedAtOnce) {
  using Writes = std::vector<std::optional<Duration>>;
  struct Case {
    const char* name;
    std::string resumed;  // the job id the run resumes, if any
    bool cancelled;       // the run's context ends during its last wait
    std::vector<Duration> waits;
    Writes writes;
  };
  const std::vector<Case> cases = {
      {"fresh job", "", false, {seconds(30), seconds(30)}, {seconds(30), seconds(30), {}}},
      {"resumed job", "job-7", false, {seconds(30)}, {seconds(30), {}}},
      {"another job resumed",
       "job-8",
       false,
       {seconds(30), seconds(30)},
       {seconds(30), seconds(30), {}}},
      // A run stopped while it waits leaves the time for the next run.
      {"stopped while waiting", "", true, {seconds(30), seconds(30)}, {seconds(30), seconds(30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stages = std::make_shared<NextPollStages>();
    CallRuntime runtime;
    runtime.stages = stages;
    // The loop is called with "job-7" below. An equal id here means resumed; "job-8" is a
    // different job and gets the full initial delay.
    runtime.call.provider_request_id = c.resumed;
    ScriptedPoll run({Running(), c.cancelled ? Running() : Done()});
    // Made cancellable so that the hook below can end the same context the loop is running on.
    Context ctx = WithRuntime(run.Ctx(), runtime).WithCancel();
    VideoPollPolicy policy = run.Policy();
    if (c.cancelled) {
      // Wraps the recording hook, copied into `inner` before the assignment replaces it. The wait
      // is recorded first and the context cancelled on the second one, so both waits appear in the
      // list but no clearing write follows.
      policy.sleep = [&, inner = policy.sleep](const Context& sc, Duration d) -> Status {
        ZX_RETURN_IF_ERROR(inner(sc, d));
        if (run.waits.size() < 2) return Ok();
        ctx.Cancel();
        return Fail(kErrCanceled);
      };
    }
    (void)RunVideoPollLoop(ctx, "job-7", run.Fn(), policy);
    EXPECT_EQ(run.waits, c.waits);
    EXPECT_EQ(stages->writes(), c.writes);
  }
}

// The policy has no sleep hook here, so normalising puts SleepContext in and the wait truly
// blocks. That is why the loop needs its own thread while the test moves the clock.
TEST(VideoPollLoopTest, DefaultSleepWaitsOnTheProviderClock) {
  testing::FakeClock clock;
  const Context ctx = WithProviderTransportEnv(Context::Background(), {.clock = &clock});
  std::mutex mu;
  std::condition_variable cv;
  int polls = 0;
  VideoPollFn poll = [&](const Context&) -> zolvex::Result<VideoPollAnswer> {
    std::lock_guard lock(mu);
    ++polls;
    cv.notify_all();
    return polls == 2 ? Done() : Running();
  };
  auto wait_for_polls = [&](int n) {
    std::unique_lock lock(mu);
    // The 10 s are real time and bound a hang; in a passing run the notification ends the wait
    // much earlier.
    return cv.wait_for(lock, seconds(10), [&] { return polls >= n; });
  };
  zolvex::Result<JsonMap> got = Fail("not run");
  std::thread loop([&] { got = RunVideoPollLoop(ctx, "t", poll, DefaultVideoPollPolicy()); });
  // The clock may move only after the loop has gone to sleep. Advanced earlier, the 30 s would
  // pass before the wait began and the loop would sleep on.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(polls, 0);
  }
  clock.Advance(seconds(30));
  ASSERT_TRUE(wait_for_polls(1));
  // The second wait has to begin before the clock moves on again.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(30));
  // `got` is written by the loop's thread, so it is read after the join, as is `polls` without its
  // lock.
  loop.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(polls, 2);
}

TEST(VideoPollLoopTest, ManagedConfigurationPollsEveryFiveSeconds) {
  CallRuntime runtime;
  runtime.endpoints.zolvex_video_base_url = "https://video.managed.test/v1";
  const Context ctx = WithRuntime(Context::Background(), runtime);
  Config managed;
  // The trailing slash differs from the runtime's endpoint on purpose: the two still have to match
  // as the same service.
  managed.base_url = "https://video.managed.test/v1/";
  Config other;
  other.base_url = "https://api.example.test/v1";

  VideoPollPolicy got = VideoPollPolicyForConfig(ctx, managed, DefaultVideoPollPolicy());
  EXPECT_EQ(got.initial_delay, seconds(5));
  EXPECT_EQ(got.interval, seconds(5));

  // Delay and interval are judged separately. The delay is still 30 s and becomes 5 s, while the
  // chosen 20 s interval is kept.
  VideoPollPolicy custom = DefaultVideoPollPolicy();
  custom.interval = seconds(20);
  got = VideoPollPolicyForConfig(ctx, managed, custom);
  EXPECT_EQ(got.initial_delay, seconds(5));
  EXPECT_EQ(got.interval, seconds(20));

  got = VideoPollPolicyForConfig(ctx, other, DefaultVideoPollPolicy());
  EXPECT_EQ(got.initial_delay, seconds(30));
  EXPECT_EQ(got.interval, seconds(30));
}

// Zero means different things by field: budgets of 0 become 3, but an initial delay of 0 still
// means polling at once and 0 other failures still means no limit. A false retry flag cannot be
// told from an unset one and stays false.
TEST(VideoPollPolicyTest, NormalizeFillsOnlyWhatIsUnset) {
  VideoPollPolicy empty;
  empty.interval = seconds(-1);
  VideoPollPolicy got = NormalizeVideoPollPolicy(empty);
  EXPECT_EQ(got.stage, "正在查询上游任务");
  EXPECT_EQ(got.initial_delay, Duration::zero());
  EXPECT_EQ(got.interval, seconds(30));
  EXPECT_EQ(got.max_lookup_failures, 3);
  EXPECT_EQ(got.max_decode_failures, 3);
  EXPECT_EQ(got.max_download_attempts, 3);
  EXPECT_EQ(got.max_other_failures, 0);
  EXPECT_FALSE(got.retry_errors);
  EXPECT_TRUE(got.sleep);
  EXPECT_TRUE(got.notify);

  VideoPollPolicy set = DefaultVideoPollPolicy();
  set.stage = "x";
  set.max_lookup_failures = 5;
  set.max_other_failures = 4;
  got = NormalizeVideoPollPolicy(set);
  EXPECT_EQ(got.stage, "x");
  EXPECT_EQ(got.max_lookup_failures, 5);
  EXPECT_EQ(got.max_other_failures, 4);
  EXPECT_TRUE(got.retry_errors);
}

// Pending needs both the 503 and the code in a JSON body, either under "error" or at the top
// level. Without a code the type is read instead, ignoring case. The same words in plain text or
// in a non-HTTP error do not count.
TEST(VideoPollHelpersTest, PendingDeliveryAndRetryAfter) {
  struct Case {
    const char* name;
    Error err;
    bool pending;
  };
  const Case cases[] = {
      {"code", PollHttpError(503, R"({"error":{"code":"video_delivery_pending"}})"), true},
      {"wrapped",
       Error::Wrap("download", PollHttpError(503, R"({"code":"video_delivery_pending"})")), true},
      {"type when no code", PollHttpError(503, R"({"error":{"type":"Video_Delivery_Pending"}})"),
       true},
      {"other status", PollHttpError(502, R"({"error":{"code":"video_delivery_pending"}})"), false},
      {"other code", PollHttpError(503, R"({"error":{"code":"overloaded"}})"), false},
      {"not json", PollHttpError(503, "video_delivery_pending"), false},
      {"no http error", Error::New("video_delivery_pending"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoResultPending(c.err), c.pending) << c.name;

  EXPECT_EQ(ProviderRetryAfter(Error::Wrap("x", PollHttpError(429, "", seconds(9)))), seconds(9));
  EXPECT_EQ(ProviderRetryAfter(PollHttpError(429)), Duration::zero());
  EXPECT_EQ(ProviderRetryAfter(Error::New("x")), Duration::zero());
}

class PollReceipts final : public ReceiptPort {
 public:
  void Observe(const TransportObservation&) const override {}
  void NotifyPoll(const Context&, std::string_view state,
                  const std::optional<Error>& err) const override {
    std::lock_guard lock(mu_);
    // The port is not given a task id, so that field is left empty.
    seen_.push_back({"", std::string(state), err.has_value()});
  }
  void SyncProgress(std::string_view, std::string_view) const override {}
  std::vector<PollEvent> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<PollEvent> seen_;
};

TEST(VideoPollHelpersTest, NotifyPollEventReachesTheReceiptPort) {
  // Without a runtime nothing happens.
  NotifyPollEvent(Context::Background(), "t", "retrying", Error::New("x"));
  auto receipts = std::make_shared<PollReceipts>();
  CallRuntime runtime;
  runtime.receipts = receipts;
  const Context ctx = WithRuntime(Context::Background(), runtime);
  NotifyPollEvent(ctx, "t", "retrying", Error::New("x"));
  NotifyPollEvent(ctx, "t", "recovered", std::nullopt);
  std::vector<PollEvent> seen = receipts->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, "retrying");
  EXPECT_TRUE(seen[0].has_error);
  EXPECT_EQ(seen[1].event, "recovered");
  EXPECT_FALSE(seen[1].has_error);
}

TEST(VideoPollHelpersTest, SleepContextEndsWithTheClockOrTheContext) {
  testing::FakeClock clock;
  const Context base = WithProviderTransportEnv(Context::Background(), {.clock = &clock});
  // Starts as a failure, so the success checked after the join can come from nowhere but the wait
  // itself.
  Status slept = Fail("not run");
  std::thread sleeper([&] { slept = SleepContext(base, seconds(30)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // At 29 of 30 s the sleeper must still be registered; the next second completes the wait.
  clock.Advance(seconds(29));
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(slept);

  // Derived from `base`, so it keeps the fake clock. That clock is not moved again, which leaves
  // cancellation as the only way for this wait to end.
  const Context cancellable = base.WithCancel();
  std::thread cancelled([&] { slept = SleepContext(cancellable, seconds(30)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancellable.Cancel();
  cancelled.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().Is(kErrCanceled));
}

}  // namespace
}  // namespace zolvex::generation
