/*
 * Writes local configuration through a temporary file and a rename, and keeps a limited number of
 * copies of damaged configurations. WriteTempConfigFile produces a complete, synced file,
 * ReplaceConfigFile moves it over its destination with retries, and QuarantineCorruptPrimary
 * chains the two before it prunes old copies. The error helpers sort failures by errno into in-use
 * and permission kinds. Temporary and final paths must share a file system, as rename cannot cross
 * from one to another.
 */
#include "providers/workspace/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/kernel/files.h"

namespace zolvex::workspace {

namespace fs = std::filesystem;

FileOps FileOps::Real() {
  FileOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) -> Status {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(
          Error::Errno("rename " + from.filename().string() + " to " + to.filename().string()));
    }
    return Ok();
  };
  ops.wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  ops.clock = &RealClock();
  return ops;
}

Error KindWrap(const Error& kind, const Error& cause) {
  return Error::WithIdentity(Error::Wrap(kind.Message(), cause), kind);
}

bool ConfigFileInUse(const Error& e) { return e.HasErrno(EBUSY) || e.HasErrno(ETXTBSY); }

bool ConfigPermissionDenied(const Error& e) { return e.HasErrno(EACCES) || e.HasErrno(EPERM); }

bool RetryableConfigReplaceError(const Error& e) {
  return ConfigFileInUse(e) || ConfigPermissionDenied(e);
}

Error WrapConfigIOError(std::string_view op, const Error& cause) {
  std::string context(op);
  // An error already marked in use, as ReplaceConfigFile returns after its last attempt, only
  // gains context. This test comes first so that a permission errno beneath it cannot change the
  // kind.
  if (cause.Is(ErrProviderConfigInUse)) return Error::Wrap(context, cause);
  if (ConfigFileInUse(cause)) return Error::Wrap(context, KindWrap(ErrProviderConfigInUse, cause));
  if (ConfigPermissionDenied(cause)) {
    return Error::Wrap(context, KindWrap(ErrProviderConfigPermission, cause));
  }
  return Error::Wrap(context, cause);
}

void RemoveQuietly(const fs::path& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// On success the caller owns the closed file and must rename or remove it. On a failure after
// creation, give_up has closed the descriptor and unlinked the file.
Result<fs::path> WriteTempConfigFile(const fs::path& dir, std::string_view pattern,
                                     std::string_view content) {
  auto created = CreateTempFile(dir, pattern, 0600);
  if (!created) return Fail(WrapConfigIOError("创建本地配置临时文件失败", created.error()));
  int fd = created->fd;
  const fs::path path = created->path;
  // The cause is passed in ready-made because close and unlink may change errno.
  auto give_up = [&](std::string_view op, Error cause, bool close_first) {
    if (close_first) ::close(fd);
    RemoveQuietly(path);
    return Fail(WrapConfigIOError(op, cause));
  };
  // The umask may have narrowed the creation mode; owner read and write is
  // what the file needs, nothing more.
  if (::fchmod(fd, 0600) != 0) return give_up("设置本地配置权限失败", Error::Errno(), true);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("写入本地模型配置失败", Error::Errno(), true);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return give_up("同步本地模型配置失败", Error::Errno(), true);
  // A failed close is not repeated: Linux has already released the descriptor, and its number may
  // by then belong to another thread's file.
  if (::close(fd) != 0) return give_up("关闭本地模型配置失败", Error::Errno(), false);
  return path;
}

Status ReplaceConfigFile(const FileOps& ops, const fs::path& source, const fs::path& destination) {
  ::chmod(destination.c_str(), 0600);
  for (int tries = 1;; ++tries) {
    Status st = ops.rename(source, destination);
    if (st) return Ok();
    if (!RetryableConfigReplaceError(st.error())) return st;
    // The pauses grow by 40 ms per try: 40, 80, 120 and so on. After kReplaceAttempts renames the
    // last error gets the in-use kind, even when its errno was a permission one. The source file
    // stays in place for the caller to remove.
    if (tries >= kReplaceAttempts) return Fail(KindWrap(ErrProviderConfigInUse, st.error()));
    ::chmod(destination.c_str(), 0600);
    ops.wait(std::chrono::milliseconds(40 * tries));
  }
}

// Fixed-width UTC fields make name order equal time order, which the sort in PruneCorruptPrimaries
// relies on. 1500000000 ns after the epoch gives 19700101-000001.500000000.
std::string CorruptStamp(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%09lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  return buf;
}

namespace {

// Only a definite "no such file" makes a name free; any other answer of
// the file system counts as taken.
bool FreeName(const fs::path& path) {
  // lstat does not follow links, so a dangling symbolic link counts as taken.
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

fs::path NextCorruptPrimaryPath(const fs::path& dir, TimePoint now) {
  const std::string base = std::string(kCorruptPrefix) + CorruptStamp(now);
  fs::path candidate = dir / base;
  if (FreeName(candidate)) return candidate;
  for (int i = 1; i <= 999; ++i) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "-%03d", i);
    candidate = dir / (base + suffix);
    if (FreeName(candidate)) return candidate;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return dir / (base + "-" + std::to_string(ns));
}

void PruneCorruptPrimaries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    std::string name = entry.path().filename().string();
    if (name.starts_with(kCorruptPrefix)) names.push_back(std::move(name));
  }
  if (names.size() <= static_cast<size_t>(kCorruptCopiesKept)) return;
  std::sort(names.begin(), names.end());
  // The oldest names sort first and are removed: with 7 names and a limit of 5, indexes 0 and 1
  // would go.
  for (size_t i = 0; i + kCorruptCopiesKept < names.size(); ++i) RemoveQuietly(dir / names[i]);
}

Status QuarantineCorruptPrimary(const FileOps& ops, const fs::path& dir, std::string_view content) {
  ZX_ASSIGN_OR_RETURN(fs::path tmp, WriteTempConfigFile(dir, kCorruptTempPattern, content));
  const fs::path target = NextCorruptPrimaryPath(dir, ops.clock->Now());
  Status st = ReplaceConfigFile(ops, tmp, target);
  // After a successful rename this path no longer exists and the unlink does nothing; after a
  // failure it clears the leftover.
  RemoveQuietly(tmp);
  if (!st) return Fail(WrapConfigIOError("隔离损坏的本地模型配置失败", st.error()));
  ::chmod(target.c_str(), 0600);
  PruneCorruptPrimaries(dir);
  return Ok();
}

}  // namespace zolvex::workspace
