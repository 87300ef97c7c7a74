/*
 * Seeds tasks, turns, log lines, provider calls and media, runs the diagnostic reads over them and
 * compares the ids and fields that come back. Most tests place their rows by offset from a
 * one-hour window that the fixture takes from the test clock; the edge test sets a window of its
 * own with fixed dates. Rows are written through the record layer, or as raw SQL where a test
 * needs a stored text the models would not produce. Bodies, documents and prompts are seeded
 * non-empty, so an empty field in a result proves that its column was not read.
 */
#include "store/repository/tasks/diagnostic_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/kernel/time_text.h"
#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class DiagnosticStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The window is one hour long with both ends inside it. The tests write times as from_ plus
    // minutes for rows inside and from_ minus hours for rows outside.
    from_ = clock_.Now();
    to_ = from_ + hours(1);
  }
  // Returns void because ASSERT_TRUE needs that. A failed insert ends this helper but not the
  // calling test, which goes on with the row absent.
  void AddTask(std::string id, TimePoint created, TimePoint updated, std::string project = "p1",
               std::string user = "u1") {
    model::Task t;
    t.id = std::move(id);
    t.user_id = std::move(user);
    t.project_id = std::move(project);
    t.status = "succeeded";
    t.input_json = "{}";
    t.created_at = created;
    t.updated_at = updated;
    auto st = sqldb::Insert(*db_, t);
    ASSERT_TRUE(st) << st.error().Text();
  }
  TimePoint from_, to_;
};

// A task belongs to the window when its last update falls in it, even if it was created hours
// earlier; "outside" has both times before the window.
TEST_F(DiagnosticStoreTest, TasksByWindowTaskAndProject) {
  AddTask("early-updated-inside", from_ - hours(5), from_ + minutes(10));
  AddTask("inside", from_ + minutes(5), from_ + minutes(5));
  AddTask("outside", from_ - hours(5), from_ - hours(4));
  AddTask("other-project", from_ + minutes(1), from_ + minutes(1), "p2");
  AddTask("stranger", from_ + minutes(1), from_ + minutes(1), "p1", "u2");
  // Stored in +08:00: the text sorts after the window's end, the instant
  // lies inside it.
  std::string local = FormatDbTime(from_ + minutes(10) + hours(8));
  // The text ends in a six-character UTC offset. Naming +08:00 there takes back the eight hours
  // added above, so the instant is again from_ plus 10 minutes.
  local.replace(local.size() - 6, 6, "+08:00");
  Exec(
      "INSERT INTO tasks (id, user_id, project_id, status, created_at, updated_at)"
      " VALUES ('offset', 'u1', 'p1', 'queued', ?, ?)",
      {local, local});

  auto ids = [](const std::vector<model::Task>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.id);
    return out;
  };
  // Expected ids stand in returned order, latest update first. "offset" and "early-updated-inside"
  // share minute 10, where the greater id leads; "inside" follows at minute 5 and "other-project"
  // at minute 1. The padded " outside " is trimmed and found although it lies before the window
  // and in p1, not p2: a task id overrides both filters. It does not override the user, so
  // "stranger" yields nothing.
  struct Case {
    std::string task, project;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"offset", "early-updated-inside", "inside", "other-project"}},
      {"", " p1 ", {"offset", "early-updated-inside", "inside"}},
      {" outside ", "p2", {"outside"}},
      {"stranger", "", {}},
  };
  for (const Case& tc : cases) {
    auto r = DiagnosticTasks(repo_, "u1", from_, to_, tc.task, tc.project);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ids(*r), tc.want) << tc.task << "/" << tc.project;
  }
}

