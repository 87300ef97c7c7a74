/*
 * Exercises task admission and retry against a real task table, checking both the returned error
 * and the rows left behind. The admission tests build a task that passes the checks, spoil one
 * property, and call CreateTaskWithActiveLimit; the order of its checks shows in which error wins.
 * The retry tests store a finished row directly, bypassing admission, then requeue it with
 * RetryTask or RetryTaskWithExpectedInput and compare the row field by field. Rows, clock and
 * repository come from the shared fixture, so within one test earlier admissions count towards
 * later limits.
 */
#include "store/repository/tasks/task_admission.h"

#include <atomic>
#include <thread>
#include <vector>

#include "store/model/catalogue_records.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/logical_model_guard.h"
#include "store/repository/tasks/task_queue.h"
#include "store/repository/tasks/task_reads.h"
#include "store/repository/tasks/task_test_fixture.h"

namespace zolvex::repository {
namespace {

using namespace std::chrono_literals;
using model::Task;

class TaskAdmissionTest : public TaskStoreTest {
 protected:
  // Names no logical model, and its input is a JSON document without resource references, so only
  // the limit, a repeated operation id or a duplicate key can refuse it until a test changes a
  // field. With op left out the task has no operation id and is never answered as a replay.
  Task Admissible(std::string id, std::optional<std::string> op = std::nullopt) {
    Task t = NewTask(std::move(id));
    t.client_operation_id = std::move(op);
    t.input_json = R"({"prompt":"a cat"})";
    return t;
  }
  // The ASSERT inside ends only this helper, not the calling test, which would then go on without
  // the resource.
  void PutResource(std::string id, std::string status, std::string user = "u1") {
    model::Resource r;
    r.id = std::move(id);
    r.user_id = std::move(user);
    r.kind = "image";
    r.status = std::move(status);
    auto st = Create(repo_, r);
    ASSERT_TRUE(st) << st.error().Text();
  }
  int64_t Rows() { return Count("SELECT COUNT(*) FROM tasks"); }
};

TEST_F(TaskAdmissionTest, RepeatedOperationReturnsTheStoredRowEvenAtTheLimit) {
  Task first = Admissible("t1", "op-1");
  first.client_operation_hash = "hash-a";
  ASSERT_TRUE(CreateTaskWithActiveLimit(repo_, first, 1));
  // The task was built without a creation time, so the insert fills it in; exact equality works
  // because the test clock stands still until a test advances it.
  EXPECT_EQ(Load("t1").created_at, clock_.Now());

  // The user is now at the limit; the same operation is still answered.
  Task again = Admissible("t2", "op-1");
  // A different hash must not change the answer: the replay below still carries hash-a, the value
  // of the stored row, for the caller to compare.
  again.client_operation_hash = "hash-b";
  auto st = CreateTaskWithActiveLimit(repo_, again, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrClientOperationReplay));
  EXPECT_EQ(st.error().Text(), "client operation replay");
  // The pointer leads into what the error carries, so it is read before st is assigned again
  // further down.
  const ClientOperationReplay* replay = FindClientOperationReplay(st.error());
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(replay->task.id, "t1");
  EXPECT_EQ(replay->task.client_operation_hash, "hash-a");
  EXPECT_EQ(Rows(), 1);

  // Another operation of the same user is refused by the limit.
  Task other = Admissible("t3", "op-2");
  // t1 is the one active task and the limit is 1, so 1 >= 1 refuses. The error is a plain limit
  // error, hence no replay can be found in it.
  st = CreateTaskWithActiveLimit(repo_, other, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrActiveTaskLimitReached));
  EXPECT_EQ(FindClientOperationReplay(st.error()), nullptr);
  EXPECT_EQ(Rows(), 1);

  auto found = TaskByClientOperation(repo_, "u1", "op-1");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, "t1");
  // The look-up neither trims the id nor crosses users: a leading space makes another id, and u2
  // does not see the operation of u1.
  EXPECT_FALSE(TaskByClientOperation(repo_, "u1", " op-1").value().has_value());
  EXPECT_FALSE(TaskByClientOperation(repo_, "u2", "op-1").value().has_value());
}

