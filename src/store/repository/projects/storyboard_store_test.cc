/*
 * Tests the storyboard replacement: wrong expectations change nothing, a good replacement leaves
 * only the new rows, and a failure inside an outer transaction undoes only itself. The fixture
 * seeds one project with one chapter, two shots, a task link, a candidate and an artifact. The
 * tests then compare a text snapshot of the storyboard, and in part the project revision, before
 * and after the call.
 */
#include "store/repository/core/test_store.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/shots.h"
#include "store/repository/projects/storyboard.h"

namespace zolvex::repository {
namespace {

class StoryboardStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    model::Project p;
    p.id = "p1";
    p.user_id = "u1";
    p.name = "Pilot";
    p.type = "short-drama";
    p.status = "active";
    p.revision = 1;
    p.created_at = p.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, p));
    model::ProjectUnit u;
    u.id = "c1";
    u.project_id = "p1";
    u.kind = "chapter";
    u.title = "One";
    u.status = "draft";
    u.created_at = u.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, u));
    // Goes through the store, so project and chapter have to exist by now. Each save raises the
    // project revision by one, so the tests start at 3, not 1.
    for (int i = 0; i < 2; ++i) old_.push_back(SaveShot("old" + std::to_string(i), i));
    // This row and the two after it hang on different shots, the link and the artifact on old0 and
    // the candidate on old1, so the cascade has to reach both.
    Exec(
        "INSERT INTO production_task_links (id, project_id, unit_id, shot_id, task_id, "
        "artifact_type, created_at, updated_at) VALUES ('link', 'p1', 'c1', 'old0', 't1', "
        "'video', ?, ?)",
        {clock_.Now(), clock_.Now()});
    Exec(
        "INSERT INTO project_asset_candidates (id, project_id, unit_id, shot_id, name, "
        "name_key, category, status, source, details_json, created_at, updated_at) VALUES "
        "('cand', 'p1', 'c1', 'old1', 'n', 'n', 'prop', 'pending_confirmation', 'analysis', "
        "'{}', ?, ?)",
        {clock_.Now(), clock_.Now()});
    Exec(
        "INSERT INTO shot_artifacts (id, project_id, unit_id, shot_id, type, version, status, "
        "selected, metadata_json, created_at, updated_at) VALUES ('art', 'p1', 'c1', 'old0', "
        "'video', 1, 'ready', 1, '{}', ?, ?)",
        {clock_.Now(), clock_.Now()});
  }
  // The revision id is derived from the shot id, old0 giving r-old0, which lets the tests write
  // expected pointers as literals. The version is left to the store.
  model::Shot SaveShot(std::string id, int position) {
    model::Shot s;
    s.id = std::move(id);
    s.project_id = "p1";
    s.unit_id = "c1";
    s.title = "t";
    s.description = "d";
    s.position = position;
    s.status = "draft";
    s.created_at = s.updated_at = clock_.Now();
    model::ShotRevision r;
    r.id = "r-" + s.id;
    r.shot_id = s.id;
    r.plot_description = "d";
    r.action_beats_json = "[]";
    r.created_at = clock_.Now();
    auto saved = SaveShotWithRevisionActive(repo_, "u1", s, r, true, "");
    EXPECT_TRUE(saved) << saved.error().Text();
    return s;
  }
  // Unlike SaveShot, this fills in version and current_revision_id itself, because a replacement
  // inserts its rows as given.
  UnitShotsReplacement NewStoryboard(int count) {
    UnitShotsReplacement out;
    for (int i = 0; i < count; ++i) {
      model::Shot& s = out.shots.emplace_back();
      s.id = "new" + std::to_string(i);
      s.project_id = "p1";
      s.unit_id = "c1";
      s.title = "t";
      s.position = i;
      s.status = "draft";
      s.current_revision_id = "nr" + std::to_string(i);
      s.created_at = s.updated_at = clock_.Now();
      model::ShotRevision& r = out.revisions.emplace_back();
      r.id = s.current_revision_id;
      r.shot_id = s.id;
      r.version = 1;
      r.plot_description = "p";
      r.action_beats_json = "[]";
      r.created_at = clock_.Now();
    }
    // Read at call time, so the revision check passes unless the test changes this field or the
    // project is written to in between.
    out.expected_project_revision = Revision();
    return out;
  }
  int64_t Revision() { return Count("SELECT revision FROM projects WHERE id = 'p1'"); }
  // The storyboard as a text, to show it stayed whole.
  std::string Storyboard() {
    // Shots with their pointers come first, then the counts of revisions, links, candidates and
    // artifacts, which are 2, 1, 1 and 1 after SetUp.
    auto v = db_->QueryValue(
        "SELECT (SELECT group_concat(id || ':' || current_revision_id) FROM shots) || '|' || "
        "(SELECT COUNT(*) FROM shot_revisions) || '|' || (SELECT COUNT(*) FROM "
        "production_task_links) || '|' || (SELECT COUNT(*) FROM project_asset_candidates) || "
        "'|' || (SELECT COUNT(*) FROM shot_artifacts)");
    EXPECT_TRUE(v);
    return v && *v ? (*v)->AsText() : "";
  }

  std::vector<model::Shot> old_;
};

