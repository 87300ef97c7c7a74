/*
 * Tests the guarded writes around a project: its units, canvases, workflows, folders, move, edit,
 * clone and deletion, plus the overview and summary reads. The fixture seeds rows largely without
 * the guarded writes, so a project starts at revision 1 and a test can count exactly how often it
 * was raised. The recurring pattern is to run a write that must fail and then verify through plain
 * counts that neither the rows nor the revision moved. The clock is advanced by hand where an
 * order or an update time has to be told apart. The last test runs writers on several threads
 * against one project.
 */
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/projects/canvas_links.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/projects.h"
#include "store/repository/projects/summaries.h"
#include "store/repository/projects/units.h"
#include "store/repository/projects/workflows.h"

namespace zolvex::repository {
namespace {

class ProjectStoreTest : public StoreTest {
 protected:
  // Inserts the row directly, past the status guard, which is how an archived or blank-status
  // project gets in. The name comes from the id, so seeded projects of one user do not collide on
  // their names. The record is returned for tests that edit it later.
  model::Project SeedProject(std::string id, std::string status = "active",
                             std::string user = "u1") {
    model::Project p;
    p.id = id;
    p.user_id = std::move(user);
    p.name = "name-" + id;
    p.type = "short-drama";
    p.status = std::move(status);
    p.revision = 1;
    p.created_at = p.updated_at = clock_.Now();
    EXPECT_TRUE(sqldb::Insert(*db_, p));
    return p;
  }
  // Builds the record without storing it. The text and the word count of 4 are set independently,
  // so a test can change one and leave the other.
  model::ProjectUnit Unit(std::string id, std::string project, int position = 0) {
    model::ProjectUnit u;
    u.id = std::move(id);
    u.project_id = std::move(project);
    u.kind = "chapter";
    // Reads u.id and not id, which has been moved from by now.
    u.title = "t-" + u.id;
    u.source_text = "text";
    u.word_count = 4;
    u.status = "draft";
    u.position = position;
    u.created_at = u.updated_at = clock_.Now();
    return u;
  }
  // Goes through the store's upsert with revision 0, which leaves the stored canvas at revision 1.
  // That is the value the tests pass as the canvas revision in their first write.
  void SeedCanvas(std::string id, std::string project, std::string payload = "{}") {
    model::ZadavuProject z;
    z.id = std::move(id);
    z.user_id = "u1";
    z.project_id = std::move(project);
    z.title = "canvas";
    z.payload_json = std::move(payload);
    z.revision = 0;
    ASSERT_TRUE(UpsertZadavuProject(repo_, z));
  }
  // The scope lands in the project column of the task and may be a project id or a canvas id; the
  // deletion and overview tests use both.
  void SeedTask(std::string id, std::string scope, std::string status,
                std::string type = "zadavu_image") {
    Exec(
        "INSERT INTO tasks (id, user_id, project_id, type, status, created_at, updated_at) "
        "VALUES (?, 'u1', ?, ?, ?, ?, ?)",
        {id, scope, type, status, clock_.Now(), clock_.Now()});
  }
  // The version is the number of artifacts already in the table plus one, so artifacts seeded in
  // one test get different versions even for the same shot and type.
  void SeedArtifact(std::string id, std::string project, std::string unit, std::string status,
                    bool selected = true, std::string shot = "s1",
                    std::string type = "storyboard") {
    Exec(
        "INSERT INTO shot_artifacts (id, project_id, unit_id, shot_id, type, version, status, "
        "selected, metadata_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '{}', "
        "?, ?)",
        {id, project, unit, shot, type, Count("SELECT COUNT(*) FROM shot_artifacts") + 1, status,
         selected ? 1 : 0, clock_.Now(), clock_.Now()});
  }
  int64_t Revision(std::string_view project) {
    return Count("SELECT revision FROM projects WHERE id = ?", {project});
  }
  // A completed workflow instance with the first three built-in steps.
  std::string SeedWorkflow(std::string id, std::string project, std::string unit,
                           std::string scope) {
    // Instance and steps start out completed, so a reopening has something to undo. A step's id
    // joins the two names, as in "w-story", which the progress test uses to address it.
    model::WorkflowInstance w;
    w.id = id;
    w.project_id = project;
    w.unit_id = unit;
    w.template_version_id = "tv";
    w.scope = scope;
    w.status = "completed";
    w.revision = 1;
    w.created_at = w.updated_at = clock_.Now();
    EXPECT_TRUE(sqldb::Insert(*db_, w));
    int pos = 0;
    for (std::string key : {"story", "assets", "storyboard"}) {
      model::WorkflowStepInstance s;
      s.id = id + "-" + key;
      s.workflow_instance_id = id;
      s.step_key = key;
      s.position = pos++;
      s.status = "completed";
      // A leftover error and a completion time make it visible when a reopening clears them.
      s.error = "old";
      s.input_json = s.output_json = "{}";
      s.started_at = s.completed_at = clock_.Now();
      s.created_at = s.updated_at = clock_.Now();
      EXPECT_TRUE(sqldb::Insert(*db_, s));
    }
    return id;
  }
};

TEST_F(ProjectStoreTest, GuardTreatsEmptyStatusAsActiveAndRefusesArchived) {
  SeedProject("p-empty", "");
  SeedProject("p-arch", "archived");
  // A blank status passes the guard as active would, and the write takes the revision from 1 to 2.
  ASSERT_TRUE(CreateProjectUnitAndBump(repo_, "u1", "p-empty", Unit("a", "p-empty")));
  EXPECT_EQ(Revision("p-empty"), 2);

  // The guard must refuse before anything is stored, so both the revision and the unit count are
  // read again.
  auto refused = CreateProjectUnitAndBump(repo_, "u1", "p-arch", Unit("b", "p-arch"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrProjectArchived));
  EXPECT_EQ(Revision("p-arch"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units WHERE project_id = 'p-arch'"), 0);

  // Another user's project reads as missing; the error does not reveal that it exists.
  auto foreign = CreateProjectUnitAndBump(repo_, "u2", "p-empty", Unit("c", "p-empty"));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(kErrNotFound));
}

TEST_F(ProjectStoreTest, CompareAndSetWritesExpectedPlusOneAndRefusesASecondWriter) {
  SeedProject("p1");
  // Starting at 7 and not at 1 shows that the new value is computed from the expected one: 7 + 1 =
  // 8.
  Exec("UPDATE projects SET revision = 7 WHERE id = 'p1'");
  ASSERT_TRUE(repo_.Transaction(
      [&](const Repository& tx) { return BumpProjectRevisionCASTx(tx, "p1", 7, clock_.Now()); }));
  EXPECT_EQ(Revision("p1"), 8);
  // The second writer still expects 7 while the row is at 8, so it matches nothing and the
  // revision stays at 8.
  auto second = repo_.Transaction(
      [&](const Repository& tx) { return BumpProjectRevisionCASTx(tx, "p1", 7, clock_.Now()); });
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrProjectRevisionChanged));
  EXPECT_EQ(Revision("p1"), 8);
}

TEST_F(ProjectStoreTest, RootHandleInsideTransactionFailsInsteadOfWaiting) {
  SeedProject("p1");
  auto r = repo_.Transaction([&](const Repository&) -> Status {
    // The root repository, not the one bound to the transaction.
    return CreateProjectUnitAndBump(repo_, "u1", "p1", Unit("a", "p1"));
  });
  // The inner call fails at once, where waiting for the connection its own caller holds would
  // never end. The error is passed out of the lambda, so the outer transaction fails as well.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(sqldb::kErrConnectionHeld)) << r.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units"), 0);
}

TEST_F(ProjectStoreTest, NestedGuardedWritesJoinTheOuterTransactionAsSavepoints) {
  SeedProject("p1");
  auto r = repo_.Transaction([&](const Repository& tx) -> Status {
    // Both writes receive tx and join the open transaction. They succeed and would leave the
    // revision at 3, but the failure after them takes back both units and both raises.
    ZX_RETURN_IF_ERROR(CreateProjectUnitAndBump(tx, "u1", "p1", Unit("a", "p1")));
    ZX_RETURN_IF_ERROR(CreateProjectUnitAndBump(tx, "u1", "p1", Unit("b", "p1")));
    return Fail("later step failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units"), 0);
  EXPECT_EQ(Revision("p1"), 1);
}

TEST_F(ProjectStoreTest, WhereExpectedPointerMatchesNullOrEmptyForBlank) {
  // One shot for each state of the pointer: NULL, an empty string and a real id. Their positions
  // fix the order of the expected lists.
  Exec(
      "INSERT INTO shots (id, project_id, unit_id, current_revision_id, title, description, "
      "position, duration_ms, status, created_at, updated_at) VALUES ('s-null', 'p', 'u', NULL, "
      "'', '', 0, 0, 'draft', ?, ?), ('s-empty', 'p', 'u', '', '', '', 1, 0, 'draft', ?, ?), "
      "('s-r1', 'p', 'u', 'r1', '', '', 2, 0, 'draft', ?, ?)",
      {clock_.Now(), clock_.Now(), clock_.Now(), clock_.Now(), clock_.Now(), clock_.Now()});
  auto ids = [&](std::string_view expected) {
    std::vector<std::string> out;
    auto rows = sqldb::Query<model::Shot>()
                    .Where(WhereExpectedPointer("current_revision_id", expected))
                    .OrderBy("position")
                    .All(*db_);
    EXPECT_TRUE(rows);
    for (const auto& s : *rows) out.push_back(s.id);
    return out;
  };
  // A blank expectation stands for "no revision yet" and must find that state in either stored
  // form, since a comparison with '' alone does not match NULL in SQL.
  EXPECT_EQ(ids("  "), (std::vector<std::string>{"s-null", "s-empty"}));
  EXPECT_EQ(ids("r1"), (std::vector<std::string>{"s-r1"}));
  // Trimming serves to recognise a blank value; a non-blank one is compared as it is, so the
  // leading space prevents a match.
  EXPECT_TRUE(ids(" r1").empty());
}

TEST_F(ProjectStoreTest, ImportRaisesTheRevisionOnceAndAFailedInsertLeavesIt) {
  SeedProject("p1");
  std::vector<model::ProjectUnit> units;
  for (int i = 0; i < 250; ++i) units.push_back(Unit("u" + std::to_string(i), "p1", i));
  // The import is one write for the revision however many units it carries: 250 rows, and a step
  // from 1 to 2.
  ASSERT_TRUE(ImportProjectUnitsActive(repo_, "u1", "p1", units));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units WHERE project_id = 'p1'"), 250);
  EXPECT_EQ(Revision("p1"), 2);

  // The third batch repeats a stored id: nothing of the import stays.
  std::vector<model::ProjectUnit> again;
  for (int i = 0; i < 201; ++i) again.push_back(Unit("v" + std::to_string(i), "p1"));
  // The repeated id comes after 201 valid units, so earlier inserts have gone through by then and
  // have to be rolled back.
  again.push_back(Unit("u0", "p1"));
  auto r = ImportProjectUnitsActive(repo_, "u1", "p1", again);
  ASSERT_FALSE(r);
  EXPECT_TRUE(sqldb::IsUniqueViolation(r.error()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units WHERE project_id = 'p1'"), 250);
  EXPECT_EQ(Revision("p1"), 2);
}

TEST_F(ProjectStoreTest, ReorderOfAVanishedUnitChangesNoPosition) {
  SeedProject("p1");
  ASSERT_TRUE(ImportProjectUnitsActive(repo_, "u1", "p1",
                                       std::vector{Unit("a", "p1", 0), Unit("b", "p1", 1)}));
  // Unit b comes first and would move from 1 to 0 before the missing id is reached. Reading 1
  // afterwards shows that nothing of a partial reorder is kept. Revision 2 is the import's.
  const std::vector<std::string> ids{"b", "gone", "a"};
  auto r = ReorderProjectUnitsActive(repo_, "u1", "p1", ids);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotFound));
  EXPECT_EQ(Count("SELECT position FROM project_units WHERE id = 'b'"), 1);
  EXPECT_EQ(Revision("p1"), 2);
}

TEST_F(ProjectStoreTest, TextChangeStalesOnlyLiveArtifactsAndReopensWorkflows) {
  SeedProject("p1");
  model::ProjectUnit u = Unit("c1", "p1");
  ASSERT_TRUE(CreateProjectUnitAndBump(repo_, "u1", "p1", u));
  // Four artifacts cover the cases: a ready one of the edited unit, two whose status must be left
  // alone, and a ready one of a different unit.
  SeedArtifact("ready", "p1", "c1", "ready");
  SeedArtifact("failed", "p1", "c1", "failed");
  SeedArtifact("stale", "p1", "c1", "stale");
  SeedArtifact("other", "p1", "c2", "ready");
  SeedWorkflow("w-unit", "p1", "c1", "unit");
  SeedWorkflow("w-proj", "p1", "", "project");
  SeedWorkflow("w-other", "p1", "c2", "unit");
  // Rows written so far carry this time. After the clock moves on, an untouched row can be told by
  // the old time and a changed one by the new.
  const TimePoint before = clock_.Now();
  clock_.Advance(std::chrono::seconds(5));
  u.source_text = "new";
  u.updated_at = clock_.Now();
  // The unit's creation raised the revision to 2, which is therefore the expected value here. The
  // last argument is what goes with a changed text and sets off the effects checked below.
  ASSERT_TRUE(UpdateProjectUnitActive(repo_, "u1", 2, u, true));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE id = 'ready' AND status = 'stale' "
                  "AND selected = 0 AND updated_at = ?",
                  {clock_.Now()}),
            1);
  // Neither is rewritten: they stay selected and keep their old update time, so a text change does
  // not hide when an artifact really failed or went stale.
  for (std::string_view kept : {"failed", "stale"}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE id = ? AND selected = 1 AND "
                    "updated_at = ?",
                    {kept, before}),
              1)
        << kept;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE id = 'other' AND status = 'ready'"),
            1);
  // The project-wide workflow reopens along with that of the unit, and each rises from revision 1
  // to 2.
  for (std::string_view w : {"w-unit", "w-proj"}) {
    EXPECT_EQ(
        Count("SELECT revision FROM workflow_instances WHERE id = ? AND status = 'active'", {w}),
        2);
    // The first step runs again with its error and completion time cleared, but keeps the start
    // time it had.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_step_instances WHERE workflow_instance_id = ? "
                    "AND step_key = 'story' AND status = 'running' AND completed_at IS NULL AND "
                    "error = '' AND started_at = ?",
                    {w, before}),
              1);
    // The other two of the three seeded steps fall back to pending.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_step_instances WHERE workflow_instance_id = ? "
                    "AND status = 'pending'",
                    {w}),
              2);
  }
  // The workflow of unit c2 did not depend on the edited text and keeps its revision.
  EXPECT_EQ(Count("SELECT revision FROM workflow_instances WHERE id = 'w-other'"), 1);
  EXPECT_EQ(Revision("p1"), 3);
}

