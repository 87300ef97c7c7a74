// Where a running desktop workspace can be reached, and the lock that keeps
// a second desktop instance off it.
//
// Both files live in ~/.zolvex/runtime, named by the workspace hash: the
// lower-case hex SHA-256 of the data folder's real path (made absolute,
// links resolved for the part that exists, exact bytes: "/w/A" and "/w/a"
// are two workspaces). "<hash>.json" is the descriptor, written once the
// loopback server listens and removed on close; "<hash>.lock" holds an
// exclusive flock from the opening of the workspace to its close. A
// "runtime.json" inside the data folder is an older instance's descriptor
// and keeps the workspace busy while its process lives.
//
// The home folder comes from the injected environment (HOME), so tests use
// their own. No state; safe from any thread. Writers of one descriptor are
// serialised by the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "system/desktopstorage/storage.h"

namespace zolvex::runtimeinfo {

inline constexpr char kLegacyDescriptor[] = "runtime.json";
inline const Error kErrForeignDescriptor = Error::New("运行时描述文件不属于指定工作区");

struct Info {
  std::string base_url;
  std::string pipe_path;  // "" when the workspace socket does not listen
  int64_t pid = 0;
  std::string version;
  TimePoint started_at{};
  std::string data_dir_hash;
};

// The descriptor's JSON: two-space indent, no final line break.
std::string EncodeInfo(const Info& info);

struct Location {
  std::string path;  // the descriptor
  std::string hash;
};
// The workspace hash of a data folder ("" is refused).
Result<std::string> WorkspaceHash(std::string_view data_dir);
// ~/.zolvex/runtime (HOME from `env`, which must be absolute).
Result<std::string> RuntimeFolder(const EnvLookup& env);
Result<Location> DescriptorLocation(const EnvLookup& env, std::string_view data_dir);

Status Write(const EnvLookup& env, std::string_view data_dir, std::string_view base_url,
             std::string_view pipe_path, std::string_view version,
             const Clock& clock = RealClock());
// A missing descriptor fails with the system's ENOENT error.
Result<Info> Load(const EnvLookup& env, std::string_view data_dir);
// Deletes the descriptor when this process wrote it; another process's
// stays, and a missing one is no error.
Status Remove(const EnvLookup& env, std::string_view data_dir);

// kill(pid, 0), zombies counted as ended.
bool ProcessAlive(int64_t pid);
// The start time of a process from /proc (boot time plus field 22).
std::optional<TimePoint> ProcessStartTime(int64_t pid);
// Whether `pid` still names the process that wrote a descriptor at
// `started_at`: alive and started no later than two seconds after it.
bool ProcessMatchesStart(int64_t pid, TimePoint started_at);

// The workspace lock; it is held until the returned file is closed.
// Deletes a descriptor that a crashed instance left behind.
// The data folder the command-line program works on: ZOLVEX_DATA_DIR, then
// DIDODO_RIVEDIV_OZOD_AVI, else the desktop's storage root as its
// "storage-location.json" pointer resolves it.
Result<std::string> DefaultDataDir(const EnvLookup& env);
// The descriptor of a running workspace of `data_dir` ("" for the default
// folder): owner-only, naming a base address, and written by a process that
// still runs (ProcessMatchesStart). Any failure is "not found".
std::optional<Info> Discover(const EnvLookup& env, std::string_view data_dir);

Result<desktopstorage::LockedFile> LockWorkspace(const EnvLookup& env, std::string_view data_dir);
bool LegacyWorkspaceBusy(std::string_view data_dir);

}  // namespace zolvex::runtimeinfo
