/*
 * Exercises the task lists, the batched provider request id reads, the task log read and the scope
 * guard against a real SQLite database set up by the base fixture. Tests store rows through
 * helpers or raw SQL, call a read as user `u1`, and compare ids or fields with a worked-out
 * answer. Since lists are compared as ordered id vectors, a wrong order fails just as a missing
 * row does. Several expectations follow from how SQL treats nulls, blobs and equal times, so rows
 * are chosen to land on those cases. One test also hooks SQLite's trace to count the steps a query
 * takes.
 */
#include "store/repository/tasks/task_reads.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>

#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "store/repository/tasks/task_test_fixture.h"

namespace zolvex::repository {
namespace {

using namespace std::chrono_literals;
using model::Task;

class TaskReadsTest : public TaskStoreTest {
 protected:
  // An empty `project` makes a canvas outside any project, which the guard passes without a
  // project check. The ASSERT returns from this helper alone, so a failed insert marks the test
  // failed but its caller goes on.
  void PutCanvas(std::string id, std::string project, std::string user = "u1") {
    model::ZadavuProject c;
    c.id = std::move(id);
    c.user_id = std::move(user);
    c.project_id = std::move(project);
    c.title = "c";
    auto st = Create(repo_, c);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Keeps the order of the input, so an equality check on the result covers order and membership
  // together.
  static std::vector<std::string> Ids(const std::vector<Task>& tasks) {
    std::vector<std::string> out;
    for (const Task& t : tasks) out.push_back(t.id);
    return out;
  }
};

TEST_F(TaskReadsTest, ScopeGuardFollowsCanvasesToTheirProjects) {
  PutProject("p-active", "active");
  PutProject("p-archived", "archived");
  PutProject("p-draft", "draft");
  PutCanvas("c-free", "");
  PutCanvas("c-active", "p-active");
  PutCanvas("c-archived", "p-archived");
  PutCanvas("c-foreign", "", "u2");
  struct Case {
    const char* user;
    const char* scope;
    const Error* want;  // nullptr: passes
  };
  // A blank scope is answered before the user is looked at, so an empty user passes there but a
  // blank one fails with `c-free`. `c-foreign` belongs to `u2`: no canvas is found for `u1`, the
  // id is then tried as a project, and none is found either. `p-draft` shows that a status other
  // than active or archived counts as not active.
  const Case cases[] = {
      {"u1", "", nullptr},
      {"", "  ", nullptr},
      {"u1", "c-free", nullptr},
      {"u1", " c-active ", nullptr},
      {"u1", "p-active", nullptr},
      {"u1", "c-archived", &kErrTaskScopeArchived},
      {"u1", "p-archived", &kErrTaskScopeArchived},
      {"u1", "p-draft", &kErrTaskScopeNotActive},
      {"u1", "c-foreign", &kErrTaskScopeNotActive},
      {"u1", "nothing", &kErrTaskScopeNotActive},
      {" ", "c-free", &kErrTaskScopeNotActive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.scope);
    auto st = RequireTaskScopeActive(repo_, c.user, c.scope);
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Text();
    }
  }
  // A default Repository has no handle. The handle is checked ahead of the scope, so even the
  // blank scope that passes in the table above gives kErrInvalidDB here.
  EXPECT_TRUE(RequireTaskScopeActive(Repository{}, "u1", "c-free").error().Is(kErrInvalidDB));
  EXPECT_TRUE(RequireTaskScopeActiveTx(Repository{}, "u1", "").error().Is(kErrInvalidDB));
}

TEST_F(TaskReadsTest, ScopeGuardWritesNoUpdateTime) {
  PutProject("p", "active");
  PutCanvas("c", "p");
  // The guard takes its lock by setting `id` to itself, which is a write. Without the clock moving
  // on, an update time stamped by that write would equal the creation time and the counts below
  // could not tell.
  clock_.Advance(1h);
  ASSERT_TRUE(RequireTaskScopeActive(repo_, "u1", "c"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects WHERE updated_at = created_at"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects WHERE updated_at = created_at"), 1);
}

TEST_F(TaskReadsTest, TasksListNewestFirstWithLimitsAndFilters) {
  // 120 rows are more than the largest page, so a row count shows which limit was applied. Times
  // rise with the ids, one millisecond apart, which makes t1119 the newest.
  for (int i = 0; i < 120; ++i) Put(NewTask("t" + std::to_string(1000 + i), "queued", i * 1ms));
  struct Case {
    int limit;
    size_t rows;
  };
  // A limit out of range is replaced by the default, not moved to the nearest bound: 101 gives 50
  // rows, while 100 is taken as it is.
  for (Case c : {Case{0, 50}, Case{-1, 50}, Case{101, 50}, Case{100, 100}, Case{3, 3}}) {
    auto got = Tasks(repo_, "u1", c.limit, "", false);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), c.rows) << c.limit;
  }
  auto top = Tasks(repo_, "u1", 2, "  ", false);
  ASSERT_TRUE(top);
  EXPECT_EQ(Ids(*top), (std::vector<std::string>{"t1119", "t1118"}));
}

