/*
 * Compile has the definition validated, loads the stored template's nodes and recipes if there is
 * one, and hands each node to CompileStep in the order Validate returned. CompileStep checks the
 * node's own resource, then stops there, asks a service, or builds a recipe through
 * CompileReplacement or CompileGeneration. The steps share one StepContext and add to the same
 * Compilation. CompileGeneration relies on its order: model, parameters, edge bindings, slot
 * compaction, then mentions, since later stages read what earlier ones left in the input.
 * CompileTemplate wraps the result for storing and seals the recipes on request.
 */
#include "workbench/canvasworkflow/compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/generation/types.h"
#include "providers/modelcatalog/image_capability.h"
#include "workbench/canvasworkflow/catalogue.h"
#include "workbench/canvasworkflow/json_fields.h"
#include "workbench/canvasworkflow/materialize.h"
#include "workbench/canvasworkflow/replacement_capability.h"
#include "workbench/canvasworkflow/run_state.h"
#include "workbench/canvasworkflow/source_capture.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// Keys that belong to one run of a request, never to its recipe.
constexpr std::string_view kRunScopedKeys[] = {"nodeId",
                                               "projectId",
                                               "zadavuId",
                                               "source",
                                               "conversationId",
                                               "messageId",
                                               "clientOperationId",
                                               "clientOperationHash",
                                               "retryTaskId",
                                               "retryOfTaskId",
                                               "retryOf",
                                               "attemptGroupId",
                                               "resumeTaskId",
                                               "resumeOf",
                                               "providerRequestId",
                                               "providerTaskId",
                                               "upstreamTaskId",
                                               "pollStage",
                                               "nextPollAt",
                                               "taskId",
                                               "generationId",
                                               "workflowStepId",
                                               "shotId",
                                               "operationId",
                                               "turnId",
                                               "proposalId",
                                               "requestId",
                                               "traceId",
                                               "effectKey",
                                               "domainProjectId",
                                               "chapterId",
                                               "batchIndex",
                                               "batchCount"};
// These must match the names SlotFor returns: a binding keeps its slot name in `field`, and the
// slot loops find it again by comparing the text.
constexpr std::string_view kSlots[] = {"referenceImages", "referenceVideos", "referenceAudios"};
// Parameters a node's config may override. "prompt" is written to the top level of the input and
// to the request; the others go into the input's "config".
constexpr std::string_view kParameterKeys[] = {"prompt",   "size",         "quality",
                                               "vquality", "videoSeconds", "seed"};

using fields::Invalid;

// A missing member and one that is not text both read as "", so callers cannot tell them apart
// from an empty string.
std::string TextMember(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// The empty answer, for text or an unknown medium, makes the edge loop pass over the edge without
// binding it.
std::string_view SlotFor(std::string_view media) {
  if (media == "audio") return "referenceAudios";
  if (media == "image") return "referenceImages";
  if (media == "video") return "referenceVideos";
  return "";
}

// %v of the value: text as it is, anything else in its default text form.
std::string Printed(const json::value* v) { return v == nullptr ? "" : StringValue(v); }

// The pointer leads into `input`, so it must be fetched again after keys of that object are added
// or erased.
json::array* ListOf(json::object& input, std::string_view key) {
  json::value* v = input.if_contains(key);
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

// Counts matches that do not overlap and sets *first, a byte offset, only when there is at least
// one. `part` must not be empty: the search moves on by part.size(), so an empty one would match
// at the same place for ever. CompileGeneration refuses blank snippets before it calls this.
size_t Occurrences(std::string_view text, std::string_view part, size_t* first) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    if (n == 0) *first = at;
    ++n;
  }
  return n;
}

// Holds references to Compile's arguments and locals, so it must not outlive that call. Only `out`
// can be written through it; the earlier nodes and recipes are empty maps when there is no stored
// template.
struct StepContext {
  const CompileHost& host;
  std::string_view user_id;
  const Definition& definition;
  const NodesByID& nodes;
  const NodesByID& previous_nodes;
  const RecipesByNode& previous;
  Compilation& out;
};

