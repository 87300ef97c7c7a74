// Owner-only protection of token files: the agent credential files and the
// token file written for outside agent tools. Their writer calls Protect and
// then Verify, and refuses to hand the token out when either fails.
//
// Owner-only here means what base/kernel/owner_only.h checks: mode 0600, a regular
// file owned by the current user, nothing for group or others. A final
// symbolic link is never followed.
//
// Free functions, safe from any thread.
#pragma once

#include <filesystem>

#include "base/kernel/error.h"

namespace zolvex::securefile {

// The token file is still open to someone besides its owner.
inline const Error kErrInheritable = Error::New("令牌文件的访问控制仍可继承");

// Limits the file to its owner. Errors (a missing file, a symbolic link, a
// file of another user) are returned as the system and the check report them.
Status Protect(const std::filesystem::path& path);
// Passes when the file is owner-only, else fails with kErrInheritable; a file
// that cannot be opened gives the system's error.
Status Verify(const std::filesystem::path& path);

}  // namespace zolvex::securefile
