// The files of package plug-ins that the page loads: one regular file
// beneath the plug-in's package folder (or a kept revision of a built-in),
// of a fixed set of types, never through "..", node_modules, .git or a link
// that leads out.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "base/kernel/media_types.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/plugins/hot_update.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/service.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

Error PathInvalid(std::string message) {
  return PackageError(400, "plugin_file_path_invalid", std::move(message));
}

// The content type a package file is served with; nullopt for a type the
// page may not load from a plug-in.
std::optional<std::string> PackageFileType(std::string_view ext) {
  static const std::map<std::string, std::string, std::less<>> kText = {
      {".js", "application/javascript; charset=utf-8"},
      {".mjs", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
  };
  if (auto it = kText.find(ext); it != kText.end()) return it->second;
  static const std::set<std::string, std::less<>> kBinary = {".png",  ".jpg",  ".jpeg",
                                                             ".webp", ".woff", ".woff2"};
  if (!kBinary.contains(ext)) return std::nullopt;
  std::string type = MediaTypeOfExtension(ext);
  return type.empty() ? "application/octet-stream" : type;
}

// Revision folders never change in place, so a verified (folder, digest)
// stays verified for the life of the process.
struct VerifiedCache {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> verified;
};
VerifiedCache& Verified() {
  static auto* cache = new VerifiedCache();
  return *cache;
}

bool VerifiedHotUpdate(const std::string& data_dir, const std::string& id,
                       const std::string& folder, const std::string& digest) {
  const auto key = std::make_pair(folder, ToLowerAscii(Trim(digest)));
  {
    std::lock_guard lock(Verified().mu);
    if (Verified().verified.contains(key)) return true;
  }
  if (!VerifyHotUpdatedBuiltinDir(data_dir, id, folder, digest)) return false;
  std::lock_guard lock(Verified().mu);
  Verified().verified.insert(key);
  return true;
}

// An absolute path that lexically_normal leaves as it is: no empty, "."
// or ".." element and no trailing slash.
bool IsNormalAbsolute(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  for (size_t start = 1; start <= p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view part = p.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// A relative path every element of which is a plain name: CleanSlashPath
// gives it back as it is.
bool IsCleanRelative(std::string_view p) {
  if (p.empty()) return false;
  for (size_t start = 0; start <= p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view part = p.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string CleanSlashPath(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string part(p.substr(start, slash - start));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

}  // namespace

Result<PluginRuntime::PackageFilePlace> PluginRuntime::PlacePackageFile(std::string_view plugin_id,
                                                                        std::string_view path) {
  // Views of the request and of the published record: a file is asked for
  // on every page load, so nothing is copied until the answer is built.
  const std::string_view id = TrimSpace(plugin_id);
  std::string_view rest = TrimSpace(path);
  if (rest.starts_with("/")) rest.remove_prefix(1);
  if (rest.starts_with("./")) rest.remove_prefix(2);
  std::string revision;
  if (rest.starts_with("@rev-")) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      return Fail(PathInvalid("无效的插件文件路径 " + QuoteText(path)));
    }
    revision = ToLowerAscii(rest.substr(5, slash - 5));
    if (!ValidRevisionDigest(revision) || revision.size() != 64) {
      return Fail(PathInvalid("无效的插件版本前缀 " + QuoteText(path)));
    }
    rest.remove_prefix(slash + 1);
  }
  // Looked up in the published map, not copied out of it; the capture keeps
  // the record, and so the view of its folder, alive.
  const LiveState live = CapturePublished();
  const auto found = live.plugins->find(id);
  const Record* rec = found == live.plugins->end() ? nullptr : &found->second;
  std::string kept_folder;
  std::string_view folder;
  if (!revision.empty() && (!rec || ToLowerAscii(Trim(rec->package_sha256)) != revision)) {
    auto kept = ResolveBuiltinDirByRevision(data_dir_.native(), places_, id, revision);
    if (!kept) {
      return Fail(PackageError(409, "plugin_revision_superseded",
                               "插件 " + QuoteText(id) + " 版本已更新或失效"));
    }
    kept_folder = kept->string();
    folder = kept_folder;
  } else if (rec && IsHotUpdatedBuiltinRecord(data_dir_.native(), places_, id, *rec) &&
             !VerifiedHotUpdate(data_dir_.string(), std::string(id), Trim(rec->package_dir),
                                rec->package_sha256)) {
    ZX_RETURN_IF_ERROR(RollbackHotUpdatedBuiltin(id));
    if (BundledSampleDir(places_, id)) {
      return Fail(
          PackageError(409, "plugin_package_tampered",
                       "内置插件 " + QuoteText(id) + " 热更新文件校验不一致，已回退至随包版本"));
    }
    return Fail(PackageError(409, "plugin_package_quarantined",
                             "合作伙伴插件 " + QuoteText(id) +
                                 " 本地文件缺失或校验不一致，已隔离客户端脚本并等待自动修复"));
  } else {
    if (rec) folder = TrimSpace(rec->package_dir);
    if (folder.empty()) {
      if (auto shipped = BundledSampleDir(places_, id)) {
        kept_folder = shipped->string();
        folder = kept_folder;
      }
    }
    if (!rec && folder.empty()) {
      return Fail(PluginNotFound(plugin_id));
    }
    if (folder.empty()) {
      return Fail(PackageError(404, "plugin_file_not_found",
                               "插件 " + QuoteText(plugin_id) + " 不包含静态文件目录"));
    }
  }
  if (rest.empty() || rest.front() == '/' || rest.find('\\') != std::string_view::npos) {
    return Fail(PathInvalid("无效的插件文件路径 " + QuoteText(path)));
  }
  std::string cleaned;
  std::string_view clean = rest;
  if (!IsCleanRelative(rest)) {
    cleaned = CleanSlashPath(rest);
    clean = cleaned;
  }
  // A path that climbs out and back in is refused too, not served at its
  // cleaned place.
  if (clean == "." || clean.find("..") != std::string_view::npos ||
      rest.find("..") != std::string_view::npos) {
    return Fail(PathInvalid("插件文件路径越界 " + QuoteText(path)));
  }
  for (size_t start = 0; start <= clean.size();) {
    size_t slash = clean.find('/', start);
    if (slash == std::string_view::npos) slash = clean.size();
    const std::string_view segment = clean.substr(start, slash - start);
    if (segment == "node_modules" || segment == ".git") {
      return Fail(PathInvalid("禁止访问插件目录 " + std::string(segment)));
    }
    start = slash + 1;
  }
  const size_t last_slash = clean.rfind('/');
  const std::string_view last =
      clean.substr(last_slash == std::string_view::npos ? 0 : last_slash + 1);
  const size_t dot = last.rfind('.');
  const std::string ext =
      dot == std::string_view::npos ? std::string() : ToLowerAscii(last.substr(dot));
  auto type = PackageFileType(ext);
  if (!type) {
    return Fail(PackageError(400, "plugin_file_type_unsupported",
                             "不支持的插件静态资源类型 " + QuoteText(ext)));
  }
  // A folder that is already absolute and normal (the usual case) is the
  // root as it stands, and the cleaned path, which holds no "." or ".."
  // element, stays beneath it.
  if (IsNormalAbsolute(folder)) {
    std::string file;
    file.reserve(folder.size() + 1 + clean.size());
    file.append(folder);
    if (folder != "/") file.push_back('/');
    const size_t root_size = folder.size();
    const size_t clean_at = file.size();
    file.append(clean);
    return PackageFilePlace{std::move(file), root_size, clean_at, std::move(*type)};
  }
  std::error_code ec;
  const fs::path root = fs::absolute(fs::path(folder), ec).lexically_normal();
  if (ec) return Fail(Error::FromErrno(ec.value(), "absolute " + std::string(folder)));
  const fs::path file = root / clean;
  const fs::path rel = file.lexically_relative(root);
  if (rel.empty() || rel.is_absolute() || rel.string().starts_with("..")) {
    return Fail(PathInvalid("插件文件路径越界 " + QuoteText(path)));
  }
  std::string placed = file.string();
  const size_t clean_at = placed.size() - clean.size();
  return PackageFilePlace{std::move(placed), root.native().size(), clean_at, std::move(*type)};
}

namespace {

// The refusals of a file that is not a regular file, or is reached through
// a link that leads out of the folder, in the order they are checked.
Status CheckPlacedFile(const std::string& file, int root_fd, const char* clean,
                       std::string_view path) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(
        PackageError(404, "plugin_file_not_found", "插件文件 " + QuoteText(clean) + " 不存在"));
  }
  // The file must open beneath the folder: a link anywhere on the way that
  // leads out of it is refused by the kernel, not by a string test.
  bool beneath = false;
  if (root_fd >= 0) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, root_fd, clean, &how, sizeof(how));
    if (fd >= 0) {
      beneath = true;
      ::close(static_cast<int>(fd));
    }
  }
  if (!beneath) return Fail(PathInvalid("插件文件软链接越界 " + QuoteText(path)));
  return Ok();
}

