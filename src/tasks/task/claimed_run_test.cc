/*
 * Runs claimed tasks from a queued row to the Outcome and the row they leave. A test shapes
 * route_, during_route_ or one of the function objects, then calls Claim, which stores and claims
 * the row, and Run, which builds a session from it and calls Execute. Claim stores the row as
 * "t1", so tests that claim more than once empty the tasks table in between. VideoParkingTest
 * starts from a video wait that ran out of time, and the last test checks TerminalWriteApplied
 * alone, without a store.
 */
#include "tasks/task/claimed_run.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "base/kernel/random.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/modelcatalog/routing/route_attempt.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_queue.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/claimed_run_test_support.h"
#include "tasks/taskruntime/terminal_test_support.h"

namespace zolvex::task {
namespace {

using namespace std::chrono_literals;
using model::Task;
using taskruntime::Outcome;

// A claimed run on a real workspace file with the real terminal writer and
// route attempt loop; the generation's answer (route_), the route's first
// attempt, the completion save and the parking rules are the test's.
class ClaimedRunTest : public repository::TaskStoreTest {
 protected:
  // The base set-up goes first because repo_, which the terminal writer and the completion save
  // use, comes from it.
  void SetUp() override {
    TaskStoreTest::SetUp();
    taskruntime::TerminalDependencies td;
    td.repository = repo_;
    logger_.log = TaskLogRows();
    td.logger = &logger_;
    // Reads deliver_ when called, so a test can still change the delivery result after SetUp.
    outputs_.deliver = [this](const Task&) { return deliver_; };
    td.outputs = &outputs_;
    // Passes the text through unchanged, which lets tests compare row.error with the text of the
    // error they put in.
    failures_.user_facing_message = [](const Error& e) { return e.Text(); };
    failures_.failure_error_code = [](const Error& e) {
      return failure::ClassifyError(e).category;
    };
    // Where the run stood when it failed, as the application's capture
    // records it.
    failures_.capture_failure = [](Task& t, const Error& e, std::string_view) {
      model::TaskFailureDiagnostics d;
      d.stage = t.stage;
      d.summary = e.Text();
      t.failure_diagnostics = d;
    };
    td.failures = &failures_;
    td.clock = &clock_;
    terminal_ = std::make_unique<taskruntime::Terminal>(std::move(td));

    // The same kind of log writer as the terminal's, so entries of the run and of the terminal
    // writer land in one table and Logs() shows them in the order they were written.
    generation_.log = TaskLogRows();
    routes_.begin = [](Task& t) -> MaybeRouteAttempt {
      model::RouteAttempt a;
      a.id = "ATTEMPT_000001";
      a.task_id = t.id;
      a.attempt_number = 1;
      return std::optional<model::RouteAttempt>(a);
    };
    // The generation answers what route_ says, once per route; what the
    // round does to the task meanwhile takes effect when the loop reads the
    // row back.
    generation_.generate = [this](const zolvex::Context&, std::string_view user_id,
                                  std::string_view, std::string_view, std::string_view,
                                  std::string_view) -> Result<generation::JsonMap> {
      // Counts the calls that stand for a provider send; a test that expects none checks for 0.
      ++routes_run_;
      // Read from the store and not from an argument, which proves that stage and progress were
      // written before the route ran.
      seen_stage_ = Load("t1").stage;
      seen_progress_ = Load("t1").progress;
      EXPECT_EQ(user_id, "u1");
      if (route_.err) return Fail(*route_.err);
      return route_.result;
    };
    routes_.refresh_state = [this](Task& t) -> Status {
      // The hook gets the run's own task, so a provider_request_id set here is what the run later
      // takes for a provider job.
      if (during_route_) during_route_(t);
      return Ok();
    };
    completions_.save = [this](Task& t, std::string_view result_json, std::string_view,
                               bool) -> Status {
      // Works on a copy, so that a failed save leaves the run's task as it was. Only after the
      // write does t take the succeeded state, which the terminal writer is then given.
      Task done = t;
      done.status = "succeeded";
      done.stage = "任务完成";
      done.progress = 100;
      done.result_json = std::string(result_json);
      ZX_RETURN_IF_ERROR(repository::SaveTaskCompletion(repo_, done, t.status, {}));
      t = done;
      return Ok();
    };
    // The default is a successful route; tests of failures reset route_ and set err.
    route_.succeeded = true;
    route_.result = generation::JsonMap(json::object{{"mode", "image"}});
  }

