/*
 * Runs the shot operations of the project service, and the repository calls beneath them, against
 * a test store: create, save again, revise, delete, and link or unlink asset versions. The fixture
 * makes one project with one chapter; the tests create shots through the service, seed artifacts,
 * tasks and assets with raw SQL, then check both the returned models and the stored rows. The
 * project's revision number is the recurring probe, since an accepted write moves it and a refused
 * one must leave it alone. The fixture's clock stands still unless a test advances it, which some
 * do to tell an old row from a new one.
 */
#include "store/repository/projects/shots.h"

#include <set>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "store/repository/core/test_store.h"
#include "store/repository/projects/guards.h"

namespace zolvex::project {
namespace {

// Being a template, it serves calls that return shots, references or plain statuses alike. An
// unexpected success, or an error that carries no AppError, records a failure and yields a default
// AppError, so the caller's later comparisons run without touching a null pointer.
template <class T>
AppError ShotAppErrorOf(const Result<T>& r) {
  EXPECT_FALSE(r);
  if (r) return {};
  const AppError* app = FindAppError(r.error());
  EXPECT_NE(app, nullptr) << r.error().Text();
  return app ? *app : AppError{};
}

class ShotServiceTest : public repository::StoreTest {
 protected:
  // The base set-up goes first because the service is built on repo_. A failed ASSERT in here
  // keeps the test body from running, so tests can rely on project_ and unit_ being filled.
  void SetUp() override {
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(repo_);
    CreateProjectRequest req;
    req.name = "Pilot";
    auto p = service_->CreateProject("u1", req);
    ASSERT_TRUE(p) << p.error().Text();
    project_ = *p;
    auto u = service_->CreateProjectUnit("u1", project_.id, {"chapter", "One", "text", 0});
    ASSERT_TRUE(u) << u.error().Text();
    unit_ = *u;
  }
  model::Shot NewShot(std::string title, int64_t position) {
    CreateProjectShotRequest req;
    req.unit_id = unit_.id;
    req.title = std::move(title);
    // Reads req.title because the title parameter has already been moved from. A shot titled
    // "Opening" gets the plot "plot of Opening", which later checks rely on.
    req.description = "plot of " + req.title;
    req.position = position;
    req.duration_ms = 3000;
    auto s = service_->CreateProjectShot("u1", project_.id, req);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. On failure the
    // caller goes on with an empty shot.
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : model::Shot{};
  }
  // Ties the artifact to the revision found in the shot value passed in, so a copy taken before a
  // newer revision would attach it to the old one.
  void SeedArtifact(std::string id, const model::Shot& shot, std::string status, bool selected,
                    std::string type = "video") {
    Exec(
        "INSERT INTO shot_artifacts (id, project_id, unit_id, shot_id, revision_id, type, "
        "version, status, selected, metadata_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
        "?, ?, ?, ?, '{}', ?, ?)",
        {id, project_.id, unit_.id, shot.id, shot.current_revision_id, type, ++artifacts_, status,
         selected ? 1 : 0, clock_.Now(), clock_.Now()});
  }
  // Reads the stored row, because project_ is a copy from set-up and does not follow later writes.
  int64_t Revision() { return Count("SELECT revision FROM projects WHERE id = ?", {project_.id}); }

  std::unique_ptr<Service> service_;
  model::Project project_;
  model::ProjectUnit unit_;
  // The last version number given to a seeded artifact. It is raised before use, so the first one
  // gets 1 and no two in a test share a number.
  int64_t artifacts_ = 0;
};

TEST_F(ShotServiceTest, RevisionsCountUpAndStaleTheReadyArtifacts) {
  const model::Shot shot = NewShot("Opening", 0);
  EXPECT_EQ(shot.status, "draft");
  auto first = repository::ShotRevisionForShot(repo_, shot.id, shot.current_revision_id);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->version, 1);
  EXPECT_EQ(first->plot_description, "plot of Opening");
  EXPECT_EQ(first->duration_ms, 3000);
  EXPECT_EQ(first->action_beats_json, "[]");

