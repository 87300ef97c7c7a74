/*
 * Runs the library end to end against a real test repository, with a small in-memory host standing
 * in for the application. Each fixture test seeds resources, canvases or assets, calls the
 * library, then checks the returned error text together with the rows, the quota calls and the
 * activity log, so a refusal that still wrote something is caught. The last test needs no store:
 * it compares the JSON writers' output byte for byte.
 */
#include "library/asset/library.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "library/asset/asset_document.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/asset_deletion.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::asset {
namespace {

// The application as the library sees it: a real storage lock and quota
// limits checked against the rows the repository holds.
class TestHost final : public Host {
 public:
  explicit TestHost(repository::Repository repo) : repo_(std::move(repo)) {}

  Status DeleteUserAssetWithResources(std::string_view user_id, std::string_view asset_id,
                                      const std::vector<std::string>&) override {
    return repository::DeleteAsset(repo_, user_id, asset_id);
  }
  void RecordActivity(std::string_view, std::string_view kind, int count) override {
    activity += std::string(kind) + ":" + std::to_string(count) + ";";
  }
  // Counts the rows the user already holds and adds the new ones; byte growth is ignored, so only
  // max_records can refuse a write here.
  Status StructuredBatchQuota(std::string_view user_id, std::string_view, int new_records,
                              int64_t) override {
    ++quota_calls;
    auto rows = repository::Assets(repo_, user_id);
    if (!rows) return Fail(rows.error());
    if (static_cast<int>(rows->size()) + new_records > max_records) {
      return Fail(NewAppError(403, "quota refused"));
    }
    return Ok();
  }
  // A replacement supplies the whole set, so its size is compared with the limit directly, without
  // adding the rows already stored.
  Status StructuredReplacementQuota(std::string_view, std::string_view, int records,
                                    int64_t) override {
    ++quota_calls;
    if (records > max_records) return Fail(NewAppError(403, "quota refused"));
    return Ok();
  }
  Status WithStorageLock(const std::function<Status()>& fn) override {
    std::lock_guard l(lock_);
    return fn();
  }

  // An ordered log, one "kind:count;" entry per call. Tests compare the whole string, so an extra
  // or missing call shows.
  std::string activity;
  int quota_calls = 0;
  int max_records = 1000;

 private:
  repository::Repository repo_;
  // Recursive, so that a function already running under the lock can take it again on the same
  // thread without deadlock.
  std::recursive_mutex lock_;
};

// An error that is not an AppError comes back with a prefix, so it fails the message comparison
// and still shows its own text.
std::string LibraryMessage(const Error& e) {
  const AppError* a = FindAppError(e);
  return a ? a->message : "not an AppError: " + e.Text();
}

// Plain concatenation without escaping: arguments must be valid inside a JSON string. The extra
// text lands after the data object, at the top level of the document, so it must start with a
// comma.
std::string ImageAsset(std::string id, std::string resource, std::string extra = "") {
  return R"({"id":")" + id + R"(","kind":"image","title":")" + id +
         R"(","coverUrl":"","tags":[],"data":{"storageKey":"resource:)" + resource +
         R"(","width":2,"height":2,"bytes":3,"mimeType":"image/png"})" + extra + "}";
}

std::string TextAsset(std::string id, std::string extra = "") {
  return R"({"id":")" + id +
         R"(","kind":"text","title":"t","coverUrl":"","tags":[],)"
         R"("data":{"content":"x"})" +
         extra + "}";
}

class LibraryTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the host is built from a copy of repo_.
    StoreTest::SetUp();
    host_ = std::make_shared<TestHost>(repo_);
  }
  // A fresh library for each call; what carries over between calls lives in the repository and in
  // host_.
  Library Lib() { return Library(repo_, host_); }
  void AddResource(std::string id, std::string status = "ready", std::string user = "u1") {
    model::Resource r;
    r.id = std::move(id);
    r.user_id = std::move(user);
    r.kind = "image";
    r.status = std::move(status);
    // Reads r.id because the id parameter was moved from above.
    r.object_key = "k/" + r.id;
    auto s = repository::CreateResource(repo_, r);
    // A failed ASSERT returns from this helper only; the calling test goes on with its failure
    // recorded.
    ASSERT_TRUE(s) << s.error().Text();
  }
  void AddCanvas(std::string payload) {
    model::ZadavuProject c;
    c.id = "c1";
    c.user_id = "u1";
    c.title = "c";
    c.revision = 0;
    c.payload_json = std::move(payload);
    auto s = repository::UpsertZadavuProject(repo_, c);
    ASSERT_TRUE(s) << s.error().Text();
  }
  std::shared_ptr<TestHost> host_;
};