TEST_F(ProjectStoreTest, UpdateFromAStaleRevisionLeavesTheUnit) {
  SeedProject("p1");
  model::ProjectUnit u = Unit("c1", "p1");
  ASSERT_TRUE(CreateProjectUnitAndBump(repo_, "u1", "p1", u));
  u.title = "changed";
  // The creation moved the project to 2, so an edit based on 1 is refused and the stored title
  // stays "t-c1".
  auto r = UpdateProjectUnitActive(repo_, "u1", 1, u, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrProjectRevisionChanged));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units WHERE title = 't-c1'"), 1);
}

TEST_F(ProjectStoreTest, DeletingAMissingUnitRollsBackTheCascade) {
  SeedProject("p1");
  // An artifact that names a unit with no row of its own. It gives the delete something to remove
  // before the missing unit is noticed, and it must be back after the failure.
  SeedArtifact("a1", "p1", "ghost", "ready");
  auto r = DeleteProjectUnitActive(repo_, "u1", "p1", "ghost");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE unit_id = 'ghost'"), 1);

  ASSERT_TRUE(ImportProjectUnitsActive(
      repo_, "u1", "p1", std::vector{Unit("a", "p1", 0), Unit("b", "p1", 1), Unit("c", "p1", 2)}));
  SeedWorkflow("wb", "p1", "b", "unit");
  ASSERT_TRUE(DeleteProjectUnitActive(repo_, "u1", "p1", "b"));
  // Deleting the unit takes the steps of its workflow along, although they refer to the unit only
  // through the workflow instance.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_step_instances WHERE workflow_instance_id = "
                  "'wb'"),
            0);
  auto rest = ProjectUnits(repo_, "p1");
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  // The remaining units keep positions 0 and 2; a delete closes no gap, so callers must not treat
  // positions as indexes.
  EXPECT_EQ((*rest)[0].position, 0);
  EXPECT_EQ((*rest)[1].position, 2);
}

