/*
 * Builds the task request of a workflow step from its stored recipe and keeps the connection
 * settings inside that request current. Materialize copies the recipe, lets RefreshCredentials
 * overwrite the channel settings, then writes the results of finished steps into the copy and
 * adjusts the duration last. PrepareRetryCredentials runs the same refresh over a failed task's
 * decrypted input and compares fingerprints taken before and after it to choose between new input,
 * stored input and refusal. ChannelID works out a channel by matching a captured input against the
 * provider configuration, while DescribeRequest starts from the model chosen on the node.
 */
#include "workbench/canvasworkflow/materialize.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/stored.h"
#include "providers/generation/managed.h"
#include "providers/modelcatalog/capability_config.h"
#include "store/locator/locators.h"
#include "workbench/canvasworkflow/json_fields.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// RefreshCredentials replaces these as a set and erases the ones the channel lacks. A connection
// setting missing from this list would keep the value stored in the recipe.
constexpr std::string_view kConnectionKeys[] = {"apiKey", "secretKey", "headers", "baseUrl",
                                                "referenceAssetOrigin"};
// Not the same set as above: credentialRef counts here and referenceAssetOrigin does not, so a new
// asset origin alone is not a change of credentials for a retry.
constexpr std::string_view kFingerprintKeys[] = {"apiKey", "baseUrl", "credentialRef", "headers",
                                                 "secretKey"};
constexpr char kDescribeInstruction[] =
    "请根据参考图片反推一段适合用于 AI "
    "生图的提示词。只输出提示词正文，不要解释。覆盖主体、构图、风格、"
    "光线、色彩、材质、镜头和氛围。";

using fields::Invalid;
using fields::WithoutTrailingSlashes;

// Legacy ids count as managed when written with a leading "@", so recipes stored under them still
// resolve. An id that matches neither form is looked up among the configured channels.
bool IsManagedRecipeChannel(std::string_view id) {
  if (id == kManagedRecipeChannel) return true;
  static const std::vector<std::string> legacy = OfficialLegacyIDs();
  for (const std::string& l : legacy) {
    if (id == "@" + l) return true;
  }
  return false;
}