TEST_F(TaskAdmissionTest, BlankOperationIdSkipsTheLookUpAndHitsTheIndex) {
  Task a = Admissible("a", "  ");
  ASSERT_TRUE(CreateTaskWithActiveLimit(repo_, a, 10));
  // The unique index still holds the blank id; the insert turns into a
  // replay of the row that holds it.
  Task b = Admissible("b", "  ");
  auto st = CreateTaskWithActiveLimit(repo_, b, 10);
  ASSERT_FALSE(st);
  // Fatal on purpose, because the next line dereferences the same look-up.
  ASSERT_NE(FindClientOperationReplay(st.error()), nullptr);
  EXPECT_EQ(FindClientOperationReplay(st.error())->task.id, "a");

  // Without an operation id a duplicate key is the database's own error.
  Task c = Admissible("c");
  ASSERT_TRUE(CreateTaskWithActiveLimit(repo_, c, 10));
  Task c2 = Admissible("c");
  st = CreateTaskWithActiveLimit(repo_, c2, 10);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUniqueConstraint(&st.error()));
  EXPECT_EQ(FindClientOperationReplay(st.error()), nullptr);
}

// Of the five rows only q and r count for u1, so the active count is 2: a limit of 2 refuses (2 >=
// 2), 0 refuses, and 3 admits (2 < 3). The refused attempts write nothing, which keeps the count
// at 2 for the last call.
TEST_F(TaskAdmissionTest, ActiveLimitCountsOnlyTheUsersQueuedAndRunningTasks) {
  Put(NewTask("q", model::kTaskStatusQueued));
  Put(NewTask("r", model::kTaskStatusRunning));
  Put(NewTask("s", model::kTaskStatusSucceeded));
  Put(NewTask("f", model::kTaskStatusFailed));
  Put(NewTask("other", model::kTaskStatusQueued, 0s, "u2"));
  Task t = Admissible("n");
  EXPECT_TRUE(CreateTaskWithActiveLimit(repo_, t, 2).error().Is(kErrActiveTaskLimitReached));
  Task t0 = Admissible("n0");
  EXPECT_TRUE(CreateTaskWithActiveLimit(repo_, t0, 0).error().Is(kErrActiveTaskLimitReached));
  Task t3 = Admissible("n3");
  EXPECT_TRUE(CreateTaskWithActiveLimit(repo_, t3, 3));
}

TEST_F(TaskAdmissionTest, InputReferencesAreParsedFromDocumentsAndLocators) {
  struct Case {
    const char* input;
    std::vector<std::string> ids;
    bool invalid = false;
  };
  // In a document the key decides: imageUrl and resourceId yield ids while title does not, so the
  // first document gives a and b, sorted although b comes first in the text. A malformed locator
  // such as resource:bad.id is skipped inside a document, but a bare text must be one valid
  // locator, so a lone "resource:" fails. For file paths the host and query are dropped, leaving
  // s. The id a, given twice at different depths, comes back once.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {R"({"imageUrl":"resource:b","title":"resource:c","resourceId":"a"})", {"a", "b"}},
      {R"({"referenceUrls":["/api/resources/x/file","resource:y"],"n":{"resourceIds":["z"]}})",
       {"x", "y", "z"}},
      {R"({"url":"resource:bad.id","resourceId":"a","x":{"resourceId":"a"}})", {"a"}},
      {R"("resource:q")", {"q"}},
      {" resource:r ", {"r"}},
      {"http://h:1/api/resources/s/file?x=1", {"s"}},
      {"resource:", {}, true},
      {"not json", {}, true},
      // A number beyond a double's range makes the input no JSON document.
      {R"({"resourceId":"a","n":1e999})", {}, true},
      {R"({"resourceId":"a","n":1e300})", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto ids = TaskInputResourceIDs(c.input);
    if (c.invalid) {
      ASSERT_FALSE(ids);
      EXPECT_TRUE(ids.error().Is(kErrTaskInputInvalid));
    } else {
      ASSERT_TRUE(ids) << ids.error().Text();
      EXPECT_EQ(*ids, c.ids);
    }
  }
}