TEST_F(ProjectStoreTest, CloneRemapsParentsInsideTheSourceOnly) {
  SeedProject("src");
  model::ProjectUnit a = Unit("a", "src", 0);
  // The three units cover the cases of the remapping: no parent, a parent inside the source, and a
  // parent id that the source does not contain.
  model::ProjectUnit b = Unit("b", "src", 1);
  b.parent_id = "a";
  model::ProjectUnit c = Unit("c", "src", 2);
  c.parent_id = "elsewhere";
  ASSERT_TRUE(ImportProjectUnitsActive(repo_, "u1", "src", std::vector{a, b, c}));
  model::Project copy;
  copy.id = "dst";
  copy.user_id = "u1";
  copy.name = "copy";
  copy.status = "active";
  copy.revision = 1;
  ASSERT_TRUE(CloneProject(repo_, "u1", "src", copy));
  auto units = ProjectUnits(repo_, "dst");
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 3u);
  // 36 is the length of a UUID in its text form with hyphens.
  EXPECT_EQ((*units)[0].id.size(), 36u);
  EXPECT_NE((*units)[0].id, "a");
  // The copy of b points at the copy of a and not at the original, while the unknown parent of c
  // is dropped.
  EXPECT_EQ((*units)[1].parent_id, (*units)[0].id);
  EXPECT_EQ((*units)[2].parent_id, "");
  EXPECT_EQ((*units)[1].source_text, "text");
}

