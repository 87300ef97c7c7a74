/*
 * Runs the terminal writer against a real repository and reads back the stored row, the task log
 * lines and the finalised replays. Tests mostly claim a task, change the stored row or the clock
 * behind the run's back, call one Terminal method with the stale in-memory copy, and compare what
 * was stored with what was returned. Success is the exception: its rows are put in as already
 * succeeded. The ports are function objects owned by the fixture, so a test can swap one function
 * and leave the others at their defaults. Time moves only through the fixture's clock.
 */
#include "tasks/taskruntime/terminal.h"

#include <mutex>

#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/tasks/task_queue.h"
#include "tasks/taskruntime/runtime_test_fixture.h"
#include "tasks/taskruntime/terminal_test_support.h"

namespace zolvex::taskruntime {
namespace {

using namespace std::chrono_literals;
using model::Task;

class TerminalTest : public RuntimeTestBase {
 protected:
  // Hands out pointers to fixture members, so a Terminal built from it must not outlive the test.
  // Because they are pointers, a function set on failures_ after this call still reaches the
  // writer. No outputs are set here; a test that needs delivery adds its own.
  TerminalDependencies Deps() {
    TerminalDependencies d;
    d.repository = repo_;
    // replay_result_ is read when the writer finalises, not when Deps() runs, so a test may set it
    // at any point before the terminal call. The call is recorded even when the answer is an
    // error.
    replay_.finalize = [this](std::string_view id, std::string_view status) {
      std::lock_guard lock(mu_);
      finalized_.push_back(std::string(id) + ":" + std::string(status));
      return replay_result_;
    };
    d.replay = &replay_;
    d.logger = RowLogger();
    // The classified category doubles as the stored code, which lets a test tell a code that came
    // from this port from one the writer chose itself.
    failures_.failure_error_code = [](const Error& e) {
      return failure::ClassifyError(e).category;
    };
    d.failures = &failures_;
    d.clock = &clock_;
    return d;
  }

  // A running task claimed by `owner`, as its run holds it.
  Task Claimed(std::string id = "t1", std::string owner = "w-a") {
    // The row goes in as queued and is then claimed through the queue, so the lease owner and
    // expiry are the ones a real claim writes. A failed claim is reported and yields an empty
    // Task, rather than dereferencing nothing.
    Put(NewTask(id, model::kTaskStatusQueued, -10s));
    auto claimed = repository::ClaimNextTask(repo_, owner, 45s);
    EXPECT_TRUE(claimed && claimed->has_value());
    return claimed && claimed->has_value() ? **claimed : Task{};
  }

  // Returns a copy made under the lock, so comparing it does not hold mu_.
  std::vector<std::string> Finalized() {
    std::lock_guard lock(mu_);
    return finalized_;
  }

  // Guards finalized_ and the read of replay_result_ in the callback, since the replay port may be
  // called from any thread.
  std::mutex mu_;
  std::vector<std::string> finalized_;
  Status replay_result_ = Ok();
  FunctionReplay replay_;
  FunctionFailures failures_;
};

TEST_F(TerminalTest, ACancellationOnACancelledRowWritesNothingAndSaysTheWorkerStopped) {
  Task task = Claimed();
  // The dereferenced result must be true: the guarded update has to match the running row, or the
  // test would go on without a cancelled task. The local task was copied earlier and knows nothing
  // of it, so the outcome below can only come from reading the stored row.
  ASSERT_TRUE(*repository::CancelTaskIfStatus(repo_, "u1", "t1", "running", clock_.Now()));
  Terminal terminal(Deps());
  Status st = terminal.HandleExecutionFailure(task, Error::Wrap("provider", kErrCanceled), false);
  EXPECT_TRUE(st);
  EXPECT_EQ(Load("t1").status, "cancelled");
  EXPECT_EQ(TaskLogLines("t1"), (std::vector<std::string>{"warn 任务已取消，worker 已停止执行"}));
  EXPECT_EQ(Finalized(), (std::vector<std::string>{"t1:cancelled"}));
}

// A drain (or anything but the user) cancelled the run: the row is not the
// user's "cancelled", so nothing is written and the lease is left to run
// out, after which the task is claimed again.
TEST_F(TerminalTest, ACancellationThatDidNotComeFromTheUserLeavesTheRowToItsLease) {
  Task task = Claimed();
  // Kept to show that the stage and the lease expiry are exactly those of the claim: the stop
  // neither ends the lease early nor extends it.
  const Task before = Load("t1");
  Terminal terminal(Deps());
  Status st =
      terminal.HandleExecutionFailure(task, Error::Wrap("worker draining", kErrCanceled), false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrRunStoppedWithoutWrite));
  Task row = Load("t1");
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.stage, before.stage);
  EXPECT_EQ(row.lease_owner, "w-a");
  EXPECT_EQ(row.lease_expires_at, before.lease_expires_at);
  EXPECT_TRUE(row.error.empty());
  EXPECT_TRUE(TaskLogLines("t1").empty());
  EXPECT_TRUE(Finalized().empty());
  // One second past the 45 s lease. The second claim succeeds only because the row was left
  // running with a lease that could run out.
  clock_.Advance(46s);
  auto again = repository::ClaimNextTask(repo_, "w-b", 45s);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->id, "t1");
}

