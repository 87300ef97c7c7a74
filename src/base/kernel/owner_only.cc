/*
 * Reads a descriptor's metadata with fstat and tests it against the owner-only rules; the path
 * form wraps that check in an open and a close, the restricting form puts a mode change before it.
 */
#include "base/kernel/owner_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolvex {
namespace {

Status CheckStat(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap("not a regular file", kErrNotOwnerOnly));
  if (st.st_uid != ::geteuid()) {
    return Fail(Error::Wrap("owned by another user", kErrNotOwnerOnly));
  }
  // 0640 leaves 040 under this mask and fails; 0400 leaves 0 and passes, as the owner's own bits
  // are not tested.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Fail(Error::Wrap("open to group or others", kErrNotOwnerOnly));
  }
  return Ok();
}

Result<struct stat> Stat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::Errno("fstat"));
  return st;
}

}  // namespace

Status RestrictToOwner(int fd) {
  ZX_ASSIGN_OR_RETURN(struct stat before, Stat(fd));
  if (!S_ISREG(before.st_mode)) return Fail(Error::Wrap("not a regular file", kErrNotOwnerOnly));
  if (::fchmod(fd, 0600) != 0) return Fail(Error::Errno("fchmod"));
  return CheckOwnerOnly(fd);
}

Status CheckOwnerOnly(int fd) {
  ZX_ASSIGN_OR_RETURN(struct stat st, Stat(fd));
  return CheckStat(st);
}

Status CheckOwnerOnlyPath(const std::filesystem::path& path) {
  // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so CheckStat refuses it
  // as not a regular file.
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + path.string()));
  Status st = CheckOwnerOnly(fd);
  ::close(fd);
  return st;
}

}  // namespace zolvex
