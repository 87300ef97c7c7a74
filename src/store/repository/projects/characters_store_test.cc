/*
 * Runs the character and voice store against a test database holding two active projects of user
 * u1, then reads results back through the store's own queries and through raw row counts. Most
 * tests start from one stored character, c1 with version v1 in project p1, and try a write that
 * must be refused before or beside one that must succeed. After a refusal they check that no row
 * was added, and where the project revision is checked, that it did not move. The voice and card
 * tests seed profiles and versions directly, because those reads do not pass through a project.
 */
#include "store/repository/core/store_errors.h"
#include "store/repository/core/test_store.h"
#include "store/repository/projects/characters.h"
#include "store/repository/projects/guards.h"

namespace zolvex::repository {
namespace {

// Supplies builders that return unsaved records, so that a test decides whether a row goes in
// through the store or straight into the table. The ids tie the rows together: an asset names its
// version, and a version, link or representation names its owner.
class CharacterStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Both projects belong to u1 and start at revision 1, so a test can expect an exact revision
    // after a known number of guarded writes.
    for (std::string id : {"p1", "p2"}) {
      model::Project p;
      p.id = id;
      p.user_id = "u1";
      p.name = "name-" + id;
      p.type = "short-drama";
      p.status = "active";
      p.revision = 1;
      p.created_at = p.updated_at = clock_.Now();
      ASSERT_TRUE(sqldb::Insert(*db_, p));
    }
  }
  // The primary version is only a name here. Tests pass "v2" before that version is stored, to
  // describe the state a save should reach.
  model::Asset Character(std::string id, std::string version_id) {
    model::Asset a;
    a.id = std::move(id);
    a.user_id = "u1";
    a.kind = "entity";
    a.category = "character";
    a.status = "confirmed";
    a.primary_version_id = std::move(version_id);
    a.title = "Hero";
    a.payload_json = "{}";
    a.created_at = a.updated_at = clock_.Now();
    return a;
  }
  model::AssetVersion Version(std::string id, std::string asset, int number) {
    model::AssetVersion v;
    v.id = std::move(id);
    v.asset_id = std::move(asset);
    v.version = number;
    v.status = "confirmed";
    v.definition_json = "{}";
    v.created_at = v.updated_at = clock_.Now();
    return v;
  }
  model::ProjectAssetLink Link(std::string asset, std::string project = "p1") {
    model::ProjectAssetLink l;
    // The id is built before the moves below, which may leave both strings empty. Link("c1") gets
    // "l-p1-c1".
    l.id = "l-" + project + "-" + asset;
    l.project_id = std::move(project);
    l.asset_id = std::move(asset);
    l.created_at = clock_.Now();
    return l;
  }
  // The task id says which task made the image, and the role says what the image shows; the
  // turnaround test depends on the pair.
  model::AssetRepresentation Rep(std::string id, std::string version, std::string role,
                                 std::string task) {
    model::AssetRepresentation r;
    r.id = std::move(id);
    r.task_id = std::move(task);
    r.asset_version_id = std::move(version);
    r.resource_id = "res";
    r.media_type = "image";
    r.role = std::move(role);
    r.metadata_json = "null";
    r.created_at = clock_.Now();
    return r;
  }
  // Leaves c1 pointing at v1 and p1 at revision 2. A failed ASSERT here returns from this helper
  // only, so the calling test would still run on.
  void CreateHero() {
    ASSERT_TRUE(CreateProjectCharacterActive(repo_, "u1", "p1", Character("c1", "v1"),
                                             Version("v1", "c1", 1), Link("c1")));
  }
  int64_t Revision(std::string_view p = "p1") {
    return Count("SELECT revision FROM projects WHERE id = ?", {p});
  }
};

TEST_F(CharacterStoreTest, CharacterAssetNeedsOwnerCategoryAndLink) {
  CreateHero();
  // The create raised the revision once, from 1 to 2.
  EXPECT_EQ(Revision(), 2);
  ASSERT_TRUE(ProjectCharacterAsset(repo_, "u1", "p1", "c1"));
  EXPECT_TRUE(ProjectCharacterAsset(repo_, "u2", "p1", "c1").error().Is(kErrNotFound));
  // p2 is also u1's project, so only the missing link can cause this refusal.
  EXPECT_TRUE(ProjectCharacterAsset(repo_, "u1", "p2", "c1").error().Is(kErrNotFound));
  // Owner and link stay as they were, which leaves the category as the sole reason for the next
  // failure.
  Exec("UPDATE assets SET category = 'prop' WHERE id = 'c1'");
  EXPECT_TRUE(ProjectCharacterAsset(repo_, "u1", "p1", "c1").error().Is(kErrNotFound));
}