  // Both artifacts start selected and differ only in status. Revising the shot must turn the ready
  // one stale and unselect it, while the failed one keeps its status and its selection.
  SeedArtifact("ready", shot, "ready", true);
  SeedArtifact("failed", shot, "failed", true);
  ShotRevisionInput input;
  // The padding shows that the text is trimmed before it is stored: the next revision inherits
  // "closer" without spaces.
  input.plot_description = "  closer  ";
  // The keys are given as t, a and expected back as a, t, so the stored beats have a fixed key
  // order whatever the caller sent.
  input.action_beats = std::vector<std::string>{R"({"t":1,"a":"x"})"};
  const int64_t before = Revision();
  auto second = service_->CreateShotRevision("u1", project_.id, shot.id, input);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(Revision(), before + 1);
  auto third = service_->CreateShotRevision("u1", project_.id, shot.id, {});
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(second->revision.version, 2);
  EXPECT_EQ(second->revision.action_beats_json, R"([{"a":"x","t":1}])");
  EXPECT_EQ(third->revision.version, 3);
  // A blank input carries the shot's own text and duration forward.
  EXPECT_EQ(third->revision.plot_description, "closer");
  // Neither revision input set a duration, so the 3000 from creation has passed through two
  // revisions.
  EXPECT_EQ(third->revision.duration_ms, 3000);
  EXPECT_EQ(third->shot.status, "draft");
  EXPECT_EQ(third->shot.current_revision_id, third->revision.id);
  // Reads the shot again, since the returned model alone would not prove that the row was updated.
  auto stored = repository::ShotForProject(repo_, project_.id, shot.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->current_revision_id, third->revision.id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE id = 'ready' AND status = 'stale' "
                  "AND selected = 0"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE id = 'failed' AND status = "
                  "'failed' AND selected = 1"),
            1);
}

// Both saves name the same expected current revision. The first replaces it with "ra", so the
// second's expectation no longer matches the row and it must fail as a whole.
TEST_F(ShotServiceTest, SecondRevisionFromOneReadConflictsAndWritesNothing) {
  const model::Shot shot = NewShot("Opening", 0);
  model::Shot a = shot;
  model::Shot b = shot;
  model::ShotRevision ra;
  ra.id = "ra";
  ra.shot_id = shot.id;
  ra.plot_description = "a";
  // A separate id keeps the second save from failing on a duplicate key, which would hide the
  // conflict under test.
  model::ShotRevision rb = ra;
  rb.id = "rb";
  a.updated_at = b.updated_at = clock_.Now();
  ASSERT_TRUE(
      repository::SaveShotWithRevisionActive(repo_, "u1", a, ra, false, shot.current_revision_id));
  // Taken after the first save, so the later comparison measures the second one alone.
  const int64_t before = Revision();
  auto second =
      repository::SaveShotWithRevisionActive(repo_, "u1", b, rb, false, shot.current_revision_id);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(repository::kErrProjectRevisionChanged));
  // The mapped store error is wrapped in a Result so that the helper can unpack it; the int is
  // never used.
  const AppError app = ShotAppErrorOf(Result<int>(Fail(MapProjectWriteError(second.error()))));
  EXPECT_EQ(app.status, 409);
  EXPECT_EQ(app.reason, "conflict");
  EXPECT_EQ(Revision(), before);
  // The two rows are the revision made at creation and "ra"; "rb" left nothing behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_revisions WHERE shot_id = ?", {shot.id}), 2);
}

TEST_F(ShotServiceTest, DeleteClosesTheGapAndTakesWhatNamesTheShot) {
  const model::Shot s0 = NewShot("a", 0);
  const model::Shot s1 = NewShot("b", 1);
  const model::Shot s2 = NewShot("c", 2);
  SeedArtifact("art", s1, "ready", true);
  Exec(
      "INSERT INTO production_task_links (id, project_id, unit_id, shot_id, task_id, "
      "artifact_type, created_at, updated_at) VALUES ('l1', ?, ?, ?, 't1', "
      "'video', ?, ?)",
      {project_.id, unit_.id, s1.id, clock_.Now(), clock_.Now()});
  // The padded id must still find the shot. Removing position 1 from 0, 1, 2 leaves the first shot
  // at 0 and moves the last from 2 to 1.
  ASSERT_TRUE(service_->DeleteProjectShot("u1", project_.id, " " + s1.id + " "));
  auto shots = repository::ProjectShots(repo_, project_.id);
  ASSERT_TRUE(shots);
  ASSERT_EQ(shots->size(), 2u);
  EXPECT_EQ((*shots)[0].id, s0.id);
  EXPECT_EQ((*shots)[0].position, 0);
  EXPECT_EQ((*shots)[1].id, s2.id);
  EXPECT_EQ((*shots)[1].position, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_revisions WHERE shot_id = ?", {s1.id}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM production_task_links"), 0);

  // A second delete of the same shot, made straight on the repository, must report not found and
  // leave the project revision as it was.
  const int64_t before = Revision();
  auto again = repository::DeleteProjectShotActive(repo_, "u1", project_.id, s1.id, clock_.Now());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(repository::kErrNotFound));
  EXPECT_EQ(Revision(), before);
}

