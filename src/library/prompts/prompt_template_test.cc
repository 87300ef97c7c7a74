/*
 * Checks the catalogue, the generated output contracts and the JSON form of a definition against
 * exact expected values. Contracts are tested as text first and then parsed back, so both the
 * layout and the schema behind it are held fixed. ExpectClosedObjects walks a parsed schema and
 * applies the closed-object rule at each level. Edits to catalogue rows, default texts or schema
 * fields usually need a matching change here.
 */
#include "library/prompts/prompt_template.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <vector>

#include "base/kernel/json.h"
#include "library/prompts/prompt_compile.h"
#include "library/prompts/prompt_json.h"

namespace zolvex::prompts {
namespace {

TEST(PromptCatalogueTest, NineOperationsInSettingsOrderWithBracedLabels) {
  const std::vector<PromptOperationDefinition> defs = PromptDefinitions();
  std::vector<std::string> ops;
  for (const auto& d : defs) {
    ops.push_back(d.operation);
    for (const auto& v : d.variables) EXPECT_EQ(v.placeholder, "{{" + v.label + "}}");
    // An empty text here means the defaults table has no entry under this operation's name.
    EXPECT_FALSE(d.default_content.empty()) << d.operation;
    // Every built-in default must pass its own placeholder check.
    EXPECT_TRUE(ValidatePromptPlaceholders(d.default_content, d)) << d.operation;
  }
  EXPECT_EQ(ops, (std::vector<std::string>{
                     "chapter_assets_extract", "storyboard_plan", "storyboard_repair",
                     "storyboard_first_frame", "storyboard_video", "character_extract",
                     "character_turnaround", "short_drama_outline", "skill_draft"}));
  // Lookup neither trims nor folds case, so a leading space or a capital letter is enough to miss.
  EXPECT_EQ(FindPromptDefinition(defs, " storyboard_plan"), nullptr);
  EXPECT_EQ(FindPromptDefinition(defs, "Storyboard_plan"), nullptr);
  ASSERT_NE(FindPromptDefinition(defs, "storyboard_plan"), nullptr);
  EXPECT_EQ(FindPromptDefinition(defs, "storyboard_plan")->schema_key, "storyboard-plan/v3");
}

// Guards the split between the two builders: the contracts are filled in by PromptDefinitions
// alone.
TEST(PromptCatalogueTest, DefaultListLeavesContractsEmpty) {
  for (const auto& d : DefaultPromptDefinitions()) EXPECT_TRUE(d.output_contract.empty());
}

TEST(PromptCatalogueTest, StoryboardShotDefaultsHoldTheirExactSections) {
  const auto defs = DefaultPromptDefinitions();
  // The reference points into defs, which is why the list is kept in a named local instead of
  // being passed as a temporary.
  const std::string& video = FindPromptDefinition(defs, "storyboard_video")->default_content;
  // Sizes count UTF-8 bytes, three per Chinese character or bracket. Headings take 129 + 60,
  // placeholders 120 + 40 with their braces, and newlines 10 + 18, which makes 377.
  EXPECT_EQ(video.size(), 377u);
  EXPECT_TRUE(video.starts_with("【项目视觉】\n{{项目视觉}}\n\n【镜头意图】\n{{镜头意图}}\n\n"));
  EXPECT_NE(video.find("\n\n【台词与声音】\n{{声音}}\n\n"), std::string::npos);
  EXPECT_TRUE(video.ends_with("【执行优先级】\n{{执行优先级}}\n\n【负面要求】\n{{负面要求}}"));

  const std::string& frame = FindPromptDefinition(defs, "storyboard_first_frame")->default_content;
  // The leading blank line shows that instructions stand above the four sections, unlike in the
  // video text, which opens with a section.
  EXPECT_TRUE(
      frame.ends_with("\n\n【项目视觉】\n{{项目视觉}}\n\n【首帧构图】\n{{首帧构图}}\n\n"
                      "【表演起始状态】\n{{表演起始状态}}\n\n【负面要求】\n{{负面要求}}"));
  // 95 three-byte characters and two newlines: 285 + 2 = 287.
  EXPECT_EQ(kLegacyStoryboardVideoPreamble.size(), 287u);
}

// Every object of a schema closes its properties and requires each of them
// in listed order.
void ExpectClosedObjects(const json::value& v, const std::string& path) {
  if (v.is_array()) {
    for (const auto& item : v.as_array()) ExpectClosedObjects(item, path + "[]");
    return;
  }
  if (!v.is_object()) return;
  const json::object& o = v.as_object();
  // An object schema is recognised by its properties key. A schema field that was itself named
  // properties would be mistaken for one.
  if (const json::value* props = o.if_contains("properties")) {
    // Stops this call before the at() lookup below, which would throw on a missing key.
    ASSERT_TRUE(o.contains("additionalProperties")) << path;
    EXPECT_EQ(o.at("additionalProperties"), json::value(false)) << path;
    json::array names;
    for (const auto& p : props->as_object()) names.emplace_back(p.key());
    // Arrays compare element by element, so a required list with the right names in another order
    // fails too.
    EXPECT_EQ(o.at("required"), json::value(names)) << path;
  }
  // Visiting each member, not just the properties, is what brings array items and the shared $defs
  // under the same check.
  for (const auto& member : o)
    ExpectClosedObjects(member.value(), path + "." + std::string(member.key()));
}

TEST(PromptCatalogueTest, JsonContractsAreTwoSpaceSchemasInListedOrder) {
  struct Case {
    std::string_view key;
    std::vector<std::string_view> properties;
    bool single_object_line;
  };
  const Case cases[] = {
      {"skill-draft/v1", {"skillName", "tag", "description", "instruction"}, true},
      {"short-drama-outline/v1", {"title", "synopsis", "chapters"}, true},
      {"character-breakdown/v1", {"characters"}, false},
      {"chapter-assets/v1", {"characters", "scenes", "props"}, false},
      {"storyboard-plan/v3",
       {"title", "logline", "styleGuide", "characters", "locations", "shots"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    const std::string contract = PromptOutputContract(c.key);
    // Runs on into the first line of the schema, so that the two-space indent is checked along
    // with the heading.
    const std::string head = "服务端固定 JSON Schema " + std::string(c.key) +
                             "（不可由运营模板或用户定制覆盖）：\n{\n  \"";
    ASSERT_TRUE(contract.starts_with(head)) << contract.substr(0, 200);
    const std::string tail = "\n只输出一个 JSON 对象，不要输出 markdown 代码块或其他文字。";
    EXPECT_EQ(contract.ends_with(tail), c.single_object_line);
    // The heading holds no newline of its own, so the first one in the contract marks where the
    // JSON begins.
    std::string schema_text = contract.substr(contract.find('\n') + 1);
    // The tail includes its leading newline, so cutting its full length leaves exactly the JSON
    // text.
    if (c.single_object_line) schema_text.resize(schema_text.size() - tail.size());
    auto schema = ParseJson(schema_text);
    ASSERT_TRUE(schema) << schema.error().Text();
    // Parsing and writing again must give the same bytes, which shows that the contract is plain
    // writer output with member order kept.
    EXPECT_EQ(WriteJson(*schema, {.indent = 2}), schema_text);
    std::vector<std::string_view> names;
    // The views point into the parsed schema, which outlives them in this loop body.
    for (const auto& p : schema->at("properties").as_object()) names.push_back(p.key());
    EXPECT_EQ(names, c.properties);
    ExpectClosedObjects(*schema, "$");
  }
}

// Compares the complete text, so a change in wording, key order or indentation shows up here even
// where the structural checks would still pass.
TEST(PromptCatalogueTest, SkillDraftContractIsExact) {
  EXPECT_EQ(PromptOutputContract("skill-draft/v1"),
            "服务端固定 JSON Schema skill-draft/v1（不可由运营模板或用户定制覆盖）：\n"
            R"({
  "type": "object",
  "properties": {
    "skillName": {
      "type": "string"
    },
    "tag": {
      "type": "string",
      "enum": [
        "drama",
        "ecommerce",
        "creative",
        "social",
        "others"
      ]
    },
    "description": {
      "type": "string"
    },
    "instruction": {
      "type": "string"
    }
  },
  "required": [
    "skillName",
    "tag",
    "description",
    "instruction"
  ],
  "additionalProperties": false
})"
            "\n只输出一个 JSON 对象，不要输出 markdown 代码块或其他文字。");
}

TEST(PromptCatalogueTest, SchemaDetailsThatTheModelIsHeldTo) {
  auto plan = ParseJson(PromptOutputContract("storyboard-plan/v3")
                            .substr(PromptOutputContract("storyboard-plan/v3").find('\n') + 1));
  ASSERT_TRUE(plan);
  const json::object& shots = plan->at("properties").at("shots").as_object();
  EXPECT_EQ(shots.at("minItems"), json::value(1));
  const json::object& shot = shots.at("items").at("properties").as_object();
  // Five fields before the string loop, twelve from it and five after it: 5 + 12 + 5 = 22.
  EXPECT_EQ(shot.size(), 22u);
  EXPECT_EQ(shot.begin()->key(), "title");
  EXPECT_EQ((shot.end() - 1)->key(), "assetRefs");
  EXPECT_EQ(shot.at("durationSeconds").at("minimum"), json::value(1));
  EXPECT_EQ(shot.at("durationSeconds").at("maximum"), json::value(60));
  EXPECT_EQ(shot.at("mustHave").at("maxItems"), json::value(3));
  EXPECT_EQ(shot.at("assetRefs").at("maxItems"), json::value(6));
  EXPECT_EQ(shot.at("characterIds").at("description"),
            json::value("优先填写当前角色资产 ID；尚未确认资产的角色填写角色名称"));
  EXPECT_EQ(plan->at("properties").at("styleGuide").at("maxLength"), json::value(120));

  auto assets = ParseJson(PromptOutputContract("chapter-assets/v1")
                              .substr(PromptOutputContract("chapter-assets/v1").find('\n') + 1));
  ASSERT_TRUE(assets);
  // The characters are a reference, so the card itself has to be looked up under $defs, as the
  // next check does.
  EXPECT_EQ(assets->at("properties").at("characters").at("$ref"),
            json::value("#/$defs/characterBreakdown/properties/characters"));
  EXPECT_EQ(assets->at("$defs")
                .at("characterBreakdown")
                .at("properties")
                .at("characters")
                .at("items")
                .at("properties")
                .as_object()
                .size(),
            13u);
}

TEST(PromptCatalogueTest, TextOperationsAndUnknownKeysGetThePlainTextContract) {
  for (const auto& d : PromptDefinitions()) {
    if (d.output_type == "text") {
      EXPECT_EQ(d.output_contract, kTextOutputContract) << d.operation;
    }
  }
  EXPECT_EQ(PromptOutputContract(""), kTextOutputContract);
  // The version belongs to the key: v9 names no schema although v3 does, and it falls back without
  // an error.
  EXPECT_EQ(PromptOutputContract("storyboard-plan/v9"), kTextOutputContract);
}

// An operation without variables must yield an empty list, not null or a missing member, while an
// empty schema key leaves its member out.
TEST(PromptCatalogueTest, DefinitionJsonKeepsEmptyVariableListsAndHidesDefaults) {
  const auto defs = PromptDefinitions();
  json::object skill = PromptOperationDefinitionJson(*FindPromptDefinition(defs, "skill_draft"));
  EXPECT_EQ(skill.at("variables"), json::value(json::array()));
  EXPECT_EQ(skill.at("schemaKey"), json::value("skill-draft/v1"));
  EXPECT_FALSE(skill.contains("defaultContent"));
  json::object frame =
      PromptOperationDefinitionJson(*FindPromptDefinition(defs, "storyboard_first_frame"));
  EXPECT_FALSE(frame.contains("schemaKey"));
  EXPECT_EQ(frame.at("variables").as_array().front(),
            json::value(json::object{{"label", "项目视觉"}, {"placeholder", "{{项目视觉}}"}}));
  std::vector<std::string_view> keys;
  for (const auto& m : frame) keys.push_back(m.key());
  // Views of the member names in written order; this also proves that neither schemaKey nor
  // defaultContent slipped in.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"operation", "label", "category", "description",
                                                 "outputType", "variables", "outputContract"}));
}

}  // namespace
}  // namespace zolvex::prompts
