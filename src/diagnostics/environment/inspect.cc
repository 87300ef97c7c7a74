/*
 * Runs the environment checks in a fixed sequence and turns the result into JSON. Inspect opens
 * the data folder once and hands that descriptor to the write probe, the free space query, the
 * working folder checks and the depth model lookup, so they all act on the same directory even if
 * its path is renamed meanwhile. Media tools and proxy settings are examined through the options
 * instead. Cancellation is tested between steps; checks already finished stay in the report,
 * followed by one cancellation entry.
 */
#include "diagnostics/environment/inspect.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/kernel/environment_names.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"

namespace zolvex::environment {
namespace {

using Cases = std::vector<std::string>;

// Must stay relative to the data folder: OpenBeneath resolves it under the root, and
// RESOLVE_BENEATH refuses absolute paths.
constexpr char kDepthCheckpoint[] =
    "models/video-depth-anything-small/v1/checkpoints/video_depth_anything_vits.pth";
// Compared for equality, so a checkpoint of another size is reported as incomplete until this
// value changes with it.
constexpr int64_t kDepthCheckpointBytes = 116440756;
constexpr uint64_t kEnoughFreeBytes = 1073741824;

#if defined(__aarch64__)
constexpr char kArch[] = "arm64";
#else
constexpr char kArch[] = "amd64";
#endif

// "major.minor.patch" of the running kernel, "" when unreadable or zero.
std::string KernelVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  unsigned a = 0, b = 0, c = 0;
  // One number is enough, and the missing ones stay zero: "6.8.0-45-generic" gives "6.8.0", and
  // "6.8" gives the same.
  if (std::sscanf(u.release, "%u.%u.%u", &a, &b, &c) < 1) return {};
  if (a == 0 && b == 0 && c == 0) return {};
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

std::optional<uint64_t> StatvfsFreeBytes(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before multiplying so that a narrow type cannot overflow: 262144 blocks of 4096 bytes give
  // 1073741824, which just meets kEnoughFreeBytes.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

void Cancelled(Report& r) {
  r.checks.push_back({"check-cancelled", "环境检查", "unknown",
                      "检查已取消，尚未完成的项目保持未确认。", std::nullopt});
}

// 26 characters of the standard base32 alphabet from 130 random bits.
Result<std::string> ProbeName() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // Seventeen bytes hold 136 bits; 26 characters of 5 bits use 130, so the loop below reads
  // exactly these bytes and leaves 6 bits over.
  std::array<uint8_t, 17> bytes{};
  ZX_RETURN_IF_ERROR(RandomBytes(bytes));
  std::string name = ".zolvex-environment-";
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  // 20 is the length of the prefix above. Changing the prefix alone would alter how many random
  // characters are added and could run past the end of bytes.
  while (name.size() < 20 + 26) {
    if (bits < 5) {
      acc = (acc << 8) | bytes[i++];
      bits += 8;
    }
    // Takes the oldest 5 unread bits; the mask drops used ones still sitting higher in acc. Bytes
    // FF 00 give 31, '7', with 3 bits left, then 11100 = 28, '4'.
    name.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
    bits -= 5;
  }
  return name;
}

// Writes, flushes and removes one probe file; the file is removed even
// when writing it failed.
bool ProbeWrite(const Context& ctx, int root) {
  auto name = ProbeName();
  if (!name) return false;
  // O_EXCL makes an existing entry of this name an error, so the unlink further down targets a
  // name this call created.
  int fd =
      ::openat(root, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  static constexpr std::string_view kProbe = "environment-check";
  ssize_t n;
  do {
    n = ::write(fd, kProbe.data(), kProbe.size());
  } while (n < 0 && errno == EINTR);
  // A short write, as on a nearly full disk, counts as failure and is not continued.
  ok = n == static_cast<ssize_t>(kProbe.size());
  // Cancellation skips the possibly slow fsync and also yields false, so the caller has to ask the
  // context which of the two happened.
  if (ok) ok = !ctx.Done() && ::fsync(fd) == 0;
  // Close and unlink run whatever ok holds, and a failure in either turns the probe into a
  // failure, since a leftover file means cleanup did not work.
  if (::close(fd) != 0) ok = false;
  if (::unlinkat(root, name->c_str(), 0) != 0) ok = false;
  return ok;
}

std::pair<std::string, std::string> ScratchDirectory(const Context& ctx, int root, const char* name,
                                                     bool repair) {
  static const std::pair<std::string, std::string> kNotPlain = {
      "error", "此位置不是普通目录或无法访问，未自动替换。"};
  struct stat st {};
  // Links are not followed, so a link to a directory is reported as not plain rather than
  // accepted.
  if (::fstatat(root, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return kNotPlain;
    if (!repair) return {"warning", "目录缺失，可由应用安全重建。"};
    if (ctx.Done()) return {"unknown", "检查已取消，目录未重建。"};
    // EEXIST is tolerated because something else may create the entry after the first fstatat; the
    // second one then decides whether it is a real directory.
    if (::mkdirat(root, name, 0750) != 0 && errno != EEXIST) {
      return {"error", "目录重建失败，请检查写入权限。"};
    }
    if (::fstatat(root, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return {"repaired", "已重建缺失目录并复检；未改动已有文件。"};
    }
    return kNotPlain;
  }
  if (!S_ISDIR(st.st_mode)) return kNotPlain;
  return {"pass", "目录存在，未改动已有内容。"};
}

bool ToolPresent(std::string_view name, std::string_view variable,
                 const mediatools::ToolEnvironment& where) {
  auto path = mediatools::ResolveTool(name, variable, where);
  if (!path || path->empty()) return false;
  struct stat st {};
  // stat follows links here, unlike the data folder checks, so a tool reached through a symlink
  // still counts.
  return ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens a path below the root for examination without letting a link or
// ".." lead anywhere else.
int OpenBeneath(int root, const char* path) {
  // Zero initialisation matters: openat2 rejects unknown bits in this structure.
  open_how how{};
  // O_PATH needs no read permission on the file and is sufficient for the fstat in DepthModel.
  how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
  // Only ENOSYS leads to the manual walk; any other error, including a refused link, is the final
  // answer.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: walk the components one by one, refusing links.
  std::string rest = path;
  // Works on a duplicate because the loop closes dir at each step, and the caller still needs
  // root.
  int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  while (dir >= 0) {
    size_t slash = rest.find('/');
    std::string part = rest.substr(0, slash);
    bool last = slash == std::string::npos;
    // O_DIRECTORY makes a link in the middle of the path fail. A link as last component is opened
    // as the link itself, which DepthModel's regular file test then turns down.
    int next = part == ".." ? (errno = EXDEV, -1)
                            : ::openat(dir, part.c_str(),
                                       O_PATH | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY));
    int saved = errno;
    ::close(dir);
    // close may overwrite errno, and DepthModel relies on ENOENT to tell "not installed" from
    // "unreadable".
    errno = saved;
    if (next < 0 || last) return next;
    dir = next;
    rest = rest.substr(slash + 1);
  }
  return -1;
}

Check DepthModel(int root) {
  const Cases cases = {"ENV-0011"};
  int fd = OpenBeneath(root, kDepthCheckpoint);
  // ENOENT for a parent folder counts too, so a data folder without "models" gives "skipped", not
  // a warning.
  if (fd < 0 && errno == ENOENT) {
    return {"depth-model", "可选深度模型", "skipped",
            "尚未安装，首次使用深度动作捕捉时按官方清单下载和校验。", cases};
  }
  struct stat st {};
  // The order guards the reads: st is looked at only after a successful open and fstat. Contents
  // are not hashed, only the size is compared.
  bool whole = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               st.st_size == kDepthCheckpointBytes;
  if (fd >= 0) ::close(fd);
  if (whole) {
    return {"depth-model", "可选深度模型", "pass",
            "模型文件大小正常，运行前仍需组件安装器校验哈希。", cases};
  }
  return {"depth-model", "可选深度模型", "warning",
          "模型文件不可读或大小不完整。再次使用深度动作捕捉时将由组件安装器校验并恢复；自检不会删除"
          "或下载模型。",
          Cases{"ENV-0011", "ENV-0046"}};
}

Check Proxy(const desktopnet::ProxySource& source) {
  const Cases cases = {"ENV-0010", "ENV-0011"};
  desktopnet::ProxyStatus status = desktopnet::ConfigurationStatus(source);
  // Tested before the source, so an automatic configuration script gives a warning whatever source
  // is named.
  if (status.auto_config) {
    return {"proxy", "下载代理", "warning",
            "系统仅配置了自动代理脚本，当前下载器不能解析。请配置可用的静态系统代理或明确的代理环境"
            "变量。",
            cases};
  }
  // Stays empty for a source other than the three below; the detail then holds just the closing
  // sentence.
  std::string sentence;
  if (status.source == "environment") sentence = "沿用明确配置的代理环境变量。";
  if (status.source == "system") sentence = "沿用系统静态代理，并向组件下载子进程传递。";
  if (status.source == "direct") sentence = "未发现静态代理配置，当前使用直连。";
  return {"proxy", "下载代理", "pass", sentence + "此项没有测试外网连通性。", cases};
}

}  // namespace

Report Inspect(const Context& ctx, const std::string& data_folder, bool repair,
               const InspectOptions& options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
  Report r;
  r.checked_at = clock.Now();
  r.os = "linux";
  r.os_version = KernelVersion();
  r.arch = kArch;
  r.catalog = EmbeddedCatalog();

  // The comma expression appends the cancellation entry first and then returns the report with it.
  if (ctx.Done()) return Cancelled(r), r;
  if (data_folder.empty()) {
    r.checks.push_back(
        {"workspace", "本地存储", "skipped", "当前服务未提供本机工作区检查。", Cases{"ENV-0007"}});
    return r;
  }
  int root = ::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    r.checks.push_back(
        {"workspace", "本地存储", "error",
         "无法打开当前数据目录。请检查磁盘连接和访问权限，不要新建空目录替代原项目。",
         Cases{"ENV-0007"}});
    return r;
  }
  // Closes the root on every return from here on, including the early ones for cancellation.
  struct CloseRoot {
    int fd;
    ~CloseRoot() { ::close(fd); }
  } closer{root};

  if (ctx.Done()) return Cancelled(r), r;
  if (ProbeWrite(ctx, root)) {
    r.checks.push_back({"storage-write", "存储写入", "pass", "已完成临时文件写入、同步和清理。",
                        Cases{"ENV-0009"}});
  } else if (ctx.Done()) {
    return Cancelled(r), r;
  } else {
    r.checks.push_back({"storage-write", "存储写入", "error",
                        "当前数据目录无法完成文件写入和同步。请检查磁盘空间、权限或只读状态。",
                        Cases{"ENV-0009"}});
  }

  if (ctx.Done()) return Cancelled(r), r;
  std::optional<uint64_t> free =
      options.free_bytes ? options.free_bytes(root) : StatvfsFreeBytes(root);
  // An unreadable value becomes "unknown" instead of being treated as zero, which would wrongly
  // warn of a full disk.
  if (!free) {
    r.checks.push_back({"disk-space", "磁盘剩余空间", "unknown",
                        "无法读取剩余空间，未判定磁盘正常。", Cases{"ENV-0009"}});
  } else if (*free >= kEnoughFreeBytes) {
    r.checks.push_back({"disk-space", "磁盘剩余空间", "pass",
                        "当前可用空间超过 1 GB；大型素材和组件仍需要额外空间。",
                        Cases{"ENV-0009"}});
  } else {
    r.checks.push_back(
        {"disk-space", "磁盘剩余空间", "warning",
         "可用空间不足 1 GB，下载或保存大文件可能失败。请释放空间或在存储设置中迁移目录。",
         Cases{"ENV-0009", "ENV-0022"}});
  }

  for (auto [name, title] :
       {std::pair{"tmp", "临时文件目录"}, std::pair{"downloads", "组件下载目录"}}) {
    if (ctx.Done()) return Cancelled(r), r;
    auto [status, detail] = ScratchDirectory(ctx, root, name, repair);
    r.checks.push_back(
        {std::string("directory-") + name, title, status, detail, Cases{"ENV-0006", "ENV-0046"}});
  }

  if (ctx.Done()) return Cancelled(r), r;
  const bool ffmpeg = ToolPresent("ffmpeg", kEnvRadidoDozuraZaro, options.tools);
  const bool ffprobe = ToolPresent("ffprobe", kEnvZevaraZuvivedOduv, options.tools);
  // A missing ffmpeg falls to the last branch whether or not ffprobe was found, so its message
  // takes precedence when both are absent.
  if (ffmpeg && ffprobe) {
    r.checks.push_back({"media-tool", "视频处理工具", "pass",
                        "已找到 ffmpeg 与 ffprobe 工具文件；具体素材的编解码能力仍在使用时检查。",
                        Cases{"ENV-0014", "ENV-0015"}});
  } else if (ffmpeg) {
    r.checks.push_back({"media-tool", "视频处理工具", "warning",
                        "未找到可执行的视频检查工具（ffprobe）。视频超分、时长检查和音轨保留将不可"
                        "用，请从官方安装包重新安装。",
                        Cases{"ENV-0014", "ENV-0015", "ENV-0016"}});
  } else {
    r.checks.push_back({"media-tool", "视频处理工具", "warning",
                        "未找到可执行的视频处理工具（ffmpeg）。部分视频预览、转码和导出将不可用，请"
                        "从官方安装包重新安装。",
                        Cases{"ENV-0014", "ENV-0015", "ENV-0016"}});
  }

  if (ctx.Done()) return Cancelled(r), r;
  r.checks.push_back(DepthModel(root));

  if (ctx.Done()) return Cancelled(r), r;
  r.checks.push_back(Proxy(options.proxy));
  return r;
}

std::string EncodeReport(const Report& report) {
  JsonWriter w;
  w.BeginObject()
      .Time("checkedAt", report.checked_at)
      .Text("os", report.os)
      .TextUnlessEmpty("osVersion", report.os_version)
      .Text("arch", report.arch)
      .BeginObject("catalog")
      .Text("repository", report.catalog.repository)
      .Text("revision", report.catalog.revision)
      .BeginArray("cases");
  for (const CaseReference& c : report.catalog.cases) {
    w.BeginObject().Text("id", c.id).Text("title", c.title).Text("status", c.status).EndObject();
  }
  // Closes the case list and the catalogue object, so "checks" becomes a member of the top-level
  // object.
  w.EndArray().EndObject().BeginArray("checks");
  for (const Check& c : report.checks) {
    w.BeginObject()
        .Text("id", c.id)
        .Text("title", c.title)
        .Text("status", c.status)
        .Text("detail", c.detail);
    // An absent list is written as null, which keeps it distinct from an empty array.
    if (c.cases) {
      w.Texts("cases", *c.cases);
    } else {
      w.Null("cases");
    }
    w.EndObject();
  }
  return w.EndArray().EndObject().Done();
}

}  // namespace zolvex::environment
