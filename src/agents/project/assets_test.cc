/*
 * Puts assets into a project's library and checks how they are linked, grouped, versioned, listed
 * and unlinked there. The tests first place rows in the database, through the seeding helpers or
 * direct inserts, then call the service as user u1 and compare both the returned values and the
 * stored rows. A refusal is mostly recognised by its exact message text, so rewording a message in
 * the service means changing it here too. Two more readings recur: Revision() before and after a
 * call shows whether it counted as a change, and steps of the shared clock give links distinct
 * times so that page order is predictable.
 */
#include <string>

#include "agents/project/library_test_support.h"
#include "store/repository/projects/project_assets.h"
#include "store/repository/resources/asset_store.h"

namespace zolvex::project {
namespace {

// The service, project, clock and database handle come from the base fixture. Link and Folder go
// through the service and so obey its rules, while LibraryAsset bypasses it to build states the
// service itself might refuse.
class ProjectAssetServiceTest : public LibraryTest {
 protected:
  // A refusal is recorded as a non-fatal failure and a default summary is returned, so the calling
  // test runs on and its later expectations fail as well. With no category argument the request
  // carries an empty one, which leaves the choice to the service.
  AssetSummary Link(std::string asset_id, std::string category = "",
                    std::optional<std::string> folder = std::nullopt) {
    LinkProjectAssetRequest req;
    req.asset_id = std::move(asset_id);
    req.category = std::move(category);
    req.folder_id = std::move(folder);
    auto s = service_->LinkProjectAsset("u1", project_.id, req);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : AssetSummary{};
  }
  std::string Folder(std::string name) {
    auto f = service_->CreateProjectAssetFolder("u1", project_.id, {std::move(name), "", "", ""});
    EXPECT_TRUE(f) << f.error().Text();
    return f ? f->id : "";
  }
  // Inserts only the asset row: no version, no project link and no primary version id. The
  // category is stored unchecked, which lets a test plant an unsupported one. ASSERT_TRUE returns
  // from this helper alone, so after a failed insert the test itself still continues.
  void LibraryAsset(std::string id, std::string category, std::string payload = "{}") {
    model::Asset a;
    a.id = std::move(id);
    a.user_id = "u1";
    a.kind = "text";
    a.category = std::move(category);
    a.status = "confirmed";
    a.title = "library " + a.id;
    a.payload_json = std::move(payload);
    a.created_at = a.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, a));
  }
};

TEST_F(ProjectAssetServiceTest, LinkingAResourceImportsItAsAnAssetWithAFirstVersion) {
  // The two resources differ in having a picture size. The image's generated title ends in its
  // dimensions, 1920x1080, while the video, seeded without any, gets the bare kind.
  SeedResource("img1", "image", "ready", "image/png", 1920, 1080);
  SeedResource("clip", "video");
  const int64_t before = Revision();
  const AssetSummary s = Link("img1");
  EXPECT_EQ(s.id, "img1");
  EXPECT_EQ(s.title, "未命名image 1920x1080");
  EXPECT_EQ(s.category, "material");
  EXPECT_EQ(s.status, "confirmed");
  EXPECT_EQ(s.version_count, 1);
  EXPECT_EQ(s.storage_key, "resource:img1");
  EXPECT_EQ(s.source, "uploaded");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_versions WHERE asset_id = 'img1' AND version = 1 "
                  "AND definition_json = '{}'"),
            1);
  EXPECT_EQ(Link("clip", "prop").title, "未命名video");
  // Each of the two first-time links raises the revision by one. The repeated link of img1 further
  // down must leave it at this same value.
  EXPECT_EQ(Revision(), before + 2);

  // Linked already: answered as stored, but a bad category or folder is
  // still refused first.
  const AssetSummary again = Link("img1", "environment");
  EXPECT_EQ(again.category, "material");
  EXPECT_EQ(Revision(), before + 2);
  // Both cases use img1, which is linked by now, to prove that validation comes before the
  // shortcut for existing links. "PROP" fails because categories are matched case-sensitively;
  // "prop" was accepted above.
  for (auto [category, folder, message] :
       {std::tuple<std::string, std::optional<std::string>, std::string>{"PROP", std::nullopt,
                                                                         "不支持的资产业务分类"},
        {"", std::string("missing"), "目标文件夹不存在或不属于当前素材库"}}) {
    LinkProjectAssetRequest req{"img1", category, folder, "", ""};
    EXPECT_EQ(LibraryAppErrorOf(service_->LinkProjectAsset("u1", project_.id, req)).message,
              message);
  }
}