TEST_F(ProjectStoreTest, DeleteRefusesWhileACanvasTaskRunsAndDeletesNothing) {
  SeedProject("p1");
  SeedCanvas("z1", "p1");
  ASSERT_TRUE(CreateProjectUnitAndBump(repo_, "u1", "p1", Unit("c1", "p1")));
  // The task is scoped to the canvas and not to the project, so the delete has to look at the
  // canvases to find it.
  SeedTask("t1", "z1", "running");
  const DetachedCanvas canvas{"z1", 1, "{}", clock_.Now()};
  auto r = DeleteProject(repo_, "u1", "p1", std::span(&canvas, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrProjectHasActiveTasks));
  // Project, unit and canvas assignment are still there, so the refusal left everything as it was.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects WHERE project_id = 'p1'"), 1);
}

TEST_F(ProjectStoreTest, DeleteFailsForACanvasThatMovedOrJoined) {
  SeedProject("p1");
  SeedCanvas("z1", "p1");
  SeedCanvas("z2", "p1");
  // The stored canvas is at revision 1, so 0 stands for a caller whose read is out of date.
  const DetachedCanvas stale{"z1", 0, "{}", clock_.Now()};
  auto moved = DeleteProject(repo_, "u1", "p1", std::span(&stale, 1));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(kErrNotFound));

  // The revision of z1 is right, but z2 is not in the list, so one canvas is still attached after
  // the detaching.
  const DetachedCanvas only_z1{"z1", 1, "{}", clock_.Now()};
  auto joined = DeleteProject(repo_, "u1", "p1", std::span(&only_z1, 1));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().Text(), "项目删除时仍有 1 个画布关联未处理");
  // The count is 2 and not 1 because the detaching of z1, which had succeeded inside the
  // transaction, was undone with the rest.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects WHERE project_id = 'p1'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(ProjectStoreTest, MoveWithBlankFolderGoesToTheTopAndRaisesTheRevision) {
  // The project is archived on purpose: the move must work where the unit writes are refused.
  SeedProject("p1", "archived");
  Exec("UPDATE projects SET folder_id = 'f' WHERE id = 'p1'");
  // The spaces are trimmed to an empty id, so no folder is looked up and the project leaves folder
  // f.
  ASSERT_TRUE(MoveProjectAndBump(repo_, "u1", "p1", "   "));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects WHERE folder_id = '' AND revision = 2"), 1);
  auto missing = MoveProjectAndBump(repo_, "u1", "p1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));
}