TEST_F(DiagnosticStoreTest, TasksAreBoundedAndOrderedByLatestChange) {
  for (int i = 0; i < 150; ++i) {
    char id[8];
    // Zero padding makes text order equal number order, which the tie-break on id relies on.
    std::snprintf(id, sizeof id, "t%03d", i);
    TimePoint at = from_ + std::chrono::seconds(i / 2);  // pairs share a time
    AddTask(id, at, at);
  }
  auto r = DiagnosticTasks(repo_, "u1", from_, to_, "", "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 101u);
  EXPECT_EQ((*r)[0].id, "t149");
  EXPECT_EQ((*r)[1].id, "t148");
  // The 101 rows run from t149 down to t049. t049 and t048 both stand at second 24, so the cut
  // falls inside a pair and the id order decides which of the two is kept.
  EXPECT_EQ((*r)[100].id, "t049");
  EXPECT_EQ((*r)[0].input_json, "{}");
}

TEST_F(DiagnosticStoreTest, TurnsByCanvasAndAssociatedTask) {
  // The task list is written by a separate UPDATE as raw text, so that values which are not a JSON
  // list can be stored too.
  auto add = [&](std::string id, std::string canvas, std::string tasks, TimePoint at) {
    model::AssistantTurn t;
    t.turn_id = id;
    t.user_id = "u1";
    t.zadavu_id = std::move(canvas);
    t.document = "secret snapshot";
    t.created_at = at;
    t.updated_at = at;
    ASSERT_TRUE(sqldb::Insert(*db_, t));
    Exec("UPDATE assistant_turns SET associated_task_ids = ? WHERE turn_id = ?", {tasks, id});
  };
  add("a", "z1", R"(["t1","t2"])", from_ + minutes(1));
  // A list that does not parse must neither fail the read nor match a task; the turn still shows
  // up when no task is asked for.
  add("b", "z1", "not json", from_ + minutes(2));
  add("c", "z2", R"(["t1"])", from_ + minutes(3));
  // A bare JSON string is not a list, so this turn must not match t1 although the text holds that
  // id.
  add("d", "z1", R"("t1")", from_ + minutes(4));
  add("e", "z1", R"(["t1"])", from_ - hours(2));

  auto ids = [&](std::string canvas, std::string task) {
    std::vector<std::string> out;
    auto r = DiagnosticAssistantTurns(repo_, "u1", from_, to_, canvas, task);
    EXPECT_TRUE(r) << r.error().Text();
    for (const auto& t : *r) {
      EXPECT_EQ(t.document, "");
      out.push_back(t.turn_id);
    }
    return out;
  };
  EXPECT_EQ(ids("", ""), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(ids("z1", ""), (std::vector<std::string>{"d", "b", "a"}));
  // b and d drop out for their malformed lists, and e because it lies two hours before the window.
  EXPECT_EQ(ids("", "t1"), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ids("z1", "t2"), std::vector<std::string>{"a"});
  // Turn reads do not trim the task id: " t2" finds nothing where "t2" finds a. Task and log reads
  // do trim theirs.
  EXPECT_EQ(ids("z1", " t2"), std::vector<std::string>{});
}

TEST_F(DiagnosticStoreTest, LogsByWindowAndProjectWithoutBodies) {
  AddTask("t1", from_ - hours(3), from_ + minutes(1), "p1");
  AddTask("t2", from_, from_, "p2");
  // Writes a log line and a provider call with the same id, task and time, so both reads can be
  // checked against one set of rows.
  auto log = [&](std::string id, std::string task, TimePoint at) {
    model::TaskLog l;
    l.id = id;
    l.user_id = "u1";
    l.task_id = task;
    l.message = "m";
    l.created_at = at;
    ASSERT_TRUE(sqldb::Insert(*db_, l));
    model::ApiCallLog c;
    c.id = id;
    c.user_id = "u1";
    c.task_id = task;
    c.request_body = "request body";
    c.response_body = "response body";
    c.path = "/v1/images";
    c.created_at = at;
    ASSERT_TRUE(sqldb::Insert(*db_, c));
  };
  log("l1", "t1", from_ - hours(2));  // before the window, its task is inside
  log("l2", "t1", from_ + minutes(2));
  log("l3", "t2", from_ + minutes(3));

  auto logs = DiagnosticTaskLogs(repo_, "u1", from_, to_, "", "");
  ASSERT_TRUE(logs) << logs.error().Text();
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].id, "l3");
  EXPECT_EQ((*logs)[0].message, "m");
  // The log lines are given no project here, so the filter has to go through their task: t1 is in
  // p1, t2 in p2.
  auto by_project = DiagnosticTaskLogs(repo_, "u1", from_, to_, "", "p1");
  ASSERT_EQ(by_project->size(), 1u);
  EXPECT_EQ(by_project->front().id, "l2");
  // Both lines of t1 come back, l1 from before the window included, and the mismatched project p2
  // is ignored.
  EXPECT_EQ(DiagnosticTaskLogs(repo_, "u1", from_, to_, " t1 ", "p2")->size(), 2u);

  auto calls = DiagnosticAPICallLogs(repo_, "u1", from_, to_, "t1", "");
  ASSERT_TRUE(calls) << calls.error().Text();
  ASSERT_EQ(calls->size(), 2u);
  for (const auto& c : *calls) {
    EXPECT_EQ(c.path, "/v1/images");
    EXPECT_EQ(c.request_body, "");
    EXPECT_EQ(c.response_body, "");
  }
}

