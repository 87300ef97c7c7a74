// The storage root of the user's workspace and the pointer file inside it.
//
// The root is "Zolvex" in ${XDG_DATA_HOME:-~/.local/share} and is the
// default data folder. When the workspace moves elsewhere, the root keeps
// "storage-location.json", naming the active data folder and, until the
// old one is cleaned up, the folder it came from with the hashes of its
// files. The desktop program writes the pointer; the command-line program
// only reads it with the same rules.
//
// Paths are compared as exact bytes: Linux folders differ by letter case.
// `Canonical` sees through symbolic links by resolving the longest prefix
// that exists and keeping the missing rest.
//
// Free functions without state; safe from any thread. Pointer writes are
// serialised by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::desktopstorage {

inline constexpr char kPointerFile[] = "storage-location.json";
inline constexpr char kLockBusyMessage[] = "此数据目录正在被另一实例使用，请先关闭其他 Zolvex 窗口";
// Reached through a failed pointer write whose rollback failed as well.
inline const Error kErrPointerRollbackFailed = Error::New("回滚存储目录设置指针失败");
// The identity of every refusal of LockFile.
inline const Error kErrLocked = Error::New(kLockBusyMessage);

// Relative file path -> lower-case SHA-256 of its content.
using FileHashes = std::map<std::string, std::string>;

struct Location {
  std::string data_dir;
  std::string previous_dir;
  FileHashes previous_files;
};

// Trimmed and lexically cleaned; no trailing separator ("/" stays "/").
std::string CleanPath(std::string_view path);
// Cleaned, absolute, not "/".
bool UsableFolder(std::string_view cleaned);
// The realpath of the longest existing prefix with the missing elements
// appended; relative paths and "/" are refused.
Result<std::string> Canonical(std::string_view path);
// The same without the refusals: `path` absolute, "/" allowed.
Result<std::string> ResolveExistingPrefix(const std::filesystem::path& path);

// ${XDG_DATA_HOME:-$HOME/.local/share}/Zolvex.
Result<std::string> DefaultRoot(const EnvLookup& env);
// The data folder the root's pointer names, or the root itself.
Result<std::string> Resolve(std::string_view root);
bool SameLocation(std::string_view a, std::string_view b);
// One folder is, or lies inside, the other.
Result<bool> Overlaps(std::string_view a, std::string_view b);

Status Save(std::string_view root, std::string_view data_dir);
Status SaveMigration(std::string_view root, std::string_view data_dir,
                     std::string_view previous_dir, const FileHashes& previous_files);
// The pointer's record when it names `data_dir`; an empty one otherwise.
Result<Location> MigrationLocation(std::string_view root, std::string_view data_dir);

// An open file holding an exclusive flock; closing the value releases it.
class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(int fd) : fd_(fd) {}
  ~LockedFile() { Close(); }
  LockedFile(LockedFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockedFile& operator=(LockedFile&& o) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool held() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

// Creates the parents 0700 and the file 0600, then flock(LOCK_EX|LOCK_NB)
// on a close-on-exec descriptor: held against other processes and other
// descriptors of this one. Refused with kErrLocked.
Result<LockedFile> LockFile(const std::filesystem::path& path);

// Bytes available to this user on the volume of the nearest existing
// ancestor of `path`.
Result<uint64_t> FreeBytes(const std::filesystem::path& path);

}  // namespace zolvex::desktopstorage
