#include "workbench/canvas/graph_edits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/capability/registry.h"
#include "store/repository/core/test_store.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/document.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/test_canvas.h"
#include "workbench/canvas/test_refusal.h"

namespace zolvex::canvas {
namespace {

using GraphEditTest = CanvasTest;

TEST_F(GraphEditTest, CreatedNodesAreLaidOutInOneRowWithTheRegistryType) {
  int64_t rev =
      Canvas(R"([{"id":"old","type":"text","title":" Taken ","position":{"x":1000,"y":0}},)"
             R"({"id":"odd","type":"gone-plugin","position":{"x":900}}])");
  auto made = svc_.CreateUserZadavuNodes(
      "u1", "z1", {{"A", " Image ", "  ", ""}, {"B", "text", "hello", R"({"k":1})"}}, rev);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->summary.revision, rev + 1);
  ASSERT_EQ(made->nodes.size(), 2u);
  EXPECT_EQ(made->nodes[0].type, "image");
  EXPECT_EQ(made->nodes[0].title, "A");
  EXPECT_TRUE(made->nodes[0].id.starts_with("node-"));
  EXPECT_EQ(made->nodes[0].id.size() - made->nodes[0].id.rfind('-'), 11u);
  json::object a = Node(made->nodes[0].id);
  json::object b = Node(made->nodes[1].id);
  EXPECT_EQ(a["type"], "image");
  // Text without a width counts 340: 1000 + 340 + 60.
  EXPECT_EQ(a["position"].as_object()["x"].to_number<double>(), 1400);
  EXPECT_EQ(a["position"].as_object()["y"].to_number<double>(), 160);
  const double aw = a["width"].to_number<double>();
  EXPECT_EQ(b["position"].as_object()["x"].to_number<double>(), 1400 + aw + 60);
  EXPECT_EQ(b["metadata"].as_object()["prompt"], "hello");
  EXPECT_EQ(b["metadata"].as_object()["pluginData"], (json::object{{"k", 1}}));
  // A blank prompt leaves the builder's metadata alone.
  EXPECT_EQ(a["metadata"].as_object()["prompt"], "  ");
  EXPECT_EQ(a["createdAt"], "2026-01-02T03:04:05Z");
}

TEST_F(GraphEditTest, RefusedEditsWriteNothing) {
  int64_t rev = Canvas(R"([{"id":"t1","type":"text","title":"Note"},)"
                       R"({"id":"u1","type":"upscale","title":"Up"},)"
                       R"({"id":"i1","type":"image","title":"Pic"}])");
  const std::string before = *svc_.UserZadavuProject("u1", "z1");
  auto create = [&](std::vector<NodeDraft> d, int64_t r = 0) {
    return [this, d, r, rev]() -> Status {
      auto got = svc_.CreateUserZadavuNodes("u1", "z1", d, r ? r : rev);
      return got ? Ok() : Fail(got.error());
    };
  };
  auto patch = [&](std::string node, std::string p, int64_t r = 0) {
    return [this, node, p, r, rev]() -> Status {
      auto got = svc_.UpdateUserZadavuNodeFields("u1", "z1", node, p, r ? r : rev);
      return got ? Ok() : Fail(got.error());
    };
  };
  auto connect = [&](std::string from, std::string to, int64_t r = 0) {
    return [this, from, to, r, rev]() -> Status {
      auto got = svc_.ConnectUserZadavuNodesAtRevision("u1", "z1", from, to, r ? r : rev);
      return got ? Ok() : Fail(got.error());
    };
  };
  const std::string stale = "云端画布已有更新，已停止覆盖；请保留本地草稿并加载最新版本";
  struct Case {
    std::string name;
    std::function<Status()> run;
    Refusal want;
  } cases[] = {
      {"no revision",
       create({{"A", "text", "", ""}}, -1),
       {400, "invalid_argument", "写操作必须带上读取时的 expectedRevision"}},
      {"no drafts", create({}), {400, "invalid_argument", "至少需要一个节点"}},
      {"blank title",
       create({{" ", "text", "", ""}}),
       {400, "invalid_argument", "每个节点都需要标题"}},
      {"batch twice",
       create({{"X", "text", "", ""}, {" X", "text", "", ""}}),
       {400, "invalid_argument", "同一批次内标题重复: X"}},
      {"taken", create({{" Note ", "text", "", ""}}), {409, "conflict", "标题已存在: Note"}},
      {"type",
       create({{"Y", "foo", "", ""}}),
       {400, "invalid_argument",
        "不支持的节点类型: foo（可用: audio|batch-table|frame|image|markdown|script|text|upscale|"
        "video）"}},
      {"stale create", create({{"Y", "text", "", ""}}, rev + 1), {409, "conflict", stale}},
      {"empty patch", patch("t1", "{}"), {400, "invalid_argument", "patch 至少要有一个字段"}},
      {"missing node", patch("zz", R"({"title":"a"})"), {404, "not_found", "目标节点不存在: zz"}},
      {"title kind",
       patch("t1", R"({"title":1})"),
       {400, "invalid_argument", "title 必须是字符串"}},
      {"prompt vs content",
       patch("i1", R"({"prompt":"a","content":"b"})"),
       {400, "invalid_argument", "patch.prompt 与 patch.content 不能同时提交不同内容"}},
      {"unsupported",
       patch("t1", R"({"prompt":"a"})"),
       {400, "unsupported_field", "文本 节点不支持更新字段 prompt"}},
      {"field kind",
       patch("i1", R"({"count":"4"})"),
       {400, "invalid_argument", "图片 字段 count 必须是数字"}},
      {"plugin kind",
       patch("t1", R"({"pluginData":[]})"),
       {400, "invalid_argument", "pluginData 必须是对象"}},
      {"stale patch", patch("t1", R"({"title":"n"})", rev + 5), {409, "conflict", stale}},
      {"no source", connect("zz", "t1"), {404, "not_found", "起点节点不存在: zz"}},
      {"no target", connect("t1", "zz"), {404, "not_found", "终点节点不存在: zz"}},
      {"text to upscale",
       connect("t1", "u1"),
       {400, "invalid_argument", "AI超分生成节点不接受文本输入"}},
  };
  for (const Case& c : cases) {
    Status s = c.run();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(RefusalOf(s.error()), c.want) << c.name;
    EXPECT_EQ(*svc_.UserZadavuProject("u1", "z1"), before) << c.name;
  }
}

TEST_F(GraphEditTest, PatchesWriteThroughTheTypeFields) {
  int64_t rev = Canvas(
      R"([{"id":"i1","type":"image","title":"Pic","metadata":{"promptTemplateOperation":"x",)"
      R"("promptTemplateVariables":{},"pluginData":{"keep":1,"over":1}}},)"
      R"({"id":"p1","type":"gone-plugin","title":"P","metadata":7}])");
  auto saved = svc_.UpdateUserZadavuNodeFields(
      "u1", "z1", "i1",
      R"({"prompt":"same","content":"same","title":"New","pluginData":{"over":2}})", rev);
  ASSERT_TRUE(saved) << saved.error().Text();
  json::object image = Node("i1");
  json::object& meta = image["metadata"].as_object();
  EXPECT_EQ(image["title"], "New");
  EXPECT_EQ(meta["composerContent"], "same");
  EXPECT_FALSE(meta.contains("promptTemplateOperation"));
  EXPECT_FALSE(meta.contains("promptTemplateVariables"));
  EXPECT_EQ(meta["pluginData"], (json::object{{"keep", 1}, {"over", 2}}));
  EXPECT_EQ(image["updatedAt"], "2026-01-02T03:04:05Z");

  // A node whose type is gone takes a title, a text content and plug-in
  // data, and nothing else.
  ASSERT_TRUE(svc_.UpdateUserZadavuNodeFields("u1", "z1", "p1", R"({"content":"c"})", rev + 1));
  EXPECT_EQ(Node("p1")["metadata"], (json::object{{"content", "c"}}));
  auto refused = svc_.UpdateUserZadavuNodeFields("u1", "z1", "p1", R"({"content":3})", rev + 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusalOf(refused.error()).message, "content 必须是字符串");
  refused = svc_.UpdateUserZadavuNodeFields("u1", "z1", "p1", R"({"prompt":"x"})", rev + 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusalOf(refused.error()).message, "gone-plugin 节点不支持更新字段 prompt");
}

TEST_F(GraphEditTest, ConnectingTwiceIsHarmlessOnlyAtTheSameRevision) {
  int64_t rev =
      Canvas(R"([{"id":"a","type":"text","title":"A"},{"id":"b","type":"image","title":"B"}])");
  auto first = svc_.ConnectUserZadavuNodesAtRevision("u1", "z1", "a", "b", rev);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->revision, rev + 1);
  json::object doc = Doc();
  ASSERT_EQ(doc["connections"].as_array().size(), 1u);
  json::object edge = doc["connections"].as_array()[0].as_object();
  EXPECT_TRUE(edge["id"].as_string().starts_with("edge-"));
  EXPECT_EQ(edge["fromNodeId"], "a");
  EXPECT_EQ(edge["toNodeId"], "b");

