// The web view's per-workspace profile folder and its host lease: every
// running instance that uses a folder holds a shared flock on
// ".zolvex-host.lock" inside it. Web processes die with the program on
// this platform, so there are no orphans to reclaim while nobody holds it.
// WebKit keeps no lock of its own on the folder and its data cannot serve
// two programs at once, so the lease file stands for the browser's lock:
// a lease held by another live process is a holder this start must wait
// for, and blocks the start once the wait is over.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::desktopshell {

inline constexpr char kHostLeaseFile[] = ".zolvex-host.lock";
inline const Error kErrElevatedProfileHolder = Error::New(
    "检测到管理员权限残留的 WebView2 进程占用浏览器目录，请在任务管理器结束残留的 "
    "msedgewebview2.exe 或重启电脑后再打开 Zolvex");
inline const Error kErrProfileInUse = Error::New(
    "检测到 WebView2 浏览器目录仍被其他进程占用，请关闭占用程序或重启电脑后再打开 Zolvex");

// ${XDG_DATA_HOME:-~/.local/share}/Zolvex-webview; "" when no home is known.
std::string ProfileDirForExecutable(const EnvLookup& env);
// The executable's folder for the default workspace (or an empty one),
// otherwise a sibling ending ".ws-<12 hex>" of the workspace's real path.
std::string ProfileDirForWorkspaceWithDefault(const EnvLookup& env, std::string_view workspace,
                                              std::string_view default_workspace);
std::string ProfileDirForWorkspace(const EnvLookup& env, std::string_view workspace);

using ProfileRelease = std::function<void()>;
// Takes the shared lease; a permission error on the folder or the lease
// file is kErrElevatedProfileHolder, any other problem gives no lease and
// no error. When another live process holds a lease, `allow_live_host`
// shares the folder with it at once; otherwise the lease is retried every
// 100 ms for `wait` and then refused with kErrProfileInUse. The release is
// never empty and runs once.
Result<ProfileRelease> PrepareAndLeaseProfile(std::string_view profile_dir, bool allow_live_host,
                                              Duration wait, const Clock& clock = RealClock());
// The update helper's reclaim after the desktop has exited: the profile is
// free once no process holds its lease. Polls every 100 ms for `wait`, then
// every 50 ms for `reclaim_wait` (web processes end with their program, so
// there is nobody to end here); still held gives kErrProfileInUse, a
// permission error on the folder or the lease file
// kErrElevatedProfileHolder. A blank folder is free.
Status WaitAndReclaimUnownedProfile(std::string_view profile_dir, Duration wait,
                                    Duration reclaim_wait, const Clock& clock = RealClock());
bool IsBlockingProfileError(const Error& error);

}  // namespace zolvex::desktopshell
