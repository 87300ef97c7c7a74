/*
 * Installs only what the disk shows to be missing, in a fixed order: take the slot, load the
 * manifest, compare plan and space, then runtime, model and a small JSON record. The disk facts
 * are gathered after the slot is held, so a caller that waited sees what the earlier one finished.
 * Extraction fills a fresh stage folder, and the interpreter checks run on that stage before the
 * final folder is touched. Guard objects give back the slot and delete the stage on each return
 * path.
 */
#include "tasks/depthruntime/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/ziparchive/reader.h"
#include "system/desktopupdate/archive_rules.h"

namespace zolvex::depthruntime {

namespace fs = std::filesystem;

namespace {

constexpr size_t kExtractBuffer = 262144;

// The one install slot of the process.
class InstallSlot {
 public:
  // Wakes every 20 ms because a cancelled context does not signal cv_. Waiters have no queue, so
  // their order is not fixed. A thread that calls this while it holds the slot waits until its
  // context ends.
  Status Take(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (busy_) {
      if (ctx.Done()) return ctx.Err();
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Covers a slot that was free at once: the loop body never ran, so this method has not looked
    // at the context yet.
    ZX_RETURN_IF_ERROR(ctx.Err());
    busy_ = true;
    return Ok();
  }
  void Give() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. It is a flag and not a held mutex, since waiting for it must be cancellable.
  bool busy_ = false;
};

InstallSlot& Slot() {
  static InstallSlot slot;
  return slot;
}

// Creates the folders from stage down to `rel` (0750), refusing links.
Status MakeFolders(const fs::path& stage, const fs::path& rel) {
  fs::path at = stage;
  for (const fs::path& part : rel) {
    at /= part;
    // EEXIST is normal: each file asks for its parent folders again.
    if (::mkdir(at.c_str(), 0750) != 0 && errno != EEXIST) return Fail(Error::Errno(at.string()));
    struct stat st {};
    // lstat does not follow links, so a link to a folder ends in ENOTDIR below, as does a plain
    // file in the way.
    if (::lstat(at.c_str(), &st) != 0) return Fail(Error::Errno(at.string()));
    if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, at.string()));
  }
  return Ok();
}

Status CopyEntry(const Context& ctx, const ziparchive::Reader& reader, size_t index,
                 const fs::path& target, bool executable) {
  ZX_ASSIGN_OR_RETURN(auto entry, reader.OpenEntry(index));
  // O_EXCL makes a second entry with the same name fail instead of overwriting the first.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(Error::Errno(target.string()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<char[]> buf(new char[kExtractBuffer]);
  while (true) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    ZX_ASSIGN_OR_RETURN(size_t n, entry->Read(buf.get(), kExtractBuffer));
    if (n == 0) break;
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, buf.get() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      // A zero return counts as failure too; otherwise the loop could spin without progress.
      if (w <= 0) return Fail(Error::Errno(target.string()));
      done += static_cast<size_t>(w);
    }
  }
  // fchmod is not narrowed by the umask, unlike the mode given to open, and execute is added only
  // after the content is complete.
  if (::fchmod(fd, executable ? 0750 : 0640) != 0) return Fail(Error::Errno(target.string()));
  return Ok();
}

// Divides by 2^30: 12348030976 becomes "11.5".
std::string GiB(double bytes) { return fmt::format("{:.1f}", bytes / 1073741824.0); }

}  // namespace

// The fixed caps come before the comparison with the manifest. A manifest value of zero counts as
// not declared and skips its comparison.
Status ValidateArchiveShape(int64_t entries, int64_t total, int64_t limit,
                            const Artifact& runtime) {
  if (entries > kMaxArchiveEntries) return Fail(Error::New("深度组件压缩包文件数量超过安全上限"));
  if (total > limit) return Fail(Error::New("深度组件解压体积超过安全上限"));
  if (runtime.files > 0 && entries != runtime.files) {
    return Fail(Error::New(fmt::format("深度组件压缩包文件数量与发布清单不一致: got {} want {}",
                                       entries, runtime.files)));
  }
  if (runtime.expanded_size > 0 && total != runtime.expanded_size) {
    return Fail(Error::New(fmt::format("深度组件解压体积与发布清单不一致: got {} want {}", total,
                                       runtime.expanded_size)));
  }
  return Ok();
}

