// Reference uploads: a stored file, a data URL or a web address becomes
// content held to the model's limit, hashed, typed by its bytes, converted
// to PNG when it is an image format the service does not take, and uploaded
// through an upload session.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>

#include "base/kernel/base64.h"
#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "base/platform/media_type.h"
#include "base/procrun/runner.h"
#include "media/mediatools/tools.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/library_video_preflight.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/url.h"
#include "tasks/managed/media_client.h"
#include "tasks/managed/media_internal.h"

namespace zolvex::managed {
namespace {

namespace fs = std::filesystem;

// Shared by the stored-file size checks and the check on the PNG made by conversion. Downloads
// refuse with texts of their own.
constexpr char kOverLimit[] = "参考素材超过当前模型文件大小限制";
constexpr size_t kHashChunk = size_t{1} << 20;

// A temporary file removed with its holder.
class OwnedTempFile {
 public:
  OwnedTempFile() = default;
  OwnedTempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  OwnedTempFile(const OwnedTempFile&) = delete;
  OwnedTempFile& operator=(const OwnedTempFile&) = delete;
  ~OwnedTempFile() { Release(); }
  // A second call does nothing, since both members are reset to their empty state. The error_code
  // overload of remove keeps a failed removal from throwing out of the destructor.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
      path_.clear();
    }
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  int fd_ = -1;
  fs::path path_;
};

zolvex::Result<std::unique_ptr<OwnedTempFile>> NewTemp(std::string_view pattern) {
  ZX_ASSIGN_OR_RETURN(CreatedTempFile made, CreateTempFile(fs::temp_directory_path(), pattern));
  return std::make_unique<OwnedTempFile>(made.fd, made.path);
}

// Borrows the descriptor and never closes it, so the file's holder must outlive the reader.
class FdReaderAt final : public playback::ReaderAt {
 public:
  explicit FdReaderAt(int fd) : fd_(fd) {}
  bool ReadAt(char* buf, size_t size, int64_t offset) override {
    return ReadFullyAt(fd_, buf, size, offset);
  }

 private:
  int fd_;
};

// Only views the string: whoever owns the bytes must neither change nor destroy them while the
// reader is in use.
class StringReaderAt final : public playback::ReaderAt {
 public:
  explicit StringReaderAt(std::string_view s) : s_(s) {}
  bool ReadAt(char* buf, size_t size, int64_t offset) override {
    // A read is all or nothing. With 10 bytes held, 4 bytes at offset 6 succeed and 4 bytes at
    // offset 7 fail without touching buf.
    if (offset < 0 || static_cast<size_t>(offset) + size > s_.size()) return false;
    std::copy_n(s_.data() + offset, size, buf);
    return true;
  }

 private:
  std::string_view s_;
};

// Writes two lower-case digits per byte, high half first: 0xAF becomes "af". The case matters,
// because UploadReference compares digests as plain strings.
std::string HexOf(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return HexOf(d, n);
}

// When HashFd stops early at the limit, sha256 covers only the part read. Test size against the
// limit before using the digest.
struct Hashed {
  int64_t size = 0;
  std::string sha256;
};

// Reads the file from its start, checking the context before every chunk;
// stops one byte past a positive limit.
zolvex::Result<Hashed> HashFd(const Context& ctx, int fd, int64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(kHashChunk, '\0');
  Hashed out;
  for (;;) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    // pread takes its offset from out.size and leaves the descriptor's position alone, so a
    // temporary file just written to needs no rewinding.
    const ssize_t got = ::pread(fd, buf.data(), buf.size(), out.size);
    if (got < 0) return Fail(Error::Errno("read"));
    if (got == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(got));
    out.size += got;
    // Whole chunks are read, so size can end well past the limit: with a limit of 10 and a 5 MiB
    // file it stops at 1048576. The caller needs only to see that size is greater than the limit.
    if (limit > 0 && out.size > limit) break;
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md.get(), d, &n);
  out.sha256 = HexOf(d, n);
  return out;
}

// Copies a stream into `fd`, one byte past a positive limit at most.
zolvex::Result<int64_t> CopyStream(const Context& ctx, platform::PayloadReader& in, int fd,
                                   int64_t limit) {
  std::string buf(kHashChunk, '\0');
  int64_t total = 0;
  for (;;) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    size_t want = buf.size();
    // Room for one extra byte tells "exactly at the limit" from "over it". With a limit of 10 and
    // an 11-byte stream, 11 bytes are copied, the next want is 0 and the returned 11 shows the
    // overrun.
    if (limit > 0) want = static_cast<size_t>(std::min<int64_t>(want, limit + 1 - total));
    if (want == 0) break;
    ZX_ASSIGN_OR_RETURN(size_t got, in.Read(buf.data(), want));
    if (got == 0) break;
    size_t written = 0;
    // write may take fewer bytes than offered, so the rest is offered again until the chunk is on
    // file.
    while (written < got) {
      const ssize_t w = ::write(fd, buf.data() + written, got - written);
      if (w < 0) return Fail(Error::Errno("write"));
      written += static_cast<size_t>(w);
    }
    total += static_cast<int64_t>(got);
  }
  return total;
}