// The order and the folder as a page read them: from the revision it read
// they write and step it by one; from an older one they fail, and neither
// the rows nor the revision move. A caller that sends none still writes.
TEST_F(ProjectStoreTest, ReorderAndMoveFromAReadRevisionAreCompareAndSet) {
  SeedProject("p1");
  ASSERT_TRUE(ImportProjectUnitsActive(repo_, "u1", "p1",
                                       std::vector{Unit("a", "p1", 0), Unit("b", "p1", 1)}));
  Exec(
      "INSERT INTO project_folders (id, user_id, name, created_at, updated_at) "
      "VALUES ('f1', 'u1', 'F1', ?, ?), ('f2', 'u1', 'F2', ?, ?)",
      {clock_.Now(), clock_.Now(), clock_.Now(), clock_.Now()});
  const std::vector<std::string> ba{"b", "a"};
  const std::vector<std::string> ab{"a", "b"};
  // Each write's first form (`first`) and the other one, and what is stored.
  const struct {
    // Labels the failure messages, since both writes run through the same assertions.
    const char* what;
    // first picks one of two different targets, so a later write with the other value changes what
    // stored reports; read is passed on as the expected revision, or omitted.
    std::function<Status(bool first, std::optional<int64_t> read)> write;
    std::function<int64_t()> stored;
  } writes[] = {
      {"reorder",
       [&](bool first, std::optional<int64_t> read) {
         return ReorderProjectUnitsActive(repo_, "u1", "p1", first ? ba : ab, read);
       },
       [&] { return Count("SELECT position FROM project_units WHERE id = 'b'"); }},
      {"move",
       [&](bool first, std::optional<int64_t> read) {
         return MoveProjectAndBump(repo_, "u1", "p1", first ? "f1" : "f2", read);
       },
       [&] { return Count("SELECT COUNT(*) FROM projects WHERE folder_id = 'f1'"); }},
  };
  for (const auto& w : writes) {
    // The sequence for each write: from revision r it succeeds and gives r + 1, from r again it is
    // refused, and without a revision it gives r + 2. The second round of the loop starts from the
    // revision the first one left.
    const int64_t read = Revision("p1");
    ASSERT_TRUE(w.write(true, read)) << w.what;
    EXPECT_EQ(Revision("p1"), read + 1) << w.what;
    const int64_t after = w.stored();
    auto stale = w.write(false, read);
    ASSERT_FALSE(stale) << w.what;
    EXPECT_TRUE(stale.error().Is(kErrProjectRevisionChanged)) << w.what;
    EXPECT_EQ(w.stored(), after) << w.what;
    EXPECT_EQ(Revision("p1"), read + 1) << w.what;
    ASSERT_TRUE(w.write(false, std::nullopt)) << w.what;
    // The value must differ now: the position of b goes from 0 to 1, and the number of projects in
    // f1 from 1 to 0. This also shows that the refused write above had something to change.
    EXPECT_NE(w.stored(), after) << w.what;
    EXPECT_EQ(Revision("p1"), read + 2) << w.what;
  }
}

TEST_F(ProjectStoreTest, UpdateCasKeepsTheFolder) {
  model::Project p = SeedProject("p1");
  Exec("UPDATE projects SET folder_id = 'f' WHERE id = 'p1'");
  // The record carries another folder, as a caller's outdated copy might. The edit must ignore it,
  // since folders change through the move.
  p.folder_id = "other";
  p.name = "renamed";
  ASSERT_TRUE(UpdateProjectCAS(repo_, "u1", 1, p));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects WHERE folder_id = 'f' AND name = 'renamed' AND "
                  "revision = 2"),
            1);
  // The same call again: the first one raised the revision to 2, so 1 no longer matches.
  auto stale = UpdateProjectCAS(repo_, "u1", 1, p);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrProjectRevisionChanged));
}

TEST_F(ProjectStoreTest, ProjectsPageSkipsWholePages) {
  // The seconds between the projects give a clear order, with p24 the newest. Page 3 of 10 skips
  // p24 to p5 and returns the last five, from p4 down to p0.
  for (int i = 0; i < 25; ++i) {
    SeedProject("p" + std::to_string(i));
    clock_.Advance(std::chrono::seconds(1));
  }
  auto page = ProjectsPage(repo_, "u1", 3, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 25);
  ASSERT_EQ(page->projects.size(), 5u);
  EXPECT_EQ(page->projects.front().id, "p4");
}

