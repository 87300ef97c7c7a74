// Owner-only files. Credential and state files that must be readable by the
// current user alone are given mode 0600 through an open descriptor and then
// checked on that same descriptor: a regular file, owned by the effective
// user, with no group or other permission bits. Working on the descriptor
// (opened without following a final symbolic link) means the file checked is
// the file changed, whatever happens to its name meanwhile.
//
// All functions are safe from any thread; they touch only the given file.
#pragma once

#include <filesystem>

#include "base/kernel/error.h"

namespace zolvex {

// Recognised with Is() on every failed check; the wrapping link says why.
inline const Error kErrNotOwnerOnly = Error::New("file is not owner-only");

// Sets mode 0600 on the open regular file fd and checks it. A descriptor of
// anything but a regular file is refused before its mode is touched.
Status RestrictToOwner(int fd);
// Checks fd as described above. A failed fstat is its errno error.
Status CheckOwnerOnly(int fd);
// Opens path without following a final symbolic link (a link itself fails
// the check) and without needing read access, then checks it. A failed open
// is its errno error.
Status CheckOwnerOnlyPath(const std::filesystem::path& path);

}  // namespace zolvex