TEST_F(TaskReadsTest, ListsReturnOnlyTheSummaryColumns) {
  Task t = NewTask("t");
  // These three fields are stored but are not summary columns, so the list must hand them back at
  // their defaults. The fields set after them are summary columns and must come back as stored.
  t.lease_owner = "w1";
  t.client_operation_id = "op";
  t.text_draft = "draft";
  t.prompt = "prompt";
  t.attempts = 2;
  t.failure_diagnostics = model::TaskFailureDiagnostics{.summary = "s"};
  Put(t);
  auto got = Tasks(repo_, "u1", 10, "", false);
  ASSERT_TRUE(got && got->size() == 1);
  const Task& r = got->front();
  EXPECT_EQ(r.prompt, "prompt");
  EXPECT_EQ(r.attempts, 2);
  ASSERT_TRUE(r.failure_diagnostics.has_value());
  EXPECT_EQ(r.failure_diagnostics->summary, "s");
  EXPECT_EQ(r.created_at, t.created_at);
  EXPECT_EQ(r.lease_owner, "");
  EXPECT_FALSE(r.client_operation_id.has_value());
  EXPECT_EQ(r.text_draft, "");
}

TEST_F(TaskReadsTest, ActiveCandidatesLeaveOutSettledTasks) {
  struct Row {
    const char* id;
    std::string_view status;
    const char* type;
    std::optional<std::string> outcome;
    bool candidate;
  };
  // `failed-open` depends on the filter's IS NULL branch: NOT IN over a null outcome yields null,
  // which would drop the row. `queued` has type text and stays, because the type matters only once
  // a task has succeeded.
  const Row rows[] = {
      {"cancelled", "cancelled", "image", std::nullopt, false},
      {"failed-noresult", "failed", "image", "no_result", false},
      {"failed-unrec", "failed", "image", "unrecoverable", false},
      {"failed-open", "failed", "image", std::nullopt, true},
      {"failed-bind", "failed", "image", "zadavu_bind:x", true},
      {"text-done", "succeeded", "text", std::nullopt, false},
      {"ztext-done", "succeeded", "zadavu_text", std::nullopt, false},
      {"image-done", "succeeded", "image", std::nullopt, true},
      {"queued", "queued", "text", std::nullopt, true},
      {"running", "running", "image", std::nullopt, true},
  };
  std::vector<std::string> want;
  for (const Row& r : rows) {
    Task t = NewTask(r.id, r.status);
    t.type = r.type;
    t.recovery_outcome = r.outcome;
    Put(t);
    if (r.candidate) want.push_back(r.id);
  }
  std::sort(want.begin(), want.end(), std::greater<>());  // equal times: id descending
  auto got = Tasks(repo_, "u1", 100, "", true);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Ids(*got), want);
  // No cursor time asks for the first page, and limit 0 becomes 100, so this list must match the
  // one above row for row.
  auto page = ActiveCandidateTasksAfter(repo_, "u1", "", std::nullopt, "", 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(*page), want);
}

