// What finished installs leave in the install root goes once the updated
// program has started and the page has confirmed it.
#include "system/desktopupdate/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "system/desktopupdate/archive_rules.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/helper.h"

namespace zolvex::desktopupdate {
namespace fs = std::filesystem;
namespace {

// This is the wait between two passes in CleanupWithRetries; it applies after a failed pass only.
constexpr auto kCleanupPause = std::chrono::milliseconds(250);
// A marker of exactly 64 bytes still counts and one of 65 does not. Its content is not read, so
// the size and file type are the whole test.
constexpr int64_t kAbortedMarkerLimit = 64;

// The only names a work folder may hold, in the order they are removed
// ("ready" is the started new version's answer to the helper).
constexpr std::array<const char*, 10> kWorkFolderNames = {"Zolvex-update-helper",
                                                          "Zolvex-update-helper.exe",
                                                          kBackupDir,
                                                          kPayloadDir,
                                                          kHelperLogFile,
                                                          kPreparedFile,
                                                          kReadyFile,
                                                          kResultFile,
                                                          kAbortedFile,
                                                          kRequestFile};

// The prefix has 8 characters and the suffix 4, so the length test demands at least one character
// between them: ".result-a.tmp" (13) matches and ".result-.tmp" (12) does not.
bool IsWriterTemp(const std::string& name) {
  return name.size() > 12 && name.starts_with(".result-") && name.ends_with(".tmp");
}

// Two paths that both fail to resolve do not count as the same; a failure on either side gives
// false.
bool SameResolved(const fs::path& a, const fs::path& b) {
  auto pa = PhysicalPath(a);
  auto pb = PhysicalPath(b);
  return pa && pb && *pa == *pb;
}

// The path lies directly in the work folder under its fixed name.
bool DirectlyIn(const fs::path& work, const std::string& path, const char* name) {
  // `work` must already be canonical, because only the parent of `path` is resolved before the
  // comparison. The last component is compared as text, so the entry itself may be missing, and a
  // link under that name is not followed.
  if (path.empty()) return false;
  fs::path p(path);
  if (p.filename() != name) return false;
  std::error_code ec;
  fs::path parent = fs::canonical(p.parent_path(), ec);
  return !ec && parent == work;
}

// A target without an explicit install root is taken to lie directly in it, so the folder of its
// path stands in.
fs::path InstallRootOf(const Target& target) {
  if (!target.install_root.empty()) return target.install_root;
  return target.path.parent_path();
}

// The folder that "current" names, resolved; empty when there is none.
fs::path CurrentVersion(const fs::path& root) {
  // A dangling link also ends up as the empty path, and Guard then skips its check against the
  // current version.
  std::error_code ec;
  fs::path p = fs::canonical(root / kCurrentLink, ec);
  return ec ? fs::path() : p;
}

// Holds the resolved paths that removal must stay clear of. `data` is filled in only when the
// caller gave a data folder.
struct Guard {
  fs::path root;
  fs::path current;
  std::optional<fs::path> data;  // physical

  // Never the folder "current" names, nor the data folder or a folder
  // holding it or held by it.
  bool MayRemove(const fs::path& candidate) const {
    // The comparison is between resolved paths, so a link can't disguise a protected folder. A
    // candidate that can't be resolved is refused.
    auto phys = PhysicalPath(candidate);
    if (!phys) return false;
    // Both directions matter: removing a parent would take the protected folder along, and
    // removing a child would damage it. With data in versions/1.2/data, for instance, versions/1.2
    // has to stay.
    if (!current.empty() && (WithinRoot(*phys, current) || WithinRoot(current, *phys)))
      return false;
    if (data && (WithinRoot(*phys, *data) || WithinRoot(*data, *phys))) return false;
    return true;
  }
};

// Tells whether the folder holds a name that no update writes there, and collects the writer's
// leftover temporary files on the way. A listing failure returns false with `error` set, so
// callers must look at both before they delete anything.
bool HasForeignContent(const fs::path& dir, std::vector<std::string>& temps, Status& error) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st {};
    // Only a regular file passes as a leftover. A link or folder with such a name falls through to
    // the fixed names, matches none of them and so counts as foreign.
    if (IsWriterTemp(name) && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      temps.push_back(name);
      continue;
    }
    if (std::find_if(kWorkFolderNames.begin(), kWorkFolderNames.end(),
                     [&](const char* n) { return name == n; }) == kWorkFolderNames.end()) {
      return true;
    }
  }
  if (ec) error = Fail(Error::New("list " + dir.filename().string() + ": " + ec.message()));
  return false;
}