  // Gives one string for each entry, level first, such as "info 后端任务开始处理". Sorting by rowid keeps
  // the order of insertion.
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    auto rows = db_->QueryRows("SELECT level, message FROM task_logs ORDER BY rowid", {});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : rows->rows) out.push_back(r[0].AsText() + " " + r[1].AsText());
    }
    return out;
  }

  // Claims a queued task of the type, as the dispatcher would.
  Task Claim(std::string_view type, std::function<void(Task&)> shape = nullptr) {
    Task t = NewTask("t1", model::kTaskStatusQueued, -10s);
    t.type = std::string(type);
    // The shaping comes before the row is stored, so the claim returns the changed fields as it
    // would for a real task.
    if (shape) shape(t);
    Put(t);
    // Claims as worker "w-a" for 45 seconds; tests of an untouched lease look for that owner.
    auto claimed = repository::ClaimNextTask(repo_, "w-a", 45s);
    EXPECT_TRUE(claimed && claimed->has_value());
    // EXPECT does not stop the test, so an empty task is returned in place of reading a claim that
    // is not there.
    return claimed && claimed->has_value() ? **claimed : Task{};
  }
  Outcome Run(const Task& claimed) {
    // The session is a member so that a hook running inside Execute can reach it and mark it lost.
    session_ = std::make_unique<taskruntime::Session>(zolvex::Context::Background(), claimed);
    // No turnarounds are given, so that step is skipped in these tests.
    const ClaimedRun run(ClaimedRunParts{.repo = repo_,
                                         .terminal = *terminal_,
                                         .generation = generation_,
                                         .routes = routes_,
                                         .completions = completions_,
                                         .local_jobs = &local_jobs_,
                                         .clock = clock_});
    return run.Execute(*session_);
  }

  // The terminal writer holds pointers to the three objects declared before it; members are
  // destroyed in reverse order, so they outlive it.
  taskruntime::FunctionOutputs outputs_;
  taskruntime::FunctionLogger logger_;
  taskruntime::FunctionFailures failures_;
  std::unique_ptr<taskruntime::Terminal> terminal_;
  std::unique_ptr<taskruntime::Session> session_;
  FunctionGeneration generation_;
  FunctionRouteAttempts routes_;
  FunctionCompletions completions_;
  FunctionLocalJobs local_jobs_;
  RouteExecution route_;
  std::function<void(Task&)> during_route_;
  Status deliver_ = Ok();
  int routes_run_ = 0;
  std::string seen_stage_;
  // Starts at -1 to tell a route that never ran from one that saw progress 0.
  int seen_progress_ = -1;
};

TEST_F(ClaimedRunTest, AResultIsSavedAndHandedToTheTerminalWriter) {
  Outcome out = Run(Claim("zadavu_image"));
  EXPECT_EQ(out.kind, taskruntime::kOutcomeCompleted);
  EXPECT_TRUE(out.applied);
  // No job id was set, so acceptance follows from the result alone.
  EXPECT_TRUE(out.provider_accepted);
  EXPECT_FALSE(out.err.has_value());
  EXPECT_EQ(seen_stage_, "正在连接上游");
  EXPECT_EQ(seen_progress_, 0);
  Task row = Load("t1");
  EXPECT_EQ(row.status, "succeeded");
  EXPECT_EQ(row.result_json, R"({"mode":"image"})");
  EXPECT_EQ(Logs(),
            (std::vector<std::string>{"info 后端任务开始处理", "info 任务完成，结果已持久化"}));
}

