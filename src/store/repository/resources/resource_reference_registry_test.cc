/*
 * Seeds rows through plain SQL and checks which of them the registry reports as references to a
 * resource, in what order, and when they stop a deletion. The first tests cover columns that hold
 * a resource id, read through CollectDirectResourceReferences. The middle ones cover JSON
 * documents, where one scan either fails at a match (guard) or records documents and removes found
 * ids from the target set (collect). Canvas tests compare reading documents whole with reading the
 * rows kept for them, and the last tests cover asset deletion and text too deep to decode.
 * Expected lists are mostly compared whole, so a changed order or label fails as well.
 */
#include "store/repository/resources/resource_reference_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/repository/core/test_store.h"
#include "store/repository/resources/zadavu_reference_rows.h"

namespace zolvex::repository {
namespace {

using Refs = std::vector<ResourceDirectReference>;

// Gives the tests a way to run several statements from one string, which lets a case table hold
// its setup as plain text. The database handle, the repository and the Exec and Count helpers are
// inherited from StoreTest.
class ResourceReferenceRegistryTest : public StoreTest {
 protected:
  // Runs each statement of a ";"-separated script.
  void ExecAll(std::string_view script) {
    size_t start = 0;
    while (start < script.size()) {
      // The split is purely textual, so a script must not hold a semicolon inside a quoted value.
      // After "a;" start equals the size and the loop ends, so a final semicolon adds no empty
      // statement.
      size_t end = script.find(';', start);
      if (end == std::string_view::npos) end = script.size();
      std::string_view sql = script.substr(start, end - start);
      auto r = db_->Exec(sql);
      // A fatal assertion here returns from ExecAll alone. The calling test is marked failed but
      // goes on with the rows inserted so far.
      ASSERT_TRUE(r) << sql << ": " << r.error().Text();
      start = end + 1;
    }
  }
};

TEST_F(ResourceReferenceRegistryTest, EmptyIdListAnswersWithoutTheDatabase) {
  // An absent repository fails every statement, so any query would show.
  Repository absent;
  // History is asked for so that the canvas history place is covered by the early return too.
  auto refs = CollectDirectResourceReferences(absent, "u1", "", {}, true, false);
  ASSERT_TRUE(refs) << refs.error().Text();
  EXPECT_TRUE(refs->empty());
  auto exports = ProjectExportResourceReferences(absent, "u1", {});
  ASSERT_TRUE(exports);
  EXPECT_TRUE(exports->empty());
  EXPECT_TRUE(GuardReferenceDocuments(absent, "u1", "", {}, false));
  EXPECT_TRUE(GuardAssetDeletionReferences(absent, "u1", "a1", {}));
  // An empty target set counts as a finished search, even with an output list supplied.
  locator::IDSet none;
  std::vector<ResourceReferenceDocument> docs;
  EXPECT_TRUE(ScanReferenceDocuments(absent, "u1", "", none, false, false, &docs));
  EXPECT_TRUE(docs.empty());
}

TEST_F(ResourceReferenceRegistryTest, DirectReferencesComeInPlaceOrder) {
  // The storage key decides the match, and it must name the resource exactly: op2 carries
  // resourceId r1 but its key ends in ".zip", so it is left out. op1 matches although its
  // resourceId is padded with spaces, and is reported as plain "r1". op3 is not JSON and is passed
  // over without an error; op4 failed and op5 belongs to u2.
  Exec(
      "INSERT INTO agent_op_records (op_id, user_id, op, status, result_json) VALUES "
      "('op1', 'u1', 'zadavu.project.export', 'succeeded', "
      "'{\"resourceId\":\" r1 \",\"storageKey\":\"resource:r1\"}'), "
      "('op2', 'u1', 'zadavu.project.export', 'succeeded', "
      "'{\"resourceId\":\"r1\",\"storageKey\":\"resource:r1.zip\"}'), "
      "('op3', 'u1', 'zadavu.project.export', 'succeeded', 'resource:r1 not json'), "
      "('op4', 'u1', 'zadavu.project.export', 'failed', "
      "'{\"resourceId\":\"r1\",\"storageKey\":\"resource:r1\"}'), "
      "('op5', 'u2', 'zadavu.project.export', 'succeeded', "
      "'{\"resourceId\":\"r1\",\"storageKey\":\"resource:r1\"}')");
  Exec(
      "INSERT INTO zadavu_workflow_resources (user_id, owner_id, resource_id) VALUES "
      "('u1', 'wf1', 'r2'), ('u2', 'wf2', 'r2')");
  Exec(
      "INSERT INTO projects (id, user_id, name, cover_resource_id) VALUES "
      "('p1', 'u1', 'Film', 'r3'), ('p2', 'u2', 'Other', 'r3')");
  Exec("INSERT INTO assets (id, user_id, title) VALUES ('a1', 'u1', 'Hero'), ('a2', 'u1', 'Own')");
  Exec("INSERT INTO asset_versions (id, asset_id) VALUES ('v1', 'a1'), ('v2', 'a2')");
  // rep1 reaches its title through v1 to a1. rep2 points at a version that does not exist, and
  // must still be reported, with an empty title, because a lost version does not free the
  // resource. rep3 belongs to a2, the asset excluded below, and is dropped.
  Exec(
      "INSERT INTO asset_representations (id, asset_version_id, resource_id) VALUES "
      "('rep1', 'v1', 'r4'), ('rep2', 'gone', 'r4'), ('rep3', 'v2', 'r4')");
  // The profile belongs to u2 while the search runs for u1. It is expected in the result, so this
  // place is not narrowed by user, unlike the workflow and project places above.
  Exec(
      "INSERT INTO voice_profiles (id, user_id, name, sample_resource_id) VALUES "
      "('vp1', 'u2', 'Narrator', 'r5')");
  Exec("INSERT INTO shots (id, title) VALUES ('s1', 'Opening')");
  Exec("INSERT INTO shot_artifacts (id, shot_id, resource_id) VALUES ('sa1', 's1', 'r6')");

  auto refs =
      CollectDirectResourceReferences(repo_, "u1", "a2", {"r1", "r2", "r3", "r4", "r5", "r6", "r7"},
                                      /*include_history=*/true, /*first_only=*/false);
  ASSERT_TRUE(refs) << refs.error().Text();
  // The order is that of the places, not an order of ids or inserts. r7 is searched for but held
  // by no row, and simply yields nothing.
  Refs want = {
      {"工程导出", "op1", "Zolvex 工程", "r1"},
      {"可复用工作流", "wf1", "工作流模板或运行结果", "r2"},
      {"项目主图", "p1", "Film", "r3"},
      {"素材", "rep1", "Hero", "r4"},
      {"素材", "rep2", "", "r4"},
      {"声音", "vp1", "Narrator", "r5"},
      {"镜头产物", "sa1", "Opening", "r6"},
  };
  EXPECT_EQ(*refs, want);

  // Three rows match: rep1 and rep2 for r4, and sa1 for r6. A queried place stops at its first row
  // in first-only mode, so rep2 is not returned either, and the shot place is not reached.
  auto first = CollectDirectResourceReferences(repo_, "u1", "a2", {"r4", "r6"}, false, true);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, (Refs{{"素材", "rep1", "Hero", "r4"}}));
}

// Canvas history comes first and only when asked for, live canvas drawings
// and folder covers last; a place read whole answers all of its rows even
// in first-only mode.
TEST_F(ResourceReferenceRegistryTest, CanvasHistoryAndLibraryBracketTheOtherPlaces) {
  Exec("INSERT INTO resources (id, user_id) VALUES ('r1', 'u1'), ('r2', 'u1')");
  Exec(
      "INSERT INTO zadavu_snapshots (id, zadavu_id, user_id, revision, title, payload_json, "
      "created_at) VALUES ('s1', 'z1', 'u1', 1, 'Draft', '{}', '2026-01-01T00:00:00Z')");
  Exec(
      "INSERT INTO zadavu_snapshot_resources (snapshot_id, resource_id) VALUES ('s1', 'r1'), "
      "('s1', 'r2')");
  Exec(
      "INSERT INTO zadavu_workflow_resources (user_id, owner_id, resource_id) VALUES "
      "('u1', 'wf1', 'r1')");
  // The expected title "z1/d1" is built from the canvas id and the drawing id, as the row has no
  // title of its own here.
  Exec(
      "INSERT INTO zadavu_drawings (user_id, zadavu_id, drawing_id, engine, "
      "preview_resource_id) VALUES ('u1', 'z1', 'd1', 'tldraw', 'r2')");

  // The reported id is the canvas z1, not the snapshot s1, and a snapshot holding two searched
  // resources gives one reference for each.
  const Refs history = {{"画布历史版本", "z1", "Draft", "r1"},
                        {"画布历史版本", "z1", "Draft", "r2"}};
  const Refs rest = {{"可复用工作流", "wf1", "工作流模板或运行结果", "r1"},
                     {"画板预览", "d1", "z1/d1", "r2"}};
  auto with_history = CollectDirectResourceReferences(repo_, "u1", "", {"r1", "r2"}, true, false);
  ASSERT_TRUE(with_history) << with_history.error().Text();
  // This must be fatal, since the iterator arithmetic below would run past the end of a shorter
  // list.
  ASSERT_EQ(with_history->size(), 4u);
  // The two history rows may come in either order, but they must both stand before the other
  // places, whose order is fixed.
  EXPECT_THAT(Refs(with_history->begin(), with_history->begin() + 2),
              ::testing::UnorderedElementsAreArray(history));
  EXPECT_EQ(Refs(with_history->begin() + 2, with_history->end()), rest);

  auto without = CollectDirectResourceReferences(repo_, "u1", "", {"r1", "r2"}, false, false);
  ASSERT_TRUE(without) << without.error().Text();
  EXPECT_EQ(*without, rest);

  // Both history rows come back although one would settle the question, because this place has a
  // reader that answers whole. The stop happens between places, so the workflow and drawing rows
  // are absent.
  auto first = CollectDirectResourceReferences(repo_, "u1", "", {"r1", "r2"}, true, true);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_THAT(*first, ::testing::UnorderedElementsAreArray(history));
}

TEST_F(ResourceReferenceRegistryTest, MissingTablesAreSkippedAndTitlesFallBack) {
  Exec("INSERT INTO shot_artifacts (id, shot_id, resource_id) VALUES ('sa1', 's1', 'r1')");
  Exec(
      "INSERT INTO asset_representations (id, asset_version_id, resource_id) VALUES "
      "('rep1', 'v1', 'r1')");
  // The first two tables only supply titles and the link to an asset, so their places fall back to
  // the plain query. The other three hold the references themselves, and without them the place is
  // skipped instead of failing the search.
  for (auto table : {"DROP TABLE shots", "DROP TABLE asset_versions", "DROP TABLE voice_profiles",
                     "DROP TABLE agent_op_records", "DROP TABLE zadavu_workflow_resources"}) {
    Exec(table);
  }
  auto refs = CollectDirectResourceReferences(repo_, "u1", "a1", {"r1"}, true, false);
  ASSERT_TRUE(refs) << refs.error().Text();
  // Asset a1 is excluded in the call, yet rep1 is reported: without asset_versions no row can be
  // tied to an asset, and the reference is kept rather than dropped.
  EXPECT_EQ(*refs, (Refs{{"素材", "rep1", "", "r1"}, {"镜头产物", "sa1", "", "r1"}}));
}

// An id list is one bound value, so lists of every length reuse the cached
// statements of the first scan instead of preparing new ones.
TEST_F(ResourceReferenceRegistryTest, IdListsOfAnyLengthShareTheCachedStatements) {
  // sqlite_stmt lists the prepared statements of the connection, so the count grows if a scan
  // brings a new SQL text. The counting query itself has the same text both times and does not
  // disturb the comparison.
  auto prepared = [&] { return Count("SELECT COUNT(*) FROM sqlite_stmt"); };
  auto scan = [&](const std::vector<std::string>& ids) {
    auto refs = CollectDirectResourceReferences(repo_, "u1", "a1", ids, true, false);
    ASSERT_TRUE(refs) << refs.error().Text();
    // The map starts empty in each scan. Ids already present would be left out of the lookup, and
    // its statement might then not run.
    TaskStatusMap statuses;
    ASSERT_TRUE(PopulateMissingTaskStatusesByIDs(repo_, "u1", statuses, ids));
  };
  scan({"r1"});
  const int64_t after_first = prepared();
  // With one placeholder for each id, lists of one, two and five ids would give three different
  // texts, and the count would rise here.
  scan({"r1", "r2"});
  scan({"r1", "r2", "r3", "r4", "r5"});
  EXPECT_EQ(prepared(), after_first);
}

TEST_F(ResourceReferenceRegistryTest, PrefilterTermsAndDialect) {
  std::vector<sqldb::Value> args;
  std::string sql = SQLiteReferenceFilter({"a.x", "a.y"}, args);
  // Two columns times six needles gives twelve values. They follow the order of the placeholders,
  // column by column, so the needles for a.y start again at index 6.
  ASSERT_EQ(args.size(), 12u);
  EXPECT_TRUE(sql.starts_with("(instr(a.x, ?) > 0 OR instr(a.x, ?) > 0"));
  EXPECT_TRUE(sql.ends_with("instr(a.y, ?) > 0)"));
  std::vector<std::string> needles;
  for (const auto& v : args) needles.push_back(v.AsText());
  EXPECT_EQ(needles[0], "resource:");
  // These are the JSON escapes as stored, a backslash with "u" or "/". A locator may be written
  // with them and then holds no plain "resource:" text, so such rows must pass the prefilter and
  // be judged after decoding.
  EXPECT_EQ(needles[4], "\\u");
  EXPECT_EQ(needles[5], "\\/");
  EXPECT_EQ(needles[6], "resource:");

  std::vector<sqldb::Value> none;
  // An empty string lets the caller add no condition at all; "()" would be a syntax error.
  EXPECT_EQ(SQLiteReferenceFilter({}, none), "");
  EXPECT_TRUE(none.empty());
}

// Task logs and task results are judged by their task's status.
TEST_F(ResourceReferenceRegistryTest, TaskDocumentsGuardByTaskStatus) {
  // Each case gives the expected answer twice: blocks_strict for a guard that counts finished
  // tasks, blocks_tolerant for one that lets them pass.
  struct Case {
    std::string name;
    std::string setup;
    bool blocks_strict;
    bool blocks_tolerant;
  };
  // Tolerance covers what a finished task produced: its logs, its result_json and its results
  // rows. Its input still blocks. A status outside the finished set, such as text_replay, blocks
  // as running does. Statuses are looked up among the user's own tasks, so a log pointing at
  // another user's failed task has an unknown status and blocks just like one whose task is
  // missing.
  std::vector<Case> cases = {
      {"log of failed task",
       "INSERT INTO tasks (id, user_id, status) VALUES ('t1', 'u1', 'failed');"
       "INSERT INTO task_logs (id, user_id, task_id, payload) VALUES "
       "('l1', 'u1', 't1', '{\"url\":\"resource:r1\"}')",
       true, false},
      {"log of missing task",
       "INSERT INTO task_logs (id, user_id, task_id, payload) VALUES "
       "('l1', 'u1', 'nope', '{\"url\":\"resource:r1\"}')",
       true, true},
      {"log of another user's task",
       "INSERT INTO tasks (id, user_id, status) VALUES ('t1', 'u2', 'failed');"
       "INSERT INTO task_logs (id, user_id, task_id, payload) VALUES "
       "('l1', 'u1', 't1', '{\"url\":\"resource:r1\"}')",
       true, true},
      {"result of running task",
       "INSERT INTO tasks (id, user_id, status, result_json) VALUES "
       "('t1', 'u1', 'running', '{\"url\":\"/api/resources/r1/file\"}')",
       true, true},
      {"result of succeeded task",
       "INSERT INTO tasks (id, user_id, status, result_json) VALUES "
       "('t1', 'u1', 'succeeded', '{\"url\":\"/api/resources/r1/file\"}')",
       true, false},
      {"result of text replay task",
       "INSERT INTO tasks (id, user_id, status, result_json) VALUES "
       "('t1', 'u1', 'text_replay', '{\"url\":\"/api/resources/r1/file\"}')",
       true, true},
      {"input of succeeded task",
       "INSERT INTO tasks (id, user_id, status, input_json) VALUES "
       "('t1', 'u1', 'succeeded', '{\"url\":\"resource:r1\"}')",
       true, true},
      {"results row of cancelled task",
       "INSERT INTO tasks (id, user_id, status) VALUES ('t1', 'u1', 'cancelled');"
       "INSERT INTO results (id, user_id, task_id, url) VALUES "
       "('x1', 'u1', 't1', 'resource:r1')",
       true, false},
      {"other user's log",
       "INSERT INTO task_logs (id, user_id, task_id, payload) VALUES "
       "('l1', 'u2', 'nope', '{\"url\":\"resource:r1\"}')",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids t1 and l1, so rows left by the previous case would collide with the
    // new ones or decide its outcome.
    Exec("DELETE FROM tasks");
    Exec("DELETE FROM task_logs");
    Exec("DELETE FROM results");
    ExecAll(c.setup);
    // Both modes run over the same rows, so a difference between them can come only from the
    // tolerance flag.
    for (auto [tolerant, blocks] :
         {std::pair{false, c.blocks_strict}, std::pair{true, c.blocks_tolerant}}) {
      auto st = GuardReferenceDocuments(repo_, "u1", "", {"r1"}, tolerant);
      if (blocks) {
        ASSERT_FALSE(st) << "tolerant=" << tolerant;
        EXPECT_TRUE(st.error().Is(kErrResourceStillReferenced)) << st.error().Text();
      } else {
        EXPECT_TRUE(st) << "tolerant=" << tolerant << ": " << st.error().Text();
      }
    }
  }
}

TEST_F(ResourceReferenceRegistryTest, CollectKeepsFinishedTaskResultsAsTargets) {
  Exec(
      "INSERT INTO tasks (id, user_id, status, prompt, result_json) VALUES "
      "('t1', 'u1', 'succeeded', 'draw', '{\"url\":\"resource:r1\"}')");
  Exec(
      "INSERT INTO task_logs (id, user_id, task_id, message, payload) VALUES "
      "('l1', 'u1', 't1', 'done', '{\"resourceId\":\"r1\"}')");
  Exec(
      "INSERT INTO assets (id, user_id, title, payload_json) VALUES "
      "('a1', 'u1', 'Mine', '{\"url\":\"resource:r1\"}')");

  // Excluding asset a1: its own payload is not counted, the finished task's
  // result is recorded but r1 stays a target, so the log is found too.
  locator::IDSet targets = {"r1"};
  std::vector<ResourceReferenceDocument> docs;
  // Both tolerance and guard are off, so matches are recorded instead of failing. The task result
  // is seen before the log, as the order of the documents below shows.
  ASSERT_TRUE(ScanReferenceDocuments(repo_, "u1", "a1", targets, false, false, &docs));
  ASSERT_EQ(docs.size(), 2u);
  // The task's input is the primary text and its result the secondary one. The match therefore
  // sits in the second id list, while the primary text and its list stay empty.
  EXPECT_EQ(docs[0],
            (ResourceReferenceDocument{
                "任务", "t1", "draw", "", "{\"url\":\"resource:r1\"}", {}, {"r1"}, "succeeded"}));
  EXPECT_EQ(docs[1].kind, "任务日志");
  EXPECT_EQ(docs[1].primary_matched_ids, std::vector<std::string>{"r1"});
  EXPECT_EQ(docs[1].task_status, "succeeded");
  // The log belongs to the same finished task, so it does not settle r1 either, and the id is
  // still open when the scan ends.
  EXPECT_EQ(targets, locator::IDSet{"r1"});

  // Without an exclusion the asset is the first document and ends the scan.
  targets = {"r1"};
  docs.clear();
  // Finding r1 in the asset removes it from the targets. With none left the later sources are not
  // read, so the task and its log do not appear although they still match.
  ASSERT_TRUE(ScanReferenceDocuments(repo_, "u1", "", targets, false, false, &docs));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].kind, "素材");
  EXPECT_EQ(docs[0].id, "a1");
  EXPECT_TRUE(targets.empty());
}

