/*
 * Takes a downloaded file through checks that go deeper each time, first the opening bytes, then
 * ffprobe, and ends by storing the file or returning it as a data URL. One open descriptor serves
 * the header, the size and the playback facts, while ffprobe, the store and the inline read use
 * the path. The runtime in the context decides between storing and inlining. A file refused for
 * its content is removed, but a cancelled probe or a failed store leaves it in place.
 */
#include "providers/generation/delivery/video_artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>

#include "base/kernel/files.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/text.h"
#include "media/mediatools/probe.h"
#include "media/mediatools/tools.h"
#include "media/playback/mp4.h"
#include "providers/failure/errors.h"
#include "providers/generation/media.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr size_t kVideoHeaderBytes = 4096;
// Validation looks at these first bytes only, while the MIME type is settled from the longer
// header.
constexpr size_t kVideoSniffBytes = 512;

std::string SniffedVideoType(std::string_view bytes) {
  // Cuts off parameters, so "text/html; charset=utf-8" becomes "text/html". Without a semicolon
  // find gives npos and substr keeps the whole type.
  std::string type = DetectContentType(bytes.substr(0, kVideoSniffBytes));
  return ToLowerAscii(Trim(std::string_view(type).substr(0, type.find(';'))));
}

Error InvalidVideo(std::string_view sniffed) {
  return Error::New("视频结果无效：" + std::string(sniffed));
}

// Borrows the descriptor; OpenedVideo closes it and must outlive the reader.
class VideoFdReader final : public playback::ReaderAt {
 public:
  explicit VideoFdReader(int fd) : fd_(fd) {}
  bool ReadAt(char* buf, size_t size, int64_t offset) override {
    return ReadFullyAt(fd_, buf, size, offset);
  }

 private:
  int fd_;
};

// Closes the descriptor on each way out, which the many early returns below rely on. Keep it a
// local that is not copied, since a copy would close the same descriptor again.
struct OpenedVideo {
  int fd = -1;
  ~OpenedVideo() {
    if (fd >= 0) ::close(fd);
  }
};

// A file that ffprobe cannot read as a video is no result, even when its
// first bytes look like one.
Status ProbeVideoStream(const Context& ctx, const std::string& path, std::string_view sniffed) {
  if (!mediatools::ResolveFFprobe()) return Ok();
  auto facts = mediatools::ProbeLocal(ctx, path);
  // Asked before the facts are judged: a probe cut short by cancellation would otherwise look like
  // a bad video, and the caller would delete the file.
  if (ctx.Done()) return ctx.Err();
  if (!facts || !facts->has_video) return Fail(InvalidVideo(sniffed));
  return Ok();
}

// A failed removal is dropped on purpose, so the caller gets the refusal and not a file system
// error.
void RemoveRefused(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// Two judgements must agree. The sniffed type can refuse by itself, so an HTML page declared
// "video/mp4" fails, and the normalised type must be a video type, so bytes the sniffer cannot
// place need a video declaration. The error names the sniffed type.
Status ValidateVideoArtifact(std::string_view bytes, std::string_view declared) {
  std::string sniffed = SniffedVideoType(bytes);
  std::string type = ToLowerAscii(NormalizedMediaMIMEType(declared, bytes));
  bool refused = bytes.empty() || sniffed.starts_with("text/") ||
                 sniffed.find("json") != std::string::npos || sniffed.starts_with("image/") ||
                 sniffed.starts_with("audio/") || !type.starts_with("video/");
  if (refused) return Fail(InvalidVideo(sniffed));
  return Ok();
}

// When this is true, PersistDownloadedVideoFile uses the runtime and its store without testing
// them again.
bool HasGeneratedVideoFileStore(const Context& ctx) {
  auto [runtime, has_runtime] = RuntimeFromContext(ctx);
  if (!has_runtime || !runtime.resources) return false;
  if (GeneratedVideoStoreOf(runtime.resources.get()) == nullptr) return false;
  return !Trim(runtime.call.user_id).empty() && !Trim(runtime.call.task_id).empty();
}

zolvex::Result<json::object> PersistDownloadedVideoFile(const Context& ctx, std::string_view path,
                                                        std::string_view content_type,
                                                        std::string_view slot) {
  const std::string file(path);
  OpenedVideo opened;
  opened.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened.fd < 0) return Fail(Error::Errno("open video result"));
  std::string header(kVideoHeaderBytes, '\0');
  // A file shorter than the buffer gives fewer bytes, and the header is cut to that count so the
  // zero padding is not sniffed as content.
  ssize_t got = ::pread(opened.fd, header.data(), header.size(), 0);
  if (got < 0) return Fail(Error::Errno("read video result"));
  header.resize(static_cast<size_t>(got));
  std::string type = NormalizedMediaMIMEType(content_type, header);
  struct stat st {};
  if (::fstat(opened.fd, &st) != 0) return Fail(Error::Errno("stat video result"));
  // Comes before the sniff, so an empty file gets this text and not a refusal that names a type.
  if (st.st_size <= 0) return Fail("视频结果内容为空");

  if (Status valid =
          ValidateVideoArtifact(std::string_view(header).substr(0, kVideoSniffBytes), type);
      !valid) {
    RemoveRefused(file);
    return Fail(valid.error());
  }
  if (Status probed = ProbeVideoStream(ctx, file, SniffedVideoType(header)); !probed) {
    // A cancelled call says nothing about the video, so the file stays.
    if (!ctx.Done()) RemoveRefused(file);
    return Fail(probed.error());
  }
  VideoFdReader reader(opened.fd);
  playback::VideoFacts facts = playback::ProbeVideoReader(reader, st.st_size);

  auto [runtime, has_runtime] = RuntimeFromContext(ctx);
  if (HasGeneratedVideoFileStore(ctx)) {
    const auto* store = GeneratedVideoStoreOf(runtime.resources.get());
    GeneratedVideoFile video;
    video.user_id = runtime.call.user_id;
    video.task_id = runtime.call.task_id;
    video.key = runtime.call.task_id + ":" + std::string(slot);
    video.path = file;
    video.mime_type = type;
    video.width = facts.width;
    video.height = facts.height;
    video.duration_ms = facts.duration_ms;
    auto stored = store->PersistGeneratedVideoFile(video);
    // The wrapper lets callers tell a failed save from a refused video and carries the task id.
    if (!stored) return Fail(failure::NewVideoPersistError(runtime.call.task_id, stored.error()));
    json::object out;
    out["url"] = "/api/resources/" + stored->id + "/file";
    out["storageKey"] = "resource:" + stored->id;
    out["resourceId"] = stored->id;
    // From here on the values are those of the stored record, not the ones probed above.
    out["bytes"] = stored->size;
    out["mimeType"] = stored->mime_type;
    out["width"] = stored->width;
    out["height"] = stored->height;
    if (stored->duration_ms > 0) out["durationMs"] = stored->duration_ms;
    return out;
  }
  // Decided on the size from fstat, before ReadFile loads the whole file into memory. Exactly 64
  // MiB, 67108864 bytes, still passes.
  if (st.st_size > kInlineVideoFileMaxBytes) return Fail("视频结果过大，缺少本地资源写入端口");
  ZX_ASSIGN_OR_RETURN(std::string bytes, ReadFile(file));
  json::object out;
  out["dataUrl"] = DataURL(type, bytes);
  out["mimeType"] = type;
  return out;
}

}  // namespace zolvex::generation