TEST_F(ClaimedRunTest, ATextTaskShowsItsModelCallBeforeTheRoute) {
  (void)Run(Claim("zadavu_text"));
  EXPECT_EQ(seen_stage_, "调用生成模型");
  EXPECT_EQ(seen_progress_, 35);
}

// Delivery comes after the save. The task therefore stays succeeded and the outcome is completed,
// with the delivery error only carried along.
TEST_F(ClaimedRunTest, ADeliveryFailureAfterTheSaveStillCompletes) {
  deliver_ = Fail("资源不可用");
  Outcome out = Run(Claim("zadavu_image"));
  EXPECT_EQ(out.kind, taskruntime::kOutcomeCompleted);
  EXPECT_TRUE(out.applied);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Text(), "任务成功后的结果交付失败：资源不可用");
  EXPECT_EQ(Load("t1").status, "succeeded");
}

TEST_F(ClaimedRunTest, ATaskCancelledBeforeItsRunIsNotExecuted) {
  Task claimed = Claim("zadavu_image");
  // The cancellation comes after the claim, so the session still holds a running copy; only the
  // fresh read at the start of Execute can notice it.
  ASSERT_TRUE(*repository::CancelTaskIfStatus(repo_, "u1", "t1", "running", clock_.Now()));
  Outcome out = Run(claimed);
  EXPECT_EQ(out.kind, taskruntime::kOutcomeCancelled);
  EXPECT_TRUE(out.applied);
  EXPECT_EQ(routes_run_, 0);
  EXPECT_EQ(Logs(), (std::vector<std::string>{"info 后端任务开始处理",
                                              "warn 任务已取消，worker 已停止执行"}));
}

TEST_F(ClaimedRunTest, AResultForACancelledTaskIsDropped) {
  // Cancels while the route is under way, past the check at the start of the run. The read in
  // SaveResult finds it, and the empty result_json shows that the save was not made.
  during_route_ = [this](Task&) {
    ASSERT_TRUE(*repository::CancelTaskIfStatus(repo_, "u1", "t1", "running", clock_.Now()));
  };
  Outcome out = Run(Claim("zadavu_image"));
  EXPECT_EQ(out.kind, taskruntime::kOutcomeCancelled);
  EXPECT_TRUE(out.applied);
  Task row = Load("t1");
  EXPECT_EQ(row.status, "cancelled");
  EXPECT_TRUE(row.result_json.empty());
  EXPECT_EQ(Logs().back(), "warn 任务已取消，丢弃生成结果");
}

TEST_F(ClaimedRunTest, ARetiredAgentTaskIsRefusedBeforeItStarts) {
  Outcome out = Run(Claim("zadavu_text", [](Task& t) { t.operation = "cloud_agent_run"; }));
  EXPECT_EQ(out.kind, taskruntime::kOutcomeRejected);
  EXPECT_TRUE(out.applied);
  EXPECT_FALSE(out.provider_accepted);
  // Not even the start entry is there, because the refusal comes before it.
  EXPECT_TRUE(Logs().empty());
  Task row = Load("t1");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.stage, "功能已下线");
  EXPECT_EQ(row.error, "Agent 能力已下线，请在画布中手动创建节点并生成");
}

