/*
 * Checks which references are extracted from a literal canvas document, then runs both guard modes
 * against canvases saved in a test store. The fixture saves canvases for user u1 and builds asset
 * rows in memory, so the rows reach the guard only as arguments. Refusals are compared by their
 * exact message, since that is what tells the cases apart.
 */
#include "library/asset/canvas_guard.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::asset {
namespace {

// An error that isn't an AppError yields a marked text, so a comparison fails with the real cause
// in its output.
std::string GuardMessage(const Error& e) {
  const AppError* a = FindAppError(e);
  return a ? a->message : "not an AppError: " + e.Text();
}

TEST(CanvasMediaReferencesTest, NodesHistoryAndClips) {
  // Five references are expected from this document. The a2 nodes hold a data: URL and an outside
  // address, which name no resource; a9 sits in the history of a video; a6 belongs to a text node;
  // and the last clip has no media.
  auto refs = ZadavuMediaReferences(R"({
    "nodes":[
      {"type":"video","metadata":{"assetId":" a1 ","storageKey":"resource:r1"}},
      {"type":"video","metadata":{"assetId":"a2","content":"data:video/mp4;base64,AA"}},
      {"type":"video","metadata":{"assetId":"a2","content":"https://example.com/v.mp4",
        "imageHistory":[{"assetId":"a9","storageKey":"resource:r9"}]}},
      {"type":"Image","metadata":{"assetId":"a3","content":"/api/resources/r3/file",
        "imageHistory":[{"assetId":"a4","storageKey":"resource:r4"},
                        {"content":"resource:r5"}]}},
      {"type":"text","metadata":{"assetId":"a6","storageKey":"resource:r6"}}],
    "timeline":{"clips":[
      {"directMedia":{"kind":"Video","assetId":"a7","url":"/api/resources/r7/file"}},
      {"id":"no media"}]}})");
  ASSERT_TRUE(refs) << refs.error().Text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : *refs) got.emplace_back(r.asset_id, r.resource_id);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a1", "r1"}, {"a3", "r3"}, {"a4", "r4"}, {"", "r5"}, {"a7", "r7"}};
  EXPECT_EQ(got, want);

  // Three kinds of failure: a container of the wrong type, a leaf of the wrong type, and text that
  // isn't complete JSON.
  EXPECT_FALSE(ZadavuMediaReferences(R"({"nodes":{}})"));
  EXPECT_FALSE(ZadavuMediaReferences(R"({"nodes":[{"type":3}]})"));
  EXPECT_FALSE(ZadavuMediaReferences("{"));
  // Deep nesting in a member the walk never visits must not make the canvas unreadable.
  std::string deep = R"({"nodes":[],"x":)" + std::string(9990, '[') + std::string(9990, ']') + "}";
  EXPECT_TRUE(ZadavuMediaReferences(deep));
}

class CanvasGuardTest : public repository::StoreTest {
 protected:
  void AddCanvas(std::string id, std::string payload) {
    model::ZadavuProject c;
    c.id = std::move(id);
    c.user_id = "u1";
    c.title = "c";
    c.revision = 0;
    c.payload_json = std::move(payload);
    auto s = repository::UpsertZadavuProject(repo_, c);
    ASSERT_TRUE(s) << s.error().Text();
  }
  static model::Asset Row(std::string id, std::string payload) {
    model::Asset a;
    a.id = std::move(id);
    a.user_id = "u1";
    a.payload_json = std::move(payload);
    return a;
  }
};

// The canvas holds a reference from a1 to r1 and one to r2 without an asset id; the passing cases
// show that the second blocks nothing.
TEST_F(CanvasGuardTest, SingleAndReplacement) {
  AddCanvas("c1", R"({"nodes":[
      {"type":"image","metadata":{"assetId":"a1","storageKey":"resource:r1"}},
      {"type":"image","metadata":{"storageKey":"resource:r2"}}]})");
  // Kept under another locator member: passes; moved to another resource: refused.
  EXPECT_TRUE(GuardZadavuReferences(&repo_, "u1",
                                    Row("a1", R"({"data":{"url":"/api/resources/r1/file"}})")));
  auto moved =
      GuardZadavuReferences(&repo_, "u1", Row("a1", R"({"data":{"storageKey":"resource:r8"}})"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(GuardMessage(moved.error()), "素材仍被画布引用，不能替换为其他资源");
  // No canvas refers to a5, so in single mode even an empty payload passes.
  EXPECT_TRUE(GuardZadavuReferences(&repo_, "u1", Row("a5", "{}")));
  // Another user's canvases do not count.
  EXPECT_TRUE(GuardZadavuReferences(&repo_, "u2", Row("a1", "{}")));

  // An empty replacement set drops a1 altogether, while the next call keeps a1 but loses r1; each
  // has its own message.
  auto left_out = GuardReplacementZadavuReferences(&repo_, "u1", {});
  ASSERT_FALSE(left_out);
  EXPECT_EQ(GuardMessage(left_out.error()), "素材仍被画布引用，不能从素材库移除");
  auto changed = GuardReplacementZadavuReferences(&repo_, "u1", {Row("a1", "{}")});
  ASSERT_FALSE(changed);
  EXPECT_EQ(GuardMessage(changed.error()), "画布媒体与替换后的素材库记录不一致");
  // Of two rows with the same id the last one decides, so the empty first payload does no harm.
  EXPECT_TRUE(GuardReplacementZadavuReferences(
      &repo_, "u1", {Row("a1", "{}"), Row("a1", R"({"data":{"storageKey":"resource:r1"}})")}));

  auto missing = GuardZadavuReferences(nullptr, "u1", Row("a1", "{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(FindAppError(missing.error())->status, 500);
}

TEST_F(CanvasGuardTest, UnreadableCanvasBlocksEveryGuardedWrite) {
  // "nodes" is a string here, so extraction fails before any asset id is compared. Both modes must
  // refuse, even for a row or an empty set unrelated to the canvas.
  AddCanvas("c1", R"({"nodes":"broken"})");
  auto single = GuardZadavuReferences(&repo_, "u1", Row("a1", "{}"));
  ASSERT_FALSE(single);
  EXPECT_EQ(GuardMessage(single.error()), "已有画布媒体数据无法解析，已停止修改素材");
  auto all = GuardReplacementZadavuReferences(&repo_, "u1", {});
  ASSERT_FALSE(all);
  EXPECT_EQ(GuardMessage(all.error()), "已有画布媒体数据无法解析，已停止替换素材库");
}

}  // namespace
}  // namespace zolvex::asset
