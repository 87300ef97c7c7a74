/*
 * Settles which channel model serves a task, and holds image and video tasks to that model's
 * rules. SelectTaskModel passes a custom channel on as it came, sends a system channel through
 * ResolveSystemChannelModelSelection, and otherwise asks the resolver for a route. That half reads
 * and rewrites the input as JSON, and the refusals it words itself carry a ModelError.
 * ValidateConfiguredTask and ValidateChannelModelTask work on a parsed TaskInput instead, take a
 * system model's rules from the calling thread's store, and word their own refusals as bare 400
 * AppErrors.
 */
#include "providers/modelcatalog/admission/task_admission.h"

#include <array>
#include <boost/json.hpp>
#include <memory>
#include <utility>

#include "base/kernel/text.h"
#include "providers/modelcatalog/admission/channel_model_rules.h"
#include "providers/modelcatalog/ascii_fold.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/catalogues/system_catalog.h"
#include "providers/modelcatalog/image_capability.h"
#include "providers/modelcatalog/image_task.h"
#include "providers/modelcatalog/routing_spec.h"
#include "providers/modelcatalog/video_task.h"
#include "providers/providerpreset/endpoint.h"

namespace zolvex::modelcatalog {
namespace {

namespace json = boost::json;

// The trimmed plain text of a value; empty for absent or null.
std::string AdmissionString(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  // The JSON type does not decide here, unlike in AdmissionText: a number or a boolean goes
  // through PlainTextOf like a string.
  return Trim(PlainTextOf(*v));
}

// A text value trimmed; any other type counts as empty.
std::string AdmissionText(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  // Used where the kind of channel is decided: with a `baseUrl` of 42 the address reads as empty,
  // so the input does not count as a custom channel.
  if (v == nullptr || !v->is_string()) return {};
  return Trim(std::string_view(v->as_string()));
}

// Absent, null and whitespace-only values count alike as blank, so a default may replace them.
bool AdmissionBlank(const json::object& config, std::string_view key) {
  return AdmissionString(config, key).empty();
}

// A filled value stays even if the model does not offer it; judging it is left to the later match.
// The key is written even when the default itself is empty.
void AdmissionDefault(json::object& config, std::string_view key, std::string value) {
  if (AdmissionBlank(config, key)) config[key] = std::move(value);
}

// Flags go into the configuration as text, as the other defaults do, not as JSON booleans.
std::string AdmissionBool(bool b) { return b ? "true" : "false"; }

// For refusals while a model is being selected: the chain holds the ModelError and its AppError.
Status AdmissionRefuse(ModelError e) { return Fail(e.ToError()); }

// For refusals while a parsed task is being checked: the chain holds an AppError with the reason
// "invalid_argument" and no ModelError.
Status ConfiguredTaskRefuse(std::string message) {
  AppError e;
  e.status = 400;
  e.code = 400;
  e.reason = "invalid_argument";
  e.message = std::move(message);
  return Fail(e);
}

// The number of pictures a custom channel's image task asks for, against
// the image section of the document it goes with (drafted values over the
// model's defaults, as a partial document is read, then the family rules);
// without one, against the model's defaults, which the request is held to
// anyway. A task of the managed service, hosted or versioned, has its own
// rules of count and is left to them.
Status CustomChannelImageCount(const TaskInput& task) {
  const TaskConfig& c = task.config;
  // A version made of blanks counts as none, so such a task is still held to the count.
  if (c.image_capabilities_version && !Trim(*c.image_capabilities_version).empty()) return {};
  if (providerpreset::IsZolvexEndpoint(c.base_url)) return {};
  std::optional<ImageCapabilityConfig> drafted;
  // Stays empty when the task carries no document or one without an image section; the defaults
  // then stand alone.
  if (c.capability_config) drafted = c.capability_config->image;
  // The family rules come last and so win over the document: a family with its own limit of 15
  // still allows 15 when the document says 2.
  std::optional<ImageCapabilityConfig> section = ApplyModelSpecificImageCapability(
      MergeDraftImageCapability(DefaultImageCapabilityConfig(c.interface_type, c.model), drafted),
      c.interface_type, c.model);
  // With no section there is no limit to hold the count to, and the task passes.
  if (!section) return {};
  return ValidateImageOutputCount(*section, task);
}

}  // namespace

// Changes a copy, so the error it is called on keeps its own details; code and message are carried
// over.
ModelError ModelError::WithDetails(json::object new_details) const {
  ModelError copy = *this;
  copy.details = std::move(new_details);
  return copy;
}

// The AppError goes in as the cause beneath the ModelError, which is how FindAppError reaches the
// status. The text shown is the message, or the error code when the message is empty.
Error ModelError::ToError() const {
  Error app = app_error.ToError();
  std::string text = Text();
  return Error::WithDetail(*this, std::move(text), Error::TextMode::kMessage, &app);
}

// The code is stored twice, as the AppError's reason and as `error_code`, so a reader of either
// end of the chain sees the same word.
ModelError NewModelError(std::string_view code, std::string message) {
  ModelError e;
  e.app_error.status = 400;
  e.app_error.code = 400;
  e.app_error.reason = std::string(code);
  e.app_error.message = std::move(message);
  e.error_code = std::string(code);
  return e;
}

ModelError InvalidModelSelection(std::string message) {
  return NewModelError(kModelErrorInvalidSelection, std::move(message));
}

// The answer when a logical model id arrives together with a path that does not take one.
ModelError ModelCatalogMismatch() {
  return NewModelError(kModelErrorCatalogMismatch, "模型目录已更新，请重新选择");
}

ModelError ModelCapabilityNotSupported(std::string message) {
  // Without this an empty message would make Text() show the bare error code to the user.
  if (message.empty()) message = "当前模型不支持该能力";
  return NewModelError(kModelErrorCapabilityNotSupported, std::move(message));
}

// The managed id counts too, so one input can be both system and custom; SelectTaskModel therefore
// asks about custom first.
bool TaskInputUsesSystemChannel(const json::object& input) {
  const json::value* config = input.if_contains("config");
  if (config == nullptr || !config->is_object()) return false;
  return !AdmissionText(config->get_object(), "channelId").empty();
}

bool TaskInputUsesCustomChannel(const json::object& input) {
  const json::value* value = input.if_contains("config");
  if (value == nullptr || !value->is_object()) return false;
  const json::object& config = value->get_object();
  const std::string channel_id = AdmissionText(config, "channelId");
  const std::string base_url = AdmissionText(config, "baseUrl");
  const std::string api_key = AdmissionText(config, "apiKey");
  const std::string credential_ref = AdmissionText(config, "credentialRef");
  // The managed account goes through the user's own endpoint only when
  // both the endpoint and its key are given.
  if (ToLowerAscii(credential_ref) == "zolvex" || channel_id == "zolvex") {
    // One of the two alone does not make the channel custom: a managed `credentialRef` with a key
    // but no address gives false.
    return !base_url.empty() && !api_key.empty();
  }
  // The user's own endpoint needs no key to count as custom. An address that itself yields a
  // system channel id is not the user's own.
  return channel_id.empty() && !base_url.empty() && SystemChannelIDFromBaseURL(base_url).empty();
}

bool HasExecutableVideoConfig(const json::object& input) {
  const json::value* mode = input.if_contains("mode");
  if (mode == nullptr || !mode->is_string() || mode->get_string() != "video") return false;
  const json::value* value = input.if_contains("config");
  if (value == nullptr || !value->is_object()) return false;
  const json::object& config = value->get_object();
  // Needed on both paths below; a model of " " trims to nothing and fails.
  if (AdmissionString(config, "model").empty()) return false;
  if (!AdmissionString(config, "channelId").empty()) return true;
  // Without a channel the task must bring both an address and a key.
  return !AdmissionString(config, "baseUrl").empty() && !AdmissionString(config, "apiKey").empty();
}

// Names are compared exactly, and any other protocol, an unknown one included, is answered with
// "openai".
std::string ChannelAPIFormatForProtocol(std::string_view protocol) {
  if (protocol == "claude-api") return "claude";
  if (protocol == "gemini-veo" || protocol == "gemini-image") return "gemini";
  return "openai";
}

std::string AssistantProtocolFor(std::string_view name) {
  // Accepted name on the left, canonical name on the right. The canonical names map to themselves,
  // so a name already resolved can be passed in again.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kProtocols{{
      {"chat-completion", "chat-completion"},
      {"claude-api", "claude-api"},
      {"responses", "responses"},
      {"openai-response", "responses"},
      {"gemini-generate-content", "gemini-generate-content"},
      {"google-gemini-generate-content", "gemini-generate-content"},
  }};
  // Blanks are trimmed but case is kept: " openai-response " gives "responses", while "Responses"
  // finds nothing.
  const std::string key = Trim(name);
  for (const auto& [alias, canonical] : kProtocols) {
    if (alias == key) return std::string(canonical);
  }
  return {};
}