TEST_F(TaskAdmissionTest, ReferencedResourcesMustBeTheUsersAndReady) {
  PutResource("ready1", "ready");
  PutResource("pending1", "pending");
  PutResource("foreign", "ready", "u2");
  struct Case {
    const char* input;
    bool ok;
  };
  // The first case passes because " ready1 " is trimmed and merges with ready1. One bad reference
  // is enough to refuse: ready1 beside missing still fails.
  const Case cases[] = {
      {R"({"resourceIds":["ready1"," ready1 "]})", true},
      {"resource:ready1", true},
      {R"({"resourceId":"pending1"})", false},
      {R"({"resourceId":"foreign"})", false},
      {R"({"resourceIds":["ready1","missing"]})", false},
      {"gibberish", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Task t = Admissible("t" + std::to_string(n++));
    t.input_json = c.input;
    const int64_t before = Rows();
    auto st = CreateTaskWithActiveLimit(repo_, t, 100);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().Text());
    // Comparing with the count taken just before the call shows that a refused admission leaves no
    // row, whatever earlier cases inserted.
    EXPECT_EQ(Rows(), before + (c.ok ? 1 : 0));
  }
  Task t = Admissible("pending");
  t.input_json = "resource:pending1";
  // The loop looks only at success or failure, and gibberish fails while being parsed, so the
  // error for a resource that is not ready is pinned down here.
  EXPECT_TRUE(
      CreateTaskWithActiveLimit(repo_, t, 100).error().Is(kErrResourceNotReadyForAdmission));
}

TEST_F(TaskAdmissionTest, LogicalModelMustBeEnabledLiveAndOnTheTasksRevision) {
  model::LogicalModel m;
  m.id = "lm";
  m.code = "lm";
  m.name = "lm";
  m.enabled = true;
  m.active_revision_id = "rev2";
  ASSERT_TRUE(Create(repo_, m));
  struct Case {
    const char* name;
    std::string model, revision;
    std::string update;  // applied to the model first
    bool ok;
  };
  // The order matters, since each update stays in the table for the cases after it. The archived
  // case therefore sets enabled back to 1 after the disabled case; otherwise it would be refused
  // for being disabled and prove nothing about archived_at. An empty model id skips the check
  // altogether.
  const Case cases[] = {
      {"no model", "", "", "", true},
      {"active revision", "lm", "rev2", "", true},
      {"old revision", "lm", "rev1", "", false},
      {"unknown model", "nope", "rev2", "", false},
      {"disabled", "lm", "rev2", "UPDATE logical_models SET enabled = 0", false},
      {"archived", "lm", "rev2",
       "UPDATE logical_models SET enabled = 1, archived_at = '2026-01-01 00:00:00+00:00'", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.update.empty()) Exec(c.update);
    Task t = Admissible("t" + std::to_string(n++));
    t.logical_model_id = c.model;
    t.logical_model_revision_id = c.revision;
    auto st = CreateTaskWithActiveLimit(repo_, t, 100);
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrLogicalModelUnavailable));
      EXPECT_EQ(st.error().Text(), "logical model is unavailable");
    }
  }
}

TEST_F(TaskAdmissionTest, ArchivedScopeRefusesAdmissionButNotAReplay) {
  PutProject("p1", "active");
  Task t = Admissible("t1", "op");
  t.project_id = "p1";
  ASSERT_TRUE(CreateTaskWithActiveLimit(repo_, t, 10));
  // Archived only after t1 went in. The repeated operation is answered before the scope is looked
  // at, while op-new gets as far as the scope check and is refused.
  Exec("UPDATE projects SET status = 'archived'");
  Task again = Admissible("t2", "op");
  again.project_id = "p1";
  EXPECT_NE(FindClientOperationReplay(CreateTaskWithActiveLimit(repo_, again, 10).error()),
            nullptr);
  Task fresh = Admissible("t3", "op-new");
  fresh.project_id = "p1";
  EXPECT_TRUE(CreateTaskWithActiveLimit(repo_, fresh, 10).error().Is(kErrTaskScopeArchived));
}