  auto again = svc_.ConnectUserZadavuNodesAtRevision("u1", "z1", "a", "b", rev + 1);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->revision, rev + 1);
  EXPECT_EQ(Revision(), rev + 1);
  ASSERT_TRUE(svc_.UpdateUserZadavuNodeFields("u1", "z1", "a", R"({"title":"A2"})", rev + 1));
  auto late = svc_.ConnectUserZadavuNodesAtRevision("u1", "z1", "a", "b", rev + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(RefusalOf(late.error()), (Refusal{409, "conflict", "画布已更新，请重新读取后再连接"}));
}

TEST_F(GraphEditTest, AnUpdateGivingItsDocumentGivesWhatAReadOfTheCanvasGives) {
  int64_t rev =
      Canvas(R"([{"id":"a","type":"text","title":"A","metadata":{"seed":9007199254740993}},)"
             R"({"id":"b","type":"image","title":"B","metadata":{"f":1.50}}])");
  auto done = svc_.UpdateUserZadavuNodeFieldsStored("u1", "z1", "a", R"({"title":"A2"})", rev);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->summary.revision, rev + 1);
  EXPECT_EQ(done->document, *svc_.UserZadavuProject("u1", "z1"));
  EXPECT_EQ(Node("a")["title"], "A2");

  // A second update at the revision already written is refused as the
  // plain update refuses it, and stores nothing.
  const std::string stored = *svc_.UserZadavuProject("u1", "z1");
  auto stale = svc_.UpdateUserZadavuNodeFieldsStored("u1", "z1", "a", R"({"title":"A3"})", rev);
  ASSERT_FALSE(stale);
  auto plain = svc_.UpdateUserZadavuNodeFields("u1", "z1", "a", R"({"title":"A3"})", rev);
  ASSERT_FALSE(plain);
  EXPECT_EQ(RefusalOf(stale.error()), RefusalOf(plain.error()));
  EXPECT_EQ(*svc_.UserZadavuProject("u1", "z1"), stored);
}

