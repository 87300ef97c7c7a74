/*
 * Serves a user's stored resources: upload, records, storage usage, playback copies, media tickets
 * and the bytes themselves. Handlers open with ActingUser, or with ResourceUploadUser where the
 * upload budget applies, and pass that user's id on, so what they find is tied to the user. Bytes
 * leave in two ways: the file route sends the stored file with validators and ranges, while the
 * asset route picks a variant and holds originals and playback copies to kAssetClampBytes. Once
 * the head is out no error can be answered, so lookups and checks come before it.
 */
#include "app/handler/resource_routes.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>

#include "app/handler/file_body_reader.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/media_types.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/platform/media_type.h"
#include "base/platform/multipart.h"
#include "library/asset/file_store.h"
#include "library/asset/preview.h"
#include "library/asset/upload_spool.h"
#include "library/resource/task_quota.h"
#include "store/repository/core/repository.h"
#include "system/http/envelope.h"
#include "system/http/media_headers.h"
#include "system/http/serve_content.h"
#include "workbench/canvas/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

void UnavailableHere(http::Request& r, http::ResponseWriter& w) {
  http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
}

constexpr int64_t kStorageUsageBodyLimit = 4096;
constexpr int64_t kTicketBodyLimit = 4096;
// Form values beside the file are small numbers and words.
constexpr size_t kFormValueLimit = 64 * 1024;
constexpr char kMissingResource[] = "资源不存在";
constexpr char kMissingFile[] = "本地媒体文件不存在或已丢失";

bj::value ResourceJson(const model::Resource& r) { return bj::value_from(r); }

void FailInvalid(http::Request& r, http::ResponseWriter& w, std::string_view message) {
  http::WriteFailure(r, w, 400, 400, "invalid_argument", message);
}

// A blank type becomes the generic one, so the header is not sent empty; any other text keeps its
// case and parameters.
std::string OrOctetStream(std::string_view mime) {
  std::string t = Trim(mime);
  return t.empty() ? "application/octet-stream" : t;
}

// Lets the range sender read a playback copy at an offset. It borrows the file, so the stream that
// owns the copy has to outlive the reader.
class CopyFileReader final : public http::SeekableReader {
 public:
  explicit CopyFileReader(const playback::CopyFile& file) : file_(file) {}
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
    return file_.ReadAt(out.data(), out.size(), offset);
  }

 private:
  const playback::CopyFile& file_;
};

// Writes a body as it reads; a read failure after the head is sent can
// only end the answer.
void StreamBody(http::ResponseWriter& w, asset::Body& body, const Context& ctx) {
  // One block serves the whole body, and the context is looked at between blocks, so an ended
  // request stops after one more block at most instead of running to the end of a large file.
  std::vector<char> block(256 * 1024);
  while (!ctx.Done()) {
    auto n = body.Read(std::span<char>(block.data(), block.size()));
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(block.data(), *n))) return;
  }
}

bool IsNotFoundError(const Error& e) { return e.Is(repository::kErrNotFound); }

// A resource the user does not have is their mistake, said as the file
// route says it; any other failure is the service's.
void FailResourceLookup(http::Request& r, http::ResponseWriter& w, const Error& e) {
  // An AppError brings its own status and message, so it goes to FailService even when a missing
  // row lies behind it.
  if (FindAppError(e) == nullptr && IsNotFoundError(e)) {
    // The real error text goes to the log while the client reads a fixed sentence.
    http::LogRefusalDetail(r, 404, e.Text());
    return http::WriteFailure(r, w, 404, 404, "not_found", kMissingResource);
  }
  http::FailService(r, w, e);
}

// ---- the file route ----