// Starts from an empty video request and lets SelectModel complete it. The config is therefore
// read only after that call, and the recipe is moved into the result only after the last check,
// since `config` refers into it.
Status CompileReplacement(StepContext& c, const Node& node) {
  Recipe recipe;
  recipe.request.type = "zadavu_video";
  recipe.request.input = json::object{{"mode", "video"}, {"config", json::object()}};
  ZX_ASSIGN_OR_RETURN(const bool chose, SelectModel(c.host, recipe, node));
  (void)chose;
  const json::object& config = recipe.request.input.at("config").as_object();
  const json::value* capability = JsonFind(config, "capabilityConfig");
  const auto limits = ResolveReplacementCapability(
      ConfigText(JsonFind(config, "interfaceType")), recipe.request.model,
      capability != nullptr ? ReplacementCapabilityInput(*capability)
                            : ReplacementCapabilityInput(json::value(nullptr)));
  if (!limits) {
    return Fail(Invalid("人物替换所选模型缺少有效的参考视频、参考图或时长能力配置"));
  }
  // An empty quality means the node makes no choice, so there is nothing to hold against the
  // model's limits.
  if (const std::string quality = TextMember(node.config, "vquality");
      !quality.empty() && !limits->SupportsQuality(quality)) {
    return Fail(Invalid("所选模型不支持 " + quality + " 清晰度"));
  }
  c.out.recipes[node.id] = std::move(recipe);
  return Ok();
}