// The kind depends on the job id and not on whether the route failed: "job-1" gives uncertain, an
// empty id gives lease_lost with or without an error. The run stops right after the attempt loop,
// before a result or a failure is handled.
TEST_F(ClaimedRunTest, ALostLeaseWritesNothing) {
  struct Case {
    const char* provider_request_id;
    bool fails;
    std::string_view want;
  };
  const Case cases[] = {
      {"", false, taskruntime::kOutcomeLeaseLost},
      {"job-1", false, taskruntime::kOutcomeUncertain},
      {"", true, taskruntime::kOutcomeLeaseLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.provider_request_id << (c.fails ? " failing" : ""));
    Exec("DELETE FROM tasks");
    Exec("DELETE FROM task_logs");
    route_ = {};
    route_.succeeded = !c.fails;
    if (c.fails) route_.err = Error::New("上游返回 500");
    during_route_ = [this, &c](Task& t) {
      t.provider_request_id = c.provider_request_id;
      // Run creates the session before it calls Execute, so it exists by the time the hook is
      // called.
      session_->MarkLost(Error::New("task lease lost"));
    };
    const Task claimed = Claim("zadavu_image");
    Outcome out = Run(claimed);
    EXPECT_EQ(out.kind, c.want);
    EXPECT_FALSE(out.applied);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->Is(taskruntime::kErrLeaseLost));
    Task row = Load("t1");
    // The row stays running under "w-a", as neither a result nor a failure was written after the
    // loss.
    EXPECT_EQ(row.status, "running");
    EXPECT_EQ(row.lease_owner, "w-a");
    EXPECT_TRUE(row.result_json.empty());
  }
}

// A cancellation that is not the user's (the worker drains) leaves the row
// running under its lease, to be claimed again once the lease runs out.
TEST_F(ClaimedRunTest, ARunStoppedByADrainLeavesTheTaskToItsLease) {
  route_ = {};
  // The cancellation sits inside a wrapping error and has to be found through it. With no job id
  // the stop is reported as cancelled; with one it would be uncertain.
  route_.err = Error::Wrap("post image", kErrCanceled);
  Outcome out = Run(Claim("zadavu_image"));
  EXPECT_EQ(out.kind, taskruntime::kOutcomeCancelled);
  EXPECT_FALSE(out.applied);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(taskruntime::kErrRunStoppedWithoutWrite));
  Task row = Load("t1");
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.lease_owner, "w-a");
}

TEST_F(ClaimedRunTest, AnImageFailureThatEndedTheProviderJobClosesItsRecovery) {
  route_ = {};
  route_.err = Error::New("上游图片任务已失败");
  // A plain image task is judged by this rule. Answering true records no_result, and the row is
  // left with no next poll.
  generation_.image_task_ended = [](const Error&) { return true; };
  Outcome out = Run(Claim("zadavu_image"));
  EXPECT_EQ(out.kind, taskruntime::kOutcomeFailed);
  EXPECT_TRUE(out.applied);
  Task row = Load("t1");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.recovery_outcome, "no_result");
  EXPECT_FALSE(row.next_poll_at.has_value());
}