// Writes an accepted download into a file: status 200 and an announced
// length within the limit; one byte past the limit stops it.
class DownloadSink final : public outbound::ResponseSink {
 public:
  DownloadSink(const Context& ctx, int fd, int64_t limit) : ctx_(ctx), fd_(fd), limit_(limit) {}
  Status OnResponse(const outbound::HttpResponse& head) override {
    // The head is kept even when it is refused, so the caller can tell a refused answer from no
    // answer at all.
    head_ = head;
    const std::string length = head.headers.Get("Content-Length");
    // A missing Content-Length is let through here, because OnBody counts the bytes that really
    // arrive.
    accepted_ = head.status == 200 &&
                (length.empty() || std::strtoll(length.c_str(), nullptr, 10) <= limit_);
    if (!accepted_) return Fail("参考素材无法下载或超过文件大小限制");
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    ZX_RETURN_IF_ERROR(ctx_.Err());
    // Checked before writing, so a piece that would cross the limit is dropped whole and the file
    // never exceeds limit_.
    if (written_ + static_cast<int64_t>(data.size()) > limit_) {
      over_ = true;
      return Fail("参考素材超过文件大小限制");
    }
    while (!data.empty()) {
      const ssize_t w = ::write(fd_, data.data(), data.size());
      if (w < 0) return Fail(Error::Errno("write"));
      data.remove_prefix(static_cast<size_t>(w));
      written_ += w;
    }
    return Ok();
  }
  const std::optional<outbound::HttpResponse>& head() const { return head_; }
  bool accepted() const { return accepted_; }
  bool over() const { return over_; }
  int64_t written() const { return written_; }

 private:
  // Held by reference: the context must live as long as the transfer does.
  const Context& ctx_;
  int fd_;
  int64_t limit_;
  std::optional<outbound::HttpResponse> head_;
  bool accepted_ = false;
  bool over_ = false;
  int64_t written_ = 0;
};

// Names the type from the leading bytes. TIFF and the listed "ftyp" brands are settled here, and
// everything else goes to the general sniffer, whose answer loses its parameters and upper case.
std::string DetectMediaContentType(std::string_view head) {
  // The views carry an explicit length of 4 because the marks contain a NUL, at which a view made
  // from the bare literal would end.
  if (head.size() >= 4 && (head.substr(0, 4) == std::string_view("II*\0", 4) ||
                           head.substr(0, 4) == std::string_view("MM\0*", 4))) {
    return "image/tiff";
  }
  // Bytes 0 to 3 hold the box size, 4 to 7 the word "ftyp" and 8 to 11 the major brand. A brand
  // not listed, such as "isom", falls through to the sniffer.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    const std::string_view brand = head.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") {
      return "image/heic";
    }
    if (brand == "qt  ") return "video/quicktime";
  }
  std::string t = platform::SniffContentType(head);
  return ToLowerAscii(Trim(std::string_view(t).substr(0, t.find(';'))));
}

// Brings a type into the one spelling that later comparisons use: for images "Image/JPG; q=1"
// becomes "image/jpeg". Other kinds only lose parameters, outer spaces and upper case.
std::string NormalizeReferenceMime(std::string_view kind, std::string_view type) {
  std::string t = ToLowerAscii(Trim(type));
  t = Trim(std::string_view(t).substr(0, t.find(';')));
  if (kind == "image") {
    if (t == "image/jpg" || t == "image/pjpeg") return "image/jpeg";
    if (t == "image/x-bmp") return "image/bmp";
    if (t == "image/x-png") return "image/png";
  }
  return t;
}

// Compares exact lower-case names, so pass only types that went through NormalizeReferenceMime.
bool NeedsPNG(std::string_view t) {
  return t == "image/avif" || t == "image/heic" || t == "image/heif" || t == "image/x-icon" ||
         t == "image/vnd.microsoft.icon";
}

