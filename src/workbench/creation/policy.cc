// The narrow kind of generation task that assisted creation admits, applied
// to a request before it is quoted and to the quote that comes back, and
// the two values that prove a model's configuration unchanged since.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/protocol/placeholders.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/catalogue/channel_models.h"
#include "store/repository/creation/creation_store.h"
#include "store/repository/resources/resource_store.h"
#include "workbench/creation/service.h"

namespace zolvex::creation {
namespace {

using repository::Repository;

// ConstrainTask copies just these members of a request's config and silently drops the rest, so a
// new setting has no effect in creation until it is listed here.
constexpr std::string_view kConfigAllowList[] = {
    "channelId",
    "channelModelKey",
    "model",
    "variantId",
    "apiFormat",
    "interfaceType",
    "size",
    "quality",
    "transparentBackground",
    "count",
    "videoSeconds",
    "vquality",
    "videoGenerateAudio",
    "videoWatermark",
    "videoDraft",
    "videoReturnLastFrame",
    "videoArkPrivateAssetUpload",
    "systemPrompt",
};
constexpr std::string_view kSpecKeys[] = {"size", "videoSeconds", "vquality", "quality"};
// These members feed the configuration hash in ExecutionFor. Adding or removing a key changes the
// hash of executions whose config contains it.
constexpr std::string_view kExecutionOptionKeys[] = {"size", "videoSeconds", "vquality", "quality",
                                                     "maxTokens"};
constexpr std::string_view kReferenceLists[] = {"referenceImages", "referenceVideos",
                                                "referenceAudios"};

// "text", "image" or "video"; empty for a type creation does not take.
std::string_view TaskKind(std::string_view type) {
  if (type == "text" || type == "zadavu_text") return "text";
  if (type == "zadavu_image") return "image";
  if (type == "zadavu_video") return "video";
  return {};
}

// Accepts null and returns null for anything but an object, so lookups can be chained without a
// check at each step.
const json::object* ObjectAt(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// Unicode simple case folding of every code point.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.push_back('\xff');  // a byte that is no UTF-8 folds to itself only
      continue;
    }
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    // Four bytes is the longest UTF-8 encoding of a code point. The append macro does no bounds
    // check, so the buffer must not be smaller.
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Replaces what the caller claims about each reference with what the stored resource says. It
// edits `input` in place, so after a failure earlier items may already be rewritten and the
// request should not be used.
Status HydrateResourceStats(std::string_view user_id, const Repository& repo, json::object& input) {
  for (std::string_view list : kReferenceLists) {
    json::value* v = input.if_contains(list);
    if (v == nullptr || !v->is_array()) continue;
    for (json::value& item : v->get_array()) {
      if (!item.is_object()) return Fail(InvalidArgument("素材引用格式无效"));
      json::object& ref = item.get_object();
      std::string key = StringValue(ref.if_contains("storageKey"));
      if (!key.starts_with("resource:")) {
        return Fail(InvalidArgument("请先将参考素材保存到当前账号资源库"));
      }
      // The prefix "resource:" is 9 characters long, so "resource:ab12" looks up "ab12". The
      // lookup is made for this user.
      auto res = repository::ResourceForUser(repo, user_id, key.substr(9));
      if (!res) return Fail(MapError(res.error()));
      if (res->status != "ready") return Fail(InvalidArgument("参考素材尚未就绪"));
      // With the inline forms removed, the storage key is what identifies the material from here
      // on.
      ref.erase("url");
      ref.erase("dataUrl");
      ref["bytes"] = res->size;
      ref["durationMs"] = res->duration_ms;
    }
  }
  return Ok();
}

}  // namespace

// Holds each referenced image against the canvas as stored now, not as it was when the request was
// built. The canvas must be readable and well formed even when the request has no image
// references.
Status Service::ValidateLiveImageReferences(std::string_view user_id, const Repository& repo,
                                            const TaskRequest& request) const {
  auto canvas = repository::ZadavuProjectForUser(repo, user_id, request.project_id);
  if (!canvas) return Fail(MapError(canvas.error()));
  ZX_ASSIGN_OR_RETURN(json::object doc, ParseDocument(canvas->payload_json));
  ZX_ASSIGN_OR_RETURN(auto nodes, DocumentObjects(doc.if_contains("nodes")));
  const json::value* refs = request.input ? request.input->if_contains("referenceImages") : nullptr;
  if (refs == nullptr || !refs->is_array()) return Ok();
  static const json::object kEmpty;
  for (const json::value& item : refs->get_array()) {
    // An item that is no object reads as an empty one. Its id is then empty, which matches no node
    // because DocumentObjects refuses empty ids, so the item is refused.
    const json::object& ref = item.is_object() ? item.get_object() : kEmpty;
    auto found = nodes.find(StringValue(ref.if_contains("id")));
    bool ok = false;
    if (found != nodes.end()) {
      const json::object& node = *found->second;
      const json::object* meta = ObjectAt(&node, "metadata");
      const json::value* type = node.if_contains("type");
      const json::value* status = meta != nullptr ? meta->if_contains("status") : nullptr;
      // `meta` is non-null where it is read last, because `status` can be non-null only then. Two
      // empty storage keys compare equal here, but HydrateResourceStats refuses them later for
      // lacking the prefix.
      ok = type != nullptr && type->is_string() && type->get_string() == "image" &&
           status != nullptr && status->is_string() && status->get_string() == "success" &&
           StringValue(ref.if_contains("storageKey")) ==
               StringValue(meta->if_contains("storageKey"));
    }
    if (!ok) return Fail(Conflict("参考素材已变化或尚未就绪"));
  }
  return Ok();
}

// Narrows the request in place, then checks it. The order matters: the config is pruned before the
// request is screened, and resource facts are filled in last, once the other rules hold.
Status Service::ConstrainTask(std::string_view user_id, const Repository& repo,
                              TaskRequest& request) const {
  const json::object* config = ObjectAt(request.input ? &*request.input : nullptr, "config");
  // The request must name either a logical model or a channel in its config.
  if (request.logical_model_id.empty() &&
      StringValue(config != nullptr ? config->if_contains("channelId") : nullptr).empty()) {
    return Fail(InvalidArgument("智能创作目前仅支持后端受管模型，请在原入口使用其他渠道"));
  }
  if (deps_.kinds && request.input && deps_.kinds->UsesTextReplay(*request.input)) {
    return Fail(InvalidArgument("智能创作不支持本机或文本回放任务"));
  }
  // Filled before the assignment below, because `config` points into the member being replaced and
  // must not be read afterwards.
  json::object kept;
  if (config != nullptr) {
    for (std::string_view key : kConfigAllowList) {
      if (const json::value* v = config->if_contains(key)) kept[key] = *v;
    }
  }
  if (!request.input) request.input.emplace();
  json::object& input = *request.input;
  input["config"] = std::move(kept);
  // Runs on the pruned request, so a config member that was just dropped cannot cause a refusal.
  ZX_RETURN_IF_ERROR(ValidateJSONText(TaskRequestJSON(request)));

  const std::string_view kind = TaskKind(request.type);
  if (kind.empty()) return Fail(InvalidArgument("智能创作任务类型不受支持"));
  // A "zadavu_image" task must carry mode "image". Prompts are compared trimmed on both sides, so
  // outer spaces do not matter.
  if (StringValue(input.if_contains("mode")) != kind ||
      StringValue(input.if_contains("prompt")) != Trim(request.prompt)) {
    return Fail(InvalidArgument("任务类型、模式和实际提示词必须一致"));
  }
  const bool media = kind != "text";
  // Text tasks may carry these requests; ValidatePreparedProtocol checks their placeholders on the
  // prepared input.
  if (const json::value* agent = input.if_contains("agentRequests");
      media && agent != nullptr && !agent->is_null()) {
    return Fail(InvalidArgument("媒体任务不允许携带独立模型协议请求"));
  }
  // Compared in text form, so 1 and "1" both pass, as does an absent count. 2 or "0" is refused.
  std::string count = StringValue(input["config"].get_object().if_contains("count"));
  if (!count.empty() && count != "1") {
    return Fail(InvalidArgument("每个获批执行项只能生成一个产物"));
  }
  if (const json::value* mask = input.if_contains("mask"); mask != nullptr && !mask->is_null()) {
    return Fail(InvalidArgument("本期智能创作暂不支持蒙版任务"));
  }
  if (media) ZX_RETURN_IF_ERROR(ValidateLiveImageReferences(user_id, repo, request));
  return HydrateResourceStats(user_id, repo, input);
}

// One-directional: only what the request spelled out is compared, and settings the preparation
// added by itself pass. "1080P" matches "1080p", but a requested value that the prepared config
// lacks is a conflict.
Status MatchResolvedSpec(const json::object* requested, const json::object* prepared) {
  for (std::string_view key : kSpecKeys) {
    std::string want = StringValue(requested != nullptr ? requested->if_contains(key) : nullptr);
    if (want.empty()) continue;
    std::string got = StringValue(prepared != nullptr ? prepared->if_contains(key) : nullptr);
    if (FoldCase(want) != FoldCase(got)) {
      return Fail(Conflict("模型解析后的生成规格与请求不同，请调整方案后重新确认"));
    }
  }
  return Ok();
}

Status AssertTextReferenceCapacity(const Repository& repo, std::string_view channel_id,
                                   std::string_view model_key, int64_t image_count) {
  // With no images the model is not looked up at all, so its configuration cannot fail the task.
  if (image_count == 0) return Ok();
  ZX_ASSIGN_OR_RETURN(model::ChannelModel cm,
                      repository::ChannelModelByKey(repo, channel_id, model_key));
  return AssertTextReferenceCapacityOf(cm.capability_config_json, image_count);
}

Status AssertTextReferenceCapacityOf(std::string_view capability_config_json, int64_t image_count) {
  if (image_count == 0) return Ok();
  auto config = modelcatalog::DecodeModelCapabilityConfig(capability_config_json);
  // An undecodable or empty configuration, one without a text section and one with too low a limit
  // all get the same refusal. The limit is inclusive: with max_images 4, four images pass and five
  // do not.
  if (!config || !*config || !(*config)->text ||
      (*config)->text->references.max_images < image_count) {
    return Fail(InvalidArgument("当前文本模型未配置足够的图片理解能力"));
  }
  return Ok();
}

// Unreadable input counts as zero images instead of an error. Elements are counted whatever their
// type.
int64_t PreparedImageCount(std::string_view input_json) {
  auto v = ParseJson(input_json);
  if (!v || !v->is_object()) return 0;
  const json::value* refs = v->get_object().if_contains("referenceImages");
  if (refs == nullptr || !refs->is_array()) return 0;
  return static_cast<int64_t>(refs->get_array().size());
}

// Input that does not parse is an error, while input without protocol requests has nothing to
// check and passes.
Status ValidatePreparedProtocol(std::string_view input_json) {
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(input_json));
  if (!v.is_object()) return Ok();
  const json::object& input = v.get_object();
  const json::value* agent = input.if_contains("agentRequests");
  if (agent == nullptr || agent->is_null()) return Ok();
  std::vector<protocol::MediaRef> refs;
  if (const json::value* list = input.if_contains("referenceImages"); list && list->is_array()) {
    for (const json::value& item : list->get_array()) {
      protocol::MediaRef ref;
      if (item.is_object()) {
        const json::object& o = item.get_object();
        if (auto s = JsonString(o, "storageKey")) ref.storage_key = *s;
        if (auto s = JsonString(o, "dataUrl")) ref.data_url = *s;
        if (auto s = JsonString(o, "url")) ref.url = *s;
      }
      // An item that is no object still adds an empty entry, which keeps positions in `refs` the
      // same as in the reference list.
      refs.push_back(std::move(ref));
    }
  }
  // Run only to see whether the placeholders resolve; the resolved form is thrown away.
  auto checked = protocol::ResolveProtocolPlaceholders(refs, *agent, false);
  if (!checked) return Fail(checked.error());
  return Ok();
}

