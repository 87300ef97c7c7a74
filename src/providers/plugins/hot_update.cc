/*
 * Stores, checks, finds and clears the revision folders of built-in plug-ins. BuiltinBlobParentDir
 * gives each operation the plug-in's store and turns down unsupported ids before they become part
 * of a path. StageHotUpdatedBuiltinBlob first asks VerifyHotUpdatedBuiltinDir whether the revision
 * already stands; otherwise it swaps the staged folder in by renames, checks it in place and then
 * makes its files read-only. ResolveBuiltinDirByRevision turns a digest back into a folder through
 * the same verification. The shared state is the file system itself, so two stagings of one digest
 * must not overlap: they would use the same target and aside paths.
 */
#include "providers/plugins/hot_update.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/plugins/package_rules.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/registry_record.h"
#include "providers/plugins/view.h"
#include "providers/protocol/manifest_loader.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Digests are compared and used as folder names in this one form, so an upper-case or padded
// digest finds the same revision.
std::string LowerDigest(std::string_view digest) { return ToLowerAscii(Trim(digest)); }

// The path with links followed, or its absolute form when that fails.
fs::path ResolvedOrAbsolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  // canonical fails for a path that does not exist. Such a path is then tidied by its text alone:
  // a missing /d/x/../y becomes /d/y.
  fs::path resolved = fs::canonical(abs, ec);
  return ec ? abs.lexically_normal() : resolved;
}

// Compares text only, so callers resolve links in both paths first. With root /s/d, the folder
// /s/d/node_modules/p gives "node_modules/p" and is inside, /s/e gives "../e" and is not, and the
// root itself gives "." and counts as inside. A name such as "..x" is an ordinary child, hence the
// test for "../" with its slash.
bool Inside(const fs::path& root, const fs::path& folder) {
  const fs::path rel = folder.lexically_relative(root);
  if (rel.empty() || rel.is_absolute()) return false;
  const std::string s = rel.string();
  return s != ".." && !s.starts_with("../");
}

// Every entry of the tree, links and all, deepest last; the root first.
void OpenTree(const fs::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  // The iterator enters a folder on the increment, after the body has run, so a closed folder is
  // opened to 0700 just before its entries are read.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // chmod follows links, so without this skip the mode of a file outside the tree could change.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    ::chmod(it->path().c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600);
  }
}

}  // namespace

bool IsHotUpdatableBuiltinID(std::string_view id) {
  return IsBundledPluginID(id) || ValidCuratedBuiltinID(id);
}

bool ValidRevisionDigest(std::string_view digest) {
  const std::string d = LowerDigest(digest);
  // The digest becomes a folder name under the store. Exactly 64 hexadecimal digits leave no room
  // for a slash or "..".
  if (d.size() != 64) return false;
  return std::all_of(d.begin(), d.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<fs::path> BuiltinBlobParentDir(std::string_view data_dir, std::string_view id) {
  if (Trim(data_dir).empty() || !IsHotUpdatableBuiltinID(id)) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::absolute(
      fs::path(std::string(data_dir)) / "plugins" / ".builtin-blobs" / std::string(id), ec);
  if (ec) return std::nullopt;
  return root.lexically_normal();
}

bool SameCleanDir(std::string_view a, std::string_view b) {
  if (Trim(a).empty() || Trim(b).empty()) return false;
  std::error_code ec;
  fs::path pa = fs::absolute(fs::path(std::string(a)), ec);
  if (ec) return false;
  fs::path pb = fs::absolute(fs::path(std::string(b)), ec);
  if (ec) return false;
  return ResolvedOrAbsolute(pa).lexically_normal() == ResolvedOrAbsolute(pb).lexically_normal();
}

bool TreeContainsSymlink(const fs::path& path) {
  if (Trim(path.string()).empty()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, ec), end;
  if (ec) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) return true;
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) return true;
  }
  // A failed increment also moves the iterator to its end, so the loop can stop without reaching
  // its own check. The error is read once more here, and an unreadable tree counts as one with a
  // link.
  return static_cast<bool>(ec);
}

void MakeTreeReadOnly(const fs::path& dir) {
  if (Trim(dir.string()).empty()) return;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // Folders keep their modes; only regular files are changed. A file of mode 0755 becomes 0555
    // and one of 0600 becomes 0444.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::chmod(it->path().c_str(), (st.st_mode & 0111) != 0 ? 0555 : 0444);
  }
}