TEST_F(ProjectStoreTest, OverviewCountsRendersOfTheProjectsCanvases) {
  SeedProject("p1");
  SeedCanvas("z1", "p1");
  // Two renders should count, one scoped to the project and one to its canvas. The failed one and
  // the one of a canvas outside the project should not.
  SeedTask("r-project", "p1", "succeeded", "timeline_render");
  SeedTask("r-canvas", "z1", "succeeded", "timeline_render");
  SeedTask("r-failed", "z1", "failed", "timeline_render");
  SeedTask("r-elsewhere", "z9", "succeeded", "timeline_render");
  model::ProjectUnit draft = Unit("d", "p1");
  model::ProjectUnit ready = Unit("r", "p1", 1);
  ready.status = "ready";
  // Only the word count is set to 0; the source text stays as the helper wrote it.
  ready.word_count = 0;
  ASSERT_TRUE(ImportProjectUnitsActive(repo_, "u1", "p1", std::vector{draft, ready}));
  SeedArtifact("a1", "p1", "r", "ready", true, "s1");
  SeedArtifact("a2", "p1", "r", "ready", true, "s1");
  SeedArtifact("a3", "p1", "r", "ready", false, "s2");
  SeedArtifact("a4", "p1", "r", "stale", false, "s3");
  SeedArtifact("a5", "p2", "r", "stale", false, "s4");
  SeedTask("image", "p1", "succeeded", "zadavu_image");
  auto m = ProjectOverviewMetricsOf(repo_, "p1");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->timeline_render_succeeded_count, 2);
  EXPECT_EQ(m->unit_count, 2);
  EXPECT_EQ(m->total_word_count, 4);
  // The unit counted here still has a text but a word count of 0, so the metric follows the count
  // and not the text.
  EXPECT_EQ(m->units_without_text, 1);
  EXPECT_EQ(m->units_without_shots, 1);  // the draft does not count
  // Artifacts a1 and a2 are both ready and selected for shot s1 and count as one. a3 is ready but
  // not selected, and a4 is stale.
  EXPECT_EQ(m->ready_storyboard_count, 1);
  EXPECT_EQ(m->zadavu_count, 1);
  // a4 counts; a5 is just as stale but belongs to p2.
  EXPECT_EQ(m->stale_artifact_count, 1);

  // An unknown project gives zeros, not an error.
  auto empty = ProjectOverviewMetricsOf(repo_, "none");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total_word_count, 0);
  // Limits of 0, -1 and 21 lie outside what is accepted and fall back to 8 rows, while the 20 used
  // further down is accepted. The first round adds twelve units so that more than 8 exist to
  // choose from.
  for (int limit : {0, -1, 21}) {
    std::vector<model::ProjectUnit> many;
    if (limit == 0) {
      for (int i = 0; i < 12; ++i) many.push_back(Unit("m" + std::to_string(i), "p1", 5 + i));
      ASSERT_TRUE(ImportProjectUnitsActive(repo_, "u1", "p1", many));
    }
    auto rows = ProjectOverviewUnits(repo_, "p1", limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 8u) << limit;
  }
  Exec(
      "INSERT INTO shots (id, project_id, unit_id, title, description, position, duration_ms, "
      "status, created_at, updated_at) VALUES ('s1', 'p1', 'r', '', '', 0, 0, 'draft', ?, ?)",
      {clock_.Now(), clock_.Now()});
  model::ZadavuUnitLink link{"l1", "p1", "z1", "r", "storyboard", clock_.Now()};
  ASSERT_TRUE(LinkZadavuUnitAtomic(repo_, "u1", "p1", 1, "{}", link, clock_.Now()));
  auto all = ProjectOverviewUnits(repo_, "p1", 20);
  ASSERT_TRUE(all);
  // The 2 units from the start plus the 12 added in the loop. Unit r has position 1 and so comes
  // second.
  ASSERT_EQ(all->size(), 14u);
  const ProjectOverviewUnitRow& r = (*all)[1];
  EXPECT_EQ(r.unit.id, "r");
  // The overview leaves the chapter text out, though the stored unit has one.
  EXPECT_EQ(r.unit.source_text, "");
  EXPECT_EQ(r.shot_count, 1);
  EXPECT_EQ(r.zadavu_count, 1);
  EXPECT_EQ((*all)[0].shot_count, 0);
  auto after = ProjectOverviewMetricsOf(repo_, "p1");
  ASSERT_TRUE(after);
  // Unit r now has a shot, and the draft units still do not count.
  EXPECT_EQ(after->units_without_shots, 0);
  EXPECT_EQ(after->shot_count, 1);
}

