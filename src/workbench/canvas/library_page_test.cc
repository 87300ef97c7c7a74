#include "workbench/canvas/library_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/test_store.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {
namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

TEST(LibraryPageTest, SummaryPayloadReading) {
  const std::string long_title(300, 'x');
  struct Case {
    std::string doc;
    int64_t nodes;
    std::string previews;  // joined compact objects
    std::string keys;
    std::string title = "";
    std::string workspace = "";
  } cases[] = {
      {"null", 0, "", ""},
      {R"({"nodes":null,"zadavuTitle":"  T ","workspaceProjectId":" w1 "})", 0, "", "", "T", "w1"},
      {R"({"zadavuTitle":{"a":1},"workspaceProjectId":7})", 0, "", ""},
      // Capitalised type, data locator only, empty storage key.
      {R"({"nodes":[{"type":"Image","metadata":{"storageKey":"k"}},)"
       R"({"type":"image","metadata":{"content":"data:image/png;base64,AA"}},)"
       R"({"id":"n3","type":"image","width":300,"height":2.5,"metadata":{"storageKey":""}}]})",
       3,
       R"({"height":2.5,"id":"n3","metadata":{"storageKey":""},"position":{"x":0,"y":0},"type":"image","width":300})",
       ""},
      // Every preview member, escaped texts and numbers of each kind.
      {R"({"nodes":[{"id":"n\"q","type":"image","width":18446744073709551615,"height":-1e3,)"
       R"("title":"<&>","x":1,"metadata":{"storageKey":"s:1","previewContent":"https://p",)"
       R"("content":"/resources/c","other":2,"videoPreview":{"storageKey":"v:2","x":3}}}]})",
       1,
       R"({"height":-1000,"id":"n\"q","metadata":{"content":"/resources/c",)"
       R"("previewContent":"https://p","storageKey":"s:1","videoPreview":{"storageKey":"v:2"}},)"
       R"("position":{"x":0,"y":0},"title":"<&>","type":"image","width":18446744073709551615})",
       "s:1|v:2"},
      // Non-object entries count and give no preview.
      {R"({"nodes":[1,"a",[{"storageKey":"s3:in-list"}],null]})", 4, "", "s3:in-list"},
      {R"({"nodes":[{"type":"video","title":")" + long_title +
           R"(","metadata":{"content":"blob:x","previewContent":"/api/p","videoPreview":{"content":"https://v","storageKey":"v:1"}}}]})",
       1,
       R"({"metadata":{"previewContent":"/api/p","videoPreview":{"content":"https://v","storageKey":"v:1"}},"position":{"x":0,"y":0},"title":")" +
           std::string(256, 'x') + R"(","type":"video"})",
       "v:1"},
      // Keys: trimmed, once each, anywhere outside nodes too; not
      // resource ids, blank ones or ones without a colon.
      {R"({"chatSessions":[{"m":{"storageKey":" local:a "}},{"storageKey":"local:a"}],)"
       R"("nodes":[{"metadata":{"storageKey":"resource:r1"}},{"storageKey":"nocolon"},)"
       R"({"storageKey":"  "},{"x":{"storageKey":"b:2"}}],"storageKey":"top:1",)"
       R"("other":{"storageKey":{"inner":"c:3"}}})",
       4, "", "b:2|local:a"},
      // Without the quoted key text the scan is off.
      {R"({"nodes":[{"storage\u004bey":"a:b"}]})", 1, "", ""},
      // The last of repeated members counts.
      {R"({"nodes":[1,2],"nodes":[3],"zadavuTitle":"a","zadavuTitle":5})", 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = ParseZadavuSummaryPayload(c.doc);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->node_count, c.nodes);
    EXPECT_EQ(Join(got->preview_nodes), c.previews);
    EXPECT_EQ(Join(got->local_media_keys), c.keys);
    EXPECT_EQ(got->zadavu_title, c.title);
    EXPECT_EQ(got->workspace_project_id, c.workspace);
  }
  for (std::string bad : {"", "[1]", "3", R"({"nodes":{"a":1}})", R"({"nodes":"x"})", "{\"a\":"}) {
    EXPECT_FALSE(ParseZadavuSummaryPayload(bad)) << bad;
  }
  EXPECT_EQ(ParseZadavuSummaryPayload("[]").error().Text(), "zadavu payload must be a JSON object");
}

