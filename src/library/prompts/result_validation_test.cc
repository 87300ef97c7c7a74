/*
 * Exercises the answer checks through their public functions. Most tests are tables: RunCases
 * wraps each answer in a task result by way of Check and compares the outcome with an expected
 * message, which also pins the order in which the rules are applied. The last two tests cover what
 * a bare pass or refusal does not show, namely the text that normalisation writes and the value
 * handed on after a passing check.
 */
#include "library/prompts/result_validation.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"

namespace zolvex::prompts {
namespace {

// Repeats the checker's own list of required keys. A key added there and not here makes the cards
// built by Card incomplete, and the rows that expect them to pass fail.
constexpr std::string_view kCardKeys[] = {
    "name",          "aliases",     "role",       "appearance",        "clothing",
    "physique",      "personality", "props",      "consistencyPrompt", "multiViewPrompt",
    "voiceLanguage", "voiceAge",    "voiceTimbre"};

// A card with every key but `missing`, named `name`.
std::string Card(std::string_view name, std::string_view missing = "") {
  json::object o;
  for (std::string_view k : kCardKeys) {
    if (k == missing) continue;
    // Placeholder values are enough because the character check looks at the presence of keys, not
    // at their contents.
    o[k] = k == "aliases" ? json::value(json::array()) : json::value("x");
  }
  // This assignment would put "name" back after the loop skipped it, so the erase for a missing
  // name has to come after it.
  o["name"] = name;
  if (missing == "name") o.erase("name");
  return WriteJson(o);
}

Status Check(std::string_view op, std::string_view answer) {
  // The checks read "text" alone; "mode" is there as a neighbour they must ignore.
  json::object result{{"mode", "text"}, {"text", answer}};
  return ValidatePromptTemplateResult(op, &result);
}

struct Case {
  std::string_view name;
  std::string_view op;
  std::string answer;
  std::string error;  // empty: passes; a trailing "*" matches as a prefix
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the row in failure output, since all rows of a table fail on the same source lines.
    SCOPED_TRACE(std::string(c.name));
    Status s = Check(c.op, c.answer);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else if (c.error.ends_with("*")) {
      // ASSERT leaves RunCases when an answer passes unexpectedly: error() is then not called on a
      // success, and the remaining rows of that table do not run.
      ASSERT_FALSE(s);
      // Drops the star before comparing. It is used where the message ends in a cause, such as the
      // member and the kind of value found, that the row does not spell out.
      EXPECT_TRUE(s.error().Text().starts_with(c.error.substr(0, c.error.size() - 1)))
          << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      // Compares the whole message, so a row also proves which of several broken rules is reported
      // first.
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

TEST(PromptResultTest, DispatchAndStoryboardOperations) {
  // The label in the message comes from the operation's definition, hence the different words for
  // plan and repair. The trailing space in "storyboard_plan " makes it an unknown operation, which
  // passes unchecked even with plain prose.
  RunCases({
      {"prose then fenced plan", "storyboard_plan",
       "这是规划：\n```json\n{\"title\":\"t\",\"shots\":[]}\n```", ""},
      {"no bracket at all", "storyboard_plan", "抱歉，我无法完成",
       "分镜规划 返回内容不符合受保护 JSON 契约：模型返回的不是 JSON"},
      {"repair uses its own label", "storyboard_repair", "none",
       "分镜修复 返回内容不符合受保护 JSON 契约：模型返回的不是 JSON"},
      {"text operation never checked", "storyboard_first_frame", "plain", ""},
      {"unknown operation never checked", "storyboard_plan ", "plain", ""},
  });
  // A result without a text member is an empty answer.
  json::object no_text{{"text", 12}};
  // "text" is the number 12 here. It is not converted to a string, so the answer counts as empty
  // and holds no JSON.
  Status s = ValidatePromptTemplateResult("skill_draft", &no_text);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "技能草稿 返回内容不符合受保护 JSON 契约：模型返回的不是 JSON");
  // A null result must end in the same refusal, not in a crash or a pass.
  EXPECT_FALSE(ValidatePromptTemplateResult("skill_draft", nullptr));
}

TEST(PromptResultTest, CharacterListsInTheirLooseShapes) {
  const std::string a = Card("甲"), b = Card("乙");
  // The list without names loses both objects to the name filter, so it reads as no characters
  // found. Card("乙", "voiceAge") still has its name, survives the filter and is reported as card
  // 2. A null "characters" counts as missing, while the string under 甲 is a wrong type.
  RunCases({
      {"object with list", "character_extract", "{\"characters\":[" + a + "]}", ""},
      {"top-level list", "character_extract", "[" + a + "," + b + "]", ""},
      {"list of lists", "character_extract", "[[" + a + "],[[" + b + "]]]", ""},
      {"keyed by name", "character_extract", "{\"characters\":{\"甲\":" + a + ",\"乙\":" + b + "}}",
       ""},
      {"nested wrappers", "character_extract",
       "{\"characters\":[{\"characters\":[" + a + "]}," + b + "]}", ""},
      {"list without names", "character_extract", R"([{"role":"x"},{"role":"y"}])",
       "角色卡提取结果没有识别到任何角色，请调整正文或重新提取"},
      {"empty list", "character_extract", R"({"characters":[]})",
       "角色卡提取结果没有识别到任何角色，请调整正文或重新提取"},
      {"null characters", "character_extract", R"({"characters":null, "x":1})",
       "角色卡提取结果缺少 characters 数组"},
      {"second card lacks a key", "character_extract", "[" + a + "," + Card("乙", "voiceAge") + "]",
       "角色卡提取结果中第 2 个角色缺少字段 voiceAge"},
      {"first missing key in key order", "character_extract",
       "{\"characters\":[" + Card("甲", "role") + "]}", "角色卡提取结果中第 1 个角色缺少字段 role"},
      {"null values still count as present", "character_extract",
       R"({"characters":[{"name":null,"aliases":null,"role":null,"appearance":null,"clothing":null,"physique":null,"personality":null,"props":null,"consistencyPrompt":null,"multiViewPrompt":null,"voiceLanguage":null,"voiceAge":null,"voiceTimbre":null}]})",
       ""},
      {"cards keyed by name that are not objects", "character_extract",
       R"({"characters":{"甲":"a card"}})", "角色卡提取返回的 JSON 无法解析：*"},
  });
}

TEST(PromptResultTest, ChapterAssets) {
  // Used for scenes and props alike, because both lists are held to the same three keys.
  const std::string scene = R"({"name":"码头","description":"雨夜","prompt":"rainy dock"})";
  // An empty characters list passes here although character_extract refuses it. An incomplete card
  // gets the character check's own message, with no chapter prefix before it. The last row puts
  // prose before the JSON to show that extraction comes first.
  RunCases({
      {"empty characters, valid scenes and props", "chapter_assets_extract",
       R"({"characters":[],"scenes":[)" + scene + R"(],"props":[)" + scene + "]}", ""},
      {"scene prompt is a number", "chapter_assets_extract",
       R"({"characters":[],"scenes":[{"name":"a","description":"b","prompt":3}],"props":[]})",
       "章节场景或道具缺少有效的 prompt"},
      {"blank prop description", "chapter_assets_extract",
       R"({"characters":[],"scenes":[],"props":[{"name":"剑","description":"  ","prompt":"p"}]})",
       "章节场景或道具缺少有效的 description"},
      {"props missing", "chapter_assets_extract", R"({"characters":[],"scenes":[]})",
       "章节资产提取结果必须包含 characters、scenes 和 props 数组"},
      {"scenes not a list", "chapter_assets_extract",
       R"({"characters":[],"scenes":"x","props":[]})", "章节资产提取 JSON 无法解析：*"},
      {"characters go through the character check", "chapter_assets_extract",
       "{\"characters\":[" + Card("甲", "voiceTimbre") + "],\"scenes\":[],\"props\":[]}",
       "角色卡提取结果中第 1 个角色缺少字段 voiceTimbre"},
      {"complete characters pass", "chapter_assets_extract",
       "说明文字 {\"characters\":[" + Card("甲") + "],\"scenes\":[" + scene + "],\"props\":[]}",
       ""},
  });
}

TEST(PromptResultTest, ShortDramaOutlineAndSkillDraft) {
  // Several rows break more than one rule to fix the order: a blank title is reported before the
  // empty chapters list, and a missing synopsis before its chapters. The wrapper row passes
  // because extraction prefers the object that carries "chapters" to the one around it.
  RunCases({
      {"outline ok", "short_drama_outline",
       R"({"title":"t","synopsis":"s","chapters":[{"title":"1","content":"c"}]})", ""},
      {"outline blank title", "short_drama_outline",
       R"({"title":" ","synopsis":"s","chapters":[]})", "短剧大纲缺少 title"},
      {"outline no synopsis", "short_drama_outline", R"({"title":"t","chapters":[]})",
       "短剧大纲缺少 synopsis"},
      {"outline no chapters", "short_drama_outline", R"({"title":"t","synopsis":"s"})",
       "短剧大纲缺少 chapters 数组"},
      {"outline empty chapters", "short_drama_outline",
       R"({"title":"t","synopsis":"s","chapters":[]})", "短剧大纲没有生成任何章节"},
      {"outline second chapter empty", "short_drama_outline",
       R"({"title":"t","synopsis":"s","chapters":[{"title":"1","content":"c"},{"title":"2","content":" "}]})",
       "短剧大纲第 2 章缺少 title 或 content"},
      {"outline title of wrong type", "short_drama_outline",
       R"({"title":5,"synopsis":"s","chapters":[]})", "短剧大纲 JSON 无法解析：*"},
      {"outline wrapper prefers the object with chapters", "short_drama_outline",
       R"({"outline":{"title":"t","synopsis":"s","chapters":[{"title":"1","content":"c"}]}})", ""},
      {"skill with unknown tag passes", "skill_draft",
       R"({"skillName":"n","tag":"gardening","description":"d","instruction":"i"})", ""},
      {"skill missing description", "skill_draft",
       R"({"skillName":"n","tag":"drama","instruction":"i"})", "技能草稿缺少 description"},
      {"skill blank name first", "skill_draft", R"({"skillName":"","tag":""})",
       "技能草稿缺少 skillName"},
      {"skill of wrong type", "skill_draft", R"({"skillName":["n"]})", "技能草稿 JSON 无法解析：*"},
  });
}

TEST(PromptResultTest, NormalisationLeavesUnreadableTextAlone) {
  // Input that is blank, broken, without "characters" or with a string there must come back
  // unchanged, so that the check which follows reports on the model's own text.
  EXPECT_EQ(NormalizeCharacterBreakdownRootJSON("  "), "  ");
  EXPECT_EQ(NormalizeCharacterBreakdownRootJSON("[broken"), "[broken");
  EXPECT_EQ(NormalizeCharacterBreakdownRootJSON(R"({"cards":[1]})"), R"({"cards":[1]})");
  EXPECT_EQ(NormalizeCharacterBreakdownRootJSON(R"({"characters":"x"})"), R"({"characters":"x"})");
  // Rewritten objects come back with sorted keys; strings inside lists drop.
  EXPECT_EQ(NormalizeCharacterBreakdownRootJSON(R"({"z":1,"characters":["s",[{"name":"a"}]]})"),
            R"({"characters":[{"name":"a"}],"z":1})");
  // The number is dropped by flattening and {"role":"b"} by the name filter, which applies to bare
  // lists. In an object's "characters" a card without a name is kept, and the check then reports
  // the missing key.
  EXPECT_EQ(NormalizeCharacterBreakdownRootJSON(R"([{"name":"a"},{"role":"b"},3])"),
            R"({"characters":[{"name":"a"}]})");
}

// The value handed on is the one the check passed: found past prose,
// fences and decoys, and for the character operations in the one shape
// the check read the cards in.
TEST(PromptResultTest, APassingAnswerHandsOnTheValueTheCheckRead) {
  const std::string a = Card("甲"), b = Card("乙");
  const std::string scene = R"({"name":"码头","description":"雨夜","prompt":"p"})";
  // `want` is written in the shape handed on, not the shape of the answer: for the character
  // operations the wrappers, inner lists and names used as keys are already gone.
  struct ValueCase {
    std::string_view name, op;
    std::string answer, want;  // want: the value as JSON, "none" for no value
  } cases[] = {
      {"plan past prose and a fence", "storyboard_plan",
       "规划：\n```json\n[{\"title\":\"t\"}]\n``` 完", R"([{"title":"t"}])"},
      {"outline past a decoy", "short_drama_outline",
       R"(草稿 {"a":1} 正式 {"title":"t","synopsis":"s","chapters":[{"title":"1","content":"c"}]})",
       R"({"title":"t","synopsis":"s","chapters":[{"title":"1","content":"c"}]})"},
      {"skill draft inside a wrapper", "skill_draft",
       R"({"draft":{"skillName":"n","tag":"drama","description":"d","instruction":"i"}})",
       R"({"skillName":"n","tag":"drama","description":"d","instruction":"i"})"},
      {"character list of lists", "character_extract", "[[" + a + "],[" + b + "]]",
       "{\"characters\":[" + a + "," + b + "]}"},
      {"chapter cards inside a wrapper", "chapter_assets_extract",
       "{\"characters\":[{\"characters\":[" + a + "]}," + b + "],\"scenes\":[" + scene +
           "],\"props\":[]}",
       "{\"characters\":[" + a + "," + b + "],\"props\":[],\"scenes\":[" + scene + "]}"},
      {"cards keyed by name", "character_extract", "{\"characters\":{\"甲\":" + a + "}}",
       "{\"characters\":[" + a + "]}"},
      {"text operation", "storyboard_first_frame", "{\"a\":1}", "none"},
      {"unknown operation", "nothing", "{\"a\":1}", "none"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    json::object result{{"mode", "text"}, {"text", c.answer}};
    auto checked = CheckPromptTemplateResult(c.op, &result);
    ASSERT_TRUE(checked) << checked.error().Text();
    // "none" is not valid JSON, so it cannot be mistaken for an expected value. These rows must
    // succeed with an empty optional, which differs from a refusal.
    if (c.want == "none") {
      EXPECT_FALSE(checked->has_value());
      continue;
    }
    ASSERT_TRUE(checked->has_value());
    // Parsed values are compared, so spacing and the order of object members do not matter; the
    // order of cards in a list does.
    EXPECT_EQ(**checked, json::parse(c.want));
  }
  // A refusal has no value, only the check's words.
  json::object bad{{"text", R"({"title":"t"})"}};
  // The object lacks the preferred key "chapters" but is still extracted, as no better one exists.
  // Its title passes, and the synopsis is looked at before the chapters, so that is the message
  // expected.
  auto refused = CheckPromptTemplateResult("short_drama_outline", &bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "短剧大纲缺少 synopsis");
}

}  // namespace
}  // namespace zolvex::prompts
