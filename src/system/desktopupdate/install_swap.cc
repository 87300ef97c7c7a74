// Switching an installation to the staged version and back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/kernel/fail_point.h"
#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/helper.h"

namespace zolvex::desktopupdate {
namespace fs = std::filesystem;
namespace {

// Both paths must lie on one file system, since rename does not copy across mounts, and a folder
// that still has entries is not replaced.
Status RenamePath(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::Errno("rename " + from.filename().string()));
  }
  return Ok();
}

Result<std::string> ReadLinkText(const fs::path& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(Error::Errno("readlink " + link.filename().string()));
  // readlink cuts long text without an error, so a completely filled buffer counts as cut; at most
  // 4095 bytes are accepted.
  if (n == static_cast<ssize_t>(sizeof buf)) return Fail(Error::New(kInvalidPathText));
  return std::string(buf, static_cast<size_t>(n));
}

// "current" names a folder of versions/ and nothing else.
bool IsVersionLink(std::string_view text) {
  // "versions/1.0.0" passes; "versions/", "versions/.." and "versions/a/b" do not. Callers join
  // the accepted text to the install root.
  constexpr std::string_view prefix = "versions/";
  if (!text.starts_with(prefix)) return false;
  std::string_view name = text.substr(prefix.size());
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// A new link renamed over R/current, then R flushed: readers see the old
// link or the new one, never none.
Status SwitchCurrent(const fs::path& root, const std::string& link_text) {
  // symlink fails on an existing name, so a random suffix keeps a link left by an interrupted run
  // from blocking this one.
  ZX_ASSIGN_OR_RETURN(std::string suffix, RandomHex(8));
  fs::path fresh = root / (".current-" + suffix);
  if (::symlink(link_text.c_str(), fresh.c_str()) != 0) return Fail(Error::Errno("symlink"));
  if (::rename(fresh.c_str(), (root / kCurrentLink).c_str()) != 0) {
    // Taken before the unlink, which may overwrite errno.
    Error e = Error::Errno("rename current");
    ::unlink(fresh.c_str());
    return Fail(e);
  }
  return SyncDir(root);
}

// Trimming removes the newline SwapLinux writes; with it, the text would never equal what
// ReadLinkText returns.
Result<std::string> ReadSmallFile(const fs::path& path) {
  ZX_ASSIGN_OR_RETURN(std::string text, ReadCleanupRecordText(path));
  return Trim(text);
}

// The previous-version record marks an unfinished or undoable swap. Without it there is nothing to
// undo, and an existing target counts as success, so a second call after a complete restore does
// no harm.
Status RestoreLinux(const HelperRequest& r, Duration pause) {
  const fs::path root = InstallFolder(r);
  const fs::path backup(r.backup_path);
  const fs::path previous_file = backup / kPreviousFile;
  if (!PathExists(previous_file)) {
    if (PathExists(r.target_path)) return Ok();
    return Fail(Error::New(kNoBackupText));
  }
  ZX_ASSIGN_OR_RETURN(std::string previous, ReadSmallFile(previous_file));
  if (!IsVersionLink(previous)) return Fail(Error::New(kNoBackupText));
  std::string installed;
  // Optional, because a swap can stop after writing the first record and before the second; the
  // link is still restored then.
  if (auto text = ReadSmallFile(backup / kInstalledFile); text && IsVersionLink(*text)) {
    installed = *text;
  }
  ZX_RETURN_IF_ERROR(RetryIO(
      [&]() -> Status {
        // A link that is already right is left alone, as when the swap failed before switching.
        auto now = ReadLinkText(root / kCurrentLink);
        if (now && *now == previous) return Ok();
        return SwitchCurrent(root, previous);
      },
      pause));
  // The version that failed moves aside, where the next clean-up finds it.
  if (!installed.empty() && installed != previous && PathExists(root / installed)) {
    // This runs after the link is back, so "current" never names a folder being moved. An older
    // failed tree goes first because rename cannot replace a filled folder. Errors are ignored:
    // the previous version is already active.
    fs::path failed = root / (installed + kFailedSuffix);
    (void)RemoveTreeNoFollow(failed);
    (void)RetryIO([&] { return RenamePath(root / installed, failed); }, pause);
  }
  ::unlink((backup / kInstalledFile).c_str());
  // Removed last, so a restore interrupted earlier still finds its record and can run again.
  if (::unlink(previous_file.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Errno("remove backup record"));
  }
  (void)SyncDir(backup);
  return Ok();
}

// The order carries the recovery: both records first, then the files, then the link. Until the
// last step "current" still names the old version, and from the first record on RestoreLinux knows
// where to return.
Status SwapLinux(const HelperRequest& r, Duration pause) {
  const fs::path root = InstallFolder(r);
  const fs::path backup(r.backup_path);
  ZX_ASSIGN_OR_RETURN(std::string previous, ReadLinkText(root / kCurrentLink));
  if (!IsVersionLink(previous)) return Fail(Error::New(kInvalidPathText));
  ZX_RETURN_IF_ERROR(RetryIO([&] { return MakeDirs(backup, 0700); }, pause));
  const fs::path versions = root / kVersionsDir;
  // Named by the program's own version text, as setup names its installs;
  // a name already taken gets "-2", "-3", ... as setup's do.
  std::string name = r.program_version;
  // With 1.1.0 taken the next tries are 1.1.0-2 and 1.1.0-3. A failed folder also blocks its name,
  // which keeps the place free where RestoreLinux would move this version aside.
  for (int n = 2; PathExists(versions / name) || PathExists(versions / (name + kFailedSuffix));
       ++n) {
    name = r.program_version + "-" + std::to_string(n);
  }
  const std::string installed = std::string(kVersionsDir) + "/" + name;
  ZX_RETURN_IF_ERROR(RetryIO(
      [&] { return WriteAtomicFile(backup / kPreviousFile, previous + "\n", 0600); }, pause));
  ZX_RETURN_IF_ERROR(RetryIO(
      [&] { return WriteAtomicFile(backup / kInstalledFile, installed + "\n", 0600); }, pause));
  // Reports the error that stopped the swap, whatever the restore itself returns.
  auto undo = [&](Error e) -> Status {
    (void)RestoreLinux(r, pause);
    return Fail(std::move(e));
  };
  if (auto made = RetryIO([&] { return MakeDirs(versions / name, 0755); }, pause); !made) {
    return undo(made.error());
  }
  if (auto moved = RetryIO(
          [&] {
            return RenamePath(fs::path(r.staged_path) / kLinuxBundle,
                              versions / name / kLinuxBundle);
          },
          pause);
      !moved) {
    return undo(moved.error());
  }
  (void)SyncDir(versions / name);
  // Stopping here leaves the new files in place with the old link, so a restore only has to move
  // the new folder aside.
  FailPoint("update.helper_moved");
  if (auto switched = RetryIO([&] { return SwitchCurrent(root, installed); }, pause); !switched) {
    return undo(switched.error());
  }
  return Ok();
}

// The macOS form: the bundle itself moves to the backup path.
Status SwapBundle(const std::string& name, const HelperRequest& r, Duration pause) {
  // Between the two renames the target path does not exist; if the second fails, the backup is
  // moved back and the second rename's error is returned.
  fs::path backup(r.backup_path);
  ZX_RETURN_IF_ERROR(MakeDirs(backup.parent_path(), 0755));
  ZX_RETURN_IF_ERROR(RetryIO([&] { return RenamePath(r.target_path, backup); }, pause));
  if (auto moved =
          RetryIO([&] { return RenamePath(fs::path(r.staged_path) / name, r.target_path); }, pause);
      !moved) {
    (void)RetryIO([&] { return RenamePath(backup, r.target_path); }, pause);
    return moved;
  }
  return Ok();
}

Status RestoreBundle(const HelperRequest& r, Duration pause) {
  fs::path backup(r.backup_path);
  if (!PathExists(backup)) {
    if (PathExists(r.target_path)) return Ok();
    return Fail(Error::New(kNoBackupText));
  }
  // The present bundle must leave the path first, since a filled folder cannot be renamed over.
  // When the backup is gone but the target exists, the restore counts as done.
  if (PathExists(r.target_path)) {
    fs::path failed = r.target_path + kFailedSuffix;
    (void)RemoveTreeNoFollow(failed);
    (void)RenamePath(r.target_path, failed);
  }
  return RetryIO([&] { return RenamePath(backup, r.target_path); }, pause);
}

}  // namespace

