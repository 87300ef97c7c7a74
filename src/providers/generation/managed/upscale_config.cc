/*
 * Prepares cloud upscale requests: it asks the managed service what it supports, checks a library
 * resource against that, and builds the input for a price estimate or a task. UpscaleInput is the
 * common step behind EstimateMediaUpscale and BuildMediaUpscaleTaskPayload, and gets its modes and
 * limits from FetchUpstreamUpscaleModes. That lookup falls back to built-in limits when it fails,
 * whereas missing credentials do stop the preparation of an input. Ports are supplied by the
 * caller and several may be null, each with its own handling.
 */
#include "providers/generation/managed/upscale_config.h"

#include <boost/json.hpp>
#include <cmath>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "library/asset/file_store.h"
#include "providers/failure/classify.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/provider_request_log.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr std::string_view kMsgManagedNotConnected = "请先连接官方算力账号";
constexpr std::string_view kMsgUpscaleSourceNotReady = "输入素材不存在或未就绪";
constexpr std::string_view kMsgUpscaleOperationMissing = "缺少本次确认的操作 ID";

// Marks a problem as a bad request (400) whose message is meant for the user. Errors passed on
// with ZX_ASSIGN_OR_RETURN do not go through here and keep their own form.
Error InvalidUpscaleArgument(std::string message) {
  return NewAppError(400, std::move(message)).ToError();
}

// A field that yields no text becomes an empty string, so one incomplete model entry does not
// spoil the whole answer.
std::string UpstreamText(const json::object& o, std::string_view key) {
  return JsonString(o, key).value_or(std::string());
}

// A JSON number as a double; anything else 0.
double UpstreamNumber(const json::object& o, std::string_view key) {
  return JsonNumber(o, key).value_or(0);
}

// Sets the modes alone; the duration and size limits keep the defaults declared in the struct.
UpscaleLimits DefaultUpscaleLimits() { return UpscaleLimits{.modes = upscale::Modes()}; }

// Attaches the user and request kind through the binder. Without a binder the context comes back
// unchanged, a case UpscaleInput uses on purpose when use_binder is false.
Context BindUpscaleCall(const Context& ctx, const UpscalePorts& ports, std::string_view user_id,
                        std::string_view kind) {
  if (!ports.bind) return ctx;
  CallMeta meta;
  meta.user_id = std::string(user_id);
  meta.request_kind = std::string(kind);
  return ports.bind->Bind(ctx, meta);
}

}  // namespace

// A missing lookup and a blank key give the same "connect first" message, while a failed lookup
// returns its own error. The model id may be empty, as it is for the capabilities call, which is
// not about one model.
zolvex::Result<Config> UpscaleConfig(std::string_view model_id,
                                     const ZolvexCredentialLookup* credentials) {
  if (!credentials) return Fail(InvalidUpscaleArgument(std::string(kMsgManagedNotConnected)));
  ZX_ASSIGN_OR_RETURN(ZolvexCredential credential, credentials->Lookup());
  if (Trim(credential.api_key).empty()) {
    return Fail(InvalidUpscaleArgument(std::string(kMsgManagedNotConnected)));
  }
  Config config;
  config.credential_ref = "zolvex";
  config.interface_type = "newapi";
  config.base_url = std::move(credential.base_url);
  config.api_key = std::move(credential.api_key);
  config.model = std::string(model_id);
  return config;
}

// Answers nullopt when the reply has no usable model list, so that the caller can choose the
// fallback. Bad numbers alone do not reject a reply; they are replaced by defaults.
std::optional<UpscaleLimits> UpscaleLimitsFromUpstream(const json::value& answer) {
  const json::object* o = answer.if_object();
  if (o == nullptr) return std::nullopt;
  const json::value* models = o->if_contains("supported_models");
  if (models == nullptr || !models->is_array()) return std::nullopt;
  std::vector<upscale::UpstreamModel> upstream;
  for (const json::value& m : models->get_array()) {
    const json::object* mo = m.if_object();
    // Entries that are not objects are skipped. If none remain, the reply counts as unusable, the
    // same as an empty list.
    if (mo == nullptr) continue;
    upstream.push_back(upscale::UpstreamModel{
        .id = UpstreamText(*mo, "id"),
        .label = UpstreamText(*mo, "label"),
        .media_type = UpstreamText(*mo, "media_type"),
        .mode = UpstreamText(*mo, "mode"),
        .billing_mode = UpstreamText(*mo, "billing_mode"),
        .billing_summary = UpstreamText(*mo, "billing_summary"),
    });
  }
  if (upstream.empty()) return std::nullopt;

  UpscaleLimits limits;
  limits.modes = upscale::ModesFromUpstream(upstream);
  // Compared in floating point, so a huge number of seconds cannot overflow.
  double seconds = UpstreamNumber(*o, "max_video_seconds");
  double ms = seconds * 1000;
  // The default is also the upper bound, so the service can shorten the allowed duration but not
  // extend it. For example, 12.5 seconds gives 12500 ms if that is below the default; a missing,
  // zero or negative value gives the default.
  limits.max_video_ms = seconds <= 0 || ms >= static_cast<double>(kDefaultUpscaleVideoMs)
                            ? kDefaultUpscaleVideoMs
                            : static_cast<int64_t>(ms);
  double bytes = UpstreamNumber(*o, "max_video_bytes");
  // Size differs from duration in having a separate maximum: a missing or non-positive value takes
  // the default, a huge one is cut to the maximum before the conversion to an integer, and others
  // lose their fraction.
  limits.max_video_bytes = bytes <= 0 ? kDefaultUpscaleVideoBytes
                           : bytes >= static_cast<double>(kMaxUpscaleVideoBytes)
                               ? kMaxUpscaleVideoBytes
                               : static_cast<int64_t>(bytes);
  return limits;
}