// The window is read through a range of the stored texts before the
// instants are compared: a time stored in another offset, or with a "T" and
// "Z", is still found by its instant at both ends of the window, and one
// millisecond outside it is not.
TEST_F(DiagnosticStoreTest, WindowEdgesByInstantInAnyStoredOffset) {
  // A window that starts just after midnight and ends just before one, so
  // that the far offsets are stored on the dates either side of it.
  const TimePoint from = *ParseTime("2026-03-10 00:30:00+00:00");
  // The half second matters: one millisecond past the end is 23:15:00.501, so a comparison cut to
  // whole seconds would wrongly let that row in.
  const TimePoint to = *ParseTime("2026-03-11 23:15:00.5+00:00");
  const auto ms = std::chrono::milliseconds(1);
  // `at` as stored in `offset` minutes east of UTC, with `sep` between the
  // date and the time.
  auto stored = [](TimePoint at, int offset, char sep = ' ') {
    // Shifting the time by the offset and then naming that offset leaves the instant unchanged:
    // 00:30 UTC at 90 minutes east becomes 02:00 with +01:30.
    std::string text = FormatDbTime(at + minutes(offset));
    // The sign is written separately, so hours and minutes come from the magnitude: -899 gives 14
    // and 59, hence -14:59.
    const int a = offset < 0 ? -offset : offset;
    text.replace(text.size() - 6, 6,
                 fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 60, a % 60));
    text[10] = sep;
    return text;
  };
  // The far offsets move the stored date off the window's own dates. The start at 14:59 west reads
  // 2026-03-09 15:31 and the end at 14:59 east reads 2026-03-12 14:14, yet both are inside. Their
  // neighbours one millisecond out check that the widened text range does not let extra rows
  // through.
  struct Row {
    std::string id, created, updated;
    bool inside;
  } rows[] = {
      {"at-from", stored(from, 0), stored(from, 0), true},
      {"before-from", stored(from - ms, 0), stored(from - ms, 0), false},
      {"at-to", stored(to, 0), stored(to, 0), true},
      {"after-to", stored(to + ms, 0), stored(to + ms, 0), false},
      {"from-west", stored(from, -(14 * 60 + 59)), stored(from, -(14 * 60 + 59)), true},
      {"before-from-west", stored(from - ms, -(14 * 60)), stored(from - ms, -(14 * 60)), false},
      {"to-east", stored(to, 14 * 60 + 59), stored(to, 14 * 60 + 59), true},
      {"after-to-east", stored(to + ms, 14 * 60), stored(to + ms, 14 * 60), false},
      {"zulu", FormatRfc3339(from + hours(3)), FormatRfc3339(from + hours(3)), true},
      {"t-separator", stored(to - hours(1), 90, 'T'), stored(to - hours(1), 90, 'T'), true},
      // Created long before, changed at the window's ends.
      {"updated-at-from-west", stored(from - hours(400), 0), stored(from, -(13 * 60)), true},
      {"updated-after-to-east", stored(from - hours(400), 0), stored(to + ms, 13 * 60), false},
  };
  // One flag serves both reads because the update time alone settles which side a row is on, and
  // the log line is stored with that same time.
  std::vector<std::string> want_tasks, want_logs;
  for (const Row& r : rows) {
    Exec(
        "INSERT INTO tasks (id, user_id, project_id, status, created_at, updated_at)"
        " VALUES (?, 'u1', 'p1', 'succeeded', ?, ?)",
        {r.id, r.created, r.updated});
    // A log line is in the window by its own time alone.
    Exec(
        "INSERT INTO task_logs (id, user_id, task_id, level, message, payload, created_at)"
        " VALUES (?, 'u1', ?, 'info', 'm', '', ?)",
        {r.id, r.id, r.updated});
    if (r.inside) want_tasks.push_back(r.id);
    if (r.inside) want_logs.push_back(r.id);
  }
  // Ids are compared as sorted lists, since this check is about membership; order gets its own
  // check below.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto tasks = DiagnosticTasks(repo_, "u1", from, to, "", "");
  ASSERT_TRUE(tasks) << tasks.error().Text();
  std::vector<std::string> got;
  for (const auto& t : *tasks) got.push_back(t.id);
  EXPECT_EQ(sorted(got), sorted(want_tasks));
  // Newest change first, by instant: the east-stored end of the window
  // sorts first although its text is not the greatest.
  ASSERT_FALSE(got.empty());
  // Both ids name the same instant in two offsets, so either may lead.
  EXPECT_TRUE(got.front() == "at-to" || got.front() == "to-east") << got.front();

  auto logs = DiagnosticTaskLogs(repo_, "u1", from, to, "", "");
  ASSERT_TRUE(logs) << logs.error().Text();
  got.clear();
  for (const auto& l : *logs) got.push_back(l.id);
  EXPECT_EQ(sorted(got), sorted(want_logs));
}

