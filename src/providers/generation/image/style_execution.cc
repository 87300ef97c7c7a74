/*
 * Checks the style snapshot in an image task's metadata and rewrites the style block at the end of
 * its prompt. The port's Apply leads to ApplyGenerationStyleProfile, which validates and decodes
 * the snapshot, looks up the project's style and lets it replace the snapshot where they differ.
 * The resulting document is turned into a block, a status and reasons, and the block then takes
 * the place of the one named in the client's plan. The functions keep no state between calls, and
 * failures come back as errors whose texts are meant for the user.
 */
#include "providers/generation/image/style_execution.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/generation/helpers.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/catalogue/project_store.h"

namespace zolvex::generation {
namespace {

constexpr char kProjectStyleUnreadable[] =
    "项目画风配置暂时无法读取，请在项目设置中重新保存画风后重试";
constexpr char kProjectStyleChanged[] =
    "项目画风已发生变化，请返回项目列表后重新打开当前项目再生成";

// The new text is the prefix followed by the cause's own text, and the cause itself is passed on
// as the identity of the new error.
Error StyleCause(std::string_view message, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(message) + cause.Text()), cause);
}

// Simple folding maps one code point to one code point, so É matches é, but ß does not match "ss".
std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    int32_t rune = DecodeRune(text, i, len);
    AppendRune(out, u_foldCase(rune, U_FOLD_CASE_DEFAULT));
    // A decoder length of 0 still moves on by one byte, otherwise the loop would never end.
    i += len == 0 ? 1 : len;
  }
  return out;
}

// A plan member that must be a string when present (null counts as absent).
Status PlanString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  // Leaves out untouched, so the caller's default stands for an absent member.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail("项目画风执行计划格式无效");
  out = std::string(v->get_string());
  return Ok();
}

Status PlanInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return Ok();
  }
  // An unsigned value is taken only if it fits: 9223372036854775807 passes, one more is refused.
  // The comparison has to come before the cast. A number held as a double, such as 1.0, is refused
  // as well.
  if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
    out = int64_t(v->get_uint64());
    return Ok();
  }
  return Fail("项目画风执行计划格式无效");
}

// Both removing and appending a block build its text here, so a block that was appended once can
// later be found again byte for byte.
std::string StyleSuffix(std::string_view block) {
  return std::string(kStyleBlockTitle) + "\n" + Trim(block);
}

}  // namespace

// An empty list matches nothing here. The caller tests for an empty list first, because there it
// means that the asset has no restriction.
bool StyleAssetSupportsModel(const std::vector<std::string>& base_models, std::string_view model) {
  const std::string want = FoldCase(Trim(model));
  for (const std::string& base : base_models) {
    if (FoldCase(Trim(base)) == want) return true;
  }
  return false;
}

// Text that does not parse is an error and not "different", which lets the caller tell an
// unreadable project style from a changed one.
zolvex::Result<bool> EquivalentStyleProfileJSON(std::string_view a, std::string_view b) {
  ZX_ASSIGN_OR_RETURN(json::value first, ParseJson(a));
  ZX_ASSIGN_OR_RETURN(json::value second, ParseJson(b));
  return WriteCanonicalJson(first) == WriteCanonicalJson(second);
}

zolvex::Result<StyleExecutionPlanDocument> DecodeStyleExecutionPlan(const json::value* value) {
  if (value == nullptr) return Fail("项目画风执行计划缺失");
  StyleExecutionPlanDocument plan;
  // JSON null yields an empty plan, whereas a null pointer is an error. Members not read below are
  // ignored, and the first one of a wrong type ends the decoding without a partial plan.
  if (value->is_null()) return plan;
  const json::object* o = value->if_object();
  if (o == nullptr) return Fail("项目画风执行计划格式无效");
  ZX_RETURN_IF_ERROR(PlanInt(*o, "schemaVersion", plan.schema_version));
  ZX_RETURN_IF_ERROR(PlanString(*o, "profilePresetId", plan.profile_preset_id));
  ZX_RETURN_IF_ERROR(PlanInt(*o, "profileRevision", plan.profile_revision));
  ZX_RETURN_IF_ERROR(PlanString(*o, "mode", plan.mode));
  ZX_RETURN_IF_ERROR(PlanString(*o, "model", plan.model));
  ZX_RETURN_IF_ERROR(PlanString(*o, "interfaceType", plan.interface_type));
  ZX_RETURN_IF_ERROR(PlanString(*o, "status", plan.status));
  ZX_RETURN_IF_ERROR(PlanString(*o, "prompt", plan.prompt));
  return plan;
}