TEST_F(ProjectStoreTest, LinkMovesACanvasAndSparesAnArchivedPreviousRevision) {
  SeedProject("a");
  SeedProject("arch");
  SeedProject("b");
  ASSERT_TRUE(CreateProjectUnitAndBump(repo_, "u1", "a", Unit("ua", "a")));
  ASSERT_TRUE(CreateProjectUnitAndBump(repo_, "u1", "arch", Unit("uz", "arch")));
  ASSERT_TRUE(CreateProjectUnitAndBump(repo_, "u1", "b", Unit("ub", "b")));
  SeedCanvas("z1", "");
  model::ZadavuUnitLink link{"l1", "a", "z1", "ua", "storyboard", clock_.Now()};
  ASSERT_TRUE(
      LinkZadavuUnitAtomic(repo_, "u1", "a", 1, "{\"projectId\":\"a\"}", link, clock_.Now()));
  // The unit took project a to 2 and the link takes it to 3; the canvas goes from 1 to 2 in the
  // same write.
  EXPECT_EQ(Revision("a"), 3);
  EXPECT_EQ(Count("SELECT revision FROM zadavu_projects WHERE id = 'z1'"), 2);

  // Again with another role: the same link, both revisions raised.
  clock_.Advance(std::chrono::seconds(1));
  // A new id for a pair of canvas and unit that is already linked. The stored link is kept and
  // updated, and the caller's record is changed to carry its id, l1.
  model::ZadavuUnitLink again{"l2", "a", "z1", "ua", "keyframe", clock_.Now()};
  ASSERT_TRUE(LinkZadavuUnitAtomic(repo_, "u1", "a", 2, "{}", again, clock_.Now()));
  EXPECT_EQ(again.id, "l1");
  EXPECT_EQ(again.role, "keyframe");
  EXPECT_EQ(Revision("a"), 4);

  // A stale canvas revision changes nothing.
  model::ZadavuUnitLink stale{"l3", "b", "z1", "ub", "storyboard", clock_.Now()};
  // Two links have brought the canvas to 3, so 2 is out of date, and the link of project a must
  // survive the attempt.
  auto r = LinkZadavuUnitAtomic(repo_, "u1", "b", 2, "{}", stale, clock_.Now());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrZadavuRevisionChanged));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_unit_links WHERE project_id = 'a'"), 1);

  // Moving the canvas to b drops its link in a and raises both projects: a from 4 to 5, b from 2
  // to 3.
  ASSERT_TRUE(LinkZadavuUnitAtomic(repo_, "u1", "b", 3, "{}", stale, clock_.Now()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_unit_links WHERE project_id = 'a'"), 0);
  EXPECT_EQ(Revision("a"), 5);
  EXPECT_EQ(Revision("b"), 3);

  // Project b, which the canvas is about to leave, is archived now. The move must still succeed
  // and remove the link in b, but the revision of b stays at 3.
  Exec("UPDATE projects SET status = 'archived' WHERE id = 'b'");
  model::ZadavuUnitLink to_arch{"l4", "arch", "z1", "uz", "storyboard", clock_.Now()};
  Exec("UPDATE projects SET status = 'active' WHERE id = 'arch'");
  ASSERT_TRUE(LinkZadavuUnitAtomic(repo_, "u1", "arch", 4, "{}", to_arch, clock_.Now()));
  EXPECT_EQ(Revision("b"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_unit_links WHERE project_id = 'b'"), 0);
}

TEST_F(ProjectStoreTest, UnassignOfAnEditedCanvasKeepsItsLinks) {
  SeedProject("a");
  ASSERT_TRUE(CreateProjectUnitAndBump(repo_, "u1", "a", Unit("ua", "a")));
  SeedCanvas("z1", "");
  model::ZadavuUnitLink link{"l1", "a", "z1", "ua", "storyboard", clock_.Now()};
  ASSERT_TRUE(LinkZadavuUnitAtomic(repo_, "u1", "a", 1, "{}", link, clock_.Now()));
  // Linking took the canvas to revision 2, so an unassign based on 1 must be refused with the link
  // still in place.
  auto r = UnassignZadavuFromProjectActive(repo_, "u1", "a", "z1", "{}", clock_.Now(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrZadavuRevisionChanged));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_unit_links"), 1);
  ASSERT_TRUE(UnassignZadavuFromProjectActive(repo_, "u1", "a", "z1", "{}", clock_.Now(), 2));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_unit_links"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects WHERE project_id = ''"), 1);
}

TEST_F(ProjectStoreTest, EnsureWorkflowTwiceStoresOnceAndRaisesOnce) {
  SeedProject("p1");
  model::WorkflowInstance w;
  w.id = "w1";
  w.project_id = "p1";
  w.unit_id = "c1";
  w.template_version_id = "tv";
  w.scope = "unit";
  w.status = "active";
  w.revision = 1;
  model::WorkflowStepInstance s;
  s.id = "s1";
  s.workflow_instance_id = "w1";
  s.step_key = "story";
  s.status = "ready";
  auto first = EnsureWorkflowInstanceAndBump(repo_, "u1", "p1", w, std::span(&s, 1));
  ASSERT_TRUE(first) << first.error().Text();
  model::WorkflowInstance again = w;
  // A second caller comes with its own id for the same project and unit. It must end up with the
  // stored instance, so again carries w1 afterwards.
  again.id = "w2";
  auto second = EnsureWorkflowInstanceAndBump(repo_, "u1", "p1", again, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(again.id, "w1");
  // The second call passed no steps, so the one returned is the step stored by the first. The
  // revision shows a single raise.
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(Revision("p1"), 2);
}

TEST_F(ProjectStoreTest, ProgressWriteWithAStaleProjectRevisionLeavesTheStep) {
  SeedProject("p1");
  SeedWorkflow("w", "p1", "", "project");
  // The callback gets the current state and returns the rows to write. There is no unit because
  // the workflow is project-wide, and there is a next step because story is the first of three.
  auto plan = [&](const WorkflowProgressCurrent& cur) -> Result<WorkflowProgressPlan> {
    EXPECT_FALSE(cur.unit);
    EXPECT_TRUE(cur.next);
    WorkflowProgressPlan p;
    p.step = cur.step;
    p.step->status = "review";
    p.instance = cur.instance;
    // The callback itself raises the instance's revision; the project's revision is handled by the
    // store function.
    p.instance->revision += 1;
    return p;
  };
  // The project stands at 1, so 0 is refused and no step reaches review. The same callback then
  // goes through with 1.
  auto stale = UpdateWorkflowProgressActive(repo_, "u1", "p1", "w-story", 0, plan);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrProjectRevisionChanged));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_step_instances WHERE status = 'review'"), 0);
  ASSERT_TRUE(UpdateWorkflowProgressActive(repo_, "u1", "p1", "w-story", 1, plan));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_step_instances WHERE status = 'review'"), 1);
  // The revision is right, as the write before raised it to 2. What gets refused is a plan that
  // contains neither a step nor an instance.
  auto empty = UpdateWorkflowProgressActive(
      repo_, "u1", "p1", "w-story", 2,
      [](const WorkflowProgressCurrent&) -> Result<WorkflowProgressPlan> {
        return WorkflowProgressPlan{};
      });
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kErrUnsupportedData));
}