TEST(LibraryPageTest, PreviewLocatorRule) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://a/b", true},
      {"http://a", true},
      {"/api/x", true},
      {"/resources/r", true},
      {"HTTPS://a", false},
      {" https://a", false},
      {"data:image/png", false},
      {"blob:abc", false},
      {"img/a.png", false},
      {"https://" + std::string(2040, 'a'), true},
      {"https://" + std::string(2041, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeZadavuPreviewURL(c.url), c.ok) << c.url;
}

class LibraryServiceTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    svc_ = Service::New(repo_, nullptr, AssetLibraryChecks());
  }
  void Canvas(std::string id, std::string payload, std::string title = "c") {
    model::ZadavuProject z;
    z.id = std::move(id);
    z.user_id = "u1";
    z.title = std::move(title);
    z.payload_json = std::move(payload);
    z.revision = 0;
    ASSERT_TRUE(repository::UpsertZadavuProject(repo_, z));
    clock_.Advance(std::chrono::seconds(1));
  }
  Service svc_;
};

TEST_F(LibraryServiceTest, PageBoundsAndHasMore) {
  for (int i = 0; i < 101; ++i) {
    Canvas(fmt::format("z{:03}", i), R"({"nodes":[]})");
  }
  struct Case {
    int64_t page, size, want_page, want_size;
    size_t count;
    bool more;
  } cases[] = {
      {0, 0, 1, 40, 40, true},  {-3, 80, 1, 50, 50, true}, {2, 50, 2, 50, 50, true},
      {3, 50, 3, 50, 1, false}, {4, 50, 4, 50, 0, false},
  };
  for (const Case& c : cases) {
    auto page = svc_.UserZadavuProjectsPage("u1", c.page, c.size, "", "", "name");
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->page, c.want_page);
    EXPECT_EQ(page->page_size, c.want_size);
    EXPECT_EQ(page->projects.size(), c.count);
    EXPECT_EQ(page->total, 101);
    EXPECT_EQ(page->has_more, c.more);
  }
  auto far = svc_.UserZadavuProjectsPage("u1", 1000001, 10, "", "", "");
  ASSERT_FALSE(far);
  const AppError* e = FindAppError(far.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->message, "页码超出范围");
  EXPECT_TRUE(svc_.UserZadavuProjectsPage("u1", 1000000, 10, "", "", ""));
}

TEST_F(LibraryServiceTest, OneUnreadableCanvasDoesNotHideTheOthers) {
  Canvas("a",
         R"({"nodes":[{"id":"n","type":"image","metadata":{"storageKey":"s3:k"}}],)"
         R"("zadavuTitle":" Z ","workspaceProjectId":"w"})",
         "First");
  Canvas("b", R"({"nodes":"oops","zadavuTitle":"hidden"})", "Second");
  Canvas("c", "not json", "Third");
  auto page = svc_.UserZadavuProjectsPage("u1", 1, 10, "", "", "name");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->projects.size(), 3u);
  const std::string first = CanvasLibrarySummaryJson(page->projects[0]);
  EXPECT_EQ(
      first,
      R"({"id":"a","workspaceProjectId":"w","title":"First","zadavuTitle":"Z","revision":1,)"
      R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05Z","nodeCount":1,)"
      R"("previewNodes":[{"id":"n","metadata":{"storageKey":"s3:k"},"position":{"x":0,"y":0},)"
      R"("type":"image"}],"localMediaKeys":["s3:k"]})")
      << first;
  for (int i : {1, 2}) {
    EXPECT_EQ(page->projects[i].node_count, 0);
    EXPECT_TRUE(page->projects[i].preview_nodes.empty());
    EXPECT_TRUE(page->projects[i].zadavu_title.empty());
  }
  EXPECT_NE(
      CanvasLibraryPageJson(*page).find(R"("page":1,"pageSize":10,"total":3,"hasMore":false})"),
      std::string::npos);
}

TEST_F(LibraryServiceTest, AssetPassThroughs) {
  auto none = Service::New(std::nullopt).UserAssets("u1");
  ASSERT_FALSE(none);
  EXPECT_EQ(FindAppError(none.error())->message, "素材库暂不可用，请稍后重试");
  auto saved = svc_.UpsertUserAsset(
      "u1",
      R"({"id":"a1","kind":"text","category":"role","title":"Hero","coverUrl":"","tags":[],"data":{"content":"x"}})");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->id, "a1");
  EXPECT_EQ(saved->kind, "text");
  EXPECT_EQ(saved->revision, 0);
  auto summaries = svc_.UserAssetSummaries("u1");
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_EQ((*summaries)[0].title, "Hero");
  EXPECT_EQ((*summaries)[0].category, saved->category);
  EXPECT_FALSE(saved->category.empty());
  auto by_ids = svc_.UserAssetsByIDs("u1", {" a1 ", "a1", "missing"});
  ASSERT_TRUE(by_ids) << by_ids.error().Text();
  EXPECT_EQ(by_ids->size(), 1u);
  std::vector<std::string> many(101, "a1");
  auto refused = svc_.UserAssetsByIDs("u1", many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAppError(refused.error())->message, "每次最多读取 100 个素材");
  ASSERT_TRUE(svc_.DeleteUserAsset("u1", "a1"));
}