StyleExecution ResolveGenerationStyleExecution(std::string_view model,
                                               std::string_view interface_type,
                                               const prompts::StyleProfileDocument& document) {
  std::vector<std::string> lines{Trim(document.prompt)};
  if (std::string negative = Trim(document.negative_prompt); !negative.empty()) {
    lines.push_back("【全局负面 Prompt】\n" + negative);
  }
  StyleExecution out;
  // Only used in the LoRA message; a blank interface type reads as "图片" there.
  const std::string protocol_word =
      Trim(interface_type).empty() ? std::string("图片") : std::string(interface_type);
  if (document.assets) {
    for (const prompts::StyleProfileAsset& asset : *document.assets) {
      // An absent flag counts as enabled. A disabled asset adds neither text nor a reason, so it
      // cannot block a strict style.
      if (asset.enabled.has_value() && !*asset.enabled) continue;
      // The checks run from status to base models to kind, and the first that applies decides, so
      // an asset gives at most one reason. An unavailable LoRA is reported as unavailable and not
      // for its missing adapter.
      if (asset.status != "validated") {
        out.reasons.push_back(asset.title + "：" +
                              (asset.status == "unavailable" ? "资产当前不可用" : "资产尚未验证"));
      } else if (!asset.base_models.empty() && !StyleAssetSupportsModel(asset.base_models, model)) {
        out.reasons.push_back(asset.title + "：仅兼容 " +
                              fmt::format("{}", fmt::join(asset.base_models, "、")));
      } else if (asset.kind == "lora") {
        out.reasons.push_back(asset.title + "：当前 " + protocol_word + " 协议未启用 LoRA 适配器");
      } else if (asset.kind == "reference") {
        out.reasons.push_back(asset.title + "：项目参考图自动注入适配器尚未启用");
      } else if (asset.kind == "template" || asset.kind == "prompt") {
        lines.push_back(Trim(asset.prompt_fragment));
        for (const std::string& word : asset.trigger_words) lines.push_back(Trim(word));
      }
    }
  }
  // Blank lines are dropped only now, so an empty document prompt or a trigger word of spaces
  // leaves no gap in the block.
  std::vector<std::string> kept;
  for (std::string& line : lines) {
    if (!Trim(line).empty()) kept.push_back(std::move(line));
  }
  out.prompt = fmt::format("{}", fmt::join(kept, "\n"));
  if (out.reasons.empty()) {
    out.status = "ready";
  } else {
    // Every policy other than "strict-assets", an empty one included, lets the task run without
    // the assets listed in the reasons.
    out.status = document.execution_policy == "strict-assets" ? "blocked" : "degraded";
  }
  return out;
}

// With previous "old" and current "new", a prompt of "p", a blank line and the old block is cut
// back to "p" and then gets the new block after a blank line.
std::string ReconcileGenerationStylePrompt(std::string_view prompt, std::string_view previous_block,
                                           std::string_view current_block) {
  std::string out = Trim(prompt);
  if (!Trim(previous_block).empty()) {
    const std::string suffix = StyleSuffix(previous_block);
    // Only a block at the very end is removed. Prompt and block are both trimmed first, so
    // trailing spaces do not hide it; a block the user has edited no longer matches and stays.
    if (out.ends_with(suffix))
      out = Trim(std::string_view(out).substr(0, out.size() - suffix.size()));
  }
  if (!Trim(current_block).empty()) {
    const std::string suffix = StyleSuffix(current_block);
    // Skipping a block that is already there makes repeated calls harmless. For an empty prompt
    // the outer Trim removes the two leading newlines.
    if (!out.ends_with(suffix)) out = Trim(out + "\n\n" + suffix);
  }
  return out;
}