void ApplyChannelCapabilityDefaults(json::object& config, std::string_view capability,
                                    const std::optional<ModelCapabilityConfig>& document) {
  // Nothing is filled in without a document, nor below when the document lacks the section for the
  // capability.
  if (!document) return;
  if (capability == kCapabilityImage && document->image) {
    const ImageCapabilityConfig& image = *document->image;
    // A model that takes no size parameter gets no default size; a size already configured is left
    // where it is.
    if (image.size.parameter != "none") AdmissionDefault(config, "size", image.size.default_value);
    if (image.quality.supported) {
      AdmissionDefault(config, "quality", image.quality.default_value);
      // Read after the default is filled in, so the value tested may be the model's own default.
      const std::string quality = ToLowerAscii(AdmissionString(config, "quality"));
      bool offers_auto = false;
      for (const std::string& v : image.quality.values) {
        // The model's list is trimmed and folded, so an entry " Auto " also counts as offering it.
        if (ToLowerAscii(Trim(v)) == "auto") offers_auto = true;
      }
      // With the values "low" and "high" and a default of "high", a requested "AUTO" becomes
      // "high". The value is assigned directly because AdmissionDefault would keep the filled one.
      if ((quality == "auto" || quality == "any") && !offers_auto) {
        config["quality"] = image.quality.default_value;
      }
    }
    AdmissionDefault(config, "transparentBackground",
                     AdmissionBool(image.transparent_background.default_value));
    AdmissionDefault(config, "count", "1");
  } else if (capability == kCapabilityVideo && document->video) {
    const VideoCapabilityConfig& video = *document->video;
    // An unset flag counts as supported; an explicit false leaves `videoSeconds` out.
    if (video.duration_supported.value_or(true)) {
      AdmissionDefault(config, "videoSeconds", std::to_string(video.duration.default_value));
    }
    AdmissionDefault(config, "size", video.default_ratio);
    AdmissionDefault(config, "vquality", video.default_resolution);
    AdmissionDefault(config, "videoGenerateAudio",
                     AdmissionBool(video.generate_audio.default_value));
    AdmissionDefault(config, "videoWatermark", AdmissionBool(video.watermark.default_value));
  }
}