TEST_F(GraphEditTest, AnUpdateGivesBackTheCanvasItReadAsAReadGaveIt) {
  // Two updates: the second on a node the first made "updatedAt" and a
  // metadata object for, so the node kept must be the read's, not the edit's.
  struct Case {
    std::string node;
    std::string patch;
  };
  int64_t rev = Canvas(R"([{"id":"a","type":"text","title":"A"},)"
                       R"({"id":"b","type":"image","title":"B","metadata":{"prompt":"p"}}])");
  for (const Case& c : {Case{"b", R"({"title":"B2","prompt":"q"})"}, Case{"b", R"({"title":"B3"})"},
                        Case{"a", R"({"title":"A2"})"}}) {
    SCOPED_TRACE(c.node + " " + c.patch);
    const std::string read = *svc_.UserZadavuProject("u1", "z1");
    auto done = svc_.UpdateUserZadavuNodeFieldsStored("u1", "z1", c.node, c.patch, rev);
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_NE(done->earlier, nullptr);
    EXPECT_EQ(WriteJson(*done->earlier), read);
    EXPECT_NE(done->document, read);
    rev = done->summary.revision;
  }
}

// The texts of canvas `id` with its id written as "z": two canvases saved
// alike then compare as one.
std::string AsCanvasZ(std::string text, std::string_view id) {
  const std::string from = fmt::format(R"("id":"{}")", id);
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), R"("id":"z")");
  }
  return text;
}