TEST_F(CharacterStoreTest, CreateRefusesAFolderOfAnotherProjectAndWritesNothing) {
  // The folder exists but sits in p2, so a test of the folder id alone would wrongly accept it for
  // p1.
  Exec(
      "INSERT INTO project_asset_folders (id, project_id, parent_id, name, name_key, style, "
      "theme, position, created_at, updated_at) VALUES ('f2', 'p2', '', 'f', 'f', 'glass', "
      "'aurora', 0, ?, ?)",
      {clock_.Now(), clock_.Now()});
  model::ProjectAssetLink link = Link("c1");
  link.folder_id = "f2";
  auto r = CreateProjectCharacterActive(repo_, "u1", "p1", Character("c1", "v1"),
                                        Version("v1", "c1", 1), link);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotFound));
  // Neither the asset nor a raised revision may survive the refusal, whichever step of the write
  // notices the folder.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(Revision(), 1);
}

TEST_F(CharacterStoreTest, SaveMovesThePointerOnlyFromTheExpectedVersion) {
  CreateHero();
  // The record carries the new pointer, v2; the version the writer read travels separately as the
  // expected id.
  model::Asset next = Character("c1", "v2");
  next.title = "Renamed";
  const model::AssetRepresentation reps[] = {Rep("r1", "v2", "front", "b1"),
                                             Rep("r2", "v2", "side", "b1")};
  // The second value is the version the binding belongs to, the third the profile it names, the
  // fourth the instructions. No profile "voice" is stored, and the save below succeeds all the
  // same.
  model::CharacterVoiceBinding binding{"b", "v2", "voice", "calm", clock_.Now(), clock_.Now()};
  // A writer that read no version, or another one, loses and leaves nothing.
  for (std::string_view stale : {"", "  ", "v0"}) {
    // All the attempts, including the later good one, use the same row ids, so rows left behind by
    // a lost attempt would show in the counts below.
    auto lost = SaveCharacterVersionActive(repo_, "u1", "p1", stale, next, Version("v2", "c1", 2),
                                           reps, binding);
    ASSERT_FALSE(lost) << stale;
    EXPECT_TRUE(lost.error().Is(kErrProjectRevisionChanged));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_versions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM character_voice_bindings"), 0);
  ASSERT_TRUE(SaveCharacterVersionActive(repo_, "u1", "p1", "v1", next, Version("v2", "c1", 2),
                                         reps, binding));
  // Created at 1, raised to 2 by CreateHero and to 3 by the one good save. The three lost attempts
  // add nothing.
  EXPECT_EQ(Revision(), 3);
  auto stored = ProjectCharacterAsset(repo_, "u1", "p1", "c1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->primary_version_id, "v2");
  EXPECT_EQ(stored->title, "Renamed");
  auto roles = AssetRepresentations(repo_, "v2");
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0].role, "front");
  EXPECT_EQ((*roles)[1].role, "side");
  EXPECT_TRUE(CharacterVoiceBinding(repo_, "v2"));
  // A binding belongs to one version: saving it with v2 gives v1 none.
  EXPECT_TRUE(CharacterVoiceBinding(repo_, "v1").error().Is(kErrNotFound));
}

TEST_F(CharacterStoreTest, BlankExpectationMatchesAnAssetWithoutVersion) {
  // Inserted directly with its link, since CreateProjectCharacterActive stores a first version
  // along with the asset.
  model::Asset bare = Character("c1", "");
  ASSERT_TRUE(sqldb::Insert(*db_, bare));
  ASSERT_TRUE(sqldb::Insert(*db_, Link("c1")));
  // A single space counts as blank and so means "no version yet". The empty list and the absent
  // binding are valid too: a version needs neither images nor a voice.
  ASSERT_TRUE(SaveCharacterVersionActive(repo_, "u1", "p1", " ", Character("c1", "v1"),
                                         Version("v1", "c1", 1), {}, std::nullopt));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE primary_version_id = 'v1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations"), 0);
}