void ServeResourceFile(http::Request& r, http::ResponseWriter& w, const Services* service) {
  auto user = ActingUser(r, w, *service);
  if (!user) return;
  asset::Service* store = service->assets;
  if (store == nullptr) return FailInvalid(r, w, kMissingResource);
  std::string id = r.Param("id");
  // The row read here decides the tag and whether a playback copy is worth asking for, before a
  // file is opened.
  auto delivery = store->PrepareDelivery(user->id, id, {});
  if (!delivery) return http::FailService(r, w, delivery.error());
  model::Resource served = delivery->resource;
  // Taken from the row before served is replaced below, because the copy's tag is derived from the
  // original's.
  std::string etag = ResourceResponseETag(served);

  std::optional<playback::ResourceStream> copy;
  // If one of these does not hold, the request is not refused but gets the original.
  if (r.Query("variant").value_or("") == "playback" && playback::HasReadyCopy(served) &&
      service->playback != nullptr) {
    auto opened = service->playback->OpenCopyOrOriginal(user->id, id);
    if (!opened) return http::FailService(r, w, opened.error());
    copy = std::move(*opened);
    // An empty optional is not a failure: there is no copy to send, and the original is opened
    // below.
    if (copy) {
      served = copy->resource;
      // The copy's bytes differ from the original's, so it needs its own tag; otherwise a browser
      // holding one could be told 304 for the other. Building on the original's tag makes both
      // change together.
      etag = PlaybackETag(etag);
    }
  }

  std::optional<asset::ResourceStream> stream;
  if (!copy) {
    // The whole file is opened; ranges and validators are the file
    // server's, which also reads several ranges and If-Modified-Since.
    auto opened = store->OpenRange(user->id, id, "");
    if (!opened) return http::FailService(r, w, opened.error());
    stream = std::move(*opened);
    // The type and kind sent below should belong to the row whose file was opened, so it replaces
    // the one read earlier.
    served = stream->resource;
  }

  std::string mime = OrOctetStream(served.mime_type);
  auto& h = w.Header();
  // Images may be reused for 2592000 seconds, which is 30 days, without asking. Other media must
  // be checked against the tag on each use, and private keeps both out of shared caches.
  h.Set("Cache-Control", ToLowerAscii(mime).starts_with("image/")
                             ? "private, max-age=2592000, stale-while-revalidate=86400"
                             : "private, no-cache");
  h.Set("Accept-Ranges", "bytes");
  http::SetStoredMediaHeaders(h, mime, served.kind);
  h.Set("Content-Type", mime);

  http::ContentFacts facts;
  facts.etag = etag;
  facts.last_modified = served.updated_at;
  if (copy) {
    // The reader borrows the body of copy, which lives until this function returns.
    CopyFileReader reader(*copy->body);
    facts.size = copy->content_length;
    return http::ServeContent(r, w, reader, facts);
  }
  asset::FileBody* file = stream->body ? stream->body->File() : nullptr;
  // Reading at an offset needs an open file, and the row must name local storage; a stream without
  // a body also falls through to the plain path.
  if (file != nullptr && served.provider == model::kStorageProviderLocal) {
    // Asked of the open file and not of the row, so the announced length is that of the bytes that
    // will be read.
    auto size = file->Size();
    if (!size) return http::FailService(r, w, size.error());
    FileBodyReader reader(*file);
    facts.size = *size;
    return http::ServeContent(r, w, reader, facts);
  }
  // A stream that cannot seek goes out as it is.
  h.Set("ETag", etag);
  // ServeContent is given the tag in the two branches above; here the check is made by hand, after
  // the ETag header is set, since a 304 should carry the tag as well.
  if (http::IfNoneMatchFinds(r.Header("If-None-Match"), etag)) return w.WriteHeader(304);
  if (!stream->content_range.empty()) h.Set("Content-Range", stream->content_range);
  h.Set("Content-Length", std::to_string(stream->content_length));
  w.WriteHeader(stream->status_code);
  if (stream->body) StreamBody(w, *stream->body, r.ctx);
}

// ---- whole-file upload ----

struct UploadForm {
  std::optional<asset::UploadPart> file;
  std::map<std::string, std::string> values;  // the first of each name
};

// The part being read, as the body the spool copies.
class FormPartBody final : public asset::Body {
 public:
  // Reads the reader's current part, so the body must be used up before the form loop moves on to
  // the next one.
  explicit FormPartBody(platform::MultipartReader& reader) : reader_(reader) {}
  Result<size_t> Read(std::span<char> out) override {
    return reader_.ReadPart(out.data(), out.size());
  }

 private:
  platform::MultipartReader& reader_;
};