TEST_F(GraphEditTest, AnUpdateOverTheRowReadBeforeIsTheUpdateThatReadsItAgain) {
  // Each case updates two canvases saved alike, "za" over the row handed
  // in and "zb" without one; answers, refusals, stored canvases and their
  // history must not tell them apart.
  struct Case {
    std::string name;
    // Prepares the row handed to the update of `id` and answers the
    // revision to update at.
    std::function<int64_t(const std::string& id, model::ZadavuProject& row)> prepare;
  };
  auto save = [this](const std::string& id, int64_t revision, std::string_view title) {
    auto saved = svc_.UpsertUserZadavuProject(
        "u1", fmt::format(R"({{"id":"{}","title":"{}","revision":{},"nodes":[)"
                          R"({{"id":"a","type":"text","title":"A"}},)"
                          R"({{"id":"b","type":"image","title":"B","metadata":{{"f":1.50}}}}]}})",
                          id, title, revision));
    EXPECT_TRUE(saved) << saved.error().Text();
    return saved ? saved->revision : -1;
  };
  auto read = [this](const std::string& id, model::ZadavuProject& row) {
    auto text = svc_.UserZadavuProject("u1", id, &row);
    EXPECT_TRUE(text) << text.error().Text();
    return row.revision;
  };
  const Case cases[] = {
      {"read just before", read},
      {"read before a write of the canvas",
       [&](const std::string& id, model::ZadavuProject& row) {
         read(id, row);
         return save(id, row.revision, "T2");
       }},
      {"read of another canvas",
       [&](const std::string& id, model::ZadavuProject& row) {
         read("zc", row);
         return svc_.UserZadavuProjectRevision("u1", id).value_or(0);
       }},
      {"read as another user's",
       [&](const std::string& id, model::ZadavuProject& row) {
         read(id, row);
         row.user_id = "u2";
         return row.revision;
       }},
      {"read, then updated at an earlier revision",
       [&](const std::string& id, model::ZadavuProject& row) { return read(id, row) - 1; }},
      {"read, then updated at a later revision",
       [&](const std::string& id, model::ZadavuProject& row) { return read(id, row) + 1; }},
  };
  save("zc", 0, "C");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::string answer, stored, history;
    };
    auto run = [&](const std::string& id, bool handed) {
      save(id, svc_.UserZadavuProjectRevision("u1", id).value_or(0), "T");
      model::ZadavuProject row;
      const int64_t revision = c.prepare(id, row);
      auto done = svc_.UpdateUserZadavuNodeFieldsStored("u1", id, "b", R"({"title":"B2"})",
                                                        revision, handed ? &row : nullptr);
      Seen seen;
      if (done) {
        seen.answer = fmt::format("{} {} {} {} {}", done->summary.revision, done->summary.title,
                                  done->document, done->earlier ? WriteJson(*done->earlier) : "-",
                                  done->edited_node ? WriteJson(*done->edited_node) : "-");
      } else {
        const Refusal r = RefusalOf(done.error());
        seen.answer = fmt::format("{} {} {}", r.status, r.reason, r.message);
      }
      seen.stored = *svc_.UserZadavuProject("u1", id);
      auto history = svc_.ZadavuHistory("u1", id);
      EXPECT_TRUE(history) << history.error().Text();
      if (history) {
        seen.history = std::to_string(history->current_revision);
        for (const auto& snap : history->snapshots) {
          seen.history += fmt::format(" {} {} {}", snap.revision, snap.reason, snap.payload_json);
        }
      }
      for (std::string* text : {&seen.answer, &seen.stored, &seen.history}) {
        *text = AsCanvasZ(*text, id);
      }
      return seen;
    };
    const Seen over = run("za", true), reading = run("zb", false);
    EXPECT_EQ(over.answer, reading.answer);
    EXPECT_EQ(over.stored, reading.stored);
    EXPECT_EQ(over.history, reading.history);
  }
}

TEST_F(GraphEditTest, AnUpdateOverTheRowReadBeforeEditsThatRowsDocument) {
  // The row is the read of the canvas in the same transaction, so the
  // edit starts from its document and not from a second read: a row whose
  // document says otherwise (which no read gives) shows which was edited.
  int64_t rev = Canvas(R"([{"id":"a","type":"text","title":"A"}])");
  model::ZadavuProject row;
  ASSERT_TRUE(svc_.UserZadavuProject("u1", "z1", &row));
  const std::string held = R"("title":"A")";
  const size_t at = row.payload_json.find(held);
  ASSERT_NE(at, std::string::npos);
  row.payload_json.replace(at, held.size(), R"("title":"A","prompt":"held")");
  auto done =
      svc_.UpdateUserZadavuNodeFieldsStored("u1", "z1", "a", R"({"title":"A2"})", rev, &row);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(Node("a")["title"], "A2");
  EXPECT_EQ(Node("a")["prompt"], "held");
}

