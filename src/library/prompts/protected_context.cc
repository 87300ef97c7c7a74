/*
 * Assembles the part of a prompt that templates cannot alter: the task data and the output
 * contract, laid out as titled blocks. ProtectedPromptContext picks a builder by operation, the
 * builder reads its values through Var, and JoinBlocks turns the blocks into one text. Values go
 * in exactly as given, with no trimming and no placeholder substitution at this stage.
 */
#include "library/prompts/protected_context.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "library/prompts/prompt_template.h"

namespace zolvex::prompts {
namespace {

using Block = std::pair<std::string_view, std::string>;

// A missing variable reads as an empty string, so the output does not distinguish it from one that
// was set to empty.
std::string Var(const PromptVariables& variables, const std::string& key) {
  auto it = variables.find(key);
  return it == variables.end() ? std::string() : it->second;
}

// A block with an empty value keeps its title. For example, 【剧情】 with x followed by 【项目画风】 with
// nothing gives "【剧情】\nx\n\n【项目画风】\n".
std::string JoinBlocks(const std::vector<Block>& blocks) {
  std::string out;
  for (const auto& [title, value] : blocks) {
    if (!out.empty()) out += "\n\n";
    out += title;
    out += '\n';
    out += value;
  }
  return out;
}

// Serves the two extraction operations; any name other than chapter_assets_extract gets the
// characters-only wording.
std::string TaskSentence(std::string_view operation, const PromptVariables& variables) {
  std::string out =
      "从短剧项目《" + Var(variables, "项目名称") + "》的章节“" + Var(variables, "章节名称") + "”";
  out += operation == "chapter_assets_extract" ? "提取角色、场景和道具。" : "提取角色。";
  return out;
}

// Has the thirteen card fields of CharacterBreakdownSchema in the same order, with aliases as an
// array. A field added there must be added here, or the example would contradict the contract
// above it.
constexpr std::string_view kCharacterExample =
    R"({"characters":[{"name":"角色名","aliases":[],"role":"剧情定位与人物关系",)"
    R"("appearance":"稳定外貌","clothing":"固定服装","physique":"体型体态",)"
    R"("personality":"表演基线","props":"","consistencyPrompt":"跨镜头一致性约束",)"
    R"("multiViewPrompt":"三视图结构重点","voiceLanguage":"语言口音","voiceAge":"声音年龄感",)"
    R"("voiceTimbre":"音色语速力度"}]})";

// Rules the storyboard model is held to, whatever the template says. The
// caller words the duration and shot-count rules, which depend on the task.
constexpr std::string_view kStoryboardRules[] = {
    "每个镜头最多 2 个主要角色、1 个主运镜、1 条主要动作链、3 个 timeBeats 和 3 个 mustHave；"
    "超出的内容必须拆成更多镜头，或在固定镜头数量内重新分配。",
    "dialogue 只写本镜头实际说出的台词或简短旁白，长度上限约为每秒镜头时长 5 个汉字，最少 24 个字；"
    "更长的台词或旁白必须拆分或缩短，不得把长篇叙述放进 dialogue。",
    "characterIds 优先填写当前角色版本的 assetId；只有名称、没有已确认资产的角色填写角色名称，"
    "服务端会保留名称引用；不得编造 ID；没有角色时返回空数组。",
    "assetRefs 只能引用当前画布资产中的 nodeId，不得根据相似名称编造 ID；每个镜头最多 6 个；"
    "priority 越大越重要。",
    "styleGuide 不超过 120 个汉字；visualPrompt 只描述首帧，videoPrompt 只描述运动和结束状态。",
    "画面比例由视频节点参数决定，提示词中不得写出具体比例，也不得讨论画幅配置。",
    "只返回完整 JSON，不要 Markdown 或解释。",
};

// Produces ten bullets: two worded by the caller, seven fixed rules and the schema contract. If a
// caller leaves out the duration or shot-count variable, its bullet stays in place with no text.
Block ExecutionContract(const PromptVariables& variables) {
  std::string body = "- " + Var(variables, "单镜头时长规则");
  body += "\n- " + Var(variables, "镜头数量规则");
  // Some limits exist only in these words: the schema has no bound on characterIds and types
  // timeBeats as a plain string.
  for (std::string_view rule : kStoryboardRules) {
    body += "\n- ";
    body += rule;
  }
  body += "\n- " + PromptOutputContract("storyboard-plan/v3");
  return {"【受保护执行契约】", std::move(body)};
}

std::string ExtractionContext(std::string_view operation, const PromptVariables& variables,
                              std::string contract) {
  return JoinBlocks({{"【任务】", TaskSentence(operation, variables)},
                     {"【项目画风】", Var(variables, "项目画风")},
                     {"【章节正文】", Var(variables, "章节正文")},
                     {"【受保护输出契约】", std::move(contract)}});
}

std::string characterExtractProtectedContext(const PromptVariables& variables) {
  std::string contract = PromptOutputContract("character-breakdown/v1");
  contract += "\n严格 JSON 示例：";
  contract += kCharacterExample;
  return ExtractionContext("character_extract", variables, std::move(contract));
}

std::string storyboardProtectedContext(const PromptVariables& variables) {
  return JoinBlocks({{"【剧情】", Var(variables, "剧情")},
                     {"【用户本次要求】", Var(variables, "用户要求")},
                     {"【当前画布资产】", Var(variables, "画布资产")},
                     {"【当前项目画风】", Var(variables, "项目画风")},
                     {"【当前角色版本】", Var(variables, "角色版本")},
                     ExecutionContract(variables)});
}

// Differs from the planning context in two blocks: the validation errors go in before the style,
// and the output to be repaired follows the contract at the very end.
std::string storyboardRepairProtectedContext(const PromptVariables& variables) {
  return JoinBlocks({{"【剧情】", Var(variables, "剧情")},
                     {"【用户本次要求】", Var(variables, "用户要求")},
                     {"【当前画布资产】", Var(variables, "画布资产")},
                     {"【原始校验错误】", Var(variables, "校验错误")},
                     {"【当前项目画风】", Var(variables, "项目画风")},
                     {"【当前角色版本】", Var(variables, "角色版本")},
                     ExecutionContract(variables),
                     {"【需要修复的原始输出】", Var(variables, "原始输出")}});
}

}  // namespace

// Names are matched exactly. storyboard_first_frame and storyboard_video have no branch, so they
// get an empty text just like an unknown operation, and a caller cannot tell these cases apart
// from the result.
std::string ProtectedPromptContext(std::string_view operation, const PromptVariables& variables) {
  if (operation == "chapter_assets_extract") {
    return ExtractionContext(operation, variables, PromptOutputContract("chapter-assets/v1"));
  }
  if (operation == "character_extract") return characterExtractProtectedContext(variables);
  if (operation == "character_turnaround") {
    return JoinBlocks({{"【角色名称】", Var(variables, "角色名称")},
                       {"【项目画风】", Var(variables, "项目画风")},
                       {"【角色设定】", Var(variables, "角色设定")}});
  }
  // Carries the story alone; settings such as chapter count and tone enter through the template's
  // placeholders.
  if (operation == "short_drama_outline") {
    return JoinBlocks({{"【用户故事】", Var(variables, "用户故事")},
                       {"【受保护输出契约】", PromptOutputContract("short-drama-outline/v1")}});
  }
  if (operation == "skill_draft") {
    return JoinBlocks({{"【用户想法】", Var(variables, "用户想法")},
                       {"【受保护输出契约】", PromptOutputContract("skill-draft/v1")}});
  }
  if (operation == "storyboard_plan") return storyboardProtectedContext(variables);
  if (operation == "storyboard_repair") return storyboardRepairProtectedContext(variables);
  return {};
}

}  // namespace zolvex::prompts