// Takes its starting input from the earlier recipe, the source task or an empty request, then
// edits that one input in place. The three flags record what was altered: a changed prompt stops
// earlier snippets from being reused, and a changed request or slot list makes the final input go
// through validation again.
Status CompileGeneration(StepContext& c, const Node& node) {
  bool request_changed = false, prompt_changed = false, slots_changed = false;
  const Recipe* previous = nullptr;
  // An earlier recipe is taken up only if the node still has the same source task and medium.
  // Otherwise the step is built as if it had never been compiled.
  if (auto p = c.previous.find(node.id); p != c.previous.end()) {
    auto pn = c.previous_nodes.find(node.id);
    if (pn != c.previous_nodes.end() && pn->second.source_task_id == node.source_task_id &&
        pn->second.media_type == node.media_type) {
      previous = &p->second;
    }
  }
  std::optional<json::object> source_input;
  model::Task source;
  bool found = true;
  if (previous != nullptr) {
    // The round trip through JSON gives an input of its own to edit, while the earlier recipe's
    // bindings are still read below. If the copy cannot be parsed the input is empty, and the mode
    // check then refuses it.
    auto copy = ParseJson(WriteJson(previous->request.input));
    source_input = copy && copy->is_object() ? copy->get_object() : json::object();
    // Stands in for a finished task so that the shared checks below accept it. The result stays
    // empty; the output count comes from the earlier recipe instead.
    source.status = "succeeded";
    source.type = previous->request.type;
    source.operation = previous->request.operation;
    source.prompt = previous->request.prompt;
    source.provider = previous->request.provider;
    source.model = previous->request.model;
    source.logical_model_id = previous->request.logical_model_id;
  } else if (!node.source_task_id.empty()) {
    // A lookup that gives no task, for whatever reason, ends in the same refusal as a task that
    // has not succeeded.
    auto task = c.host.SourceTask(c.user_id, node.source_task_id);
    found = task.has_value();
    if (task) source = std::move(*task);
  } else {
    source_input =
        json::object{{"mode", node.media_type}, {"config", json::object()}, {"prompt", ""}};
    source.status = "succeeded";
    source.type = "zadavu_" + node.media_type;
  }
  if (!found || source.status != "succeeded") {
    return Fail(Invalid("生成步骤 " + node.title + " 的原任务不存在或尚未成功"));
  }
  // Several results are let through for images alone, because an image.select step can pick one of
  // them. Other media are refused here.
  const int64_t results = c.host.OutputCount(source.result_json, source.type);
  if (results > 1 && node.media_type != "image") {
    return Fail(Invalid("此类多结果任务暂不支持封装，请使用单结果生成任务"));
  }
  // Only the source task path arrives without an input; the other two have set theirs already.
  if (!source_input) {
    ZX_ASSIGN_OR_RETURN(source_input, SourceInput(c.host, source));
  }
  json::object& input = *source_input;
  const std::string mode = TextMember(input, "mode");
  if (mode != "image" && mode != "video" && mode != "audio" && mode != "text") {
    return Fail(Invalid("此任务类型暂不能封装，请使用标准图片、视频、文本或音频生成节点"));
  }
  if (mode != node.media_type) return Fail(Invalid("生成步骤的输出类型与原任务不一致"));
  if (const json::value* agent = JsonFind(input, "agentRequests"); agent && !agent->is_null()) {
    return Fail(Invalid("Agent 工具请求暂不能封装为工作流"));
  }
  for (std::string_view key : kRunScopedKeys) {
    // Looked up afresh for each key: erasing from `input` may move its other members, which would
    // leave an older pointer to "metadata" stale.
    if (json::value* m = input.if_contains("metadata"); m != nullptr && m->is_object()) {
      m->get_object().erase(key);
    }
    input.erase(key);
  }
  for (const std::string& id : ReferenceIDs(input)) {
    ZX_RETURN_IF_ERROR(ReadyResource(c.host.Repository(), c.user_id, id, ""));
    c.out.references.insert(id);
  }

  // The type is built from the mode, which was just checked, and not copied from the task. After
  // the move below, `input` is a spent alias and all further edits go through `in`.
  Recipe recipe;
  recipe.request.type = "zadavu_" + mode;
  recipe.request.operation = source.operation;
  recipe.request.prompt = source.prompt;
  recipe.request.provider = source.provider;
  recipe.request.model = source.model;
  recipe.request.logical_model_id = source.logical_model_id;
  recipe.request.input = std::move(input);
  json::object& in = recipe.request.input;
  ZX_ASSIGN_OR_RETURN(const bool model_changed, SelectModel(c.host, recipe, node));
  request_changed = request_changed || model_changed;
  // The lowest output count the step may have. A first compile takes what the source task
  // produced; a later one keeps the earlier count, unless the model changed, when the old count
  // says nothing about the new model and the floor drops to 0.
  const int64_t base = previous == nullptr ? results : (model_changed ? 0 : previous->output_count);

  if (node.media_type == "image") {
    auto decoded = generation::ParseInput(WriteJson(in));
    if (!decoded) return Fail(Invalid("图片生成配方无法读取"));
    const json::value* cfg = JsonFind(in, "config");
    const json::object empty;
    const json::object& config = cfg != nullptr && cfg->is_object() ? cfg->get_object() : empty;
    // A count that is missing or is not a decimal number becomes 0 and so has no say in the
    // maximum below.
    const int64_t requested = ParseDecimalInt(ConfigText(JsonFind(config, "count"))).value_or(0);
    modelcatalog::ImageCapabilityConfig capability;
    // A capability stored with the request wins; the default for the interface type and model is
    // used only without one.
    if (decoded->config.capability_config && decoded->config.capability_config->image) {
      capability = *decoded->config.capability_config->image;
    } else {
      capability = modelcatalog::DefaultImageCapabilityConfig(
          ConfigText(JsonFind(config, "interfaceType")), ConfigText(JsonFind(config, "model")));
    }
    // For example, an earlier count of 4 with an unchanged model and a requested 1 stays 4. After
    // a switch to a model with 2 fixed outputs it is max(0, 1, 2) = 2.
    recipe.output_count = std::max({base, requested, capability.fixed_outputs});
    if (recipe.output_count > 1) {
      // Every outgoing edge has to lead to an image.select step, so one good edge does not excuse
      // another. An edge to an unknown node is refused too.
      for (const Edge& e : c.definition.edges) {
        auto to = c.nodes.find(e.to);
        if (e.from == node.id &&
            (to == c.nodes.end() || to->second.operation_id != "image.select")) {
          return Fail(Invalid("多张生成图片请先连接「选择图片结果」，再连接处理步骤"));
        }
      }
    }
  }
  // Tested before the parameter loop, so a videoSeconds written by that loop cannot pass for one
  // the model's config already has.
  if (!node.video_duration_source_node_id.empty()) {
    const json::value* cfg = JsonFind(in, "config");
    const json::value* seconds =
        cfg != nullptr && cfg->is_object() ? JsonFind(cfg->get_object(), "videoSeconds") : nullptr;
    if (seconds == nullptr || seconds->is_null()) {
      return Fail(Invalid("节点 " + node.title + " 的来源模型未声明时长参数，不能跟随参考视频"));
    }
    recipe.video_duration_source_node_id = node.video_duration_source_node_id;
  }
  for (std::string_view key : kParameterKeys) {
    const json::value* value = JsonFind(node.config, key);
    if (value == nullptr) continue;
    if (key == "prompt") {
      // The input's own prompt counts first; the request's prompt serves only when the input has
      // none.
      const std::string current =
          TextMember(in, "prompt").empty() ? recipe.request.prompt : TextMember(in, "prompt");
      if (!value->is_string() || value->get_string() != current) {
        prompt_changed = request_changed = true;
      }
      // A prompt that is not text is stored as an empty one and always counts as a change.
      const std::string text = value->is_string() ? std::string(value->get_string()) : "";
      in["prompt"] = text;
      recipe.request.prompt = text;
      continue;
    }
    json::value* cfg = in.if_contains("config");
    if (cfg == nullptr || !cfg->is_object()) return Fail(Invalid("生成步骤缺少模型配置"));
    json::object& config = cfg->get_object();
    const json::value* old = JsonFind(config, key);
    // Compared in printed form, so 5 and "5" are the same setting and do not mark the request as
    // changed.
    if (Printed(old) != Printed(value)) request_changed = true;
    // Text stays text: where the config holds "5" and the node gives 8, "8" is stored. Any other
    // old value, or none, takes the node's value with its own type.
    if (old != nullptr && old->is_string()) {
      config[key] = Printed(value);
    } else {
      config[key] = *value;
    }
  }
  // A channel already set on the recipe is kept; it is worked out from the input only when still
  // empty.
  if (recipe.channel_id.empty()) {
    ZX_ASSIGN_OR_RETURN(recipe.channel_id, ChannelID(c.host, in, recipe.request.logical_model_id));
  }
  // The index is a position in the earlier input. It fits `in` as long as items are only appended
  // to the slots, which holds until the compaction loop replaces them.
  auto bound_before = [&](std::string_view slot, int64_t index) {
    if (previous == nullptr) return false;
    for (const Binding& b : previous->bindings) {
      if (b.field == slot && b.index == index) return true;
    }
    return false;
  };
  for (std::string_view slot : kSlots) {
    const json::array* list = ListOf(in, slot);
    if (list == nullptr) continue;
    for (size_t i = 0; i < list->size(); ++i) {
      // An item without a stored id is accepted only where the earlier recipe had a binding, since
      // such an item is a place for an upstream node's output.
      if (std::string id = ReferenceID((*list)[i]); !id.empty()) {
        ZX_RETURN_IF_ERROR(ReadyResource(c.host.Repository(), c.user_id, id, ""));
        c.out.references.insert(id);
      } else if (!bound_before(slot, static_cast<int64_t>(i))) {
        return Fail(Invalid("原任务包含无法持久引用的素材，请重新上传保存后运行"));
      }
    }
  }

  for (const Edge& e : c.definition.edges) {
    if (e.to != node.id) continue;
    auto s = c.nodes.find(e.from);
    if (s == c.nodes.end()) continue;
    const Node& from = s->second;
    if (from.media_type == "text") {
      const std::string prompt = TextMember(in, "prompt");
      // NodePromptBindings binds this text at its mention further down. Searching for its snippet
      // as well could refuse the step or bind the text twice.
      if (prompt.find("@[node:" + from.id + "]") != std::string::npos) continue;
      std::string snippet = from.text;
      // While the prompt is unchanged it still contains the text bound last time, even if the text
      // node was edited since. If "snow" was bound and the node now says "rain", "snow" is what
      // must be searched for.
      if (previous != nullptr && !prompt_changed) {
        for (const Binding& b : previous->bindings) {
          if (b.node_id == from.id && b.field == kBindingPrompt) {
            snippet = b.original;
            break;
          }
        }
      }
      // An empty text wired to the prompt port stands for the whole prompt, bound from offset 0.
      // Without that port it falls through and is refused as blank.
      if (from.text.empty() && e.to_port == "prompt") {
        if (prompt.empty()) in["prompt"] = recipe.request.prompt;
        recipe.bindings.push_back({from.id, kBindingPrompt, 0, TextMember(in, "prompt"), ""});
        continue;
      }
      if (Trim(snippet).empty()) {
        return Fail(Invalid("文本输入 " + from.title + " 缺少原文，无法定位提示词"));
      }
      if (prompt.empty()) in["prompt"] = source.prompt;
      size_t at = 0;
      // A snippet found twice would leave open which place to replace, and one not found has no
      // place at all.
      if (Occurrences(TextMember(in, "prompt"), snippet, &at) != 1) {
        return Fail(Invalid("文本 " + from.title + " 必须在原提示词中唯一匹配，请调整连线或文本"));
      }
      // The offset counts bytes in the prompt as it stands now, so the prompt text must not change
      // after this.
      recipe.bindings.push_back({from.id, kBindingPrompt, static_cast<int64_t>(at), snippet, ""});
      continue;
    }
    const std::string_view slot = SlotFor(from.media_type);
    if (slot.empty()) continue;
    // Indexing creates the member as null when it is absent, so anything that is not a list
    // becomes an empty one before use.
    json::value& slot_value = in[slot];
    if (!slot_value.is_array()) slot_value = json::array();
    json::array& list = slot_value.get_array();
    if (!e.to_port.empty()) {
      // The upper bound keeps a large order from filling the list without end. With one item and
      // one edge in the definition, orders 0 and 1 pass and 2 is refused.
      if (e.to_port != slot || e.order < 0 ||
          e.order >= static_cast<int64_t>(list.size() + c.definition.edges.size())) {
        return Fail(Invalid("「" + node.title + "」的素材连接位置无效，请重新连接"));
      }
      // Fills up to the wanted position with placeholders of the edge's medium. Those that no edge
      // binds in the end are dropped by the compaction loop.
      while (e.order >= static_cast<int64_t>(list.size())) {
        list.push_back(json::object{{"type", from.media_type}});
        slots_changed = true;
      }
      recipe.bindings.push_back({from.id, std::string(slot), e.order, "", ""});
      continue;
    }
    // Without a port the edge is matched by resource id. Both no match and several matches are
    // refused, because the binding needs exactly one index.
    int matched = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!from.resource_id.empty() && ReferenceID(list[i]) == from.resource_id) {
        recipe.bindings.push_back({from.id, std::string(slot), static_cast<int64_t>(i), "", ""});
        ++matched;
      }
    }
    if (matched != 1) {
      return Fail(Invalid("无法将 " + from.title + " 唯一映射到 " + node.title +
                          " 的原参考素材，请先用此素材手动运行目标节点"));
    }
  }
  // A slot the source had only for a reference that is now bound, or that
  // named nothing stored, goes; bindings follow the items that stay.
  for (std::string_view slot : kSlots) {
    json::array* list = ListOf(in, slot);
    if (list == nullptr || list->empty()) continue;
    json::array kept;
    std::map<int64_t, int64_t> moved;
    for (size_t p = 0; p < list->size(); ++p) {
      const int64_t at = static_cast<int64_t>(p);
      const bool bound =
          std::any_of(recipe.bindings.begin(), recipe.bindings.end(),
                      [&](const Binding& b) { return b.field == slot && b.index == at; });
      // A bound item always stays. An unbound one goes if an earlier compile had bound it or it
      // names no stored resource; a stored reference of the source's own is kept.
      const bool drop = !bound && (bound_before(slot, at) || ReferenceID((*list)[p]).empty());
      if (drop) {
        slots_changed = true;
        continue;
      }
      moved[at] = static_cast<int64_t>(kept.size());
      kept.push_back((*list)[p]);
    }
    // With two items of which the first is dropped, `moved` holds 1 -> 0 and a binding at 1
    // becomes 0. Each binding is rewritten once from its old index, so no index is shifted twice.
    for (Binding& b : recipe.bindings) {
      if (b.field == slot && moved.contains(b.index)) b.index = moved[b.index];
    }
    in[slot] = std::move(kept);
  }
  // An input that was not altered skips this validation. Dropped items count as a slot change just
  // as added ones do, so both are held to the rule on media below.
  if (slots_changed || request_changed) {
    auto decoded = generation::ParseInput(WriteJson(in));
    if (!decoded) return Fail(Invalid("生成配方的素材配置无效"));
    if (slots_changed && !(decoded->mode == "video" ||
                           (decoded->mode == "image" && decoded->reference_videos.empty() &&
                            decoded->reference_audios.empty()))) {
      return Fail(Invalid("「" + node.title + "」不支持新增这类参考素材，请使用对应的生成步骤"));
    }
    auto shape = c.host.ValidateTaskShape(in);
    if (!shape) {
      return Fail(Invalid("「" + node.title + "」的模型或素材配置无效：" + shape.error().Text()));
    }
    // The recipe takes the quality that the shape check returned in place of the one sent to it.
    if (json::value* cfg = in.if_contains("config"); cfg != nullptr && cfg->is_object()) {
      cfg->get_object()["vquality"] = shape->vquality;
    }
  }
  // The fallback has to be in place before mentions are looked up, because their offsets refer to
  // this text. Slots are final by now too, so a binding's index is the item's real position.
  if (TextMember(in, "prompt").empty()) in["prompt"] = recipe.request.prompt;
  ZX_ASSIGN_OR_RETURN(std::vector<Binding> mentions,
                      NodePromptBindings(TextMember(in, "prompt"), recipe.bindings, c.nodes,
                                         c.definition.edges, node.id));
  for (Binding& b : mentions) recipe.bindings.push_back(std::move(b));

  std::set<std::string> keys;
  for (size_t i = 0; i < recipe.bindings.size(); ++i) {
    const Binding& b = recipe.bindings[i];
    if (b.field == kBindingPrompt || b.field == kBindingPromptMention) {
      for (size_t j = 0; j < recipe.bindings.size(); ++j) {
        const Binding& o = recipe.bindings[j];
        // Only pieces from different nodes are compared; one node may be bound to the prompt in
        // several places.
        if (j == i || o.node_id == b.node_id ||
            (o.field != kBindingPrompt && o.field != kBindingPromptMention)) {
          continue;
        }
        const int64_t b_end = b.index + static_cast<int64_t>(b.original.size());
        const int64_t o_end = o.index + static_cast<int64_t>(o.original.size());
        // The ranges are half open: 0 to 10 and 10 to 15 only touch and pass, while 0 to 10 and 9
        // to 13 share a byte and are refused.
        if (b.index < o_end && o.index < b_end) {
          return Fail(Invalid("文本输入片段互相重叠，请连接独立的提示词片段"));
        }
      }
    }
    // A slot binding has no original text, so two nodes on the first image both give
    // "referenceImages:0:" and the second insert fails.
    if (!keys.insert(fmt::format("{}:{}:{}", b.field, b.index, b.original)).second) {
      return Fail(Invalid("多个输入映射到了同一素材槽位，请移除重复连线"));
    }
  }
  c.out.recipes[node.id] = std::move(recipe);
  return Ok();
}

}  // namespace