// Each row pairs an error with the provider request id the task holds. The id decides the "not
// sent" cases: without one, the stage says nothing was submitted and the code is request_not_sent;
// with "job-1" a submission is on record, so the same error becomes a plain failure with its
// classified category. An unknown submission keeps its own stage and code, and so does an image
// recovery that has an id.
TEST_F(TerminalTest, AFailureGetsTheStageAndCodeOfWhatIsKnownAboutItsSubmission) {
  const Error cause = Error::New("connection reset by peer");
  struct Case {
    const char* name;
    Error err;
    const char* provider_request_id;
    const char* want_stage;
    const char* want_code;  // nullptr: the classified category
  };
  const Case cases[] = {
      {"submission unknown", failure::NewSubmissionUnknownError(cause), "", "submission_unknown",
       "submission_uncertain"},
      {"image recovery", failure::NewImageRecoveryError(cause), "job-1", "submission_unknown",
       "submission_uncertain"},
      {"protocol not prepared", failure::NewProtocolPreparationError(cause), "", "请求尚未提交",
       "request_not_sent"},
      {"protocol with a job", failure::NewProtocolPreparationError(cause), "job-1", "任务失败",
       nullptr},
      {"not sent", failure::NewRequestNotSentError(cause), "", "请求尚未提交", "request_not_sent"},
      {"not sent with a job", failure::NewRequestNotSentError(cause), "job-1", "任务失败", nullptr},
      {"plain", Error::New("上游返回 500"), "", "任务失败", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case claims "t1" anew, so the ended row and its log lines must go first; otherwise the
    // exact log comparison would also see the previous case's line.
    Exec("DELETE FROM tasks");
    Exec("DELETE FROM task_logs");
    Task task = Claimed();
    task.provider_request_id = c.provider_request_id;
    Terminal terminal(Deps());
    Status st = terminal.HandleExecutionFailure(task, c.err, false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(c.err));  // the failure itself after a stored write
    Task row = Load("t1");
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.stage, c.want_stage);
    EXPECT_EQ(row.error_code,
              c.want_code ? std::string(c.want_code) : failure::ClassifyError(c.err).category);
    EXPECT_EQ(row.error, c.err.Text());
    EXPECT_TRUE(row.lease_owner.empty());
    EXPECT_FALSE(row.lease_expires_at.has_value());
    EXPECT_EQ(row.completed_at, clock_.Now());
    EXPECT_EQ(TaskLogLines("t1"), (std::vector<std::string>{"error 任务处理失败|" + c.err.Text()}));
  }
}

