/*
 * Checks a media task's JSON payload and writes back the settings the check fixes. The payload is
 * decoded once into a typed Input; the resolver changes that Input, and selected results are then
 * copied into the payload's "config". The order matters: the managed steps come first, then the
 * capability check on the updated Input, and the resolution is written only after the check has
 * passed.
 */
#include "providers/generation/task_capability.h"

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/generation/helpers.h"
#include "providers/generation/mode.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/catalog_capabilities.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::generation {
namespace {

// Points into the payload, so writes through it change the payload itself. Null means "config" is
// missing or not an object, and the callers then skip their step.
json::object* ConfigObject(json::object& payload) {
  json::value* config = payload.if_contains("config");
  return config && config->is_object() ? &config->get_object() : nullptr;
}

}  // namespace

Status ValidateTaskCapability(json::object& payload, const VideoCapabilityResolver& resolve_video,
                              const modelcatalog::ChannelModelLookup& channel_model,
                              const StoredCapabilityLookup& stored) {
  // A copy taken before any write, so the Input decoded below reflects what was sent and not the
  // members added later.
  const json::value whole = payload;
  // JSON has no form for NaN or the infinities: such a payload cannot be
  // stored as it is.
  if (!modelcatalog::CatalogNumbersFinite(whole)) {
    return Fail(NewAppError(400, "任务输入格式无效"));
  }
  Input input;
  if (Status decoded = DecodeInput(WriteJson(whole), input); !decoded) {
    return Fail(WrapAppError(400, "任务参数格式无效，请检查模型设置后重新提交", decoded.error()));
  }
  const GenerationMode mode = ParseGenerationMode(input.mode);
  if (!IsMediaMode(mode)) return {};

  const bool managed = Trim(input.config.credential_ref) == providerpreset::kManagedChannelID;
  if (managed) {
    if (json::object* config = ConfigObject(payload)) {
      (*config)["mediaProtocolVersion"] = kManagedMediaProtocolVersion;
    }
  }
  if (managed && mode == GenerationMode::kVideo) {
    // The resolver fills the Input, not the payload; the block below carries its result over. An
    // error returns before anything of the capability is written.
    if (resolve_video) ZX_RETURN_IF_ERROR(resolve_video(Context::Background(), input));
    if (json::object* config = ConfigObject(payload)) {
      const Config& c = input.config;
      (*config)["capabilityConfig"] =
          c.capability_config ? modelcatalog::ModelCapabilityConfigToJson(*c.capability_config)
                              : json::value(nullptr);
      (*config)["videoCapabilitiesVersion"] = c.video_capabilities_version
                                                  ? json::value(*c.video_capabilities_version)
                                                  : json::value(nullptr);
    }
  }

  // Built after the resolver has run, so the check sees the resolved capability.
  modelcatalog::TaskInput task = TaskInputFromZadavu(input);
  if (mode == GenerationMode::kImage && stored) {
    if (const json::object* config = ConfigObject(payload)) {
      // A failing lookup ends the check with its error; only an empty answer falls back to the
      // request's document.
      ZX_ASSIGN_OR_RETURN(std::optional<json::value> kept, stored(*config));
      // A document the catalogues cannot read either leaves the request's.
      if (kept) {
        auto decoded = modelcatalog::DecodeModelCapabilityConfig(WriteJson(*kept));
        if (decoded && *decoded) task.config.capability_config = std::move(**decoded);
      }
    }
  }
  ZX_RETURN_IF_ERROR(modelcatalog::ValidateConfiguredTask(channel_model, task));
  // The check may change the resolution: a sent "720p" comes back as "1080p" when the model offers
  // nothing else.
  if (json::object* config = ConfigObject(payload)) (*config)["vquality"] = task.config.vquality;
  return {};
}

}  // namespace zolvex::generation