// Null stands for both a missing member and one of another type, so callers need one check. The
// pointer leads into `o` and may dangle once members are added to or erased from it.
json::object* ObjectMember(json::object& o, std::string_view key) {
  json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// The parser takes text, hence the round trip. The list spans the channels of the configuration,
// so callers filter by channel_id themselves.
std::vector<modelcatalog::LocalChannelModel> ChannelModels(const json::object& config) {
  return modelcatalog::ParseLocalChannelModels(WriteJson(config));
}

// A prompt binding replaces a piece of text; any other binding points an existing slot of an input
// list at a new resource. A failure may come after earlier bindings were applied, so the caller
// must drop the request.
Status ApplyBinding(const CompileHost& host, std::string_view user_id, const NodesByID& nodes,
                    const StepsByID& steps, const Binding& b, RecipeRequest& request) {
  json::object& input = request.input;
  auto step = steps.find(b.node_id);
  if (step == steps.end() || step->second.status != kStepSucceeded) {
    return Fail(Invalid("执行步骤的输入尚未就绪"));
  }
  if (b.field == kBindingPrompt || b.field == kBindingPromptMention) {
    const json::value* p = JsonFind(input, "prompt");
    std::string prompt = p != nullptr && p->is_string() ? std::string(p->get_string()) : "";
    // The index is a byte offset. The sign test precedes the cast, and the length test precedes
    // compare, which throws when the position lies past the end. Example: "{x}" at 3 in the
    // 16-byte "abc{x}defgh{yy}z" gives 3 + 3 = 6, which fits, and the bytes match. A prompt edited
    // at that place is refused instead of having other text overwritten.
    if (b.index < 0 || static_cast<size_t>(b.index) + b.original.size() > prompt.size() ||
        prompt.compare(static_cast<size_t>(b.index), b.original.size(), b.original) != 0) {
      return Fail(Invalid("提示词变量位置失效，请重新保存工作流"));
    }
    // A mention inserts the binding's label; a plain prompt binding inserts the text the step
    // produced, which may be empty and then just removes the placeholder.
    prompt.replace(static_cast<size_t>(b.index), b.original.size(),
                   b.field == kBindingPrompt ? step->second.text : b.reference_label);
    // The prompt is kept in the input and in the request, and both must agree. The copy comes
    // first because the next line moves the string away.
    input["prompt"] = prompt;
    request.prompt = std::move(prompt);
    return Ok();
  }
  auto node = nodes.find(b.node_id);
  const std::string media = node != nodes.end() ? node->second.media_type : "";
  ZX_ASSIGN_OR_RETURN(model::Resource resource,
                      ReadyResource(host.Repository(), user_id, step->second.resource_id, media));
  // A missing or non-array member becomes an empty array, which the index check below then
  // refuses. Bindings fill slots the recipe already has and never append one.
  json::value& slot = input[b.field];
  if (!slot.is_array()) slot = json::array();
  json::array& list = slot.get_array();
  if (b.index < 0 || static_cast<size_t>(b.index) >= list.size()) {
    return Fail(Invalid("素材槽位缺失"));
  }
  json::value& item = list[static_cast<size_t>(b.index)];
  if (!item.is_object()) return Fail(Invalid("原参考素材槽位格式无效，请重新保存工作流"));
  json::object& entry = item.get_object();
  // The old id is judged while the entry still describes the old resource, because ReferenceID
  // reads the item and the lines below rewrite it. An id such as "resource:old" is replaced by the
  // new resource's id, while "provider-asset-7" stays.
  const json::value* old_id = JsonFind(entry, "id");
  const std::string id =
      old_id != nullptr && old_id->is_string() ? std::string(old_id->get_string()) : "";
  // A provider's own asset id stays; an id that only named the old
  // resource follows the new one.
  if (id.empty() || id == ReferenceID(item) || id.starts_with("resource:") ||
      !locator::IDFromFileURL(id).empty()) {
    entry["id"] = resource.id;
  }
  // Both members would still carry the old media next to the new storage key.
  entry.erase("url");
  entry.erase("dataUrl");
  // Updated only where the recipe had it, unlike the members below, which are set in every case.
  if (entry.contains("resourceId")) entry["resourceId"] = resource.id;
  entry["type"] = media;
  entry["storageKey"] = "resource:" + resource.id;
  entry["mimeType"] = resource.mime_type;
  entry["bytes"] = resource.size;
  entry["width"] = resource.width;
  entry["height"] = resource.height;
  entry["durationMs"] = resource.duration_ms;
  return Ok();
}

Status ApplyDuration(const CompileHost& host, std::string_view user_id, const NodesByID& nodes,
                     const StepsByID& steps, const std::string& source_id, json::object& input) {
  auto step = steps.find(source_id);
  auto node = nodes.find(source_id);
  if (step == steps.end() || step->second.status != kStepSucceeded || node == nodes.end() ||
      node->second.media_type != "video") {
    return Fail(Invalid("时长参考视频尚未就绪"));
  }
  ZX_ASSIGN_OR_RETURN(model::Resource video,
                      ReadyResource(host.Repository(), user_id, step->second.resource_id, "video"));
  // Zero or less means the length is not known. Without this check 0 ms would round to 0 seconds
  // and go out as a request for an empty video.
  if (video.duration_ms < 1) {
    return Fail(Invalid("无法读取时长参考视频的有效时长，请更新视频素材信息后重试"));
  }
  json::object* config = ObjectMember(input, "config");
  json::value* seconds = config != nullptr ? config->if_contains("videoSeconds") : nullptr;
  if (seconds == nullptr || seconds->is_null()) return Fail(Invalid("生成配方缺少时长参数"));
  // Rounds up to whole seconds so the result is not shorter than the source: 12001 ms gives 13000
  // / 1000 = 13, 12000 ms gives 12999 / 1000 = 12, and 1 ms gives 1.
  const int64_t whole = (video.duration_ms + 999) / 1000;
  // The member keeps the JSON type the recipe used, so "5" becomes "13" and 5 becomes 13.
  if (seconds->is_string()) {
    *seconds = std::to_string(whole);
  } else {
    *seconds = whole;
  }
  return Ok();
}

}  // namespace