TEST_F(TerminalTest, AWriteAfterAnotherWorkerClaimedTheTaskConflictsAndLogsNothing) {
  Task task = Claimed("t1", "w-a");
  // At 46 s the 45 s lease of w-a is over and w-b can take the row. The task variable still names
  // w-a as owner, as a slow worker's copy would.
  clock_.Advance(46s);
  auto reclaimed = repository::ClaimNextTask(repo_, "w-b", 45s);
  ASSERT_TRUE(reclaimed && reclaimed->has_value());
  Terminal terminal(Deps());
  const Error failure = Error::New("上游返回 500");
  Status st = terminal.HandleExecutionFailure(task, failure, false);
  ASSERT_FALSE(st);
  // The returned error is a join: it matches both the conflict and the original failure, so a
  // caller can detect the lost lease without losing the cause.
  EXPECT_TRUE(st.error().Is(repository::kErrTaskStateChanged));
  EXPECT_TRUE(st.error().Is(failure));
  EXPECT_NE(st.error().Text().find("task state changed concurrently"), std::string::npos);
  Task row = Load("t1");
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.lease_owner, "w-b");
  EXPECT_TRUE(TaskLogLines("t1").empty());
  EXPECT_TRUE(Finalized().empty());

  // The same for the other writes a run makes.
  Task again = task;
  EXPECT_TRUE(terminal.MarkPreparationFailure(again, "路由准备失败", failure)
                  .error()
                  .Is(repository::kErrTaskStateChanged));
  // Copied again so that Refuse does not start from the fields MarkPreparationFailure just changed
  // in memory; a missed write does not undo them.
  again = task;
  Status refused = terminal.Refuse(again, "功能已下线", "Agent 能力已下线");
  EXPECT_TRUE(refused.error().Is(repository::kErrTaskStateChanged));
  EXPECT_EQ(Load("t1").lease_owner, "w-b");
}

// The two calls differ in their answer: a stored preparation failure still returns its error,
// while a stored refusal returns success. The preparation failure also writes no task log line,
// although its replay is finalised.
TEST_F(TerminalTest, PreparationFailuresAndRefusalsEndTheTaskUnderItsLease) {
  Task task = Claimed("t1");
  Terminal terminal(Deps());
  const Error err = Error::New("路由不可用");
  Status st = terminal.MarkPreparationFailure(task, "路由准备失败", err);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(err));
  EXPECT_EQ(Load("t1").stage, "路由准备失败");
  EXPECT_EQ(Load("t1").status, "failed");
  EXPECT_TRUE(TaskLogLines("t1").empty());
  // A text cut on an earlier run keeps what it streamed.
  EXPECT_EQ(Finalized(), (std::vector<std::string>{"t1:failed"}));

  Task other = Claimed("t2");
  // Set only in memory after the claim. Finding it in the row shows that the refusal's write
  // carries the record's code along instead of clearing or replacing it.
  other.error_code = "kept";
  ASSERT_TRUE(
      terminal.Refuse(other, "功能已下线", "Agent 能力已下线，请在画布中手动创建节点并生成"));
  Task row = Load("t2");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.stage, "功能已下线");
  EXPECT_EQ(row.error, "Agent 能力已下线，请在画布中手动创建节点并生成");
  EXPECT_EQ(row.error_code, "kept");
}

TEST_F(TerminalTest, AResultThatCouldNotBeSavedOnACancelledRowIsDropped) {
  Task task = Claimed("t1");
  ASSERT_TRUE(*repository::CancelTaskIfStatus(repo_, "u1", "t1", "running", clock_.Now()));
  Terminal terminal(Deps());
  // The save error is a state conflict and the stored row says cancelled, so the answer is true
  // with no error: the caller has nothing left to report.
  auto [cancelled, st] = terminal.HandleResultPersistenceFailure(
      task, Error::Wrap("save completion", repository::kErrTaskStateChanged));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(st);
  EXPECT_EQ(Load("t1").status, "cancelled");
  EXPECT_EQ(TaskLogLines("t1"), (std::vector<std::string>{"warn 任务已取消，丢弃生成结果"}));

  Task other = Claimed("t2");
  const Error disk = Error::New("database or disk is full");
  // Here the row is still running and the error is a plain storage failure, so the task ends as
  // failed under its own stage and the original error comes back.
  auto [cancelled2, st2] = terminal.HandleResultPersistenceFailure(other, disk);
  EXPECT_FALSE(cancelled2);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().SameAs(disk));
  Task row = Load("t2");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.stage, "任务结果保存失败");
  EXPECT_EQ(TaskLogLines("t2"),
            (std::vector<std::string>{"error 任务结果保存失败|database or disk is full"}));
}

