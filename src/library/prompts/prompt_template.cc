/*
 * Builds the operation catalogue and the output contracts that tell the model which JSON shape to
 * answer with. Catalogue holds the fixed rows; DefaultPromptDefinitions copies them into owning
 * structs and attaches the default texts, and PromptDefinitions then adds a contract to each. A
 * contract is a schema put together from the small helpers below and written out as indented JSON
 * under a heading line. The schema key in a row is what ties the two halves together, so it must
 * match a branch of PromptOutputContract exactly.
 */
#include "library/prompts/prompt_template.h"

#include <boost/json.hpp>
#include <initializer_list>
#include <utility>

#include "base/kernel/json.h"
#include "library/prompts/prompt_template_defaults.h"

namespace zolvex::prompts {
namespace {

// Rows are filled by position, and the type and schema key stand before the description here,
// unlike in PromptOperationDefinition. Six neighbouring fields share one type, so swapped values
// would still compile.
struct CatalogueRow {
  std::string_view operation;
  std::string_view label;
  std::string_view category;
  std::string_view output_type;
  std::string_view schema_key;
  std::string_view description;
  std::vector<std::string_view> variables;
};

// Row order is the order callers receive, and the order of variables within a row is the order in
// which their values are substituted.
const std::vector<CatalogueRow>& Catalogue() {
  static const std::vector<CatalogueRow> rows = {
      {"chapter_assets_extract",
       "章节角色、场景与道具提取",
       "角色",
       "json",
       "chapter-assets/v1",
       "从章节正文提取角色、实际发生剧情的场景和影响剧情的道具，分别进入资产待确认列表。",
       {"项目名称", "章节名称", "项目画风"}},
      {"storyboard_plan",
       "分镜规划",
       "分镜",
       "json",
       "storyboard-plan/v3",
       "把剧情、项目画风和当前角色版本规划为可执行镜头。",
       {"项目名称", "项目画风", "用户要求"}},
      {"storyboard_repair",
       "分镜修复",
       "分镜",
       "json",
       "storyboard-plan/v3",
       "修复模型返回的分镜结构、字段和镜头复杂度。",
       {"校验错误", "项目画风"}},
      {"storyboard_first_frame",
       "分镜首帧",
       "生成",
       "text",
       "",
       "把单镜头结构转换为图片模型使用的首帧提示词。",
       {"项目视觉", "首帧构图", "表演起始状态", "负面要求"}},
      {"storyboard_video",
       "分镜视频",
       "生成",
       "text",
       "",
       "把单镜头结构转换为视频模型使用的紧凑执行提示词。",
       {"项目视觉", "镜头意图", "首帧构图", "表演与调度", "摄影机", "时间节拍", "运动与结尾",
        "声音", "执行优先级", "负面要求"}},
      {"character_extract",
       "角色卡提取",
       "角色",
       "json",
       "character-breakdown/v1",
       "从章节正文提取需要跨镜头保持一致的角色资产。",
       {"项目名称", "章节名称", "项目画风"}},
      {"character_turnaround",
       "角色三视图",
       "角色",
       "text",
       "",
       "按当前角色版本和项目画风生成正、侧、背三视图。",
       {"角色名称", "项目画风", "角色设定"}},
      {"short_drama_outline",
       "短剧大纲",
       "项目",
       "json",
       "short-drama-outline/v1",
       "根据一句话故事生成短剧标题、简介和章节正文，供项目创建导入。",
       {"章节数量", "叙事结构", "每章字数", "叙事视角", "整体基调", "角色规模", "章节篇幅"}},
      {"skill_draft",
       "技能草稿",
       "技能",
       "json",
       "skill-draft/v1",
       "根据用户想法生成可复用创作技能的名称、分类、简介和指令草稿。",
       {}},
  };
  return rows;
}

// ---- Schema building: every object closes its properties and requires
// all of them, in the order they are listed.

using Property = std::pair<std::string_view, json::value>;

json::value Typed(std::string_view type) { return json::object{{"type", type}}; }

json::value StringEnum(std::initializer_list<std::string_view> values) {
  json::array list;
  for (std::string_view v : values) list.emplace_back(v);
  json::object o;
  o["type"] = "string";
  o["enum"] = std::move(list);
  return o;
}

json::value ArrayOf(json::value items) {
  json::object o;
  o["type"] = "array";
  o["items"] = std::move(items);
  return o;
}

// Adds one limit, such as maxItems or minimum length, to a schema that is already built. The value
// must hold a JSON object, which is true of what Typed and ArrayOf return.
json::value Bounded(json::value v, std::string_view key, int64_t bound) {
  v.as_object()[key] = bound;
  return v;
}

// Both ends are included: IntegerRange(1, 60) accepts 1 and 60.
json::value IntegerRange(int64_t min, int64_t max) {
  json::object o;
  o["type"] = "integer";
  o["minimum"] = min;
  o["maximum"] = max;
  return o;
}

// Fills the property map and the required list in one pass, so the two cannot drift apart.
// Boost.JSON objects keep insertion order, which carries the listed order into the written text.
// Names must be distinct: a repeated one would overwrite its first schema but appear twice in the
// required list.
json::value ClosedObject(std::vector<Property> properties) {
  json::object props;
  json::array required;
  for (auto& [name, schema] : properties) {
    props[name] = std::move(schema);
    required.emplace_back(name);
  }
  json::object o;
  o["type"] = "object";
  o["properties"] = std::move(props);
  o["required"] = std::move(required);
  o["additionalProperties"] = false;
  return o;
}

// One array of character cards with thirteen fields, all strings except the list of aliases.
// kCharacterExample in the protected context spells out the same fields in the same order and has
// to change with them.
json::value CharacterBreakdownSchema() {
  std::vector<Property> card;
  for (std::string_view key :
       {"name", "aliases", "role", "appearance", "clothing", "physique", "personality", "props",
        "consistencyPrompt", "multiViewPrompt", "voiceLanguage", "voiceAge", "voiceTimbre"}) {
    card.emplace_back(key, key == "aliases" ? ArrayOf(Typed("string")) : Typed("string"));
  }
  return ClosedObject({{"characters", ArrayOf(ClosedObject(std::move(card)))}});
}

// Reuses the whole character array of CharacterBreakdownSchema by reference, so both extraction
// operations share one card layout. The references start at the document root and resolve only
// while this schema is the root.
json::value ChapterAssetsSchema() {
  json::value schema = ClosedObject(
      {{"characters", json::object{{"$ref", "#/$defs/characterBreakdown/properties/characters"}}},
       {"scenes", ArrayOf(json::object{{"$ref", "#/$defs/asset"}})},
       {"props", ArrayOf(json::object{{"$ref", "#/$defs/asset"}})}});
  json::object defs;
  defs["asset"] = ClosedObject(
      {{"name", Typed("string")}, {"description", Typed("string")}, {"prompt", Typed("string")}});
  defs["characterBreakdown"] = CharacterBreakdownSchema();
  // Added after ClosedObject has run, so the definitions sit beside the properties and do not
  // become a field the answer must contain.
  schema.as_object()["$defs"] = std::move(defs);
  return schema;
}

// Field names here are also used in the prose of the storyboard default text and the protected
// rules, so a rename must reach those as well.
json::value StoryboardPlanSchema() {
  json::value character_ids = ArrayOf(Typed("string"));
  character_ids.as_object()["description"] =
      "优先填写当前角色资产 ID；尚未确认资产的角色填写角色名称";
  json::value asset_ref =
      ClosedObject({{"nodeId", Typed("string")},
                    {"role", StringEnum({"character", "environment", "wardrobe", "prop", "weapon",
                                         "style", "motion", "audio"})},
                    {"priority", IntegerRange(0, 100)}});
  std::vector<Property> shot;
  shot.emplace_back("title", Typed("string"));
  shot.emplace_back("description", Typed("string"));
  shot.emplace_back("durationSeconds", IntegerRange(1, 60));
  shot.emplace_back("dialogue", Typed("string"));
  shot.emplace_back("characterIds", std::move(character_ids));
  for (std::string_view key : {"narrativeIntent", "viewerPOV", "performanceBlocking", "shotSize",
                               "emotion", "lightingAndAtmosphere", "audioEffects", "visualPrompt",
                               "videoPrompt", "camera", "motion", "timeBeats"}) {
    shot.emplace_back(key, Typed("string"));
  }
  // The limits of 3 here, 6 for assetRefs and 120 for styleGuide are repeated in words in
  // kStoryboardRules; keep both in step.
  shot.emplace_back("mustHave", Bounded(ArrayOf(Typed("string")), "maxItems", 3));
  shot.emplace_back("optionalDetails", ArrayOf(Typed("string")));
  shot.emplace_back("continuityOut", Typed("string"));
  shot.emplace_back("negativePrompt", Typed("string"));
  shot.emplace_back("assetRefs", Bounded(ArrayOf(std::move(asset_ref)), "maxItems", 6));
  // At least one shot is required, so an empty shots array does not satisfy the schema.
  return ClosedObject({{"title", Typed("string")},
                       {"logline", Typed("string")},
                       {"styleGuide", Bounded(Typed("string"), "maxLength", 120)},
                       {"characters", ArrayOf(Typed("string"))},
                       {"locations", ArrayOf(Typed("string"))},
                       {"shots", Bounded(ArrayOf(ClosedObject(std::move(shot))), "minItems", 1)}});
}

json::value ShortDramaOutlineSchema() {
  json::value chapter = ClosedObject({{"title", Typed("string")}, {"content", Typed("string")}});
  return ClosedObject({{"title", Typed("string")},
                       {"synopsis", Typed("string")},
                       {"chapters", Bounded(ArrayOf(std::move(chapter)), "minItems", 1)}});
}

// The tag values are listed again in the skill_draft default text. The length limits given there
// are not part of this schema.
json::value SkillDraftSchema() {
  return ClosedObject({{"skillName", Typed("string")},
                       {"tag", StringEnum({"drama", "ecommerce", "creative", "social", "others"})},
                       {"description", Typed("string")},
                       {"instruction", Typed("string")}});
}

constexpr std::string_view kSingleObjectLine =
    "只输出一个 JSON 对象，不要输出 markdown 代码块或其他文字。";

}  // namespace

// Picks the schema by exact key, version suffix included, so an unlisted version gets the
// plain-text contract and not an error. The heading is a single line and the JSON starts right
// after its newline. Two of the five schemas also get the closing line that asks for one bare
// object.
std::string PromptOutputContract(std::string_view schema_key) {
  json::value schema;
  bool single_object = false;
  if (schema_key == "skill-draft/v1") {
    schema = SkillDraftSchema();
    single_object = true;
  } else if (schema_key == "short-drama-outline/v1") {
    schema = ShortDramaOutlineSchema();
    single_object = true;
  } else if (schema_key == "character-breakdown/v1") {
    schema = CharacterBreakdownSchema();
  } else if (schema_key == "chapter-assets/v1") {
    schema = ChapterAssetsSchema();
  } else if (schema_key == "storyboard-plan/v3") {
    schema = StoryboardPlanSchema();
  } else {
    return std::string(kTextOutputContract);
  }
  std::string out = "服务端固定 JSON Schema ";
  out += schema_key;
  out += "（不可由运营模板或用户定制覆盖）：\n";
  out += WriteJson(schema, {.indent = 2});
  if (single_object) {
    out += '\n';
    out += kSingleObjectLine;
  }
  return out;
}

std::vector<PromptOperationDefinition> DefaultPromptDefinitions() {
  std::vector<PromptOperationDefinition> out;
  for (const CatalogueRow& row : Catalogue()) {
    PromptOperationDefinition d;
    d.operation = row.operation;
    d.label = row.label;
    d.category = row.category;
    d.description = row.description;
    d.output_type = row.output_type;
    d.schema_key = row.schema_key;
    // The placeholder is the label in double braces with no padding: 声音 becomes {{声音}}.
    for (std::string_view label : row.variables) {
      d.variables.push_back({std::string(label), "{{" + std::string(label) + "}}"});
    }
    // An operation missing from the defaults table gets an empty text here without any error.
    d.default_content = DefaultPromptContent(row.operation);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<PromptOperationDefinition> PromptDefinitions() {
  std::vector<PromptOperationDefinition> out = DefaultPromptDefinitions();
  for (PromptOperationDefinition& d : out) {
    // The output type decides, not the key, so a json row with a mistyped key would silently end
    // up with the plain-text contract.
    d.output_contract = d.output_type == "json" ? PromptOutputContract(d.schema_key)
                                                : std::string(kTextOutputContract);
  }
  return out;
}

// The pointer refers into the caller's vector, so that vector must outlive it and must not be
// changed meanwhile. Passing a temporary list leaves it dangling once the full expression ends.
const PromptOperationDefinition* FindPromptDefinition(
    const std::vector<PromptOperationDefinition>& definitions, std::string_view operation) {
  for (const PromptOperationDefinition& d : definitions) {
    if (d.operation == operation) return &d;
  }
  return nullptr;
}

}  // namespace zolvex::prompts
