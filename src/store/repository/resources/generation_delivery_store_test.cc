/*
 * Runs the delivery functions against a SQLite store and checks the rows they leave. Tasks are put
 * in with raw SQL, so the state before a call does not depend on the code under test. Delivery
 * items come from a builder whose ids depend on the index alone, which lets two users collide on
 * purpose. The canvas failure tests follow one cycle: a failed task leaves an owed row, reading a
 * page claims it, settling drops it while it is still claimed, and a relevant change in between
 * takes the claim away.
 */
#include "store/repository/resources/generation_delivery_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "store/repository/core/test_store.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {
namespace {

using std::chrono::seconds;

// The text helpers return marker words in angle brackets instead of failing, so a missing row or a
// NULL shows up in the comparison that expected something else.
class GenerationDeliveryStoreTest : public StoreTest {
 protected:
  // The user goes into no id: Item(0, "u2") and Item(0) both name asset0, v0, rep0 and r0 under
  // different owners. All items share task t1, so the role has to carry the index, as a second
  // representation with the same task and role would be taken for the first.
  GenerationDeliveryItem Item(int index, const std::string& user = "u1") {
    GenerationDeliveryItem item;
    const std::string n = std::to_string(index);
    item.result.id = "r" + n;
    item.result.user_id = user;
    item.result.task_id = "t1";
    item.result.kind = "generation_output";
    item.result.url = "/files/" + n;
    item.result.created_at = clock_.Now();
    model::Asset a;
    a.id = "asset" + n;
    a.user_id = user;
    a.kind = "image";
    item.asset = a;
    model::AssetVersion v;
    v.id = "v" + n;
    v.asset_id = a.id;
    v.version = 1;
    item.version = v;
    model::AssetRepresentation rep;
    rep.id = "rep" + n;
    rep.task_id = "t1";
    rep.asset_version_id = v.id;
    rep.role = "output:" + n;
    item.representation = rep;
    return item;
  }
  int64_t Rows(const char* table) { return Count(fmt::format("SELECT COUNT(*) FROM {}", table)); }
  // Tasks belong to u1 and hold the input in-1, which the guarded writes are tested against. The
  // default result {} counts as a result; an empty one makes a succeeded task with nothing to
  // deliver.
  void AddTask(const std::string& id, const std::string& status, const std::string& type = "",
               const std::string& project = "", const std::string& result = "{}") {
    Exec(
        "INSERT INTO tasks (id, user_id, status, type, project_id, result_json, input_json) "
        "VALUES (?, 'u1', ?, ?, ?, ?, 'in-1')",
        {id, status, type, project, result});
  }
  // SQLite's steps of every statement `run` makes on the store.
  int Steps(const std::function<void()>& run) {
    int steps = 0;
    // SQLite takes a plain function pointer here, so the lambda captures nothing and reaches the
    // counter through the context pointer.
    auto trace = [](unsigned event, void* out, void* p, void*) -> int {
      auto* stmt = static_cast<sqlite3_stmt*>(p);
      if (event == SQLITE_TRACE_STMT) {
        // The last argument 1 zeroes the statement's counter as it starts. A prepared statement
        // that is reused keeps adding to it, so steps of an earlier run would otherwise be counted
        // again.
        sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
      } else {
        *static_cast<int*>(out) += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
      }
      return 0;
    };
    {
      // The session is given back before run is called, since run acquires its own; the trace
      // stays set on the connection meanwhile.
      auto session = db_->Acquire();
      EXPECT_TRUE(session);
      sqlite3_trace_v2(session->native(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, trace, &steps);
    }
    run();
    {
      auto session = db_->Acquire();
      EXPECT_TRUE(session);
      // The trace holds a pointer to the local counter, so it must be taken off before this
      // function returns.
      sqlite3_trace_v2(session->native(), 0, nullptr, nullptr);
    }
    return steps;
  }
  // The failures still owed to their canvas, as "task" or "task*" for a
  // claimed one, sorted.
  std::string Owed() {
    auto v = db_->QueryValue(
        "SELECT COALESCE(group_concat(o, ' '), '') FROM (SELECT task_id || CASE WHEN claimed = 1 "
        "THEN '*' ELSE '' END AS o FROM zadavu_failure_owed ORDER BY task_id)");
    return v && *v ? (*v)->AsText() : "<none>";
  }
  // Not a plain read: the rows behind the page become claimed, so a call also changes what Owed
  // shows. The limit 0 asks for the default page of 64.
  std::vector<std::string> FailedPage(std::string_view after = "", int limit = 0) {
    auto page = FailedZadavuGenerationTasks(repo_, after, limit);
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> ids;
    if (page) {
      for (const auto& t : *page) ids.push_back(t.id);
    }
    return ids;
  }
  // The column name is pasted into the SQL because SQLite binds values, not identifiers.
  std::string TaskColumn(const std::string& column, const std::string& id) {
    auto v = db_->QueryValue(fmt::format("SELECT {} FROM tasks WHERE id = ?", column), {id});
    return v && *v ? ((*v)->is_null() ? "<null>" : (*v)->AsText()) : "<none>";
  }
};

TEST_F(GenerationDeliveryStoreTest, RepeatedDeliveryLandsOnTheSameRows) {
  GenerationDeliveryItem item = Item(0);
  ASSERT_TRUE(CommitOwnedGenerationDelivery(repo_, item));
  const TimePoint first = clock_.Now();
  // The clock moves so that the creation time kept from the first delivery differs from the one
  // the repeat brings.
  clock_.Advance(seconds(10));
  item.result.url = "/files/new";
  item.result.payload = "changed";
  item.result.created_at = clock_.Now();
  item.asset->title = "ignored on repeat";
  item.representation->id = "rep-new-id";  // same task and role
  ASSERT_TRUE(CommitOwnedGenerationDelivery(repo_, item));
  for (const char* t : {"assets", "asset_versions", "asset_representations", "results"}) {
    EXPECT_EQ(Rows(t), 1) << t;
  }
  auto results = GenerationOutputResults(repo_, "t1");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().url, "/files/new");
  EXPECT_EQ(results->front().payload, "changed");
  // The repeat replaces the url and payload of the result but keeps its creation time, so a
  // delivery resumed after a crash does not move the result in time.
  EXPECT_EQ(results->front().created_at, first);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE title = ''"), 1);
}

TEST_F(GenerationDeliveryStoreTest, AnotherUsersAssetOrResultIsNeverTakenOver) {
  ASSERT_TRUE(CommitOwnedGenerationDelivery(repo_, Item(0, "u2")));
  GenerationDeliveryItem mine = Item(0);
  // Everything but the asset id is made distinct, so the asset is the one thing that can be
  // refused.
  mine.version->id = "v-mine";
  mine.representation->id = "rep-mine";
  mine.representation->role = "output:mine";
  mine.result.id = "r-mine";
  Status st = CommitOwnedGenerationDelivery(repo_, mine);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrAssetOwnedByOtherUser));
  // The call has no transaction of its own to undo writes, so these counts show that the owner is
  // checked before the version, the representation or the result is written.
  EXPECT_EQ(Rows("asset_versions"), 1);
  EXPECT_EQ(Rows("asset_representations"), 1);
  EXPECT_EQ(Rows("results"), 1);

  // Without an asset the first check does not apply, and the refusal has to come from the result
  // id.
  GenerationDeliveryItem result_only;
  result_only.result = Item(0).result;  // r0, stored for u2
  st = CommitOwnedGenerationDelivery(repo_, result_only);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrResultOwnedByOtherUser));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM results WHERE user_id = 'u2'"), 1);
}