TEST_F(ShotServiceTest, TiedPositionsAreNumberedByCreationThenId) {
  // Unit-less shots need no chapter and are renumbered among themselves.
  CreateProjectShotRequest req;
  // Position is never set in this request, so the three shots share one value and need another way
  // to be ordered.
  req.description = "p";
  std::vector<std::string> ids;
  for (std::string title : {"x", "y", "z"}) {
    req.title = title;
    auto s = service_->CreateProjectShot("u1", project_.id, req);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->unit_id, "");
    ids.push_back(s->id);
    // Gives each shot its own creation time, so the expected order does not depend on how
    // generated ids happen to compare.
    clock_.Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(service_->DeleteProjectShot("u1", project_.id, ids[0]));
  auto shots = repository::ProjectShots(repo_, project_.id);
  ASSERT_TRUE(shots);
  ASSERT_EQ(shots->size(), 2u);
  EXPECT_EQ((*shots)[0].id, ids[1]);
  EXPECT_EQ((*shots)[0].position, 0);
  EXPECT_EQ((*shots)[1].id, ids[2]);
  EXPECT_EQ((*shots)[1].position, 1);
}

TEST_F(ShotServiceTest, SavingAnExistingShotKeepsItsUnitAndStatus) {
  const model::Shot shot = NewShot("a", 0);
  // Set by raw SQL so that the shot holds something other than the "draft" a new shot gets;
  // otherwise a reset on save would go unnoticed.
  Exec("UPDATE shots SET status = 'review' WHERE id = ?", {shot.id});
  CreateProjectShotRequest req;
  // An id in the request makes this a save of a stored shot. Unit and status are left out, so the
  // values checked below must come from the row.
  req.id = shot.id;
  req.title = "renamed";
  req.position = 4;
  req.revision.plot_description = "new plot";
  auto saved = service_->CreateProjectShot("u1", project_.id, req);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->unit_id, unit_.id);
  EXPECT_EQ(saved->status, "review");
  EXPECT_EQ(saved->created_at, shot.created_at);
  EXPECT_EQ(Count("SELECT MAX(version) FROM shot_revisions WHERE shot_id = ?", {shot.id}), 2);

  // The request names no status, yet the save is refused: the status carried over from the row has
  // to be a supported one too.
  Exec("UPDATE shots SET status = 'odd' WHERE id = ?", {shot.id});
  EXPECT_EQ(ShotAppErrorOf(service_->CreateProjectShot("u1", project_.id, req)).message,
            "不支持的镜头状态");
  // An unknown id is an error and not a request to create a shot under that id, so the count stays
  // at 1.
  req.id = "nope";
  auto missing = service_->CreateProjectShot("u1", project_.id, req);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(repository::kErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shots"), 1);
}