TEST_F(ResourceReferenceRegistryTest, CanvasWindowsCoverEveryCanvasOfTheOwner) {
  for (int i = 1; i <= 5; ++i) {
    std::string id = "z" + std::to_string(i);
    // Canvases are not prefiltered: a bare id under a resource key counts.
    std::string doc = "{\"nodes\":[{\"resourceId\":\"r" + std::to_string(i) + "\"}]}";
    Exec("INSERT INTO zadavu_projects (id, user_id, title, payload_json) VALUES (?, 'u1', ?, ?)",
         {id, "c" + std::to_string(i), doc});
  }
  Exec(
      "INSERT INTO zadavu_projects (id, user_id, title, payload_json) VALUES "
      "('z0', 'u2', 'theirs', '{\"resourceId\":\"r9\"}')");
  // The three ids of u1 lie in different windows when canvases are read two at a time: z1 with z2,
  // z3 with z4, then z5 alone. r9 is named only by a canvas of u2 and must remain unfound.
  locator::IDSet targets = {"r1", "r3", "r5", "r9"};
  std::vector<ResourceReferenceDocument> docs;
  ASSERT_TRUE(ScanReferenceDocuments(repo_, "u1", "", targets, false, false, &docs));
  std::vector<std::string> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z1", "z3", "z5"}));
  EXPECT_EQ(targets, locator::IDSet{"r9"});
}

