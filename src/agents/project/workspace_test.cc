/*
 * Builds chapters with shots and linked assets, reads them back as one workspace view and checks
 * what the view holds or why it is refused. A test links an image resource to the project, ties
 * the resulting version to a shot, and then asks the service for the chapter. The cases cover
 * shared and separate versions, assets of other chapters, an empty chapter, a broken link and a
 * foreign user. The last one reads the view while another thread holds a write transaction open.
 */
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "agents/project/library_test_support.h"

namespace zolvex::project {
namespace {

class WorkspaceTest : public ProductionTest {
 protected:
  // The id given to the resource is also the id under which the asset appears in the view, which
  // is why tests compare asset ids with it. A failed link is recorded and returns an empty version
  // id.
  std::string LinkedVersion(std::string id) {
    SeedResource(id, "image");
    LinkProjectAssetRequest req{id, "prop", std::nullopt, "", ""};
    auto s = service_->LinkProjectAsset("u1", project_.id, req);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->primary_version_id : "";
  }
  void Reference(const model::Shot& shot, const std::string& version) {
    auto r = service_->LinkShotAsset("u1", project_.id, shot.id, version, "reference");
    EXPECT_TRUE(r) << r.error().Text();
  }
};

TEST_F(WorkspaceTest, ReferencesResolveToTheirAssetAndVersion) {
  const model::Shot second = NewShot(project_, unit_, "Second");
  const std::string v = LinkedVersion("img");
  Reference(shot_, v);
  Reference(second, v);
  Step("storyboard");
  auto view = service_->ProjectUnitWorkspace("u1", project_.id, unit_.id);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->unit.id, unit_.id);
  EXPECT_EQ(view->shots.size(), 2u);
  EXPECT_EQ(view->shot_revisions.size(), 2u);
  ASSERT_EQ(view->assets.size(), 1u);
  ASSERT_EQ(view->shot_references.size(), 2u);
  // Compares the pointers, not the contents: two references to one asset must share a single
  // summary.
  EXPECT_EQ(view->shot_references[0].asset, view->shot_references[1].asset);
  for (const ShotAssetReference& r : view->shot_references) {
    ASSERT_NE(r.asset, nullptr);
    EXPECT_EQ(r.asset->id, "img");
    EXPECT_EQ(r.referenced_version.id, v);
    EXPECT_EQ(r.referenced_version.version, 1);
    // Linking an image creates no representation rows, so the list is empty although the asset
    // itself is an image.
    EXPECT_TRUE(r.referenced_version.representations.empty());
  }
  ASSERT_EQ(view->workflows.size(), 1u);
  EXPECT_EQ(view->workflows.front().steps.size(), 6u);
}

TEST_F(WorkspaceTest, EachReferenceShowsTheImagesOfItsOwnVersion) {
  const model::Shot second = NewShot(project_, unit_, "Second");
  const std::string drawn = LinkedVersion("drawn");
  const std::string bare = LinkedVersion("bare");
  // Gives two representations to one version and none to the other, written directly to the table.
  Exec(
      "INSERT INTO asset_representations (id, task_id, asset_version_id, resource_id, "
      "media_type, role, metadata_json, created_at) VALUES ('rep-front', 'tf', '" +
      drawn +
      "', 'res-front', 'image', 'front', '{}', '2026-01-01 00:00:00'), ('rep-side', "
      "'ts', '" +
      drawn + "', 'res-side', 'image', 'side', '{}', '2026-01-01 00:00:00')");
  Reference(shot_, drawn);
  Reference(second, bare);
  // The second shot uses both versions, so images gathered per shot instead of per version would
  // show up on the bare one.
  Reference(second, drawn);
  auto view = service_->ProjectUnitWorkspace("u1", project_.id, unit_.id);
  ASSERT_TRUE(view) << view.error().Text();
  ASSERT_EQ(view->shot_references.size(), 3u);
  for (const ShotAssetReference& r : view->shot_references) {
    SCOPED_TRACE(r.reference.id);
    ASSERT_NE(r.asset, nullptr);
    if (r.referenced_version.id == bare) {
      EXPECT_EQ(r.asset->id, "bare");
      EXPECT_TRUE(r.referenced_version.representations.empty());
      continue;
    }
    EXPECT_EQ(r.asset->id, "drawn");
    std::vector<std::string> shown;
    for (const CharacterRepresentationSummary& img : r.referenced_version.representations) {
      shown.push_back(img.id + "/" + img.resource_id + "/" + img.role);
    }
    // Sorted because the order of the images is not part of what is checked.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown,
              (std::vector<std::string>{"rep-front/res-front/front", "rep-side/res-side/side"}));
  }
}