// The version a backup record names ("versions/<name>" in backup/previous
// or backup/installed), or nothing.
std::optional<std::string> RecordedVersion(const fs::path& work, const char* record) {
  // Trim drops a trailing line break from the record, so "versions/1.4.2\n" gives "1.4.2".
  auto text = ReadCleanupRecordText(work / kBackupDir / record);
  if (!text) return std::nullopt;
  std::string link = Trim(*text);
  constexpr std::string_view prefix = "versions/";
  if (!link.starts_with(prefix)) return std::nullopt;
  std::string name = link.substr(prefix.size());
  // The name must be a single path component, since it is later compared with folder names under
  // versions. "versions/a/b" or "versions/.." yields nothing.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::nullopt;
  return name;
}

// The name of the version "current" names ("" when it names none).
std::string CurrentVersionName(const fs::path& root) {
  // Reads the link's own text instead of resolving it, so that it has the same "versions/<name>"
  // form as the backup records it is compared with. An absolute link therefore gives "".
  std::error_code ec;
  const std::string link = fs::read_symlink(root / kCurrentLink, ec).string();
  constexpr std::string_view prefix = "versions/";
  if (ec || !link.starts_with(prefix)) return "";
  return link.substr(prefix.size());
}

}  // namespace

// Climbs recursively until a parent exists, then puts the missing names back on. If only /opt/z
// exists, /opt/z/a/b becomes the real path of /opt/z followed by a/b.
Result<fs::path> PhysicalPath(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(Error::New("absolute path: " + ec.message()));
  fs::path real = fs::canonical(abs, ec);
  if (!ec) return real;
  // Only a missing entry lets the search go on upwards. Other errors, such as denied access, fail,
  // because the real location is then unknown.
  if (ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::FromErrno(ec.value(), "resolve path"));
  }
  fs::path parent = abs.parent_path();
  // The root is its own parent, which ends the recursion.
  if (parent == abs || parent.empty()) return Fail(Error::FromErrno(ec.value(), "resolve path"));
  ZX_ASSIGN_OR_RETURN(fs::path p, PhysicalPath(parent));
  return p / abs.filename();
}

// Leans towards "there is a backup": only a missing path or an empty, readable folder gives false.
// A file, a link or a folder that can't be listed gives true, which keeps the work folder from
// being reclaimed as failed.
bool HasRecoveryBackup(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT;
  if (!S_ISDIR(st.st_mode)) return true;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return true;
  return it != fs::directory_iterator();
}

bool HasValidAbortedMarker(const fs::path& work) {
  struct stat st {};
  fs::path marker = work / kAbortedFile;
  return ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size <= kAbortedMarkerLimit;
}

// Ties a work folder to this installation. The request must name the same resolved target, and its
// four paths must point straight into this very folder, so a request copied from another work
// folder does not match.
bool IsOwnedUpdateRequest(const fs::path& work, const Target& target, const HelperRequest& r) {
  if (r.schema != 1 || r.platform != target.platform || r.parent_pid <= 0) return false;
  if (!SameResolved(r.target_path, target.path)) return false;
  std::error_code ec;
  fs::path real = fs::canonical(work, ec);
  if (ec) return false;
  return DirectlyIn(real, r.staged_path, kPayloadDir) &&
         DirectlyIn(real, r.backup_path, kBackupDir) &&
         DirectlyIn(real, r.prepared_path, kPreparedFile) &&
         DirectlyIn(real, r.result_path, kResultFile);
}

std::optional<HelperRequest> OwnedUpdateRequest(const fs::path& work, const Target& target) {
  auto r = ReadCleanupRequest(work / kRequestFile);
  if (!r || !IsOwnedUpdateRequest(work, target, *r)) return std::nullopt;
  return *r;
}

// Demands that the helper's final state agree on each point: launched, done, old program exited,
// nothing restored and no error. The matching backup path links that state to this request.
bool CompletedUpdateDirectory(const fs::path& work, const Target& target) {
  auto r = OwnedUpdateRequest(work, target);
  if (!r) return false;
  auto s = ReadCleanupState(work / kResultFile);
  return s && s->status == "launched" && s->phase == "done" && s->launched && s->parent_exited &&
         !s->restored && s->error.empty() && s->backup_path == r->backup_path;
}