TEST_F(ProjectStoreTest, ChapterSummariesLeaveTextOutAndKeepCreationOrder) {
  SeedProject("p1");
  // Both units have position 1, and the later one is passed first. The order then has to come from
  // the creation time, not from the order of insertion.
  model::ProjectUnit late = Unit("late", "p1", 1);
  late.created_at = clock_.Now() + std::chrono::seconds(5);
  model::ProjectUnit early = Unit("early", "p1", 1);
  early.parent_id = "x";
  ASSERT_TRUE(ImportProjectUnitsActive(repo_, "u1", "p1", std::vector{late, early}));
  auto rows = ProjectUnitSummaries(repo_, "p1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "early");
  EXPECT_EQ((*rows)[0].source_text, "");
  // The summary leaves out the parent, although "x" was stored, just as it leaves out the text;
  // the word count is included.
  EXPECT_EQ((*rows)[0].parent_id, "");
  EXPECT_EQ((*rows)[0].word_count, 4);
}

TEST_F(ProjectStoreTest, ProjectWithoutWorkflowKeepsItsRevision) {
  model::Project p;
  p.id = "p1";
  p.user_id = "u1";
  p.name = "n";
  p.status = "active";
  p.revision = 1;
  // With no instance there is nothing to add after the insert, so both the caller's record and the
  // stored row stay at revision 1.
  ASSERT_TRUE(CreateProjectWithWorkflow(repo_, p, nullptr, {}));
  EXPECT_EQ(p.revision, 1);
  EXPECT_EQ(Revision("p1"), 1);
}

TEST_F(ProjectStoreTest, FolderParentIsTrimmedAndMustBeTheUsers) {
  model::ProjectFolder top{"f1", "u1", "", "top", clock_.Now(), clock_.Now()};
  ASSERT_TRUE(CreateProjectFolderChecked(repo_, top));
  // The spaces around the parent id must be gone from both the lookup and the record, which then
  // holds "f1".
  model::ProjectFolder child{"f2", "u1", " f1 ", "child", clock_.Now(), clock_.Now()};
  ASSERT_TRUE(CreateProjectFolderChecked(repo_, child));
  EXPECT_EQ(child.parent_id, "f1");
  // Folder f1 exists but belongs to u1, so as a parent for u2 it counts as missing.
  model::ProjectFolder foreign{"f3", "u2", "f1", "x", clock_.Now(), clock_.Now()};
  auto r = CreateProjectFolderChecked(repo_, foreign);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotFound));
  // A second folder named "top" for the same user. The database's own unique-constraint error must
  // come through, so that callers can recognise a taken name.
  model::ProjectFolder same{"f4", "u1", "", "top", clock_.Now(), clock_.Now()};
  auto dup = CreateProjectFolderChecked(repo_, same);
  ASSERT_FALSE(dup);
  EXPECT_EQ(sqldb::SqliteCode(dup.error()), sqldb::kSqliteConstraintUnique);
}

TEST_F(ProjectStoreTest, CanvasPagesAndLinkReads) {
  SeedProject("p1");
  ASSERT_TRUE(CreateProjectUnitAndBump(repo_, "u1", "p1", Unit("c1", "p1")));
  // Canvases one second apart, with z4 the newest. Page 2 of 2 therefore skips z4 and z3 and
  // starts with z2.
  for (int i = 0; i < 5; ++i) {
    SeedCanvas("z" + std::to_string(i), "p1");
    clock_.Advance(std::chrono::seconds(1));
  }
  SeedCanvas("elsewhere", "p2");
  auto page = ProjectZadavuSummariesPage(repo_, "u1", "p1", 2, 2);
  ASSERT_TRUE(page);
  // The canvas of p2 is not counted, and the payload is left out of the rows.
  EXPECT_EQ(page->total, 5);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[0].id, "z2");
  EXPECT_EQ(page->rows[0].payload_json, "");
  EXPECT_TRUE(ProjectZadavuUnitLinksForZadavues(repo_, "p1", {})->empty());

  model::ZadavuUnitLink link{"l1", "p1", "z1", "c1", "storyboard", clock_.Now()};
  ASSERT_TRUE(LinkZadavuUnitAtomic(repo_, "u1", "p1", 1, "{}", link, clock_.Now()));
  const std::vector<std::string> ids{"z1", "z3"};
  auto links = ProjectZadavuUnitLinksForZadavues(repo_, "p1", ids);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  auto counts = ProjectUnitZadavuCounts(repo_, "p1");
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)["c1"], 1);

  // Canvas z3 belongs to the project but has no link to c1, and a missing link is an error, not a
  // silent success.
  auto missing = DeleteZadavuUnitLinkActive(repo_, "u1", "p1", "z3", "c1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));
  const int64_t rev = Revision("p1");
  ASSERT_TRUE(DeleteZadavuUnitLinkActive(repo_, "u1", "p1", "z1", "c1"));
  EXPECT_EQ(Revision("p1"), rev + 1);
  // Removing the link raises the project and leaves the canvas alone: it stays in the project at
  // revision 2, the value the link gave it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects WHERE id = 'z1' AND project_id = 'p1' "
                  "AND revision = 2"),
            1);

  // Another user's canvas reads as missing.
  model::ZadavuUnitLink foreign{"l2", "p1", "z1", "c1", "storyboard", clock_.Now()};
  Exec("UPDATE zadavu_projects SET user_id = 'u2' WHERE id = 'z1'");
  // The revision passed is the current one, so the change of owner is what makes the canvas not
  // found.
  auto r = LinkZadavuUnitAtomic(repo_, "u1", "p1", 2, "{}", foreign, clock_.Now());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotFound));
}

TEST_F(ProjectStoreTest, ConcurrentGuardedWritesEachRaiseTheRevisionOnce) {
  SeedProject("p1");
  constexpr int kThreads = 6;
  constexpr int kWrites = 10;
  std::atomic<int> failures{0};
  {
    // The threads join when this vector goes out of scope at the end of the block, so the counts
    // below are read after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
          // Ids are unique per thread and round, so a failure would come from the contention and
          // not from a duplicate. The counter is atomic because all threads share it.
          if (!CreateProjectUnitAndBump(repo_, "u1", "p1", Unit(id, "p1"))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units"), kThreads * kWrites);
  // Six threads with ten writes each give 60 raises on top of the initial 1, so 61. A lost update
  // would leave the revision lower although every unit was stored.
  EXPECT_EQ(Revision("p1"), 1 + kThreads * kWrites);
}

}  // namespace
}  // namespace zolvex::repository