TEST_F(TerminalTest, SuccessLogsEachFailedAfterEffectAndStaysSucceeded) {
  // Stored as succeeded without a claim, because HandleSuccess expects that state to be written
  // already and needs no lease to log and deliver.
  Put(NewTask("t1", model::kTaskStatusSucceeded));
  Task task = Load("t1");
  std::vector<std::string> delivered;
  TerminalDependencies d = Deps();
  FunctionOutputs outputs;
  outputs.deliver = [&](const Task& t) -> Status {
    delivered.push_back(t.id);
    return Fail("资源不可用");
  };
  // Both effects fail on purpose. The registration line in the log shows that a failed delivery
  // does not stop the registration, and the returned text joins both errors with a newline,
  // delivery first.
  outputs.register_output = [](const Task&) -> Status { return Fail("项目已归档"); };
  d.outputs = &outputs;
  Terminal terminal(d);
  Status st = terminal.HandleSuccess(task);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "任务成功后的结果交付失败：资源不可用\n任务成功后的项目产物登记失败：项目已归档");
  EXPECT_EQ(delivered, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(TaskLogLines("t1"),
            (std::vector<std::string>{"error 任务成功但结果交付失败|资源不可用",
                                      "error 任务成功但项目产物登记失败|项目已归档"}));
  EXPECT_EQ(Load("t1").status, "succeeded");
  EXPECT_EQ(Finalized(), (std::vector<std::string>{"t1:succeeded"}));

  Put(NewTask("t2", model::kTaskStatusSucceeded));
  Task fine = Load("t2");
  // The earlier Terminal has its own copy of the dependencies, so this affects only the one built
  // next. With no outputs port nothing can fail, and the completion line appears, which the first
  // half's exact log comparison rules out when an effect failed.
  d.outputs = nullptr;
  ASSERT_TRUE(Terminal(d).HandleSuccess(fine));
  EXPECT_EQ(TaskLogLines("t2"), (std::vector<std::string>{"info 任务完成，结果已持久化"}));
}

TEST_F(TerminalTest, AFailedReplayFinalisationIsLoggedAndChangesNothingElse) {
  Task task = Claimed("t1");
  // The replay error is logged before the task's own failure line, and the stored status and the
  // failure line are the same as without it.
  replay_result_ = Fail("text replay task is closed");
  Terminal terminal(Deps());
  ASSERT_FALSE(terminal.HandleExecutionFailure(task, Error::New("上游返回 500"), true));
  EXPECT_EQ(Load("t1").status, "failed");
  EXPECT_EQ(TaskLogLines("t1"),
            (std::vector<std::string>{"error 文本回放草稿归并失败|text replay task is closed",
                                      "error 任务处理失败|上游返回 500"}));
}

// Failure texts and diagnostics can carry what a provider echoed back: a
// key, a signed link, a local path. What the writer stores is redacted.
TEST_F(TerminalTest, StoredDiagnosticsAndLoggedErrorTextsAreRedacted) {
  Task task = Claimed("t1");
  TerminalDependencies d = Deps();
  // Puts the raw text both in the summary and in a nested request entry, so the checks below cover
  // the inner list as well as the top field.
  failures_.capture_failure = [](Task& t, const Error& e, std::string_view) {
    model::TaskFailureDiagnostics diag;
    diag.source = "upstream_http";
    diag.summary = "Authorization: Bearer sk-live-0000 " + e.Text();
    model::TaskRequestEvidence r;
    r.operation = "image_generate";
    r.summary = "echo api_key=sk-live-0000";
    diag.requests.push_back(r);
    t.failure_diagnostics = diag;
  };
  // The added prefix shows that the log line uses this port's wording, and that redaction runs
  // after the wording, not before it.
  failures_.user_facing_message = [](const Error& e) { return "渠道返回：" + e.Text(); };
  Terminal terminal(d);
  ASSERT_FALSE(terminal.HandleExecutionFailure(
      task, Error::New("401 invalid api_key=sk-live-0000 from /home/ada/keys.txt"), false));
  Task row = Load("t1");
  ASSERT_TRUE(row.failure_diagnostics);
  EXPECT_EQ(row.failure_diagnostics->summary.find("sk-live"), std::string::npos)
      << row.failure_diagnostics->summary;
  ASSERT_EQ(row.failure_diagnostics->requests.size(), 1u);
  EXPECT_EQ(row.failure_diagnostics->requests[0].summary.find("sk-live"), std::string::npos);
  std::vector<std::string> lines = TaskLogLines("t1");
  ASSERT_EQ(lines.size(), 1u);
  // The key goes together with its "api_key=" name and the path is replaced as a whole, while the
  // words around them stay readable.
  EXPECT_EQ(lines[0], "error 任务处理失败|渠道返回：401 invalid [已隐藏] from [路径已隐藏]");
}

}  // namespace
}  // namespace zolvex::taskruntime
