/*
 * Uploads a local file to the bucket with a signed PUT, then fetches its beginning from the public
 * address and returns that address if the bytes match. Upload and Check are the entry points: they
 * refuse disabled or invalid settings, then pass a real client and clock to UploadWith and
 * CheckWith. CheckWith runs the same upload on a small random picture and deletes the object
 * afterwards. Object keys come from the SHA-256 of the content, so the same content maps to the
 * same object. Requests go out through Send, with a KeepSink that holds the status and a bounded
 * part of the body.
 */
#include "media/referencestorage/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/kernel/files.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "media/mediatools/image_library.h"
#include "system/outbound/request_signing.h"
#include "system/outbound/url.h"

namespace zolvex::referencestorage {
namespace {

// The first two limits go to the HTTP client; the delete limit is set on a context, so that
// cleaning up is bounded more tightly than the check itself.
constexpr auto kUploadTimeout = std::chrono::seconds(600);
constexpr auto kCheckTimeout = std::chrono::seconds(60);
constexpr auto kDeleteTimeout = std::chrono::seconds(15);
constexpr auto kProgressInterval = std::chrono::milliseconds(300);
// Serves both for detecting the content type and for comparing what the public address returns.
// The Range header in UploadWith spells out the same size as "bytes=0-511", so the two must change
// together.
constexpr size_t kHeadSize = 512;

// Hosts of these object storage services take the bucket as the first
// label of the host name.
constexpr std::array<std::string_view, 2> kVirtualHostSuffixes = {".myqcloud.com", ".aliyuncs.com"};

// Stops a transfer once the caller has the bytes it wanted.
inline const Error kErrHaveEnough = Error::New("response bytes read");

// A plain message that shows alone but keeps the cause in its chain.
Error Plain(std::string message, const Error& cause) {
  return Error::WithIdentity(Error::New(std::move(message)), cause);
}

// Owns the descriptor. It must not be copied, since both copies would close the same number.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The first `keep` body bytes; the rest is read and dropped, or, once
// something was kept, the transfer stops.
class KeepSink final : public outbound::ResponseSink {
 public:
  explicit KeepSink(size_t keep) : keep_(keep) {}
  Status OnResponse(const outbound::HttpResponse& head) override {
    // Recorded when the head arrives, so the status is known even if the transfer is stopped
    // during the body.
    status = head.status;
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    // With nothing to keep, the body is drained to its end instead of being cut off, and the
    // transfer finishes normally.
    if (keep_ == 0) return Ok();
    // The body never grows beyond keep_, so the subtraction cannot wrap. With keep_ 512, 500 bytes
    // held and 100 arriving, 12 are appended and the transfer stops.
    body.append(data.substr(0, keep_ - body.size()));
    if (body.size() >= keep_) return Fail(kErrHaveEnough);
    return Ok();
  }
  int status = 0;
  std::string body;

 private:
  size_t keep_;
};

Status Send(const Context& ctx, const outbound::HttpClient& client, outbound::HttpRequest request,
            KeepSink& sink) {
  Status sent = client.Do(ctx, std::move(request), sink);
  // The sink's own stop comes back from the client as an error; it means success here, while other
  // errors pass through.
  if (!sent && sent.error().Is(kErrHaveEnough)) return Ok();
  return sent;
}

// `base` with the elements appended to its path, joined by single slashes.
Result<std::string> JoinPath(std::string_view base,
                             std::initializer_list<std::string_view> elements) {
  ZX_ASSIGN_OR_RETURN(outbound::ParsedURL url, outbound::ParseURL(base));
  std::string path = url.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Strips slashes at the ends of each element and keeps those inside: path "/a/" with "b/" and
  // "/k/x" gives "/a/b/k/x". Empty elements add nothing.
  for (std::string_view e : elements) {
    while (!e.empty() && e.front() == '/') e.remove_prefix(1);
    while (!e.empty() && e.back() == '/') e.remove_suffix(1);
    if (!e.empty()) path += "/" + std::string(e);
  }
  url.path = path.empty() ? "/" : path;
  return url.Href();
}

// read() may return fewer bytes than asked, hence the loop. The end of the file is no error: `got`
// then stays below `want`, and the caller has to look at it.
Status ReadFully(int fd, char* out, size_t want, size_t& got) {
  got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno("read reference file"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return Ok();
}

// Hashes in pieces of 256 KiB, so a large file is never held in memory whole. It reads from the
// current offset and leaves it at the end, so the caller must rewind before reading again.
Result<std::string> HashFile(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("sha256 unavailable"));
  }
  std::vector<char> buf(256 * 1024);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno("read reference file"));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Status Rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(Error::Errno("seek reference file"));
  return Ok();
}

