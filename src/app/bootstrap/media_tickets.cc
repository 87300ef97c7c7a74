/*
 * Answers a ticketed media URL with the bytes of one file, whole or in part.
 * ServeLoopbackMediaTicket checks caller address, origin, method, port, path shape, ticket and
 * file name in that order, and opens a file only after they pass. A ticket of the playback variant
 * tries the prepared copy first and drops to the stored file while that copy is not ready. Two
 * reader classes put what the services open behind one seekable interface, so a single
 * ServeContent call sends either kind.
 */
#include "app/bootstrap/media_tickets.h"

#include "app/bootstrap/trust.h"
#include "base/kernel/text.h"
#include "library/asset/body.h"
#include "library/asset/service.h"
#include "media/playback/service.h"
#include "system/http/media_headers.h"

namespace zolvex::bootstrap {
namespace {

// Adds the newline itself: "forbidden" goes out as "forbidden\n", which the tests compare byte for
// byte.
void PlainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

// A stored file's reads, owning the opened body.
class StoredFileReader final : public http::SeekableReader {
 public:
  // Reads body_ and not the parameter, which is already moved from at that point. A null body
  // leaves file_ null.
  explicit StoredFileReader(std::unique_ptr<asset::Body> body)
      : body_(std::move(body)), file_(body_ ? body_->File() : nullptr) {}
  asset::FileBody* file() const { return file_; }
  // Needs a non-null file_; OpenStored checks file() before it hands the reader out.
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
    return file_->ReadAt(out, offset);
  }
  int FileDescriptor() const override { return file_ ? file_->fd() : -1; }

 private:
  // Must stay declared before file_, whose initialiser reads it.
  std::unique_ptr<asset::Body> body_;
  asset::FileBody* file_;
};

// A playback copy's reads, owning the open copy.
class PlaybackCopyReader final : public http::SeekableReader {
 public:
  explicit PlaybackCopyReader(std::unique_ptr<playback::CopyFile> file) : file_(std::move(file)) {}
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
    return file_->ReadAt(out.data(), out.size(), offset);
  }

 private:
  std::unique_ptr<playback::CopyFile> file_;
};

class ServiceMediaFiles final : public MediaFiles {
 public:
  ServiceMediaFiles(asset::Service* assets, playback::Service* playback)
      : assets_(assets), playback_(playback) {}
  bool HasTickets() const override { return true; }
  std::optional<MediaTicketInfo> Lookup(std::string_view ticket) override {
    auto found = assets_->tickets().Lookup(ticket);
    if (!found) return std::nullopt;
    return MediaTicketInfo{found->user_id, found->resource_id, found->variant, found->file_name,
                           found->mime_type};
  }
  bool HasPlayback() const override { return true; }
  Result<OpenedMedia> OpenPlayback(std::string_view user_id,
                                   std::string_view resource_id) override {
    // The handler looks for ErrPlaybackNotReady in this error, so it must not be replaced by
    // another one.
    ZX_ASSIGN_OR_RETURN(auto copy, playback_->OpenRange(user_id, resource_id));
    OpenedMedia m;
    m.size = copy.content_length;
    m.mime_type = copy.resource.mime_type;
    m.kind = copy.resource.kind;
    // A copy without a body still counts as success here; the handler then turns to the stored
    // file.
    if (copy.body) m.body = std::make_unique<PlaybackCopyReader>(std::move(copy.body));
    return m;
  }
  Result<OpenedMedia> OpenStored(std::string_view user_id, std::string_view resource_id) override {
    ZX_ASSIGN_OR_RETURN(auto stream, assets_->OpenRange(user_id, resource_id, ""));
    OpenedMedia m;
    m.mime_type = stream.resource.mime_type;
    m.kind = stream.resource.kind;
    auto reader = std::make_unique<StoredFileReader>(std::move(stream.body));
    // Only a local file can serve ranges; anything else has no seekable body.
    if (reader->file() != nullptr && stream.resource.provider == model::kStorageProviderLocal) {
      // Measured on the opened file, not taken from the resource record, so ranges are cut from
      // the bytes that can really be read.
      ZX_ASSIGN_OR_RETURN(m.size, reader->file()->Size());
      m.body = std::move(reader);
    }
    // A null body is no error at this level; the handler answers it with 500 "media not seekable".
    return m;
  }