Result<std::string> SealRecipes(const CompileHost& host, const RecipesByNode& recipes) {
  ZX_ASSIGN_OR_RETURN(std::string sealed, host.EncryptSetting(EncodeRecipes(recipes)));
  // Recipes hold provider keys in clear: never store them unsealed.
  if (!sealed.starts_with("enc:v1:")) return Fail("recipe sealing gave no sealed text");
  return sealed;
}

Result<Compiled> CompileTemplate(const CompileHost& host, std::string_view user_id,
                                 const Definition& definition, const model::ZadavuWorkflow* base,
                                 bool seal, const PresentCompiled& present) {
  ZX_ASSIGN_OR_RETURN(Compilation compiled, Compile(host, user_id, base, definition));
  Compiled out;
  // An empty std::function tests false, and the definition is then copied as given. The presenter
  // sees the recipes unsealed, before the optional sealing below.
  out.presented = present ? present(definition, compiled.recipes) : definition;
  out.references = std::move(compiled.references);
  if (seal) {
    ZX_ASSIGN_OR_RETURN(out.cipher, SealRecipes(host, compiled.recipes));
  }
  return out;
}

// Names are matched exactly, including case and spaces.
std::string UpscaleModelID(std::string_view name) {
  if (name == "Standard V2") return "topaz-standard-v2";
  if (name == "Wonder 3.5") return "topaz-wonder-3.5";
  if (name == "Proteus") return "topaz-proteus";
  if (name == "Starlight Fast 2") return "topaz-starlight-fast-2";
  return "";
}