TEST_F(ResourceReferenceRegistryTest, CanvasWindowsStopOnceEveryTargetIsFound) {
  for (int i = 1; i <= 5; ++i) {
    Exec("INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES (?, 'u1', ?)",
         {"z" + std::to_string(i), "{\"resourceId\":\"r" + std::to_string(i) + "\"}"});
  }
  struct Case {
    std::string target;
    // First and last canvas id of each expected query, in the order they run. A window holding one
    // canvas has the same id at both ends.
    std::vector<std::pair<std::string, std::string>> windows;
  };
  // r5 is in the last canvas, so all three windows are read. r2 is found in the first window,
  // which empties the targets and spares the other two queries.
  for (const auto& c : std::vector<Case>{
           {"r5", {{"z1", "z2"}, {"z3", "z4"}, {"z5", "z5"}}},
           {"r2", {{"z1", "z2"}}},
       }) {
    SCOPED_TRACE(c.target);
    // The recorder keeps statements containing this text, which picks out the window queries.
    // Their bound values are written into the recorded text, so the ids can be compared.
    StatementRecorder windows(*db_, "zadavu_projects.id >= ");
    locator::IDSet targets = {c.target};
    std::vector<ResourceReferenceDocument> docs;
    ASSERT_TRUE(ScanReferenceDocuments(repo_, "u1", "", targets, false, false, &docs));
    EXPECT_TRUE(targets.empty());
    ASSERT_EQ(windows.statements().size(), c.windows.size());
    for (size_t i = 0; i < c.windows.size(); ++i) {
      const std::string& sql = windows.statements()[i];
      // The unary plus keeps SQLite from using an index on user_id for this term, leaving the id
      // range to drive the lookup. The owner is still checked for each row.
      EXPECT_NE(sql.find("+zadavu_projects.user_id = 'u1'"), std::string::npos) << sql;
      EXPECT_NE(sql.find("zadavu_projects.id >= '" + c.windows[i].first +
                         "' AND zadavu_projects.id <= '" + c.windows[i].second + "'"),
                std::string::npos)
          << sql;
    }
  }
}

