/*
 * Turns a cancel or a status query for a generation job into the provider call that fits the
 * channel, and reduces the provider's answer to pending, confirmed, failed or succeeded. The model
 * id is looked at first and sends managed erase and upscale jobs to the port passed in; otherwise
 * the interface type picks Gemini or Ark, and other types get an error without a request. Job ids
 * are checked or escaped before a path is built from them. An Ok from a cancel says nothing about
 * how the job ended; only the query tells that.
 */
#include "providers/generation/cancel/provider_cancel.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>

#include "base/kernel/text.h"
#include "providers/generation/transport/http.h"
#include "providers/protocol/url_escape.h"
#include "system/channelurl/join.h"
#include "system/outbound/header_rules.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

bool IsArkVideo(std::string_view interface_type) {
  return interface_type == "volcengine-ark-video" ||
         interface_type == "volcengine-ark-agent-plan-video";
}

// The id is escaped as one segment, so a slash inside it cannot open a new path level: "cgt-1/x"
// becomes "cgt-1%2Fx".
std::string ArkTaskPath(std::string_view id) {
  return "/contents/generations/tasks/" + protocol::PathSegmentEscape(id);
}

// The match is exact and case-sensitive. "Cancelled" or a word not listed reads as pending, which
// keeps the job open instead of settling it on a guess.
std::string ManagedState(std::string_view word) {
  if (word == "failed") return "failed";
  if (word == "cancelled") return "confirmed";
  if (word == "completed") return "succeeded";
  return "pending";
}

// The code's plain text: 1 as "1", 1.0 as "1.0", a string as it is.
std::string GeminiCodeText(const json::value& code) {
  if (code.is_string()) return std::string(code.as_string());
  if (code.is_int64()) return std::to_string(code.as_int64());
  if (code.is_uint64()) return std::to_string(code.as_uint64());
  if (code.is_double()) {
    double d = code.as_double();
    // Whole doubles are printed with one decimal, so 1.0 gives "1.0", a form GeminiState accepts
    // as the cancel code. The 1e15 bound keeps huge values out of this fixed notation.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
      return fmt::format("{:.1f}", d);
    return fmt::format("{}", d);
  }
  if (code.is_null()) return "";
  return json::serialize(code);
}

ProviderCancellationState GeminiState(const json::value& reply) {
  const json::object* op = reply.if_object();
  const json::value* done = op ? op->if_contains("done") : nullptr;
  // Only the boolean true ends an operation; a missing flag or the string "true" still reads as
  // running.
  if (done == nullptr || !done->is_bool() || !done->as_bool()) return {"pending", "running"};
  const json::value* error = op->if_contains("error");
  // A finished operation fails only through an error object, so an error given as plain text still
  // counts as succeeded.
  if (error == nullptr || !error->is_object()) return {"succeeded", "succeeded"};
  const json::object& e = error->as_object();
  std::string code;
  if (const json::value* c = e.if_contains("code")) code = Trim(GeminiCodeText(*c));
  std::string message;
  if (const json::value* m = e.if_contains("message"); m && m->is_string())
    message = ToLowerAscii(std::string_view(m->as_string()));
  // Code 1 is CANCELLED among the gRPC status codes. The lower-cased message is searched too, so
  // code 13 with "Operation CANCELLED" is also confirmed.
  if (code == "1" || code == "1.0" || message.find("cancel") != std::string::npos)
    return {"confirmed", "cancelled"};
  return {"failed", message.empty() ? "failed" : message};
}

ProviderCancellationState ArkState(const json::value& reply) {
  const json::object* task = reply.if_object();
  if (task != nullptr) {
    // A data object replaces the outer one entirely: {"data":{},"status":"running"} ends as
    // pending with "unknown", because the outer status is no longer read.
    if (const json::value* data = task->if_contains("data"); data && data->is_object())
      task = &data->as_object();
  }
  std::string status;
  if (task != nullptr) {
    if (const json::value* s = task->if_contains("status"); s && s->is_string())
      status = ToLowerAscii(Trim(std::string_view(s->as_string())));
  }
  if (status == "failed" || status == "expired") return {"failed", status};
  if (status == "queued" || status == "pending" || status == "running" || status == "processing")
    return {"pending", status};
  if (status == "canceled" || status == "cancelled") return {"confirmed", status};
  if (status == "completed" || status == "succeeded") return {"succeeded", status};
  // A status not listed above stays pending but keeps its own word, so the caller asks again
  // instead of closing the job.
  return {"pending", status.empty() ? "unknown" : status};
}

}  // namespace

bool IsManagedEraseModel(std::string_view model_id) {
  std::string id = Trim(model_id);
  return id == "video-subtitle-erase" || id == "video-subtitle-erase-mega" ||
         id == "video-watermark-erase" || id == "video-privacy-protect";
}