TEST_F(ProjectAssetServiceTest, LinkingALibraryAssetKeepsItsCategoryAndVersions) {
  LibraryAsset("kept", "prop");
  LibraryAsset("odd", "weapon");
  model::AssetVersion v;
  v.id = "kv";
  v.asset_id = "kept";
  // Number 3 on a lone version separates two ideas: version_count is the number of rows, so 1 is
  // expected, not the highest version number. It also shows that linking adds no version to an
  // asset that already has one.
  v.version = 3;
  v.status = "confirmed";
  v.definition_json = "{}";
  v.created_at = v.updated_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(*db_, v));
  // LibraryAsset leaves the primary version blank, so it is set by hand once the version row
  // exists.
  Exec("UPDATE assets SET primary_version_id = 'kv' WHERE id = 'kept'");
  const AssetSummary s = Link("kept");
  EXPECT_EQ(s.category, "prop");
  EXPECT_EQ(s.version_count, 1);
  EXPECT_EQ(s.primary_version_id, "kv");
  // With an empty category in the request the asset's own stored one, "weapon", is judged and
  // refused. Naming a supported category in the request, as the second attempt does, takes its
  // place and lets the link through.
  LinkProjectAssetRequest odd{"odd", "", std::nullopt, "", ""};
  EXPECT_EQ(LibraryAppErrorOf(service_->LinkProjectAsset("u1", project_.id, odd)).message,
            "不支持的资产业务分类");
  odd.category = "prop";
  EXPECT_TRUE(service_->LinkProjectAsset("u1", project_.id, odd));
}

TEST_F(ProjectAssetServiceTest, PreviewShowsTheFirst240CharactersOfTheContent) {
  // The pair sits on either side of the limit: 240 characters come back untouched, 241 are cut to
  // 240 plus an ellipsis. The longer text uses a character of three UTF-8 bytes, so a limit
  // counted in bytes would cut after 80 characters and fail here.
  const std::string exact(240, 'x');
  LibraryAsset("exact", "other", R"({"data":{"content":")" + exact + R"(","durationMs":42}})");
  std::string longer;
  for (int i = 0; i < 241; ++i) longer += "字";
  LibraryAsset("longer", "other", R"({"data":{"content":")" + longer + R"("}})");
  // A payload that is not JSON must not block linking; the summary just has an empty preview and
  // storage key.
  LibraryAsset("broken", "other", "not json");
  EXPECT_EQ(Link("exact").preview_text, exact);
  EXPECT_EQ(Link("exact").duration_ms, 42);
  std::string cut;
  for (int i = 0; i < 240; ++i) cut += "字";
  EXPECT_EQ(Link("longer").preview_text, cut + "\u2026");
  const AssetSummary broken = Link("broken");
  EXPECT_EQ(broken.preview_text, "");
  EXPECT_EQ(broken.storage_key, "");
}