std::string ConfigText(const json::value* v) { return Trim(StringValue(v)); }

Result<RecipeRequest> Materialize(const CompileHost& host, std::string_view user_id,
                                  std::string_view client_operation_id, const NodesByID& nodes,
                                  const StepsByID& steps, const Recipe& recipe) {
  // Work on a deep copy: the stored recipe stays as compiled.
  ZX_ASSIGN_OR_RETURN(json::value copied,
                      ParseJson(WriteJson(RecipeRequestToJson(recipe.request))));
  ZX_ASSIGN_OR_RETURN(RecipeRequest request, RecipeRequestFromJson(copied));
  if (request.input.empty()) return Fail(Invalid("生成配方输入缺失"));
  // Runs before the bindings, so a channel that was removed or disabled is refused before any
  // resource is looked up.
  ZX_RETURN_IF_ERROR(RefreshCredentials(host, request.input, recipe.channel_id));
  // This reference is used up before the bindings run, because adding members to the input could
  // move the value it refers to.
  json::value& metadata = request.input["metadata"];
  if (!metadata.is_object()) metadata = json::object();
  metadata.get_object()["source"] = "zadavu-workflow";
  metadata.get_object()["clientOperationId"] = client_operation_id;

  // From the end of the prompt toward its start, so earlier offsets hold.
  std::vector<Binding> bindings = recipe.bindings;
  // Example: "{x}" stands at 3 and "{yy}" at 11. Putting 16 bytes in place of "{x}" first would
  // shift "{yy}" to 24 and its binding would be refused. Media bindings are sorted along with
  // them, but their index is a list slot and does not shift.
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const Binding& a, const Binding& b) { return a.index > b.index; });
  for (const Binding& b : bindings) {
    ZX_RETURN_IF_ERROR(ApplyBinding(host, user_id, nodes, steps, b, request));
  }
  if (!recipe.video_duration_source_node_id.empty()) {
    ZX_RETURN_IF_ERROR(ApplyDuration(host, user_id, nodes, steps,
                                     recipe.video_duration_source_node_id, request.input));
  }
  return request;
}