// Never reports an error: missing credentials, a failed request and an unusable reply all lead to
// the default limits. Callers therefore cannot tell live limits from built-in ones.
UpscaleLimits FetchUpstreamUpscaleModes(const Context& ctx, std::string_view user_id,
                                        const UpscalePorts& ports) {
  if (!ports.credentials) return DefaultUpscaleLimits();
  auto config = UpscaleConfig("", ports.credentials);
  if (!config) return DefaultUpscaleLimits();

  Context call = ctx.WithTimeout(kUpscaleCapabilitiesTimeout);
  // The request kind is set on the context even when no binder is present to record it.
  Context bound =
      WithRequestKind(BindUpscaleCall(call, ports, user_id, "capabilities"), "capabilities");
  std::shared_ptr<MediaClient> client = NewManagedMediaClient(bound, *config);
  json::value answer;
  Status asked = client->LegacyJSON(bound, "GET", "/media-upscale/capabilities", nullptr, answer);
  // The deadline ends with this call, whatever the client kept.
  call.Cancel();
  if (!asked) return DefaultUpscaleLimits();
  return UpscaleLimitsFromUpstream(answer).value_or(DefaultUpscaleLimits());
}

// Takes the user from the call data in the context, unlike the other entry points, which receive
// the user id as a parameter. The limits in the answer may be the defaults when the service could
// not be asked.
json::object LiveUpscaleCapabilities(const Context& ctx, const UpscalePorts& ports) {
  UpscaleLimits limits = FetchUpstreamUpscaleModes(ctx, CanonicalCallMeta(ctx).user_id, ports);
  json::array modes;
  for (const upscale::Mode& mode : limits.modes) modes.push_back(upscale::ModeToJson(mode));
  return json::object{
      {"modes", std::move(modes)},
      {"cloudProcessing", true},
      {"maxVideoDurationMs", limits.max_video_ms},
      {"maxVideoBytes", limits.max_video_bytes},
  };
}

// Order matters: the resource gives the kind, the kind and the current modes give the model, and
// the model completes the configuration. The resource must be ready before the service is
// contacted at all.
zolvex::Result<UpscaleTaskInput> UpscaleInput(const Context& ctx, std::string_view user_id,
                                              const UpscalePorts& ports, bool use_binder,
                                              const upscale::Request& request) {
  std::optional<model::Resource> resource;
  if (ports.resources) {
    auto found = ports.resources->Find(ctx, user_id, request.resource_id);
    // A missing port, a failed search and an unknown id all leave `resource` empty and end in the
    // same message as a resource that is not ready.
    if (found) resource = std::move(*found);
  }
  if (!resource || resource->status != model::kResourceStatusReady) {
    return Fail(InvalidUpscaleArgument(std::string(kMsgUpscaleSourceNotReady)));
  }
  std::string kind = asset::NormalizeKind(resource->kind, resource->mime_type);

  UpscalePorts fetch_ports = ports;
  // Changes a copy, so the caller's ports keep their binder for later calls such as the estimate.
  if (!use_binder) fetch_ports.bind = nullptr;
  UpscaleLimits limits = FetchUpstreamUpscaleModes(ctx, user_id, fetch_ports);
  auto model_id = upscale::ResolveModelID(kind, limits.modes, request);
  if (!model_id) return Fail(InvalidUpscaleArgument(model_id.error().Text()));
  // Looks the credentials up again, now with the chosen model. The limits lookup tolerated their
  // absence, so this is where a request without a connected account is stopped.
  ZX_ASSIGN_OR_RETURN(Config config, UpscaleConfig(*model_id, ports.credentials));

  Input input;
  input.mode = kind;
  input.config = std::move(config);
  // The factor drops any fraction, so a scale of 2.9 becomes 2. The byte limit travels with the
  // input and later bounds the copy of the source made when its sound is restored.
  input.upscale = UpscaleOptions{
      .factor = static_cast<int64_t>(std::trunc(request.scale)),
      .output_format = kind == "video" ? std::string() : request.output_format,
      .max_video_bytes = limits.max_video_bytes,
  };
  Media source;
  // The audio restore recognises a library source by this exact prefix and cuts it off to get the
  // id back, so both places must change together.
  source.storage_key = "resource:" + resource->id;
  source.mime_type = resource->mime_type;
  source.width = resource->width;
  source.height = resource->height;
  source.duration_ms = resource->duration_ms;
  (kind == "image" ? input.reference_images : input.reference_videos).push_back(std::move(source));
  return UpscaleTaskInput{std::move(*resource), std::move(input)};
}