Status ExtractRuntimeArchiveContext(const Context& ctx, const fs::path& archive,
                                    const fs::path& stage, int64_t limit, const Artifact& runtime) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto reader = ziparchive::Reader::Open(archive);
  if (!reader) return Fail(Error::Wrap("打开深度组件压缩包失败", reader.error()));
  const auto& entries = (*reader)->entries();
  uint64_t total = 0;
  for (const auto& e : entries) {
    total += e.uncompressed_size;
    // Held at INT64_MAX so that the cast below cannot turn negative and pass under the limit.
    if (total > static_cast<uint64_t>(INT64_MAX)) total = static_cast<uint64_t>(INT64_MAX);
  }
  ZX_RETURN_IF_ERROR(ValidateArchiveShape(static_cast<int64_t>(entries.size()),
                                          static_cast<int64_t>(total), limit, runtime));
  for (size_t i = 0; i < entries.size(); ++i) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    const auto& e = entries[i];
    std::string name = e.name;
    // Done before the path checks, so "\x" is judged as "/x" and refused.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.find(':') != std::string::npos || name.starts_with("/") ||
        name.find('\0') != std::string::npos) {
      return Fail(Error::New("深度组件压缩包包含非安全路径"));
    }
    bool folder = name.ends_with("/");
    // Normalising exposes climbs hidden inside a name: "worker/../../x" becomes "../x" and is
    // refused, while "worker/../x" becomes "x" and passes.
    fs::path clean = fs::path(name).lexically_normal();
    std::string c = clean.string();
    while (c.size() > 1 && c.ends_with("/")) c.pop_back();
    clean = c;
    if (c.empty() || c == "." || clean.is_absolute() || c == ".." || c.starts_with("../")) {
      return Fail(Error::New("深度组件压缩包包含越界路径"));
    }
    if (desktopupdate::IsZipSymlink(e.creator_version, e.external_attributes)) {
      return Fail(Error::New("深度组件压缩包不允许符号链接"));
    }
    uint32_t mode = e.UnixMode();
    // The octal mask 0170000 selects the file type bits; 0040000 is a folder. Either the trailing
    // slash or the mode is enough.
    if (folder || (mode & 0170000) == 0040000) {
      ZX_RETURN_IF_ERROR(MakeFolders(stage, clean));
      continue;
    }
    // Type bits of zero pass as a plain file, since an archive need not record a Unix mode.
    // Devices, pipes and sockets stop here.
    if (mode != 0 && (mode & 0170000) != 0 && (mode & 0170000) != 0100000) {
      return Fail(Error::New("深度组件压缩包包含非安全路径"));
    }
    // Archives may leave out folder entries. For a top-level file the parent is empty and nothing
    // is created.
    ZX_RETURN_IF_ERROR(MakeFolders(stage, clean.parent_path()));
    ZX_RETURN_IF_ERROR(CopyEntry(ctx, **reader, i, stage / clean, (mode & 0111) != 0));
  }
  return Ok();
}