// What a search finds, in a form both readings give.
struct Found {
  std::vector<std::pair<std::string, std::vector<std::string>>> documents;
  // Compared together with the documents, so a reading that lists the right canvases but clears
  // the wrong ids from the search also fails.
  locator::IDSet left;
  bool operator==(const Found&) const = default;
};

// Runs the same searches before and after the rows are kept and demands equal results, then
// changes canvases to see which ones fall back to their documents.
TEST_F(ResourceReferenceRegistryTest, KeptCanvasRowsDecideAsTheDocumentsDo) {
  const std::pair<std::string, std::string> canvases[] = {
      {"z1", R"({"nodes":[{"data":{"imageUrl":"resource:r1"}},{"resourceId":"r2"}]})"},
      {"z2", R"({"nodes":[{"data":{"referenceUrls":["/api/resources/r3/file?x=1"]}}]})"},
      {"z3", R"({"nodes":[{"title":"resource:r4","resourceIdx":"r4"}]})"},  // names, no reference
      {"z4", R"({"resourceId":"r5","resourceId":"r6"})"},                   // the last counts
      {"z5", ""},
      {"z6", R"({"nodes":[{"resourceIds":[" r7 ",{"url":"resource:r8"}]}]})"},
  };
  for (const auto& [id, doc] : canvases) {
    Exec("INSERT INTO zadavu_projects (id, user_id, title, payload_json) VALUES (?, 'u1', ?, ?)",
         {id, "title " + id, doc});
  }
  Exec(
      "INSERT INTO zadavu_projects (id, user_id, title, payload_json) VALUES "
      "('z0', 'u2', 'theirs', '{\"resourceId\":\"r9\"}')");
  // A broad search, one mixing a bare mention with a real reference, one with a single hit, and
  // one that finds nothing.
  const std::vector<locator::IDSet> searches = {
      {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}, {"r4", "r6"}, {"r2"}, {"r10"}};
  auto search = [&](const locator::IDSet& ids) {
    Found f;
    f.left = ids;
    std::vector<ResourceReferenceDocument> docs;
    // The lambda returns a value, so the fatal ASSERT form cannot be used inside it.
    EXPECT_TRUE(ScanReferenceDocuments(repo_, "u1", "", f.left, false, false, &docs));
    for (const auto& d : docs) {
      EXPECT_EQ(d.kind, "画布");
      EXPECT_EQ(d.title, "title " + d.id);
      f.documents.emplace_back(d.id, d.primary_matched_ids);
    }
    // Reading by rows need not yield canvases in the same order as reading documents, so the order
    // is taken out of the comparison.
    std::sort(f.documents.begin(), f.documents.end());
    return f;
  };
  std::vector<Found> from_documents;
  // This has to run before KeepZadavuReferenceRows, while no canvas has kept rows and each answer
  // still comes from the documents.
  for (const auto& ids : searches) from_documents.push_back(search(ids));
  // r4 appears only as a title and under a key that is not a resource key, r5 is overridden by the
  // later duplicate key, r9 belongs to u2 and r10 is nowhere. As strings, "r10" sorts before "r4".
  EXPECT_EQ(from_documents[0].left, (locator::IDSet{"r10", "r4", "r5", "r9"}));

  auto kept = KeepZadavuReferenceRows(repo_, "u1");
  ASSERT_TRUE(kept) << kept.error().Text();
  // The count includes z3 and z5, which hold no references. A canvas that was read and found empty
  // has to be told apart from one not yet read, or it would be read again.
  EXPECT_EQ(*kept, 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_reference_scans WHERE zadavu_id = 'z0'"), 0);
  // Nothing changed since: nothing to read again.
  EXPECT_EQ(*KeepZadavuReferenceRows(repo_, "u1"), 0);
  for (size_t i = 0; i < searches.size(); ++i) {
    SCOPED_TRACE(i);
    // Matches the query that selects canvas documents. No such statement may run during the
    // search, which proves the answer came from the kept rows.
    StatementRecorder read(*db_, "AS primary_json FROM zadavu_projects");
    EXPECT_EQ(search(searches[i]), from_documents[i]);
    EXPECT_TRUE(read.statements().empty()) << read.statements().front();
    // The guard of a deletion reads the rows too.
    const std::vector<std::string> ids(searches[i].begin(), searches[i].end());
    // A guard succeeds exactly when the earlier document search found no canvas, so {"r10"} passes
    // and {"r2"} fails.
    const Status guarded = GuardReferenceDocuments(repo_, "u1", "", ids, false);
    EXPECT_EQ(static_cast<bool>(guarded), from_documents[i].documents.empty());
  }

  // Whoever writes a canvas, its rows go with its document: the changed
  // canvas is read whole again, the others still by their rows.
  Exec("UPDATE zadavu_projects SET payload_json = ? WHERE id = 'z1'",
       {R"({"nodes":[{"data":{"imageUrl":"resource:r10"}}]})"});
  Exec("DELETE FROM zadavu_projects WHERE id = 'z2'");
  // A new title does not touch the references, so z6 keeps its rows, and the search below must
  // still show the new title.
  Exec("UPDATE zadavu_projects SET title = 'renamed' WHERE id = 'z6'");
  // The check follows plain SQL writes with no registry call in between, so dropping outdated rows
  // does not depend on the writer remembering to do it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_reference_resources WHERE zadavu_id IN ('z1', "
                  "'z2')"),
            0);
  {
    StatementRecorder read(*db_, "AS primary_json FROM zadavu_projects");
    locator::IDSet left = {"r1", "r3", "r7", "r10"};
    std::vector<ResourceReferenceDocument> docs;
    ASSERT_TRUE(ScanReferenceDocuments(repo_, "u1", "", left, false, false, &docs));
    // r1 left with the rewritten z1 and r3 with the deleted z2, while r10 is found in the new z1
    // and r7 through the rows of z6.
    EXPECT_EQ(left, (locator::IDSet{"r1", "r3"}));
    std::vector<std::string> ids;
    for (const auto& d : docs) ids.push_back(d.id + "=" + d.title);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"z1=title z1", "z6=renamed"}));
    // One window from z1 to z1: a canvas without kept rows is read whole, and the others are not
    // drawn into its range.
    ASSERT_EQ(read.statements().size(), 1u);
    EXPECT_NE(read.statements()[0].find("zadavu_projects.id >= 'z1' AND zadavu_projects.id <= "
                                        "'z1'"),
              std::string::npos)
        << read.statements()[0];
  }
  // Only z1 needs reading again; z2 is gone and the renamed z6 still counts as kept.
  EXPECT_EQ(*KeepZadavuReferenceRows(repo_, "u1"), 1);
}