json::object CapabilityOptionsFromConfig(std::string_view capability, const json::object& config,
                                         const std::map<std::string, OptionConstraint>* options) {
  json::object out;
  for (const auto& entry : config) {
    // Entries are stored under canonical names, so if two keys share one, the later entry replaces
    // the earlier.
    const std::string name = CanonicalCapabilityOptionName(entry.key());
    if (name.empty() || !IsCapabilityOptionFor(capability, name)) continue;
    if (entry.value().is_null() || Trim(PlainTextOf(entry.value())).empty()) continue;
    // A null table means there is no spec to narrow by, as for audio; the capability's own option
    // names then decide alone.
    if (options != nullptr && !options->contains(name)) continue;
    out[name] = entry.value();
  }
  return out;
}

Status ResolveSystemChannelModelSelection(json::object& input, std::string_view task_type,
                                          std::string_view operation,
                                          const SystemChannelLookup& channels,
                                          const ChannelModelLookup& models) {
  json::value* config_value = input.if_contains("config");
  if (config_value == nullptr || !config_value->is_object()) {
    return AdmissionRefuse(InvalidModelSelection("缺少模型配置"));
  }
  // Refers into `input`, whose "config" is overwritten further down; from then on `next` is the
  // one to read.
  const json::object& config = config_value->get_object();
  const std::string channel_id = AdmissionString(config, "channelId");
  std::string model_key = AdmissionString(config, "model");
  // "models/gpt" becomes "gpt"; a bare "models/" becomes empty and is refused just below.
  if (model_key.starts_with("models/")) model_key.erase(0, 7);
  if (channel_id.empty() || model_key.empty()) {
    return AdmissionRefuse(InvalidModelSelection("必须指定系统渠道和模型"));
  }
  // An empty std::function would throw when called, so a lookup that was not supplied is answered
  // like an unknown channel.
  if (!channels || !models) return AdmissionRefuse(InvalidModelSelection("指定的渠道不存在"));
  zolvex::Result<model::ModelChannel> channel = channels(channel_id);
  if (!channel) return AdmissionRefuse(InvalidModelSelection("指定的渠道不存在"));
  // A channel of another scope gets the same answer as a disabled one.
  if (!channel->enabled || channel->scope != model::kChannelScopeSystem) {
    return AdmissionRefuse(InvalidModelSelection("指定的渠道不可用"));
  }
  zolvex::Result<model::ChannelModel> found = models(channel_id, model_key);
  if (!found) return AdmissionRefuse(InvalidModelSelection("指定的模型不存在"));
  const model::ChannelModel& cm = *found;
  if (!cm.enabled) return AdmissionRefuse(InvalidModelSelection("指定的模型已停用"));
  // `interfaceType` and `apiFormat` are both derived from the protocol below, so a blank one
  // cannot be served.
  if (Trim(cm.protocol).empty())
    return AdmissionRefuse(InvalidModelSelection("指定的模型未配置请求协议"));

  // Only the client's options survive: the provider fields are rewritten
  // below and credentials or endpoints must never ride into a system channel.
  json::object next = config;
  // Keys outside this list, such as "prompt", are copied through, so a new field that names a
  // provider, endpoint or credential has to be added here. Erasing an absent key does nothing.
  for (std::string_view key : {"model", "apiKey", "baseUrl", "headers", "secretKey", "variantId",
                               "apiFormat", "channelId", "interfaceType", "channelModelKey",
                               "capabilityConfig", "providerModelKey", "credentialRef"}) {
    next.erase(key);
  }
  // Taken from the stored row, not from the client; the task is compared with it further down.
  const std::string capability = NormalizeCapability(cm.capability);
  if (const json::value* opts = input.if_contains("capabilityOptions");
      opts != nullptr && opts->is_object()) {
    for (const auto& entry : opts->get_object()) {
      const std::string name = CanonicalCapabilityOptionName(entry.key());
      if (name.empty() || !IsCapabilityOptionFor(capability, name)) continue;
      // An explicit option replaces the configured value: `videoSeconds` "5" with a `duration`
      // option of 10 ends as "10". Written before the defaults, which then see the field as
      // filled.
      next[name] = ProviderConfigOptionValue(entry.value());
    }
  }
  constexpr char kBadCapability[] = "指定的模型能力配置无效，请联系管理员";
  auto document = NormalizedChannelModelCapability(&cm);
  if (!document) return AdmissionRefuse(InvalidModelSelection(kBadCapability));
  // Audio models have no spec here, so neither the option table nor the match below applies to
  // them.
  const bool audio = capability == "audio";
  std::optional<CapabilitySpec> spec;
  if (!audio) {
    auto made = CapabilitySpecFromModelCapabilityConfig(*document, capability);
    if (!made) return AdmissionRefuse(InvalidModelSelection(kBadCapability));
    spec = std::move(*made);
  }
  // Must come before the options are collected, so that the match and the choice of variant also
  // see the values the client left out.
  ApplyChannelCapabilityDefaults(next, capability, *document);
  json::object options =
      CapabilityOptionsFromConfig(capability, next, spec ? &spec->options : nullptr);
  // The intent is read from `input`, so a first version is stored now. It is a copy because `next`
  // is still completed below.
  input["config"] = next;
  input["capabilityOptions"] = std::move(options);

  const ModelRequestIntent intent = ModelRequestIntentFromTaskInput(input, task_type, operation);
  if (NormalizeCapability(intent.capability) != capability) {
    return AdmissionRefuse(ModelCapabilityNotSupported("所选模型与任务能力不匹配"));
  }
  if (spec) {
    CapabilityMatch match = MatchCapability(*spec, intent);
    if (!match.accepted) {
      std::string message = "所选模型不支持当前请求：";
      for (size_t i = 0; i < match.reasons.size(); ++i) {
        if (i > 0) message += "；";
        message += match.reasons[i];
      }
      return AdmissionRefuse(ModelCapabilityNotSupported(std::move(message)));
    }
  }

  // A refined copy for choosing the variant; `intent` stays as requested for the second try.
  ModelRequestIntent selection = intent;
  if (capability == kCapabilityImage) {
    const std::string quality = ToLowerAscii(AdmissionString(next, "quality"));
    if (!quality.empty() && quality != "auto" && quality != "any") {
      selection.options["quality"] = quality;
    } else {
      // With no definite quality configured, the intent's own value stands unless it is absent,
      // null, empty or "auto"; in those cases "1k" is asked for.
      auto it = selection.options.find("quality");
      if (it == selection.options.end() || it->second.is_null() ||
          (it->second.is_string() &&
           (it->second.get_string().empty() || it->second.get_string() == "auto"))) {
        selection.options["quality"] = "1k";
      }
    }
    const std::string size = ToLowerAscii(AdmissionString(next, "size"));
    if (!size.empty() && size != "auto") selection.options["size"] = size;
  }
  const model::ChannelModelVariant* variant = ChannelModelVariantForIntent(selection, cm);
  if (variant == nullptr) variant = ChannelModelVariantForIntent(intent, cm);
  // A model without variants is served as it is, but one that has variants needs a match: with
  // variants for 720p and 1080p, a request for 2160p is refused.
  if (variant == nullptr && !cm.variants.empty()) {
    return AdmissionRefuse(ModelCapabilityNotSupported("指定的模型不支持当前规格"));
  }

  // The ids written back are those of the stored rows, not the client's spelling.
  next["channelId"] = channel->id;
  next["model"] = cm.model_key;
  next["channelModelKey"] = cm.model_key;
  auto first_non_empty = [](std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts) {
      if (!t.empty()) return std::string(t);
    }
    return std::string();
  };
  if (variant != nullptr) {
    next["variantId"] = variant->id;
    // From the most specific to the least: the variant's key, the model's provider key, then the
    // model's own key.
    next["providerModelKey"] =
        first_non_empty({variant->provider_model_key, cm.provider_model_key, cm.model_key});
  } else {
    next.erase("variantId");
    next["providerModelKey"] = first_non_empty({cm.provider_model_key, cm.model_key});
  }
  next["interfaceType"] = cm.protocol;
  next["apiFormat"] = ChannelAPIFormatForProtocol(cm.protocol);
  input["config"] = std::move(next);
  return {};
}

