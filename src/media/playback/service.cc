#include "media/playback/service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/procrun/runner.h"
#include "media/mediatools/redact.h"
#include "media/mediatools/tools.h"
#include "media/playback/mp4.h"

namespace zolvex::playback {
namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 3;

bool IsMissing(const Error& e) { return e.HasErrno(ENOENT) || e.HasErrno(ENOTDIR); }

void RemovePath(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// The fallback where openat2 is missing: open relative to the root and
// check where the descriptor really points.
Result<int> OpenCheckingTarget(int root_fd, const std::string& root, const std::string& key) {
  int fd = ::openat(root_fd, key.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + key));
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  std::string prefix = real_root.string() + "/";
  if (ec || !target.string().starts_with(prefix)) {
    ::close(fd);
    return Fail(kErrPlaybackEscapes);
  }
  return fd;
}

}  // namespace

struct Service::Slot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool busy = false;
};

CopyFile::~CopyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> CopyFile::ReadAt(char* buf, size_t size, int64_t offset) const {
  while (true) {
    ssize_t n = ::pread(fd_, buf, size, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::Errno("read playback copy"));
  }
}

Result<std::string> LocalKey(std::string_view raw) {
  std::string key = Trim(raw);
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string::npos ||
      key.find('\\') != std::string::npos)
    return Fail(kErrPlaybackKeyInvalid);
  size_t pos = 0;
  while (pos <= key.size()) {
    size_t end = key.find('/', pos);
    if (end == std::string::npos) end = key.size();
    if (key.compare(pos, end - pos, "..") == 0) return Fail(kErrPlaybackKeyInvalid);
    pos = end + 1;
  }
  std::string cleaned = mediatools::CleanPath(key);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || cleaned.front() == '/')
    return Fail(kErrPlaybackKeyInvalid);
  return cleaned;
}

bool HasReadyCopy(const model::Resource& resource) {
  return resource.status == model::kResourceStatusReady &&
         resource.provider == model::kStorageProviderLocal &&
         resource.playback_status == model::kPlaybackStatusReady &&
         !Trim(resource.playback_object_key).empty();
}

Result<std::string> CopyKey(std::string_view resource_id) {
  std::string id = Trim(resource_id);
  if (id.empty()) return Fail("playback resource id is empty");
  return LocalKey(id + ".mp4");
}

