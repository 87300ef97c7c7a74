// What survives a failed start or a crash: the failure's boot-log entry,
// "startup-error.log" with the raw error, snapshot copies of startup
// bundles (newest five of each kind), and the crash sentinel
// ".session-running" that exists while a workspace is open.
//
// Records go into the data folder only while the workspace lock is held
// (by the shell for the occasion, or by the running backend); otherwise
// into "zolvex-diagnostics" of the shell's fallback temporary folder, used
// only when it is this user's private folder. Every file operation is best
// effort: nothing here fails a start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "diagnostics/diagnostics/bundle/boot_log.h"
#include "diagnostics/diagnostics/service.h"
#include "system/desktopstorage/storage.h"

namespace zolvex::desktopshell {

inline constexpr char kStartupErrorFile[] = "startup-error.log";
inline constexpr char kCrashSentinelFile[] = ".session-running";
inline constexpr char kSnapshotFolder[] = "diagnostics";
inline constexpr size_t kSnapshotsKept = 5;

// The workspace lock for writing records; nullopt when the folder is not
// an existing folder or another process holds it.
std::optional<desktopstorage::LockedFile> TryLockWorkspaceForDiagnostics(const EnvLookup& env,
                                                                         std::string_view data_dir);

struct FailedBootRecords {
  std::string snapshot_path;
  bool locked = false;
};
FailedBootRecords PersistFailedBootArtifacts(const EnvLookup& env, std::string_view data_dir,
                                             std::string_view fallback_temp, bool closing,
                                             bool may_lock, const Error& error,
                                             const diagnostics::BootLogEntry& entry);

void WriteStartupErrorFile(std::string_view data_dir, std::string_view fallback_temp,
                           bool use_data_folder, const Error& error);
void ClearStartupErrorFiles(std::string_view data_dir, std::string_view fallback_temp);

std::string SaveAutoStartupDiagnosticBundle(std::string_view data_dir,
                                            std::string_view fallback_temp, bool use_fallback,
                                            std::vector<diagnostics::BootLogEntry> entries);
// The path of the copy, or "" when no folder took it.
std::string WriteStartupDiagnosticSnapshot(std::string_view data_dir,
                                           std::string_view fallback_temp, bool use_fallback,
                                           const diagnostics::Bundle& bundle);
void PruneStartupDiagnosticSnapshots(const std::string& folder);

// "" for an empty data folder.
std::string CrashSentinelPath(std::string_view data_dir);
// Writes the sentinel for this process; true when one was already there
// (a folder of that name does not count). The file is in place when this
// returns, so a process that dies from then on leaves it behind; that it
// also outlives a power loss is FlushCrashSentinel's work.
bool ArmCrashSentinel(std::string_view data_dir);
// Flushes the sentinel and its folder to disk; nothing when it is gone.
void FlushCrashSentinel(std::string_view data_dir);
void ClearCrashSentinel(std::string_view data_dir);

}  // namespace zolvex::desktopshell