// Reads the whole form: the first "file" part goes to a spool file as it
// arrives (the values after it are still needed before storing), the
// other values stay in memory under their own cap.
Status ReadUploadForm(http::Request& r, int64_t limit, const std::string& data_dir,
                      UploadForm* form) {
  ZX_ASSIGN_OR_RETURN(std::string boundary, MultipartBoundary(r));
  // The cap covers the whole request, part headers and other values included, not the file alone.
  // UploadResource leaves 1 MB above the file limit for them.
  CappedRequestBody body(r, limit);
  platform::MultipartReader reader(body, boundary);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ZX_ASSIGN_OR_RETURN(auto part, reader.NextPart());
    if (!part) break;
    std::string name = part->FormName();
    // A part without a name is passed over unread, and NextPart then steps beyond it.
    if (name.empty()) continue;
    // A second file, or a file part without a file name, fails this test and is read as a plain
    // value below. There the 64 KiB cap applies, so a large second file fails the whole form.
    if (name == "file" && !part->FileName().empty() && !form->file) {
      FormPartBody source(reader);
      ZX_ASSIGN_OR_RETURN(form->file, asset::SpoolUploadPart(data_dir, source, part->FileName(),
                                                             part->Header("content-type")));
      continue;
    }
    std::string value;
    for (;;) {
      ZX_ASSIGN_OR_RETURN(size_t n, reader.ReadPart(buf.data(), buf.size()));
      if (n == 0) break;
      // Tested before the append, so a value does not grow beyond the cap even for a moment.
      if (value.size() + n > kFormValueLimit) return Fail("multipart: form value too large");
      value.append(buf.data(), n);
    }
    // emplace leaves an existing entry alone, so a repeated name does not replace the value read
    // first.
    form->values.emplace(name, std::move(value));
  }
  if (!form->file) return Fail("请选择要上传的文件");
  return Ok();
}

// A number that is missing, unreadable or out of range becomes 0, so a bad width does not fail the
// upload. The range is tested before the cast: as an int, 3000000000 gives 0 instead of wrapping
// to a negative.
template <class Int>
Int FormNumber(const UploadForm& form, const std::string& name) {
  auto it = form.values.find(name);
  if (it == form.values.end()) return 0;
  auto n = ParseDecimalInt(it->second);
  if (!n || *n < std::numeric_limits<Int>::min() || *n > std::numeric_limits<Int>::max()) return 0;
  return static_cast<Int>(*n);
}

void UploadResource(http::Request& r, http::ResponseWriter& w, const Services* service) {
  platform::RuntimePolicySetting policy;
  // Runs before the body is read, so an unknown user or a used-up budget does not cause a file to
  // be spooled.
  auto user = ResourceUploadUser(r, w, *service, &policy);
  if (!user) return;
  int64_t upload_mb = policy.resource.resource_upload_mb;
  // Megabytes turned into bytes with one to spare: a setting of 20 gives (20 + 1) << 20 =
  // 22020096. A setting above INT64_MAX >> 21 gets INT64_MAX instead, which keeps the shift from
  // overflowing, and a negative one ends at 0.
  int64_t limit =
      upload_mb > (INT64_MAX >> 21) ? INT64_MAX : std::max<int64_t>(0, (upload_mb + 1) << 20);
  asset::Service* store = service->assets;
  UploadForm form;
  if (auto read = ReadUploadForm(r, limit, store ? store->data_dir() : "", &form); !read) {
    // The message names the setting itself and not the limit with the extra megabyte: for 20 the
    // user reads 20MB.
    if (read.error().Is(http::kErrBodyTooLarge)) {
      return http::Fail(r, w, 400, fmt::format("单个上传文件必须小于 {}MB", upload_mb));
    }
    return http::Fail(r, w, 400, &read.error());
  }
  auto it = form.values.find("kind");
  std::string kind = it == form.values.end() ? "" : it->second;
  if (store == nullptr) return UnavailableHere(r, w);
  // The file is certain to be there: ReadUploadForm returns Ok only after it has spooled one.
  auto stored = store->UploadLocalResource(
      user->id, &*form.file, kind, FormNumber<int>(form, "width"), FormNumber<int>(form, "height"),
      FormNumber<int64_t>(form, "durationMs"), {r.Header("X-Idempotency-Key")});
  if (!stored) return http::FailService(r, w, stored.error());
  http::Ok(r, w, bj::object{{"resource", ResourceJson(*stored)}});
}

