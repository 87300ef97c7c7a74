/*
 * Measures a library video against the tool and workspace limits, and probes a video stream
 * through a temporary copy. PreflightOwnedVideoDelivery takes the cheapest size it can get: the
 * recorded one, then the file status, then a count of the stream. StreamProbeOwnedVideo copies the
 * stream into a fresh folder, checks the copied size and then runs the media probe on the copy by
 * path. Both read at most one byte past the tool limit, which is enough to tell that a source is
 * too large.
 */
#include "providers/generation/managed/library_video_preflight.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/kernel/temp_folder.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_upload.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;

// Block size of both read loops; the buffer is a vector, so this 1 MiB stays off the stack.
constexpr size_t kPreflightBuffer = size_t{1} << 20;

Error PreflightRefusal(std::string reason, std::string action) {
  return failure::NewPreparationUserError(
      {"input_inaccessible", std::move(reason), std::move(action)});
}

// Reads and drops up to `limit` bytes; the count read.
zolvex::Result<int64_t> CountStream(platform::PayloadReader& reader, int64_t limit) {
  std::vector<char> buf(kPreflightBuffer);
  int64_t total = 0;
  while (total < limit) {
    // Capped by what is left, so the total cannot pass the limit even if the stream has more.
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, buf.size()));
    ZX_ASSIGN_OR_RETURN(size_t got, reader.Read(buf.data(), want));
    if (got == 0) break;
    total += static_cast<int64_t>(got);
  }
  return total;
}

// The folder the probe folder goes in: beside the partial video downloads
// when the runtime names them, else the system's temporary folder.
zolvex::Result<fs::path> ProbeParent(const Context& ctx) {
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  if (runtime.download_cache) {
    const std::string partial = Trim(runtime.download_cache->PartialPath());
    if (!partial.empty()) {
      // A bare file name has an empty parent path, which stands for the current folder.
      fs::path parent = fs::path(partial).parent_path();
      if (parent.empty()) parent = ".";
      // An existing folder is fine, since it is shared with the downloads. mkdir creates one
      // level, so the folder above must already exist.
      if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(Error::Errno("视频探测目录创建失败"));
      }
      return parent;
    }
  }
  std::error_code ec;
  fs::path tmp = fs::path(ProcessTempDir());
  if (ec) return fs::path("/tmp");
  return tmp;
}

// Removes the probe folder with its content when the probe ends.
struct ProbeFolder {
  std::string path;
  ~ProbeFolder() {
    if (path.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Adds to `copied` after each block is fully written, so the caller has the count even when a
// later read or write fails.
Status CopyInto(int fd, platform::PayloadReader& reader, int64_t limit, int64_t& copied) {
  std::vector<char> buf(kPreflightBuffer);
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - copied, buf.size()));
    auto got = reader.Read(buf.data(), want);
    if (!got) return Fail(failure::LocalMediaOpenError(got.error()));
    if (*got == 0) break;
    size_t written = 0;
    // write() may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from the first unwritten byte.
    while (written < *got) {
      ssize_t n = ::write(fd, buf.data() + written, *got - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(failure::LocalMediaOpenError(Error::Errno("写入视频探测副本失败")));
      }
      written += static_cast<size_t>(n);
    }
    copied += static_cast<int64_t>(*got);
  }
  return Ok();
}

}  // namespace

Error VideoDeliveryLimitError(int64_t limit) {
  return failure::NewPreparationUserError(
      {"input_too_large", "视频大小超过本机单个生成资源上限 " + FormatStorageLimit(limit),
       "请调高资源上限后重试"});
}

// The tool limit is checked first, so a size over both limits is reported against the tool. A size
// equal to the local limit passes.
Status ValidateOwnedVideoSize(int64_t size, int64_t tool_limit, int64_t local_limit) {
  ZX_RETURN_IF_ERROR(ValidateZolvexMediaToolSize("video", size, tool_limit));
  if (size > local_limit) return Fail(VideoDeliveryLimitError(local_limit));
  return Ok();
}