bool ReclaimableFailedUpdateDirectory(const fs::path& work, const Target& target) {
  // Comes first because the backup of a failed update may be the only copy of the old version,
  // whatever the other files say.
  if (HasRecoveryBackup(work / kBackupDir)) return false;
  auto request = ReadCleanupRequest(work / kRequestFile);
  // Without a readable request the target can't be compared, so the aborted marker must be there
  // and no result may exist.
  if (!request) return HasValidAbortedMarker(work) && !PathExists(work / kResultFile);
  if (!IsOwnedUpdateRequest(work, target, *request) || HasRecoveryBackup(request->backup_path))
    return false;
  // With an owned request the marker alone is enough; otherwise the recorded state must be
  // "failed" or "rolled_back".
  if (HasValidAbortedMarker(work)) return true;
  auto s = ReadCleanupState(work / kResultFile);
  return s && (s->status == "failed" || s->status == "rolled_back");
}

// Foreign content makes this succeed without removing anything, so Ok does not prove that the
// folder is gone. The listing is repeated here because entries may have appeared since the caller
// looked.
Status RemoveCompletedUpdate(const fs::path& work) {
  std::vector<std::string> temps;
  Status listed = Ok();
  if (HasForeignContent(work, temps, listed)) return Ok();
  ZX_RETURN_IF_ERROR(listed);
  for (const auto& t : temps) {
    if (::unlink((work / t).c_str()) != 0 && errno != ENOENT)
      return Fail(Error::Errno("remove " + t));
  }
  // The backup goes before the result and the request. A removal cut short in between leaves both
  // of those, and CompletedUpdateDirectory still recognises the folder on the next pass.
  for (const char* name : kWorkFolderNames) {
    ZX_RETURN_IF_ERROR(RemoveTreeNoFollow(work / name));
  }
  // A plain rmdir fails on a folder that isn't empty, so a file that arrived after the listing
  // survives and the pass reports an error.
  if (::rmdir(work.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Errno("remove " + work.filename().string()));
  }
  return Ok();
}

std::set<std::string> VersionsInUse(const fs::path& versions) {
  std::set<std::string> out;
  std::error_code ec;
  // The exe links under /proc hold resolved paths, so the prefix has to be resolved as well. If
  // that fails, the set is empty.
  const fs::path physical = fs::canonical(versions, ec);
  if (ec) return out;
  // The closing slash keeps a sibling such as "versions-old" from matching.
  const std::string prefix = physical.string() + "/";
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    std::string exe = fs::read_symlink(it->path() / "exe", link_ec).string();
    if (link_ec || !exe.starts_with(prefix)) continue;
    // A program whose file went is still the version it was started from.
    constexpr std::string_view deleted = " (deleted)";
    // With the prefix "/opt/z/versions/", the link "/opt/z/versions/1.4.2/bin/z (deleted)" loses
    // its suffix, leaves "1.4.2/bin/z" and gives "1.4.2".
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    const std::string rest = exe.substr(prefix.size());
    const std::string name = rest.substr(0, rest.find('/'));
    if (!name.empty()) out.insert(name);
  }
  return out;
}

