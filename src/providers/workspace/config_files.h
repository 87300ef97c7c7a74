// File primitives of the provider configuration store: every document,
// backup and quarantine copy is written to an exclusively created 0600
// temporary file beside its target, flushed, and renamed over the target.
// A rename that meets a target another program holds is retried for a short
// while; damaged primaries are kept as time-stamped quarantine copies, of
// which the three newest survive.
//
// Nothing here takes a lock: the store calls these only while it holds the
// lock of its data folder. The rename, the waits and the clock are injected
// (FileOps), so tests script failures and record waits without sleeping.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::workspace {

inline constexpr char kConfigFileName[] = "local-model-config.json";
inline constexpr char kBackupFileName[] = "local-model-config.json.bak";
inline constexpr char kCorruptPrefix[] = "local-model-config.json.corrupt.";
inline constexpr char kPrimaryTempPattern[] = ".local-model-config-*";
inline constexpr char kBackupTempPattern[] = ".local-model-config-backup-*";
inline constexpr char kCorruptTempPattern[] = ".local-model-config-corrupt-*";
inline constexpr int kCorruptCopiesKept = 3;
inline constexpr int kReplaceAttempts = 6;

inline const Error ErrProviderConfigInUse =
    Error::New("本地模型配置文件正被其他程序占用，请稍后重试");
inline const Error ErrProviderConfigPermission =
    Error::New("无法读写本地模型配置文件，请检查工作区目录权限");

struct FileOps {
  // rename(2) of from over to; the errno error on failure.
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Blocks for the given time between rename attempts.
  std::function<void(std::chrono::milliseconds)> wait;
  // The time of quarantine names.
  const Clock* clock = nullptr;

  // The real rename, a real sleep and the real clock.
  static FileOps Real();
};

// An error whose text is "kind: cause" and which is both of the kind and
// still carries the cause.
Error KindWrap(const Error& kind, const Error& cause);

// True when another program holds the file: EBUSY or ETXTBSY anywhere in
// the chain (this platform's counterparts of a sharing or lock violation).
bool ConfigFileInUse(const Error& e);
// True for a denied permission (EACCES or EPERM) anywhere in the chain.
bool ConfigPermissionDenied(const Error& e);
// What a failed rename may succeed on when tried again.
bool RetryableConfigReplaceError(const Error& e);
// The store's error of a failed file operation `op` (a short Chinese text),
// of the in-use or permission kind where the cause is one.
Error WrapConfigIOError(std::string_view op, const Error& cause);

// Writes content into a new temporary file of dir named after pattern:
// created exclusively, 0600, written, flushed and closed. Returns its path;
// on failure nothing is left behind.
Result<std::filesystem::path> WriteTempConfigFile(const std::filesystem::path& dir,
                                                  std::string_view pattern,
                                                  std::string_view content);

// Renames source over destination, retrying a held destination up to six
// tries with waits of 40, 80, ... 200 ms; after the last one the in-use kind
// wrapping the last failure. A failure that is not retryable comes back at
// once and unchanged.
Status ReplaceConfigFile(const FileOps& ops, const std::filesystem::path& source,
                         const std::filesystem::path& destination);

// The UTC stamp of a quarantine name: "YYYYMMDD-HHMMSS.nnnnnnnnn".
std::string CorruptStamp(TimePoint t);
// The first free quarantine name for the time `now`: the bare stamp, then
// "-001" ... "-999", then the Unix time in nanoseconds appended unchecked.
std::filesystem::path NextCorruptPrimaryPath(const std::filesystem::path& dir, TimePoint now);
// Deletes all but the three newest quarantine copies (folders are neither
// counted nor touched); failures are ignored.
void PruneCorruptPrimaries(const std::filesystem::path& dir);
// Keeps the bytes of a damaged primary as a new quarantine copy, then
// prunes.
Status QuarantineCorruptPrimary(const FileOps& ops, const std::filesystem::path& dir,
                                std::string_view content);

// Removes a file, ignoring every failure (a temporary file already renamed
// is simply gone).
void RemoveQuietly(const std::filesystem::path& path);

}  // namespace zolvex::workspace