TEST_F(ShotServiceTest, RequestRefusals) {
  struct Case {
    const char* name;
    CreateProjectShotRequest request;
    const char* message;
  };
  CreateProjectShotRequest base;
  base.title = "t";
  base.description = "d";
  // Changes a copy of a valid request, so each case breaks one thing and the message can be traced
  // to it.
  auto with = [&](auto change) {
    CreateProjectShotRequest r = base;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"blank title", with([](auto& r) { r.title = "  "; }), "镜头标题不能为空"},
      {"negative position", with([](auto& r) { r.position = -1; }), "镜头顺序和时长不能为负数"},
      {"negative duration", with([](auto& r) { r.duration_ms = -1; }), "镜头顺序和时长不能为负数"},
      {"unknown status", with([](auto& r) { r.status = "done"; }), "不支持的镜头状态"},
      {"no plot", with([](auto& r) { r.description = " "; }), "镜头画面描述不能为空"},
      {"negative revision duration", with([](auto& r) {
         // 500 is valid on the shot itself, so the refusal must come from the revision's own -1,
         // which has a different message.
         r.duration_ms = 500;
         r.revision.duration_ms = -1;
       }),
       "镜头时长不能为负数"},
      {"beat not an object",
       with([](auto& r) { r.revision.action_beats = std::vector<std::string>{"[1]"}; }),
       "动作节拍格式无效"},
  };
  for (const Case& c : cases) {
    const AppError app = ShotAppErrorOf(service_->CreateProjectShot("u1", project_.id, c.request));
    EXPECT_EQ(app.status, 400) << c.name;
    EXPECT_EQ(app.message, c.message) << c.name;
  }
  EXPECT_EQ(ShotAppErrorOf(service_->DeleteProjectShot("u1", project_.id, " ")).message,
            "镜头不能为空");
  // No shot or revision row may remain, so each refusal came without a lasting write.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shots"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_revisions"), 0);
}

TEST_F(ShotServiceTest, LinkOnceInARoleAndUnlinkOnlyWhatTheShotHas) {
  const model::Shot shot = NewShot("a", 0);
  const model::Shot other = NewShot("b", 1);
  Exec(
      "INSERT INTO asset_versions (id, asset_id, version, status, definition_json, prompt, note, "
      "created_at, updated_at) VALUES ('v1', 'a1', 1, 'ready', '{}', '', '', ?, ?), ('v2', "
      "'a2', 1, 'ready', '{}', '', '', ?, ?)",
      {clock_.Now(), clock_.Now(), clock_.Now(), clock_.Now()});
  // Only asset a1 is linked to the project. That makes v1 usable and v2, a version of a2, foreign
  // to it.
  Exec(
      "INSERT INTO project_asset_links (id, project_id, asset_id, position, created_at) VALUES "
      "('l1', ?, 'a1', 0, ?)",
      {project_.id, clock_.Now()});
  SeedArtifact("ready", shot, "ready", true);
  auto first = service_->LinkShotAsset("u1", project_.id, shot.id, " v1 ", " keyframe ");
  ASSERT_TRUE(first) << first.error().Text();
  // With the clock moved on, an equal created_at on the repeat shows that the existing reference
  // was returned and not written anew.
  clock_.Advance(std::chrono::seconds(1));
  auto again = service_->LinkShotAsset("u1", project_.id, shot.id, "v1", "keyframe");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->created_at, first->created_at);
  // The same version in another role is a separate reference, which brings the total to 2.
  auto end = service_->LinkShotAsset("u1", project_.id, shot.id, "v1", "end_frame");
  ASSERT_TRUE(end);
  EXPECT_NE(end->id, first->id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_asset_references"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE status = 'stale'"), 1);
  EXPECT_EQ(
      ShotAppErrorOf(service_->LinkShotAsset("u1", project_.id, shot.id, "v1", "cover")).message,
      "不支持的镜头素材用途");
  // A version of an asset the project does not hold.
  auto foreign = service_->LinkShotAsset("u1", project_.id, shot.id, "v2", "keyframe");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(repository::kErrNotFound));

  const int64_t before = Revision();
  // Two ways to miss: an id that does not exist, and a real reference asked for through the wrong
  // shot. Both get the same answer. The std::string around "nope" gives both pairs one type, which
  // the braced list needs.
  for (auto [s, ref] : {std::pair{shot.id, std::string("nope")}, std::pair{other.id, first->id}}) {
    const AppError app = ShotAppErrorOf(service_->UnlinkShotAsset("u1", project_.id, s, ref));
    EXPECT_EQ(app.status, 404);
    EXPECT_EQ(app.reason, "not_found");
    EXPECT_EQ(app.message, "镜头资产引用不存在");
  }
  EXPECT_EQ(Revision(), before);
  EXPECT_EQ(ShotAppErrorOf(service_->UnlinkShotAsset("u1", project_.id, shot.id, " ")).message,
            "镜头资产引用不能为空");
  // Removes the keyframe reference only; the one for end_frame stays, hence the count of 1.
  ASSERT_TRUE(service_->UnlinkShotAsset("u1", project_.id, shot.id, first->id));
  EXPECT_EQ(Revision(), before + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_asset_references"), 1);
}

}  // namespace
}  // namespace zolvex::project
