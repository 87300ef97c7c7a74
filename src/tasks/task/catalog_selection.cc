/*
 * Vets a new task's input against the model catalogue, the model's capability and the transport of
 * its media, and rewrites log rows for display. Upscale and subtitle erase are managed tools with
 * stricter rules: selection demands a matching model, mode and type plus the managed account's
 * identity, and the capability check sends them to their own validators. Outside knowledge comes
 * in through ports, and an unset port is refused, skipped or given a default depending on which
 * one it is. Nothing is kept between calls.
 */
#include "tasks/task/catalog_selection.h"

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/classify.h"
#include "providers/failure/provider_text.h"
#include "providers/generation/references/reference_transport.h"
#include "providers/generation/task_capability.h"
#include "providers/modelcatalog/catalog_capabilities.h"
#include "providers/modelcatalog/catalogues/system_catalog.h"

namespace zolvex::task {
namespace {

struct CatalogUpscaleModel {
  std::string_view model;
  std::string_view media;
};
// The managed service's upscale models and the media each takes.
constexpr CatalogUpscaleModel kCatalogUpscaleModels[] = {
    {"topaz-proteus", "video"},
    {"topaz-wonder-3.5", "image"},
    {"topaz-standard-v2", "image"},
    {"topaz-starlight-fast-2", "video"},
};
constexpr std::string_view kCatalogManagedCredentialRef = "zolvex";

// Matches the exact name without trimming. Callers also use an empty result to mean that the model
// is not a listed upscale model.
std::optional<std::string_view> CatalogUpscaleMedia(std::string_view model) {
  for (const CatalogUpscaleModel& m : kCatalogUpscaleModels) {
    if (m.model == model) return m.media;
  }
  return std::nullopt;
}

Error CatalogRefusal(std::string_view message) { return NewAppError(400, std::string(message)); }

// The pointer leads into the input, so it must not outlive it or a move of it. A config that is
// not an object counts as missing.
const json::object* CatalogConfigOf(const json::object& input) {
  const json::value* config = JsonFind(input, "config");
  return config && config->is_object() ? &config->as_object() : nullptr;
}

// A member of the config in text form ("" without a config).
std::string CatalogConfigText(const json::object& input, std::string_view key) {
  const json::object* config = CatalogConfigOf(input);
  return config ? StringValue(JsonFind(*config, key)) : std::string();
}

// An explicit null counts as absent, but false or an empty object counts as present:
// {"upscale":false} still takes the upscale path.
bool CatalogHasNonNull(const json::object& input, std::string_view key) {
  const json::value* v = JsonFind(input, key);
  return v && !v->is_null();
}

// The config speaks for the connected managed account: its credential
// reference, key and base address.
bool CatalogCarriesManagedIdentity(const json::object& input, const generation::Config& managed) {
  // All three must be equal as exact text; the credential reference alone does not do.
  return CatalogConfigText(input, "credentialRef") == kCatalogManagedCredentialRef &&
         CatalogConfigText(input, "apiKey") == managed.api_key &&
         CatalogConfigText(input, "baseUrl") == managed.base_url;
}

// Stamps the managed media protocol on a managed tool's config.
void CatalogStampManagedProtocol(json::object& input) {
  json::value* config = input.if_contains("config");
  if (!config || !config->is_object()) return;
  // Another credential reference is no error here; the config is just left as it is.
  if (StringValue(JsonFind(config->as_object(), "credentialRef")) != kCatalogManagedCredentialRef)
    return;
  config->as_object()["mediaProtocolVersion"] = generation::kManagedMediaProtocolVersion;
}

// JSON has no form for NaN or the infinities: such an input cannot be
// encoded as it is.
bool CatalogEncodable(const json::object& input) {
  // Building the value copies the whole input, so the cost grows with its size.
  return modelcatalog::CatalogNumbersFinite(json::value(input));
}

// The input goes through JSON text to reach the typed form, which is why the number check has to
// come first.
zolvex::Result<generation::Input> CatalogDecodeInput(const json::object& input) {
  if (!CatalogEncodable(input)) return Fail(CatalogRefusal("任务输入格式无效"));
  return generation::ParseInput(WriteJson(input));
}

}  // namespace

// Refuses mismatched tool requests first and only then asks the catalogue for a model. The
// request's input is consumed on the way.
zolvex::Result<SelectResult> SelectCatalogTask(std::string_view /*user_id*/,
                                               const CatalogSelectionPorts& ports,
                                               SelectRequest request) {
  // A request without input is treated as an empty object, so the lookups below give empty text.
  // The reference is good only until the object is moved into SelectTaskModel.
  json::object input_object = request.input ? std::move(request.input.Mutable()) : json::object{};
  const json::object& input = input_object;
  const std::string config_model = CatalogConfigText(input, "model");
  if (Trim(config_model).starts_with("topaz/upscale/") ||
      CatalogConfigText(input, "channelId") == "fal-topaz-upscale") {
    return Fail(CatalogRefusal(kMsgTopazUseAssetEntry));
  }
  const std::optional<std::string_view> media = CatalogUpscaleMedia(config_model);
  const std::string mode = StringValue(JsonFind(input, "mode"));
  // Turns an unset port into an error; calling an empty std::function would throw.
  auto managed_config = [&](std::string_view model) -> zolvex::Result<generation::Config> {
    if (!ports.managed_tool_config) return Fail(kErrManagedToolChecksNotAvailable);
    return ports.managed_tool_config(model);
  };

  // Either sign is enough: the upscale member or a listed model. For topaz-proteus the mode must
  // be "video", the type "zadavu_video" and request.model the same name. With the member but an
  // unlisted model, the media comparison drops out and the mode may be image or video.
  if (CatalogHasNonNull(input, "upscale") || media) {
    if ((mode != "image" && mode != "video") || (media && mode != *media) ||
        request.model != config_model || request.type != "zadavu_" + mode) {
      return Fail(CatalogRefusal(kMsgUpscaleModelMismatch));
    }
    ZX_ASSIGN_OR_RETURN(generation::Config managed, managed_config(config_model));
    if (!CatalogCarriesManagedIdentity(input, managed)) {
      return Fail(CatalogRefusal(kMsgUpscaleNeedsManagedAccount));
    }
  }
  // Not an else branch: an input that carries both members must satisfy both sets of rules.
  if (CatalogHasNonNull(input, "subtitleErase")) {
    if (request.model != config_model || request.type != model::kTaskTypeCanvasVideo ||
        mode != "video") {
      return Fail(CatalogRefusal(kMsgEraseModelMismatch));
    }
    ZX_ASSIGN_OR_RETURN(generation::Config managed, managed_config(config_model));
    if (!CatalogCarriesManagedIdentity(input, managed)) {
      return Fail(CatalogRefusal(kMsgEraseNeedsManagedAccount));
    }
  }

  // Without the port the switch counts as off.
  bool front_stage = false;
  if (ports.front_stage_models) {
    ZX_ASSIGN_OR_RETURN(front_stage, ports.front_stage_models());
  }
  // Moves the input away, so nothing after this line may read it; later code works from the
  // selection alone.
  ZX_ASSIGN_OR_RETURN(
      modelcatalog::TaskModelSelection selected,
      modelcatalog::SelectTaskModel(std::move(input_object), request.logical_model_id, request.type,
                                    request.operation, front_stage, ports.lookups));
  SelectResult out;
  out.input = generation::JsonMap(std::move(selected.input));
  // A selection without a route leaves the binding at its default.
  if (selected.routed) {
    const modelcatalog::RoutedModel& r = *selected.routed;
    out.binding = RouteBinding{.logical_model_id = r.logical_model.id,
                               .logical_model_revision_id = r.revision.id,
                               .route_id = r.route.id,
                               .channel_model_id = r.channel_model.id,
                               .model = r.logical_model.code,
                               .provider = "managed"};
  }
  return out;
}

Status ValidateCatalogCapability(json::object& input, const CapabilityValidators& validators) {
  // Upscale takes precedence: if subtitleErase is present as well, only the upscale validator
  // runs.
  const bool upscale =
      CatalogHasNonNull(input, "upscale") || CatalogUpscaleMedia(CatalogConfigText(input, "model"));
  if (upscale || CatalogHasNonNull(input, "subtitleErase")) {
    // Stamped before decoding so that the validator sees the protocol version. The change stays in
    // the caller's input even if the check then fails.
    CatalogStampManagedProtocol(input);
    ZX_ASSIGN_OR_RETURN(generation::Input decoded, CatalogDecodeInput(input));
    const auto& check = upscale ? validators.upscale : validators.subtitle_erase;
    if (!check) return Fail(kErrManagedToolChecksNotAvailable);
    return check(decoded);
  }
  if (!validators.general) return Fail("任务能力校验未接入");
  return validators.general(input);
}

Status ValidateTaskMediaTransport(std::string_view user_id, const json::object& input,
                                  const TransportPorts& ports) {
  // Tested ahead of the decode because the branch below replaces every decode error with one
  // general message, which would hide this one.
  if (!CatalogEncodable(input)) return Fail(CatalogRefusal("任务输入格式无效"));
  zolvex::Result<generation::Input> decoded = CatalogDecodeInput(input);
  if (!decoded) {
    return Fail(CatalogRefusal("任务参数格式无效，请检查模型设置后重新提交"));
  }
  generation::Input& in = *decoded;
  // Returns before any port is touched, so a task without media passes even with empty ports.
  if (in.reference_images.empty() && in.reference_videos.empty() && in.reference_audios.empty() &&
      !in.mask) {
    return Ok();
  }
  // A config that names a channel, directly or through its base address, must be completed before
  // validation; any other goes on as given.
  if (!in.config.channel_id.empty() ||
      !modelcatalog::SystemChannelIDFromBaseURL(in.config.base_url).empty()) {
    if (!ports.resolve_config) return Fail("渠道配置解析未接入");
    ZX_RETURN_IF_ERROR(ports.resolve_config(in.config));
  }
  zolvex::Context ctx = zolvex::Context::Background();
  // The runtime is optional. The registry is added to whatever context results, so this order
  // keeps both.
  if (ports.bind_runtime) ctx = ports.bind_runtime(ctx, user_id);
  ctx = generation::WithProtocolRegistry(ctx, ports.registry);
  return generation::ValidateMediaTransport(ctx, in);
}

std::vector<model::TaskLog>& PresentTaskLogs(std::vector<model::TaskLog>& logs) {
  for (model::TaskLog& row : logs) {
    // Summaries are built from message and payload, so both may be cleared only afterwards. The
    // rows change in place, and the returned reference is the caller's own vector.
    row.summary = failure::DiagnosticSummary(row.message);
    if (row.level == model::kTaskLogError && !row.payload.empty()) {
      row.summary += "：" + failure::ClassifyText(row.payload).UserMessage();
    }
    row.message.clear();
    row.payload.clear();
  }
  return logs;
}

}  // namespace zolvex::task
