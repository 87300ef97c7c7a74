/*
 * Pins down what callers see of the built-in node types: the type list, new-node metadata, patch
 * rules and reference edges. The tests reach the types through the shared BuiltinRegistry, which
 * hands out copies, so changing a resolved descriptor cannot leak into another test. Error
 * messages are compared in full, so a changed label, limit or wording shows up here.
 */
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "providers/capability/registry.h"

namespace zolvex::capability {
namespace {

namespace bj = boost::json;

// An empty result means the patch was accepted. EXPECT_TRUE does not end the function: an unknown
// type carries on with a default Descriptor, whose can_update is false, and so also yields a
// refusal text.
std::string PatchError(std::string_view type, std::string_view patch) {
  auto [d, found] = BuiltinRegistry().Resolve(type);
  EXPECT_TRUE(found) << type;
  auto s = d.ValidatePatch(bj::parse(patch).as_object());
  return s ? "" : s.error().Text();
}

// n counts copies, not bytes: 240 copies of 画 are 720 bytes in UTF-8 but 240 runes, and the title
// limit counts runes.
std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(BuiltinTest, TypesAndImageDescriptor) {
  EXPECT_EQ(BuiltinRegistry().Types(),
            (std::vector<std::string>{"audio", "batch-table", "frame", "image", "markdown",
                                      "script", "text", "upscale", "video"}));
  EXPECT_EQ(&BuiltinRegistry(), &BuiltinRegistry());
  auto [image, found] = BuiltinRegistry().Resolve(" Image ");
  ASSERT_TRUE(found);
  EXPECT_EQ(image.version, "3");
  EXPECT_EQ(image.default_width, 720);
  EXPECT_EQ(image.default_height, 405);
  EXPECT_EQ(image.generation_mode, "image");
  EXPECT_EQ(image.connection.accepted_input_kinds,
            (std::vector<std::string>{"image", "text", "upscale-result"}));
  EXPECT_EQ(image.patch_fields.at("transparentBackground").order, 43);
  EXPECT_EQ(BuiltinRegistry().Resolve("batch-table").first.projection_field, "batchTable");
}

TEST(BuiltinTest, Metadata) {
  // Wrapped in bj::value so that it compares directly with bj::parse; object equality ignores the
  // order of keys.
  auto meta = [](std::string_view type) {
    return bj::value(BuiltinRegistry().Resolve(type).first.Metadata("p"));
  };
  EXPECT_EQ(meta("text"), bj::parse(R"({"content":"p","status":"idle","fontSize":14})"));
  EXPECT_EQ(meta("markdown"), bj::parse(R"({"content":"p","status":"idle"})"));
  EXPECT_EQ(meta("video"),
            bj::parse(R"({"content":"","prompt":"p","composerContent":"p","status":"idle"})"));
  EXPECT_EQ(meta("upscale"), bj::parse(R"({"status":"idle"})"));
  EXPECT_EQ(meta("frame"),
            bj::parse(R"({"frame":{"collapsed":false,"expandedWidth":760,"expandedHeight":520}})"));
  EXPECT_EQ(meta("batch-table").at("batchTable").at("referenceColumns").as_array().size(), 3u);
  EXPECT_EQ(meta("script").at("storyboard").at("visibleColumns").as_array().size(), 5u);
  // Every call builds a fresh object.
  auto a = BuiltinRegistry().Resolve("script").first.Metadata("");
  // Touches only the copy held in a. The next meta call would find this row if the builder shared
  // state between calls.
  a["storyboard"].as_object()["rows"].as_array().push_back(1);
  EXPECT_TRUE(meta("script").at("storyboard").at("rows").as_array().empty());
}

// The cases also fix the order of checks: script is not updatable, so its empty patch gets the "no
// updates" text, while text is updatable and gets the "must not be empty" one.
TEST(BuiltinTest, PatchValidation) {
  struct Case {
    const char* type;
    std::string patch;
    std::string want;
  } cases[] = {
      {"image", R"({"count":"4"})", "图片 字段 count 必须是数字"},
      {"image", R"({"count":4,"size":"1024x1024"})", ""},
      {"image", R"({"transparentBackground":true})",
       "图片 字段 transparentBackground 必须是字符串"},
      {"video", R"({"count":4})", "视频 节点不支持更新字段 count"},
      {"frame", R"({"title":"x"})", "背板 节点不支持更新"},
      {"script", R"({})", "分镜脚本 节点不支持更新"},
      {"text", R"({})", "文本 节点更新内容不能为空"},
      {"text", R"({"title":")" + Repeat("画", 240) + "\"}", ""},
      {"text", R"({"title":")" + Repeat("画", 241) + "\"}", "文本 字段 title 超出长度限制"},
      {"audio", R"({"audioInstructions":")" + Repeat("a", 4096) + "\"}", ""},
      {"audio", R"({"audioInstructions":")" + Repeat("a", 4097) + "\"}",
       "音频 字段 audioInstructions 超出长度限制"},
      {"audio", R"({"audioVoice":")" + Repeat("a", 257) + "\"}",
       "音频 字段 audioVoice 超出长度限制"},
  };
  // Cut to 40 bytes so that a failure does not print a 4096-character patch.
  for (const auto& c : cases)
    EXPECT_EQ(PatchError(c.type, c.patch), c.want) << c.patch.substr(0, 40);
}

