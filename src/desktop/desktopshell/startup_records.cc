/*
 * Keeps the traces of a failed start and the sentinel that reveals a crash.
 * PersistFailedBootArtifacts tries for the workspace lock, and that one outcome decides where the
 * error file and the bundle snapshot go: the data folder or the private temporary one. A snapshot
 * is written first and its folder pruned afterwards. The sentinel is armed, then flushed, and
 * cleared at the end; its functions share one path and treat a blank data folder as nothing to do.
 * Failures come back as empty results or are dropped.
 */
#include "desktop/desktopshell/startup_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>

#include "app/bootstrap/save_names.h"
#include "base/buildinfo/buildinfo.h"
#include "base/kernel/clock.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "desktop/desktopshell/entry.h"
#include "system/runtimeinfo/runtimeinfo.h"

namespace zolvex::desktopshell {
namespace fs = std::filesystem;
namespace {

// A blank setting falls back to the system's temporary folder, so callers always pass on a
// non-blank choice of their own or the system's.
std::string FallbackBase(std::string_view fallback_temp) {
  std::string t = Trim(fallback_temp);
  return t.empty() ? SystemTempDir() : t;
}

// Writes the whole file, 0600, replacing an older one.
bool WritePrivateFile(const fs::path& path, std::string_view data) {
  return WriteFileAtomic(path, data, AtomicWriteOptions{.mode = 0600}).has_value();
}

// The bundle's own name made a safe file name, as every saved name is.
std::string SnapshotName(const std::string& name) {
  std::string n =
      bootstrap::SanitizeSaveFileNameWithFallbackStem(name, bootstrap::kDefaultSaveFileStem);
  return n.empty() ? "zolvex-startup-diagnostics.zip" : n;
}

}  // namespace

std::optional<desktopstorage::LockedFile> TryLockWorkspaceForDiagnostics(
    const EnvLookup& env, std::string_view data_dir) {
  std::string dir = Trim(data_dir);
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  // With an error code the check does not throw; a folder that is missing or cannot be examined
  // counts as no lock.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  auto lock = runtimeinfo::LockWorkspace(env, dir);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

FailedBootRecords PersistFailedBootArtifacts(const EnvLookup& env, std::string_view data_dir,
                                             std::string_view fallback_temp, bool closing,
                                             bool may_lock, const Error& error,
                                             const diagnostics::BootLogEntry& entry) {
  FailedBootRecords out;
  // Declared outside the branch so that it lives until the function returns and covers every write
  // below.
  std::optional<desktopstorage::LockedFile> lock;
  if (may_lock) lock = TryLockWorkspaceForDiagnostics(env, data_dir);
  out.locked = lock.has_value();
  // The boot log has no fallback place: without the lock the entry is not appended, and reaches
  // disk only through the bundle below.
  if (out.locked) {
    (void)diagnostics::AppendBootLogEntry(Trim(data_dir), entry.id, entry.launch_id,
                                          entry.timestamp, entry.state, entry.phase, entry.reason,
                                          entry.error_kind, entry.duration_ms);
  }
  WriteStartupErrorFile(data_dir, fallback_temp, out.locked, error);
  // While closing, the error file is still written but the bundle is skipped, so snapshot_path
  // stays empty.
  if (closing) return out;
  // The entry is handed over directly, so the bundle gets it even when the boot log could not be
  // written.
  out.snapshot_path =
      SaveAutoStartupDiagnosticBundle(data_dir, fallback_temp, !out.locked, {entry});
  return out;
}

void WriteStartupErrorFile(std::string_view data_dir, std::string_view fallback_temp,
                           bool use_data_folder, const Error& error) {
  std::string dir = Trim(data_dir);
  fs::path target;
  // A blank data folder goes to the temporary place even when use_data_folder is true. If the data
  // folder cannot be made, nothing is written and the temporary place is not tried.
  if (use_data_folder && !dir.empty()) {
    if (!MakeDirs(dir, 0755)) return;
    target = fs::path(dir) / kStartupErrorFile;
  } else {
    auto folder = diagnostics::PrivateBundleFolder(FallbackBase(fallback_temp));
    if (!folder) return;
    target = fs::path(*folder) / kStartupErrorFile;
  }
  (void)WritePrivateFile(target, error.Text() + "\n");
}

// Tries both places, since an earlier failure may have written to either depending on the lock. A
// missing file is no error to fs::remove, and other errors end in ec.
void ClearStartupErrorFiles(std::string_view data_dir, std::string_view fallback_temp) {
  std::error_code ec;
  std::string dir = Trim(data_dir);
  if (!dir.empty()) fs::remove(fs::path(dir) / kStartupErrorFile, ec);
  std::string temp = Trim(fallback_temp);
  if (!temp.empty()) fs::remove(fs::path(temp) / "zolvex-diagnostics" / kStartupErrorFile, ec);
}

std::string SaveAutoStartupDiagnosticBundle(std::string_view data_dir,
                                            std::string_view fallback_temp, bool use_fallback,
                                            std::vector<diagnostics::BootLogEntry> entries) {
  diagnostics::StartupBundleInput in;
  // In fallback mode both folders stay empty in the input, so the export is given no path into a
  // workspace this process could not lock.
  if (!use_fallback) {
    in.data_dir = Trim(data_dir);
    in.update_log_dir = in.data_dir;
  }
  in.workspace_locked = false;
  in.boot_events = std::move(entries);
  auto bundle = diagnostics::ExportStartupBundle(Context::Background(), in);
  if (!bundle) return "";
  return WriteStartupDiagnosticSnapshot(data_dir, fallback_temp, use_fallback, *bundle);
}

std::string WriteStartupDiagnosticSnapshot(std::string_view data_dir,
                                           std::string_view fallback_temp, bool use_fallback,
                                           const diagnostics::Bundle& bundle) {
  if (bundle.data.empty()) return "";
  std::string name = SnapshotName(bundle.file_name);
  std::string dir = Trim(data_dir);
  if (!use_fallback && !dir.empty()) {
    fs::path folder = fs::path(dir) / kSnapshotFolder;
    // If either the folder or the write fails, control falls through to the temporary folder
    // instead of giving up.
    if (MakeDirs(folder, 0700) && WritePrivateFile(folder / name, bundle.data)) {
      // Pruning comes after the write, so the new copy counts among those kept.
      PruneStartupDiagnosticSnapshots(folder.string());
      return (folder / name).string();
    }
  }
  auto folder = diagnostics::PrivateBundleFolder(FallbackBase(fallback_temp));
  if (!folder) return "";
  fs::path path = fs::path(*folder) / name;
  if (!WritePrivateFile(path, bundle.data)) return "";
  PruneStartupDiagnosticSnapshots(*folder);
  return path.string();
}

// Sorts the folder's zip files into two groups by name and trims each on its own, so many startup
// bundles cannot push out a crash bundle. Files matching neither name are left alone.
void PruneStartupDiagnosticSnapshots(const std::string& folder) {
  struct Named {
    fs::file_time_type mtime;
    std::string name;
  };
  std::map<std::string, std::vector<Named>> groups;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& e : it) {
    std::error_code e2;
    if (e.is_directory(e2)) continue;
    std::string name = e.path().filename().string();
    if (!name.ends_with(".zip")) continue;
    std::string group;
    if (name.find("startup-diagnostics-") != std::string::npos) {
      group = "startup";
    } else if (name.find("last-crash-diagnostics-") != std::string::npos) {
      group = "last-crash";
    } else {
      continue;
    }
    auto t = e.last_write_time(e2);
    // A file whose time cannot be read still counts, with the clock's default time.
    if (e2) t = fs::file_time_type{};
    groups[group].push_back({t, name});
  }
  for (auto& [_, files] : groups) {
    if (files.size() <= kSnapshotsKept) continue;
    // Oldest first; the name breaks ties so that the order does not depend on the directory
    // listing.
    std::sort(files.begin(), files.end(), [](const Named& a, const Named& b) {
      if (a.mtime != b.mtime) return a.mtime < b.mtime;
      return a.name < b.name;
    });
    // With seven files and five kept, i = 0 and 1 pass the test, so the two at the front go.
    for (size_t i = 0; i + kSnapshotsKept < files.size(); ++i) {
      fs::remove(fs::path(folder) / files[i].name, ec);
    }
  }
}

std::string CrashSentinelPath(std::string_view data_dir) {
  std::string dir = Trim(data_dir);
  if (dir.empty()) return "";
  return (fs::path(dir) / kCrashSentinelFile).string();
}

bool ArmCrashSentinel(std::string_view data_dir) {
  std::string path = CrashSentinelPath(data_dir);
  if (path.empty()) return false;
  struct stat st {};
  // Must be read before the write below, which puts a new file at this path. lstat does not follow
  // links, so even a dangling link counts as found.
  bool found = ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  boost::json::object record;
  record["pid"] = static_cast<int64_t>(::getpid());
  record["startedAt"] = FormatRfc3339(RealClock().Now());
  record["appVersion"] = buildinfo::Current().version;
  // Whether it holds a record does not matter to the next start, only that
  // it is there, so it is renamed into place unflushed.
  (void)WriteFileAtomic(path, WriteJson(record), AtomicWriteOptions{.mode = 0600, .sync = false});
  return found;
}

void FlushCrashSentinel(std::string_view data_dir) {
  std::string path = CrashSentinelPath(data_dir);
  if (path.empty()) return;
  // O_NOFOLLOW refuses a symbolic link in the sentinel's place. The file's own fsync does not
  // cover its name, so the folder is synced after it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
  (void)SyncDir(Trim(data_dir));
}

void ClearCrashSentinel(std::string_view data_dir) {
  std::string path = CrashSentinelPath(data_dir);
  if (path.empty()) return;
  std::error_code ec;
  struct stat st {};
  // Uses the same test as ArmCrashSentinel: a directory of that name is not a sentinel and stays.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) fs::remove(path, ec);
}

}  // namespace zolvex::desktopshell
