/*
 * Runs the image history functions over tables of JSON texts and compares whole JSON values, so a
 * missing or surplus member fails a case just as a wrong one does, while member order inside an
 * object does not matter. The tests follow the path of an entry: built from metadata or from a
 * bind, matched by identity, merged, filed into the list under its limit, and finally archived
 * from a node. TestJsonObject and HistoryVal turn the table texts into values, and the scoped
 * trace names the failing row.
 */
#include "workbench/canvas/image_history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

#include "base/kernel/json.h"
#include "workbench/canvas/task_output_bind.h"
#include "workbench/canvas/test_canvas.h"

namespace zolvex::canvas {
namespace {

namespace json = boost::json;

// A text that does not parse is reported with EXPECT, since ASSERT cannot return from a function
// with a result. The null handed back lets the caller run on to its own comparison.
json::value HistoryVal(std::string_view text) {
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::value();
}

// The rows show how the id is picked. A task gives "t1:2" from its trimmed name and output index,
// with 0 standing in when no index is set, as in "t1:0". Without a task the storage key gives
// "storage:k", and without a key the locator gives "url:" and its text. An index of 1.9 is cut to
// 1, and a file route alone is enough to derive the key "resource:r3".
TEST(ImageHistoryTest, EntryFromMetadata) {
  const struct {
    // An empty `excluded` excludes no task. When it names the metadata's own task, the entry falls
    // back to the storage id and carries neither the task, the index nor the completion time.
    std::string name, meta, excluded;
    std::string want;  // "" for no entry
  } cases[] = {
      {"generated image",
       R"({"taskId":" t1 ","taskOutputIndex":2,"storageKey":"resource:r1",)"
       R"("content":"/api/resources/r1/file","assetId":" a1 ","prompt":"",)"
       R"("model":"m","naturalWidth":1024,"naturalHeight":1.5,"bytes":0,)"
       R"("taskCompletedAt":" ","taskCreatedAt":"2026-01-01T00:00:00Z"})",
       "",
       R"({"id":"t1:2","taskId":"t1","outputIndex":2,"storageKey":"resource:r1",)"
       R"("content":"/api/resources/r1/file","assetId":"a1","model":"m","naturalWidth":1024,)"
       R"("naturalHeight":1.5,"createdAt":"2026-01-01T00:00:00Z"})"},
      {"inline image without a key", R"({"content":" DATA:image/png;base64,AA"})", "", ""},
      {"inline image with a key", R"({"content":"data:x","storageKey":"resource:r2"})", "",
       R"({"id":"storage:resource:r2","storageKey":"resource:r2",)"
       R"("content":"/api/resources/r2/file"})"},
      {"file route alone", R"({"content":"/api/resources/r3/file","taskOutputIndex":1.9})", "",
       R"({"id":"storage:resource:r3","outputIndex":1,"storageKey":"resource:r3",)"
       R"("content":"/api/resources/r3/file"})"},
      {"plain locator", R"({"content":" https://x/y.png "})", "",
       R"({"id":"url:https://x/y.png","content":"https://x/y.png"})"},
      {"excluded task",
       R"({"taskId":"t1","taskOutputIndex":0,"storageKey":"k",)"
       R"("taskCompletedAt":"2026-01-01T00:00:00Z"})",
       "t1", R"({"id":"storage:k","storageKey":"k"})"},
      {"another task is not excluded", R"({"taskId":"t1","storageKey":"k"})", "t2",
       R"({"id":"t1:0","taskId":"t1","storageKey":"k"})"},
      {"batch root", R"({"isBatchRoot":true,"storageKey":"k"})", "", ""},
      {"batch root flag as text", R"({"isBatchRoot":"true","storageKey":"k"})", "",
       R"({"id":"storage:k","storageKey":"k"})"},
      {"uploaded", R"({"fileUpload":true,"storageKey":"k"})", "", ""},
      {"uploaded by name", R"({"fileUpload":"a.png","storageKey":"k"})", "", ""},
      {"upload flag off", R"({"fileUpload":false,"storageKey":"k"})", "",
       R"({"id":"storage:k","storageKey":"k"})"},
      {"upload name empty", R"({"fileUpload":"","storageKey":"k"})", "",
       R"({"id":"storage:k","storageKey":"k"})"},
      {"nothing to show", R"({"prompt":"p"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object meta = TestJsonObject(c.meta);
    auto entry = BuildHistoryEntryFromMetadataExcludingTask(&meta, c.excluded);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when an entry
      // exists, so the dereference never touches an empty optional.
      EXPECT_FALSE(entry) << WriteJson(*entry);
      continue;
    }
    // ASSERT leaves the whole test here, because the next line dereferences the entry; the
    // remaining rows are then not run.
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, TestJsonObject(c.want)) << WriteJson(*entry);
  }
  // Metadata is passed by pointer, and null is a valid argument meaning that there is none.
  EXPECT_FALSE(BuildHistoryEntryFromMetadataExcludingTask(nullptr, ""));
}

// The metadata names task t9 and index 5 while the bind names t1 and 2, so the expected values
// show which side wins. The id "t1:2" and the index come from the bind, its trimmed prompt
// replaces "old", and its completion time becomes createdAt. The model stays "m0" because the bind
// sets none.
TEST(ImageHistoryTest, EntryOfABoundOutput) {
  json::object meta =
      TestJsonObject(R"({"taskId":"t9","taskOutputIndex":5,"storageKey":"resource:r",)"
                     R"("prompt":"old","model":"m0"})");
  TaskOutputBind b;
  b.task_id = " t1 ";
  b.output_index = 2;
  b.task_prompt = " a cat ";
  b.task_completed_at = "2026-02-02T00:00:00Z";
  auto entry = BuildHistoryEntryFromPatch(meta, b);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, TestJsonObject(
                        R"({"id":"t1:2","taskId":"t9","outputIndex":2,"storageKey":"resource:r",)"
                        R"("content":"/api/resources/r/file","model":"m0","prompt":"a cat",)"
                        R"("createdAt":"2026-02-02T00:00:00Z"})"));