TEST(LibraryPageTest, SummaryAndPageJsonKeepTheirBytes) {
  ZadavuLibrarySummary s;
  s.id = "z1";
  s.title = "";
  s.created_at = *ParseTime("2026-01-02T03:04:05.5Z");
  s.updated_at = *ParseTime("2026-01-02T03:04:06Z");
  const std::string bare =
      R"({"id":"z1","title":"","revision":0,"createdAt":"2026-01-02T03:04:05.5Z",)"
      R"("updatedAt":"2026-01-02T03:04:06Z","nodeCount":0,"previewNodes":[]})";
  EXPECT_EQ(CanvasLibrarySummaryJson(s), bare);
  ZadavuLibrarySummary full = s;
  full.workspace_project_id = "w";
  full.project_id = "p";
  full.folder_id = "f";
  full.title = "T \"1\"";
  full.zadavu_title = "中";
  full.revision = -2;
  full.node_count = 3;
  full.preview_nodes = {R"({"id":"a"})", R"({"id":"b"})"};
  full.local_media_keys = {"k\\1", "k2"};
  EXPECT_EQ(CanvasLibrarySummaryJson(full),
            "{\"id\":\"z1\",\"workspaceProjectId\":\"w\",\"projectId\":\"p\",\"folderId\":\"f\","
            "\"title\":\"T \\\"1\\\"\",\"zadavuTitle\":\"中\",\"revision\":-2,"
            "\"createdAt\":\"2026-01-02T03:04:05.5Z\",\"updatedAt\":\"2026-01-02T03:04:06Z\","
            "\"nodeCount\":3,\"previewNodes\":[{\"id\":\"a\"},{\"id\":\"b\"}],"
            "\"localMediaKeys\":[\"k\\\\1\",\"k2\"]}");
  ZadavuLibraryPage page;
  EXPECT_EQ(CanvasLibraryPageJson(page),
            R"({"projects":[],"page":0,"pageSize":0,"total":0,"hasMore":false})");
  page.projects = {s, s};
  page.page = 1;
  page.page_size = 2;
  page.total = 5;
  page.has_more = true;
  EXPECT_EQ(CanvasLibraryPageJson(page),
            R"({"projects":[)" + bare + "," + bare +
                R"(],"page":1,"pageSize":2,"total":5,"hasMore":true})");
}

// The sorted page is, byte for byte, the page's value written with sorted
// keys, as the answer envelope writes it: with every optional member and
// without any.
TEST(LibraryPageTest, SortedPageJsonIsThePageWrittenWithSortedKeys) {
  ZadavuLibrarySummary bare;
  bare.id = "z1";
  bare.created_at = *ParseTime("2026-01-02T03:04:05.5Z");
  bare.updated_at = *ParseTime("2026-01-02T03:04:06Z");
  ZadavuLibrarySummary full = bare;
  full.workspace_project_id = "w";
  full.project_id = "p";
  full.folder_id = "f";
  full.title = "T \"1\" <&>";
  full.zadavu_title = "中";
  full.revision = -2;
  full.node_count = 3;
  full.preview_nodes = {
      R"({"height":200.5,"id":"a","metadata":{"content":"/api/r"},"position":{"x":0,"y":0}})",
      R"({"id":"b"})"};
  full.local_media_keys = {"k\\1", "k2"};
  ZadavuLibraryPage page;
  for (const ZadavuLibraryPage& p : {page, ZadavuLibraryPage{{full, bare}, 3, 2, 7, true}}) {
    auto value = ParseJson(CanvasLibraryPageJson(p));
    ASSERT_TRUE(value);
    EXPECT_EQ(CanvasLibraryPageSortedJson(p), WriteJson(*value, {.sort_keys = true}));
  }
}

}  // namespace
}  // namespace zolvex::canvas
