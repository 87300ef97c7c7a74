// The task input, payload and estimate of a confirmed smart erase request.
#include "providers/generation/managed/smart_erase_requests.h"

#include <boost/json.hpp>
#include <string>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "library/asset/file_store.h"
#include "providers/failure/classify.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/provider_request_log.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Callers pass the result to Fail, so a refusal made here travels as an Error that still holds the
// AppError and its status.
Error RefuseEraseRequest(std::string message) {
  return NewAppError(400, std::move(message)).ToError();
}

// Missing text becomes an empty string, which lets FirstNonBlankText move on to its second choice.
std::string EstimateText(const json::object& o, std::string_view key) {
  return JsonString(o, key).value_or(std::string());
}

// A missing number reads as 0, so callers can't tell it from a real zero; the rate fallback in
// EstimateVideoSubtitleErase relies on this.
double EstimateNumber(const json::object& o, std::string_view key) {
  return JsonNumber(o, key).value_or(0);
}

// Both choices come back trimmed, and the result is empty when both are blank.
std::string FirstNonBlankText(std::string_view a, std::string_view b) {
  std::string first = Trim(a);
  return first.empty() ? Trim(b) : first;
}

}  // namespace

// Shared by the payload and the estimate, so both refuse the same requests. The checks run from
// the request itself to the stored resource and last to the account, which means a bad request is
// reported before a missing connection.
zolvex::Result<SubtitleEraseTaskInputs> SubtitleEraseTaskInput(
    const Context& ctx, std::string_view user_id, const SmartErasePorts& ports,
    const SubtitleEraseRequest& request) {
  // An empty channel is accepted, but a given one must match exactly: " zolvex" and "Zolvex" are
  // both refused.
  if (Trim(request.resource_id).empty() ||
      (!request.channel_id.empty() && request.channel_id != "zolvex")) {
    return Fail(RefuseEraseRequest("请选择视频素材与官方算力"));
  }
  // Later steps must use these normalised options, since the model choice reads values as they
  // stand and would not recognise "MEGA".
  auto options = NormalizeSmartEraseOptions(request.options);
  if (!options) return Fail(RefuseEraseRequest(options.error().Text()));
  std::optional<model::Resource> resource;
  // A null port, a failed lookup and a lookup that finds nothing all leave the optional empty and
  // end in the same refusal below.
  if (ports.resources) {
    auto found = ports.resources->Find(ctx, user_id, request.resource_id);
    // The loader's own failure is not shown to the user.
    if (found) resource = std::move(*found);
  }
  if (!resource || resource->status != model::kResourceStatusReady) {
    return Fail(RefuseEraseRequest("输入视频不存在或未就绪"));
  }
  if (asset::NormalizeKind(resource->kind, resource->mime_type) != "video") {
    return Fail(RefuseEraseRequest("视频智能擦除仅支持视频素材"));
  }
  // Credentials are first needed here, after the source has been accepted.
  ZX_ASSIGN_OR_RETURN(Config config,
                      UpscaleConfig(SmartEraseModelForOptions(*options), ports.credentials));
  Input input;
  input.mode = "video";
  // The prompt needs both the options and config.model, so it is set before the next two lines
  // move them away.
  input.prompt = ResolveSmartEraseSpec(*options, config.model).prompt;
  input.config = std::move(config);
  input.subtitle_erase = std::move(*options);
  Media source;
  // The source is named by its library id with no url; ValidateSubtitleEraseInput refuses a video
  // that also has a url.
  source.storage_key = "resource:" + resource->id;
  source.mime_type = resource->mime_type;
  source.width = resource->width;
  source.height = resource->height;
  source.duration_ms = resource->duration_ms;
  input.reference_videos.push_back(std::move(source));
  return SubtitleEraseTaskInputs{std::move(input), std::move(*resource)};
}

