#include "base/kernel/private_file.h"

#include "base/kernel/owner_only.h"

namespace zolvex::privatefile {
namespace {

// Callers show these texts as they are, so the cause is not attached.
Status Classify(const Status& st) {
  if (st) return Ok();
  if (st.error().Is(::zolvex::kErrNotOwnerOnly)) return Fail(kErrNotOwnerOnly);
  return Fail(kErrUnreadable);
}

}  // namespace

Status Protect(int fd) {
  Status st = RestrictToOwner(fd);
  // A mode that could not be set is the system's error; a file that still is
  // not owner-only afterwards fails as Check does.
  if (!st && !st.error().Is(::zolvex::kErrNotOwnerOnly)) return st;
  return Classify(st);
}

Status Check(const std::filesystem::path& path) { return Classify(CheckOwnerOnlyPath(path)); }

Status Check(int fd) { return Classify(CheckOwnerOnly(fd)); }

}  // namespace zolvex::privatefile