// Decodes the first frame of an image the service does not take into PNG:
// libvips first (it reads HEIC and AVIF), else ffmpeg limited to local
// files.
zolvex::Result<std::string> TranscodeImageReferenceToPNG(const Context& ctx, int fd, int64_t size,
                                                         std::string_view type) {
  // The tools take a path, while the caller has only a descriptor, so the content is first copied
  // into a named file. Its holder removes it on every return.
  ZX_ASSIGN_OR_RETURN(auto input, NewTemp("zolvex-ref-img-*"));
  std::string buf(kHashChunk, '\0');
  for (int64_t off = 0; off < size;) {
    const ssize_t got = ::pread(fd, buf.data(), std::min<int64_t>(buf.size(), size - off), off);
    // Reaching the end before size bytes is a failure too; otherwise off would stand still and the
    // loop would not finish.
    if (got <= 0) return Fail(Error::Errno("read"));
    if (::write(input->fd(), buf.data(), static_cast<size_t>(got)) != got) {
      return Fail(Error::Errno("write"));
    }
    off += got;
  }
  ::close(input->fd());
  const std::string in_path = input->path().string();
  // A missing vips, a failed run or an empty result is not reported; each of them leads on to
  // ffmpeg.
  if (auto vips = mediatools::ResolveVips(); vips) {
    ZX_ASSIGN_OR_RETURN(auto output, NewTemp("zolvex-ref-img-*.png"));
    procrun::Options o;
    o.program = *vips;
    o.args = {"copy", in_path, output->path().string()};
    auto ran = procrun::Run(ctx, o);
    // Cancellation may have ended the run. Without this check it would look like a vips failure
    // and ffmpeg would be started for nothing.
    ZX_RETURN_IF_ERROR(ctx.Err());
    if (ran && ran->Succeeded()) {
      auto png = ReadFile(output->path());
      if (png && !png->empty()) return *png;
    }
  }
  ZX_ASSIGN_OR_RETURN(std::string ffmpeg, mediatools::ResolveFFmpeg());
  procrun::Options o;
  o.program = ffmpeg;
  // The demuxer follows the sniffed bytes, never ffmpeg's own probing.
  const bool icon = type == "image/x-icon" || type == "image/vnd.microsoft.icon";
  // Options before -i apply to the input and those after it to the output. So the first -f fixes
  // the demuxer and the second makes ffmpeg write a single PNG frame to standard output, which
  // becomes out.out.
  o.args = {"-v",      "error", "-protocol_whitelist",
            "file",    "-f",    icon ? "ico" : "mov",
            "-i",      in_path, "-frames:v",
            "1",       "-f",    "image2pipe",
            "-vcodec", "png",   "-"};
  ZX_ASSIGN_OR_RETURN(procrun::Outcome out, procrun::Run(ctx, o));
  if (!out.Succeeded()) return Fail("ffmpeg " + out.ExitText());
  return std::move(out.out);
}

}  // namespace

// For the plain reference roles the kind picks the label, even if the role names another kind:
// "image" with "reference_video" gives the image label. An unknown role is returned trimmed, as
// its own label.
std::string ReferenceUploadLabel(std::string_view kind, std::string_view role) {
  const std::string r = Trim(role);
  if (r.empty() || r == "reference" || r == "reference_audio" || r == "reference_image" ||
      r == "reference_video") {
    if (kind == "audio") return "参考音频";
    if (kind == "image") return "参考图片";
    if (kind == "video") return "参考视频";
    return "参考素材";
  }
  if (r == "source") {
    if (kind == "audio") return "源音频";
    if (kind == "image") return "源图片";
    if (kind == "video") return "源视频";
    return "源素材";
  }
  if (r == "mask") return "局部蒙版";
  if (r == "first_frame") return "首帧参考图";
  if (r == "middle_frame") return "中间帧参考图";
  if (r == "last_frame") return "尾帧参考图";
  if (r == "edit_source") return "编辑源图";
  return r;
}