  // A negative index on the bind is not an output position. The id and index then come from the
  // metadata, giving "t9:5".
  b.output_index = -1;
  entry = BuildHistoryEntryFromPatch(meta, b);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->at("id"), "t9:5");
  EXPECT_EQ(entry->at("outputIndex"), 5);
}

// The rows go down the order of precedence. Different storage keys settle the matter even when the
// ids agree, and so do different locators. Inline data is no locator, so "data:a" and "data:b"
// under one id are the same entry, while two blank ids match nothing.
TEST(ImageHistoryTest, IdentityByKeyThenLocatorThenID) {
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {R"({"id":"x","storageKey":"k"})", R"({"id":"y","storageKey":" k "})", true},
      {R"({"id":"x","storageKey":"k1"})", R"({"id":"x","storageKey":"k2"})", false},
      // A file route names the same resource as its storage key.
      {R"({"id":"x","storageKey":"resource:r"})", R"({"id":"y","content":"/api/resources/r/file"})",
       true},
      {R"({"id":"x","content":"https://h/a"})", R"({"id":"y","content":"https://h/a"})", true},
      {R"({"id":"x","content":"https://h/a"})", R"({"id":"x","content":"https://h/b"})", false},
      // One side has a key, the other only a locator: the ids decide.
      {R"({"id":"x","storageKey":"k"})", R"({"id":"x","content":"https://h/a"})", true},
      {R"({"id":"x","content":"data:a"})", R"({"id":"x","content":"data:b"})", true},
      {R"({"id":" ","content":"data:a"})", R"({"id":" ","content":"data:a"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameHistoryEntryIdentity(TestJsonObject(c.a), TestJsonObject(c.b)), c.same)
        << c.a << " " << c.b;
    // The relation has to be symmetric, since callers may pass the two entries either way round,
    // so each row is checked in both orders.
    EXPECT_EQ(SameHistoryEntryIdentity(TestJsonObject(c.b), TestJsonObject(c.a)), c.same)
        << c.b << " " << c.a;
  }
}

// The asset id and content are not descriptive keys, so the incoming values win in both modes. The
// existing model is "", which counts as unset, so "m" enters even without overwrite. The blank
// size and the null "x" appear in neither result.
TEST(ImageHistoryTest, MergeKeepsDescriptionsUnlessOverwriting) {
  const json::object existing =
      TestJsonObject(R"({"id":"t:0","prompt":"old","assetId":"a0","content":"/c0","model":""})");
  const json::object incoming = TestJsonObject(
      R"({"id":"t:1","prompt":"new","assetId":"a1","content":"/c1","model":"m","size":" ","x":null})");
  EXPECT_EQ(
      MergeHistoryEntry(&existing, incoming, false),
      TestJsonObject(R"({"id":"t:0","prompt":"old","assetId":"a1","content":"/c1","model":"m"})"));
  EXPECT_EQ(
      MergeHistoryEntry(&existing, incoming, true),
      TestJsonObject(R"({"id":"t:1","prompt":"new","assetId":"a1","content":"/c1","model":"m"})"));
}

// In the first row "b" shares the key "ka" with "a", so it is folded into "a" and only adds its
// model; null and 7 are dropped. The overwrite flag also decides about removals: with the removed
// id "c" an incoming "c" is kept out without overwrite and filed with it.
TEST(ImageHistoryTest, UpsertFilesDeduplicatesAndHonoursRemovals) {
  const struct {
    std::string name, current, incoming;  // incoming "" for none
    bool overwrite;
    std::string removed, want;
  } cases[] = {
      {"new entry appended, odd elements dropped",
       R"([{"id":"a","storageKey":"ka","prompt":""},null,7,{"id":"b","storageKey":"ka","model":"m"}])",
       R"({"id":"c","storageKey":"kc"})", false, "null",
       R"([{"id":"a","storageKey":"ka","model":"m"},{"id":"c","storageKey":"kc"}])"},
      {"outgoing removed entry not filed", R"([])", R"({"id":"c","storageKey":"kc"})", false,
       R"(["c"])", R"([])"},
      {"bound output enters even when removed", R"([])", R"({"id":"c","storageKey":"kc"})", true,
       R"([" c ",5])", R"([{"id":"c","storageKey":"kc"}])"},
      {"removed existing dropped", R"([{"id":"a","storageKey":"ka"},{"id":"b","storageKey":"kb"}])",
       R"({"id":"c","storageKey":"kc"})", false, R"(["a"])",
       R"([{"id":"b","storageKey":"kb"},{"id":"c","storageKey":"kc"}])"},
      {"removed existing kept when it is the filed image",
       R"([{"id":"a","storageKey":"ka","prompt":"p"}])", R"({"id":"t:0","storageKey":"ka"})", true,
       R"(["a"])", R"([{"id":"t:0","storageKey":"ka","prompt":"p"}])"},
      {"same image merged without overwrite",
       R"([{"id":"a","storageKey":"ka","prompt":"p","assetId":"x"}])",
       R"({"id":"z","storageKey":"ka","prompt":"q","assetId":"y"})", false, "",
       R"([{"id":"a","storageKey":"ka","prompt":"p","assetId":"y"}])"},
      {"no incoming normalises", R"({"not":"a list"})", "", false, "", R"([])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value current = HistoryVal(c.current);
    // An empty text leads to a null pointer below, while the text "null" leads to a pointer to a
    // JSON null, so both forms of "no removals" are covered.
    json::value removed = c.removed.empty() ? json::value() : HistoryVal(c.removed);
    std::optional<json::object> incoming;
    if (!c.incoming.empty()) incoming = TestJsonObject(c.incoming);
    json::array got = UpsertImageHistorySlice(&current, incoming ? &*incoming : nullptr,
                                              c.overwrite, c.removed.empty() ? nullptr : &removed);
    EXPECT_EQ(json::value(got), HistoryVal(c.want)) << WriteJson(json::value(got));
  }
}

TEST(ImageHistoryTest, TheLimitDropsTheOldestButNeverTheFiledImage) {
  // The range is half open, so (0, 50) gives e0 to e49. The storage keys differ, which keeps the
  // entries from being merged as duplicates.
  auto entries = [](int from, int to) {
    json::array list;
    for (int i = from; i < to; ++i)
      list.emplace_back(
          json::object{{"id", fmt::format("e{}", i)}, {"storageKey", fmt::format("k{}", i)}});
    return list;
  };
  json::value full = entries(0, 50);
  json::object next{{"id", "e50"}, {"storageKey", "k50"}};
  // 50 entries and a new one make 51, so one has to go: e0 leaves, e1 moves to the front and e50
  // stands last.
  json::array got = UpsertImageHistorySlice(&full, &next, false);
  ASSERT_EQ(got.size(), kImageHistoryLimit);
  EXPECT_EQ(got.front().as_object().at("id"), "e1");
  EXPECT_EQ(got.back().as_object().at("id"), "e50");

  // A list already over the limit whose oldest entry is the image being
  // filed: the entries after it go.
  json::value over = entries(0, 52);
  // The key "k0" matches the first of 52 entries, so the filed image merges in place and the count
  // stays 52. Two must go; the first is protected, so e1 and e2 leave and e3 follows "t:0".
  json::object oldest{{"id", "t:0"}, {"storageKey", "k0"}};
  got = UpsertImageHistorySlice(&over, &oldest, true);
  ASSERT_EQ(got.size(), kImageHistoryLimit);
  EXPECT_EQ(got[0].as_object().at("id"), "t:0");
  EXPECT_EQ(got[1].as_object().at("id"), "e3");
}

// Output fields may sit on the node itself or in its metadata. In the first row the node's key is
// used, but its null assetId does not hide the "a" of the metadata. The type is trimmed before it
// is compared.
TEST(ImageHistoryTest, ArchiveBeforeClear) {
  const struct {
    std::string name, node;
    bool stored;
    std::string history;  // the stored "imageHistory", when stored
  } cases[] = {
      {"node-level output under the metadata",
       R"({"type":" image ","storageKey":"resource:r","naturalWidth":10,"assetId":null,)"
       R"("metadata":{"assetId":"a","prompt":"p","imageHistory":[{"id":"old","storageKey":"k"}]}})",
       true,
       R"([{"id":"old","storageKey":"k"},{"id":"storage:resource:r","storageKey":"resource:r",)"
       R"("content":"/api/resources/r/file","assetId":"a","prompt":"p","naturalWidth":10}])"},
      {"no metadata yet", R"({"type":"image","content":"https://h/a.png"})", true,
       R"([{"id":"url:https://h/a.png","content":"https://h/a.png"}])"},
      {"metadata held as text", R"({"type":"image","metadata":"{\"storageKey\":\"k\",\"n\":1}"})",
       true, R"([{"id":"storage:k","storageKey":"k"}])"},
      {"removed by the user",
       R"({"type":"image","metadata":{"storageKey":"k",)"
       R"("imageHistoryRemovedIds":["storage:k"]}})",
       false, ""},
      {"not an image node", R"({"type":"video","metadata":{"storageKey":"k"}})", false, ""},
      {"plain text counts as a locator", R"({"type":"image","metadata":{"content":"prose"}})", true,
       R"([{"id":"url:prose","content":"prose"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object node = TestJsonObject(c.node);
    // The copy proves that a false result leaves the node exactly as it was, with no empty history
    // written into it.
    const json::object before = node;
    EXPECT_EQ(ArchiveImageNodeHistoryBeforeClear(node), c.stored);
    if (!c.stored) {
      EXPECT_EQ(node, before);
      continue;
    }
    const json::object& meta = node.at("metadata").as_object();
    EXPECT_EQ(meta.at("imageHistory"), HistoryVal(c.history)) << WriteJson(meta.at("imageHistory"));
  }
  // Metadata held as text is replaced by an object when the history is stored. The unrelated
  // member "n" has to survive that change.
  json::object text_node =
      TestJsonObject(R"({"type":"image","metadata":"{\"storageKey\":\"k\",\"n\":1}"})");
  ArchiveImageNodeHistoryBeforeClear(text_node);
  EXPECT_EQ(text_node.at("metadata").as_object().at("n"), 1);
}

}  // namespace
}  // namespace zolvex::canvas