zolvex::Result<ProjectStyle> TaskProjectStyleProfile(const repository::Repository* repo,
                                                     std::string_view user_id,
                                                     std::string_view project_ref) {
  const std::string ref = Trim(project_ref);
  if (ref.empty() || repo == nullptr) return ProjectStyle{};
  auto load_project = [&](std::string_view project_id) -> zolvex::Result<ProjectStyle> {
    auto project = repository::ProjectForUser(*repo, user_id, project_id);
    // Not-found is passed on as it is, because the two callers below treat it differently.
    if (!project) return Fail(project.error());
    return ProjectStyle{project->style_profile_json, project->style_preset_id, true};
  };
  auto canvas = repository::ZadavuProjectMetadata(*repo, user_id, ref);
  if (canvas) {
    const std::string project_id = Trim(canvas->project_id);
    if (project_id.empty()) return ProjectStyle{};
    // A canvas that names a project which cannot be found is an error, unlike a bare reference
    // that matches nothing.
    return load_project(project_id);
  }
  // Only not-found moves on to reading the reference as a project id; any other failure stops
  // here, so it is not mistaken for a missing canvas.
  if (!canvas.error().Is(repository::kErrNotFound)) return Fail(canvas.error());
  auto project = load_project(ref);
  if (!project && project.error().Is(repository::kErrNotFound)) return ProjectStyle{};
  return project;
}

Status ApplyGenerationStyleProfile(const repository::Repository* repo, std::string_view user_id,
                                   std::string_view project_ref, Input& input) {
  const std::string snapshot = Trim(MetadataString(input.metadata, "styleProfileJson"));
  // Without a snapshot the input stays as it is and the project is not even looked up.
  if (snapshot.empty()) return Ok();
  auto valid = prompts::ValidateStyleProfileJSON(snapshot);
  if (!valid) return Fail(StyleCause("项目画风执行配置无效：", valid.error()));
  auto decoded = prompts::DecodeStyleProfileDocument(snapshot);
  if (!decoded) return Fail(StyleCause("项目画风执行配置解析失败：", decoded.error()));
  prompts::StyleProfileDocument document = std::move(*decoded);

  auto project = TaskProjectStyleProfile(repo, user_id, project_ref);
  if (!project) return Fail(StyleCause("读取项目画风失败：", project.error()));
  if (project->found) {
    const std::string current = Trim(project->document);
    if (!current.empty()) {
      auto equal = EquivalentStyleProfileJSON(current, snapshot);
      if (!equal) return Fail(kProjectStyleUnreadable);
      if (!*equal) {
        // The project's document is decoded into the same variable as the snapshot, so all that
        // follows works from the project's style. Validation comes first, and decoding is skipped
        // if it fails.
        if (!prompts::ValidateStyleProfileJSON(current) ||
            !prompts::DecodeStyleProfileDocumentOver(current, document)) {
          return Fail(kProjectStyleUnreadable);
        }
      }
    } else {
      const std::string preset = Trim(project->preset_id);
      // A project without a document can only be compared by preset id, and a blank id counts as a
      // change.
      if (preset.empty() || preset != Trim(document.preset_id)) return Fail(kProjectStyleChanged);
    }
  }

  const json::value* plan_value =
      input.metadata ? input.metadata.get()->if_contains("styleExecutionPlan") : nullptr;
  // A missing or malformed plan does not fail the task. It becomes an empty plan, so no old block
  // is looked for.
  StyleExecutionPlanDocument plan =
      DecodeStyleExecutionPlan(plan_value).value_or(StyleExecutionPlanDocument{});
  const std::string interface_type =
      FirstNonEmpty({Trim(input.config.interface_type), Trim(input.config.api_format)});
  StyleExecution execution =
      ResolveGenerationStyleExecution(input.config.model, interface_type, document);
  // The prompt is rewritten before the status is examined, so a refused task leaves its input
  // already changed.
  input.prompt = ReconcileGenerationStylePrompt(input.prompt, plan.prompt, execution.prompt);
  if (execution.status == "blocked") {
    return Fail("当前图片模型无法完整执行项目画风：" +
                fmt::format("{}", fmt::join(execution.reasons, "；")) +
                "。请切换图片模型，或在项目设置中停用对应画风资产");
  }
  return Ok();
}

Status RepositoryStylePort::Apply(std::string_view user_id, std::string_view project_id,
                                  Input& input) const {
  // The repository address is never null here, so the snapshot-only path for a null repository is
  // reached only by calling the function directly.
  return ApplyGenerationStyleProfile(&repo_, user_id, project_id, input);
}

}  // namespace zolvex::generation