TEST_F(StoryboardStoreTest, ExpectationsThatNoLongerHoldLeaveTheOldStoryboardWhole) {
  using Ids = std::vector<std::string>;
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::optional<Ids> ids;
    std::optional<Map> map;
    int64_t revision_offset;  // added to the stored revision
    const Error* error;       // nullptr: accepted
  };
  // The cases with ids or a map fail before the deletes. The last two leave both absent, so they
  // fail only after the old rows were deleted and the new ones inserted, which puts the rollback
  // to the test.
  const Case cases[] = {
      {"no shots expected", Ids{}, std::nullopt, 0, &kErrProjectUnitShotsChanged},
      {"one too few", Ids{"old0"}, std::nullopt, 0, &kErrProjectUnitShotsChanged},
      {"one too many", Ids{"old0", "old1", "old1"}, std::nullopt, 0, &kErrProjectUnitShotsChanged},
      {"stale revision", std::nullopt, Map{{"old0", "r-old0"}, {"old1", "other"}}, 0,
       &kErrProjectUnitShotsChanged},
      {"extra entry", std::nullopt, Map{{"old0", "r-old0"}, {"old1", "r-old1"}, {"x", ""}}, 0,
       &kErrProjectUnitShotsChanged},
      {"moved project", std::nullopt, std::nullopt, -1, &kErrProjectRevisionChanged},
      {"no revision", std::nullopt, std::nullopt, -1000, &kErrExpectedRevisionRequired},
  };
  const std::string before = Storyboard();
  const int64_t revision = Revision();
  for (const Case& c : cases) {
    UnitShotsReplacement r = NewStoryboard(1);
    r.expected_shot_ids = c.ids;
    r.expected_current_revisions = c.map;
    // The stored 3 becomes 2 at offset -1, a valid number that no longer matches; at -1000 the
    // clamp gives 0, which is refused as no revision at all.
    r.expected_project_revision = std::max<int64_t>(0, revision + c.revision_offset);
    auto got = ReplaceProjectUnitShotsActive(repo_, "u1", "p1", "c1", r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.error)) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Storyboard(), before) << c.name;
    EXPECT_EQ(Revision(), revision) << c.name;
  }
  // With no expectations set, this one too is refused only after the cascade has run.
  UnitShotsReplacement empty = NewStoryboard(0);
  EXPECT_FALSE(ReplaceProjectUnitShotsActive(repo_, "u1", "p1", "c1", empty));
  EXPECT_EQ(Storyboard(), before);
}

TEST_F(StoryboardStoreTest, ReplacementLeavesOnlyTheNewShots) {
  UnitShotsReplacement r = NewStoryboard(3);
  r.expected_shot_ids = std::vector<std::string>{"old1", "old0"};
  r.expected_current_revisions =
      std::map<std::string, std::string>{{"old0", "r-old0"}, {"old1", "r-old1"}};
  const int64_t revision = Revision();
  auto got = ReplaceProjectUnitShotsActive(repo_, "u1", "p1", "c1", r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Revision(), revision + 1);
  // Three new shots and three revisions; the zeros show that the link, candidate and artifact of
  // the old shots went with them.
  EXPECT_EQ(Storyboard(), "new0:nr0,new1:nr1,new2:nr2|3|0|0|0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_revisions WHERE version = 1"), 3);
}

TEST_F(StoryboardStoreTest, InsideACallersTransactionAFailedReplacementIsASavepoint) {
  UnitShotsReplacement r = NewStoryboard(1);
  // An empty list is a real expectation, that the chapter had no shots, so the replacement fails
  // against old0 and old1. Leaving it unset would skip that comparison.
  r.expected_shot_ids = std::vector<std::string>{};
  const std::string before = Storyboard();
  auto outer = repo_.Transaction([&](const Repository& tx) -> Status {
    // Passing tx rather than repo_ nests the replacement in the outer transaction. Its error is
    // not returned, so the outer one goes on to its own write and commits.
    auto inner = ReplaceProjectUnitShotsActive(tx, "u1", "p1", "c1", r);
    EXPECT_FALSE(inner);
    ZX_RETURN_IF_ERROR(tx.conn().Exec("UPDATE projects SET name = 'kept' WHERE id = 'p1'"));
    return Ok();
  });
  ASSERT_TRUE(outer) << outer.error().Text();
  EXPECT_EQ(Storyboard(), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects WHERE name = 'kept'"), 1);
}

}  // namespace
}  // namespace zolvex::repository