TEST_F(TaskAdmissionTest, ConcurrentAdmissionsOfOneOperationWriteOneRow) {
  constexpr int kThreads = 8;
  std::atomic<int> created{0}, replays{0}, other{0};
  {
    // The inner block exists for its end: each jthread joins in its destructor, so the counters
    // and the row count below are read after all admissions finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it. The task ids differ and the
      // limit of 100 is far above 8 threads, so the shared operation id is the only thing that can
      // collide.
      threads.emplace_back([&, i] {
        Task t = Admissible("t" + std::to_string(i), "shared-op");
        auto st = CreateTaskWithActiveLimit(repo_, t, 100);
        if (st) {
          ++created;
        } else if (FindClientOperationReplay(st.error()) != nullptr) {
          ++replays;
        } else {
          ++other;
        }
      });
    }
  }
  EXPECT_EQ(created.load(), 1);
  // One thread inserts and the other 7 get the replay; a failure of another kind, such as a lock
  // error, would land in other and fail the test.
  EXPECT_EQ(replays.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(Rows(), 1);
}

class TaskRetryTest : public TaskAdmissionTest {
 protected:
  // A failed task that went through a whole provider run.
  void PutFailed(std::string id, std::string_view status = model::kTaskStatusFailed) {
    Task t = NewTask(std::move(id), status);
    // Not a valid task input, but Put does not go through admission. The expected-input test
    // relies on this exact text.
    t.input_json = "old input";
    t.route_run = 2;
    t.attempts = 3;
    t.progress = 80;
    t.error = "boom";
    t.error_code = "E1";
    t.result_json = "{}";
    t.lease_owner = "w1";
    t.lease_expires_at = clock_.Now();
    t.started_at = clock_.Now() - 1min;
    t.completed_at = clock_.Now();
    t.recovery_outcome = "no_result";
    t.provider_cancel_status = "requested";
    t.provider_cancel_attempts = 2;
    t.failure_diagnostics = model::TaskFailureDiagnostics{.summary = "bad"};
    // Reads t.id, as the parameter id was moved from above. An operation id per task keeps several
    // failed rows clear of the unique index.
    t.client_operation_id = "op-" + t.id;
    Put(t);
  }
  Task RetryValues(std::string id) {
    // route_run and attempts stay at their defaults here; the retry has to work from the stored
    // row, where they are 2 and 3.
    Task t;
    t.id = std::move(id);
    t.input_json = R"({"prompt":"again"})";
    t.model = "m2";
    t.provider = "p2";
    t.route_id = "route2";
    t.channel_model_id = "cm2";
    t.logical_model_revision_id = "rev9";
    t.status = "succeeded";  // ignored: a retry always queues
    return t;
  }
};

TEST_F(TaskRetryTest, RetryQueuesTheTaskAgainAndClearsTheFormerRun) {
  PutFailed("t");
  Exec(
      "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count, "
      "created_at, expires_at) VALUES ('d1', 'u1', 't', 1, 'x', 1, '', '')");
  // Moves time past the moment of failure, so the updated_at check can tell the retry's write from
  // the old one.
  clock_.Advance(5s);
  auto got = RetryTask(repo_, "u1", RetryValues("t"), 10);
  ASSERT_TRUE(got) << got.error().Text();
  const Task& t = *got;
  EXPECT_EQ(t.status, "queued");
  EXPECT_EQ(t.stage, "等待队列调度");
  EXPECT_EQ(t.progress, 5);
  EXPECT_EQ(t.route_run, 3);
  // route_run went from 2 to 3, but attempts keeps its 3: a retry does not count as an attempt,
  // the claim below does and makes it 4.
  EXPECT_EQ(t.attempts, 3);
  EXPECT_EQ(t.input_json, R"({"prompt":"again"})");
  EXPECT_EQ(t.model, "m2");
  EXPECT_EQ(t.route_id, "route2");
  EXPECT_EQ(t.logical_model_revision_id, "rev9");
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.lease_owner, "");
  // One expression over five optionals; any one still set fails the check.
  EXPECT_FALSE(t.lease_expires_at || t.started_at || t.completed_at || t.recovery_outcome ||
               t.failure_diagnostics);
  EXPECT_EQ(t.provider_cancel_status, "");
  EXPECT_EQ(t.provider_cancel_attempts, 0);
  // The operation id survives the retry, so repeating the original request still finds this row.
  EXPECT_EQ(t.client_operation_id, "op-t");
  EXPECT_EQ(t.updated_at, clock_.Now());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_text_deltas"), 0);

  // The next claim starts it as the next attempt.
  auto claimed = ClaimNextTask(repo_, "w2", 45s);
  ASSERT_TRUE(claimed && claimed->has_value());
  EXPECT_EQ((*claimed)->attempts, 4);
}