TEST_F(TaskReadsTest, KeysetPagingBreaksTiesByID) {
  Put(NewTask("a", "failed", -1s));
  Put(NewTask("b", "failed"));
  Put(NewTask("c", "cancelled"));
  Put(NewTask("d", "queued"));
  Task other = NewTask("e", "failed");
  other.project_id = "p2";
  Put(other);
  // Without a cursor time the cursor id is ignored, so `zzz` changes nothing. The matching rows e,
  // c and b share one instant and the page holds two, so the run is cut and its part on the page
  // is picked by id.
  auto first = TerminalTasksForUnreadableEvidenceAfter(repo_, "u1", "", std::nullopt, "zzz", 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(Ids(*first), (std::vector<std::string>{"e", "c"}));
  // The cursor is the shared instant with id `c`. Row b has the same time and a smaller id, and
  // row a is a second older, so both follow; e and c are not repeated.
  auto next = TerminalTasksForUnreadableEvidenceAfter(repo_, "u1", "", first->back().created_at,
                                                      first->back().id, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(Ids(*next), (std::vector<std::string>{"b", "a"}));
  auto project = TerminalTasksForUnreadableEvidenceAfter(repo_, "u1", " p2 ", std::nullopt, "", 0);
  ASSERT_TRUE(project);
  EXPECT_EQ(Ids(*project), (std::vector<std::string>{"e"}));
}

// Runs of tasks created at the same instant, stored in an order unlike
// their ids, with page ends falling inside and between the runs: every
// page, and every walk through the pages, comes newest first and by id
// descending within an instant, with nothing skipped or repeated.
TEST_F(TaskReadsTest, PagesOrderTiedTimesByIDAcrossPageEnds) {
  struct Row {
    const char* id;
    int age_ms;
  };
  // Limit 3 takes m and two of the three rows at -5; the fourth row read has the same time, so
  // that run is read again by id with a limit of 2, giving x and c. Limit 4 ends exactly where the
  // run ends, so the run is sorted in memory instead.
  const Row rows[] = {
      {"m", 0},   {"c", -5},  {"x", -5},  {"a", -5},  {"q", -9},  {"k", -12}, {"z", -12},
      {"b", -12}, {"n", -12}, {"y", -20}, {"d", -30}, {"w", -30}, {"e", -31}, {"f", -31},
  };
  for (const Row& r : rows) Put(NewTask(r.id, "queued", r.age_ms * 1ms));
  std::vector<Row> sorted(std::begin(rows), std::end(rows));
  std::stable_sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) {
    // The string_view makes this compare the text; two plain `const char*` would compare
    // addresses.
    return a.age_ms != b.age_ms ? a.age_ms > b.age_ms : std::string_view(a.id) > b.id;
  });
  std::vector<std::string> want;
  for (const Row& r : sorted) want.push_back(r.id);

  // Runs to one past the 14 rows, which covers a page that holds everything with no further row to
  // look at.
  for (int limit = 1; limit <= static_cast<int>(want.size()) + 1; ++limit) {
    const std::vector<std::string> head(want.begin(),
                                        want.begin() + std::min<size_t>(limit, want.size()));
    for (bool active : {false, true}) {
      auto got = Tasks(repo_, "u1", limit, "", active);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(Ids(*got), head) << "limit " << limit << (active ? " active" : "");
    }
    std::vector<std::string> walked;
    std::optional<TimePoint> cursor;
    std::string cursor_id;
    // At limit 1 the walk needs 14 full pages and an empty one, which is the 15 turns allowed
    // here. A cursor that failed to move on would end at this bound rather than loop forever.
    for (int pages = 0; pages <= static_cast<int>(want.size()); ++pages) {
      auto page = ActiveCandidateTasksAfter(repo_, "u1", "", cursor, cursor_id, limit);
      ASSERT_TRUE(page) << page.error().Text();
      for (const Task& t : *page) walked.push_back(t.id);
      // A short page is the last one. Leaving here also keeps `back()` below away from an empty
      // page, since a limit is at least 1.
      if (static_cast<int>(page->size()) < limit) break;
      cursor = page->back().created_at;
      cursor_id = page->back().id;
    }
    EXPECT_EQ(walked, want) << "pages of " << limit;
  }
}