namespace {

// One step's part of the compile: its resources checked and, for a
// generation or a character replacement, its recipe.
Status CompileStep(StepContext& c, const Node& node) {
  // The node's own resource is checked against the node's medium, while ids found inside a request
  // are checked with no medium given.
  if (!node.resource_id.empty()) {
    ZX_RETURN_IF_ERROR(
        ReadyResource(c.host.Repository(), c.user_id, node.resource_id, node.media_type));
    c.out.references.insert(node.resource_id);
  }
  if (node.role == kRoleConstant && node.media_type != "text" && node.resource_id.empty()) {
    return Fail(Invalid("素材节点 " + node.title + " 缺少持久资源，请先保存素材"));
  }
  // Depth steps need no recipe. Each incoming edge must come from a known video node; a missing
  // edge is not refused here.
  if (node.role == kRoleDepth || node.operation_id == "video.depth") {
    for (const Edge& e : c.definition.edges) {
      auto from = c.nodes.find(e.from);
      if (e.to == node.id && (from == c.nodes.end() || from->second.media_type != "video")) {
        return Fail(Invalid("深度步骤需要视频输入"));
      }
    }
    return Ok();
  }
  // Tested before the role, so that this operation gets its own kind of recipe whatever role the
  // node has.
  if (node.operation_id == kReplaceCharacterOperation) return CompileReplacement(c, node);
  // Steps that are neither generations by role nor by operation name end in this branch without a
  // recipe.
  if (node.role != kRoleGeneration && !node.operation_id.starts_with("generate.")) {
    if (node.operation_id == "image.describe") {
      // Only the check: the model exists and its credentials can be set.
      ZX_ASSIGN_OR_RETURN(const RecipeRequest describe, DescribeRequest(c.host, "", "", node));
      (void)describe;
    } else if (node.operation_id.ends_with(".ai-upscale")) {
      auto [request, checked] = UpscaleRequest(node);
      ZX_RETURN_IF_ERROR(checked);
      ZX_RETURN_IF_ERROR(c.host.UpscaleAvailable(UpscaleModelID(request.model)));
    }
    return Ok();
  }
  return CompileGeneration(c, node);
}

// A refusal about one node, as the routes answer it: the node's id rides
// in the answer's details ("nodeId"), so the editor shows the refusal at
// that step whether or not its words name it.
Error AtStepRefusal(std::string_view node_id, const Error& e) {
  // An error that is no AppError has no details to extend, so it only gets the step mark.
  const AppError* app = FindAppError(e);
  if (app == nullptr) return AtStep(node_id, e);
  // The details are shared and const, so a copy is extended and put in a new pointer; other
  // holders of the error do not see the added id.
  AppError out = *app;
  json::object details = out.details ? *out.details : json::object();
  details["nodeId"] = node_id;
  out.details = std::make_shared<const json::object>(std::move(details));
  return AtStep(node_id, out.ToError());
}

}  // namespace