// Gets the content into a file or into memory, then hashes, sniffs and if needed converts it, lets
// the hook inspect it, and only then opens a session. The returned address is the confirmed
// upload's, or the given one when a web image is passed on. Refusals before CreateUpload leave no
// session behind.
zolvex::Result<std::string> MediaClient::UploadReference(
    const Context& ctx, const generation::LocalMediaReference& ref) const {
  ZX_RETURN_IF_ERROR(ctx.Err());
  const std::string& kind = ref.reference.kind;
  const int64_t limit = ref.max_bytes;
  // A storage key beats the web address, which is then ignored. A data_url is used ahead of the
  // key, but only after a web address has been ruled out.
  const std::string url = ref.storage_key.empty() ? ref.reference.url : std::string();

  // The content lies either in a file (held or borrowed) or in memory.
  std::unique_ptr<OwnedTempFile> temp;
  std::unique_ptr<platform::PayloadReader> opened;
  int fd = -1;
  std::string bytes;
  bool in_memory = false;
  std::string declared;

  if (!url.empty() && !url.starts_with("data:")) {
    auto parsed = outbound::ParseURL(url);
    // User information and fragments are refused along with other schemes. Plain http gets past
    // this point, and ValidURL is asked about the address on both paths below.
    if (!parsed || parsed->host.empty() || parsed->has_userinfo ||
        url.find('#') != std::string::npos ||
        (parsed->scheme != "https" && parsed->scheme != "http")) {
      return Fail("参考素材需要可访问的 HTTPS 链接");
    }
    if (kind == "image" && ref.reference.role != "source") {
      // Passed on for the service to fetch; it must be an address the
      // service may be sent to.
      ZX_RETURN_IF_ERROR(ValidURL(ctx, url));
      return url;
    }
    // For stored files and data URLs a limit of 0 means no limit. A download must have one,
    // because the sink compares every length with it.
    if (limit <= 0) return Fail("参考素材缺少下载大小限制");
    const Context get_ctx = AllowHTTPTest() ? ctx : outbound::WithPublicHTTPS(ctx);
    ZX_RETURN_IF_ERROR(ValidURL(get_ctx, url));
    outbound::HttpRequest get;
    get.method = "GET";
    get.url = url;
    ZX_ASSIGN_OR_RETURN(temp, NewTemp("zolvex-reference-*"));
    DownloadSink sink(get_ctx, temp->fd(), limit);
    Status got = StorageClient("参考素材重定向次数过多").Do(get_ctx, get, sink);
    // The sink's own findings are read before the status of Do, so a refusal gets its fixed text
    // whatever error Do hands back.
    if (!sink.head())
      return Fail(got ? Error::New("参考素材无法下载或超过文件大小限制") : got.error());
    if (!sink.accepted()) return Fail("参考素材无法下载或超过文件大小限制");
    if (sink.over()) return Fail("参考素材超过文件大小限制");
    if (!got) return Fail(got.error());
    if (sink.written() == 0) return Fail("参考素材为空");
    fd = temp->fd();
    declared = sink.head()->headers.Get("Content-Type");
  } else if (std::string candidate = !ref.data_url.empty() ? ref.data_url : url;
             candidate.starts_with("data:")) {
    const size_t comma = candidate.find(',');
    if (comma == std::string::npos) return Fail("参考素材编码无效");
    std::string_view header = std::string_view(candidate).substr(0, comma);
    // The marker must stand directly before the comma and in lower case; ";BASE64" is refused.
    if (!header.ends_with(";base64")) return Fail("参考素材编码无效");
    ZX_ASSIGN_OR_RETURN(bytes, Base64DecodePadded(std::string_view(candidate).substr(comma + 1)));
    in_memory = true;
    // Drops "data:" (5) and ";base64" (7), so "data:image/png;base64" leaves "image/png". The two
    // checks above guarantee at least 12 characters.
    header.remove_prefix(5);
    header.remove_suffix(7);
    declared = std::string(header);
  } else {
    const auto& source = Settings().hooks.reference_source;
    if (!source || ref.storage_key.empty()) return Fail("参考素材无法读取");
    ZX_ASSIGN_OR_RETURN(generation::OpenedMedia media, source->Open(ctx, ref.storage_key));
    // An early refusal by the announced size. The bytes are counted again while copying and
    // hashing, so the limit does not rest on this number.
    if (limit > 0 && media.size > limit) return Fail(kOverLimit);
    opened = std::move(media.body);
    declared = ref.mime.empty() ? media.mime_type : ref.mime;
    // A body that is already a file is read in place. The descriptor is borrowed, which is why
    // opened lives until the function returns.
    if (const auto* file = dynamic_cast<const generation::OpenFileBody*>(opened.get())) {
      fd = file->FileDescriptor();
    } else {
      ZX_ASSIGN_OR_RETURN(temp, NewTemp("zolvex-media-*"));
      ZX_ASSIGN_OR_RETURN(int64_t copied, CopyStream(ctx, *opened, temp->fd(), limit));
      if (limit > 0 && copied > limit) return Fail(kOverLimit);
      fd = temp->fd();
    }
  }

  Hashed hashed;
  if (in_memory) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    hashed = {static_cast<int64_t>(bytes.size()), Sha256Hex(bytes)};
  } else {
    ZX_ASSIGN_OR_RETURN(hashed, HashFd(ctx, fd, limit));
  }
  if (hashed.size == 0) return Fail("参考素材为空");
  if (limit > 0 && hashed.size > limit) return Fail(kOverLimit);

  // At most 512 bytes are enough for the type checks; shorter content gives a shorter head, never
  // an empty one after the size check above.
  std::string head(static_cast<size_t>(std::min<int64_t>(hashed.size, 512)), '\0');
  if (in_memory) {
    head.assign(bytes.data(), head.size());
  } else if (!FdReaderAt(fd).ReadAt(head.data(), head.size(), 0)) {
    return Fail(Error::Errno("read"));
  }
  const std::string detected = DetectMediaContentType(head);
  std::string type = declared;
  // Bytes win over the declaration when they show the expected kind: a PNG declared as image/jpeg
  // becomes image/png. Otherwise the declared type stands and is checked further down.
  if (detected.starts_with(kind + "/")) type = detected;
  type = NormalizeReferenceMime(kind, type);

  // Only bytes that are such an image are converted; a declared type alone
  // never starts the decoder.
  const std::string sniffed = NormalizeReferenceMime(kind, detected);
  if (kind == "image" && NeedsPNG(type) && !NeedsPNG(sniffed)) {
    return Fail("参考素材格式与类型不一致");
  }
  if (kind == "image" && NeedsPNG(type)) {
    const std::string unsupported =
        ReferenceUploadLabel("image", ref.reference.role) +
        "为 AVIF/HEIC 等暂不支持的格式，请转换为 PNG、JPEG 或 WebP 后重试";
    zolvex::Result<std::string> png = Fail(unsupported);
    // The converter reads from a descriptor, so content held in memory is staged in a file for the
    // length of this block.
    if (in_memory) {
      ZX_ASSIGN_OR_RETURN(auto staged, NewTemp("zolvex-media-*"));
      if (::write(staged->fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return Fail(Error::Errno("write"));
      }
      png = TranscodeImageReferenceToPNG(ctx, staged->fd(), hashed.size, sniffed);
    } else {
      png = TranscodeImageReferenceToPNG(ctx, fd, hashed.size, sniffed);
    }
    // Cancellation is returned as itself, not as an unsupported format.
    ZX_RETURN_IF_ERROR(ctx.Err());
    if (!png || png->empty()) return Fail(unsupported);
    // From here on the PNG is the content. Setting in_memory turns the reader choice below away
    // from the original file, and size and digest are taken anew because the session must describe
    // what is sent.
    bytes = std::move(*png);
    in_memory = true;
    hashed = {static_cast<int64_t>(bytes.size()), Sha256Hex(bytes)};
    // A PNG can be larger than the compact image it came from, so passing the limit before
    // conversion proves nothing.
    if (limit > 0 && hashed.size > limit) return Fail(kOverLimit);
    type = "image/png";
  }
  if (!type.starts_with(kind + "/")) return Fail("参考素材格式与类型不一致");

  // Made only after the last change to bytes, which it views. For content in memory fd may be -1,
  // but then file_reader is not chosen.
  StringReaderAt memory_reader(bytes);
  FdReaderAt file_reader(fd);
  playback::ReaderAt& content =
      in_memory ? static_cast<playback::ReaderAt&>(memory_reader) : file_reader;
  if (const auto& source = Settings().hooks.reference_source) {
    ZX_RETURN_IF_ERROR(source->Inspect(ctx, content, hashed.size, type, ref));
  }
  UploadRequest create;
  create.kind = kind;
  create.purpose = ref.purpose;
  create.bytes = hashed.size;
  create.sha256 = hashed.sha256;
  create.mime = type;
  ZX_ASSIGN_OR_RETURN(UploadSession session, CreateUpload(ctx, std::move(create)));
  ZX_ASSIGN_OR_RETURN(
      generation::UploadedMedia media,
      CompleteUploadSource(ctx, content, hashed.size,
                           ReferenceUploadLabel(kind, ref.reference.role), std::move(session)));
  // Size and digest must match exactly, and an upper-case digest counts as different. The type
  // only has to keep its kind, so another image type is accepted for an image.
  if (media.kind != kind || media.bytes != hashed.size || media.sha256 != hashed.sha256 ||
      !media.mime.starts_with(kind + "/")) {
    return Fail(WrapUploadError(WithUploadMeta(ctx, "complete", 1),
                                failure::kErrZolvexSeedanceUploadIncomplete));
  }
  // Runs only once the confirmation has matched, so the hook never hears of a failed upload.
  if (const auto& uploaded = Settings().hooks.reference_uploaded) uploaded(media, ref);
  return media.url;
}

}  // namespace zolvex::managed
