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

#include "kernel/media_types.h"
#include "kernel/text.h"
#include "plugins/hot_update.h"
#include "plugins/runtime.h"
#include "plugins/service.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Turns a plug-in id and a path from the page into an absolute file name and a content type, or an
// error with an HTTP status. ResolvePackageFile first settles the folder: a kept revision, the
// record's folder or the bundled sample. It then checks the path as text, next the extension, and
// only then looks for the file on disk, so a bad path never reaches stat. Hot-updated folders that
// passed their digest check are remembered in one mutex-guarded set shared by the whole process.
Error PathInvalid(std::string message) {
  return PackageError(400, "plugin_file_path_invalid", std::move(message));
}

// The content type a package file is served with; nullopt for a type the
// page may not load from a plug-in.
std::optional<std::string> PackageFileType(std::string_view ext) {
  // Keys are lower case with the dot, so the caller must pass the extension in that form.
  // std::less<> lets find take the string_view without building a string.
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
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // use the set.
  static auto* cache = new VerifiedCache();
  return *cache;
}

bool VerifiedHotUpdate(const std::string& data_dir, const std::string& id,
                       const std::string& folder, const std::string& digest) {
  // The digest is trimmed and lowered so that spellings differing only in case or outer spaces
  // share one entry.
  const auto key = std::make_pair(folder, ToLowerAscii(Trim(digest)));
  {
    std::lock_guard lock(Verified().mu);
    if (Verified().verified.contains(key)) return true;
  }
  // Runs without the mutex, so a check does not hold up other lookups. Two threads may both check
  // the same folder; the second insert then changes nothing. A failure is not stored, so the next
  // request checks again.
  if (!VerifyHotUpdatedBuiltinDir(data_dir, id, folder, digest)) return false;
  std::lock_guard lock(Verified().mu);
  Verified().verified.insert(key);
  return true;
}

// Drops empty and "." parts and lets ".." remove the part before it. A ".." with nothing left to
// remove is kept, so "a/../../x.js" becomes "../x.js" and the caller can still see the climb.
// Nothing left gives ".".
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