Status PreflightOwnedVideoDelivery(const Context& ctx, std::string_view user_id, Media& media,
                                   int64_t tool_limit, int64_t local_limit) {
  // Clamping bounds the value before the `limit + 1` below: 0 gives the 200 MB default, and 4 GiB
  // is cut to 1 GiB.
  const int64_t limit = ClampZolvexMediaToolVideoBytes(tool_limit);
  // A recorded size is taken as it stands and the resource is not opened; zero or less counts as
  // unknown.
  if (media.bytes > 0) return ValidateOwnedVideoSize(media.bytes, limit, local_limit);
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  if (!runtime.resources) return Fail(PreflightRefusal("本地素材服务暂不可用", "请稍后重试"));
  std::string_view id = media.storage_key;
  // Drops the 9 characters of "resource:"; a bare id is used unchanged.
  if (id.starts_with("resource:")) id.remove_prefix(9);
  auto opened = runtime.resources->Open(user_id, id);
  if (!opened) return Fail(failure::LocalMediaOpenError(opened.error()));
  // The body closes when `opened` goes out of scope, on every path.
  if (const auto* file = dynamic_cast<const OpenFileBody*>(opened->body.get())) {
    struct stat st {};
    if (::fstat(file->FileDescriptor(), &st) != 0) {
      return Fail(failure::LocalMediaOpenError(Error::Errno("读取本地素材文件状态失败")));
    }
    // A folder can be opened for reading and also reports a size, so the file type has to be
    // checked before st_size means anything.
    if (!S_ISREG(st.st_mode)) {
      return Fail(PreflightRefusal("本地素材文件无法读取", "请重新导入素材后重试"));
    }
    ZX_RETURN_IF_ERROR(ValidateOwnedVideoSize(st.st_size, limit, local_limit));
    media.bytes = st.st_size;
    return Ok();
  }
  // With a limit of 10 the count stops at 11, which the size check refuses. Up to the limit the
  // count is exact and can be stored as the size.
  auto counted = CountStream(*opened->body, limit + 1);
  if (!counted) return Fail(failure::LocalMediaOpenError(counted.error()));
  ZX_RETURN_IF_ERROR(ValidateOwnedVideoSize(*counted, limit, local_limit));
  // Set after the check, so a refused video keeps its unknown size.
  media.bytes = *counted;
  return Ok();
}

OwnedVideoProbe StreamProbeOwnedVideo(const Context& ctx,
                                      std::unique_ptr<platform::PayloadReader> stream,
                                      int64_t tool_limit,
                                      const mediatools::ToolEnvironment& where) {
  OwnedVideoProbe out;
  const int64_t limit = ClampZolvexMediaToolVideoBytes(tool_limit);
  auto parent = ProbeParent(ctx);
  if (!parent) {
    out.status = Fail(parent.error());
    return out;
  }
  std::string folder_template = (*parent / ".zolvex-probe-XXXXXX").string();
  // mkdtemp replaces the X characters in place and creates the folder with access for the owner
  // alone.
  if (::mkdtemp(folder_template.data()) == nullptr) {
    out.status = Fail(Error::Errno("视频探测目录创建失败"));
    return out;
  }
  // Takes over the folder from here on, so each later return removes it along with the copy.
  ProbeFolder folder{folder_template};
  std::string file_template = folder.path + "/source-XXXXXX.mp4";
  // The 4 is the length of ".mp4", which mkstemps must leave in place after the X characters.
  const int fd = ::mkstemps(file_template.data(), 4);
  if (fd < 0) {
    out.status = Fail(Error::Errno("视频探测副本创建失败"));
    return out;
  }
  Status copied = CopyInto(fd, *stream, limit + 1, out.bytes);
  stream.reset();
  // Closed before the copy's result is looked at, so the descriptor is released on failure too.
  // The close result matters because a delayed write error may first show up there.
  const int closed = ::close(fd);
  if (!copied) {
    out.status = copied;
    return out;
  }
  if (closed != 0) {
    out.status = Fail(Error::Errno("关闭视频探测副本失败"));
    return out;
  }
  // Must come before the probe: a source over the limit was cut at limit + 1 bytes, so its copy is
  // incomplete.
  if (Status size = ValidateZolvexMediaToolSize("video", out.bytes, limit); !size) {
    out.status = size;
    return out;
  }
  auto probed = mediatools::ProbeLocal(ctx, file_template, where);
  if (!probed) {
    out.status = Fail(probed.error());
    return out;
  }
  out.metadata = *probed;
  return out;
}

}  // namespace zolvex::generation