TEST_F(GenerationDeliveryStoreTest, ListIsStoredWholeOrNotAtAll) {
  ASSERT_TRUE(UpsertGenerationDelivery(repo_, {}));
  ASSERT_TRUE(CommitOwnedGenerationDelivery(repo_, Item(9, "u2")));
  GenerationDeliveryItem bad = Item(1);
  // asset9 belongs to u2, so the second of three items fails after Item(0) was written. The counts
  // of 1 below are u2's own rows: Item(0) was rolled back. The good list then adds three results
  // to that one, giving 4.
  bad.asset->id = "asset9";
  Status st = UpsertGenerationDelivery(repo_, {Item(0), bad, Item(2)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrAssetOwnedByOtherUser));
  EXPECT_EQ(Rows("results"), 1);
  EXPECT_EQ(Rows("assets"), 1);
  ASSERT_TRUE(UpsertGenerationDelivery(repo_, {Item(0), Item(1), Item(2)}));
  EXPECT_EQ(Rows("results"), 4);
}

TEST_F(GenerationDeliveryStoreTest, ResultsAreReadByTaskInOrder) {
  auto none = GenerationOutputResultsForTasks(repo_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // r2 goes in before r1, and b is asked for before a, so neither insertion nor request order
  // gives the expected r3, r1, r2. r4 is of another kind and stays out.
  for (auto [id, task, kind] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"r2", "b", "generation_output"},
           {"r1", "b", "generation_output"},
           {"r3", "a", "generation_output"},
           {"r4", "a", "zadavu_ops"},
           {"r5", "c", "generation_output"}}) {
    Exec("INSERT INTO results (id, user_id, task_id, kind) VALUES (?, 'u1', ?, ?)",
         {id, task, kind});
  }
  auto rows = GenerationOutputResultsForTasks(repo_, {"b", "a"});
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r3", "r1", "r2"}));
  // A task named twice is read once; one without rows adds none.
  auto again = GenerationOutputResultsForTasks(repo_, {"b", "missing", "a", "b", "c", "a"});
  ASSERT_TRUE(again);
  ids.clear();
  for (const auto& r : *again) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r3", "r1", "r2", "r5"}));
  auto one = GenerationOutputResults(repo_, "b");
  ASSERT_TRUE(one);
  ids.clear();
  for (const auto& r : *one) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(GenerationDeliveryStoreTest, PagesOfSucceededAndFailedCanvasTasks) {
  // The ids run from s00 to s65, two more than a default page, and are padded because the paging
  // compares them as text. After s63 just s64 and s65 remain.
  for (int i = 0; i < 66; ++i) AddTask(fmt::format("s{:02}", i), "succeeded");
  AddTask("s-no-result", "succeeded", "", "", "");
  AddTask("f1", "failed", "zadavu_image", "p1");
  AddTask("f2", "cancelled", "zadavu_video", "p1");
  AddTask("f3", "failed", "zadavu_text", "p1");
  AddTask("f4", "failed", "zadavu_audio", "");
  AddTask("f5", "running", "zadavu_audio", "p1");
  auto page = SucceededTasksForDelivery(repo_, "", 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 64u);
  auto rest = SucceededTasksForDelivery(repo_, "s63", -3);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ(rest->back().id, "s65");
  // f3 is a text task, f4 has no canvas and f5 is still running, so none of them is owed. Later
  // calls return f1 and f2 again although this one claimed them.
  EXPECT_EQ(FailedPage(), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(FailedPage("", 1), (std::vector<std::string>{"f1"}));
  EXPECT_EQ(FailedPage("f1", 1), (std::vector<std::string>{"f2"}));
}

// An idle workspace with a year of failures already written into their
// canvases: the write-back starts from the failures still owed, so the
// steps of its selection do not grow with the ones written back.
TEST_F(GenerationDeliveryStoreTest, FailedCanvasSelectionDoesNotReadWrittenBackFailures) {
  auto steps_beside = [&](int written_back) {
    // The tasks are made anew for each measurement, so both have the same single owed task and
    // differ in the finished ones alone.
    Exec("DELETE FROM tasks");
    AddTask("owed", "failed", "zadavu_image", "p1");
    // The generated rows mix both end states, the three media types and 40 canvases: i = 6 gives a
    // failed image task in p6, i = 7 a cancelled video task in p7.
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(written_back) +
         ") INSERT INTO tasks (id, user_id, status, type, project_id, error) SELECT 'done-' || i, "
         "'u1', CASE WHEN i % 2 = 0 THEN 'failed' ELSE 'cancelled' END, CASE i % 3 WHEN 0 THEN "
         "'zadavu_image' WHEN 1 THEN 'zadavu_video' ELSE 'zadavu_audio' END, 'p' || (i % 40), "
         "'上游服务超时' FROM n");
    // Their write-backs are done (the store of a program without the rows
    // has nothing to drop, and its selection reads them all).
    (void)db_->Exec("DELETE FROM zadavu_failure_owed WHERE task_id <> 'owed'");
    std::vector<std::string> page;
    const int steps = Steps([&] { page = FailedPage(); });
    EXPECT_EQ(page, std::vector<std::string>{"owed"}) << written_back << " written back";
    return steps;
  };
  const int few = steps_beside(12);
  // A count of zero would mean the trace saw no statement, and the equality below would then hold
  // without proving anything.
  EXPECT_GT(few, 0);
  // Steps are compared exactly because, unlike elapsed time, they do not vary with the load of the
  // machine.
  EXPECT_EQ(steps_beside(3000), few);
}