// Unreadable input or a missing config leaves the options empty, and the hash then rests on the
// signature alone.
Execution ExecutionFor(const model::Task& task, const std::string& signature) {
  json::object options;
  auto input = ParseJson(task.input_json);
  if (input && input->is_object()) {
    if (const json::object* config = ObjectAt(&input->get_object(), "config")) {
      for (std::string_view key : kExecutionOptionKeys) {
        if (const json::value* v = config->if_contains(key)) options[key] = *v;
      }
    }
  }
  Execution e;
  e.model = task.model;
  json::array parts;
  parts.emplace_back(json::string(signature));
  // Signature and options are hashed as two separate elements, so text cannot shift from one to
  // the other and give the same hash. The options are copied here because they are moved into the
  // result afterwards.
  parts.emplace_back(options);
  e.config_hash = Hash(parts);
  e.options = std::move(options);
  return e;
}

namespace {

// The text forms of the prepared configuration's channel and model.
std::pair<std::string, std::string> ConfigChannelAndModel(std::string_view input_json) {
  // Unreadable input or a missing config yields two empty strings, not an error.
  auto input = ParseJson(input_json);
  if (!input || !input->is_object()) return {};
  const json::object* config = ObjectAt(&input->get_object(), "config");
  if (config == nullptr) return {};
  return {StringValue(config->if_contains("channelId")), StringValue(config->if_contains("model"))};
}

}  // namespace

// Computes the signature again from the configuration in force now and compares it with the one
// recorded earlier. Any difference is a 409 asking for a new confirmation.
Status CheckConfigSignature(const Repository& repo, const model::Task& task,
                            const std::string& signature) {
  auto [channel, model_key] = ConfigChannelAndModel(task.input_json);
  ZX_ASSIGN_OR_RETURN(std::string now,
                      repository::CreationConfigSignature(repo, task, channel, model_key));
  if (now != signature) return Fail(Conflict("模型执行配置已更新，请重新确认"));
  return Ok();
}

}  // namespace zolvex::creation
