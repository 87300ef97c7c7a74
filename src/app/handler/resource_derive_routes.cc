/*
 * Answers the two POST routes that make new resources out of a stored video. Both handlers follow
 * one sequence: DeriveUser settles whether the request is still alive, who is asking and whether
 * the budget allows it; the store then works under the request's context; and the result becomes
 * JSON or goes to WriteDeriveFailure. DeriveUser has already written the refusal when it returns
 * nothing, so the handler just returns.
 */
#include "app/handler/resource_derive_routes.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "app/handler/request_context.h"
#include "app/handler/resource_routes.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "media/mediatools/errors.h"
#include "media/mediatools/redact.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

constexpr char kFrameBodyMessage[] = "请填写有效的截帧参数";

struct FrameRequest {
  std::string preset;
  std::vector<int64_t> times_ms;
};

// Checks the shape of the body alone. An empty list, too many times or an unknown preset is passed
// on as it is, for the store to judge.
Result<FrameRequest> ReadFrameRequest(http::Request& r) {
  ZX_ASSIGN_OR_RETURN(auto o, ReadJsonObjectBody(r, kFrameRequestBodyLimit));
  FrameRequest out;
  ZX_RETURN_IF_ERROR(BindText(o, "preset", &out.preset));
  const bj::value* times = JsonFind(o, "timesMs");
  // Absent and null both mean that no times were given, so a body with just a preset is accepted.
  if (times == nullptr || times->is_null()) return out;
  if (!times->is_array()) return Fail("JSON member \"timesMs\" must be a list");
  for (const auto& t : times->get_array()) {
    // A number written with a fraction is refused, 1.0 as well as 1.5, because it is parsed as a
    // double; so is one above INT64_MAX, which is held as unsigned.
    if (!t.is_int64()) return Fail("JSON member \"timesMs\" must hold integers");
    out.times_ms.push_back(t.get_int64());
  }
  return out;
}

bj::object FramesJson(const asset::ExtractVideoFramesResult& result) {
  bj::array frames;
  for (const auto& f : result.frames) {
    frames.push_back(bj::object{{"timeMs", f.time_ms}, {"resource", bj::value_from(f.resource)}});
  }
  bj::object out{{"frames", std::move(frames)}};
  // Left out when no frame failed, so a client can test for the member. A partly failed request
  // still answers 200, with both lists.
  if (!result.failures.empty()) {
    bj::array failures;
    for (const auto& f : result.failures) {
      failures.push_back(bj::object{{"timeMs", f.time_ms}, {"reason", f.reason}});
    }
    out["failures"] = std::move(failures);
  }
  // A duration of 0 is left out of the answer instead of being sent as a length.
  if (result.duration_ms != 0) out["durationMs"] = result.duration_ms;
  return out;
}

bj::object SeparatedJson(const asset::SeparateVideoAudioResult& result) {
  bj::object out{{"audio", bj::value_from(result.audio)},
                 {"mutedVideo", bj::value_from(result.muted_video)}};
  if (result.duration_ms != 0) out["durationMs"] = result.duration_ms;
  return out;
}

// The prologue of both routes: an ended request is answered at once, then
// the user, the policy and the upload budget the derivations share.
std::optional<model::User> DeriveUser(http::Request& r, http::ResponseWriter& w,
                                      const Services& service) {
  // Comes before the user and the budget, so a request that has already ended costs no read and
  // uses up none of the minute's count.
  if (r.ctx.Done()) {
    WriteDeriveFailure(r, w, r.ctx.Err().error());
    return std::nullopt;
  }
  // ResourceUploadUser needs a place for the policy; nothing here reads it afterwards.
  platform::RuntimePolicySetting policy;
  return ResourceUploadUser(r, w, service, &policy);
}

}  // namespace

void WriteDeriveFailure(http::Request& r, http::ResponseWriter& w, const Error& error) {
  // A cancellation caused by a deadline carries both identities; the
  // deadline is what the user should hear about.
  if (error.Is(kErrDeadlineExceeded)) {
    return http::WriteFailure(r, w, 408, 408, "timeout", "媒体处理超时，请稍后重试");
  }
  if (error.Is(kErrCanceled)) {
    return http::WriteFailure(r, w, 499, 499, "request_cancelled", "媒体处理已取消");
  }
  // The diagnosis sits in the app error's cause. Its text goes to the log redacted, while the
  // client gets the app error's own message from FailService below.
  if (const AppError* app = FindAppError(error);
      app != nullptr && app->cause &&
      app->cause->As<mediatools::MediaToolDiagnostic>() != nullptr) {
    ProcessLogger("handler").Warn(fmt::format(
        "resource media derive failed: method={} route={} status={} reason={} detail={}", r.method,
        r.route, app->status, app->reason,
        mediatools::RedactDiagnosticText(app->cause->Text(), {})));
  }
  http::FailService(r, w, error);
}

void RegisterResourceDeriveRoutes(http::Group& api, const Services* service) {
  // Without the service the group's paths answer "unavailable" below.
  if (service == nullptr || service->assets == nullptr) return;
  // The lambda holds the bare pointer, so the record has to outlive the routes registered here.
  api.Post("/resources/:id/frames", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = DeriveUser(r, w, *service);
    if (!user) return;
    auto request = ReadFrameRequest(r);
    // A failed read gets this one message, an oversized body included; the detailed text from
    // ReadFrameRequest is not sent.
    if (!request) return http::WriteFailure(r, w, 400, 400, "invalid_argument", kFrameBodyMessage);
    // The store is taken from the record on each request and not captured at registration, hence
    // the second null check.
    asset::Service* store = service->assets;
    if (store == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    // With a key that was used before, the store answers with the frames it already made; without
    // a key a call makes new ones.
    auto result =
        store->ExtractVideoFrames(r.ctx, user->id, r.Param("id"), r.Header("X-Idempotency-Key"),
                                  request->preset, request->times_ms);
    if (!result) return WriteDeriveFailure(r, w, result.error());
    http::Ok(r, w, FramesJson(*result));
  });
  // Reads no body: the path and the idempotency header are the whole request.
  api.Post("/resources/:id/separate-audio", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = DeriveUser(r, w, *service);
    if (!user) return;
    asset::Service* store = service->assets;
    if (store == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    auto result =
        store->SeparateVideoAudio(r.ctx, user->id, r.Param("id"), r.Header("X-Idempotency-Key"));
    if (!result) return WriteDeriveFailure(r, w, result.error());
    http::Ok(r, w, SeparatedJson(*result));
  });
}

}  // namespace zolvex::handler