// Nothing owed is one look at an empty table: no write, no task read.
TEST_F(GenerationDeliveryStoreTest, NothingOwedReadsNoTask) {
  AddTask("f1", "failed", "zadavu_image", "p1");
  // f1 stays failed, so an empty page shows that the selection goes by the owed rows and not by
  // the task's status.
  Exec("DELETE FROM zadavu_failure_owed");
  const int64_t changes = Count("SELECT total_changes()");
  EXPECT_TRUE(FailedPage().empty());
  EXPECT_EQ(Count("SELECT total_changes()"), changes);
}

// The rows are worked out again by every write that changes what the
// write-back writes or what the outcome reads, on each of the tables,
// and by nothing else.
TEST_F(GenerationDeliveryStoreTest, OwedFailuresFollowTheWritesThatChangeThem) {
  AddTask("a", "failed", "zadavu_image", "p1");
  struct Step {
    const char* name;
    const char* sql;
    const char* owed;  // after the step, from no row
  };
  // The owed rows are cleared before a step but the tasks are not, so the order matters: ra must
  // exist before its state changes, and the retry leaves a queued, which is why the evidence after
  // it adds nothing until a fails again. The second step writes columns that do count, with the
  // values they already have, so a changed value is needed and not just a named column.
  const Step steps[] = {
      {"a lease and a poll time",
       "UPDATE tasks SET lease_owner = 'w', next_poll_at = 'x', "
       "updated_at = 'y', progress = 3 WHERE id = 'a'",
       ""},
      {"the same values written again",
       "UPDATE tasks SET status = status, error = error, "
       "recovery_outcome = recovery_outcome WHERE id = 'a'",
       ""},
      {"a provider cancel status",
       "UPDATE tasks SET provider_cancel_status = 'cancelled' WHERE "
       "id = 'a'",
       "a"},
      {"a recovery's end", "UPDATE tasks SET recovery_outcome = 'no_result' WHERE id = 'a'", "a"},
      {"a settlement", "UPDATE tasks SET nolt_billing_state = 'refunded' WHERE id = 'a'", "a"},
      {"its error text", "UPDATE tasks SET error = '内容未通过审核' WHERE id = 'a'", "a"},
      {"a route attempt",
       "INSERT INTO route_attempts (id, task_id, route_run, attempt_number, "
       "dispatch_state) VALUES ('ra', 'a', 0, 1, 'accepted')",
       "a"},
      {"its dispatch state",
       "UPDATE route_attempts SET dispatch_state = 'submission_unknown' "
       "WHERE id = 'ra'",
       "a"},
      {"its end time alone", "UPDATE route_attempts SET completed_at = 'z' WHERE id = 'ra'", ""},
      {"a query in the call log",
       "INSERT INTO api_call_logs (id, user_id, task_id, capability, "
       "request_kind, method) VALUES ('l1', 'u1', 'a', 'image', 'query', 'GET')",
       ""},
      {"a create receipt",
       "INSERT INTO api_call_logs (id, user_id, task_id, capability, "
       "request_kind, method) VALUES ('l2', 'u1', 'a', 'image', 'create', 'POST')",
       "a"},
      {"an image submission",
       "INSERT INTO image_submissions (attempt_id, task_id, user_id, "
       "response_accepted) VALUES ('ra', 'a', 'u1', 1)",
       "a"},
      {"a kept create",
       "INSERT INTO managed_legacy_creates (attempt_id, task_id, created_at) "
       "VALUES ('ra', 'a', '2026-01-01 00:00:00+00:00')",
       "a"},
      {"a retry", "UPDATE tasks SET status = 'queued' WHERE id = 'a'", ""},
      {"the retry's evidence",
       "UPDATE route_attempts SET dispatch_state = 'accepted' WHERE id = "
       "'ra'",
       ""},
      {"the retry failed", "UPDATE tasks SET status = 'failed' WHERE id = 'a'", "a"},
      {"a text task",
       "INSERT INTO tasks (id, user_id, status, type, project_id) VALUES ('t', "
       "'u1', 'failed', 'zadavu_text', 'p1')",
       ""},
      {"no canvas",
       "INSERT INTO tasks (id, user_id, status, type, project_id) VALUES ('n', "
       "'u1', 'failed', 'zadavu_image', '')",
       ""},
      {"a cancelled video",
       "INSERT INTO tasks (id, user_id, status, type, project_id) VALUES "
       "('v', 'u1', 'cancelled', 'zadavu_video', 'p1')",
       "v"},
      {"a task deleted", "DELETE FROM tasks WHERE id = 'a'", ""},
  };
  for (const Step& step : steps) {
    Exec("DELETE FROM zadavu_failure_owed");
    Exec(step.sql);
    // No name carries a star here, so a row written by a change also has to be unclaimed.
    EXPECT_EQ(Owed(), step.owed) << step.name;
  }
}

