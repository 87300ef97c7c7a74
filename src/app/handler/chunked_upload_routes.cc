/*
 * Carries a file to the resource library in pieces, through the service's uploads port. The start
 * request returns an upload id with the chunk size and count; the client puts that id in the path
 * of each chunk, and ends with either the complete or the cancel request. Every handler settles
 * the user first and passes the user's id along with the upload id. Failures of the port go out
 * through the common service error answer.
 */
#include <boost/json.hpp>
#include <chrono>

#include "app/handler/request_context.h"
#include "app/handler/resource_routes.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

constexpr char kBadChunkIndex[] = "非法的分片序号";

void UploadsUnavailable(http::Request& r, http::ResponseWriter& w) {
  http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
}

// "received" lists the chunk indexes the session already holds, so a client can send just the
// others.
bj::value SessionJson(const resource::ChunkedUploadSessionInfo& info) {
  bj::array received;
  for (int64_t i : info.received) received.push_back(i);
  return bj::object{{"uploadId", info.upload_id},
                    {"chunkSize", info.chunk_size},
                    {"chunkCount", info.chunk_count},
                    {"received", std::move(received)}};
}

// Stops at the first field that does not bind, and the start handler answers 400 with that error.
Result<resource::ChunkedUploadStart> BindStart(const bj::object& o) {
  resource::ChunkedUploadStart s;
  ZX_RETURN_IF_ERROR(BindText(o, "fileName", &s.file_name));
  ZX_RETURN_IF_ERROR(BindText(o, "kind", &s.kind));
  ZX_RETURN_IF_ERROR(BindText(o, "idempotencyKey", &s.idempotency_key));
  ZX_RETURN_IF_ERROR(BindInt(o, "size", &s.size));
  // Bound as 64-bit values with 32-bit limits before the casts below. Without the limits
  // 4294967297 would silently become a width of 1.
  int64_t width = 0, height = 0;
  ZX_RETURN_IF_ERROR(BindInt(o, "width", &width, INT32_MIN, INT32_MAX));
  ZX_RETURN_IF_ERROR(BindInt(o, "height", &height, INT32_MIN, INT32_MAX));
  s.width = static_cast<int>(width);
  s.height = static_cast<int>(height);
  ZX_RETURN_IF_ERROR(BindInt(o, "durationMs", &s.duration_ms));
  return s;
}

}  // namespace

void RegisterChunkedUploadRoutes(http::Group& api, const Services* service) {
  // Without the service the group's paths answer "unavailable" below.
  if (service == nullptr || service->uploads == nullptr) return;
  api.Post("/resources/uploads", [service](http::Request& r, http::ResponseWriter& w) {
    platform::RuntimePolicySetting policy;
    auto user = ResourceUploadUser(r, w, *service, &policy);
    if (!user) return;
    auto object = ReadJsonObjectBody(r, kChunkStartBodyLimit);
    if (!object) return http::Fail(r, w, 400, &object.error());
    auto start = BindStart(*object);
    if (!start) return http::Fail(r, w, 400, &start.error());
    // A key in the body wins; the header is used only when that key is missing or blank.
    if (Trim(start->idempotency_key).empty()) {
      start->idempotency_key = r.Header("X-Idempotency-Key");
    }
    // The port is read again through the service pointer on each request, because the check at
    // registration only covers that moment.
    if (service->uploads == nullptr) return UploadsUnavailable(r, w);
    auto info = service->uploads->StartChunkedUpload(user->id, *start);
    if (!info) return http::FailService(r, w, info.error());
    http::Ok(r, w, SessionJson(*info));
  });
  api.Put("/resources/uploads/:id/chunks/:index",
          [service](http::Request& r, http::ResponseWriter& w) {
            auto user = ActingUser(r, w, *service);
            if (!user) return;
            // Only the form of the number is checked here; the index is not compared with the
            // session's chunk count in this handler.
            auto index = ParseDecimalInt(r.Param("index"));
            if (!index)
              return http::WriteFailure(r, w, 400, 400, "invalid_argument", kBadChunkIndex);
            // The chunk is passed on as a reader with a size cap, not read into memory first. It
            // lives on this handler's stack, so the put must finish with it before returning.
            CappedRequestBody body(r, kChunkBodyLimit, /*judge_announced=*/false);
            if (service->uploads == nullptr) return UploadsUnavailable(r, w);
            auto put = service->uploads->PutChunkedUpload(user->id, r.Param("id"), *index, &body);
            if (!put) return http::FailService(r, w, put.error());
            http::Ok(r, w, bj::object{{"index", *index}});
          });
  api.Delete("/resources/uploads/:id", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    if (!user) return;
    if (service->uploads == nullptr) return UploadsUnavailable(r, w);
    if (Status gone = service->uploads->CancelChunkedUpload(user->id, r.Param("id")); !gone) {
      return http::FailService(r, w, gone.error());
    }
    http::Ok(r, w, bj::object{{"cancelled", true}});
  });
  api.Post("/resources/uploads/:id/complete", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    if (!user) return;
    if (service->uploads == nullptr) return UploadsUnavailable(r, w);
    auto done = service->uploads->CompleteChunkedUpload(user->id, r.Param("id"));
    // A failed completion answers with the port's own error; only success returns the finished
    // resource.
    if (!done) return http::FailService(r, w, done.error());
    http::Ok(r, w, bj::object{{"resource", bj::value_from(*done)}});
  });
}

}  // namespace zolvex::handler