// Combines the price from the estimate port with sizes measured from the source, falling back to
// those stored with the resource. A missing port becomes an ordinary error and takes the same
// route as a failed estimate.
zolvex::Result<json::object> EstimateMediaUpscale(const Context& ctx, std::string_view user_id,
                                                  const UpscalePorts& ports,
                                                  const upscale::Request& request) {
  ZX_ASSIGN_OR_RETURN(UpscaleTaskInput prepared, UpscaleInput(ctx, user_id, ports, true, request));
  Context call = BindUpscaleCall(ctx, ports, user_id, "estimate");
  auto estimated = ports.estimate ? ports.estimate->Estimate(call, prepared.input)
                                  : zolvex::Result<std::pair<UpscaleEstimate, ProbedUpscaleSource>>(
                                        Fail(kErrUpscaleEstimateUnavailable));
  if (!estimated) {
    return Fail(InvalidUpscaleArgument(failure::ClassifyError(estimated.error()).UserMessage()));
  }
  const auto& [estimate, probed] = *estimated;
  const model::Resource& resource = prepared.resource;
  // Width and height are taken as a pair: a probe of 1920 by 0 is discarded and both stored values
  // are used, so measured and stored sides are never mixed. Duration is chosen separately.
  bool probed_size = probed.width > 0 && probed.height > 0;
  int64_t width = probed_size ? probed.width : resource.width;
  int64_t height = probed_size ? probed.height : resource.height;
  int64_t duration = probed.duration_ms >= 1 ? probed.duration_ms : resource.duration_ms;
  // std::llround takes halves away from zero.
  auto scaled = [&](int64_t side) {
    // With a scale of 1.5, a side of 1001 gives 1501.5 and is reported as 1502.
    return static_cast<int64_t>(std::llround(static_cast<double>(side) * request.scale));
  };
  return json::object{
      {"mediaType", prepared.input.mode},
      {"source", json::object{{"width", width}, {"height", height}, {"durationMs", duration}}},
      {"output",
       json::object{
           {"width", scaled(width)}, {"height", scaled(height)}, {"durationMs", duration}}},
      {"reservation", estimate.reservation},
      {"currency", estimate.currency},
      {"billingMode", estimate.billing_mode},
      {"generationSubmitted", estimate.generation_submitted},
      {"cloudProcessing", true},
  };
}

zolvex::Result<UpscaleTaskPayload> BuildMediaUpscaleTaskPayload(const Context& ctx,
                                                                std::string_view user_id,
                                                                const UpscalePorts& ports,
                                                                bool use_binder,
                                                                const upscale::Request& request) {
  // Checked first, so a request without an operation id fails before any resource search or
  // network call.
  if (Trim(request.client_operation_id).empty()) {
    return Fail(InvalidUpscaleArgument(std::string(kMsgUpscaleOperationMissing)));
  }
  ZX_ASSIGN_OR_RETURN(UpscaleTaskInput prepared,
                      UpscaleInput(ctx, user_id, ports, use_binder, request));
  boost::system::error_code ec;
  // The input is encoded to text and parsed back so that fields can be added to the same JSON
  // shape the encoder produces. The error code overload keeps a parse failure from throwing.
  json::value encoded = json::parse(EncodeInput(prepared.input), ec);
  if (ec) return Fail(Error::New("超分任务输入编码失败：" + ec.message()));
  if (!encoded.is_object()) return Fail(Error::New("超分任务输入编码失败"));
  json::object payload = std::move(encoded.get_object());
  // operator[] inserts a null when the key is missing, so the next line turns both that and any
  // other non-object into an empty object before it is written to.
  json::value& config = payload["config"];
  if (!config.is_object()) config = json::object{};
  config.get_object()["credentialRef"] = "zolvex";
  // Assignment replaces any metadata the encoder may have written instead of merging with it.
  payload["metadata"] = json::object{
      {"clientOperationId", request.client_operation_id},
      {"nodeId", request.node_id},
      {"source", "zadavu"},
      {"operation", "media.upscale.topaz"},
  };
  // The typed input is moved out only now, after the JSON has been made from it; the resource
  // found during preparation is not part of the answer.
  return UpscaleTaskPayload{JsonMap(std::move(payload)), std::move(prepared.input)};
}

}  // namespace zolvex::generation