TEST_F(ResourceReferenceRegistryTest, AnUnreadableCanvasKeepsNoRowsAndStaysAnError) {
  Exec(
      "INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES "
      "('z1', 'u1', '{\"imageUrl\":\"resource:r1\"'), ('z2', 'u1', '{\"resourceId\":\"r2\"}')");
  auto kept = KeepZadavuReferenceRows(repo_, "u1");
  ASSERT_TRUE(kept) << kept.error().Text();
  // The text of z1 lacks its closing brace. It is not counted and does not stop z2 from being
  // kept.
  EXPECT_EQ(*kept, 1);
  locator::IDSet targets = {"r1", "r3"};
  std::vector<ResourceReferenceDocument> docs;
  // Without rows z1 is read as a document and fails to decode. The scan must report that instead
  // of passing over the canvas, since r1 could then look unreferenced.
  auto st = ScanReferenceDocuments(repo_, "u1", "", targets, false, false, &docs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(locator::kErrUnreadableReferenceDocument)) << st.error().Text();
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("zadavu_projects z1"));
}

TEST_F(ResourceReferenceRegistryTest, AssetDeletionGuard) {
  Exec(
      "INSERT INTO assets (id, user_id, title, payload_json) VALUES "
      "('a1', 'u1', 'Mine', '{\"url\":\"resource:r1\"}')");
  Exec(
      "INSERT INTO asset_versions (id, asset_id, definition_json) VALUES "
      "('v1', 'a1', '{\"url\":\"resource:r1\"}')");
  Exec(
      "INSERT INTO asset_representations (id, asset_version_id, resource_id) VALUES "
      "('rep1', 'v1', 'r1')");
  // The asset's own rows do not hold its resources.
  EXPECT_TRUE(GuardAssetDeletionReferences(repo_, "u1", "a1", {"r1"}));

  struct Case {
    std::string name;
    std::string sql;
  };
  // The cases reach the guard by different routes: a direct id column, a plain URL column, and a
  // JSON output whose owner is found through its workflow instance and project. Version v9 does
  // not exist, so rep2 cannot be taken for a row of a1.
  for (const auto& c : std::vector<Case>{
           {"other asset's representation",
            "INSERT INTO asset_representations (id, asset_version_id, resource_id) VALUES "
            "('rep2', 'v9', 'r1')"},
           {"style profile cover",
            "INSERT INTO style_profiles (id, user_id, cover_url) VALUES "
            "('sp1', 'u1', '/api/resources/r1/file')"},
           {"workflow output",
            "INSERT INTO projects (id, user_id) VALUES ('p1', 'u1');"
            "INSERT INTO workflow_instances (id, project_id) VALUES ('w1', 'p1');"
            "INSERT INTO workflow_step_instances (id, workflow_instance_id, output_json) VALUES "
            "('ws1', 'w1', '{\"url\":\"resource:r1\"}')"},
       }) {
    SCOPED_TRACE(c.name);
    // The savepoint keeps the cases apart while the rows of a1 stay. ROLLBACK TO undoes the case
    // but leaves the savepoint open, so RELEASE must follow before the next round reuses the name.
    ASSERT_TRUE(db_->Exec("SAVEPOINT t"));
    ExecAll(c.sql);
    auto st = GuardAssetDeletionReferences(repo_, "u1", "a1", {"r1"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrResourceStillReferenced));
    ASSERT_TRUE(db_->Exec("ROLLBACK TO t"));
    ASSERT_TRUE(db_->Exec("RELEASE t"));
  }
}