TEST_F(CharacterStoreTest, ConfirmingACandidateNoLongerPendingKeepsNoVersion) {
  CreateHero();
  model::ProjectAssetCandidate c;
  c.id = "cand";
  c.project_id = "p1";
  c.name = "Hero";
  c.name_key = "hero";
  c.category = "character";
  // Stored as already confirmed, so the candidate step finds nothing pending.
  c.status = "confirmed";
  c.details_json = "{}";
  c.created_at = c.updated_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(*db_, c));
  // Set after the insert, so the stored row lacks it and only a successful confirmation can write
  // it.
  c.resolved_asset_id = "c1";
  // The expected version v1 is the current one, so the version write alone would pass. The refusal
  // comes from the candidate and has to take the new version back with it.
  auto r = ConfirmProjectCharacterCandidateActive(repo_, "u1", c, "v1", Character("c1", "v2"),
                                                  Version("v2", "c1", 2), {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrUnsupportedData));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_versions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE primary_version_id = 'v1'"), 1);

  // Only the stored status changes; the same call now goes through.
  Exec("UPDATE project_asset_candidates SET status = 'pending_confirmation'");
  ASSERT_TRUE(ConfirmProjectCharacterCandidateActive(repo_, "u1", c, "v1", Character("c1", "v2"),
                                                     Version("v2", "c1", 2), {}, std::nullopt));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_candidates WHERE status = 'confirmed' AND "
                  "resolved_asset_id = 'c1'"),
            1);
  // One for the create and one for the confirmation: the version write and the candidate change
  // together raise the revision once.
  EXPECT_EQ(Revision(), 3);
}

TEST_F(CharacterStoreTest, UnboundTurnaroundTasksLeaveOutAnyTaskWithARepresentation) {
  auto seed = [&](std::string id, std::string input, std::string status = "succeeded") {
    // Each task gets its own creation second, which gives "oldest" a definite order.
    clock_.Advance(std::chrono::seconds(1));
    Exec(
        "INSERT INTO tasks (id, user_id, project_id, type, status, input_json, created_at, "
        "updated_at) VALUES (?, 'u1', 'p1', 'zadavu_image', ?, ?, ?, ?)",
        {id, status, input, clock_.Now(), clock_.Now()});
  };
  // The oldest task of all, so it would come first in the result if its representation did not
  // exclude it.
  seed("bound-half", R"({"operation":"character_turnaround"})");
  seed("other", R"({"operation":"image"})");
  seed("running", R"({"operation":"character_turnaround"})", "running");
  // Makes t1000 to t1100, one more than the limit. The word stands under another key than
  // "operation" here, and these tasks must be found as well.
  for (int i = 0; i < 101; ++i) {
    seed("t" + std::to_string(1000 + i), R"({"metadata":{"x":"character_turnaround"}})");
  }
  // One representation of one turnaround role is enough to count as bound.
  ASSERT_TRUE(sqldb::Insert(*db_, Rep("r", "v", "turnaround_sheet", "bound-half")));
  // The library asset the delivery made of a task names it with its
  // output role: that task is still to bind.
  ASSERT_TRUE(sqldb::Insert(*db_, Rep("r-out", "v-out", "output", "t1000")));
  auto tasks = UnboundCharacterTurnaroundTasks(repo_, "u1", "p1");
  ASSERT_TRUE(tasks) << tasks.error().Text();
  // Of 104 tasks, the bound one, the one of another operation and the running one drop out. That
  // leaves 101, cut to 100.
  ASSERT_EQ(tasks->size(), 100u);
  EXPECT_EQ(tasks->front().id, "t1000");
  // The cut takes the newest task, t1100.
  EXPECT_EQ(tasks->back().id, "t1099");
}