// A later page starts its walk of the user's index at its cursor: the
// steps SQLite takes for it do not grow with the rows newer than the cursor.
TEST_F(TaskReadsTest, ALaterPageStartsAtItsCursor) {
  auto steps_after = [&](int newer) {
    std::vector<Task> older;
    for (int i = 0; i < 10; ++i) {
      // The old rows start 100 seconds back, while 500 new rows reach back only 499 ms, so every
      // new row is newer than the cursor.
      older.push_back(NewTask("old-" + std::to_string(i), "queued", -(100000 + i) * 1ms));
    }
    for (const Task& t : older) Put(t);
    for (int i = 0; i < newer; ++i) {
      Put(NewTask("new-" + std::to_string(newer) + "-" + std::to_string(i), "queued", -i * 1ms));
    }
    // Stays at -1 if the trace never fires, which the check that `few` is above zero would catch.
    int steps = -1;
    auto trace = [](unsigned event, void* out, void* p, void*) -> int {
      auto* stmt = static_cast<sqlite3_stmt*>(p);
      // The statement event comes as a statement starts, and its reset flag of 1 zeroes the
      // counter. The profile event comes as it finishes, and reads the steps of that run alone.
      if (event == SQLITE_TRACE_STMT) {
        sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
      } else {
        *static_cast<int*>(out) = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
      }
      return 0;
    };
    {
      // The trace is attached to the database connection, so it stays in force after this block
      // gives the session back for the list to use.
      auto session = db_->Acquire();
      EXPECT_TRUE(session);
      sqlite3_trace_v2(session->native(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, trace, &steps);
    }
    // The page after the first old row: the other nine.
    auto page = ActiveCandidateTasksAfter(repo_, "u1", "", older[0].created_at, older[0].id, 20);
    {
      auto session = db_->Acquire();
      EXPECT_TRUE(session);
      // The callback holds the address of the local `steps`, so it must be removed before the
      // lambda returns.
      sqlite3_trace_v2(session->native(), 0, nullptr, nullptr);
    }
    // EXPECT is used because ASSERT returns without a value, which a lambda returning int does not
    // allow; hence the separate test before the page is read.
    EXPECT_TRUE(page) << page.error().Text();
    if (page) {
      EXPECT_EQ(page->size(), 9u);
    }
    // Empties the table so that the second run can store the same `old-` ids and is measured
    // against its own rows only.
    Exec("DELETE FROM tasks");
    return steps;
  };
  const int few = steps_after(5);
  const int many = steps_after(500);
  EXPECT_GT(few, 0);
  // Exact equality is the point: a walk starting at the newest row would add steps for each of the
  // 495 extra rows.
  EXPECT_EQ(many, few);
}

// An id stored as a blob sorts after every text id in SQL, unlike its
// bytes: the page keeps SQL's order.
TEST_F(TaskReadsTest, PagesKeepTheDatabasesOrderForIDsStoredAsBlobs) {
  for (const char* id : {"b", "c", "a"}) Put(NewTask(id));
  Put(NewTask("old", "queued", -1s));
  ASSERT_TRUE(
      repo_.conn().Exec("UPDATE \"tasks\" SET \"id\" = CAST(\"id\" AS BLOB) WHERE "
                        "\"id\" = 'a'"));
  // From limit 2 on, the read takes in all three tied rows, meets the blob and leaves the whole
  // order to SQL. Limit 1 reads only two of them; if the blob is not among those, the tie crosses
  // the page end and the run is read again in SQL's order. Sorting by bytes would have put `a`
  // after `c` and `b`.
  for (int limit : {1, 2, 3, 4}) {
    auto got = Tasks(repo_, "u1", limit, "", false);
    ASSERT_TRUE(got) << got.error().Text();
    const std::vector<std::string> all = {"a", "c", "b", "old"};
    EXPECT_EQ(Ids(*got), std::vector<std::string>(all.begin(), all.begin() + limit)) << limit;
  }
}

TEST_F(TaskReadsTest, LatestProviderRequestIDsSkipFailedCreatesAndBlankIDs) {
  auto log = [&](std::string id, std::string task, std::string request, std::string status,
                 std::string kind, Duration age) {
    Exec(
        "INSERT INTO api_call_logs (id, user_id, task_id, provider_request_id, status, "
        "request_kind, created_at) VALUES (?, 'u1', ?, ?, ?, ?, ?)",
        {id, task, request, status, kind, clock_.Now() + age});
  };
  log("1", "t1", "create-1", "succeeded", "create", -3s);
  log("2", "t1", "poll-1", "succeeded", "poll", -2s);
  log("3", "t2", "create-2", "failed", "create", -1s);
  log("4", "t3", "older", "succeeded", "create", -2s);
  // Three spaces pass the SQL test against the empty string but trim to nothing, so the read goes
  // on to the older call of t3.
  log("5", "t3", "   ", "succeeded", "poll", -1s);
  // A failed call counts when its kind is something other than create; an empty kind, as in the
  // next row, is treated like a create.
  log("6", "t4", "cancel-4", "failed", "cancel", -1s);
  log("7", "t5", "failed-nokind", "failed", "", -1s);
  const std::vector<std::string> ids = {"t1", "t2", "t3", "t4", "t5"};
  auto got = LatestProviderRequestIDsForTasks(repo_, ids);
  ASSERT_TRUE(got) << got.error().Text();
  const std::map<std::string, std::string> want = {
      {"t1", "poll-1"}, {"t3", "older"}, {"t4", "cancel-4"}};
  EXPECT_EQ(*got, want);
  // An empty id list is answered before the connection is used, so a repository without a handle
  // does not matter here.
  EXPECT_TRUE(LatestProviderRequestIDsForTasks(Repository{}, {}).value().empty());
}

TEST_F(TaskReadsTest, TasksForUserReadsOnlyTheUsersListedRows) {
  Put(NewTask("a", "queued", 1ms));
  Put(NewTask("b", "running", 2ms));
  Put(NewTask("c", "queued", 3ms));
  Task foreign = NewTask("d", "queued", 4ms);
  foreign.user_id = "u2";
  Put(foreign);
  // `d` is another user's task and `nothing` does not exist. The ids go into an IN list, so naming
  // `a` twice still gives one row.
  auto got = TasksForUser(repo_, "u1", std::vector<std::string>{"c", "d", "nothing", "a", "a"});
  ASSERT_TRUE(got) << got.error().Text();
  // The statement has no ORDER BY, so the ids are sorted before they are compared.
  std::vector<std::string> ids = Ids(*got);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  for (const Task& t : *got) {
    auto one = TaskForUser(repo_, "u1", t.id);
    ASSERT_TRUE(one);
    EXPECT_EQ(t.status, one->status);
    EXPECT_EQ(t.input_json, one->input_json);
    EXPECT_EQ(t.created_at, one->created_at);
  }
  EXPECT_TRUE(TasksForUser(repo_, "u1", std::vector<std::string>{}).value().empty());
  EXPECT_FALSE(TasksForUser(Repository{}, "u1", std::vector<std::string>{"a"}));
}

// The batched read must answer, task by task, exactly what the one-task
// read answers, including its tie rule and calls stored without a time.
TEST_F(TaskReadsTest, NewestProviderRequestIDsAgreeWithTheOneTaskRead) {
  auto log = [&](std::string id, std::string task, std::string request, std::string status,
                 std::optional<std::string> kind, std::optional<Duration> age) {
    Exec(
        "INSERT INTO api_call_logs (id, user_id, task_id, provider_request_id, status, "
        "request_kind, created_at) VALUES (?, 'u1', ?, ?, ?, ?, ?)",
        {id, task, request, status, kind ? sqldb::Value(*kind) : sqldb::Value(),
         age ? sqldb::Value(clock_.Now() + *age) : sqldb::Value()});
  };
  log("1", "t1", "create-1", "succeeded", "create", -3s);
  log("2", "t1", "poll-1", "succeeded", "poll", -2s);
  log("3", "t2", "create-2", "failed", "create", -1s);
  log("4", "t3", "older", "succeeded", "create", -2s);
  // Here the newest call decides even when its id is blank: t3 answers with an empty string, where
  // LatestProviderRequestIDsForTasks falls back to `older`.
  log("5", "t3", "   ", "succeeded", "poll", -1s);
  log("6", "t4", "cancel-4", "failed", "cancel", -1s);
  log("7", "t5", "failed-nokind", "failed", "", -1s);
  // With a null kind the comparisons to '' and 'create' are null, and so is the whole condition
  // for a failed call. The row drops out and the older successful call answers for t6.
  log("8", "t6", "null-kind", "failed", std::nullopt, -1s);
  log("9", "t6", "ok-null-kind", "succeeded", std::nullopt, -2s);
  // Two calls at one instant: the first by id counts, inserted second.
  log("b", "t7", "tie-b", "succeeded", "poll", -1s);
  log("a", "t7", "tie-a", "succeeded", "poll", -1s);
  log("c", "t7", " earlier ", "succeeded", "poll", -5s);
  // Calls without a time count only when no call has one.
  log("d", "t8", "untimed-d", "succeeded", "poll", std::nullopt);
  log("e", "t8", "timed", "succeeded", "poll", -9s);
  // MAX over only null times is null, and the query compares with IS, which matches null to null.
  // Both calls of t9 therefore qualify, and the smallest id, `f`, wins.
  log("g", "t9", "untimed-g", "succeeded", "poll", std::nullopt);
  log("f", "t9", "untimed-f", "succeeded", "poll", std::nullopt);
  // t9 is listed twice to show that grouping folds repeated ids into one answer; `none` has no
  // calls at all.
  const std::vector<std::string> ids = {"t1", "t2", "t3", "t4", "t5",  "t6",
                                        "t7", "t8", "t9", "t9", "none"};
  auto got = NewestProviderRequestIDs(repo_, ids);
  ASSERT_TRUE(got) << got.error().Text();
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto one = LatestProviderRequestIDForTask(repo_, id);
    auto it = got->find(id);
    if (!one) {
      EXPECT_TRUE(one.error().Is(kErrNotFound));
      EXPECT_EQ(it, got->end());
    } else {
      ASSERT_NE(it, got->end());
      EXPECT_EQ(it->second, *one);
    }
  }
  // The loop would still hold if both reads changed in the same way; this map fixes the answers
  // themselves.
  const std::map<std::string, std::string> want = {
      {"t1", "poll-1"}, {"t3", ""},      {"t4", "cancel-4"}, {"t6", "ok-null-kind"},
      {"t7", "tie-a"},  {"t8", "timed"}, {"t9", "untimed-f"}};
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(NewestProviderRequestIDs(repo_, std::vector<std::string>{}).value().empty());
}