TEST_F(LibraryTest, RefusedDocumentsWriteNothing) {
  // 4194305 is 4 * 1024 * 1024 + 1, so the padding alone passes the 4 MiB limit by one byte.
  std::string big = TextAsset("a1", R"(,"pad":")" + std::string(4194305, 'x') + "\"");
  // Each document breaks one rule. "Image" shows that kinds are case-sensitive, while the data URL
  // is caught despite its leading space, its capitals and its place inside a nested array.
  struct Case {
    std::string doc;
    std::string message;
  } cases[] = {
      {big, "素材数据超过 4MB，请先把媒体文件保存到资源存储"},
      {R"({"kind":"Image","title":"","coverUrl":"","tags":[],"data":{}})", "不支持的素材类型"},
      {TextAsset("a1", R"(,"note":[" DATA:IMAGE/png;base64,AAA"])"),
       "素材数据包含内嵌媒体，请先上传到资源存储"},
      {TextAsset("a1", R"(,"folderId":"nope")"), "素材分类不存在"},
      {ImageAsset("a1", "missing"), "素材引用的资源不存在或不属于当前用户"},
  };
  AddResource("pending", "pending");
  for (const Case& c : cases) {
    auto r = Lib().UpsertUserAsset("u1", c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(LibraryMessage(r.error()), c.message);
  }
  // A resource that exists but is not ready gets a different message from one that is missing.
  auto pending = Lib().UpsertUserAsset("u1", ImageAsset("a1", "pending"));
  ASSERT_FALSE(pending);
  EXPECT_EQ(LibraryMessage(pending.error()), "素材引用的资源尚未就绪");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(host_->activity, "");
}