Status CleanupCompletedUpdates(const std::string& data_dir, const Target& target) {
  std::error_code ec;
  fs::path root = fs::canonical(InstallRootOf(target), ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "resolve install folder"));
  // The lock is taken before anything is listed, so the decisions below and the removals rest on
  // one state of the install root.
  ZX_ASSIGN_OR_RETURN(ReleaseFn release, LockInstall(root / kInstallLockFile));
  // Releases the lock on each return path below, including the early ones for errors.
  struct Unlock {
    ReleaseFn f;
    ~Unlock() { f(); }
  } unlock{release};

  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return Fail(Error::FromErrno(ec.value(), "list install folder"));
  // Sorting makes the result repeatable: if several completed folders installed the current
  // version, the last one by name decides `before`.
  std::sort(entries.begin(), entries.end());
  Guard guard{root, CurrentVersion(root), std::nullopt};
  // A blank data folder means there is none to protect. One that is given but can't be resolved
  // ends the pass, since the guard would otherwise be missing its check.
  if (!Trim(data_dir).empty()) {
    ZX_ASSIGN_OR_RETURN(fs::path data, PhysicalPath(data_dir));
    guard.data = data;
  }
  const fs::path versions = root / kVersionsDir;
  const std::string current = CurrentVersionName(root);
  const std::set<std::string> in_use = VersionsInUse(versions);

  // A failed removal does not stop the others; the last failure is returned, which makes
  // CleanupWithRetries run another pass.
  Status last = Ok();
  // The version "current" replaced, from the completed update that
  // installed it: kept, like the one setup's install replaced.
  std::optional<std::string> before;
  bool failed_reclaimed = false;
  // Versions a work folder that stays still names: its rollback needs them.
  std::set<std::string> named;
  // The folders that go, once the versions are dealt with: a pass cut
  // short in between still finds what they say at the next start.
  std::vector<fs::path> finished;
  auto removable = [](const fs::path& work) {
    std::vector<std::string> temps;
    Status listed = Ok();
    return !HasForeignContent(work, temps, listed) && listed;
  };
  for (const fs::path& work : entries) {
    if (!work.filename().string().starts_with(kWorkDirPrefix)) continue;
    struct stat st {};
    if (::lstat(work.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Both records are read before the folder is judged, because either outcome needs them: a
    // finished folder may supply `before`, and one that stays protects its versions.
    const auto previous = RecordedVersion(work, kPreviousFile);
    const auto installed = RecordedVersion(work, kInstalledFile);
    if (guard.MayRemove(work) && CompletedUpdateDirectory(work, target) && removable(work)) {
      finished.push_back(work);
      // Say "current" names 1.5.0 and this folder records 1.4.2 as previous and 1.5.0 as
      // installed. Then 1.4.2 becomes `before`, and a 1.3.0 that is neither running nor named
      // elsewhere can go. A folder that installed some other version says nothing about the
      // current one.
      if (previous && installed && *installed == current) before = previous;
    } else if (guard.MayRemove(work) && ReclaimableFailedUpdateDirectory(work, target) &&
               removable(work)) {
      finished.push_back(work);
      failed_reclaimed = true;
    } else {
      if (previous) named.insert(*previous);
      if (installed) named.insert(*installed);
    }
  }

  // Setup's rule, here too: the version "current" names, the one before
  // it, any version a program runs from and any a remaining update names
  // stay; the others go. Without a known "before" nothing but the
  // versions a rollback moved aside goes.
  auto keep = [&](const std::string& name) {
    return name == current || (before && name == *before) || in_use.contains(name) ||
           named.contains(name);
  };
  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    candidates.push_back(it->path());
  }
  // A missing or partly listed versions folder only means fewer candidates, so the error is
  // dropped and the finished work folders are still removed.
  ec.clear();
  for (const fs::path& dir : candidates) {
    const std::string name = dir.filename().string();
    struct stat st {};
    if (name.starts_with('.') || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const bool failed = name.ends_with(kFailedSuffix);
    // The two kinds have separate conditions: versions with the failed suffix need a failed update
    // reclaimed in this same pass, and ordinary ones need a known `before`.
    if (failed ? !failed_reclaimed : !before) continue;
    if (keep(name) || !guard.MayRemove(dir)) continue;
    if (auto gone = RemoveTreeNoFollow(dir); !gone) last = gone;
  }
  for (const fs::path& work : finished) {
    if (auto gone = RemoveCompletedUpdate(work); !gone) last = gone;
  }
  return last;
}

Status CleanupWithRetries(const Context& ctx, const Clock& clock, const std::string& data_dir,
                          const std::function<Result<Target>()>& locate) {
  // The target is located once and reused for each pass; a failure to locate it is returned at
  // once, without a retry.
  ZX_ASSIGN_OR_RETURN(Target target, locate());
  while (true) {
    Status pass = CleanupCompletedUpdates(data_dir, target);
    if (pass) return Ok();
    // The context is looked at only after a pass has failed, so one pass runs even if the context
    // has already ended.
    if (ctx.Done() || !clock.SleepFor(ctx, kCleanupPause)) {
      return Fail(Error::Wrap("清理升级文件失败", pass.error()));
    }
  }
}

}  // namespace zolvex::desktopupdate