// ---- the asset reads ----

void ServePreviewFile(http::Request& r, http::ResponseWriter& w,
                      const Result<asset::PreviewResult>& result) {
  // Takes the store's Result as it is, so the poster and the preview share the error handling as
  // well as the sending.
  if (!result) return http::FailService(r, w, result.error());
  auto opened = asset::OpenPreviewFile(*result);
  if (!opened) {
    // A preview can be known to the store while its file is gone. That alone is a 404; another
    // failure to open is the service's.
    if (opened.error().HasErrno(ENOENT)) {
      return http::WriteFailure(r, w, 404, 404, "not_found", kMissingFile);
    }
    return http::FailService(r, w, opened.error());
  }
  asset::FileBody& file = **opened;
  auto size = file.Size();
  if (!size) return http::FailService(r, w, size.error());
  std::string mime = OrOctetStream(result->mime_type);
  auto& h = w.Header();
  // A result marked immutable may be kept for 31536000 seconds, one year, without asking again;
  // one that may still change is not stored at all.
  h.Set("Cache-Control", result->immutable ? "private, max-age=31536000, immutable" : "no-store");
  http::SetStoredMediaHeaders(h, mime);
  h.Set("Content-Type", mime);
  h.Set("Content-Length", std::to_string(*size));
  w.WriteHeader(200);
  // A HEAD answer announces the length it would carry: sent before the
  // handler ends, the announced length is the one that goes out.
  if (r.method == "HEAD") {
    w.Flush();
    return;
  }
  StreamBody(w, file, r.ctx);
}

// Content-Type and Content-Length are left to the callers, which set them once the range is
// settled: a 416 goes out without them.
void SetClampedHeaders(http::ResponseWriter& w, std::string_view mime, std::string_view kind) {
  auto& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Accept-Ranges", "bytes");
  http::SetStoredMediaHeaders(h, mime, kind);
}

// The playback copy, cut to the clamp the way the stored file is.
void ServeClampedCopy(http::Request& r, http::ResponseWriter& w, playback::ResourceStream& copy) {
  std::string mime = Trim(copy.resource.mime_type);
  // A copy without a recorded type is sent as MP4, so a player is not handed the generic type.
  if (mime.empty()) mime = "video/mp4";
  SetClampedHeaders(w, mime, "video");
  int64_t size = copy.content_length;
  auto& h = w.Header();
  // The star form gives the full size without a range, which tells the client what it may ask for
  // next.
  auto unsatisfiable = [&] {
    h.Set("Content-Range", fmt::format("bytes */{}", size));
    w.WriteHeader(416);
  };
  int64_t first = 0, length = size;
  int status = 200;
  // An empty result is handled as a request without a range.
  std::string range = asset::NormalizeSingleByteRange(r.Header("Range"));
  if (!range.empty()) {
    std::string clamped = asset::ClampByteRange(range, size, kAssetClampBytes);
    auto parsed = asset::ParseNormalizedByteRange(clamped, size);
    // Dropping the six characters of "bytes=" leaves the bare range, such as 0-1023, or 500- when
    // it has no end.
    std::string_view spec = std::string_view(clamped).substr(6);
    // A range the clamp could not resolve comes back uncut: only a full
    // "first-last" inside the copy is served.
    if (!parsed || spec.ends_with('-') || spec.starts_with('-')) return unsatisfiable();
    first = parsed->first;
    // Both ends are included, so 0-1023 is 1023 - 0 + 1 = 1024 bytes long.
    length = parsed->last - parsed->first + 1;
    status = 206;
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", parsed->first, parsed->last, size));
  } else if (size > kAssetClampBytes) {
    // A 200 would promise the whole copy, which the clamp does not allow, so a large copy asked
    // for without a range is refused and the client has to ask in pieces.
    return unsatisfiable();
  }
  h.Set("Content-Type", mime);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD") {
    w.Flush();
    return;
  }
  CopyFileReader reader(*copy.body);
  http::SendBodyRange(r, w, reader, first, length);
}