TEST_F(ClaimedRunTest, AManagedJobTheServiceSettledGetsNoBackgroundRetrieval) {
  // The code is the only part that varies; category, message and job id stay the same, so a
  // different outcome between the cases built here is due to the code or the task type.
  auto media_error = [](std::string code) {
    failure::MediaTaskError e;
    e.code = std::move(code);
    e.category = "upstream";
    e.message = "超分结果与原素材类型不一致";
    e.task_id = "job-1";
    return failure::NewMediaTaskError(std::move(e));
  };
  struct Case {
    const char* name;
    std::string type;
    const char* input;
    Error err;
    std::string outcome;  // the recovery outcome the failure leaves
  };
  // The upscale cases have an image type yet follow the rule for managed media, since the plain
  // image rule leaves upscales out. The first two errors settle the job; the last two leave the
  // recovery outcome empty.
  const Case cases[] = {
      {"wrong kind of an image upscale", "zadavu_image", R"({"mode":"image","upscale":{}})",
       media_error("media_result_unusable"), "no_result"},
      {"failed video job", "zadavu_video", R"({"mode":"video"})", media_error("media_task_failed"),
       "no_result"},
      {"result not known yet", "zadavu_video", R"({"mode":"video"})",
       media_error("media_result_unknown"), ""},
      {"download that failed", "zadavu_image", R"({"mode":"image","upscale":{}})",
       Error::New("生成结果下载失败"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tasks");
    route_ = {};
    route_.err = c.err;
    Outcome out = Run(Claim(c.type, [&](Task& t) {
      t.input_json = c.input;
      t.provider_request_id = "job-1";
      // Settled, so that an open charge plays no part in which rows the query below returns.
      t.nolt_billing_state = "settled";
    }));
    EXPECT_TRUE(out.applied);
    Task row = Load("t1");
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.recovery_outcome.value_or(""), c.outcome);
    // The recovery's own query confirms the recorded outcome: a settled task yields 0 rows, one
    // left open yields 1.
    auto due = repository::FailedVideosForRecovery(repo_, "", 10);
    ASSERT_TRUE(due) << due.error().Text();
    EXPECT_EQ(due->size(), c.outcome.empty() ? 1u : 0u);
  }
}

// A job the provider itself answered as failed or cancelled is settled on
// that answer: the recovery has nothing to ask, and no look at it is due.
// The same words without the provider's ending (a poll that broke off)
// leave it to the recovery.
TEST_F(ClaimedRunTest, AJobTheProviderReportedEndedIsSettledOnThatAnswer) {
  // Shared by the cases so that the error's type, and not its text, decides. The first three wrap
  // it as an ended provider task; the last passes it bare and stays open to recovery.
  const Error words = Error::New("声明式协议任务失败（任务 job-1）：视频描述涉及敏感内容");
  struct Case {
    const char* name;
    std::string type;
    Error err;
    std::string outcome;
  };
  const Case cases[] = {
      {"video failed", "zadavu_video", failure::NewProviderTaskEndedError("job-1", "failed", words),
       "no_result"},
      {"video cancelled", "video_seedance",
       failure::NewProviderTaskEndedError("job-1", "cancelled", words), "no_result"},
      {"audio failed", "zadavu_audio", failure::NewProviderTaskEndedError("job-1", "failed", words),
       "no_result"},
      {"the same words from a poll that broke off", "zadavu_video", words, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tasks");
    route_ = {};
    route_.err = c.err;
    // A configuration a "video_" task can run on.
    Outcome out = Run(Claim(c.type, [&](Task& t) {
      t.input_json = R"({"mode":"video","config":{"model":"m","channelId":"c1"}})";
      t.provider_request_id = "job-1";
    }));
    EXPECT_EQ(out.kind, taskruntime::kOutcomeFailed);
    EXPECT_TRUE(out.applied);
    Task row = Load("t1");
    EXPECT_EQ(row.status, "failed");
    // The wrapper leaves the text alone: the row shows the provider's words whether or not the
    // ending was known.
    EXPECT_EQ(row.error, words.Text());
    EXPECT_EQ(row.recovery_outcome.value_or(""), c.outcome);
    auto due = repository::FailedVideosForRecovery(repo_, "", 10);
    ASSERT_TRUE(due) << due.error().Text();
    // Expects a row only for an open task that is not audio; with these cases that is the last
    // one.
    EXPECT_EQ(due->size(), c.outcome.empty() && c.type != "zadavu_audio" ? 1u : 0u);
  }
}

// A route that cannot be prepared ends the task before any send; a stop
// because an earlier send may have reached the provider (the route
// bookkeeping's refusal, or a managed create that left and cannot be
// followed) says the request left with its outcome unknown, there and in
// its diagnostics, and one whose result nothing can ask for again says it
// was sent and is recorded as unrecoverable with the end.
TEST_F(ClaimedRunTest, ARouteThatCannotBePreparedEndsTheTaskBeforeAnySend) {
  struct Case {
    Error err;
    std::string_view want;
    std::string_view stage;
    std::optional<std::string> recovery;
  };
  // The second case differs from the first by the extra true, which marks the result as beyond
  // recall: the stage changes and the row is recorded as unrecoverable. The last is an ordinary
  // error and counts as a plain failure.
  const Case cases[] = {
      {modelcatalog::NewDispatchUncertainError("上一次提交结果不明确"),
       taskruntime::kOutcomeUncertain, "submission_unknown", std::nullopt},
      {modelcatalog::NewDispatchUncertainError("图片请求已发给服务商", true),
       taskruntime::kOutcomeUncertain, "已发给服务商，结果无法取回", "unrecoverable"},
      {failure::NewRecoveryError(Error::New("原任务已提交，尚未确认结果"), "视频"),
       taskruntime::kOutcomeUncertain, "submission_unknown", std::nullopt},
      {failure::NewUnansweredCreateError("视频"), taskruntime::kOutcomeUncertain,
       "submission_unknown", std::nullopt},
      {Error::New("当前模型服务暂不可用"), taskruntime::kOutcomeFailed, "路由准备失败",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    Exec("DELETE FROM tasks");
    // Replaced for each case, because the lambda refers to the loop's current c.
    routes_.begin = [&c](Task&) -> MaybeRouteAttempt { return Fail(c.err); };
    Outcome out = Run(Claim("zadavu_video"));
    EXPECT_EQ(out.kind, c.want);
    EXPECT_TRUE(out.applied);
    // Holds for the uncertain cases too: the doubt about the earlier send is told by the kind, not
    // by this flag.
    EXPECT_FALSE(out.provider_accepted);
    EXPECT_EQ(routes_run_, 0);
    const Task row = Load("t1");
    EXPECT_EQ(row.stage, c.stage);
    EXPECT_EQ(row.recovery_outcome, c.recovery);
    ASSERT_TRUE(row.failure_diagnostics);
    // The run wrote "正在连接上游" before it looked at the earlier send.
    EXPECT_EQ(row.failure_diagnostics->stage,
              out.kind == taskruntime::kOutcomeUncertain ? c.stage : "正在连接上游");
  }
}

// Run passes the jobs object, but no function is set in it for this type, so the job answers not
// available and the run claims no write of its own.
TEST_F(ClaimedRunTest, ALocalJobWithoutItsPortIsNotAvailable) {
  Outcome out = Run(Claim("timeline_render"));
  EXPECT_EQ(out.kind, taskruntime::kOutcomeFailed);
  EXPECT_FALSE(out.applied);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(kErrLocalJobNotAvailable));
  EXPECT_EQ(routes_run_, 0);

  local_jobs_.timeline_render = [](const Task&, const zolvex::Context&) { return Status(Ok()); };
  Exec("DELETE FROM tasks");
  Outcome done = Run(Claim("timeline_render"));
  EXPECT_EQ(done.kind, taskruntime::kOutcomeCompleted);
  // The stub writes no end state, yet applied is true: the run relies on a job that reports
  // success having written its own.
  EXPECT_TRUE(done.applied);
}

class VideoParkingTest : public ClaimedRunTest {
 protected:
  void SetUp() override {
    ClaimedRunTest::SetUp();
    // Drops the successful default, then fails with a wrapped deadline, the error from which both
    // parking and the timeout text follow.
    route_ = {};
    route_.err = Error::Wrap("wait for video", kErrDeadlineExceeded);
    generation_.resolve_provider_config = [this](const generation::Config& c) {
      generation::Config out = c;
      // The stored input names only a model and a channel; the interface type comes from this
      // lookup, and a test can change it before the run.
      out.interface_type = interface_type_;
      return Result<generation::Config>(out);
    };
  }
  Task ClaimVideo(Duration started_ago) {
    return Claim("zadavu_video", [&](Task& t) {
      t.provider_request_id = "job-1";
      // The age of the task is set against the test clock, so a case such as 25h needs no waiting.
      t.started_at = clock_.Now() - started_ago;
      t.input_json = R"({"mode":"video","config":{"model":"m","channelId":"c1"}})";
    });
  }
  std::string interface_type_ = "newapi-channel-2";
};

// Three hours after its start, on "newapi-channel-2" and with a job id, the task is still parked.
// The lease is given up while the status stays running, which lets it be claimed again at the poll
// time.
TEST_F(VideoParkingTest, AVideoStillRunningUpstreamIsParkedForItsNextPoll) {
  Outcome out = Run(ClaimVideo(3h));
  EXPECT_EQ(out.kind, taskruntime::kOutcomeSuspended);
  EXPECT_TRUE(out.applied);
  EXPECT_TRUE(out.provider_accepted);
  Task row = Load("t1");
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.stage, "后台仍在生成");
  EXPECT_EQ(row.next_poll_at, clock_.Now() + 15s);
  EXPECT_TRUE(row.lease_owner.empty());
  EXPECT_EQ(Logs().back(), "info 前台等待结束，上游视频仍在生成，将继续回查原任务");
}

TEST_F(VideoParkingTest, AVideoWaitThatCannotBeParkedFailsWithTheVideoTimeout) {
  struct Case {
    Duration started_ago;
    const char* interface_type;
  };
  // Each case changes one value of the parked one: 25h in place of 3h, or "openai-video" in place
  // of "newapi-channel-2". Either is enough to refuse parking.
  for (const Case& c : {Case{25h, "newapi-channel-2"}, Case{3h, "openai-video"}}) {
    SCOPED_TRACE(c.interface_type);
    Exec("DELETE FROM tasks");
    interface_type_ = c.interface_type;
    Outcome out = Run(ClaimVideo(c.started_ago));
    EXPECT_EQ(out.kind, taskruntime::kOutcomeFailed);
    EXPECT_TRUE(out.applied);
    Task row = Load("t1");
    EXPECT_EQ(row.status, "failed");
    // The row shows the text chosen for the video type, not the "wait for video" error, because
    // HandleFailure replaces a deadline before the terminal write.
    EXPECT_EQ(row.error, "视频生成等待超时，请稍后到任务中心查看或重试。");
  }
}

TEST_F(VideoParkingTest, AnUnsyncedJobParksThenStopsAfterFiveMinutes) {
  // Takes the place of the deadline set in SetUp. A pending state has its own limit: 4 minutes
  // after the start the task is parked, at 6 minutes the query stops and the text about the
  // unsynced job is stored.
  route_.err = failure::NewStatePendingError("job-1", Error::New("not synced"));
  Outcome parked = Run(ClaimVideo(4min));
  EXPECT_EQ(parked.kind, taskruntime::kOutcomeSuspended);
  EXPECT_EQ(Load("t1").stage, "等待上游任务同步");

  Exec("DELETE FROM tasks");
  Outcome stopped = Run(ClaimVideo(6min));
  EXPECT_EQ(stopped.kind, taskruntime::kOutcomeFailed);
  EXPECT_EQ(Load("t1").error, "上游任务长时间未同步，已停止自动查询，请确认渠道任务状态后重试。");
}

TEST(TerminalWriteAppliedTest, OnlyAStoredWriteOrTheStoredFailureItselfCounts) {
  const Error cause = Error::New("上游返回 500");
  EXPECT_TRUE(TerminalWriteApplied(Ok(), cause));
  EXPECT_TRUE(TerminalWriteApplied(Fail(cause), cause));
  EXPECT_TRUE(TerminalWriteApplied(Fail(Error::Wrap("context", cause)), cause));
  // The join contains the cause, but its second part says that the store failed as well, so the
  // write does not count.
  EXPECT_FALSE(TerminalWriteApplied(Fail(Error::Join({cause, Error::New("disk full")})), cause));
  // With no cause to compare, a returned error cannot be known as the stored failure and counts as
  // a failed write.
  EXPECT_FALSE(TerminalWriteApplied(Fail(cause), std::nullopt));
  EXPECT_FALSE(TerminalWriteApplied(Fail(Error::New("other")), cause));
}

}  // namespace
}  // namespace zolvex::task
