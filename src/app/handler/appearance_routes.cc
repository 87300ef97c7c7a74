/*
 * Registers HTTP handlers that answer public appearance requests and diagnostics requests for an
 * acting user. The appearance routes read the settings or stream one slot's asset, and need no
 * acting user. The diagnostics routes settle the user first, then read a size-limited JSON body,
 * and only then look up the diagnostics service through the request. Handlers keep the raw
 * services pointer given at registration, so the object behind it must outlive the routes. A null
 * pointer is accepted and turns each request into a 503 answer.
 */
#include "app/handler/appearance_routes.h"

#include <boost/json.hpp>
#include <memory>
#include <span>

#include "app/handler/file_body_reader.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "library/appearance/service.h"
#include "library/asset/service.h"
#include "system/http/envelope.h"
#include "system/http/media_headers.h"
#include "system/http/serve_content.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

constexpr int64_t kEnvironmentBodyLimit = 1024;
// This comes to 4,194,304 bytes and covers preview as well as export, since both run the same
// handler body.
constexpr int64_t kExportBodyLimit = 4 * 1024 * 1024;

void AnswerUnavailable(http::Request& r, http::ResponseWriter& w) {
  http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
}

// A file name in double quotes with backslash escapes, as a header value.
std::string QuotedFileName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    // The cast matters where char is signed: a UTF-8 byte such as 0xE4 would compare as negative
    // and be dropped along with the control characters. Dropping CR and LF keeps the name from
    // ending the header line early.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void ServeAppearanceAsset(http::Request& r, http::ResponseWriter& w, const Services& services) {
  asset::OwnedRangeReader read;
  // Without an asset service the reader stays default-constructed, and OpenAsset is still called
  // with it.
  if (services.assets != nullptr) {
    read = [assets = services.assets](std::string_view user_id, const model::Resource* row,
                                      std::string_view range) {
      return assets->OpenOwnedRange(user_id, row, range);
    };
  }
  auto stream = services.appearance->OpenAsset(r.Param("slot"), r.Header("Range"), read);
  if (!stream) return http::FailService(r, w, stream.error());
  // The file is closed however the answer ends.
  std::unique_ptr<asset::Body> body = std::move(stream->body);
  // Declared after body, so it is destroyed first and Close runs while the object still exists. It
  // only borrows the pointer; moving body elsewhere before the function returns would break that
  // order.
  struct Closer {
    asset::Body* body;
    ~Closer() {
      if (body != nullptr) body->Close();
    }
  } closer{body.get()};
  auto v = r.Query("v");
  // A non-empty v marks the URL as versioned: "?v=7" lets caches keep the answer for 31536000
  // seconds, which is 365 days, without asking again. With "?v=" or no v, a cache may store the
  // file but must revalidate it before reuse.
  w.Header().Set("Cache-Control",
                 v && !v->empty() ? "public, max-age=31536000, immutable" : "public, no-cache");
  w.Header().Set("Accept-Ranges", "bytes");
  w.Header().Set("Referrer-Policy", "no-referrer");
  if (!stream->content_range.empty()) w.Header().Set("Content-Range", stream->content_range);
  const std::string& mime = stream->resource.mime_type;
  std::string type = mime.empty() ? "application/octet-stream" : mime;
  w.Header().Set("Content-Type", type);
  // Branding files are shown, never run.
  http::SetStoredMediaHeaders(w.Header(), type);
  // The whole stored file goes through the file server, so a page that
  // already holds it is answered 304 from its modification time.
  asset::FileBody* file = body ? body->File() : nullptr;
  // All four conditions are needed: an open file, status 200, no Content-Range, and the local
  // provider. A partial answer, say status 206 for a requested range, falls through to the copy
  // loop, which sends the bytes and length already chosen by OpenAsset.
  if (file != nullptr && stream->status_code == 200 && stream->content_range.empty() &&
      stream->resource.provider == model::kStorageProviderLocal) {
    auto size = file->Size();
    if (!size) return http::FailService(r, w, size.error());
    FileBodyReader reader(*file);
    http::ContentFacts facts;
    facts.size = *size;
    facts.last_modified = stream->resource.updated_at;
    return http::ServeContent(r, w, reader, facts);
  }
  // A negative length means the size is unknown, so no header is sent; zero is a real length and
  // is announced.
  if (stream->content_length >= 0) {
    w.Header().Set("Content-Length", std::to_string(stream->content_length));
  }
  // Headers have to be complete by this point, because the status line goes out ahead of the body.
  w.WriteHeader(stream->status_code);
  if (!body) return;
  char buf[32 * 1024];
  for (;;) {
    auto n = body->Read(std::span<char>(buf, sizeof buf));
    // A read error and the end of the data both stop the copy. The status has already been set, so
    // a late error can no longer become a failure answer.
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf, *n))) return;
  }
}