Result<Installation> Ensure(const Context& ctx, const Env& env, const EnsureOptions& o,
                            const TransferLimits& limits) {
  if (o.offline) return Inspect(ctx, o.data_dir, o.platform, o.variant);
  ZX_RETURN_IF_ERROR(Slot().Take(ctx));
  // Declared after Take succeeded, so a caller that gave up waiting never frees another caller's
  // slot.
  struct Release {
    ~Release() { Slot().Give(); }
  } release;
  ZX_RETURN_IF_ERROR(ctx.Err());
  std::string_view platform = o.platform.empty() ? kPlatformMac : std::string_view(o.platform);
  ZX_ASSIGN_OR_RETURN(RuntimeLayout layout, MakeRuntimeLayout(o.data_dir, platform, o.variant));
  ZX_ASSIGN_OR_RETURN(LoadedArtifacts loaded, LoadArtifacts(ctx, env, o));
  PlanFacts facts = DecideFacts(ctx, o, layout, loaded);
  PlanResult planned =
      InstallationPlan(env, o.data_dir, facts, loaded.runtime, loaded.manifest.model);
  if (planned.free_error) {
    return Fail(Error::Wrap("无法读取组件目录的可用空间", *planned.free_error));
  }
  const Plan& plan = planned.plan;
  // Growth in either number needs a new confirmation; a plan that shrank goes ahead.
  if (o.approved_plan && (o.approved_plan->download_bytes < plan.download_bytes ||
                          o.approved_plan->required_bytes < plan.required_bytes)) {
    return Fail(Error::New("组件下载信息已变化，请重新检查大小和空间后再确认下载"));
  }
  // The test for a positive value keeps a negative one from becoming huge in the cast. Free space
  // equal to the need is enough.
  if (plan.required_bytes > 0 && plan.free_bytes < static_cast<uint64_t>(plan.required_bytes)) {
    return Fail(Error::New(fmt::format(
        "磁盘空间不足，请先在设置中更换存储目录或释放空间：需预留 {} GB，当前可用 {} GB",
        GiB(static_cast<double>(plan.required_bytes)), GiB(static_cast<double>(plan.free_bytes)))));
  }
  auto report = [&](std::string_view stage) -> ProgressFn {
    if (!o.progress) return nullptr;
    return [&o, stage](const Progress& p) { o.progress(stage, p); };
  };
  if (!facts.runtime_installed) {
    if (!facts.runtime_ready) {
      ZX_RETURN_IF_ERROR(
          Download(ctx, *env.net, layout.archive, report("runtime"), loaded.runtime, limits));
    }
    fs::path parent = layout.runtime_dir.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Fail(Error::FromErrno(ec.value(), parent.string()));
    ZX_ASSIGN_OR_RETURN(std::string suffix, RandomHex(8));
    // Beside the final folder, so publishing can be a rename within one filesystem. The random
    // suffix avoids a stage left by a killed run, and mkdir fails if the name exists, so the stage
    // starts empty.
    fs::path stage = parent / (".depth-runtime-stage-" + suffix);
    if (::mkdir(stage.c_str(), 0750) != 0) return Fail(Error::Errno(stage.string()));
    struct RemoveStage {
      fs::path p;
      ~RemoveStage() {
        std::error_code ignore;
        fs::remove_all(p, ignore);
      }
    } remove_stage{stage};
    if (o.progress) o.progress("extracting", Progress{});
    int64_t limit = SignedPlatform(platform) ? kSignedExtractLimit : kMacExtractLimit;
    ZX_RETURN_IF_ERROR(
        ExtractRuntimeArchiveContext(ctx, layout.archive, stage, limit, loaded.runtime));
    // Maps the final path onto the stage by text alone, as the final folder may not exist yet.
    fs::path rel_python = layout.python.lexically_relative(layout.runtime_dir);
    if (platform == kPlatformMac) {
      if (::chmod((stage / rel_python).c_str(), 0750) != 0) {
        return Fail(Error::Wrap("深度组件缺少可执行 Python", Error::Errno()));
      }
      if (!PathExecutable(stage / layout.base_python.lexically_relative(layout.runtime_dir))) {
        return Fail(Error::New("深度组件内置 Python 不可执行"));
      }
    } else if (platform == kPlatformWindows) {
      if (!PathRegular(stage / rel_python)) return Fail(Error::New("深度组件缺少 Windows Python"));
    } else {
      struct stat st {};
      // Nothing adds the execute bit here as chmod does for Mac: an entry archived as 0100644 was
      // written as 0640 and is refused.
      if (::lstat((stage / rel_python).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          (st.st_mode & 0100) == 0) {
        return Fail(Error::New("深度组件缺少 Linux Python"));
      }
    }
    // Last look at the context before the old runtime folder is touched.
    ZX_RETURN_IF_ERROR(ctx.Err());
    if (platform == kPlatformMac) {
      fs::remove_all(layout.runtime_dir, ec);
      fs::rename(stage, layout.runtime_dir, ec);
      if (ec) {
        return Fail(Error::Wrap("发布深度组件失败",
                                Error::FromErrno(ec.value(), layout.runtime_dir.string())));
      }
    } else {
      // Linux takes this branch too, despite the name.
      ZX_RETURN_IF_ERROR(PublishWindowsRuntime(stage, layout.runtime_dir));
    }
  }
  fs::path model_file = ModelFile(o.data_dir);
  // A false result can also mean that the check was cancelled, hence the context test before any
  // download starts.
  if (!VerifyFileContext(ctx, model_file, loaded.manifest.model)) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    ZX_RETURN_IF_ERROR(
        Download(ctx, *env.net, model_file, report("model"), loaded.manifest.model, limits));
  }
  // Describes the model, although it is stored in the runtime folder. Written last, so it appears
  // only once both are in place.
  Artifact record;
  record.size = loaded.manifest.model.size;
  record.sha256 = loaded.manifest.model.sha256;
  AtomicWriteOptions wo;
  wo.mode = 0600;
  ZX_RETURN_IF_ERROR(
      WriteFileAtomic(layout.runtime_dir / ".installation.json", EncodeArtifactJson(record), wo));
  return Installation{layout.python.string(), layout.worker_dir.string(),
                      ModelDir(o.data_dir).string()};
}

}  // namespace zolvex::depthruntime
