/*
 * Fetches a file from an outside address into memory and stores it through the asset service,
 * working out its type, name and image size on the way. ImportURLWithPolicy turns the runtime
 * policy into a byte limit and calls ImportURL, which downloads with DownloadRemote, measures an
 * image that came without a size, and hands the bytes to IngestUpload. During the download
 * LimitedSink gathers the body and stops it at the limit. Measuring looks at the leading bytes:
 * BMP is parsed by hand, the other known formats go to libvips.
 */
#include "library/resource/remote_import.h"

#include <vips/vips.h>

#include "base/kernel/mime_sniff.h"
#include "base/kernel/text.h"
#include "library/asset/file_quota.h"
#include "library/asset/file_store.h"
#include "library/resource/public_links.h"
#include "media/mediatools/image_library.h"

namespace zolvex::resource {
namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(90);
constexpr size_t kHeaderLimit = 2 << 20;

// Recognised by identity in DownloadRemote, which turns it into a 400 naming the limit; other
// transport errors pass through unchanged.
inline const Error kErrRemoteTooLarge = Error::New("remote body reached its limit");

// Keeps a 2xx body below the limit; other answers are only looked at.
class LimitedSink final : public outbound::ResponseSink {
 public:
  explicit LimitedSink(int64_t limit) : limit_(limit) {}
  Status OnResponse(const outbound::HttpResponse& head) override {
    head_ = head;
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    // An error answer's body is dropped without counting, so a long error page still ends in the
    // status message rather than the size one.
    if (head_.status < 200 || head_.status > 299) return Ok();
    // The limit itself is already too much: with a limit of 10, 9 bytes pass and 10 fail. Testing
    // before the append keeps the held body below the limit.
    if (static_cast<int64_t>(body_.size() + data.size()) >= limit_) return Fail(kErrRemoteTooLarge);
    body_.append(data);
    return Ok();
  }
  const outbound::HttpResponse& head() const { return head_; }
  std::string& body() { return body_; }