TEST_F(WorkspaceTest, TheAssetsAreThoseTheChaptersReferencesUse) {
  const model::ProjectUnit other = Chapter(project_, "Other");
  const model::Shot elsewhere = NewShot(project_, other, "Elsewhere");
  // Three linked assets, one used by this chapter, one only by another chapter and one by no shot.
  // Just the first may appear in the view.
  Reference(shot_, LinkedVersion("used"));
  Reference(elsewhere, LinkedVersion("other-chapter"));
  LinkedVersion("idle");
  auto view = service_->ProjectUnitWorkspace("u1", project_.id, unit_.id);
  ASSERT_TRUE(view) << view.error().Text();
  ASSERT_EQ(view->assets.size(), 1u);
  EXPECT_EQ(view->assets.front().id, "used");
  ASSERT_EQ(view->shot_references.size(), 1u);
  EXPECT_EQ(view->shot_references.front().asset->id, "used");
}

TEST_F(WorkspaceTest, AnEmptyChapterStillShowsItsCandidates) {
  const model::ProjectUnit empty = Chapter(project_, "Empty");
  std::vector<AssetCandidateInput> in{{"", "", "Lantern", "prop", std::nullopt}};
  // The call does not name the empty chapter, yet that chapter's view lists the candidate.
  ASSERT_TRUE(service_->CreateProjectAssetCandidates("u1", project_.id, in, "analysis", ""));
  auto view = service_->ProjectUnitWorkspace("u1", project_.id, empty.id);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_TRUE(view->shots.empty());
  EXPECT_TRUE(view->shot_references.empty());
  EXPECT_TRUE(view->assets.empty());
  EXPECT_EQ(view->asset_candidates.size(), 1u);
}

TEST_F(WorkspaceTest, AReferenceWhoseAssetLeftTheProjectFailsTheView) {
  Reference(shot_, LinkedVersion("img"));
  // Removes only the link to the project. The version lookup is bound to the project, so the
  // version is already missing there and the message is about the version, not the asset.
  Exec("DELETE FROM project_asset_links WHERE asset_id = 'img'");
  const AppError e = LibraryAppErrorOf(service_->ProjectUnitWorkspace("u1", project_.id, unit_.id));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.message, "镜头引用的资产版本不可用");
}

TEST_F(WorkspaceTest, AnotherUsersProjectIsNotFoundBeforeAnyList) {
  // Records the statements that read the shots table, to prove the ownership check stops the load
  // before them.
  repository::StatementRecorder shots(*db_, "FROM \"shots\"");
  auto view = service_->ProjectUnitWorkspace("u2", project_.id, unit_.id);
  ASSERT_FALSE(view);
  EXPECT_TRUE(view.error().Is(repository::kErrNotFound));
  EXPECT_TRUE(shots.statements().empty());
  ASSERT_TRUE(service_->ProjectUnitWorkspace("u1", project_.id, unit_.id));
  // The owner's read must be recorded; otherwise the empty list above could just mean that the
  // filter text matches nothing.
  EXPECT_FALSE(shots.statements().empty());
  const model::Project other = NewProject("Other");
  // Here the user owns the project, but the chapter belongs to another one, which is not found
  // either.
  EXPECT_TRUE(service_->ProjectUnitWorkspace("u1", other.id, unit_.id)
                  .error()
                  .Is(repository::kErrNotFound));
}

}  // namespace
}  // namespace zolvex::project

namespace zolvex::project {
namespace {

TEST_F(WorkspaceTest, AWriterHoldingATransactionDelaysTheViewButNeverBlocksIt) {
  Reference(shot_, LinkedVersion("img"));
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are read and written under the mutex: held tells that the update is made but not
  // committed, release lets the writer commit.
  bool held = false, release = false;
  std::jthread writer([&] {
    auto r = repo_.Transaction([&](const repository::Repository& tx) -> Status {
      ZX_RETURN_IF_ERROR(
          tx.conn().Exec("UPDATE shots SET title = 'held' WHERE id = ?", {shot_.id}));
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      // The wait is bounded, so the writer ends and can be joined even if the test stops before
      // releasing it.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
      return Ok();
    });
    EXPECT_TRUE(r) << r.error().Text();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  // The async policy forces a thread of its own. A deferred call would not start by itself, and
  // the timed wait below would report it as deferred, not ready.
  auto reader = std::async(std::launch::async, [&] {
    return service_->ProjectUnitWorkspace("u1", project_.id, unit_.id);
  });
  {
    // Set under the mutex so the change cannot fall between the writer's test of the flag and its
    // going to sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto view = reader.get();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->shot_references.size(), 1u);
  // The writer's title shows that the view was read after the commit.
  EXPECT_EQ(view->shots.front().title, "held");
}

}  // namespace
}  // namespace zolvex::project