TEST_F(ProjectAssetServiceTest, ACharacterShownOnAProjectCanvasStaysLinked) {
  auto hero = service_->CreateProjectCharacter("u1", project_.id, "Hero", std::nullopt);
  ASSERT_TRUE(hero) << hero.error().Text();
  const std::string id = hero->asset.id;
  // The canvas holds one node whose metadata names the hero's asset id. That reference alone is
  // what makes the first unlink fail.
  SeedCanvas("z1", project_.id,
             R"({"nodes":[{"id":"n","metadata":{"workflowKind":"character","characterAssetId":")" +
                 id + R"("}}]})");
  EXPECT_EQ(LibraryAppErrorOf(service_->UnlinkProjectAsset("u1", project_.id, id)).message,
            "角色仍被项目画布引用，请先删除对应角色卡节点");
  // The payload is now cut off in the middle of its array. Since nobody can tell whether the hero
  // is still referenced, the unlink must be refused with its own message rather than allowed.
  Exec("UPDATE zadavu_projects SET payload_json = '{\"nodes\": [' WHERE id = 'z1'");
  EXPECT_EQ(LibraryAppErrorOf(service_->UnlinkProjectAsset("u1", project_.id, id)).message,
            "画布数据格式错误，无法确认角色引用");
  // A prop is never held by canvases.
  LibraryAsset("sword", "prop");
  // The canvas is still unreadable at this point, so a successful unlink shows that canvases are
  // not consulted for a prop.
  Link("sword");
  EXPECT_TRUE(service_->UnlinkProjectAsset("u1", project_.id, "sword"));
  Exec("UPDATE zadavu_projects SET payload_json = '{\"nodes\":[]}' WHERE id = 'z1'");
  EXPECT_TRUE(service_->UnlinkProjectAsset("u1", project_.id, id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_links"), 0);
}

TEST_F(ProjectAssetServiceTest, UpdateChangesOneThingAtATime) {
  LibraryAsset("a", "prop");
  LibraryAsset("b", "prop");
  const std::string folder = Folder("Props");
  Link("a", "", folder);
  Link("b", "", folder);
  // The asset is moved into the folder it is already in. That still counts as a move and sends it
  // to the end, to position 2, behind b.
  auto moved = service_->UpdateProjectAsset("u1", project_.id, "a", {std::nullopt, folder});
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->folder_id, folder);
  EXPECT_EQ(moved->position, 2);
  // Both the asset id and the new category carry surrounding spaces, which the service has to trim
  // before looking up or comparing them.
  auto recat = service_->UpdateProjectAsset("u1", project_.id, " a ",
                                            {std::string(" environment "), std::nullopt});
  ASSERT_TRUE(recat) << recat.error().Text();
  EXPECT_EQ(recat->category, "environment");
  // In the first case the folder is an empty string, not nullopt: it counts as given, so together
  // with a category it makes two changes at once. Only nullopt in both places means there is
  // nothing to update.
  const struct {
    UpdateProjectAssetRequest req;
    const char* message;
  } refusals[] = {
      {{std::string("prop"), std::string("")}, "一次只能修改素材分类或所在文件夹"},
      {{std::nullopt, std::nullopt}, "没有可更新的素材字段"},
      {{std::string("Prop"), std::nullopt}, "不支持的资产业务分类"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(
        LibraryAppErrorOf(service_->UpdateProjectAsset("u1", project_.id, "a", c.req)).message,
        c.message);
  }
  LibraryAsset("loose", "prop");
  EXPECT_EQ(LibraryAppErrorOf(service_->UpdateProjectAsset("u1", project_.id, "loose",
                                                           {std::string("prop"), std::nullopt}))
                .message,
            "素材尚未加入当前项目");
}

TEST_F(ProjectAssetServiceTest, NewVersionNeedsALinkAndJson) {
  LibraryAsset("loose", "prop");
  const int64_t before = Revision();
  // The asset exists in the user's library, but that is not enough; without a project link the
  // call is refused and no version row may appear.
  EXPECT_EQ(LibraryAppErrorOf(service_->CreateProjectAssetVersion("u1", project_.id, "loose", {}))
                .message,
            "素材尚未加入当前项目");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_versions"), 0);
  Link("loose");
  EXPECT_EQ(LibraryAppErrorOf(
                service_->CreateProjectAssetVersion("u1", project_.id, "loose", {"", "{oops", ""}))
                .message,
            "资产版本设定必须是有效 JSON");
  // The expected number is 2 because linking gave the versionless asset its version 1. An empty
  // definition is stored as an empty object, and the prompt is trimmed.
  auto v = service_->CreateProjectAssetVersion("u1", project_.id, "loose", {" p ", "", " n "});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->version, 2);
  EXPECT_EQ(v->definition_json, "{}");
  EXPECT_EQ(v->prompt, "p");
  // The two steps are the link and the accepted version. The refused calls in between add nothing.
  EXPECT_EQ(Revision(), before + 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE id = 'loose' AND status = 'draft'"), 1);
}

// A prop's or a scene's next version may hold a ready picture of the user's,
// stored with the version; anything else is refused and writes nothing.
TEST_F(ProjectAssetServiceTest, NewVersionHoldsAReadyPictureOfTheUsers) {
  for (const char* category : {"prop", "environment"}) {
    SCOPED_TRACE(category);
    const std::string id = std::string("a-") + category;
    LibraryAsset(id, category);
    Link(id);
    SeedResource(id + "-look", "image");
    CreateAssetVersionRequest req;
    // The padded id must be trimmed before the lookup, since the query below searches for the bare
    // one.
    req.resource_id = " " + id + "-look ";
    auto v = service_->CreateProjectAssetVersion("u1", project_.id, id, req);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations WHERE asset_version_id = ? AND "
                    "resource_id = ? AND role = 'reference' AND media_type = 'image'",
                    {v->id, id + "-look"}),
              1);
    // Creating the version also makes it the asset's primary version.
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM assets WHERE id = ? AND primary_version_id = ?", {id, v->id}),
        1);
  }
  // Each seed breaks one condition for a version picture: clip is not an image, pending is not
  // ready, and theirs belongs to u2.
  SeedResource("clip", "video");
  SeedResource("pending", "image", "pending");
  SeedResource("theirs", "image", "ready", "", 0, 0, "u2");
  LibraryAsset("hero", "character");
  Link("hero");
  // Counted after hero is linked, because linking may add a version itself. Equal counts at the
  // end then prove that none of the refused calls left a row behind.
  const int64_t versions = Count("SELECT COUNT(*) FROM asset_versions");
  const int64_t pictures = Count("SELECT COUNT(*) FROM asset_representations");
  // The last case offers hero a picture that was accepted for the prop, so the character category
  // alone must cause that refusal. All the unusable pictures share one message, whatever is wrong
  // with them.
  struct Case {
    const char* asset;
    const char* resource;
    const char* refusal;
  } cases[] = {
      {"a-prop", "clip", "版本图片不可用"},
      {"a-prop", "pending", "版本图片不可用"},
      {"a-prop", "theirs", "版本图片不可用"},
      {"a-prop", "nowhere", "版本图片不可用"},
      {"hero", "a-prop-look", "角色的新形象请在角色形象中设置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asset) + " " + c.resource);
    CreateAssetVersionRequest req;
    req.resource_id = c.resource;
    auto app =
        LibraryAppErrorOf(service_->CreateProjectAssetVersion("u1", project_.id, c.asset, req));
    EXPECT_EQ(app.status, 400);
    EXPECT_EQ(app.message, c.refusal);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_versions"), versions);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations"), pictures);
}

