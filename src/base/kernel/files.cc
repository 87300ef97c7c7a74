/*
 * File helpers that report failures as Status or Result, with the path in the error text. Writers
 * create a uniquely named file first; WriteFileAtomic then renames its own into place, while
 * PublishNoReplace moves a caller's file only if the target name is free. Reads and writes loop
 * over short transfers and retry when a signal interrupts them.
 */
#include "base/kernel/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/kernel/random.h"

namespace zolvex {
namespace {

// Closes the descriptor on every return path. Code that closes it by hand must set fd to -1
// afterwards, or the destructor closes that number again.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status WriteAll(int fd, std::string_view data, const fs::path& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write " + path.string()));
    }
    // write may take only part of the data, so the next round starts after the bytes already
    // accepted.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Status SyncDir(const fs::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return Fail(Error::Errno("open folder " + dir.string()));
  // EINVAL is let through because some file systems cannot sync a folder.
  if (::fsync(d.fd) != 0 && errno != EINVAL)
    return Fail(Error::Errno("sync folder " + dir.string()));
  return Ok();
}

// The random part replaces the last '*': "up-*.part" becomes "up-", the random text, then ".part".
// Without a star it goes at the end. On success the caller owns the open descriptor and the file.
Result<CreatedTempFile> CreateTempFile(const fs::path& dir, std::string_view pattern, mode_t mode) {
  size_t star = pattern.rfind('*');
  std::string head(star == std::string_view::npos ? pattern : pattern.substr(0, star));
  std::string tail(star == std::string_view::npos ? std::string_view{} : pattern.substr(star + 1));
  // A collision of 64 random bits is all but impossible; the bound only
  // keeps a folder that refuses every name from spinning forever.
  for (int attempt = 0; attempt < 16; ++attempt) {
    ZX_ASSIGN_OR_RETURN(std::string random, RandomHex(8));
    fs::path path = dir / (head + random + tail);
    // O_EXCL makes the name check and the creation one step, so an existing file is never opened.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return CreatedTempFile{fd, std::move(path)};
    if (errno != EEXIST) return Fail(Error::Errno("create " + path.string()));
  }
  return Fail(Error::FromErrno(EEXIST, "create temporary file in " + dir.string()));
}

// The order matters: data is written and synced before the rename, so with sync on a crash does
// not leave the final name on half-written content. Readers see either the old file or the new
// one.
Status WriteFileAtomic(const fs::path& path, std::string_view data,
                       const AtomicWriteOptions& options) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string suffix = NewID().substr(0, 12);
  // Kept in the target's own folder because rename cannot cross file systems.
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + suffix);
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (f.fd < 0) return Fail(Error::Errno("create " + tmp.string()));
  auto cleanup = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = WriteAll(f.fd, data, tmp); !st) return cleanup(st.error());
  if (options.sync && ::fsync(f.fd) != 0) return cleanup(Error::Errno("sync " + tmp.string()));
  // The file starts as 0600 and gets its final mode only once filled; fchmod also ignores the
  // umask, which open would apply.
  if (::fchmod(f.fd, options.mode) != 0) return cleanup(Error::Errno("chmod " + tmp.string()));
  if (::close(f.fd) != 0) {
    // Even a failed close may have released the number, so it must not be closed twice.
    f.fd = -1;
    return cleanup(Error::Errno("close " + tmp.string()));
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return cleanup(Error::Errno("rename " + tmp.string() + " to " + path.string()));
  }
  // The rename lives in the folder, so the folder needs its own sync. If that fails, an error is
  // returned although the new file is already in place.
  if (options.sync) return SyncDir(dir);
  return Ok();
}

Result<std::string> ReadFileLimited(const fs::path& path, size_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(Error::Errno("open " + path.string()));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read " + path.string()));
    }
    if (n == 0) break;
    // Checked before appending, so `out` never grows past the limit; a file of exactly `limit`
    // bytes still passes.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Fail(Error::Wrap(path.string(), kErrFileTooLarge));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// pread leaves the descriptor's own position alone. End of file before `size` bytes also returns
// false, with buf possibly partly filled.
bool ReadFullyAt(int fd, char* buf, size_t size, int64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

Result<std::string> ReadFile(const fs::path& path) {
  return ReadFileLimited(path, static_cast<size_t>(-1));
}

Status MakeDirs(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path parent = dir.parent_path();
  // Recursion ends at an empty parent for a relative path, or at the root, which is its own
  // parent. Missing parents get 0755; `mode` applies to the last folder alone.
  if (!parent.empty() && parent != dir) {
    ZX_RETURN_IF_ERROR(MakeDirs(parent, 0755));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::Errno("mkdir " + dir.string()));
  }
  return Ok();
}

Status MakePrivateDir(const fs::path& dir) {
  ZX_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  // MakeDirs leaves an existing folder's mode as it was, so it is set here in either case.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Error::Errno("chmod " + dir.string()));
  return Ok();
}

bool PathExists(const fs::path& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns true when published and false when `path` was already taken. The temporary name is
// unlinked on failure too, so the caller cannot retry with it.
Result<bool> PublishNoReplace(const fs::path& tmp, const fs::path& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int err = errno;
  // The kernel or file system may lack RENAME_NOREPLACE; link also refuses an existing target, so
  // the fallback keeps the no-replace rule.
  if (err == EINVAL || err == ENOSYS) {
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return true;
    }
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (err == EEXIST) return false;
  return Fail(Error::FromErrno(err, "publish " + path.string()));
}

}  // namespace zolvex
