#include "base/kernel/secure_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/kernel/owner_only.h"

namespace zolvex::securefile {

Status Protect(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the writer; it is
  // refused by the check as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::Errno("open " + path.string()));
  Status st = RestrictToOwner(fd);
  ::close(fd);
  if (!st) return Fail(Error::Wrap("protect " + path.string(), st.error()));
  return Ok();
}

Status Verify(const std::filesystem::path& path) {
  Status st = CheckOwnerOnlyPath(path);
  if (st) return Ok();
  if (st.error().Is(kErrNotOwnerOnly)) return Fail(kErrInheritable);
  return st;
}

}  // namespace zolvex::securefile