Status ValidateConfiguredTask(const ChannelModelLookup& lookup, TaskInput& task) {
  if (task.mode != kCapabilityImage && task.mode != kCapabilityVideo) return {};
  std::string channel_id = Trim(task.config.channel_id);
  // A task may name its system channel through the address alone, so that is tried before it is
  // treated as custom.
  if (channel_id.empty()) channel_id = SystemChannelIDFromBaseURL(task.config.base_url);
  if (channel_id.empty()) {
    // A custom channel is the user's own: its provider judges the request,
    // except for the number of pictures, which is made and charged as asked.
    if (task.mode == kCapabilityImage) return CustomChannelImageCount(task);
    // Of a video task only the resolution is pinned.
    if (task.mode != kCapabilityVideo || !task.config.capability_config ||
        !task.config.capability_config->video) {
      return {};
    }
    auto normalized =
        NormalizeModelCapabilityConfigForModel(kCapabilityVideo, task.config.interface_type,
                                               task.config.model, task.config.capability_config);
    // Points into the task's own document, or into `normalized` when that has a video section, so
    // `normalized` must live until the resolution is applied. A failed normalisation is no refusal
    // here.
    const VideoCapabilityConfig* video = &*task.config.capability_config->video;
    if (normalized && *normalized && (*normalized)->video) video = &*(*normalized)->video;
    ApplyFixedVideoResolution(&task, video);
    return {};
  }
  constexpr char kMissingModel[] = "当前系统渠道模型未配置或已停用";
  if (!lookup) return ConfiguredTaskRefuse(kMissingModel);
  auto found =
      lookup(channel_id, ProviderChannelModelKey(task.config.channel_model_key, task.config.model));
  if (!found) return ConfiguredTaskRefuse(kMissingModel);
  return ValidateChannelModelTask(*found, task);
}