zolvex::Result<SubtitleEraseTaskPayload> BuildVideoSubtitleEraseTaskPayload(
    const Context& ctx, std::string_view user_id, const SmartErasePorts& ports,
    const SubtitleEraseRequest& request) {
  // Checked ahead of the shared builder, so a blank id is refused without a resource lookup.
  // Trimming serves the test alone; the metadata stores the id as sent.
  if (Trim(request.client_operation_id).empty()) {
    return Fail(RefuseEraseRequest("缺少本次确认的操作 ID"));
  }
  ZX_ASSIGN_OR_RETURN(SubtitleEraseTaskInputs built,
                      SubtitleEraseTaskInput(ctx, user_id, ports, request));
  boost::system::error_code ec;
  // The error_code overload reports malformed text through ec instead of throwing. A failure here
  // is a plain Error, not a 400, because the user's request did not cause it.
  json::value encoded = json::parse(EncodeInput(built.input), ec);
  if (ec) return Fail(Error::New("视频智能擦除任务输入编码失败：" + ec.message()));
  if (!encoded.is_object()) return Fail(Error::New("视频智能擦除任务输入编码失败"));
  json::object payload = std::move(encoded.get_object());
  // Indexing inserts a null when the key is absent, which the next line turns into an object. The
  // reference must not be used after "metadata" is added, as that insertion may move the members.
  json::value& config = payload["config"];
  if (!config.is_object()) config = json::object{};
  config.get_object()["credentialRef"] = "zolvex";
  payload["metadata"] = json::object{
      {"clientOperationId", request.client_operation_id},
      {"nodeId", request.node_id},
      {"source", "zadavu"},
      {"operation", SmartEraseTaskOperation(built.input)},
  };
  return SubtitleEraseTaskPayload{JsonMap(std::move(payload)), std::move(built.input)};
}

zolvex::Result<json::object> EstimateVideoSubtitleErase(const Context& ctx,
                                                        std::string_view user_id,
                                                        const SmartErasePorts& ports,
                                                        const SubtitleEraseRequest& request) {
  ZX_ASSIGN_OR_RETURN(SubtitleEraseTaskInputs built,
                      SubtitleEraseTaskInput(ctx, user_id, ports, request));
  Context call = ctx;
  // Without a binder the estimate runs on the caller's own context.
  if (ports.bind) {
    CallMeta meta;
    meta.user_id = std::string(user_id);
    meta.request_kind = "estimate";
    call = ports.bind->Bind(ctx, meta);
  }
  const model::Resource& r = built.resource;
  // One missing fact is enough to ask for an upload: 1280x720 with a duration of 0 gives known ==
  // false.
  const bool known = r.width >= 1 && r.height >= 1 && r.duration_ms >= 1;
  // A null estimator yields an ordinary failure, so it passes through the same classification as a
  // failed call.
  auto estimated = ports.estimate
                       ? ports.estimate->Estimate(call, built.input, !known)
                       : zolvex::Result<json::object>(Fail(Error::New("视频擦除费用估算暂不可用")));
  if (!estimated) {
    return Fail(RefuseEraseRequest(failure::ClassifyError(estimated.error()).UserMessage()));
  }
  const json::object& e = *estimated;
  double rate = EstimateNumber(e, "rate_per_minute_cny");
  // Written as !(rate > 0) so that zero, negative and NaN values all fall back to the second key.
  if (!(rate > 0)) rate = EstimateNumber(e, "rate_cny_per_minute");
  const json::value* submitted = e.if_contains("generation_submitted");
  // The cast drops fractions of a second, so 12.9 becomes 12. A "generation_submitted" that is
  // absent or not a boolean counts as false.
  return json::object{
      {"mediaType", "video"},
      {"model", FirstNonBlankText(EstimateText(e, "model"), built.input.config.model)},
      {"source",
       json::object{{"width", r.width}, {"height", r.height}, {"durationMs", r.duration_ms}}},
      {"reservation", EstimateNumber(e, "reservation")},
      {"currency", EstimateText(e, "currency")},
      {"tier", FirstNonBlankText(EstimateText(e, "tier"), EstimateText(e, "resolution_tier"))},
      {"billedSeconds", static_cast<int64_t>(EstimateNumber(e, "billed_seconds"))},
      {"ratePerMinuteCny", rate},
      {"billingMode", EstimateText(e, "billing_mode")},
      {"billingSummary", Trim(EstimateText(e, "billing_summary"))},
      {"generationSubmitted",
       submitted != nullptr && submitted->is_bool() && submitted->get_bool()},
      {"cloudProcessing", true},
  };
}

}  // namespace zolvex::generation