TEST_F(CharacterStoreTest, VoiceProfilesAreEnsuredOnceAndListedWhenActive) {
  // Id and key are separate arguments, so a test can offer a stored voice key under a new id.
  auto profile = [&](std::string id, std::string key, std::string name) {
    model::VoiceProfile v;
    v.id = std::move(id);
    v.user_id = "u1";
    v.name = std::move(name);
    v.provider = "openai_compatible";
    v.voice_key = std::move(key);
    v.compatible_models_json = "[]";
    v.status = "active";
    v.created_at = v.updated_at = clock_.Now();
    return v;
  };
  const model::VoiceProfile first[] = {profile("a", "alloy", "Alloy"), profile("b", "ash", "Ash")};
  ASSERT_TRUE(EnsureVoiceProfiles(repo_, first));
  // The first clashes with the stored "alloy" and the second is new. The clash must neither fail
  // the call nor stop "coral" from being added: three rows, not four.
  const model::VoiceProfile again[] = {profile("a2", "alloy", "Other"),
                                       profile("c", "coral", "Coral")};
  ASSERT_TRUE(EnsureVoiceProfiles(repo_, again));
  EXPECT_TRUE(EnsureVoiceProfiles(repo_, {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM voice_profiles"), 3);
  // The stored name wins over the offered "Other".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM voice_profiles WHERE voice_key = 'alloy' AND name = "
                  "'Alloy'"),
            1);
  Exec("UPDATE voice_profiles SET status = 'disabled' WHERE id = 'b'");
  auto listed = VoiceProfiles(repo_, "u1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  auto inactive = VoiceProfileForUser(repo_, "u1", "b");
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->status, "disabled");
  EXPECT_TRUE(VoiceProfileForUser(repo_, "u2", "b").error().Is(kErrNotFound));
  // The disabled profile b still holds the key "ash", so a new id does not help. Such a voice
  // comes back through ReactivateVoiceProfile.
  EXPECT_FALSE(CreateVoiceProfile(repo_, profile("d", "ash", "Ash again")));
  ASSERT_TRUE(ReactivateVoiceProfile(repo_, "u1", "b", clock_.Now()));
  EXPECT_EQ(VoiceProfiles(repo_, "u1")->size(), 3u);
}

TEST_F(CharacterStoreTest, CardRowsOfManyVersionsComeFromOneRead) {
  // v1 has a binding to the user's profile and three images written out
  // of role order; v2 a binding to a profile of another user's; v3
  // nothing; "gone" does not exist.
  for (const model::AssetVersion& v :
       {Version("v1", "c1", 1), Version("v2", "c1", 2), Version("v3", "c2", 1)}) {
    ASSERT_TRUE(sqldb::Insert(*db_, v));
  }
  auto profile = [&](std::string id, std::string user) {
    model::VoiceProfile p;
    p.id = std::move(id);
    p.user_id = std::move(user);
    p.name = "Alloy";
    p.provider = "openai_compatible";
    // Reads p.id, not the parameter, which has been moved from by now.
    p.voice_key = "alloy-" + p.id;
    p.compatible_models_json = "[]";
    p.status = "disabled";
    p.created_at = p.updated_at = clock_.Now();
    return p;
  };
  ASSERT_TRUE(sqldb::Insert(*db_, profile("mine", "u1")));
  ASSERT_TRUE(sqldb::Insert(*db_, profile("theirs", "u2")));
  ASSERT_TRUE(sqldb::Insert(
      *db_, model::CharacterVoiceBinding{"b1", "v1", "mine", "calm", clock_.Now(), clock_.Now()}));
  ASSERT_TRUE(sqldb::Insert(
      *db_, model::CharacterVoiceBinding{"b2", "v2", "theirs", "", clock_.Now(), clock_.Now()}));
  // Written as side, front, back with no clock advance between them, so the expected back, front,
  // side has to come from the role.
  ASSERT_TRUE(sqldb::Insert(*db_, Rep("r-side", "v1", "side", "")));
  ASSERT_TRUE(sqldb::Insert(*db_, Rep("r-front", "v1", "front", "")));
  ASSERT_TRUE(sqldb::Insert(*db_, Rep("r-back", "v1", "back", "")));

  // Five ids with one repeated and one unknown give three entries. The result is looked up by id,
  // so the order asked for does not matter.
  const std::vector<std::string> ids = {"v3", "v1", "gone", "v2", "v1"};
  auto rows = CharacterCardRowsOf(repo_, "u1", ids);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_FALSE(rows->contains("gone"));

  const CharacterCardRows& v1 = rows->at("v1");
  EXPECT_EQ(v1.version.asset_id, "c1");
  EXPECT_EQ(v1.version.version, 1);
  ASSERT_TRUE(v1.binding);
  EXPECT_EQ(v1.binding->instructions, "calm");
  ASSERT_TRUE(v1.profile);
  EXPECT_EQ(v1.profile->id, "mine");
  // A disabled profile still appears on the card, unlike in the VoiceProfiles list.
  EXPECT_EQ(v1.profile->status, "disabled");
  std::vector<std::string> images;
  for (const model::AssetRepresentation& r : v1.representations) images.push_back(r.id);
  EXPECT_EQ(images, (std::vector<std::string>{"r-back", "r-front", "r-side"}));

  // The binding stands; the profile it names is not the user's.
  const CharacterCardRows& v2 = rows->at("v2");
  ASSERT_TRUE(v2.binding);
  EXPECT_FALSE(v2.profile);
  EXPECT_TRUE(v2.representations.empty());

  // A version without binding or images still gets its entry, so missing extras must not drop the
  // version's row.
  const CharacterCardRows& v3 = rows->at("v3");
  EXPECT_EQ(v3.version.asset_id, "c2");
  EXPECT_FALSE(v3.binding);
  EXPECT_FALSE(v3.profile);
  EXPECT_TRUE(v3.representations.empty());

  // No ids is a valid request and yields an empty map, not an error.
  EXPECT_TRUE(CharacterCardRowsOf(repo_, "u1", {})->empty());
}

}  // namespace
}  // namespace zolvex::repository
