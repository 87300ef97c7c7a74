/*
 * Checks a task payload against its channel model's capabilities before the task is accepted, and
 * edits the payload in place. The payload is decoded into an Input for the checks, and the values
 * settled there are written back into its "config" object.
 */
#include "generation/task_capability.h"

#include <boost/json.hpp>
#include <cmath>
#include <vector>

#include "generation/helpers.h"
#include "kernel/app_error.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "providerpreset/managed_service.h"

namespace zolvex::generation {
namespace {

// JSON has no form for NaN or the infinities, so a payload holding one
// cannot be stored as it is. Walked with a stack: payloads nest deeply.
bool HasNonFiniteNumber(const json::value& root) {
  // Holds pointers into `root`, which must not change during the walk.
  std::vector<const json::value*> pending{&root};
  while (!pending.empty()) {
    const json::value* v = pending.back();
    pending.pop_back();
    if (v->is_double() && !std::isfinite(v->get_double())) return true;
    if (v->is_array()) {
      for (const json::value& item : v->get_array()) pending.push_back(&item);
    } else if (v->is_object()) {
      for (const auto& member : v->get_object()) pending.push_back(&member.value());
    }
  }
  return false;
}

// Null when "config" is missing or no object; callers then skip their write.
json::object* ConfigObject(json::object& payload) {
  json::value* config = payload.if_contains("config");
  return config && config->is_object() ? &config->get_object() : nullptr;
}

}  // namespace

// A failure can leave earlier edits in `payload`, such as the protocol version when the video
// resolver fails.
Status ValidateTaskCapability(json::object& payload, const VideoCapabilityResolver& resolve_video,
                              const modelcatalog::ChannelModelLookup& channel_model) {
  // Must run before WriteJson below, which needs numbers that JSON can express.
  if (HasNonFiniteNumber(payload)) return Fail(NewAppError(400, "任务输入格式无效"));
  Input input;
  if (Status decoded = DecodeInput(WriteJson(payload), input); !decoded) {
    return Fail(WrapAppError(400, "任务参数格式无效，请检查模型设置后重新提交", decoded.error()));
  }
  // Other modes pass unchecked and unchanged.
  if (input.mode != "image" && input.mode != "video" && input.mode != "audio") return {};

  const bool managed = Trim(input.config.credential_ref) == providerpreset::kManagedChannelID;
  if (managed) {
    if (json::object* config = ConfigObject(payload)) {
      (*config)["mediaProtocolVersion"] = kManagedMediaProtocolVersion;
    }
  }
  if (managed && input.mode == "video") {
    // The resolver works on `input`, so its results reach the payload only through the copy below.
    if (resolve_video) ZX_RETURN_IF_ERROR(resolve_video(Context::Background(), input));
    // Absent values are written as null, which overwrites whatever the payload claimed.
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

  modelcatalog::TaskInput task = taskInputFromZadavu(input);
  ZX_RETURN_IF_ERROR(modelcatalog::ValidateConfiguredTask(channel_model, task));
  // Taken from the task after validation, not from `input`, so the payload holds the quality that
  // was checked.
  if (json::object* config = ConfigObject(payload)) (*config)["vquality"] = task.config.vquality;
  return {};
}

}  // namespace zolvex::generation