// Edits the input in place. The checks of each branch come before its first write, so a refusal
// leaves the input unchanged.
Status RefreshCredentials(const CompileHost& host, json::object& input,
                          std::string_view channel_id) {
  if (!host.LocalMode() || channel_id.empty()) return Ok();
  json::object* config = ObjectMember(input, "config");
  if (config == nullptr) return Fail(Invalid("生成步骤的模型配置缺失"));
  if (IsManagedRecipeChannel(channel_id)) {
    ZX_ASSIGN_OR_RETURN(ManagedCredential managed, host.ManagedCredential());
    // An empty key means a disconnected account. An error from the port itself was already
    // returned by the line above.
    if (managed.api_key.empty()) return Fail(Invalid("Zolvex 连接已断开，请先在设置中重新连接"));
    (*config)["apiKey"] = managed.api_key;
    (*config)["baseUrl"] = managed.base_url;
    (*config)["credentialRef"] = host.ManagedCredentialRef();
    (*config)["secretKey"] = "";
    (*config)["headers"] = json::array();
    // The config is now identified by its credentialRef. The secret key and headers were blanked
    // above for the same reason: nothing of an earlier channel should travel with the managed key.
    config->erase("channelId");
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(json::object provider, host.ProviderConfig());
  // Points into `provider`, which must stay alive and unchanged until the settings are copied.
  // With duplicate ids the first channel wins.
  const json::object* channel = nullptr;
  if (const json::value* list = JsonFind(provider, "channels"); list && list->is_array()) {
    for (const json::value& c : list->get_array()) {
      if (c.is_object() && ConfigText(JsonFind(c.get_object(), "id")) == channel_id) {
        channel = &c.get_object();
        break;
      }
    }
  }
  if (channel == nullptr) {
    return Fail(Invalid("工作流使用的模型渠道已删除，请恢复渠道或重新保存工作流"));
  }
  // Only an explicit false disables the channel; a missing or non-boolean member counts as
  // enabled.
  if (const json::value* enabled = JsonFind(*channel, "enabled");
      enabled != nullptr && enabled->is_bool() && !enabled->get_bool()) {
    return Fail(Invalid("工作流使用的模型渠道已停用，请先在设置中启用"));
  }
  const std::string model = ConfigText(JsonFind(*config, "model"));
  const std::string protocol = ConfigText(JsonFind(*config, "interfaceType"));
  bool found = false;
  // The scan does not stop at the first match, so one matching entry with another protocol refuses
  // the step even if an earlier entry agreed. An entry without a protocol is not compared.
  for (const modelcatalog::LocalChannelModel& m : ChannelModels(provider)) {
    if (!m.enabled || m.channel_id != channel_id || m.model != model) continue;
    if (!m.protocol.empty() && protocol != m.protocol) {
      return Fail(Invalid("工作流模型的协议已改变，请手动运行节点后重新保存工作流"));
    }
    found = true;
  }
  if (!found) return Fail(Invalid("工作流使用的模型已从渠道移除，请恢复模型或重新保存工作流"));
  // Erasing matters as much as copying: a header or secret removed from the channel's settings
  // must also leave the request.
  for (std::string_view key : kConnectionKeys) {
    if (const json::value* v = JsonFind(*channel, key); v != nullptr) {
      (*config)[key] = *v;
    } else {
      config->erase(key);
    }
  }
  return Ok();
}

// The text holds the credentials themselves, not a hash, so it must stay out of logs and errors.
// An input without a config gives the same text as a config with none of the keys.
std::string CredentialFingerprint(const json::object& input) {
  const json::value* config = JsonFind(input, "config");
  if (config == nullptr || !config->is_object()) return "{}";
  json::object picked;
  for (std::string_view key : kFingerprintKeys) {
    if (const json::value* v = JsonFind(config->get_object(), key); v != nullptr) picked[key] = *v;
  }
  return WriteCanonicalJson(picked);
}

// Success has two meanings: an empty string keeps the task's stored input, and any other is a
// complete new input with its secrets sealed. The early exits return the empty string, so a task
// that does not qualify is not an error.
Result<std::string> PrepareRetryCredentials(const CompileHost& host, std::string_view node_id,
                                            const model::Task* task,
                                            const model::ZadavuWorkflowRun& run) {
  if (!host.LocalMode() || task == nullptr || task->type == model::kTaskTypeCanvasMediaTransform) {
    return std::string();
  }
  // One sign of a submission is enough: a request id, a poll stage, a scheduled poll or an unknown
  // submission result. A task in any state other than failed or cancelled leaves here too.
  if ((task->status != model::kTaskStatusFailed && task->status != model::kTaskStatusCancelled) ||
      !task->provider_request_id.empty() || !task->poll_stage.empty() ||
      task->next_poll_at.has_value() || task->stage == failure::kStageSubmissionUnknown) {
    // It reached the provider: a retry goes with the credentials it had.
    return std::string();
  }
  // An authentication failure goes on even when the port says the failure blocks a retry, because
  // a corrected key can cure it.
  const bool auth = failure::PersistedFailure(task->error, task->error_code).category == "auth";
  if (host.PersistedFailureBlocksRetry(task->error, task->stage, task->error_code) && !auth) {
    return std::string();
  }
  if (task->type == "zadavu_image") {
    if (host.ImageRetryBlocked(*task)) return std::string();
    // An accepted create has reached the provider even though the task carries no request id, so
    // it keeps its stored input.
    ZX_ASSIGN_OR_RETURN(const bool accepted, host.ImageCreateAccepted(run.user_id, task->id));
    if (accepted) return std::string();
  }
  auto opened = host.DecryptSetting(run.recipe_cipher);
  if (!opened)
    return Fail(WrapAppError(400, "无法读取工作流配方，请先恢复工作区密钥", opened.error()));
  auto recipes = ParseRecipes(*opened);
  if (!recipes) return Fail(Invalid("工作流配方无法读取，请重新保存模板"));
  // The recipe supplies only the channel id. The input comes from the task, so the texts and
  // resources already written into it stay as they were.
  auto recipe = recipes->find(node_id);
  if (recipe == recipes->end() || recipe->second.channel_id.empty()) return std::string();

  // Fingerprints need the clear input. Sealed values never equal the clear ones the refresh
  // writes, so each retry would look like a change.
  auto clear = host.DecryptTaskInput(task->input_json);
  if (!clear)
    return Fail(WrapAppError(400, "原任务配方无法解密，请先恢复工作区密钥", clear.error()));
  auto parsed = ParseJson(*clear);
  if (!parsed || !parsed->is_object()) return Fail(Invalid("原任务配方无法读取，请重新保存模板"));
  json::object& input = parsed->get_object();
  // Must be taken before the refresh, which edits `input` in place. `input` refers into `parsed`,
  // so the edit is also what gets written out below.
  const std::string before = CredentialFingerprint(input);
  ZX_RETURN_IF_ERROR(RefreshCredentials(host, input, recipe->second.channel_id));
  if (CredentialFingerprint(input) != before) {
    // Sealing comes before writing; the other way round the returned text would hold the new keys
    // in clear.
    ZX_RETURN_IF_ERROR(host.ProtectTaskSecrets(*parsed));
    return WriteJson(*parsed);
  }
  // The same credentials would be turned down again. After any other kind of failure, unchanged
  // credentials are fine and the stored input is used.
  if (auth) {
    return Fail(
        Invalid("此步骤上次鉴权失败，当前连接凭据尚未更新，请在设置中修正 API Key 后再重试"));
  }
  return std::string();
}

Result<std::string> ChannelID(const CompileHost& host, const json::object& input,
                              std::string_view logical_model_id) {
  if (!host.LocalMode() || !logical_model_id.empty()) return std::string();
  const json::value* c = JsonFind(input, "config");
  if (c == nullptr || !c->is_object()) return Fail(Invalid("原生成步骤缺少模型配置"));
  const json::object& config = c->get_object();
  const std::string channel = ConfigText(JsonFind(config, "channelId"));
  const std::string base_url = ConfigText(JsonFind(config, "baseUrl"));
  // Checked before the provider configuration is read, so a managed source does not need a
  // matching entry there.
  if (generation::IsManagedChannel(channel, ConfigText(JsonFind(config, "credentialRef")),
                                   base_url)) {
    return std::string(kManagedRecipeChannel);
  }
  ZX_ASSIGN_OR_RETURN(json::object provider, host.ProviderConfig());
  const std::string model = ConfigText(JsonFind(config, "model"));
  std::vector<std::string> ids;
  for (const modelcatalog::LocalChannelModel& m : ChannelModels(provider)) {
    // Address, model and enabled state must match, and the channel id as well when the input names
    // one. Addresses ending in "/v1" and "/v1/" count as equal.
    if (m.model != model || !m.enabled ||
        WithoutTrailingSlashes(m.base_url) != WithoutTrailingSlashes(base_url) ||
        (!channel.empty() && m.channel_id != channel)) {
      continue;
    }
    // A channel that lists the model twice is still one candidate.
    if (std::find(ids.begin(), ids.end(), m.channel_id) == ids.end()) ids.push_back(m.channel_id);
  }
  // No match and several matches are both refused, since picking one could run the step on another
  // channel's credentials.
  if (ids.size() != 1) {
    return Fail(
        Invalid("无法唯一找到原生成步骤的可用渠道，请在设置中启用原模型渠道并重新手动运行该节点"));
  }
  return ids.front();
}

std::vector<modelcatalog::LocalChannelModel> DescribeModels(const json::object& config) {
  std::vector<modelcatalog::LocalChannelModel> out;
  for (modelcatalog::LocalChannelModel& m : ChannelModels(config)) {
    if (!m.enabled || m.capability != "text" || m.protocol.empty()) continue;
    // A model without a capability config is kept, as nothing says it cannot read images. One with
    // a config must decode and allow at least one image, so maxImages 0 drops it.
    if (m.capability_config) {
      auto decoded = modelcatalog::DecodeModelCapabilityConfig(WriteJson(*m.capability_config));
      if (!decoded) continue;
      const bool reads_images =
          *decoded && (*decoded)->text && (*decoded)->text->references.max_images > 0;
      if (!reads_images) continue;
    }
    out.push_back(std::move(m));
  }
  const std::string preferred = ConfigText(JsonFind(config, "textModel"));
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].channel_id + "::" + out[i].model == preferred) {
      // A swap, not a rotation: the model that was first takes the preferred one's old place.
      // Without a match the configured order stays.
      std::swap(out[0], out[i]);
      break;
    }
  }
  return out;
}

