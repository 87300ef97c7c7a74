/*
 * Tests strict decoding through two sample records, one nested in the other, whose members cover
 * strings, an integer, an optional, a list, a string map and a raw value. Accepted input is
 * checked member by member; refused input is checked through the operation error found in the
 * returned status, and for an undeclared member also through the name read back from the decoder's
 * report.
 */
#include "agents/ops/params.h"

#include <gtest/gtest.h>

#include "agents/ops/error.h"

namespace zolvex::ops {
namespace {

struct Patch {
  std::string title;
  std::optional<std::string> prompt;
  // The decoder calls this once per JSON member with a matcher that compares names, so a field
  // missing here would be refused as unknown.
  template <class F>
  void Fields(F& f) {
    f("title", title);
    f("prompt", prompt);
  }
};

struct Args {
  std::string zadavu_id;
  int64_t expected_revision = 0;
  Patch patch;
  std::vector<std::string> ids;
  // Kept as parsed without looking inside, so names within it are never refused as undeclared.
  boost::json::value raw;
  std::map<std::string, std::string> parameters;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("expectedRevision", expected_revision);
    f("patch", patch);
    f("ids", ids);
    f("raw", raw);
    f("parameters", parameters);
  }
};

TEST(DecodeParamsTest, DecodesDeclaredMembersAtEveryLevel) {
  Args a;
  ASSERT_TRUE(DecodeParams(
      R"({"zadavuId":"z1","expectedRevision":3,"patch":{"title":"甲","prompt":null},)"
      R"("ids":["a","b"],"raw":{"anything":[1,{"x":2}]},"parameters":{"size":"16:9"}})",
      a));
  EXPECT_EQ(a.zadavu_id, "z1");
  EXPECT_EQ(a.expected_revision, 3);
  EXPECT_EQ(a.patch.title, "甲");
  // A JSON null returns before the optional is given a value, so it reads the same as an absent
  // member.
  EXPECT_FALSE(a.patch.prompt.has_value());
  EXPECT_EQ(a.ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(a.raw.is_object());
  EXPECT_EQ(a.parameters.at("size"), "16:9");
}

TEST(DecodeParamsTest, RefusalsCarryTheirReasonsAndTexts) {
  struct Case {
    std::string raw;
    std::string message;  // empty: only the reason is checked
    std::string reason;
  };
  // Paths show where decoding stopped. 1.5 is refused rather than cut to 1; a bad list element is
  // reported under the list's own path, "ids", without an index; and a top-level "[]" has an empty
  // path, so its message ends right after the label.
  const Case cases[] = {
      {"{} {}", "参数包含多余内容", "invalid_params"},
      {"{} x", "参数包含多余内容", "invalid_params"},
      {R"({"zadavuId":1})", "参数类型不正确: 字段 zadavuId", "invalid_params"},
      {R"({"patch":{"title":5}})", "参数类型不正确: 字段 patch.title", "invalid_params"},
      {R"({"expectedRevision":1.5})", "参数类型不正确: 字段 expectedRevision", "invalid_params"},
      {R"({"ids":[1]})", "参数类型不正确: 字段 ids", "invalid_params"},
      {"[]", "参数类型不正确: 字段 ", "invalid_params"},
      {R"({"nope":1})", "参数包含未知字段: nope", "unknown_field"},
      {R"({"patch":{"colour":"red"}})", "参数包含未知字段: colour", "unknown_field"},
      {"", "", "invalid_params"},
      {"{", "", "invalid_params"},
  };
  for (const Case& c : cases) {
    Args a;
    Status s = DecodeParams(c.raw, a);
    ASSERT_FALSE(s) << c.raw;
    const Error* e = FindOpError(s.error());
    ASSERT_NE(e, nullptr) << c.raw;
    EXPECT_EQ(e->code, "invalid_argument") << c.raw;
    EXPECT_EQ(e->reason, c.reason) << c.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(e->message, c.message) << c.raw;
    } else {
      // For malformed JSON the message is the parser's own text, so only its presence is checked.
      EXPECT_FALSE(e->message.empty()) << c.raw;
    }
  }
}

TEST(DecodeParamsTest, UnknownMemberNamesItInDetailsAndInTheDecoderReport) {
  Args a;
  Status s = DecodeParams(R"({"zadavuId":"z","extra":true})", a);
  ASSERT_FALSE(s);
  const Error* e = FindOpError(s.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->details.at("field"), "extra");
  // The name comes from the cause chain here, not from the details checked above.
  EXPECT_EQ(UnknownField(s.error()), "extra");
  // Stripping the quotes leaves nothing, the same answer as for unrelated text.
  EXPECT_EQ(UnknownField(zolvex::Error::New("json: unknown field \"\"")), "");
  EXPECT_EQ(UnknownField(zolvex::Error::New("something else")), "");
}

TEST(DecodeParamsTest, NullAndTrailingSpaceLeaveTheRecordEmpty) {
  for (const char* raw : {"null", "{}  \n", "  {}"}) {
    Args a;
    // Set beforehand so that a member left alone can be told from one reset to empty. A top-level
    // null returns before any member is visited, and {} has none to visit.
    a.zadavu_id = "kept";
    EXPECT_TRUE(DecodeParams(raw, a)) << raw;
    EXPECT_EQ(a.zadavu_id, "kept") << raw;
  }
}

}  // namespace
}  // namespace zolvex::ops