void RemoveReadOnlyTree(const fs::path& path) {
  if (Trim(path.string()).empty()) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // Deleting an entry needs write permission on its folder, so the tree is opened first. lstat
  // does not report a link to a folder as a folder, so the link's target is left alone.
  if (S_ISDIR(st.st_mode)) OpenTree(path);
  std::error_code ec;
  fs::remove_all(path, ec);
}

Result<StagedBuiltin> StageHotUpdatedBuiltinBlob(std::string_view data_dir, std::string_view id,
                                                 const fs::path& staged,
                                                 std::string_view package_root,
                                                 std::string_view digest) {
  const std::string expected = LowerDigest(digest);
  if (!ValidRevisionDigest(expected)) return Fail("无效的内置插件热更新校验值");
  if (TreeContainsSymlink(staged)) {
    return Fail("内置插件 " + QuoteText(id) + " 热更新包不允许包含符号链接");
  }
  auto root = BuiltinBlobParentDir(data_dir, id);
  if (!root) return Fail("不支持热更新内置插件 " + QuoteText(id));
  if (auto st = MakeDirs(*root, 0755); !st) {
    return Fail(WrapText("创建内置插件内容寻址目录失败：", st.error()));
  }
  const fs::path target = *root / expected;
  const fs::path package_dir = (target / std::string(package_root)).lexically_normal();

  // A revision of the same digest that still verifies is the same content:
  // keep it (it may be the live one) and drop the staged copy.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (auto kept = VerifyHotUpdatedBuiltinDir(data_dir, id, package_dir.string(), expected)) {
      RemoveReadOnlyTree(staged);
      return StagedBuiltin{std::move(*kept), {}};
    }
  }
  // Anything else there is moved aside, not removed, until the new folder
  // stands; every failure puts it back.
  const fs::path aside = *root / (".replaced-" + expected);
  bool replaced = false;
  if (::lstat(target.c_str(), &st) == 0) {
    // A call that stopped midway can have left a folder under this name; it is cleared to free the
    // name for the rename.
    RemoveReadOnlyTree(aside);
    if (auto mv = RenamePath(target, aside, true); !mv) {
      return Fail(WrapText("启用内置插件热更新目录失败：", mv.error()));
    }
    replaced = true;
  }
  auto restore = [&] {
    RemoveReadOnlyTree(target);
    if (replaced) (void)RenamePath(aside, target, true);
  };
  if (auto mv = RenamePath(staged, target, true); !mv) {
    // The staged folder did not move, so there is nothing to remove at the target and the old
    // revision just goes back.
    if (replaced) (void)RenamePath(aside, target, true);
    return Fail(WrapText("启用内置插件热更新目录失败：", mv.error()));
  }
  // Parsed after the move, so that the returned package is rooted in the store and not in the
  // staging folder. From here on a failure has to go through restore, because the target now holds
  // the new content.
  auto pkg = protocol::ParsePluginPackageDir(package_dir.string());
  if (!pkg) {
    restore();
    return Fail(pkg.error());
  }
  if (pkg->manifest.metadata.id != id || ToLowerAscii(pkg->sha256) != expected) {
    restore();
    return Fail("内置插件 " + QuoteText(id) + " 热更新内容校验不一致");
  }
  // Follows the checks, and the old folder is given up only after it, when nothing can fail any
  // more.
  MakeTreeReadOnly(target);
  if (replaced) RemoveReadOnlyTree(aside);
  return StagedBuiltin{std::move(*pkg), [target] { RemoveReadOnlyTree(target); }};
}