// A change written between the claim and the drop keeps the row owed; a
// row the write-back claimed and wrote goes, whoever else is owed.
TEST_F(GenerationDeliveryStoreTest, OnlyClaimedUnchangedFailuresAreSettled) {
  AddTask("a", "failed", "zadavu_image", "p1");
  AddTask("b", "failed", "zadavu_image", "p1");
  AddTask("c", "cancelled", "zadavu_audio", "p2");
  // The limit of 2 leaves c unclaimed, since a claim covers just the page that was read.
  EXPECT_EQ(FailedPage("", 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Owed(), "a* b* c");
  // b changes while its canvas is written; a writer's OR IGNORE does not
  // keep the claim.
  Exec("UPDATE OR IGNORE tasks SET provider_cancel_status = 'cancelled' WHERE id = 'b'");
  // In SQLite the conflict clause of a writing statement overrides those inside the triggers it
  // fires, so a trigger relying on OR REPLACE would have left b claimed here.
  EXPECT_EQ(Owed(), "a* b c");
  // All three are named but a alone goes: b lost its claim to the change and c never had one.
  ASSERT_TRUE(SettleZadavuFailureWriteBacks(repo_, {"a", "b", "c"}));
  EXPECT_EQ(Owed(), "b c");
  // A claimed row that was never settled (a killed program) is read again.
  EXPECT_EQ(FailedPage(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(FailedPage(), (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(SettleZadavuFailureWriteBacks(repo_, {"b", "c"}));
  EXPECT_EQ(Owed(), "");
  EXPECT_TRUE(FailedPage().empty());
}

TEST_F(GenerationDeliveryStoreTest, BindRecoveryOutcomeReplacesOnlyItsOwn) {
  AddTask("t1", "succeeded");
  AddTask("t2", "succeeded");
  AddTask("t3", "failed");
  Exec("UPDATE tasks SET recovery_outcome = 'unrecoverable' WHERE id = 't2'");
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u1", "t1", "zadavu_bind:1"));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t1"), "zadavu_bind:1");
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u1", "t1", "zadavu_bind:2"));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t1"), "zadavu_bind:2");
  // A clear by another user matches no row and still succeeds, so the column has to be read to see
  // that nothing changed.
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u2", "t1", std::nullopt));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t1"), "zadavu_bind:2");
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u1", "t1", std::nullopt));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t1"), "<null>");
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u1", "t2", "zadavu_bind:1"));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t2"), "unrecoverable");
  // t3 has no outcome that could be in the way; it is left alone because it failed.
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u1", "t3", "zadavu_bind:1"));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t3"), "<null>");

  Status st = UpdateZadavuBindRecovery(Repository{}, "u1", "t1", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrInvalidDB));
}