void ServeClamped(http::Request& r, http::ResponseWriter& w, const Services* service,
                  const model::User& user, bool playback) {
  asset::Service* store = service->assets;
  std::string id = r.Param("id");
  // Without a playback service, or when it finds no copy, the request goes on to the original
  // below.
  if (playback && service->playback != nullptr) {
    auto copy = service->playback->OpenCopyOrOriginal(user.id, id);
    if (!copy) return http::FailService(r, w, copy.error());
    if (*copy) return ServeClampedCopy(r, w, **copy);
  }
  // Here the store does the cutting and reports the outcome as a status and a Content-Range; this
  // function just puts them on the answer.
  auto stream = store->OpenClampedRange(user.id, id, r.Header("Range"), kAssetClampBytes);
  if (!stream) return http::FailService(r, w, stream.error());
  std::string mime = OrOctetStream(stream->resource.mime_type);
  SetClampedHeaders(w, mime, stream->resource.kind);
  auto& h = w.Header();
  if (!stream->content_range.empty()) h.Set("Content-Range", stream->content_range);
  // Sent after Content-Range, which tells the client the size, but before the type and the length,
  // since no part of the file follows.
  if (stream->status_code == 416) return w.WriteHeader(416);
  h.Set("Content-Type", mime);
  h.Set("Content-Length", std::to_string(stream->content_length));
  w.WriteHeader(stream->status_code);
  if (r.method == "HEAD") {
    w.Flush();
    return;
  }
  if (!stream->body) return;
  StreamBody(w, *stream->body, r.ctx);
}

void ServeAsset(http::Request& r, http::ResponseWriter& w, const Services* service) {
  auto user = ActingUser(r, w, *service);
  if (!user) return;
  asset::Service* store = service->assets;
  if (store == nullptr) return FailInvalid(r, w, kMissingResource);
  // The query names the variant first; without it the start of the file name decides, so
  // poster.jpg means the poster. Another name, or none, means the original.
  std::string variant = ToLowerAscii(Trim(r.Query("variant").value_or("")));
  if (variant.empty()) {
    std::string name = ToLowerAscii(Trim(r.Param("filename")));
    variant = name.starts_with("poster")    ? "poster"
              : name.starts_with("preview") ? "preview"
                                            : "original";
  }
  if (variant == "poster") {
    return ServePreviewFile(r, w, store->OpenVideoPoster(r.ctx, user->id, r.Param("id")));
  }
  if (variant == "preview") {
    // A width that is missing, unreadable, negative or above INT32_MAX stays 0, so a bad query
    // does not fail the preview.
    int width = 0;
    if (auto n = ParseDecimalInt(Trim(r.Query("w").value_or("")));
        n && *n >= 0 && *n <= INT32_MAX) {
      width = static_cast<int>(*n);
    }
    std::string color = asset::NormalizePreviewColorMode(r.Query("color").value_or(""));
    return ServePreviewFile(r, w,
                            store->OpenImagePreview(r.ctx, user->id, r.Param("id"), width, color));
  }
  // Both are cut to the clamp; the flag says whether a playback copy is looked for first.
  if (variant == "original" || variant == "playback") {
    return ServeClamped(r, w, service, *user, variant == "playback");
  }
  FailInvalid(r, w, "不支持的素材变体");
}