Status ValidateChannelModelTask(const model::ChannelModel& cm, TaskInput& task) {
  const bool image = SameText(task.mode, kCapabilityImage);
  if (!image && !SameText(task.mode, kCapabilityVideo)) return {};
  // The defaults and family rules follow the name the provider uses, so two rows with one
  // `model_key` but different provider keys can have different limits.
  const std::string& model_key =
      cm.provider_model_key.empty() ? cm.model_key : cm.provider_model_key;
  ChannelModelRules& rules =
      RulesForChannelModel(cm.capability_config_json, cm.protocol, model_key);
  if (image) {
    if (!rules.Decoded()) return ConfiguredTaskRefuse("当前图片模型能力参数无效");
    return rules.Image(task.config).Check(task);
  }
  // Asked before usability, so a document that cannot be read at all is reported as having no
  // video section.
  if (!rules.HasVideoSection()) return ConfiguredTaskRefuse("当前视频模型尚未配置能力参数");
  if (!rules.VideoUsable()) return ConfiguredTaskRefuse("当前视频模型能力参数无效");
  const VideoTaskRules& video = rules.Video(task.config);
  // Set before the check, which then judges the pinned resolution and not the one the client sent.
  if (std::string_view fixed = video.FixedResolution(); !fixed.empty())
    task.config.vquality = fixed;
  return video.Check(task);
}