struct RootFd {
  int fd;
  ~RootFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::pair<std::string, std::string>> PluginRuntime::ResolvePackageFile(
    std::string_view plugin_id, std::string_view path) {
  ZX_ASSIGN_OR_RETURN(PackageFilePlace place, PlacePackageFile(plugin_id, path));
  RootFd root{::open(place.Root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  ZX_RETURN_IF_ERROR(CheckPlacedFile(place.file, root.fd, place.Clean(), path));
  return std::make_pair(std::move(place.file), std::move(place.content_type));
}

Result<OpenedPackageFile> PluginRuntime::OpenPackageFile(std::string_view plugin_id,
                                                         std::string_view path) {
  ZX_ASSIGN_OR_RETURN(PackageFilePlace place, PlacePackageFile(plugin_id, path));
  OpenedPackageFile out;
  out.content_type = std::move(place.content_type);
  // Read-only, no link in the last element (the page is never served one),
  // and without blocking on a FIFO, which fstat then refuses.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  auto regular = [&out](long fd) {
    if (fd < 0) return false;
    out.fd = static_cast<int>(fd);
    struct stat st {};
    if (::fstat(out.fd, &st) == 0 && S_ISREG(st.st_mode)) {
      out.size = st.st_size;
      out.modified = st.st_mtim;
      return true;
    }
    ::close(out.Release());
    return false;
  };
  // A path with no link on it at all lies beneath the folder as written,
  // so one walk of the whole path opens it. A link anywhere sends the open
  // through the folder, where the kernel keeps it beneath.
  how.resolve = RESOLVE_NO_SYMLINKS;
  const bool opened =
      regular(::syscall(SYS_openat2, AT_FDCWD, place.file.c_str(), &how, sizeof(how)));
  if (!opened) {
    RootFd root{::open(place.Root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    how.resolve = RESOLVE_BENEATH;
    if (root.fd < 0 ||
        !regular(::syscall(SYS_openat2, root.fd, place.Clean(), &how, sizeof(how)))) {
      // Not opened: the refusal the separate checks give, or none when only
      // the serving open failed (a link in the last element, no read access).
      ZX_RETURN_IF_ERROR(CheckPlacedFile(place.file, root.fd, place.Clean(), path));
    }
  }
  out.path = std::move(place.file);
  return out;
}

OpenedPackageFile::~OpenedPackageFile() {
  if (fd >= 0) ::close(fd);
}

OpenedPackageFile::OpenedPackageFile(OpenedPackageFile&& o) noexcept
    : path(std::move(o.path)),
      content_type(std::move(o.content_type)),
      fd(o.Release()),
      size(o.size),
      modified(o.modified) {}

OpenedPackageFile& OpenedPackageFile::operator=(OpenedPackageFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    path = std::move(o.path);
    content_type = std::move(o.content_type);
    fd = o.Release();
    size = o.size;
    modified = o.modified;
  }
  return *this;
}

}  // namespace zolvex::plugins