TEST_F(TaskRetryTest, OnlyTheUsersFailedOrCancelledTasksAreRetryable) {
  PutFailed("cancelled", model::kTaskStatusCancelled);
  EXPECT_TRUE(RetryTask(repo_, "u1", RetryValues("cancelled"), 10));
  for (std::string_view s :
       {model::kTaskStatusQueued, model::kTaskStatusRunning, model::kTaskStatusSucceeded}) {
    SCOPED_TRACE(s);
    // The status doubles as the task id, which keeps the rows apart. The limit of 10 stays out of
    // reach, so the status alone causes the refusal.
    PutFailed(std::string(s), s);
    auto got = RetryTask(repo_, "u1", RetryValues(std::string(s)), 10);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kErrTaskNotRetryable));
    EXPECT_EQ(got.error().Text(), "task is not retryable");
  }
  PutFailed("f");
  // Another user's task and a missing one give the same error, so the caller cannot tell them
  // apart.
  EXPECT_TRUE(RetryTask(repo_, "u2", RetryValues("f"), 10).error().Is(kErrTaskNotRetryable));
  EXPECT_TRUE(RetryTask(repo_, "u1", RetryValues("nope"), 10).error().Is(kErrTaskNotRetryable));
  EXPECT_EQ(Load("f").status, "failed");
}

TEST_F(TaskRetryTest, RetryIsRefusedAtTheLimitAndLeavesTheRowAndItsText) {
  PutFailed("f");
  Exec(
      "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count, "
      "created_at, expires_at) VALUES ('d1', 'u1', 'f', 1, 'x', 1, '', '')");
  // The failed task does not count itself; busy alone makes 1 >= 1.
  Put(NewTask("busy", model::kTaskStatusRunning));
  auto got = RetryTask(repo_, "u1", RetryValues("f"), 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrActiveTaskLimitReached));
  // Still 2 rather than 3, and the text row is still there: the refusal leaves neither half of the
  // retry behind.
  EXPECT_EQ(Load("f").route_run, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_text_deltas"), 1);
}

TEST_F(TaskRetryTest, ExpectedInputGuardsAgainstChangedInputAndProviderTraces) {
  struct Case {
    const char* name;
    std::string update;  // applied to the stored row
    std::string expected;
    bool ok;
  };
  const Case cases[] = {
      {"unchanged", "", "old input", true},
      {"input changed", "", "other input", false},
      {"provider request", "UPDATE tasks SET provider_request_id = 'pr'", "old input", false},
      {"poll stage", "UPDATE tasks SET poll_stage = 'polling'", "old input", false},
      {"next poll", "UPDATE tasks SET next_poll_at = '2026-01-01 00:00:00+00:00'", "old input",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, since f would otherwise collide with its own id and
    // operation id, and the updates without a WHERE would reach older rows.
    Exec("DELETE FROM tasks");
    PutFailed("f");
    if (!c.update.empty()) Exec(c.update);
    // c.expected is held against the stored input, not the new one in RetryValues. The last three
    // cases pass the right input, so only the provider trace can refuse them.
    auto got = RetryTaskWithExpectedInput(repo_, "u1", RetryValues("f"), 10, c.expected);
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(got.error().Is(kErrTaskNotRetryable));
      EXPECT_EQ(Load("f").status, "failed");
    }
  }
}

}  // namespace
}  // namespace zolvex::repository
