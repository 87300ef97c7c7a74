/*
 * Seals a generation task's stored request, opens it again as a JSON object, and fits that object
 * to a workflow step. CaptureSource and SourceInput form a pair: the first produces the cipher
 * that the second prefers over the task's own input. SelectModel then edits a recipe's request in
 * place, while NodePromptBindings only reads its arguments and returns new bindings. Both of these
 * refuse a choice or mention that no longer fits the current channels or edges.
 */
#include "workbench/canvasworkflow/source_capture.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/generation/managed.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "workbench/canvasworkflow/json_fields.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

constexpr std::string_view kUpscaleModels[] = {"topaz-proteus", "topaz-wonder-3.5",
                                               "topaz-standard-v2", "topaz-starlight-fast-2"};
// What a step keeps of its source's settings when its node picks another
// model; the channel, credentials and headers of the old model go.
constexpr std::string_view kKeptConfig[] = {"size", "quality",       "vquality",  "videoSeconds",
                                            "seed", "generateAudio", "watermark", "count"};

// The id is one or more characters other than "]" and whitespace, so "@[node:]" and "@[node: a]"
// do not match and stay ordinary prompt text.
const RE2& MentionPattern() {
  static const RE2 pattern(R"(@\[node:([^\]\s]+)\])");
  return pattern;
}

using fields::Invalid;
using fields::WithoutTrailingSlashes;

// The zadavu_ names must match exactly, while the video_ family matches by prefix:
// "video_generation" passes and "timeline_render" does not.
bool IsCanvasGenerationType(std::string_view type) {
  return type == "zadavu_image" || type == "zadavu_video" || type == "zadavu_audio" ||
         type == "zadavu_text" || type.starts_with("video_");
}

// Trimming lets an option stored as " mine::img-b " still equal "mine::img-b" in SelectModel.
std::string TextOf(const json::object& o, std::string_view key) {
  return Trim(StringValue(JsonFind(o, key)));
}

// These names must equal the field names of the edge bindings, because NodePromptBindings compares
// the two as strings.
std::string_view SlotOf(std::string_view media_type) {
  if (media_type == "image") return "referenceImages";
  if (media_type == "video") return "referenceVideos";
  if (media_type == "audio") return "referenceAudios";
  return "";
}

std::string_view KindWord(std::string_view media_type) {
  if (media_type == "image") return "图片";
  if (media_type == "video") return "视频";
  if (media_type == "audio") return "音频";
  return "";
}

}  // namespace

// A task that does not qualify gives an empty string as a success, so an error from here means
// that the encryption itself failed.
Result<std::string> CaptureSource(const CompileHost& host, const model::Task& task) {
  // This comes before the checks on the input, because sealing again could replace a complete copy
  // with an input that has been reduced since.
  if (!task.workflow_source_cipher.empty()) return task.workflow_source_cipher;
  if (!IsCanvasGenerationType(task.type)) return std::string();
  auto input = ParseJsonObject(task.input_json);
  if (!input) return std::string();
  const json::value* config = JsonFind(*input, "config");
  if (config == nullptr || !config->is_object()) return std::string();
  // Sealed as stored: its protected credential values stay protected.
  return host.EncryptSetting(task.input_json);
}

// There can be two layers to open: the cipher around the whole text, then the protected values
// inside it. Each failing layer has its own message, so the user learns whether the sealed copy or
// the input was unreadable.
Result<json::object> SourceInput(const CompileHost& host, const model::Task& task) {
  std::string raw = task.input_json;
  if (!task.workflow_source_cipher.empty()) {
    auto opened = host.DecryptSetting(task.workflow_source_cipher);
    if (!opened) {
      return Fail(WrapAppError(400, "无法解密原工作流配方，请先恢复工作区密钥或重新手动运行节点",
                               opened.error()));
    }
    raw = std::move(*opened);
  }
  // Needed on both paths, since CaptureSource seals the text with its credential values still
  // protected.
  auto clear = host.DecryptTaskInput(raw);
  if (!clear) {
    return Fail(WrapAppError(400, "无法读取原任务配方，请重新手动运行该节点", clear.error()));
  }
  auto parsed = ParseJson(*clear);
  if (!parsed || !parsed->is_object()) return Fail(Invalid("原任务配方格式无效"));
  // A missing config is how a reduced input is recognised: {"mode":"image"} parses well but is
  // refused here.
  const json::value* config = JsonFind(parsed->get_object(), "config");
  if (config == nullptr || !config->is_object()) {
    return Fail(Invalid(
        "此历史任务的完整配方已清理，请先手动重新运行该生成节点，再将成功流程保存为工作流"));
  }
  return std::move(parsed->get_object());
}

