// The fixed catalogue of prompt operations: the nine tasks the workbench
// asks a text model for (storyboard planning and repair, shot prompts,
// asset and character extraction, turnarounds, drama outlines, skill
// drafts), each with its display texts, the placeholders its templates may
// use, its answer type, its output contract and its built-in default text.
//
// The catalogue lives in code and never changes at run time; every call
// builds a fresh list. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvex::prompts {

struct PromptTemplateVariable {
  std::string label;
  std::string placeholder;  // the label between double braces
};

struct PromptOperationDefinition {
  std::string operation;
  std::string label;
  std::string category;
  std::string description;
  std::string output_type;  // "json" or "text"
  std::string schema_key;   // empty for text operations
  std::vector<PromptTemplateVariable> variables;
  std::string output_contract;
  // Sent beside the definition in a settings row, never inside it.
  std::string default_content;
};

// The nine definitions in catalogue order, contracts left empty.
std::vector<PromptOperationDefinition> DefaultPromptDefinitions();
// The same with every output contract filled in.
std::vector<PromptOperationDefinition> PromptDefinitions();
// The definition whose operation equals `operation` exactly, or nullptr.
const PromptOperationDefinition* FindPromptDefinition(
    const std::vector<PromptOperationDefinition>& definitions, std::string_view operation);

// The contract of a schema key; the plain-text contract for any key that
// names no schema (the empty one included).
std::string PromptOutputContract(std::string_view schema_key);

inline constexpr std::string_view kTextOutputContract =
    "当前操作输出普通文本提示词，没有 JSON Schema。";

// The system-written opening that older storyboard video templates carry
// and seeding strips.
inline constexpr std::string_view kLegacyStoryboardVideoPreamble =
    "生成单一连续镜头的视频执行提示词。一个镜头只保留一个叙事目标、一个主运镜和一条主要动作链；"
    "摄影机运动必须有起点、动机和停止点。优先保证角色身份、表演、关键动作和连续性，"
    "次要环境效果可以简化。\n\n";

}  // namespace zolvex::prompts