TEST_F(GraphEditTest, AnUpdateGivesTheNodeItEditedAsAReadOfTheStoredCanvasGivesIt) {
  // Numbers the patch sends as decimals are read back in their written
  // form, and of two nodes of one id the edit is the first.
  struct Case {
    std::string node;
    std::string patch;
  };
  int64_t rev = Canvas(R"([{"id":"a","type":"text","title":"A","metadata":{"f":1.50}},)"
                       R"({"id":"b","type":"image","title":"B","metadata":{"prompt":"p"}},)"
                       R"({"id":"a","type":"text","title":"A-twin"}])");
  for (const Case& c : {Case{"b", R"({"title":"B2","prompt":"q"})"},
                        Case{"a", R"({"title":"A2","pluginData":{"w":2.0,"n":9007199254740993}})"},
                        Case{"b", R"({"pluginData":{"x":[1.0,"é"]}})"}}) {
    SCOPED_TRACE(c.node + " " + c.patch);
    auto done = svc_.UpdateUserZadavuNodeFieldsStored("u1", "z1", c.node, c.patch, rev);
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_NE(done->edited_node, nullptr);
    const boost::json::object stored = *ParseJsonObject(done->document);
    const boost::json::object* read = nullptr;
    for (const auto& v : stored.at("nodes").as_array()) {
      if (v.as_object().at("id") == boost::json::string_view(c.node)) {
        read = &v.as_object();
        break;
      }
    }
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*done->edited_node, *read);
    EXPECT_EQ(WriteJson(*done->edited_node), WriteJson(*read));
    rev = done->summary.revision;
  }
}

TEST_F(GraphEditTest, IntegersKeepTheirDigitsAndWiderNumbersAreRefused) {
  int64_t rev =
      Canvas(R"([{"id":"a","type":"text","title":"A","metadata":{"seed":9007199254740993,)"
             R"("u":18446744073709551615,"f":1.5}}])");
  ASSERT_TRUE(svc_.UpdateUserZadavuNodeFields("u1", "z1", "a", R"({"title":"B"})", rev));
  const std::string stored = *svc_.UserZadavuProject("u1", "z1");
  EXPECT_NE(stored.find("\"seed\":9007199254740993"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"u\":18446744073709551615"), std::string::npos) << stored;

  rev = Canvas(
      R"([{"id":"a","type":"text","title":"A","metadata":{"big":123456789012345678901234}}])");
  auto refused = svc_.UpdateUserZadavuNodeFields("u1", "z1", "a", R"({"title":"B"})", rev);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusalOf(refused.error()), (Refusal{400, "invalid_argument", "画布数据格式错误"}));
  EXPECT_EQ(Revision(), rev);
}

// The row form's value built from the stored document's own parse is the
// value of the row form's text, key order and number forms included; what
// the shortcut does not take goes to the two steps.
TEST(CanvasRowFormObjectTest, MatchesTheParsedRowForm) {
  model::ZadavuProject row;
  row.id = "z1";
  row.user_id = "u1";
  row.title = "T \u2028";
  row.project_id = "p";
  row.library_folder_id = "";
  row.revision = 7;
  row.created_at = TimePoint(std::chrono::seconds(1700000000));
  row.updated_at = TimePoint(std::chrono::milliseconds(1700000001500));
  for (
      const char* payload :
      {R"({"z":1,"a":{"y":1.0,"x":[1,2.50e1,-0]},"nodes":{},"a":"last","id":"old"})",
       R"({"connections":[{"b":2,"a":1,"b":3}],"viewport":{"k":1},"remoteContentHash":"h"})",
       R"({"caf\u00e9":"\ud83d\ude00","nodes":[{"id":"n","metadata":{"n":18446744073709551615}}]})",
       R"({})", " {\"a\":1} "}) {
    row.payload_json = payload;
    auto fast = CanvasRowFormObject(row);
    ASSERT_TRUE(fast) << payload;
    auto text = RowForm(row);
    ASSERT_TRUE(text);
    auto slow = ParseCanvasDocObject(*text);
    ASSERT_TRUE(slow) << *text;
    EXPECT_EQ(WriteJson(*fast), WriteJson(*slow)) << payload;
    EXPECT_TRUE(JsonDeepEqual(*fast, *slow)) << payload;
  }
  for (const char* payload : {"null", "[1]", "{\"a\":1", "{\"n\":123456789012345678901234}"}) {
    row.payload_json = payload;
    EXPECT_FALSE(CanvasRowFormObject(row)) << payload;
  }
  row.payload_json = "{}";
  row.title = "\xff";
  EXPECT_FALSE(CanvasRowFormObject(row));
}

}  // namespace
}  // namespace zolvex::canvas