TEST_F(GenerationDeliveryStoreTest, StageWritesAreGuarded) {
  AddTask("t1", "succeeded");
  AddTask("t2", "failed");
  ASSERT_TRUE(SetGenerationDeliveryStage(repo_, "u1", "t1", "delivery_paused"));
  EXPECT_EQ(TaskColumn("stage", "t1"), "delivery_paused");
  struct Case {
    std::string user, task, expected;
  };
  // Each case breaks one condition: the owner, the succeeded status, the expected input and the
  // task id. They run before the valid call, while t1 still holds in-1.
  for (const Case& c : std::vector<Case>{{"u2", "t1", "in-1"},
                                         {"u1", "t2", "in-1"},
                                         {"u1", "t1", "in-stale"},
                                         {"u1", "nope", "in-1"}}) {
    Status st = FinishGenerationDelivery(repo_, c.user, c.task, c.expected, "in-2");
    ASSERT_FALSE(st) << c.user << c.task << c.expected;
    EXPECT_TRUE(st.error().Is(kErrTaskStateChanged));
  }
  EXPECT_EQ(TaskColumn("input_json", "t1"), "in-1");
  Status lost = SetGenerationDeliveryStage(repo_, "u1", "t2", "生成完成");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(kErrTaskStateChanged));

  // An empty new input is stored as given and not read as "keep the old one".
  ASSERT_TRUE(FinishGenerationDelivery(repo_, "u1", "t1", "in-1", ""));
  EXPECT_EQ(TaskColumn("stage", "t1"), "生成完成");
  EXPECT_EQ(TaskColumn("input_json", "t1"), "");
}

}  // namespace
}  // namespace zolvex::repository