TEST_F(ProjectAssetServiceTest, PagesClampAndCountTheWholeProject) {
  // Ids run from a100 to a184. Odd values of i become props, 42 of them, and even ones
  // environments, 43. The clock moves before each link so that newest first is a definite order.
  for (int i = 0; i < 85; ++i) {
    LibraryAsset("a" + std::to_string(100 + i), i % 2 ? "prop" : "environment");
    clock_.Advance(std::chrono::seconds(1));
    Link("a" + std::to_string(100 + i));
  }
  // Page 0 is raised to 1 and size 500 lowered to 80. The 80 newest of 85 run from a184 down to
  // a105, which leaves five for a further page.
  auto page = service_->ProjectAssetsPage("u1", project_.id, 0, 500, "", "", "", std::nullopt, "");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->page, 1);
  EXPECT_EQ(page->page_size, 80);
  ASSERT_EQ(page->assets.size(), 80u);
  EXPECT_EQ(page->assets.front().id, "a184");  // newest first, in store order
  EXPECT_EQ(page->assets.back().id, "a105");
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->total, 85);
  // Page 2 of 42 props at 40 a page holds the last two, so nothing follows it.
  auto props =
      service_->ProjectAssetsPage("u1", project_.id, 2, 40, "prop", "", "", std::string(), "");
  ASSERT_TRUE(props);
  EXPECT_EQ(props->total, 42);
  EXPECT_FALSE(props->has_more);
  EXPECT_EQ(props->assets.size(), 2u);
  // The counts cover both categories although the page was filtered to props. They are copied into
  // a map so they can be read by name in whatever order they arrive.
  std::map<std::string, int64_t> counts(props->category_counts.begin(),
                                        props->category_counts.end());
  EXPECT_EQ(counts["prop"], 42);
  EXPECT_EQ(counts["environment"], 43);
  EXPECT_TRUE(service_->ProjectAssetsPage("u2", project_.id, 1, 10, "", "", "", std::nullopt, "")
                  .error()
                  .Is(repository::kErrNotFound));
}