// Makes up to 50 attempts and sleeps after each failure, so a 1 ms pause gives up after roughly 50
// ms. Every error is retried, even a lasting one, so the operation must tolerate being repeated.
Status RetryIO(const std::function<Status()>& op, Duration pause) {
  Status last = Ok();
  for (int attempt = 0; attempt < 50; ++attempt) {
    last = op();
    if (last) return last;
    std::this_thread::sleep_for(pause);
  }
  return last;
}

Status SwapInstall(const HelperRequest& r, const HelperPorts& ports) {
  if (r.platform == kLinuxPlatform) return SwapLinux(r, ports.retry_pause);
  if (r.platform.starts_with("darwin")) return SwapBundle("Zolvex.app", r, ports.retry_pause);
  // The Windows file swap runs only in Windows builds.
  return Fail(kErrUnsupported);
}

// Must choose the same form as SwapInstall for a platform, because the two forms use the backup
// path differently: a folder of records or the moved bundle.
Status RestoreBackup(const HelperRequest& r, const HelperPorts& ports) {
  if (r.platform == kLinuxPlatform) return RestoreLinux(r, ports.retry_pause);
  if (r.platform.starts_with("darwin")) return RestoreBundle(r, ports.retry_pause);
  return Fail(kErrUnsupported);
}

// Opens the parent and removes the last path component relative to it. A missing parent or entry
// counts as removed.
Status RemoveTreeNoFollow(const fs::path& path) {
  fs::path parent = path.parent_path();
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::Errno("open " + parent.filename().string()));
  }
  Status st = RemoveTreeAt(dir, path.filename().string());
  ::close(dir);
  return st;
}

Status RemoveTreeAt(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::Errno("stat " + name));
  }
  // Links land here too, because the stat did not follow them: the link goes and its target stays.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::Errno("remove " + name));
    }
    return Ok();
  }
  // O_NOFOLLOW makes the open fail if the name became a link since the stat.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + name));
  // On success the stream owns fd, which stays usable for the children until closedir closes it.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return Fail(Error::Errno("list " + name));
  }
  // Names are collected first, since deleting entries during readdir can disturb the listing.
  std::vector<std::string> children;
  while (dirent* e = ::readdir(d)) {
    std::string child = e->d_name;
    if (child != "." && child != "..") children.push_back(child);
  }
  Status out = Ok();
  // The first failure ends the loop; children already removed stay removed, and the folder itself
  // is kept.
  for (const auto& child : children) {
    if (auto r = RemoveTreeAt(fd, child); !r) {
      out = r;
      break;
    }
  }
  ::closedir(d);
  if (!out) return out;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(Error::Errno("remove " + name));
  }
  return Ok();
}

}  // namespace zolvex::desktopupdate