bool IsManagedUpscaleModel(std::string_view model_id) {
  return model_id == "topaz-proteus" || model_id == "topaz-wonder-3.5" ||
         model_id == "topaz-standard-v2" || model_id == "topaz-starlight-fast-2";
}

zolvex::Result<std::string> GeminiOperationPath(std::string_view name) {
  std::string trimmed = Trim(name);
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return Fail(kErrNoUsableJobID);
  // The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the test against 0x20.
  for (unsigned char c : rest) {
    if (c == '?' || c == '#' || c == '\\' || c < 0x20 || c == 0x7f) return Fail(kErrNoUsableJobID);
  }
  size_t start = 0;
  // For "ops/.." the segments start at 0 and 4, and the second is refused. Empty segments, as in
  // "a//b", pass.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    if (segment == "." || segment == "..") return Fail(kErrNoUsableJobID);
    start = end + 1;
  }
  return "/" + std::string(rest);
}

Status CancelProviderTask(const Context& ctx, std::string_view job_id, const Config& config,
                          const ManagedMediaControl* managed) {
  if (IsManagedEraseModel(config.model) || IsManagedUpscaleModel(config.model)) {
    if (managed == nullptr) return Fail(kErrManagedMediaControlUnavailable);
    if (IsManagedEraseModel(config.model)) return managed->CancelSubtitleErase(ctx, job_id, config);
    return managed->CancelUpscale(ctx, job_id, config);
  }
  if (config.interface_type == "gemini-veo") {
    ZX_ASSIGN_OR_RETURN(std::string path, GeminiOperationPath(job_id));
    // The suffix joins a name that has already passed the check. The reply's content is dropped,
    // since the outcome is read by a later query.
    ZX_ASSIGN_OR_RETURN(json::value reply,
                        PostGeminiJSON(ctx, path + ":cancel", json::object{}, config));
    (void)reply;
    return Ok();
  }
  if (IsArkVideo(config.interface_type)) {
    std::string id = Trim(job_id);
    // A blank id would leave the DELETE aimed at the task collection itself instead of one task.
    if (id.empty()) return Fail(kErrNoUsableJobID);
    return DeleteProviderTask(ctx, ArkTaskPath(id), config);
  }
  return Fail(kErrCancelUnsupported);
}

Status DeleteProviderTask(const Context& ctx, std::string_view path, const Config& config) {
  ZX_ASSIGN_OR_RETURN(ProviderRequest request,
                      NewJSONRequest(ctx, "DELETE", channelurl::Join(config.base_url, path, "/v1"),
                                     nullptr, config));
  // The key goes out as a bearer token whatever config.api_format says.
  request.http.headers.Set("Authorization", "Bearer " + config.api_key);
  request.http.secret_headers.push_back("Authorization");
  outbound::ApplyOutboundHeaders(&request.http, config.headers);
  ZX_ASSIGN_OR_RETURN(BinaryReply reply, DoBinary(std::move(request)));
  if (Trim(reply.body).empty()) return Ok();
  // With the error code, malformed JSON is reported here instead of thrown. The value is not
  // inspected: "null" is a success, while an HTML page is not.
  boost::system::error_code ec;
  json::value parsed = json::parse(reply.body, ec);
  (void)parsed;
  if (ec) return Fail(kErrCancelReplyUnrecognised);
  return Ok();
}

zolvex::Result<ProviderCancellationState> QueryProviderCancellation(
    const Context& ctx, std::string_view job_id, const Config& config,
    const ManagedMediaControl* managed) {
  if (IsManagedEraseModel(config.model) || IsManagedUpscaleModel(config.model)) {
    if (managed == nullptr) return Fail(kErrManagedMediaControlUnavailable);
    zolvex::Result<std::string> word = IsManagedEraseModel(config.model)
                                           ? managed->QuerySubtitleEraseStatus(ctx, job_id, config)
                                           : managed->QueryUpscaleStatus(ctx, job_id, config);
    if (!word) return Fail(word.error());
    // The raw word travels beside the mapped state, so a word that fell back to pending can still
    // be seen.
    return ProviderCancellationState{ManagedState(*word), *word};
  }
  if (config.interface_type == "gemini-veo") {
    ZX_ASSIGN_OR_RETURN(std::string path, GeminiOperationPath(job_id));
    ZX_ASSIGN_OR_RETURN(json::value reply, GetGeminiJSON(ctx, path, config, JSONTarget::kAny));
    return GeminiState(reply);
  }
  if (IsArkVideo(config.interface_type)) {
    std::string id = Trim(job_id);
    if (id.empty()) return Fail(kErrNoUsableJobID);
    ZX_ASSIGN_OR_RETURN(json::value reply, GetJSON(ctx, ArkTaskPath(id), config, JSONTarget::kAny));
    return ArkState(reply);
  }
  return Fail(kErrCancelQueryUnsupported);
}

}  // namespace zolvex::generation