TEST_F(ResourceReferenceRegistryTest, BusinessLinksBlockAssetDeletion) {
  EXPECT_TRUE(GuardAssetBusinessLinks(repo_, "a1"));
  // The first two rows name the asset directly. A shot reference names a version, so its case also
  // inserts v1 to lead back to a1.
  for (auto sql : {
           "INSERT INTO project_asset_links (id, project_id, asset_id) VALUES ('k1', 'p', 'a1')",
           "INSERT INTO project_asset_candidates (id, project_id, resolved_asset_id) VALUES "
           "('c1', 'p', 'a1')",
           "INSERT INTO asset_versions (id, asset_id) VALUES ('v1', 'a1');"
           "INSERT INTO shot_asset_references (id, asset_version_id) VALUES ('s1', 'v1')",
       }) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(db_->Exec("SAVEPOINT t"));
    ExecAll(sql);
    auto st = GuardAssetBusinessLinks(repo_, "a1");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrResourceStillReferenced));
    // The same rows must not hold another asset, which shows that the guard looks at the asset id
    // and not merely for any link.
    EXPECT_TRUE(GuardAssetBusinessLinks(repo_, "a2"));
    ASSERT_TRUE(db_->Exec("ROLLBACK TO t"));
    ASSERT_TRUE(db_->Exec("RELEASE t"));
  }
}

TEST_F(ResourceReferenceRegistryTest, DeeplyNestedDocumentDoesNotCrashTheScan) {
  std::string deep(200000, '[');
  deep += "\"resource:r1\"";
  deep += std::string(200000, ']');
  // The text is bound as a value, so the SQL statement stays short and no quoting is involved.
  Exec("INSERT INTO assets (id, user_id, payload_json) VALUES ('a1', 'u1', ?)", {deep});
  // Too deep to decode: the scan comes back (no stack overflow) with an
  // error naming the row, never with "not referenced".
  for (bool guard : {true, false}) {
    // Both modes must fail alike. The targets are built anew for each, and guard mode gets a null
    // output because it records no documents.
    locator::IDSet targets{"r1"};
    std::vector<ResourceReferenceDocument> docs;
    auto st =
        ScanReferenceDocuments(repo_, "u1", "", targets, false, guard, guard ? nullptr : &docs);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(locator::kErrUnreadableReferenceDocument)) << st.error().Text();
    EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("assets a1"));
  }
}

}  // namespace
}  // namespace zolvex::repository