// Takes the service from the request's own Services, not from the pointer captured at
// registration, so it can be null even when that pointer is not. Callers check the result before
// use.
DiagnosticsService* RequestDiagnostics(const http::Request& r) {
  const Services* deps = ServicesOf(r);
  return deps != nullptr ? deps->diagnostics.get() : nullptr;
}

}  // namespace

void RegisterDesktopAppearanceRoutes(http::Group& api, const Services* services) {
  api.Get("/public/appearance", [services](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr || services->appearance == nullptr) return AnswerUnavailable(r, w);
    auto setting = services->appearance->Public();
    if (!setting) return http::FailService(r, w, setting.error());
    w.Header().Set("Cache-Control", "no-store");
    http::Ok(r, w, bj::object{{"appearance", *setting}});
  });
  api.Get("/public/appearance/assets/:slot", [services](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr || services->appearance == nullptr) return AnswerUnavailable(r, w);
    ServeAppearanceAsset(r, w, *services);
  });
}

void RegisterDiagnosticsRoutes(http::Group& api, const Services* services) {
  api.Post("/diagnostics/environment", [services](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr) return AnswerUnavailable(r, w);
    auto user = ActingUser(r, w, *services);
    // The handler adds no answer here, as ActingUser was handed the response. Checking before
    // ReadBody means a request without a user never has its body read.
    if (!user) return;
    auto body = r.ReadBody(kEnvironmentBodyLimit);
    if (!body) return http::Fail(r, w, 400, &body.error());
    auto parsed = ParseJsonObject(*body);
    if (!parsed) return http::Fail(r, w, 400, &parsed.error());
    const bj::value* repair = parsed->if_contains("repair");
    // A missing or null repair counts as false. Other types are refused instead of converted, so
    // {"repair": 1} and {"repair": "true"} both get 400.
    if (repair != nullptr && !repair->is_bool() && !repair->is_null()) {
      return http::Fail(r, w, 400, std::string_view("repair 必须是布尔值"));
    }
    DiagnosticsService* diagnostics = RequestDiagnostics(r);
    if (diagnostics == nullptr) return AnswerUnavailable(r, w);
    // Set before Inspect runs, so a failure report carries the same caching rule as a successful
    // one.
    w.Header().Set("Cache-Control", "private, no-store");
    auto report =
        diagnostics->Inspect(r.ctx, repair != nullptr && repair->is_bool() && repair->get_bool());
    if (!report) return http::FailService(r, w, report.error());
    http::Ok(r, w, *report);
  });
  // Builds the handler for both routes, with download choosing between a JSON preview and a zip
  // attachment. The inner lambda copies services and download, so it stays valid after this local
  // factory is gone.
  auto export_like = [services](bool download) {
    return [services, download](http::Request& r, http::ResponseWriter& w) {
      if (services == nullptr) return AnswerUnavailable(r, w);
      auto user = ActingUser(r, w, *services);
      if (!user) return;
      auto body = r.ReadBody(kExportBodyLimit);
      if (!body) return http::Fail(r, w, 400, &body.error());
      auto request = ParseJsonObject(*body);
      if (!request) return http::Fail(r, w, 400, &request.error());
      DiagnosticsService* diagnostics = RequestDiagnostics(r);
      if (diagnostics == nullptr) return AnswerUnavailable(r, w);
      if (!download) {
        auto preview = diagnostics->Preview(*user, *request);
        if (!preview) return http::FailService(r, w, preview.error());
        return http::Ok(r, w, *preview);
      }
      auto bundle = diagnostics->Export(*user, *request);
      // Failure is answered before any attachment header is set, so an error is not presented to
      // the client as a zip download.
      if (!bundle) return http::FailService(r, w, bundle.error());
      w.Header().Set("Cache-Control", "private, no-store");
      w.Header().Set("Content-Disposition",
                     "attachment; filename=" + QuotedFileName(bundle->file_name));
      w.Header().Set("X-Diagnostic-Bundle-ID", bundle->id);
      w.Header().Set("X-Diagnostic-Schema-Version", "3");
      w.Header().Set("Content-Type", "application/zip");
      w.WriteHeader(200);
      w.Write(bundle->bytes);
    };
  };
  api.Post("/diagnostics/preview", export_like(false));
  api.Post("/diagnostics/export", export_like(true));
}

}  // namespace zolvex::handler
