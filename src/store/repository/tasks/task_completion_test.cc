/*
 * Runs the guarded writes that finish or cancel a task, along with the task reads, counts and log
 * cleanup, through the repository and clock of the base fixture. Most completion tests put one
 * task in, claim it as worker w1, change the row or the clock, attempt the write and read the row
 * back. The claim has to come first, because these writes compare the stored status and, for
 * completions, the lease. A write that misses its guard must leave the row and its results as they
 * were, so the tests check stored rows as well as the returned status.
 */
#include "store/repository/tasks/task_completion.h"

#include "store/repository/tasks/task_queue.h"
#include "store/repository/tasks/task_test_fixture.h"

namespace zolvex::repository {
namespace {

using namespace std::chrono_literals;
using model::Task;

// Tests that need an expired lease advance the clock by exactly this much, so they also pin the
// boundary: a lease whose end equals the current time no longer counts as live.
constexpr Duration kCompletionLease = 45s;

class TaskCompletionTest : public TaskStoreTest {
 protected:
  // Gets its row through ClaimNextTask rather than by setting lease columns, so the copy returned
  // carries what a worker would hold: status running, owner w1 and one attempt. A failed claim is
  // recorded as a non-fatal failure and an empty Task comes back, since a fatal assertion cannot
  // be used in a function that returns a value.
  Task Claimed(std::string id = "t") {
    Put(NewTask(std::move(id)));
    auto got = ClaimNextTask(repo_, "w1", kCompletionLease);
    EXPECT_TRUE(got && got->has_value());
    return got && *got ? **got : Task{};
  }
  // The default task id matches the default of Claimed, so results made without a second argument
  // belong to the claimed task and are found by the count queries on 't'.
  model::Result NewResult(std::string id, std::string task = "t") {
    model::Result r;
    r.id = std::move(id);
    r.user_id = "u1";
    r.task_id = std::move(task);
    r.kind = "image";
    r.url = "resource:x";
    return r;
  }
};

TEST_F(TaskCompletionTest, CompletionWritesTheFinalValuesAndResultsTogether) {
  Task t = Claimed();
  // These values reach the row after t was read, so t is a stale copy of it. The checks below use
  // that to tell written columns from untouched ones: error and completed_at take the values in t,
  // while provider_request_id keeps 'pr'.
  Exec(
      "UPDATE tasks SET error = 'old', completed_at = '2026-01-01 00:00:00+00:00', "
      "provider_request_id = 'pr'");
  // Moving the clock makes updated_at differ from the claim time, so the later check proves that
  // the save stamped it. Five seconds is well inside the 45 second lease, so the guard still
  // passes.
  clock_.Advance(5s);
  t.status = "succeeded";
  t.stage = "完成";
  t.progress = 100;
  t.result_json = R"({"ok":true})";
  t.error = "";
  t.completed_at = std::nullopt;  // written as the record holds it
  t.attempts = 99;                // not a written column
  t.failure_diagnostics = model::TaskFailureDiagnostics{.summary = "kept"};
  // The "running" argument is the status the stored row must still have. It cannot be taken from
  // t, whose status already holds the new value.
  ASSERT_TRUE(SaveTaskCompletion(repo_, t, "running", {NewResult("r1"), NewResult("r2")}));
  Task stored = Load("t");
  EXPECT_EQ(stored.status, "succeeded");
  EXPECT_EQ(stored.progress, 100);
  EXPECT_EQ(stored.result_json, R"({"ok":true})");
  EXPECT_EQ(stored.error, "");
  EXPECT_FALSE(stored.completed_at.has_value());
  // The stored count is the one made by the claim, not the 99 set on the record, so a worker's
  // copy cannot overwrite it.
  EXPECT_EQ(stored.attempts, 1);
  EXPECT_EQ(stored.provider_request_id, "pr");
  // A completion leaves the lease columns alone. Clearing the lease belongs to
  // UpdateTaskTerminalState and CancelTaskIfStatus, tested further down.
  EXPECT_EQ(stored.lease_owner, "w1");
  EXPECT_EQ(stored.updated_at, clock_.Now());
  ASSERT_TRUE(stored.failure_diagnostics.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM results WHERE task_id = 't'"), 2);
}

TEST_F(TaskCompletionTest, MissedGuardsWriteNothing) {
  // One attempt to complete the claimed task under changed conditions. The owner is the name the
  // worker presents, not the one stored in the row, which is w1 in each case.
  struct Case {
    const char* name;
    std::string setup;  // applied to the claimed row
    Duration advance;
    std::string owner;
    bool single_process;
    bool ok;
  };
  // Each failing row breaks one part of the guard while the rest would hold. The single process
  // row repeats the expired lease and expects success, so that mode drops the expiry test. An
  // empty owner is no wildcard: it misses on a row leased to w1.
  const Case cases[] = {
      {"live lease", "", 0s, "w1", false, true},
      {"cancelled meanwhile", "UPDATE tasks SET status = 'cancelled'", 0s, "w1", false, false},
      {"lease ran out", "", kCompletionLease, "w1", false, false},
      {"lease ran out, single process", "", kCompletionLease, "w1", true, true},
      {"another owner", "", 0s, "w2", false, false},
      {"empty owner on a leased row", "", 0s, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and reuse the ids t and r1, so leftovers from the case before
    // would collide with the new rows and spoil the result count.
    Exec("DELETE FROM tasks");
    Exec("DELETE FROM results");
    Task t = Claimed();
    if (!c.setup.empty()) Exec(c.setup);
    clock_.Advance(c.advance);
    // The single process flag is set on a local copy, while Claimed and Load go on using repo_.
    Repository repo = repo_;
    repo.SetSingleProcess(c.single_process);
    t.lease_owner = c.owner;
    t.status = "succeeded";
    auto st = SaveTaskCompletion(repo, t, "running", {NewResult("r1")});
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(kErrTaskStateChanged));
      EXPECT_EQ(st.error().Text(), "task state changed concurrently");
      // The status is only checked for not being succeeded, because the row is left running in
      // some of the failing cases and cancelled in another.
      EXPECT_NE(Load("t").status, "succeeded");
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM results"), c.ok ? 1 : 0);
  }
}

// The order of the two results matters. "fresh" can be inserted and "dup" then hits the id already
// taken by the other task's result, so finding no result for 't' proves that an insert which had
// worked was undone along with the task update.
TEST_F(TaskCompletionTest, FailingResultInsertRollsTheTaskBack) {
  Task t = Claimed();
  Put(NewTask("other"));
  model::Result taken = NewResult("dup", "other");
  ASSERT_TRUE(Create(repo_, taken));
  t.status = "succeeded";
  auto st = SaveTaskCompletion(repo_, t, "running", {NewResult("fresh"), NewResult("dup")});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUniqueConstraint(&st.error()));
  EXPECT_EQ(Load("t").status, "running");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM results WHERE task_id = 't'"), 0);

  // The same record can be saved again with no results, which shows that the failed call left the
  // row running under its lease and the repository usable.
  ASSERT_TRUE(SaveTaskCompletion(repo_, t, "running", {}));
  EXPECT_EQ(Load("t").status, "succeeded");
}

TEST_F(TaskCompletionTest, TerminalStateClearsTheLeaseAndTheDiagnostics) {
  Task t = Claimed();
  // Plants diagnostics on the row so that their absence afterwards proves an update given none
  // clears the column instead of leaving it.
  Exec("UPDATE tasks SET failure_diagnostics = '{\"summary\":\"old\"}'");
  // One second ahead of the clock, so finding this value in updated_at shows that it is taken from
  // the given completion time and not from the current time.
  const TimePoint done = clock_.Now() + 1s;
  auto changed = UpdateTaskTerminalState(repo_, {.task_id = "t",
                                                 .lease_owner = "w1",
                                                 .expected_status = "running",
                                                 .status = "failed",
                                                 .stage = "失败",
                                                 .error = "boom",
                                                 .error_code = "E1",
                                                 .completed_at = done});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  Task stored = Load("t");
  EXPECT_EQ(stored.status, "failed");
  EXPECT_EQ(stored.error, "boom");
  EXPECT_EQ(stored.error_code, "E1");
  EXPECT_EQ(stored.completed_at, done);
  EXPECT_EQ(stored.updated_at, done);
  EXPECT_EQ(stored.lease_owner, "");
  EXPECT_FALSE(stored.lease_expires_at.has_value());
  EXPECT_FALSE(stored.failure_diagnostics.has_value());
  // The only task in the store is finished, so a claim by another worker succeeds as a call but
  // yields no task, even though the lease has been cleared.
  EXPECT_FALSE(ClaimNextTask(repo_, "w2", kCompletionLease).value().has_value());

  // Once finished the guard misses: changed is false, not an error.
  changed = UpdateTaskTerminalState(repo_, {.task_id = "t",
                                            .lease_owner = "",
                                            .expected_status = "running",
                                            .status = "succeeded",
                                            .completed_at = done});
  // The first check is that the call returned no error, and the next one reads the bool inside.
  // Mixing up the two would turn a missed guard into a failure or hide a real one.
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(Load("t").status, "failed");
}

TEST_F(TaskCompletionTest, TerminalStateStoresTheFirstDiagnostics) {
  Claimed();
  // The update takes a list of candidates and the first one that is set is expected in the row.
  // Both are set here, so storing "second" would mean that the order was ignored.
  const std::optional<model::TaskFailureDiagnostics> diags[] = {
      model::TaskFailureDiagnostics{.summary = "first"},
      model::TaskFailureDiagnostics{.summary = "second"}};
  auto changed = UpdateTaskTerminalState(repo_, {.task_id = "t",
                                                 .lease_owner = "w1",
                                                 .expected_status = "running",
                                                 .status = "failed",
                                                 .completed_at = clock_.Now(),
                                                 .diagnostics = diags});
  ASSERT_TRUE(changed && *changed);
  ASSERT_TRUE(Load("t").failure_diagnostics.has_value());
  EXPECT_EQ(Load("t").failure_diagnostics->summary, "first");
}

TEST_F(TaskCompletionTest, CancelTakesTheTaskFromItsWorker) {
  Claimed();
  const TimePoint at = clock_.Now() + 2s;
  // The two misses come before the real cancel because that call changes the status they are
  // compared with. Wrong user and wrong status both answer false without an error. No lease owner
  // is passed, so a cancel can take a task that a worker still holds.
  EXPECT_FALSE(CancelTaskIfStatus(repo_, "u2", "t", "running", at).value());
  EXPECT_FALSE(CancelTaskIfStatus(repo_, "u1", "t", "queued", at).value());
  ASSERT_TRUE(CancelTaskIfStatus(repo_, "u1", "t", "running", at).value());
  Task t = Load("t");
  EXPECT_EQ(t.status, "cancelled");
  EXPECT_EQ(t.stage, "任务已取消");
  EXPECT_EQ(t.error, "任务已取消");
  EXPECT_EQ(t.completed_at, at);
  EXPECT_EQ(t.lease_owner, "");
  // The worker's next leased write misses.
  t.status = "succeeded";
  // Load returned the row with its lease cleared, so the owner is put back to imitate a worker
  // that has not heard of the cancel and still presents its old claim.
  t.lease_owner = "w1";
  EXPECT_TRUE(SaveTaskCompletion(repo_, t, "running", {}).error().Is(kErrTaskStateChanged));
}

TEST_F(TaskCompletionTest, LoadsAndCounts) {
  Task a = NewTask("a", "queued");
  a.project_id = "p1";
  Task b = NewTask("b", "running");
  b.project_id = "p2";
  Task c = NewTask("c", "succeeded");
  c.project_id = "p1";
  Put(a);
  Put(b);
  Put(c);
  Put(NewTask("d", "queued", 0s, "u2"));
  // The qualified name picks the repository function. Plain Task means the record type here
  // because of the using declaration at the top.
  EXPECT_EQ(repository::Task(repo_, "a").value().id, "a");
  EXPECT_TRUE(repository::Task(repo_, "zz").error().Is(kErrNotFound));
  // A task of another user gives the same error as one that does not exist, so the answer does not
  // reveal that the id is in use.
  EXPECT_TRUE(TaskForUser(repo_, "u2", "a").error().Is(kErrNotFound));
  EXPECT_EQ(TaskForUser(repo_, "u2", "d").value().id, "d");
  EXPECT_EQ(AllTasks(repo_).value().size(), 4u);
  // User u1 owns a (queued), b (running) and c (succeeded). Finished tasks are not active, which
  // leaves 2.
  EXPECT_EQ(ActiveTaskCountForUser(repo_, "u1").value(), 2);
  const std::vector<std::string> p1 = {"p1"}, both = {"p1", "p2"}, none = {};
  // Project p1 holds a and c, and only a is active, so the count is 1. Adding p2 brings in b and
  // makes it 2.
  EXPECT_EQ(ActiveTaskCountForProjectIDs(repo_, "u1", p1).value(), 1);
  EXPECT_EQ(ActiveTaskCountForProjectIDs(repo_, "u1", both).value(), 2);
  // An empty project list answers 0 even on a default constructed Repository, so the call must
  // return before it needs a database.
  EXPECT_EQ(ActiveTaskCountForProjectIDs(Repository{}, "u1", none).value(), 0);
}

// The count takes a shorter road while every task is the user's; other
// users' tasks, whichever side of the user's id they sort, or a row without
// a user, never count.
TEST_F(TaskCompletionTest, ActiveCountKeepsToTheUsersTasks) {
  Put(NewTask("q", "queued"));
  Put(NewTask("r", "running"));
  Put(NewTask("s", "succeeded"));
  Put(NewTask("f", "failed"));
  EXPECT_EQ(ActiveTaskCountForUser(repo_, "u1").value(), 2);
  EXPECT_EQ(ActiveTaskCountForUser(repo_, "u0").value(), 0);
  // The id a0 sorts before u1, and z9 below sorts after it. Each foreign task is deleted before
  // the next step, so each side is tried alone and a count that looks at just one end of the user
  // order would be caught.
  Put(NewTask("before", "queued", 0s, "a0"));
  EXPECT_EQ(ActiveTaskCountForUser(repo_, "u1").value(), 2);
  EXPECT_EQ(ActiveTaskCountForUser(repo_, "a0").value(), 1);
  Exec("DELETE FROM tasks WHERE id = 'before'");
  Put(NewTask("after", "running", 0s, "z9"));
  EXPECT_EQ(ActiveTaskCountForUser(repo_, "u1").value(), 2);
  Exec("DELETE FROM tasks WHERE id = 'after'");
  // Of the two active tasks q and r, r loses its user, so only q remains and the count falls from
  // 2 to 1.
  Exec("UPDATE tasks SET user_id = NULL WHERE id = 'r'");
  EXPECT_EQ(ActiveTaskCountForUser(repo_, "u1").value(), 1);
}

TEST_F(TaskCompletionTest, CleanupEmptiesOnlyPayloadsOver4000Characters) {
  // Characters, not bytes: 4000 CJK characters stay.
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8, so the payload is 12000 bytes long but
  // exactly 4000 characters. A limit measured in bytes would empty it.
  for (int i = 0; i < 4000; ++i) cjk += "字";
  const std::pair<std::string, std::string> logs[] = {
      {"exact", std::string(4000, 'a')}, {"over", std::string(4001, 'a')}, {"cjk", cjk}};
  for (const auto& [id, payload] : logs) {
    model::TaskLog l;
    l.id = id;
    l.user_id = "u1";
    l.task_id = "t";
    l.message = "m";
    l.payload = payload;
    ASSERT_TRUE(Create(repo_, l));
  }
  ASSERT_TRUE(CleanupDuplicateTaskPayloads(repo_));
  EXPECT_EQ(Count("SELECT length(payload) FROM task_logs WHERE id = 'exact'"), 4000);
  EXPECT_EQ(Count("SELECT length(payload) FROM task_logs WHERE id = 'over'"), 0);
  EXPECT_EQ(Count("SELECT length(payload) FROM task_logs WHERE id = 'cjk'"), 4000);
  // All three rows are still there with their messages: the cleanup blanks the payload column and
  // deletes no log.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs WHERE message = 'm'"), 3);
}

}  // namespace
// The state read answers the user's row with every column a state is made
// from as stored and the rest empty, refuses another user's row, and reads
// the row as it now stands after each write.
TEST_F(TaskCompletionTest, StateReadHoldsTheStateColumnsOfTheUsersRow) {
  // The columns a state is made from are given recognisable values, so one left out of the query
  // shows up as a mismatch. Lease owner, draft, diagnostics and cancel status are filled as well,
  // since their being empty in the state proves nothing unless the row really holds them.
  model::Task t = NewTask("s1", model::kTaskStatusSucceeded, -30s);
  t.project_id = "p1";
  t.stage = "完成";
  t.progress = 100;
  t.operation = "generate";
  t.provider = "managed";
  t.model = "seedream-4";
  t.logical_model_id = "lm1";
  t.provider_request_id = "pr1";
  t.input_json = R"({"prompt":"猫"})";
  t.result_json = R"({"images":["resource:a"]})";
  t.error = "上游失败";
  t.error_code = "upstream";
  t.recovery_outcome = "none";
  t.attempts = 2;
  t.started_at = clock_.Now() - 20s;
  t.completed_at = clock_.Now() - 10s;
  t.lease_owner = "w1";
  t.text_draft = "草稿";
  t.failure_diagnostics = model::TaskFailureDiagnostics{.summary = "kept"};
  t.provider_cancel_status = "requested";
  Put(t);

  auto state = LoadTaskStateByID(repo_, "s1", "u1");
  ASSERT_TRUE(state) << state.error().Text();
  // The full row serves as the reference, which also covers the columns whose values were chosen
  // by NewTask and not by this test.
  const model::Task full = Load("s1");
  EXPECT_EQ(state->id, full.id);
  EXPECT_EQ(state->user_id, full.user_id);
  EXPECT_EQ(state->project_id, "p1");
  EXPECT_EQ(state->type, full.type);
  EXPECT_EQ(state->status, full.status);
  EXPECT_EQ(state->stage, full.stage);
  EXPECT_EQ(state->progress, 100);
  EXPECT_EQ(state->operation, full.operation);
  EXPECT_EQ(state->provider, full.provider);
  EXPECT_EQ(state->model, full.model);
  EXPECT_EQ(state->logical_model_id, full.logical_model_id);
  EXPECT_EQ(state->provider_request_id, "pr1");
  EXPECT_EQ(state->input_json, full.input_json);
  EXPECT_EQ(state->result_json, full.result_json);
  EXPECT_EQ(state->error, full.error);
  EXPECT_EQ(state->error_code, full.error_code);
  EXPECT_EQ(state->recovery_outcome, full.recovery_outcome);
  EXPECT_EQ(state->attempts, 2);
  EXPECT_EQ(state->started_at, full.started_at);
  EXPECT_EQ(state->completed_at, full.completed_at);
  EXPECT_EQ(state->created_at, full.created_at);
  EXPECT_EQ(state->updated_at, full.updated_at);
  // What no state is made from is not read.
  EXPECT_EQ(full.lease_owner, "w1");
  EXPECT_TRUE(state->lease_owner.empty());
  EXPECT_TRUE(state->text_draft.empty());
  EXPECT_FALSE(state->failure_diagnostics.has_value());
  EXPECT_TRUE(state->provider_cancel_status.empty());

  // The first pair is an existing task asked for by the wrong user, the second an id that was
  // never stored. Both must give the same not found error.
  for (const auto& [id, user] : {std::pair{"s1", "u2"}, std::pair{"nobody", "u1"}}) {
    auto refused = LoadTaskStateByID(repo_, id, user);
    ASSERT_FALSE(refused) << id << " " << user;
    EXPECT_TRUE(refused.error().Is(kErrNotFound)) << refused.error().Text();
  }

  // The row is changed with plain SQL, past the repository's own write functions. An answer
  // remembered from the first read would still say succeeded and 100.
  Exec("UPDATE tasks SET status = 'failed', progress = 7, stage = '失败' WHERE id = 's1'");
  auto again = LoadTaskStateByID(repo_, "s1", "u1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->status, "failed");
  EXPECT_EQ(again->progress, 7);
  EXPECT_EQ(again->stage, "失败");
}

}  // namespace zolvex::repository