zolvex::Result<TaskModelSelection> SelectTaskModel(
    json::object input, std::string_view logical_model_id, std::string_view task_type,
    std::string_view operation, bool front_stage_mode, const TaskModelLookups& lookups) {
  // `custom` and `system` may both be true. Outside front-stage mode `system` stays false, and a
  // task that is not custom is resolved as a system channel anyway, where a missing channel id is
  // refused.
  const bool custom = TaskInputUsesCustomChannel(input);
  const bool system = front_stage_mode && TaskInputUsesSystemChannel(input);
  const bool has_logical = !Trim(logical_model_id).empty();
  if (!front_stage_mode || system || custom) {
    // A logical id cannot go with a channel, nor be used at all outside front-stage mode.
    if (has_logical) return Fail(ModelCatalogMismatch().ToError());
    if (custom) return TaskModelSelection{std::move(input), std::nullopt};
    Status resolved = ResolveSystemChannelModelSelection(
        input, task_type, operation, lookups.system_channel, lookups.channel_model);
    if (!resolved) return std::unexpected(resolved.error());
    return TaskModelSelection{std::move(input), std::nullopt};
  }
  if (!has_logical || !lookups.resolver) {
    return Fail(InvalidModelSelection(kFrontStageNeedsLogicalModel).ToError());
  }
  const ModelRequestIntent intent = ModelRequestIntentFromTaskInput(input, task_type, operation);
  zolvex::Result<RoutedModel> routed = lookups.resolver(Trim(logical_model_id), intent);
  // The resolver's error is handed on as it is, not turned into a ModelError.
  if (!routed) return std::unexpected(routed.error());
  // Rewrites `input` from the route before the route is moved into the result.
  ApplyRoutedProviderSelection(input, &*routed);
  return TaskModelSelection{std::move(input), std::move(*routed)};
}

}  // namespace zolvex::modelcatalog
