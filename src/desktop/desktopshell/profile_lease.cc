/*
 * Chooses a profile folder for a workspace and guards it with an flock on a lease file inside. The
 * folder comes from the user's data directory plus, for a workspace other than the default, a hash
 * of its resolved path, so a path must resolve the same way each time to find its profile again.
 * Leasing tries the exclusive lock, then holds a shared one until the returned release runs; the
 * reclaim check locks just long enough to see whether the folder is free. Permission errors and a
 * busy folder block the start, while other file trouble passes without a lease.
 */
#include "desktop/desktopshell/profile_lease.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "base/kernel/context.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "system/desktopstorage/storage.h"

namespace zolvex::desktopshell {
namespace fs = std::filesystem;
namespace {

// Resolves symlinks when the path exists and otherwise keeps the absolute, lexically cleaned path,
// so a folder not yet created still gets a name. Trailing slashes go, because "/a/b/" and "/a/b"
// must hash alike.
std::string CanonicalWorkspace(std::string_view path) {
  std::string t = Trim(path);
  if (t.empty()) return "";
  std::error_code ec;
  fs::path p = fs::path(t).lexically_normal();
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path real = fs::canonical(abs, ec);
  std::string out = (ec ? abs : real).string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool Denied(int err) { return err == EACCES || err == EPERM; }

}  // namespace

std::string ProfileDirForExecutable(const EnvLookup& env) {
  std::string base = Trim(env(kEnvXDGDataHome));
  // A relative data directory is treated as unset, and the home folder supplies the base instead.
  if (base.empty() || base[0] != '/') {
    std::string home = Trim(env(kEnvHome));
    if (home.empty()) return "";
    base = (fs::path(home) / ".local" / "share").string();
  }
  return (fs::path(base) / "Zolvex-webview").string();
}

std::string ProfileDirForWorkspaceWithDefault(const EnvLookup& env, std::string_view workspace,
                                              std::string_view default_workspace) {
  std::string base = ProfileDirForExecutable(env);
  if (base.empty()) return "";
  std::string ws = CanonicalWorkspace(workspace);
  if (ws.empty() || ws == CanonicalWorkspace(default_workspace)) return base;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(ws.data(), ws.size(), digest, &len, EVP_sha256(), nullptr);
  // Six digest bytes give twelve hex digits. Changing the count or the hash would send existing
  // workspaces to different profile folders.
  return base + ".ws-" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 6));
}

std::string ProfileDirForWorkspace(const EnvLookup& env, std::string_view workspace) {
  std::string def;
  // If either step fails, def stays empty, and then a named workspace gets a hashed folder even if
  // it is the default one.
  if (auto root = desktopstorage::DefaultRoot(env)) {
    if (auto resolved = desktopstorage::Resolve(*root)) def = *resolved;
  }
  return ProfileDirForWorkspaceWithDefault(env, workspace, def);
}

Result<ProfileRelease> PrepareAndLeaseProfile(std::string_view profile_dir, bool allow_live_host,
                                              Duration wait, const Clock& clock) {
  ProfileRelease nothing = [] {};
  std::string dir = Trim(profile_dir);
  if (dir.empty()) return nothing;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return Denied(ec.value()) ? Result<ProfileRelease>(Fail(kErrElevatedProfileHolder))
                              : Result<ProfileRelease>(nothing);
  std::string path = (fs::path(dir) / kHostLeaseFile).string();
  // O_CLOEXEC keeps programs started by exec from inheriting the descriptor and holding the lock
  // on after this process; O_NOFOLLOW refuses a lease file that is a symlink.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return Denied(errno) ? Result<ProfileRelease>(Fail(kErrElevatedProfileHolder))
                         : Result<ProfileRelease>(nothing);
  // The exclusive lock says nobody else uses the folder; it is then turned
  // into the shared lease that later instances of the same folder can
  // share when they are allowed to.
  bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!alone && !allow_live_host) {
    // A negative wait counts as zero. The last try may fall after the deadline: with 250 ms the
    // retries come at about 100, 200 and 300 ms.
    TimePoint until = clock.Now() + std::max(wait, Duration::zero());
    while (!alone && clock.Now() < until) {
      clock.SleepFor(Context::Background(), std::chrono::milliseconds(100));
      alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (!alone) {
      ::close(fd);
      return Fail(kErrProfileInUse);
    }
  }
  // flock on the same descriptor converts the lock it already holds. The conversion is not atomic,
  // so another process can get in between; that ends without a lease and without an error.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return nothing;
  }
  // Copies of the std::function share this flag, so a second call through a copy cannot close a
  // descriptor number that may by then belong to another file.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return ProfileRelease([fd, once] {
    if (once->exchange(true)) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

Status WaitAndReclaimUnownedProfile(std::string_view profile_dir, Duration wait,
                                    Duration reclaim_wait, const Clock& clock) {
  std::string dir = Trim(profile_dir);
  if (dir.empty()) return Ok();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Denied(ec.value()) ? Status(Fail(kErrElevatedProfileHolder)) : Ok();
  (void)::chmod(dir.c_str(), 0700);
  std::string path = (fs::path(dir) / kHostLeaseFile).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Denied(errno) ? Status(Fail(kErrElevatedProfileHolder)) : Ok();
  // Locks and unlocks at once, so true is a snapshot and does not reserve the folder for the
  // caller.
  auto free_now = [fd] {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(fd, LOCK_UN);
    return true;
  };
  bool free = free_now();
  // Once the folder is found free, the flag stays true and the remaining span is skipped without
  // sleeping.
  for (auto [span, step] : {std::pair{wait, Duration(std::chrono::milliseconds(100))},
                            std::pair{reclaim_wait, Duration(std::chrono::milliseconds(50))}}) {
    TimePoint until = clock.Now() + std::max(span, Duration::zero());
    while (!free && clock.Now() < until) {
      clock.SleepFor(Context::Background(), step);
      free = free_now();
    }
  }
  ::close(fd);
  return free ? Ok() : Status(Fail(kErrProfileInUse));
}

bool IsBlockingProfileError(const Error& error) {
  return error.Is(kErrElevatedProfileHolder) || error.Is(kErrProfileInUse);
}

}  // namespace zolvex::desktopshell