// Call this last, once method, address and headers are set: the signature is computed from the
// request, and a later change could invalidate it.
void Sign(outbound::HttpRequest& request, const Config& config, std::string payload_hash,
          const Clock& clock) {
  outbound::SignAWSV4(request, outbound::AWSV4Signing{
                                   .access_key_id = config.access_key_id,
                                   .secret_access_key = config.secret_access_key,
                                   .region = config.region,
                                   .service = "s3",
                                   .payload_hash = std::move(payload_hash),
                                   .time = clock.Now(),
                                   .escape_path = false,
                               });
}

Status DeleteCheckObject(const Context& ctx, const outbound::HttpClient& client, const Clock& clock,
                         std::string_view key, const Config& config) {
  auto url = ObjectEndpointURL(key, config);
  if (!url) return Fail(Plain("无法清理存储测试文件", url.error()));
  outbound::HttpRequest request;
  request.method = "DELETE";
  request.url = *url;
  Sign(request, config, outbound::Sha256Hex(""), clock);
  KeepSink sink(0);
  if (Status sent = Send(ctx, client, std::move(request), sink); !sent) {
    return Fail(Plain("存储测试文件未能清理，请检查网络和删除权限", sent.error()));
  }
  // 404 counts as cleaned up, since a failed upload may have left no object to delete.
  if (sink.status == 404 || (sink.status >= 200 && sink.status < 300)) return Ok();
  return Fail(
      Error::New(fmt::format("存储测试文件未能清理（HTTP {}），请检查删除权限", sink.status)));
}

// An 8 x 8 picture of random pixels, as PNG.
Result<std::string> RandomPng() {
  // 8 x 8 pixels with 3 colour bytes each make 192 bytes. Random content gives each check a fresh
  // key in practice, so an object left by an earlier check cannot make this one pass.
  std::array<uint8_t, 8 * 8 * 3> pixels{};
  if (!RandomBytes(pixels)) return Fail(Error::New("无法准备存储测试文件"));
  mediatools::StartImageLibrary();
  VipsImage* image =
      vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 8, 8, 3, VIPS_FORMAT_UCHAR);
  if (image == nullptr)
    return Fail(Error::New("encode test picture: " + std::string(vips_error_buffer())));
  void* buf = nullptr;
  size_t len = 0;
  int rc = vips_pngsave_buffer(image, &buf, &len, "strip", TRUE, nullptr);
  // Released before the result is examined, so that the failure path frees the image as well.
  g_object_unref(image);
  if (rc != 0) {
    // The text is copied first, because clearing empties the buffer it points to.
    std::string detail = vips_error_buffer();
    vips_error_clear();
    return Fail(Error::New("encode test picture: " + detail));
  }
  // The encoder hands over memory that has to be released with g_free, so the bytes are copied
  // into the string before that.
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  return png;
}

}  // namespace

UploadReader::UploadReader(int fd, int64_t total, const Clock& clock, Progress observe)
    : fd_(fd), total_(total), clock_(clock), observe_(std::move(observe)) {}