TEST_F(TaskReadsTest, WorkflowTasksAndLogsComeOldestFirst) {
  Task a = NewTask("a", "succeeded");
  a.project_id = "p";
  // Both tasks have the same creation time and `a` is stored first, but `b` completes a second
  // earlier, so only the completion time can put it in front.
  a.completed_at = clock_.Now() + 2s;
  Task b = NewTask("b", "succeeded");
  b.project_id = "p";
  b.completed_at = clock_.Now() + 1s;
  Task c = NewTask("c", "failed");
  c.project_id = "p";
  Put(a);
  Put(b);
  Put(c);
  auto got = SuccessfulWorkflowTasksForProject(repo_, "u1", "p");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"b", "a"}));

  // The later line is stored first, so insertion order would give the wrong answer.
  for (int i : {2, 1}) {
    model::TaskLog l;
    l.id = "l" + std::to_string(i);
    l.user_id = "u1";
    l.task_id = "a";
    l.message = "m" + std::to_string(i);
    l.created_at = clock_.Now() + i * 1s;
    ASSERT_TRUE(Create(repo_, l));
  }
  auto logs = TaskLogs(repo_, "u1", "a");
  ASSERT_TRUE(logs) << logs.error().Text();
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].message, "m1");
  // The log query filters by user as well as task, so another user's read of the same task id
  // gives an empty list, not an error.
  EXPECT_TRUE(TaskLogs(repo_, "u2", "a").value().empty());
}

}  // namespace
}  // namespace zolvex::repository