Result<int> OpenBeneath(const std::string& raw_root, const std::string& key) {
  std::string root = Trim(raw_root);
  if (root.empty()) return Fail("playback store is not initialized");
  int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Fail(Error::Wrap("resolve playback root", Error::Errno()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{root_fd};
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, root_fd, key.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  int err = errno;
  if (err == ENOSYS) return OpenCheckingTarget(root_fd, root, key);
  if (err == EXDEV || err == ELOOP) return Fail(kErrPlaybackEscapes);
  return Fail(Error::FromErrno(err, "open " + key));
}

Status RunH264Transcode(const Context& ctx, const std::string& source, const std::string& target) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  fs::path dir = fs::path(target).parent_path();
  if (!dir.empty()) ZX_RETURN_IF_ERROR(MakeDirs(dir, 0750));
  ZX_ASSIGN_OR_RETURN(std::string ffmpeg, mediatools::ResolveFFmpeg());
  if (!mediatools::SupportsH264Encode(ffmpeg)) return Fail("本机媒体编码器缺少 H.264 视频编码支持");
  procrun::Options o;
  o.program = ffmpeg;
  o.args = {"-nostdin",
            "-hide_banner",
            "-loglevel",
            "error",
            "-y",
            "-threads",
            "2",
            "-protocol_whitelist",
            "file,pipe",
            "-i",
            mediatools::ToolPathArg(source)};
  auto video = mediatools::PreferredH264VideoArgs(ffmpeg, "veryfast", "23", "5M", "8M");
  o.args.insert(o.args.end(), video.begin(), video.end());
  o.args.insert(
      o.args.end(),
      {"-threads", "2", "-filter_threads", "1", "-vf",
       "scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:"
       "force_divisible_by=2",
       "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", mediatools::ToolPathArg(target)});
  o.stdout_cap = 64 << 10;
  o.stderr_cap = 64 << 10;
  auto r = procrun::Run(ctx, o);
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (r && r->Succeeded()) return Ok();
  ::unlink(target.c_str());
  std::string detail = r ? Trim(r->err) : std::string();
  if (detail.empty()) detail = r ? r->ExitText() : r.error().Text();
  return Fail("ffmpeg 转码失败：" + std::string(CutUtf8(detail, 800)));
}

Service::Service(ServiceOptions options) : o_(std::move(options)), slot_(std::make_shared<Slot>()) {
  cache_ = dynamic_cast<CacheStore*>(o_.store);
  if (!o_.look_path) o_.look_path = [] { return mediatools::ResolveFFmpeg(); };
  if (!o_.transcode) o_.transcode = RunH264Transcode;
  o_.log = o_.log.WithComponent("playback");
}

Context Service::RunContext() const {
  if (o_.run_context) {
    if (auto ctx = o_.run_context()) return *ctx;
    Context ended = Context::Background().WithCancel();
    ended.Cancel();
    return ended;
  }
  return o_.ctx ? *o_.ctx : Context::Background();
}

Status Service::Recover() {
  if (!o_.store) return Ok();
  std::lock_guard lock(recovery_mu_);
  if (recovered_) return Ok();
  Status s = o_.store->ResetStuckPlaybackTranscodes();
  if (s) recovered_ = true;
  return s;
}

void Service::MaybeStart(const model::Resource* resource) {
  if (!resource || resource->kind != "video") return;
  std::lock_guard lock(cache_mu_);
  model::Resource r = *resource;
  StartStep(r, false);
}

void Service::StartStep(model::Resource& r, bool force) {
  if (RunContext().Done() || !Recover()) return;
  if (r.provider != model::kStorageProviderLocal) {
    MarkNone(r);
    return;
  }
  if (r.status != "ready") return;
  if (!r.playback_status.empty() && r.playback_status != model::kPlaybackStatusNone) return;
  std::string resources = (fs::path(o_.data_dir) / "resources").string();
  auto key = LocalKey(r.object_key);
  if (!o_.look_path() || !key) {
    MarkNone(r);
    return;
  }
  auto fd = OpenBeneath(resources, *key);
  if (!fd) {
    MarkNone(r);
    return;
  }
  ::close(*fd);
  std::string source = (fs::path(resources) / *key).string();
  std::string codec = ProbeCodec(source);
  if (!force && codec != "h265" && codec != "mpeg4") {
    MarkNone(r);
    return;
  }
  if (!o_.store || !o_.runner) return;
  auto claimed = o_.store->ClaimPlaybackTranscode(r.id);
  if (!claimed || !*claimed) return;
  r.playback_status = model::kPlaybackStatusProcessing;
  Launch(r.id, source);
}

void Service::MarkNone(model::Resource& r) {
  if (!o_.store || r.id.empty() || r.playback_status == model::kPlaybackStatusNone) return;
  std::optional<Error> last;
  for (int i = 0; i < kAttempts; ++i) {
    auto done = o_.store->MarkPlaybackNone(r.id);
    if (done) {
      if (*done) r.playback_status = model::kPlaybackStatusNone;
      return;
    }
    last = done.error();
  }
  o_.log.Warn(fmt::format("playback mark none failed: resource={} error={}", r.id, last->Text()));
}

void Service::Release(const std::string& id) {
  if (!o_.store || id.empty()) return;
  std::optional<Error> last;
  for (int i = 0; i < kAttempts; ++i) {
    Status s = o_.store->ReleasePlaybackTranscodeClaim(id);
    if (s) return;
    last = s.error();
  }
  o_.log.Warn(fmt::format("playback claim release failed: resource={} error={}", id, last->Text()));
}

void Service::Launch(const std::string& id, const std::string& source) {
  Context ctx = RunContext();
  bool accepted = false;
  if (o_.runner && !ctx.Done()) {
    accepted =
        o_.runner->Go([this, id, source](const Context& job_ctx) { Job(job_ctx, id, source); });
  }
  if (!accepted) Release(id);
}

void Service::Job(const Context& ctx, const std::string& id, const std::string& source) {
  std::shared_ptr<Slot> slot = slot_;
  {
    std::unique_lock lock(slot->mu);
    if (!ctx.Wait(slot->cv, lock, [&] { return !slot->busy; })) {
      lock.unlock();
      Release(id);
      return;
    }
    slot->busy = true;
  }
  struct Give {
    Slot& s;
    ~Give() {
      std::lock_guard lock(s.mu);
      s.busy = false;
      s.cv.notify_all();
    }
  } give{*slot};
  if (ctx.Done()) {
    Release(id);
    return;
  }
  try {
    RunJob(ctx, id, source);
  } catch (const std::exception& e) {
    if (ctx.Done()) {
      Release(id);
    } else {
      (void)Finish(id, "failed", "",
                   std::string(CutUtf8(fmt::format("转码 panic：{}", e.what()), 1000)), "panic");
    }
  } catch (...) {
    if (ctx.Done()) {
      Release(id);
    } else {
      (void)Finish(id, "failed", "", "转码 panic：unknown", "panic");
    }
  }
}

void Service::RunJob(const Context& ctx, const std::string& id, const std::string& source) {
  auto key = CopyKey(id);
  if (!key) {
    PersistFailed(ctx, id, "", key.error().Text());
    return;
  }
  std::string root = (fs::path(o_.data_dir) / "playback").string();
  std::string path = (fs::path(root) / *key).string();
  if (auto existing = OpenBeneath(root, *key)) {
    ::close(*existing);
    if (ProbeCodec(path) == "h264") {
      PersistReady(ctx, id, path, *key);
      return;
    }
  }
  // Whatever stands at the copy path (a partial file, a planted link) is
  // replaced, never written through.
  ::unlink(path.c_str());
  Status made = o_.transcode(ctx, source, path);
  if (!made) {
    RemovePath(path);
    PersistFailed(ctx, id, path, made.error().Text());
    return;
  }
  PersistReady(ctx, id, path, *key);
}

void Service::PersistFailed(const Context& ctx, const std::string& id, const std::string& path,
                            const std::string& message) {
  if (ctx.Done()) {
    RemovePath(path);
    Release(id);
    return;
  }
  auto changed = Finish(id, "failed", "", std::string(CutUtf8(message, 1000)), "transcode_failed");
  if (!changed || !*changed) RemovePath(path);
}

void Service::PersistReady(const Context& ctx, const std::string& id, const std::string& path,
                           const std::string& key) {
  if (ctx.Done()) {
    RemovePath(path);
    Release(id);
    return;
  }
  auto changed = Finish(id, "ready", key, "", "transcode_complete");
  if (!changed || !*changed) RemovePath(path);
}

Result<bool> Service::Finish(const std::string& id, std::string_view status, std::string_view key,
                             std::string_view error, std::string_view log_context) {
  if (!o_.store || id.empty()) return false;
  std::optional<Error> last;
  for (int i = 0; i < kAttempts; ++i) {
    auto r = o_.store->FinishPlaybackTranscode(id, status, key, error);
    if (r) return *r;
    last = r.error();
  }
  o_.log.Warn(
      fmt::format("playback transcode persist failed: resource={} context={} attempts={} error={}",
                  id, log_context, kAttempts, last->Text()));
  return Fail(*last);
}

Status Service::Prepare(model::Resource* r) {
  if (!r || r->kind != "video") return Ok();
  std::lock_guard lock(cache_mu_);
  bool vanished = false;
  if (r->playback_status == model::kPlaybackStatusReady) {
    if (Trim(r->playback_object_key).empty()) {
      vanished = true;
    } else {
      ZX_ASSIGN_OR_RETURN(std::string key, LocalKey(r->playback_object_key));
      auto fd = OpenBeneath((fs::path(o_.data_dir) / "playback").string(), key);
      if (fd) {
        ::close(*fd);
      } else if (IsMissing(fd.error())) {
        vanished = true;
      } else {
        return Fail(fd.error());
      }
    }
  }
  if (r->playback_status == model::kPlaybackStatusFailed || vanished) {
    if (!cache_) return Fail("视频预览暂时无法重新准备");
    ZX_RETURN_IF_ERROR(cache_->ResetPlaybackCopy(r->user_id, r->id, r->playback_object_key));
    r->playback_status = model::kPlaybackStatusNone;
    r->playback_object_key.clear();
  }
  StartStep(*r, true);
  return Ok();
}

Result<ResourceStream> Service::OpenRange(std::string_view user_id, std::string_view resource_id) {
  if (!o_.store) return Fail(ErrPlaybackNotReady);
  std::lock_guard lock(cache_mu_);
  ZX_ASSIGN_OR_RETURN(model::Resource row, o_.store->ResourceForUser(user_id, resource_id));
  if (!HasReadyCopy(row)) return Fail(ErrPlaybackNotReady);
  ZX_ASSIGN_OR_RETURN(std::string key, LocalKey(row.playback_object_key));
  auto fd = OpenBeneath((fs::path(o_.data_dir) / "playback").string(), key);
  if (!fd) {
    if (IsMissing(fd.error())) return Fail(ErrPlaybackNotReady);
    return Fail(fd.error());
  }
  auto file = std::make_unique<CopyFile>(*fd);
  struct stat st {};
  int64_t size = ::fstat(*fd, &st) == 0 ? st.st_size : 0;
  ResourceStream out;
  out.resource = row;
  out.resource.mime_type = kCopyMediaType;
  out.resource.object_key = "playback/" + key;
  out.body = std::move(file);
  out.status_code = 200;
  out.content_length = size;
  out.accept_ranges = "bytes";
  return out;
}

Result<std::optional<ResourceStream>> Service::OpenCopyOrOriginal(std::string_view user_id,
                                                                  std::string_view resource_id) {
  auto copy = OpenRange(user_id, resource_id);
  if (copy) return std::optional<ResourceStream>(std::move(*copy));
  if (copy.error().Is(ErrPlaybackNotReady)) return std::optional<ResourceStream>();
  return Fail(copy.error());
}

std::pair<int, Status> Service::ClearCache(std::string_view user_id) {
  if (!cache_) return {0, Fail("视频预览缓存暂时无法清理")};
  std::lock_guard lock(cache_mu_);
  auto rows = cache_->PlaybackCopiesForUser(user_id);
  if (!rows) return {0, Fail(rows.error())};
  std::string root = (fs::path(o_.data_dir) / "playback").string();
  int count = 0;
  for (const auto& row : *rows) {
    std::string path;
    if (!row.playback_object_key.empty()) {
      auto expected = CopyKey(row.id);
      if (!expected || *expected != row.playback_object_key)
        return {count, Fail("视频预览缓存记录无效，无法清理")};
      auto fd = OpenBeneath(root, *expected);
      if (fd) {
        ::close(*fd);
      } else if (!IsMissing(fd.error())) {
        return {count, Fail(fd.error())};
      }
      path = (fs::path(root) / *expected).string();
    }
    if (Status s = cache_->ResetPlaybackCopy(user_id, row.id, row.playback_object_key); !s)
      return {count, s};
    RemovePath(path);
    ++count;
  }
  return {count, Ok()};
}

}  // namespace zolvex::playback