Result<std::pair<std::string, std::string>> Runtime::ResolvePackageFile(std::string_view plugin_id,
                                                                        std::string_view path) {
  const std::string id = Trim(plugin_id);
  std::string rest = Trim(path);
  // One leading slash is dropped, not all: "//ui/main.js" becomes "/ui/main.js" and is refused
  // further down.
  if (rest.starts_with("/")) rest.erase(0, 1);
  if (rest.starts_with("./")) rest.erase(0, 2);
  std::string revision;
  if (rest.starts_with("@rev-")) {
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      return Fail(PathInvalid("无效的插件文件路径 " + QuoteText(path)));
    }
    // The prefix "@rev-" is 5 characters long, so the digest runs from index 5 to the slash, and
    // what follows the slash is the path inside the package.
    revision = ToLowerAscii(rest.substr(5, slash - 5));
    if (!ValidRevisionDigest(revision) || revision.size() != 64) {
      return Fail(PathInvalid("无效的插件版本前缀 " + QuoteText(path)));
    }
    rest.erase(0, slash + 1);
  }
  std::optional<Record> rec = LookupLive(id);
  std::string folder;
  // A revision equal to the record's own digest takes the same route as a request without one.
  // Only a different revision, or a plug-in with no live record, is looked up among the kept
  // folders.
  if (!revision.empty() && (!rec || ToLowerAscii(Trim(rec->package_sha256)) != revision)) {
    auto kept = ResolveBuiltinDirByRevision(data_dir_.string(), places_, id, revision);
    if (!kept) {
      return Fail(PackageError(409, "plugin_revision_superseded",
                               "插件 " + QuoteText(id) + " 版本已更新或失效"));
    }
    folder = kept->string();
  } else if (rec && IsHotUpdatedBuiltinRecord(data_dir_.string(), places_, id, *rec) &&
             !VerifiedHotUpdate(data_dir_.string(), id, Trim(rec->package_dir),
                                rec->package_sha256)) {
    // The rollback comes before the answer, and its own error is returned if it fails. Even when
    // it succeeds this request ends in 409; the bundled sample's presence decides which of the two
    // reasons is given.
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
    if (rec) folder = Trim(rec->package_dir);
    // A record with a blank folder, or no record at all, falls back to the bundled sample, which
    // lets a shipped plug-in serve files before it is installed.
    if (folder.empty()) {
      if (auto shipped = BundledSampleDir(places_, id)) folder = shipped->string();
    }
    if (!rec && folder.empty()) {
      return Fail(PluginNotFound(plugin_id));
    }
    if (folder.empty()) {
      return Fail(PackageError(404, "plugin_file_not_found",
                               "插件 " + QuoteText(plugin_id) + " 不包含静态文件目录"));
    }
  }
  if (rest.empty() || rest.front() == '/' || rest.find('\\') != std::string::npos) {
    return Fail(PathInvalid("无效的插件文件路径 " + QuoteText(path)));
  }
  // The cleaned path is the one opened, but ".." is searched for in the raw text as well, because
  // "ui/../ui/main.js" cleans to a harmless-looking "ui/main.js". The search is for the two
  // characters anywhere, so a name like "a..b.js" is refused too.
  const std::string clean = CleanSlashPath(rest);
  // A path that climbs out and back in is refused too, not served at its
  // cleaned place.
  if (clean == "." || clean.find("..") != std::string::npos ||
      rest.find("..") != std::string::npos) {
    return Fail(PathInvalid("插件文件路径越界 " + QuoteText(path)));
  }
  for (size_t start = 0; start <= clean.size();) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    const std::string segment = clean.substr(start, slash - start);
    if (segment == "node_modules" || segment == ".git") {
      return Fail(PathInvalid("禁止访问插件目录 " + segment));
    }
    start = slash + 1;
  }
  const std::string last =
      clean.substr(clean.rfind('/') == std::string::npos ? 0 : clean.rfind('/') + 1);
  const size_t dot = last.rfind('.');
  // Only the last segment counts, so a dot in a folder name gives no extension. "IMG.PNG" yields
  // ".png" and "app.js.map" yields ".map".
  const std::string ext = dot == std::string::npos ? "" : ToLowerAscii(last.substr(dot));
  auto type = PackageFileType(ext);
  if (!type) {
    return Fail(PackageError(400, "plugin_file_type_unsupported",
                             "不支持的插件静态资源类型 " + QuoteText(ext)));
  }
  std::error_code ec;
  const fs::path root = fs::absolute(fs::path(folder), ec).lexically_normal();
  if (ec) return Fail(Error::FromErrno(ec.value(), "absolute " + folder));
  const fs::path file = root / clean;
  const fs::path rel = file.lexically_relative(root);
  if (rel.empty() || rel.is_absolute() || rel.string().starts_with("..")) {
    return Fail(PathInvalid("插件文件路径越界 " + QuoteText(path)));
  }
  struct stat st {};
  // stat follows links, so a link to a regular file outside passes here and is refused by the
  // openat2 step below. Folders and missing names end as 404.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(
        PackageError(404, "plugin_file_not_found", "插件文件 " + QuoteText(clean) + " 不存在"));
  }
  // The file must open beneath the folder: a link anywhere on the way that
  // leads out of it is refused by the kernel, not by a string test.
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Stays false unless the kernel opens the file, so a failed open of the root or a kernel without
  // openat2 means refusal.
  bool beneath = false;
  if (root_fd >= 0) {
    // Zeroed because openat2 rejects a nonzero mode when no file is being created.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, root_fd, clean.c_str(), &how, sizeof(how));
    if (fd >= 0) {
      beneath = true;
      ::close(static_cast<int>(fd));
    }
    ::close(root_fd);
  }
  if (!beneath) return Fail(PathInvalid("插件文件软链接越界 " + QuoteText(path)));
  return std::make_pair(file.string(), *type);
}

}  // namespace zolvex::plugins