Result<Compilation> Compile(const CompileHost& host, std::string_view user_id,
                            const model::ZadavuWorkflow* stored, const Definition& definition) {
  // Gives the nodes in the order they are compiled, or a refusal. RefusedStep is empty for faults
  // of the whole graph, such as a cycle, and the error then carries no node id.
  auto ordered = Validate(definition);
  if (!ordered) {
    Error refusal = NewAppError(400, ordered.error().Text()).ToError();
    const std::string node = RefusedStep(ordered.error());
    return Fail(node.empty() ? refusal : AtStepRefusal(node, refusal));
  }
  Compilation out;
  NodesByID previous_nodes;
  RecipesByNode previous;
  // A stored template that cannot be parsed or decrypted stops the compile; it does not fall back
  // to building every step anew.
  if (stored != nullptr) {
    ZX_ASSIGN_OR_RETURN(Definition before, ParseDefinition(stored->definition_json));
    for (Node& n : before.nodes) previous_nodes.emplace(n.id, std::move(n));
    ZX_ASSIGN_OR_RETURN(std::string text, host.DecryptSetting(stored->recipe_cipher));
    ZX_ASSIGN_OR_RETURN(previous, ParseRecipes(text));
  }
  NodesByID nodes;
  for (const Node& n : definition.nodes) nodes.emplace(n.id, n);
  StepContext c{host, user_id, definition, nodes, previous_nodes, previous, out};
  for (const Node& node : *ordered) {
    // The first refused step ends the compile, and what was collected so far is discarded with
    // `out`.
    if (Status compiled = CompileStep(c, node); !compiled) {
      return Fail(AtStepRefusal(node.id, compiled.error()));
    }
  }
  return out;
}

}  // namespace zolvex::canvasworkflow