Result<size_t> UploadReader::Read(std::span<char> buffer) {
  ssize_t n;
  do {
    n = ::read(fd_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  // errno is saved at once, because the clock and the observer called below may overwrite it.
  const int read_errno = n < 0 ? errno : 0;
  if (n > 0) loaded_ += n;
  // A failed read and the end of the file report at once, like the last
  // byte does.
  TimePoint now = clock_.Now();
  // Ordinary reads report at most once per 300 ms: after a report, reads at 100 and 200 ms stay
  // silent and one at 300 ms reports.
  if (observe_ && (n <= 0 || loaded_ == total_ || now - last_ >= kProgressInterval)) {
    observe_(loaded_, total_, loaded_ == total_ ? "processing" : "transferring");
    last_ = now;
  }
  if (n < 0) return Fail(Error::FromErrno(read_errno, "read reference file"));
  return static_cast<size_t>(n);
}

std::string ObjectKey(std::string_view sha256_hex) {
  return std::string(kObjectKeyPrefix) + std::string(sha256_hex);
}

// Picks one of three address forms. With bucket "media": a host that already starts with "media."
// gets just the key; a listed service host without a path gets "media." put in front; any other
// endpoint gets "/media/" and the key appended to its path.
Result<std::string> ObjectEndpointURL(std::string_view key, const Config& config) {
  ZX_ASSIGN_OR_RETURN(outbound::ParsedURL endpoint, outbound::ParseURL(config.endpoint));
  const std::string host = ToLowerAscii(endpoint.host);
  const std::string bucket = ToLowerAscii(config.bucket);
  // The dot is part of the comparison, so bucket "media" does not match a host that begins with
  // "media2.".
  if (host.starts_with(bucket + ".")) return JoinPath(config.endpoint, {key});
  for (std::string_view suffix : kVirtualHostSuffixes) {
    if (host.ends_with(suffix) && (endpoint.path.empty() || endpoint.path == "/")) {
      endpoint.host = config.bucket + "." + endpoint.host;
      return JoinPath(endpoint.Href(), {key});
    }
  }
  return JoinPath(config.endpoint, {config.bucket, key});
}

outbound::HttpClient StorageClient(Duration timeout) {
  return outbound::HttpClient(
      outbound::Network::Default().PolicyTransport(),
      [](const Context&, outbound::HttpRequest&, const std::vector<outbound::HttpRequest>&) {
        // Redirects are not followed: the redirect response itself is returned, and its 3xx status
        // fails the status tests of the callers.
        return Fail(outbound::kErrUseLastResponse);
      },
      timeout);
}

Result<std::string> UploadWith(const Context& ctx, const outbound::HttpClient& client,
                               const Clock& clock, const std::filesystem::path& file,
                               const Progress* progress, const Config& config) {
  Progress observe = progress != nullptr ? *progress : Progress();
  // Stays open until the function returns, which the UploadReader needs, as it reads from this
  // same descriptor.
  OpenFile f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(Error::Errno("open " + file.string()));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(Error::Errno("stat " + file.string()));
  // The size, the digest and the body are read in separate passes, so the file must not change
  // until the PUT is done; otherwise the announced length or hash would not fit the bytes sent.
  const int64_t size = st.st_size;
  if (observe) observe(0, size, "preparing");

  // The digest is needed before the request is built: it forms the object key and is also the
  // payload hash that gets signed.
  ZX_ASSIGN_OR_RETURN(std::string digest, HashFile(f.fd));
  ZX_RETURN_IF_ERROR(Rewind(f.fd));
  std::string head(kHeadSize, '\0');
  size_t head_size = 0;
  ZX_RETURN_IF_ERROR(ReadFully(f.fd, head.data(), head.size(), head_size));
  // A file of 100 bytes leaves a head of 100, and the comparison at the end then covers the whole
  // file.
  head.resize(head_size);
  const std::string content_type = DetectContentType(head);
  // Reading the head moved the offset; without this the PUT body would start after the first 512
  // bytes.
  ZX_RETURN_IF_ERROR(Rewind(f.fd));

  const std::string key = ObjectKey(digest);
  ZX_ASSIGN_OR_RETURN(std::string object_url, ObjectEndpointURL(key, config));

  outbound::HttpRequest put;
  put.method = "PUT";
  put.url = object_url;
  put.headers.Set("Content-Type", content_type);
  put.body_reader = std::make_shared<UploadReader>(f.fd, size, clock, observe);
  put.body_length = size;
  Sign(put, config, digest, clock);
  KeepSink stored(0);
  if (Status sent = Send(ctx, client, std::move(put), stored); !sent) {
    return Fail(Plain("对象存储上传失败，请检查端点和网络", sent.error()));
  }
  if (stored.status < 200 || stored.status > 299) {
    return Fail(Error::New(
        fmt::format("对象存储拒绝上传（HTTP {}），请检查区域、密钥和存储桶权限", stored.status)));
  }
  if (observe) observe(size, size, "processing");

  ZX_ASSIGN_OR_RETURN(std::string public_url, JoinPath(config.public_base_url, {key}));
  // This request is not signed, so it shows whether the object can be read without credentials, as
  // a cloud model has to read it.
  outbound::HttpRequest get;
  get.url = public_url;
  get.headers.Set("Range", "bytes=0-511");
  KeepSink served(head.size());
  if (Status sent = Send(ctx, client, std::move(get), served); !sent) {
    return Fail(Plain("素材已上传，但公网地址无法访问，请检查公开读取设置", sent.error()));
  }
  // 206 means that the range was honoured. A server that ignores it answers 200 with the whole
  // object, and the sink ends that transfer once it holds as many bytes as the head.
  if (served.status != 200 && served.status != 206) {
    return Fail(Error::New(fmt::format(
        "素材已上传，但公网地址不可读取（HTTP {}），请检查公开读取设置", served.status)));
  }
  // Needed before the comparison: an empty head would equal the empty body that the sink kept,
  // whatever the server sent.
  if (head.empty()) return Fail(Error::New("参考素材文件为空"));
  // Catches an address that answers successfully with something else, such as an error page or the
  // content of another bucket.
  if (served.body != head) {
    return Fail(Error::New("公网地址未返回上传的素材，请检查地址与存储桶的对应关系"));
  }
  return public_url;
}

Status CheckWith(const Context& ctx, const outbound::HttpClient& client, const Clock& clock,
                 const std::filesystem::path& temp_dir, const Config& config) {
  ZX_ASSIGN_OR_RETURN(std::string png, RandomPng());
  auto created = CreateTempFile(temp_dir, "reference-storage-check-*.png", 0600);
  if (!created) return Fail(Plain("无法创建存储测试文件，请检查本地磁盘", created.error()));
  // Removes the local test file on each way out of the function from here on.
  struct Remove {
    std::filesystem::path path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{created->path};
  bool written = true;
  for (size_t done = 0; done < png.size();) {
    ssize_t n = ::write(created->fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Leaves the loop rather than the function, so the descriptor is still closed below.
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error may surface only at close, so its result counts as part of writing.
  if (::close(created->fd) != 0) written = false;
  if (!written) return Fail(Error::New("无法写入存储测试文件，请检查本地磁盘"));

  // Computed from the bytes in memory, it equals the key that UploadWith derives from the file, so
  // the delete below finds the object.
  const std::string key = ObjectKey(outbound::Sha256Hex(png));
  auto uploaded = UploadWith(ctx, client, clock, created->path, nullptr, config);
  // Detached from the caller's cancellation, so that an abandoned check still removes its object,
  // but limited to 15 seconds.
  Context cleanup = ctx.WithoutCancel().WithTimeout(kDeleteTimeout);
  // Runs even if the upload reported failure, since the object may have been stored and just the
  // public read have failed.
  Status deleted = DeleteCheckObject(cleanup, client, clock, key, config);
  if (deleted) return uploaded ? Ok() : Fail(uploaded.error());
  if (uploaded) return deleted;
  // Both steps failed: the message joins the two texts, while the error's identity stays that of
  // the upload, which came first.
  return Fail(Error::WithIdentity(
      Error::New(uploaded.error().Text() + "；" + deleted.error().Text()), uploaded.error()));
}

Result<std::string> Upload(const Context& ctx, const std::filesystem::path& file,
                           std::span<const Progress> progress, const Config& config) {
  if (!config.enabled) return Fail(Error::New("尚未启用参考素材对象存储"));
  ZX_RETURN_IF_ERROR(Validate(config));
  // Just the first callback is used; an empty span or an empty function means no progress reports.
  const Progress* first = progress.empty() || !progress.front() ? nullptr : &progress.front();
  return UploadWith(ctx, StorageClient(kUploadTimeout), RealClock(), file, first, config);
}

Status Check(const Context& ctx, const std::filesystem::path& temp_dir, const Config& config) {
  if (!config.enabled) return Fail(Error::New("请先启用参考素材对象存储"));
  // Settings saved while disabled were never validated, so they are checked here before any file
  // or request is made.
  ZX_RETURN_IF_ERROR(Validate(config));
  return CheckWith(ctx, StorageClient(kCheckTimeout), RealClock(), temp_dir, config);
}

}  // namespace zolvex::referencestorage