void IssueMediaTicket(http::Request& r, http::ResponseWriter& w, const Services* service) {
  auto user = ActingUser(r, w, *service);
  if (!user) return;
  asset::Service* store = service->assets;
  if (store == nullptr) return FailInvalid(r, w, kMissingResource);
  std::string asked;
  bool declared_empty = r.content_length && *r.content_length == 0;
  // A body is read only when a nonzero length or a Transfer-Encoding header announces one, so a
  // bare POST gets a ticket for the original.
  bool has_body = r.body != nullptr && !declared_empty &&
                  (r.content_length || !r.Header("Transfer-Encoding").empty());
  if (has_body) {
    auto body = r.ReadBody(kTicketBodyLimit);
    if (!body) return FailInvalid(r, w, "无效的媒体票据请求");
    // A chunked body may turn out to be empty, which counts as no body and not as broken JSON.
    if (!body->empty()) {
      auto object = ParseJsonObject(*body);
      if (!object || !BindText(*object, "variant", &asked)) {
        return FailInvalid(r, w, "无效的媒体票据请求");
      }
    }
  }
  auto resource = store->Resource(user->id, r.Param("id"));
  if (!resource) return FailResourceLookup(r, w, resource.error());
  // A ticket is issued just for a finished upload in local storage, so both are settled before a
  // name is chosen.
  if (resource->status != model::kResourceStatusReady) return FailInvalid(r, w, "资源尚未上传完成");
  if (resource->provider != model::kStorageProviderLocal) {
    return FailInvalid(r, w, "资源不在本地存储中");
  }
  std::string mime = Trim(resource->mime_type);
  std::string variant = "original";
  // Asking for playback without a ready copy gives the original instead of an error. The variant
  // in the answer tells the client which one it got.
  if (ToLowerAscii(Trim(asked)) == "playback" && playback::HasReadyCopy(*resource)) {
    variant = "playback";
    mime = playback::kCopyMediaType;
  }
  // Comes after the choice of variant, because the extension follows the type: a playback ticket
  // is named for the copy's type. The ticket and the path carry the same name.
  std::string file_name =
      resource->id + MediaExtensionForResource(mime, resource->object_key, resource->kind);
  auto ticket = store->tickets().Issue(user->id, resource->id, variant, file_name, mime);
  if (!ticket) return http::FailService(r, w, ticket.error());
  http::Ok(r, w,
           bj::object{{"ticket", ticket->ticket},
                      {"path", "/media/" + ticket->ticket + "/" + file_name},
                      {"expiresAt", FormatRfc3339(ticket->expires_at)},
                      {"mimeType", mime},
                      {"size", resource->size},
                      {"variant", variant}});
}

// ---- records, usage and playback ----

// The user's resource after its playback copy was prepared, read again so
// the answer shows the playback state just written.
Result<model::Resource> PrepareResourcePlayback(const Services& services, std::string_view user_id,
                                                std::string_view resource_id) {
  // A resource the user does not have fails here, before Prepare is called.
  ZX_ASSIGN_OR_RETURN(model::Resource row, services.assets->Resource(user_id, resource_id));
  ZX_RETURN_IF_ERROR(services.playback->Prepare(&row));
  return services.assets->Resource(user_id, resource_id);
}

void ReadResource(http::Request& r, http::ResponseWriter& w, const Services* service) {
  auto user = ActingUser(r, w, *service);
  if (!user) return;
  asset::Service* store = service->assets;
  if (store == nullptr) return http::Fail(r, w, 404, kMissingResource);
  std::string id = r.Param("id");
  auto row = store->Resource(user->id, id);
  if (!row) {
    // Only a missing row is the caller's 404; a storage failure is ours
    // and its text stays in the log.
    if (IsNotFoundError(row.error())) return http::Fail(r, w, 404, &row.error());
    return http::FailService(r, w, row.error());
  }
  // The row has been read by now, so a missing resource is answered as such before the media is
  // looked at.
  if (r.Query("metadata").value_or("") == "ensure") {
    auto ensured = store->EnsureMediaMetadata(r.ctx, user->id, id);
    if (!ensured) {
      // The context is asked before the store's error: once the request has ended, the client
      // hears of the timeout or the cancellation whatever the store reported.
      if (r.ctx.Done()) {
        if (r.ctx.Err().error().Is(kErrDeadlineExceeded)) {
          return http::WriteFailure(r, w, 408, 408, "timeout", "检查素材超时，请重试");
        }
        return http::WriteFailure(r, w, 499, 499, "request_cancelled", "检查素材已取消");
      }
      return http::FailService(r, w, ensured.error());
    }
    return http::Ok(r, w, bj::object{{"resource", ResourceJson(*ensured)}});
  }
  http::Ok(r, w, bj::object{{"resource", ResourceJson(*row)}});
}

}  // namespace

// The user's id is part of the key, so each user has a count of their own, and uploads and
// derivations draw on the same one. An empty return means that the refusal has been written.
std::optional<model::User> ResourceUploadUser(http::Request& r, http::ResponseWriter& w,
                                              const Services& services,
                                              platform::RuntimePolicySetting* policy) {
  auto user = ActingUser(r, w, services);
  if (!user) return std::nullopt;
  if (!LoadPolicyWithinMinuteLimit(r, w, services, "resources-upload:" + user->id,
                                   &platform::RuntimeRequestPolicy::resource_upload_per_minute,
                                   policy)) {
    return std::nullopt;
  }
  return std::move(*user);
}