 private:
  asset::Service* assets_;
  playback::Service* playback_;
};

}  // namespace

std::unique_ptr<MediaFiles> NewServiceMediaFiles(asset::Service* assets,
                                                 playback::Service* playback) {
  return std::make_unique<ServiceMediaFiles>(assets, playback);
}

void ServeLoopbackMediaTicket(http::Request& r, http::ResponseWriter& w, MediaFiles* files,
                              const EnvLookup& env) {
  if (!IsLoopbackRemote(r.remote_addr)) return PlainError(w, 403, "forbidden");
  std::string origin = Trim(r.Header("Origin"));
  // A missing or blank Origin passes without CORS headers. An allowed one is echoed back by name,
  // so Vary has to tell caches that the answer depends on it.
  if (!origin.empty()) {
    if (!IsAllowedDesktopOrigin(origin, env)) return PlainError(w, 403, "forbidden");
    w.Header().Set("Access-Control-Allow-Origin", origin);
    w.Header().Set("Access-Control-Expose-Headers",
                   "Accept-Ranges, Content-Length, Content-Range, Content-Type");
    w.Header().Set("Vary", "Origin");
  }
  // A preflight ends here, before the ticket is looked at, and so gets 204 for an unknown ticket
  // too.
  if (r.method == "OPTIONS") {
    w.Header().Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Range");
    w.WriteHeader(204);
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    return PlainError(w, 405, "method not allowed");
  }
  if (files == nullptr || !files->HasTickets()) return PlainError(w, 503, "unavailable");
  // Seven is the length of "/media/". A shorter path would make substr throw, so the route may
  // send only paths with that prefix here. From "/media/abc/r1.mp4" the rest is "abc/r1.mp4",
  // split at 3 into "abc" and "r1.mp4".
  std::string_view rest = std::string_view(r.path).substr(7);
  size_t slash = rest.find('/');
  // Exactly one slash with text on both sides is accepted; "abc", "/x", "abc/" and "a/b/c" all
  // give 404.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.substr(slash + 1).find('/') != std::string_view::npos) {
    return PlainError(w, 404, "404 page not found");
  }
  std::string_view ticket_text = rest.substr(0, slash);
  std::string_view file_name = rest.substr(slash + 1);
  auto ticket = files->Lookup(ticket_text);
  if (!ticket) return PlainError(w, 403, "invalid or expired media ticket");
  if (ticket->file_name != file_name) return PlainError(w, 404, "404 page not found");

  std::string mime = Trim(ticket->mime_type);
  std::optional<OpenedMedia> media;
  // A copy with a body is served; one that is not ready or has no body leaves media empty for the
  // fallback below; another error ends the request with 500.
  if (ticket->variant == "playback" && files->HasPlayback()) {
    auto copy = files->OpenPlayback(ticket->user_id, ticket->resource_id);
    if (copy) {
      if (copy->body) {
        media = std::move(*copy);
        mime = "video/mp4";
      }
    } else if (!copy.error().Is(playback::ErrPlaybackNotReady)) {
      return PlainError(w, 500, "media open failed");
    }
  }
  if (!media) {
    auto stored = files->OpenStored(ticket->user_id, ticket->resource_id);
    if (!stored) return PlainError(w, 404, "404 page not found");
    if (!stored->body) return PlainError(w, 500, "media not seekable");
    // The ticket's type wins over the record's, and application/octet-stream serves when both are
    // blank.
    if (mime.empty()) mime = Trim(stored->mime_type);
    media = std::move(*stored);
  }
  auto& h = w.Header();
  h.Set("Content-Type", mime.empty() ? "application/octet-stream" : mime);
  h.Set("Cache-Control", "no-store");
  h.Set("Accept-Ranges", "bytes");
  http::SetStoredMediaHeaders(h, mime, media->kind);
  // Conditional headers never turn a ticket answer into 304 or 412.
  http::Request copy = r;
  copy.body = r.body;
  for (const char* name :
       {"If-Range", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"}) {
    copy.headers.Del(name);
  }
  // Picks 200, 206 or 416 from the Range header and the size; the body stays owned by media until
  // this returns.
  http::ServeContent(copy, w, *media->body, media->size);
}

}  // namespace zolvex::bootstrap