// All refusals come before the first write, so a failed call leaves the recipe as it was. An empty
// option means the node made no choice, and then the channel is not pinned either.
Result<bool> SelectModel(const CompileHost& host, Recipe& recipe, const Node& node) {
  const std::string option = TextOf(node.config, "modelOption");
  if (option.empty()) return false;
  ZX_ASSIGN_OR_RETURN(json::object provider, host.ProviderConfig());
  const std::vector<modelcatalog::LocalChannelModel> models =
      modelcatalog::ParseLocalChannelModels(WriteJson(provider));
  const modelcatalog::LocalChannelModel* chosen = nullptr;
  for (const modelcatalog::LocalChannelModel& m : models) {
    // Upscale models are refused even when they are enabled and their capability equals the node's
    // media type.
    const bool upscale = std::find(std::begin(kUpscaleModels), std::end(kUpscaleModels), m.model) !=
                         std::end(kUpscaleModels);
    // Joining channel id and model, as in "mine::img-a", avoids having to split the option, whose
    // parts might contain "::" themselves.
    if (m.enabled && !upscale && m.capability == node.media_type && !m.protocol.empty() &&
        m.channel_id + "::" + m.model == option) {
      chosen = &m;
      break;
    }
  }
  if (chosen == nullptr) return Fail(Invalid("请选择当前已启用、类型匹配的模型"));
  // A channel that IsManagedChannel accepts is pinned under one shared name instead of its own id.
  // This happens before the comparison below, so the channel is pinned even when the request stays
  // unchanged.
  recipe.channel_id = generation::IsManagedChannel(chosen->channel_id, "", chosen->base_url)
                          ? "@zolvex"
                          : chosen->channel_id;

  json::object& input = recipe.request.input;
  json::object old;
  if (const json::value* c = JsonFind(input, "config"); c != nullptr && c->is_object()) {
    old = c->get_object();
  }
  // Model, protocol and base URL must all agree for the old config, with its credentials, to be
  // kept. Trailing slashes do not count: a base URL ending in "/v1/" equals one ending in "/v1".
  if (TextOf(old, "model") == Trim(chosen->model) &&
      TextOf(old, "interfaceType") == Trim(chosen->protocol) &&
      WithoutTrailingSlashes(TextOf(old, "baseUrl")) ==
          WithoutTrailingSlashes(Trim(chosen->base_url))) {
    return false;
  }
  json::object config{{"model", chosen->model},
                      {"interfaceType", chosen->protocol},
                      {"baseUrl", chosen->base_url},
                      {"capabilityConfig", chosen->capability_config ? *chosen->capability_config
                                                                     : json::value(nullptr)}};
  // A setting the old config lacks is left out rather than written as null.
  for (std::string_view key : kKeptConfig) {
    if (const json::value* v = JsonFind(old, key); v != nullptr) config[key] = *v;
  }
  input["config"] = std::move(config);
  recipe.request.model = chosen->model;
  // Both values described the old model and would contradict the new one.
  recipe.request.provider.clear();
  recipe.request.logical_model_id.clear();
  return true;
}

// The first bad mention fails the whole call. A node mentioned twice gives two bindings that
// differ in their index.
Result<std::vector<Binding>> NodePromptBindings(std::string_view prompt,
                                                const std::vector<Binding>& edge_bindings,
                                                const NodesByID& nodes,
                                                const std::vector<Edge>& edges,
                                                std::string_view step_id) {
  std::vector<Binding> out;
  // A view into the prompt, not a copy, which is what makes the pointer subtraction below a valid
  // byte offset.
  re2::StringPiece rest(prompt.data(), prompt.size());
  re2::StringPiece id;
  while (RE2::FindAndConsume(&rest, MentionPattern(), &id)) {
    // The match ends where the rest begins; it starts at the "@" before
    // "[node:<id>]".
    const size_t end = static_cast<size_t>(rest.data() - prompt.data());
    // The fixed part is 8 bytes, so "img" gives 11. In "ab@[node:img]" the match ends at 13 and
    // therefore starts at 2.
    const size_t length = id.size() + std::string_view("@[node:]").size();
    const size_t start = end - length;
    const std::string node_id(id.data(), id.size());
    auto node = nodes.find(node_id);
    bool wired = false;
    // Existing in the workflow is not enough: the node must also have an edge into this very step.
    for (const Edge& e : edges) wired = wired || (e.from == node_id && e.to == step_id);
    if (node == nodes.end() || !wired) {
      return Fail(Invalid("提示词引用的工作流节点已断开或删除，请重新选择"));
    }
    // The index counts bytes, not characters, so text before the mention that takes several bytes
    // per character moves it further. A text node's binding is used exactly as built here.
    Binding b{node_id, kBindingPrompt, static_cast<int64_t>(start),
              std::string(prompt.substr(start, length)), ""};
    const Node& source = node->second;
    if (source.media_type != "text") {
      const std::string_view slot = SlotOf(source.media_type);
      std::optional<int64_t> position;
      for (const Binding& eb : edge_bindings) {
        if (eb.node_id != node_id || eb.field != slot) continue;
        // Several bindings at the same position are harmless, but positions 0 and 1 for one node
        // are refused, because the label can name only one.
        if (position && *position != eb.index) {
          return Fail(Invalid("节点 " + source.title + " 对应多个参考位置，请保留一条引用连线"));
        }
        position = eb.index;
      }
      if (!position) return Fail(Invalid("节点 " + source.title + " 未建立有效的素材引用"));
      b.field = kBindingPromptMention;
      // Positions count from zero and labels from one: an image at position 1 becomes "@图片2".
      b.reference_label = fmt::format("@{}{}", KindWord(source.media_type), *position + 1);
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace zolvex::canvasworkflow