std::string ResourceResponseETag(const model::Resource& resource) {
  std::string tag = Trim(resource.e_tag);
  // A stored tag may come with its quotes, which are cut off so they are not doubled below. A tag
  // of nothing but quotes finds no other character and counts as missing.
  size_t a = tag.find_first_not_of('"');
  size_t b = tag.find_last_not_of('"');
  tag = a == std::string::npos ? std::string() : tag.substr(a, b - a + 1);
  if (tag.empty()) {
    // Without a stored tag, the id, the size and the update time in nanoseconds stand in, so a new
    // update time gives a new tag.
    int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(resource.updated_at.time_since_epoch())
            .count();
    tag = fmt::format("{}-{}-{}", resource.id, resource.size, nanos);
  }
  std::string out = "\"";
  // Escaping keeps the quoted tag in one piece and control bytes out of the header line: a line
  // feed becomes the four characters \x0a. Reading bytes as unsigned keeps those from 0x80 up from
  // passing as below 0x20.
  for (unsigned char c : tag) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string PlaybackETag(std::string_view etag) {
  // The suffix goes inside the closing quote, so "abc" becomes "abc:pb" and is still one quoted
  // tag. A tag that does not end in a quote just gets the suffix.
  if (etag.size() >= 2 && etag.back() == '"') {
    return std::string(etag.substr(0, etag.size() - 1)) + ":pb\"";
  }
  return std::string(etag) + ":pb";
}

std::string MediaExtensionForResource(std::string_view mime_type, std::string_view object_key,
                                      std::string_view kind) {
  // The media a path is named for by its type; a file of any other type
  // keeps the extension of the key it was stored under.
  static constexpr std::string_view kNamedTypes[] = {
      "image/png",  "image/jpeg",      "image/gif",        "image/webp", "video/mp4",
      "video/webm", "video/quicktime", "video/x-matroska", "audio/mpeg", "audio/aac",
      "audio/mp4",  "audio/ogg",       "audio/wav",        "audio/webm",
  };
  const std::string type = StandardMediaType(mime_type);
  for (std::string_view named : kNamedTypes) {
    if (type == named) return ExtensionOfMediaType(type);
  }
  std::string key = Trim(object_key);
  // Walks back to the last dot and stops at a slash or a backslash, so the dot of a folder is not
  // taken: a.b/clip has no extension.
  for (size_t i = key.size(); i-- > 0;) {
    char c = key[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      std::string ext = ToLowerAscii(std::string_view(key).substr(i));
      // The length counts the dot, so .jpeg is 5 and passes. A lone dot, or more than five
      // characters after it, is dropped and the kind decides.
      if (ext.size() >= 2 && ext.size() <= 6) return ext;
      break;
    }
  }
  // The last resort: a common extension for the kind, so the name does not go without one.
  std::string k = ToLowerAscii(Trim(kind));
  if (k == "audio") return ".mp3";
  if (k == "image") return ".jpg";
  if (k == "video") return ".mp4";
  return ".bin";
}

void RegisterResourceRoutes(http::Group& api, const Services* service) {
  // Without the service the group's paths answer "unavailable" below.
  if (service == nullptr || service->assets == nullptr) return;
  api.Get("/resources", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    if (!user) return;
    // An absent or empty pageSize keeps 200. A number above INT32_MAX is capped before the cast,
    // so 5000000000 asks for 2147483647 rows and does not wrap.
    int count = 200;
    if (std::string size = r.Query("pageSize").value_or(""); !size.empty()) {
      auto n = ParseDecimalInt(size);
      if (!n || *n <= 0) return http::Fail(r, w, 400, kBadPositiveQueryMessage);
      count = *n > INT32_MAX ? INT32_MAX : static_cast<int>(*n);
    }
    if (service->assets == nullptr) return UnavailableHere(r, w);
    auto list = service->assets->Resources(user->id, count);
    if (!list) return http::FailService(r, w, list.error());
    bj::array out;
    for (const auto& row : *list) out.push_back(ResourceJson(row));
    http::Ok(r, w, bj::object{{"resources", std::move(out)}});
  });
  api.Get("/resources/storage-usage", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    if (!user) return;
    if (service->repo == nullptr || service->canvas == nullptr) return UnavailableHere(r, w);
    // The scope needs no test of its own here, because ActingUser has already failed the request
    // when there is none.
    auto policy = service->scope->RuntimePolicy();
    if (!policy) return http::FailService(r, w, policy.error());
    auto usage = resource::FileStorageUsage(*service->repo, user->id, *policy);
    if (!usage) return http::FailService(r, w, usage.error());
    http::Ok(r, w,
             bj::object{{"usage", bj::value_from(*usage)},
                        {"zadavuDocumentMB", service->canvas->ZadavuDocumentLimitMB()}});
  });
  api.Handle("PATCH", "/resources/storage-usage",
             [service](http::Request& r, http::ResponseWriter& w) {
               auto user = ActingUser(r, w, *service);
               if (!user) return;
               auto object = ReadJsonObjectBody(r, kStorageUsageBodyLimit);
               // Stays empty for an unreadable body, a missing member and a value that is not an
               // integer, such as "20" or 1.5, so the three share one refusal.
               std::optional<int64_t> mb;
               if (object) {
                 const bj::value* v = JsonFind(*object, "zadavuDocumentMB");
                 if (v != nullptr && (v->is_int64() || v->is_uint64()))
                   mb = JsonInt(*object, "zadavuDocumentMB");
               }
               if (!mb) return FailInvalid(r, w, "请填写有效的单画布容量上限");
               if (service->canvas == nullptr) return UnavailableHere(r, w);
               auto saved = service->canvas->UpdateZadavuDocumentLimitMBBy(user->id, *mb);
               if (!saved) return http::FailService(r, w, saved.error());
               http::Ok(r, w, bj::object{{"zadavuDocumentMB", *saved}});
             });
  api.Delete("/resources/playback-cache", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    if (!user) return;
    playback::Service* copies = service->playback;
    // Without a playback service there are no copies to clear, which is a success with a count of
    // 0 and not an error.
    if (copies == nullptr) return http::Ok(r, w, bj::object{{"cleared", 0}});
    auto [cleared, status] = copies->ClearCache(user->id);
    // The count is answered only when the whole clearing succeeded; after a failure the client is
    // not told how many copies had gone.
    if (!status) return http::FailService(r, w, status.error());
    http::Ok(r, w, bj::object{{"cleared", cleared}});
  });
  api.Post("/resources",
           [service](http::Request& r, http::ResponseWriter& w) { UploadResource(r, w, service); });
  api.Get("/resources/:id",
          [service](http::Request& r, http::ResponseWriter& w) { ReadResource(r, w, service); });
  api.Post("/resources/:id/playback", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    if (!user) return;
    if (service->assets == nullptr || service->playback == nullptr) return UnavailableHere(r, w);
    // Answers with the row as it stands after Prepare, so the client sees the playback state
    // without a second request.
    auto prepared = PrepareResourcePlayback(*service, user->id, r.Param("id"));
    if (!prepared) return FailResourceLookup(r, w, prepared.error());
    http::Ok(r, w, bj::object{{"resource", ResourceJson(*prepared)}});
  });
}

void RegisterResourceAssetRoutes(http::Group& api, const Services* service) {
  // Without the service the group's paths answer "unavailable" below.
  if (service == nullptr || service->assets == nullptr) return;
  // One handler serves four registrations. HEAD runs the same code as GET, and the senders stop
  // after the head for it.
  auto asset = [service](http::Request& r, http::ResponseWriter& w) { ServeAsset(r, w, service); };
  api.Get("/resources/:id/asset", asset);
  api.Handle("HEAD", "/resources/:id/asset", asset);
  api.Get("/resources/:id/asset/:filename", asset);
  api.Handle("HEAD", "/resources/:id/asset/:filename", asset);
  api.Post("/resources/:id/media-ticket", [service](http::Request& r, http::ResponseWriter& w) {
    IssueMediaTicket(r, w, service);
  });
}

void RegisterResourceFileRoute(http::Group& api, const Services* service) {
  // Without the service the group's paths answer "unavailable" below.
  if (service == nullptr || service->assets == nullptr) return;
  api.Get("/resources/:id/file", [service](http::Request& r, http::ResponseWriter& w) {
    ServeResourceFile(r, w, service);
  });
}

}  // namespace zolvex::handler