TEST_F(ProjectAssetServiceTest, APageShowsEachAssetAsItsOwnSummaryDoes) {
  const std::string folder = Folder("Props");
  LibraryAsset("sword", "prop");
  LibraryAsset("shield", "prop");
  Link("sword", "", folder);
  clock_.Advance(std::chrono::seconds(1));
  Link("shield");
  clock_.Advance(std::chrono::seconds(1));
  SeedResource("front", "image");
  auto hero = service_->CreateProjectCharacter("u1", project_.id, "Hero", R"({"age":30})");
  ASSERT_TRUE(hero) << hero.error().Text();
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(service_->ReplaceProjectCharacterRepresentations(
      "u1", project_.id, hero->asset.id,
      std::vector<CharacterRepresentationInput>{{"front", "front", std::nullopt}}));
  auto page = service_->ProjectAssetsPage("u1", project_.id, 1, 10, "", "", "", std::nullopt, "");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->assets.size(), 3u);
  // A page and a single summary must agree for the same asset. Comparing field by field catches
  // the two ways of building one drifting apart.
  for (const AssetSummary& s : page->assets) {
    auto asset = repository::AssetForUser(repo_, "u1", s.id);
    ASSERT_TRUE(asset);
    auto own = service_->AssetSummaryOf("u1", project_.id, *asset);
    ASSERT_TRUE(own) << own.error().Text();
    EXPECT_EQ(s.folder_id, own->folder_id) << s.id;
    EXPECT_EQ(s.position, own->position) << s.id;
    EXPECT_EQ(s.version_count, own->version_count) << s.id;
    EXPECT_EQ(s.usages, own->usages) << s.id;
    EXPECT_EQ(s.character.has_value(), own->character.has_value()) << s.id;
  }
  const AssetSummary& character = page->assets.front();  // the newest
  EXPECT_EQ(character.id, hero->asset.id);
  // One version comes from creating the character, the other from replacing its pictures. With a
  // front view only, its visual status is partial.
  EXPECT_EQ(character.version_count, 2);
  EXPECT_EQ(character.usages, std::vector<std::string>{"front"});
  ASSERT_TRUE(character.character);
  EXPECT_EQ(character.character->definition_json, R"({"age":30})");
  EXPECT_EQ(character.character->visual_status, "partial");
  EXPECT_EQ(page->assets.back().folder_id, folder);

  // An asset of the library the project does not link has no summary.
  LibraryAsset("loose", "prop");
  auto loose = repository::AssetForUser(repo_, "u1", "loose");
  ASSERT_TRUE(loose);
  auto none = service_->AssetSummaryOf("u1", project_.id, *loose);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(repository::kErrNotFound));
}

TEST_F(ProjectAssetServiceTest, FilterMatchesExactlyWhatItNames) {
  LibraryAsset("a", "prop");
  LibraryAsset("b", "environment");
  Link("a");
  Link("b");
  auto props = service_->FilterProjectAssets("u1", project_.id, {"prop", "", "", ""});
  ASSERT_TRUE(props);
  ASSERT_EQ(props->size(), 1u);
  EXPECT_EQ(props->front().id, "a");
  // An unknown category matches nothing and gives an empty list, not a refusal as linking does.
  // Empty fields put no limit on the result, so a wholly empty filter returns both assets.
  EXPECT_TRUE(service_->FilterProjectAssets("u1", project_.id, {"Prop", "", "", ""})->empty());
  EXPECT_TRUE(service_->FilterProjectAssets("u1", project_.id, {"", "", "", "output"})->empty());
  EXPECT_EQ(service_->FilterProjectAssets("u1", project_.id, {})->size(), 2u);
}

}  // namespace
}  // namespace zolvex::project
