/*
 * Brings a source stream into a private work folder and finds out what the copy contains. The
 * folder is created first, CopySource then writes and hashes the stream in one pass, and the probe
 * works on the path it returns. WorkFolder owns the directory, so that path is good only while the
 * folder object lives. Failures on the way become refusals that tell storage, reading and size
 * apart.
 */
#include "media/mediaread/source.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "base/kernel/random.h"
#include "base/kernel/run_folder.h"
#include "media/mediaread/command.h"
#include "media/mediaread/image.h"
#include "media/mediaread/records.h"
#include "media/mediatools/probe.h"

namespace zolvex::mediaread {
namespace {

namespace fs = std::filesystem;

Error StorageUnavailable() {
  return Refuse(kPreconditionFailed, "media_storage_unavailable", "媒体检查临时空间不可用");
}
Error ReadFailed() { return Refuse(kPreconditionFailed, "media_read_failed", "媒体读取失败"); }

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A write may take only part of the data, so the loop goes on from what was accepted and retries
// after a signal. A result of 0 counts as failure, which keeps the loop from spinning.
Status WriteAll(int fd, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Fail(Error::Errno());
    done += static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

// The directory held so far is removed before the new path is taken. The other object is left with
// an empty path, so a directory has one owner and is not removed twice.
WorkFolder& WorkFolder::operator=(WorkFolder&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void WorkFolder::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form reports file errors without throwing, which matters because the noexcept
  // move assignment calls this.
  fs::remove_all(path_, ec);
  path_.clear();
}

Result<WorkFolder> WorkFolder::Create() {
  auto made = MakeProcessRunFolder(kWorkFolderPrefix);
  if (!made) return Fail(StorageUnavailable());
  return WorkFolder(std::move(*made));
}

Result<CopiedSource> CopySource(const Context& ctx, editing::SourceStream& stream,
                                const WorkFolder& folder) {
  CopiedSource out;
  out.path = folder.File("source");
  const int fd =
      ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(StorageUnavailable());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return Fail(ReadFailed());
  }
  std::vector<char> buf(256 << 10);
  bool failed = false;
  while (out.size <= kMaxSourceBytes) {
    if (ctx.Done()) {
      failed = true;
      break;
    }
    // Reads at most one byte past the limit. A source of exactly the limit then asks for one more
    // byte, gets 0 and passes; a longer one delivers it, which ends the loop and is refused below.
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(buf.size(), kMaxSourceBytes + 1 - out.size));
    auto n = stream.Read(buf.data(), want);
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    if (!WriteAll(fd, buf.data(), *n)) {
      failed = true;
      break;
    }
    EVP_DigestUpdate(digest.get(), buf.data(), *n);
    out.size += static_cast<int64_t>(*n);
  }
  // Closing can report a write error that came late, so its result counts before the copy is
  // accepted. A failed copy is reported as a read failure whatever its size.
  if (::close(fd) != 0) failed = true;
  if (failed) return Fail(ReadFailed());
  if (out.size > kMaxSourceBytes) {
    return Fail(
        Refuse(kPreconditionFailed, "media_too_large", "当前媒体检查支持 256 MiB 以内的素材"));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &len);
  out.version = HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  return out;
}

bool SelfContainedMedia(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char raw[12];
  size_t n = 0;
  while (n < sizeof raw) {
    ssize_t r = ::read(fd, raw + n, sizeof raw - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  // A short file leaves fewer than 12 bytes here. The prefix tests cope with that, but those
  // looking at offsets 4 and 8 need all 12.
  const std::string_view d(raw, n);
  static constexpr std::string_view kStarts[] = {std::string_view("\xFF\xD8\xFF", 3),
                                                 std::string_view("\x89PNG", 4),
                                                 "GIF8",
                                                 std::string_view("II*\0", 4),
                                                 std::string_view("MM\0*", 4),
                                                 "BM",
                                                 std::string_view("\x1A\x45\xDF\xA3", 4),
                                                 "OggS",
                                                 "fLaC",
                                                 "ID3"};
  for (std::string_view s : kStarts) {
    if (d.starts_with(s)) return true;
  }
  if (n == 12) {
    if (d.substr(4, 4) == "ftyp") return true;
    if (d.substr(0, 4) == "RIFF" && (d.substr(8, 4) == "WAVE" || d.substr(8, 4) == "WEBP"))
      return true;
  }
  // MPEG audio without a tag starts with eleven set bits: FF FB passes, FF 10 does not.
  return n >= 2 && static_cast<unsigned char>(d[0]) == 0xFF &&
         static_cast<unsigned char>(d[1]) >= 0xE0;
}

Result<editing::SourceFacts> ProbeMediaFacts(const Context& ctx, const std::string& path,
                                             bool image, const mediatools::ToolEnvironment& tools) {
  if (image) {
    auto header = ImageConfig(path);
    if (header) return editing::SourceFacts{false, true, 0};
    // An oversized picture is final and its error is returned as it is. After other header errors
    // the ffmpeg probe gets its turn, as the format may just be one the in-process reader does not
    // handle.
    if (header.error().Is(kErrPictureTooLarge)) return Fail(header.error());
  }
  ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata meta,
                      mediatools::ProbeLocal(ctx, path, tools, kMediaDemuxers));
  return editing::SourceFacts{meta.has_audio, meta.has_video, meta.duration_ms};
}

}  // namespace zolvex::mediaread
