// Owner-only protection of the skills-market publishing state file. The
// market client calls Protect on the temporary file before writing the state
// into it and renaming it into place, and Check before reading the state
// back, refusing the file when the check fails.
//
// Owner-only here means what base/kernel/owner_only.h checks: mode 0600, a regular
// file owned by the current user, nothing for group or others.
//
// Free functions, safe from any thread.
#pragma once

#include <filesystem>

#include "base/kernel/error.h"

namespace zolvex::privatefile {

// The file's permissions could not be read (a missing file included).
inline const Error kErrUnreadable = Error::New("无法读取投稿状态文件的 Windows 权限");
// The file is not limited to the current user.
inline const Error kErrNotOwnerOnly = Error::New("投稿状态文件必须仅允许当前 Windows 用户访问");

// Limits the open file fd to its owner, then checks it as Check does. A
// failure to change the mode is returned as the system reported it.
Status Protect(int fd);
// Passes when the file is owner-only; otherwise fails with one of the two
// errors above, alone. A final symbolic link is not followed: a link fails.
Status Check(const std::filesystem::path& path);
// The same check on a file the caller has open, so what it reads next is
// the file that was checked.
Status Check(int fd);

}  // namespace zolvex::privatefile