Result<RecipeRequest> DescribeRequest(const CompileHost& host, std::string_view resource_id,
                                      std::string_view client_operation_id, const Node& node) {
  const std::string option = ConfigString(node.config, "modelOption");
  ZX_ASSIGN_OR_RETURN(json::object provider, host.ProviderConfig());
  std::optional<modelcatalog::LocalChannelModel> chosen;
  // Choosing from DescribeModels is what refuses an enabled text model that cannot read images,
  // even if the node names it.
  for (modelcatalog::LocalChannelModel& m : DescribeModels(provider)) {
    if (m.enabled && m.capability == "text" && !m.protocol.empty() &&
        m.channel_id + "::" + m.model == option) {
      chosen = std::move(m);
      break;
    }
  }
  if (!chosen) return Fail(Invalid("请选择已启用、支持识图的文本模型"));
  // Holds no key yet; the refresh below adds the channel's settings in local mode. Taking
  // interfaceType from the chosen model lets that refresh pass its protocol check.
  json::object input{{"mode", "text"},
                     {"config", json::object{{"model", chosen->model},
                                             {"interfaceType", chosen->protocol},
                                             {"baseUrl", chosen->base_url},
                                             {"capabilityConfig", chosen->capability_config
                                                                      ? *chosen->capability_config
                                                                      : json::value(nullptr)}}}};
  // RefreshCredentials knows the managed channel only by its recipe name, so the configured id is
  // translated first.
  const std::string channel = generation::IsManagedChannel(chosen->channel_id, "", chosen->base_url)
                                  ? std::string(kManagedRecipeChannel)
                                  : chosen->channel_id;
  ZX_RETURN_IF_ERROR(RefreshCredentials(host, input, channel));
  const json::value* p = JsonFind(node.config, "prompt");
  // Trim only decides whether the prompt is blank. A prompt with content is sent with its spaces,
  // so " cat " stays " cat ".
  const std::string prompt = p != nullptr && p->is_string() && !Trim(p->get_string()).empty()
                                 ? std::string(p->get_string())
                                 : std::string(kDescribeInstruction);
  input["prompt"] = prompt;
  // Without a resource the member is left out, so no entry with a bare "resource:" key is sent.
  if (!resource_id.empty()) {
    input["referenceImages"] =
        json::array{json::object{{"storageKey", "resource:" + std::string(resource_id)}}};
  }
  input["metadata"] = json::object{{"clientOperationId", client_operation_id},
                                   {"nodeId", node.id},
                                   {"source", "zadavu-workflow"}};
  RecipeRequest request;
  request.type = "zadavu_text";
  request.prompt = prompt;
  request.model = chosen->model;
  request.input = std::move(input);
  return request;
}

}  // namespace zolvex::canvasworkflow