void PruneOtherBuiltinBlobs(std::string_view data_dir, std::string_view id,
                            std::string_view keep_digest, size_t count) {
  auto root = BuiltinBlobParentDir(data_dir, id);
  if (!root) return;
  const std::string keep = LowerDigest(keep_digest);
  std::vector<std::pair<fs::path, int64_t>> others;
  std::error_code ec;
  for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
    if (ToLowerAscii(it->path().filename().string()) == keep) continue;
    struct stat st {};
    int64_t modified = 0;
    if (::lstat(it->path().c_str(), &st) == 0) {
      modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    others.emplace_back(it->path(), modified);
  }
  // A listing that broke off is incomplete, so nothing is removed on the strength of it.
  if (ec) return;
  std::sort(others.begin(), others.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  // The list runs from newest to oldest. With times 30, 20 and 10 and a count of 1, the entry of
  // 30 stays and the other two go. An entry whose time could not be read has 0 and sorts last.
  for (size_t i = count; i < others.size(); ++i) RemoveReadOnlyTree(others[i].first);
}

std::optional<protocol::PluginPackage> VerifyHotUpdatedBuiltinDir(std::string_view data_dir,
                                                                  std::string_view id,
                                                                  std::string_view folder,
                                                                  std::string_view digest) {
  const std::string d = LowerDigest(digest);
  if (Trim(folder).empty() || !ValidRevisionDigest(d)) return std::nullopt;
  auto root = BuiltinBlobParentDir(data_dir, id);
  if (!root) return std::nullopt;
  std::error_code ec;
  const fs::path revision = fs::canonical(*root / d, ec);
  if (ec) return std::nullopt;
  const fs::path resolved = fs::canonical(fs::path(Trim(folder)), ec);
  if (ec) return std::nullopt;
  // Both paths are canonical by now, so a folder written as <revision>/../<other> is judged by
  // where it really leads.
  if (resolved != revision && !Inside(revision, resolved)) return std::nullopt;
  if (TreeContainsSymlink(revision)) return std::nullopt;
  auto pkg = protocol::ParsePluginPackageDir(resolved.string());
  if (!pkg || pkg->manifest.metadata.id != id || ToLowerAscii(pkg->sha256) != d) {
    return std::nullopt;
  }
  if (!protocol::CheckPackageManifestWriting(resolved.string())) return std::nullopt;
  if (!protocol::LoadInstalledProviders(pkg->manifest_raw)) return std::nullopt;
  return std::move(*pkg);
}

std::optional<fs::path> ResolveBuiltinDirByRevision(std::string_view data_dir,
                                                    const ShippedPlaces& places,
                                                    std::string_view id, std::string_view digest) {
  const std::string d = LowerDigest(digest);
  if (!IsHotUpdatableBuiltinID(id) || !ValidRevisionDigest(d)) return std::nullopt;
  if (auto shipped = BundledSampleDir(places, id)) {
    auto pkg = protocol::ParsePluginPackageDir(shipped->string());
    if (pkg && ToLowerAscii(pkg->sha256) == d) return fs::path(pkg->root_dir);
  }
  auto root = BuiltinBlobParentDir(data_dir, id);
  if (!root) return std::nullopt;
  const fs::path revision = *root / d;
  // The package may sit under node_modules or at the top of the revision. A candidate that does
  // not exist fails verification and the next one is tried.
  for (const fs::path& candidate : {revision / "node_modules" / std::string(id), revision}) {
    if (auto pkg = VerifyHotUpdatedBuiltinDir(data_dir, id, candidate.string(), d)) {
      return fs::path(pkg->root_dir);
    }
  }
  return std::nullopt;
}

bool IsHotUpdatedBuiltinRecord(std::string_view data_dir, const ShippedPlaces& places,
                               std::string_view id, const Record& plugin) {
  // The source and the folder first: a package plug-in's file is asked for
  // on every page load, and the id's pattern is the dearer test.
  if (!IsShippedSource(plugin.source) || TrimSpace(plugin.package_dir).empty() ||
      !IsHotUpdatableBuiltinID(id)) {
    return false;
  }
  if (auto shipped = BundledSampleDir(places, id);
      shipped && SameCleanDir(plugin.package_dir, shipped->string())) {
    return false;
  }
  auto root = BuiltinBlobParentDir(data_dir, id);
  // Where the store cannot be located, the record is taken to run from it; the same holds when the
  // folder cannot be made absolute.
  if (!root) return true;
  std::error_code ec;
  fs::path folder = fs::absolute(fs::path(Trim(plugin.package_dir)), ec);
  if (ec) return true;
  return Inside(ResolvedOrAbsolute(*root), ResolvedOrAbsolute(folder)) ||
         ResolvedOrAbsolute(*root) == ResolvedOrAbsolute(folder);
}

}  // namespace zolvex::plugins