TEST_F(DiagnosticStoreTest, ResourcesOfTasksAreTheUsersOnly) {
  // An empty task list is an ordinary call that yields no media and no error.
  auto empty = DiagnosticResources(repo_, "u1", {});
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.media.representations.empty());

  auto resource = [&](std::string id, std::string user) {
    model::Resource r;
    r.id = id;
    r.user_id = user;
    r.kind = "image";
    r.object_key = "k/" + id;
    r.size = 42;
    r.public_url = "https://example.invalid/" + id;
    ASSERT_TRUE(sqldb::Insert(*db_, r));
  };
  resource("r1", "u1");
  resource("r2", "u2");
  model::AssetVersion v;
  v.id = "v1";
  v.asset_id = "a1";
  v.prompt = "long prompt";
  ASSERT_TRUE(sqldb::Insert(*db_, v));
  // Both representations point at v1, which must come back once, while r2 belongs to another user,
  // so rep2 is listed without its resource.
  for (auto [id, res] : {std::pair{"rep1", "r1"}, std::pair{"rep2", "r2"}}) {
    model::AssetRepresentation rep;
    rep.id = id;
    rep.task_id = "t1";
    rep.resource_id = res;
    rep.asset_version_id = "v1";
    rep.role = std::string("output:") + id;
    rep.metadata_json = "{}";
    auto st = sqldb::Insert(*db_, rep);
    ASSERT_TRUE(st) << st.error().Text();
  }

  auto none = DiagnosticResources(repo_, "u1", {"t9"});
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.media.representations.empty());
  EXPECT_TRUE(none.media.versions.empty());
  EXPECT_TRUE(none.media.resources.empty());

  auto got = DiagnosticResources(repo_, "u1", {"t1"});
  ASSERT_FALSE(got.error) << got.error->Text();
  ASSERT_EQ(got.media.representations.size(), 2u);
  EXPECT_EQ(got.media.representations[0].id, "rep1");
  EXPECT_EQ(got.media.representations[0].metadata_json, "");
  ASSERT_EQ(got.media.versions.size(), 1u);
  EXPECT_EQ(got.media.versions[0].asset_id, "a1");
  EXPECT_EQ(got.media.versions[0].prompt, "");
  ASSERT_EQ(got.media.resources.size(), 1u);
  EXPECT_EQ(got.media.resources[0].id, "r1");
  EXPECT_EQ(got.media.resources[0].size, 42);
  EXPECT_EQ(got.media.resources[0].public_url, "");

  // With this table gone the resource read fails after the other two have succeeded, which is the
  // one case where an error comes with partial media.
  Exec("DROP TABLE resources");
  auto partial = DiagnosticResources(repo_, "u1", {"t1"});
  ASSERT_TRUE(partial.error);
  EXPECT_EQ(partial.media.representations.size(), 2u);
  EXPECT_EQ(partial.media.versions.size(), 1u);
  EXPECT_TRUE(partial.media.resources.empty());
}

}  // namespace
}  // namespace zolvex::repository
