/*
 * Writes, reads and renames plug-in files so that a reader finds a whole file, old or new.
 * EnsurePluginBlob ties the parts together: it looks for the blob through ReadBeneath and, on
 * ENOENT alone, stores it through WritePluginFile, which fills and flushes a temporary file before
 * renaming it into place. RenamePath moves finished paths and first asks the test hook, the one
 * piece of shared state here, kept under a mutex.
 */
#include "providers/plugins/plugin_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "providers/plugins/registry_record.h"

namespace zolvex::plugins {
namespace {

struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// One write may take less than asked: of 10 bytes it can take 4, and the loop goes on with the
// other 6.
Status WriteAllTo(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write " + path.string()));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::mutex& RenameHookMu() {
  static std::mutex mu;
  return mu;
}
RenameHook& RenameHookSlot() {
  static RenameHook hook;
  return hook;
}

}  // namespace

void SetRenameHookForTesting(RenameHook hook) {
  std::lock_guard lock(RenameHookMu());
  RenameHookSlot() = std::move(hook);
}

Status RenamePath(const std::filesystem::path& from, const std::filesystem::path& to,
                  bool no_replace) {
  // The hook is copied under the lock and called after its release, so it may itself call
  // SetRenameHookForTesting without a deadlock.
  RenameHook hook;
  {
    std::lock_guard lock(RenameHookMu());
    hook = RenameHookSlot();
  }
  if (hook) ZX_RETURN_IF_ERROR(hook(from, to));
  const int rc = no_replace
                     ? ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                     : ::rename(from.c_str(), to.c_str());
  if (rc != 0) return Fail(Error::Errno("rename " + from.string() + " to " + to.string()));
  // A bare file name has an empty parent, meaning the current folder. A failed flush is ignored
  // because the move has already happened.
  std::filesystem::path dir = to.parent_path();
  (void)SyncDirectory(dir.empty() ? "." : dir);
  return Ok();
}

Status SyncDirectory(const std::filesystem::path& dir) { return SyncDir(dir); }

Status WritePluginFile(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  ZX_ASSIGN_OR_RETURN(CreatedTempFile tmp, CreateTempFile(dir, ".plugin-*.tmp", 0600));
  OwnedFd f{tmp.fd};
  // Each caller builds its Error before the unlink runs, so the unlink cannot overwrite the errno
  // being reported.
  auto fail = [&](Error e) {
    ::unlink(tmp.path.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(f.fd, 0600) != 0) return fail(Error::Errno("chmod " + tmp.path.string()));
  if (auto st = WriteAllTo(f.fd, data, tmp.path); !st) return fail(st.error());
  if (::fsync(f.fd) != 0) return fail(Error::Errno("sync " + tmp.path.string()));
  int fd = f.fd;
  // Ownership is given up before the close, so the destructor cannot close the same number again
  // once another thread has been given it.
  f.fd = -1;
  if (::close(fd) != 0) return fail(Error::Errno("close " + tmp.path.string()));
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    return fail(Error::Errno("rename " + tmp.path.string()));
  }
  return SyncDirectory(dir);
}

Result<std::string> ReadBeneath(const std::filesystem::path& dir, std::string_view name,
                                size_t cap) {
  OwnedFd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return Fail(Error::Errno("open " + dir.string()));
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string rel(name);
  OwnedFd f;
  while (true) {
    long fd = ::syscall(SYS_openat2, d.fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) {
      f.fd = static_cast<int>(fd);
      break;
    }
    // openat2 reports EAGAIN when a concurrent rename or mount disturbs the beneath check, so the
    // lookup is tried again.
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(Error::Errno("open " + (dir / rel).string()));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(Error::Errno("stat " + (dir / rel).string()));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error::FromErrno(EINVAL, "open " + (dir / rel).string() + ": not a file"));
  }
  std::string out;
  // The spare byte lets end of file show without growing the buffer: a 10-byte file gets 11 bytes,
  // one read returns 10, the next 0. A result of exactly `cap` bytes may have been cut short.
  out.resize(std::min<size_t>(cap, static_cast<size_t>(st.st_size) + 1));
  size_t got = 0;
  while (got < cap) {
    if (got == out.size()) out.resize(std::min(cap, out.size() * 2 + 4096));
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read " + (dir / rel).string()));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<bool> EnsurePluginBlob(const std::filesystem::path& path, std::string_view data) {
  const std::string digest = PluginHash(data);
  if (path.filename().string() != digest + std::string(kBlobSuffix)) {
    return Fail("插件包路径与内容哈希不一致");
  }
  auto existing = ReadBeneath(path.parent_path(), path.filename().string());
  if (!existing) {
    // Only ENOENT means the blob is absent; other errors are returned, so an unreadable blob is
    // not overwritten.
    if (!existing.error().HasErrno(ENOENT)) return Fail(existing.error());
    ZX_RETURN_IF_ERROR(WritePluginFile(path, data));
    return true;
  }
  if (PluginHash(*existing) == digest) return false;
  return Fail("插件包 " + path.string() + " 已存在但内容与哈希不一致");
}

bool IsContentAddressedBlob(std::string_view name) {
  if (!name.ends_with(kBlobSuffix)) return false;
  std::string_view digest = name.substr(0, name.size() - kBlobSuffix.size());
  if (digest.size() != 64) return false;
  // Separators and dots fail here too, so an accepted name is a bare one.
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string BlobName(std::string_view package_path) {
  // Both separators count: "pkgs\a.zolvex-plugin/" loses its trailing slash and yields
  // "a.zolvex-plugin".
  std::string p = Trim(package_path);
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  size_t slash = p.find_last_of("/\\");
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name == "." || name == "/" || name == "\\") return "";
  return name;
}

}  // namespace zolvex::plugins