 private:
  int64_t limit_;
  outbound::HttpResponse head_;
  std::string body_;
};

// Takes the last path segment: "/a/clip.gif/" gives "clip.gif". An empty path, or a segment
// without a dot, gives "resource." plus the extension for the media type, such as "resource.gif".
std::string NameFromPath(std::string_view path, std::string_view media_type) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string name = ".";
  if (!path.empty()) {
    size_t slash = path.rfind('/');
    name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  if (name.empty() || name == "." || name.find('.') == std::string::npos)
    return "resource." + asset::ExtensionFromMimeType(media_type);
  return name;
}

// The caller makes sure four bytes exist at `at`. Going through unsigned char keeps bytes from
// 0x80 up from being sign-extended into the higher ones.
uint32_t Le32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

// libvips reads BMP only through ImageMagick, so its header is read here.
Result<std::pair<int, int>> BmpDimensions(std::string_view d) {
  // 26 bytes reach the end of the 32-bit height at offset 22, the furthest field read below.
  if (d.size() < 26) return Fail("bmp header is truncated");
  uint32_t header = Le32(d, 14);
  if (header == 12) {
    int w = static_cast<unsigned char>(d[18]) | static_cast<unsigned char>(d[19]) << 8;
    int h = static_cast<unsigned char>(d[20]) | static_cast<unsigned char>(d[21]) << 8;
    return std::pair{w, h};
  }
  if (header < 40) return Fail("bmp header is not supported");
  int32_t w = static_cast<int32_t>(Le32(d, 18));
  int32_t h = static_cast<int32_t>(Le32(d, 22));
  // A negative height marks rows stored top down, so -22 is returned as 22. INT32_MIN has no
  // positive counterpart and is refused before the negation.
  if (w <= 0 || h == INT32_MIN) return Fail("bmp header is invalid");
  return std::pair{static_cast<int>(w), static_cast<int>(h < 0 ? -h : h)};
}

// Decides what reaches libvips, which might otherwise open formats outside this list, such as SVG.
// The TIFF marks contain a zero byte, so they carry an explicit length.
bool KnownImageHeader(std::string_view d) {
  return d.starts_with("\xFF\xD8\xFF") || d.starts_with("\x89PNG\r\n\x1a\n") ||
         d.starts_with("GIF87a") || d.starts_with("GIF89a") ||
         (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") ||
         d.starts_with(std::string_view("II*\0", 4)) || d.starts_with(std::string_view("MM\0*", 4));
}

}  // namespace

AppError UploadInProgress() { return asset::UploadInProgressError(); }

Result<RemoteFile> DownloadRemote(std::string_view address, int64_t limit,
                                  const outbound::Network* network) {
  const outbound::Network& net = network ? *network : outbound::Network::Default();
  ZX_ASSIGN_OR_RETURN(auto parsed, ValidateOutboundAddress(address, net.policy()));
  outbound::HttpClient client = net.OutboundHTTPClient(kDownloadTimeout);
  outbound::HttpRequest request;
  request.url = parsed.Href();
  LimitedSink sink(limit);
  auto sent = client.Do(Context::Background(), std::move(request), sink);
  if (!sent) {
    if (sent.error().Is(kErrRemoteTooLarge))
      return Fail(NewAppError(400, "远程资源必须小于 " + asset::FormatStorageLimit(limit)));
    return Fail(sent.error());
  }
  const auto& head = sink.head();
  if (head.status < 200 || head.status > 299) return Fail("远程资源下载失败：" + head.StatusLine());
  RemoteFile file;
  file.source_url = parsed.Href();
  file.host = parsed.host;
  std::string type = Trim(head.headers.Get("Content-Type"));
  // Drops parameters: "image/gif; charset=x" becomes "image/gif". Without a semicolon find gives
  // npos and the whole text stays.
  type = Trim(std::string_view(type).substr(0, type.find(';')));
  file.data = std::move(sink.body());
  if (type.empty() || type == "application/octet-stream") {
    std::string sniffed = DetectContentType(file.data);
    type = Trim(std::string_view(sniffed).substr(0, sniffed.find(';')));
  }
  file.media_type = type;
  file.file_name = NameFromPath(parsed.path, type);
  return file;
}

Result<model::Resource> ImportURL(asset::Service& service, bool refuse, int64_t limit,
                                  const ImportRequest& r, const outbound::Network* network) {
  if (refuse)
    return Fail(NewAppError(403, "本地工作区不支持通过 URL 导入素材，请先下载到本机后上传"));
  ZX_ASSIGN_OR_RETURN(RemoteFile file, DownloadRemote(r.address, limit, network));
  asset::MediaFacts facts;
  facts.kind = asset::NormalizeKind(r.kind, file.media_type);
  facts.file_name = file.file_name;
  facts.media_type = file.media_type;
  facts.size = static_cast<int64_t>(file.data.size());
  facts.width = r.width;
  facts.height = r.height;
  facts.duration_ms = r.duration_ms;
  // One missing side is enough to measure, and a successful measure then replaces both given
  // values.
  if (facts.kind == "image" && (facts.width <= 0 || facts.height <= 0)) {
    auto [w, h] = ImageDimensions(file.data);
    if (w > 0 && h > 0) {
      facts.width = w;
      facts.height = h;
    }
  }
  // The size and dimensions are taken above because this empties file.data.
  asset::BytesBody body(std::move(file.data));
  return service.IngestUpload(r.user_id, facts, &body, r.upload_keys);
}

Result<model::Resource> ImportURLWithPolicy(asset::Service& service, bool refuse,
                                            const RuntimePolicyLoader& policy,
                                            const ImportRequest& request,
                                            const outbound::Network* network) {
  if (!policy) return Fail("runtime policy is not available");
  // Loaded before ImportURL looks at `refuse`, so a policy failure is reported ahead of the 403.
  ZX_ASSIGN_OR_RETURN(auto p, policy());
  return ImportURL(service, refuse, Megabytes(p.resource.resource_upload_mb), request, network);
}

Result<std::pair<int, int>> ImageHeaderDimensions(asset::Body& reader) {
  std::string head;
  char buf[64 << 10];
  while (head.size() < kHeaderLimit) {
    size_t want = std::min(sizeof buf, kHeaderLimit - head.size());
    ZX_ASSIGN_OR_RETURN(size_t n, reader.Read(std::span<char>(buf, want)));
    if (n == 0) break;
    head.append(buf, n);
  }
  if (head.starts_with("BM")) return BmpDimensions(head);
  if (!KnownImageHeader(head)) return Fail("image format is not supported");
  mediatools::StartImageLibrary();
  // libvips does not copy the buffer, so `head` must outlive the image.
  VipsImage* image = vips_image_new_from_buffer(head.data(), head.size(), "", nullptr);
  if (!image) {
    // Copied first, since clearing empties the buffer this text lives in.
    std::string detail = vips_error_buffer();
    vips_error_clear();
    return Fail("image header cannot be read: " + Trim(detail));
  }
  std::pair<int, int> size{vips_image_get_width(image), vips_image_get_height(image)};
  g_object_unref(image);
  return size;
}

std::pair<int, int> ImageDimensions(std::string_view data) {
  // Copies just the prefix the reader would look at, not the whole of a large file.
  asset::BytesBody body{std::string(data.substr(0, std::min(data.size(), kHeaderLimit)))};
  auto r = ImageHeaderDimensions(body);
  if (!r) return {0, 0};
  return *r;
}

}  // namespace zolvex::resource