TEST_F(LibraryTest, UpsertGuardsCanvasMediaOnlyWhenMediaIsDropped) {
  AddResource("r1");
  AddResource("r2");
  auto first = Lib().UpsertUserAsset("u1", ImageAsset("a1", "r1"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(host_->activity, "asset:1;");
  // The canvas shows resource r1 through asset a1, so from here on a1 may not lose r1.
  AddCanvas(
      R"({"nodes":[{"type":"image","metadata":{"assetId":"a1","storageKey":"resource:r1"}}]})");

  // Adding media keeps the canvas's resource: no refusal.
  ASSERT_TRUE(Lib().UpsertUserAsset("u1", ImageAsset("a1", "r1", R"(,"extra":"resource:r2")")));
  // r2 exists and is ready; the refusal comes from r1 disappearing from the document while the
  // canvas still shows it.
  auto moved = Lib().UpsertUserAsset("u1", ImageAsset("a1", "r2"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(LibraryMessage(moved.error()), "素材仍被画布引用，不能替换为其他资源");
  auto stored = repository::AssetForUser(repo_, "u1", "a1");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->payload_json.find("resource:r1"), std::string::npos);
  EXPECT_EQ(host_->activity, "asset:1;");  // the rewrite was no new record
}

TEST_F(LibraryTest, ReplacementKeepsRowsACanvasShows) {
  AddResource("r1");
  ASSERT_TRUE(Lib().UpsertUserAsset("u1", ImageAsset("a1", "r1")));
  ASSERT_TRUE(Lib().UpsertUserAsset("u1", TextAsset("a2")));
  AddCanvas(
      R"({"nodes":[{"type":"image","metadata":{"assetId":"a1","storageKey":"resource:r1"}}]})");

  // Leaving a1 out of the set would remove it. The refusal covers the whole replacement, so both
  // rows remain.
  auto refused = Lib().ReplaceUserAssets("u1", {{TextAsset("a2")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(LibraryMessage(refused.error()), "素材仍被画布引用，不能从素材库移除");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE user_id = 'u1'"), 2);

  // Earlier writes have already raised the counter, so the check is against this baseline:
  // duplicate ids must be refused before the quota is consulted.
  int quota_before = host_->quota_calls;
  auto dup = Lib().ReplaceUserAssets("u1", {{TextAsset("a2"), TextAsset("a2")}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(LibraryMessage(dup.error()), "素材列表包含重复 ID");
  EXPECT_EQ(host_->quota_calls, quota_before);

  // Here a1 stays and a3 is added; a2 can go because no canvas refers to it.
  auto kept = Lib().ReplaceUserAssets("u1", {{ImageAsset("a1", "r1"), TextAsset("a3")}});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE id = 'a2'"), 0);

  // The set is the same as the one just stored and adds no rows, yet its 2 records exceed the
  // limit of 1.
  host_->max_records = 1;
  auto over = Lib().ReplaceUserAssets("u1", {{ImageAsset("a1", "r1"), TextAsset("a3")}});
  ASSERT_FALSE(over);
  EXPECT_EQ(LibraryMessage(over.error()), "quota refused");
}

TEST_F(LibraryTest, PagesAndReadsByIDs) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Lib().UpsertUserAsset("u1", TextAsset("t" + std::to_string(i))));
  }
  // The entity asset is stored but left out of pages: the page total and the text count are 3,
  // while the full read below returns 4.
  ASSERT_TRUE(Lib().UpsertUserAsset(
      "u1",
      R"({"id":"e1","kind":"entity","title":"","coverUrl":"","tags":[],"data":{"definition":{}}})"));
  // Out-of-range paging is clamped, not refused: page 0 becomes 1 and size 500 becomes 120.
  auto page = Lib().UserAssetsPage("u1", 0, 500, {});
  ASSERT_TRUE(page) << page.error().Text();
  auto json = ParseJsonObject(UserAssetPageJson(*page));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->at("pageSize").as_int64(), 120);
  EXPECT_EQ(json->at("page").as_int64(), 1);
  EXPECT_EQ(json->at("total").as_int64(), 3);
  EXPECT_EQ(json->at("kindCounts").at("text").as_int64(), 3);
  EXPECT_FALSE(json->at("kindCounts").as_object().contains("entity"));
  EXPECT_FALSE(json->at("hasMore").as_bool());

  // Three listed assets at two per page leave one for the next page.
  auto small = Lib().UserAssetsPage("u1", 1, 2, {});
  EXPECT_TRUE(small->has_more);
  UserAssetPageFilter by_project;
  by_project.project_id = "p1";
  // Size 0 selects the default of 40. With a project filter the counts are not read, so the maps
  // are written as null and the plain totals as 0.
  auto linked = Lib().UserAssetsPage("u1", 1, 0, by_project);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->page_size, 40);
  auto linked_json = ParseJsonObject(UserAssetPageJson(*linked));
  EXPECT_TRUE(linked_json->at("kindCounts").is_null());
  EXPECT_EQ(linked_json->at("favoriteTotal").as_int64(), 0);

  EXPECT_EQ(Lib().UserAssets("u1")->size(), 4u);
  // Ids are trimmed and repeats collapse, so 100 copies yield one document.
  std::vector<std::string> hundred(100, " t1 ");
  auto read = Lib().UserAssetsByIDs("u1", hundred);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);
  // The limit applies to the list as sent: 101 entries are refused although they name a single
  // asset.
  hundred.push_back("t1");
  auto too_many = Lib().UserAssetsByIDs("u1", hundred);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(LibraryMessage(too_many.error()), "每次最多读取 100 个素材");
  // One blank id fails the whole read, even beside a valid one.
  auto blank = Lib().UserAssetsByIDs("u1", {"t1", " "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(LibraryMessage(blank.error()), "素材 ID 无效");
}

TEST_F(LibraryTest, Folders) {
  auto props = Lib().CreateAssetFolder("u1", " props ");
  ASSERT_TRUE(props) << props.error().Text();
  EXPECT_EQ(props->position, 0);
  // Names clash after trimming and without regard to case: " props " and "Props" count as equal.
  auto clash = Lib().CreateAssetFolder("u1", "Props");
  ASSERT_FALSE(clash);
  EXPECT_EQ(LibraryMessage(clash.error()), "已存在同名素材分类");
  // The folder's own name is not a clash, so changing only its case works.
  ASSERT_TRUE(Lib().UpdateAssetFolder("u1", props->id, "Props"));
  std::string forty, forty_one;
  // The character takes three bytes in UTF-8, so 40 of them are 120 bytes: the limit counts
  // characters, not bytes.
  for (int i = 0; i < 40; ++i) forty += "道";
  forty_one = forty + "具";
  auto second = Lib().CreateAssetFolder("u1", forty);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->position, 1);
  auto long_name = Lib().CreateAssetFolder("u1", forty_one);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(LibraryMessage(long_name.error()), "素材分类名称不能超过 40 个字符");

  ASSERT_TRUE(Lib().UpsertUserAsset("u1", TextAsset("a1")));
  ASSERT_TRUE(Lib().UpsertUserAsset("u2", TextAsset("b1")));
  // b1 belongs to u2, and that one foreign id stops the whole move; a1 stays where it was.
  auto foreign = Lib().MoveUserAssetsToFolder("u1", {"a1", "b1"}, props->id);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(LibraryMessage(foreign.error()), "部分素材不存在或不属于当前用户");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE folder_id != ''"), 0);

  // Both entries trim to a1 and count once. The folder id is written into the stored document as
  // well as the row.
  ASSERT_TRUE(Lib().MoveUserAssetsToFolder("u1", {" a1 ", "a1"}, props->id));
  EXPECT_NE(repository::AssetForUser(repo_, "u1", "a1")->payload_json.find(props->id),
            std::string::npos);
  // Deleting a folder keeps its assets: the row's folder is emptied and the folderId key leaves
  // the document.
  ASSERT_TRUE(Lib().DeleteAssetFolder("u1", props->id));
  auto after = repository::AssetForUser(repo_, "u1", "a1");
  EXPECT_EQ(after->folder_id, "");
  EXPECT_EQ(after->payload_json.find("folderId"), std::string::npos);
  // Only the folder at position 1 is left, and the new one gets 2: positions follow the highest in
  // use, not the number of folders.
  auto third = Lib().CreateAssetFolder("u1", "scenes");
  EXPECT_EQ(third->position, 2);

  auto gone = Lib().DeleteAssetFolder("u1", props->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(LibraryMessage(gone.error()), "素材分类不存在");
  auto none = Lib().MoveUserAssetsToFolder("u1", {" "}, "");
  EXPECT_EQ(LibraryMessage(none.error()), "请选择要移动的素材");
  auto unavailable = Library(repo_, nullptr).CreateAssetFolder("u1", "x");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(FindAppError(unavailable.error())->status, 500);
}

TEST(LibraryJsonTest, SummaryAndPageKeepTheirBytes) {
  Summary s;
  s.id = "a1";
  s.title = "标题 \"1\"";
  s.created_at = *ParseTime("2026-12-15T03:04:05.5Z");
  s.updated_at = *ParseTime("2026-12-15T03:04:06Z");
  // Empty folder, kind, category and status are omitted. Times keep a fraction only when there is
  // one: 05.5Z against 06Z.
  EXPECT_EQ(SummaryJson(s),
            "{\"id\":\"a1\",\"title\":\"标题 \\\"1\\\"\",\"createdAt\":\"2026-12-15T03:04:05.5Z\","
            "\"updatedAt\":\"2026-12-15T03:04:06Z\"}");
  s.folder_id = "f";
  s.kind = "image";
  s.category = "props";
  s.status = "ready";
  EXPECT_EQ(SummaryJson(s),
            "{\"id\":\"a1\",\"folderId\":\"f\",\"kind\":\"image\",\"category\":\"props\","
            "\"status\":\"ready\",\"title\":\"标题 \\\"1\\\"\","
            "\"createdAt\":\"2026-12-15T03:04:05.5Z\",\"updatedAt\":\"2026-12-15T03:04:06Z\"}");

  UserAssetPage p;
  EXPECT_EQ(UserAssetPageJson(p),
            R"({"assets":[],"kindCounts":null,"categoryCounts":null,"folderCounts":null,)"
            R"("favoriteTotal":0,"recentTotal":0,"projectCounts":null,"generatedTotal":0,)"
            R"("generatedKindCounts":null,"page":0,"pageSize":0,"total":0,"hasMore":false})");
  // The space in the second document must survive, since client documents are copied in as they
  // are and not parsed and rewritten.
  p.assets = {R"({"id":"a1"})", R"({"id": "a2"})"};
  p.kind_counts = std::map<std::string, int64_t>{{"image", 2}, {"text", 1}};
  // A present but empty map is written as {}, unlike an absent one, which is null.
  p.category_counts = std::map<std::string, int64_t>{};
  p.folder_counts = std::map<std::string, int64_t>{{"f\"1", 4}};
  p.favorite_total = 5;
  p.recent_total = 6;
  p.project_counts = std::map<std::string, int64_t>{{"p", 7}};
  p.generated_total = 8;
  p.generated_kind_counts = std::map<std::string, int64_t>{{"video", 9}};
  p.page = 2;
  p.page_size = 20;
  p.total = 41;
  p.has_more = true;
  EXPECT_EQ(UserAssetPageJson(p),
            R"({"assets":[{"id":"a1"},{"id": "a2"}],"kindCounts":{"image":2,"text":1},)"
            R"("categoryCounts":{},"folderCounts":{"f\"1":4},"favoriteTotal":5,"recentTotal":6,)"
            R"("projectCounts":{"p":7},"generatedTotal":8,"generatedKindCounts":{"video":9},)"
            R"("page":2,"pageSize":20,"total":41,"hasMore":true})");
}

}  // namespace
}  // namespace zolvex::asset
