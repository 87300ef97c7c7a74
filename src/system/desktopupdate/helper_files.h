// The files an install shares between the desktop and its update helper:
// the helper request "request.json", the recovery record "result.json", the
// "prepared" and "aborted" markers, the install lock beside the install
// root, and the one atomic writer and bounded reader of the work folder.
//
// Plain functions; any thread. The lock is a flock on a close-on-exec
// descriptor, so children never inherit it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"

namespace zolvex::desktopupdate {

inline constexpr char kRequestFile[] = "request.json";
inline constexpr char kResultFile[] = "result.json";
inline constexpr char kPreparedFile[] = "prepared";
inline constexpr char kAbortedFile[] = "aborted";
// Written by the started new version once its workspace serves ("ok\n");
// the helper learns its path only through kEnvZolvexUpdateReadyFile.
inline constexpr char kReadyFile[] = "ready";
inline constexpr char kHelperLogFile[] = "helper.log";
inline constexpr char kPayloadDir[] = "payload";
inline constexpr char kBackupDir[] = "backup";
inline constexpr char kHelperProgram[] = "Zolvex-update-helper";
inline constexpr char kInstallLockFile[] = ".Zolvex.update.lock";
inline constexpr char kWorkDirPrefix[] = ".zolvex-update-";
inline constexpr char kPreparedContent[] = "ok\n";
inline constexpr char kAbortedContent[] = "aborted\n";
inline constexpr int64_t kRecordLimit = 65536;
inline constexpr char kInvalidRecordText[] = "升级记录无效";
// A version folder a rollback moved aside ("versions/<name>.zolvex-failed").
inline constexpr char kFailedSuffix[] = ".zolvex-failed";

struct HelperRequest {
  std::string data_dir;
  std::string web_view_profile_dir;
  int64_t schema = 0;
  int64_t parent_pid = 0;
  std::string platform;
  std::string target_path;
  std::string staged_path;
  std::string backup_path;
  std::string prepared_path;
  std::string result_path;
  int64_t wait_timeout_sec = 0;
  std::string version;  // the feed's version of the staged update; Linux only
  // The staged program's own version text ("0.2.0+614a0363", what its
  // `zolvex version` says), the name of its folder under versions/; Linux
  // only.
  std::string program_version;
};

// A name a version folder may have: 1 to 128 letters, digits, ".", "+",
// "-" and "_", not beginning with "." (the install's own hidden folders)
// and not ending ".zolvex-failed" (a version a rollback moved aside).
bool IsVersionFolderName(std::string_view name);

struct RecoveryState {
  std::string status;
  std::string phase;
  std::string failure_step;
  std::string failure_reason;
  std::string error;
  uint32_t error_code = 0;
  std::string backup_path;
  bool restored = false;
  bool launched = false;
  bool parent_exited = false;
};

// Compact JSON, keys in the file's order, the optional ones left out.
std::string HelperRequestJson(const HelperRequest& r);
std::string RecoveryStateJson(const RecoveryState& s);
// Unknown keys are ignored; a wrong type fails.
Result<HelperRequest> ParseHelperRequest(std::string_view text);
Result<RecoveryState> ParseRecoveryState(std::string_view text);

// A temporary ".result-<random>.tmp" beside the path (its folder made 0700
// when missing), written, flushed, renamed over the path; the file is 0600
// whatever `mode` says. The temporary file never outlives a failure.
Status WriteAtomicFile(const std::filesystem::path& path, std::string_view bytes,
                       uint32_t mode = 0600);

// Reads one record of a work folder: a regular file (never through a link)
// of at most kRecordLimit bytes, else kInvalidRecordText; a missing entry
// gives its errno error.
Result<std::string> ReadCleanupRecordText(const std::filesystem::path& path);
Result<HelperRequest> ReadCleanupRequest(const std::filesystem::path& path);
Result<RecoveryState> ReadCleanupState(const std::filesystem::path& path);

// Takes the install lock (flock LOCK_EX|LOCK_NB on the file, created 0600,
// never through a link). Another holder gives kErrInstallLocked joined with
// the errno. The file stays after release: removing it would race a
// second opener.
using ReleaseFn = std::function<void()>;
Result<ReleaseFn> LockInstall(const std::filesystem::path& lock_file);

// Removes a file or a whole tree without ever following a link (a link is
// removed as itself); a missing entry is fine. RemoveTreeAt works on `name`
// inside the open folder `dir_fd`.
Status RemoveTreeNoFollow(const std::filesystem::path& path);
Status RemoveTreeAt(int dir_fd, const std::string& name);

// Whether a regular file "aborted" lies in the folder of `result_path`.
bool IsHelperAborted(const HelperRequest& r);

}  // namespace zolvex::desktopupdate