TEST(BuiltinTest, ApplyPatchMakesObjectsOnTheWay) {
  auto [image, found] = BuiltinRegistry().Resolve("image");
  // metadata starts as a string, so ApplyPatch has to replace it with an object before it can
  // write below it.
  bj::object node = bj::parse(R"({"id":"n","metadata":"text"})").as_object();
  ASSERT_TRUE(image.ApplyPatch(node, bj::parse(R"({"count":2,"prompt":"a cat"})").as_object()));
  EXPECT_EQ(bj::value(node),
            bj::parse(R"({"id":"n","metadata":{"count":2,"composerContent":"a cat"}})"));
  bj::object untouched = node;
  // count alone would be accepted; the unknown key bad must stop the whole patch before anything
  // is written.
  EXPECT_FALSE(image.ApplyPatch(node, bj::parse(R"({"count":2,"bad":1})").as_object()));
  EXPECT_EQ(node, untouched);
}

TEST(BuiltinTest, ReferenceEdges) {
  const char* sources[] = {"text", "markdown", "batch-table", "image", "video", "upscale", "audio"};
  const char* targets[] = {"image", "video", "upscale", "audio", "batch-table"};
  // One row per source and one column per target, in the order of the arrays above. Row 5,
  // "11000", lets upscale feed image and video but not upscale, audio or batch-table.
  const char* allowed[] = {"11010", "11010", "11010", "11111", "01100", "11000", "01010"};
  for (int s = 0; s < 7; ++s) {
    for (int t = 0; t < 5; ++t) {
      bool ok =
          static_cast<bool>(BuiltinRegistry().ValidateReferenceConnection(sources[s], targets[t]));
      EXPECT_EQ(ok, allowed[s][t] == '1') << sources[s] << " -> " << targets[t];
    }
  }
  auto text = [](Status s) { return s ? "" : s.error().Text(); };
  EXPECT_EQ(text(BuiltinRegistry().ValidateReferenceConnection("upscale", "audio")),
            "音频生成节点不接受文本输入");
  EXPECT_EQ(text(BuiltinRegistry().ValidateReferenceConnection("frame", "image")),
            "来源节点类型 frame 不能作为生成输入；引用连线不能用于普通节点关联");
  EXPECT_EQ(text(BuiltinRegistry().ValidateReferenceConnection("image", "text")),
            "目标节点类型 text 不能接收生成输入；无需为文档归档建立引用连线");
  // Both a bad source and a bad target are given; the source is reported, with its name trimmed.
  EXPECT_EQ(text(BuiltinRegistry().ValidateReferenceConnection(" nope ", "text")),
            "未知的节点类型 nope");
}

}  // namespace
}  // namespace zolvex::capability
