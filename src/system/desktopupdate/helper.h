// The update helper: a copy of the desktop program started with
// "--zolvex-update-helper <request file>" from an install's work folder.
// It checks the request, takes the install lock, writes the "prepared"
// marker, waits for the desktop to exit, reclaims the desktop's web view
// profile, switches the installation to the staged version, switches back
// and restarts the old one when anything fails, starts the new version and
// records every stage in "result.json". The new version counts as started
// only once it has written the work folder's "ready" marker; one that ends
// first, or stays silent past the wait, is switched back like a start that
// failed, and the old version is started again.
//
// On Linux an install root R holds versions/<name>/Zolvex-linux and the
// relative link "current"; a switch moves the staged bundle into a new
// version folder and renames a fresh link over "current", so at every
// instant "current" names a complete version.
//
// One task inside the helper process; the only state shared with the
// desktop is the work folder's files and the install lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"
#include "system/desktopupdate/helper_files.h"

namespace zolvex::desktopupdate {

inline constexpr char kUpdateHelperFlag[] = "--zolvex-update-helper";
inline constexpr char kMissingRequestFile[] = "缺少更新请求文件";
inline constexpr char kInvalidPathText[] = "更新路径无效";
inline constexpr char kCancelledText[] = "更新准备已取消";
inline constexpr char kParentTimeoutText[] = "等待应用退出超时";
inline constexpr char kMissingProcessText[] = "更新请求缺少进程信息";
inline constexpr char kNoBackupText[] = "没有可还原的备份";
inline constexpr char kExitedBeforeReadyText[] = "新版本启动后未就绪即退出";
inline constexpr char kNotReadyText[] = "新版本启动后未在限定时间内就绪";
inline constexpr char kNewVersionMissingText[] = "新版本的程序缺失，无法启动";
inline constexpr char kNewVersionNotStartedText[] = "新版本无法启动";
// Inside the install root.
inline constexpr char kVersionsDir[] = "versions";
inline constexpr char kCurrentLink[] = "current";
inline constexpr char kLinuxBundle[] = "Zolvex-linux";
// Inside the backup folder: the link text "current" had before the switch,
// and the version folder the switch installs.
inline constexpr char kPreviousFile[] = "previous";
inline constexpr char kInstalledFile[] = "installed";

// A wait for the desktop's exit: `wait` gives kParentTimeoutText once the
// time is over; `close` releases what the wait holds.
struct ParentWait {
  std::function<Status(Duration)> wait;
  std::function<void()> close;
};

// What the helper reaches through replaceable function values.
struct HelperPorts {
  // pidfd_open and poll; an id already gone waits for nothing.
  std::function<Result<ParentWait>(int64_t pid)> open_parent_wait;
  // Starts the installed program, detached; its process id (0 when the
  // port cannot tell). A non-empty `ready_file` goes to the program in
  // kEnvZolvexUpdateReadyFile.
  std::function<Result<int64_t>(const HelperRequest&, const std::string& ready_file)> relaunch;
  // How long the new version has to write its ready marker; zero starts it
  // without waiting (tests that start nothing real).
  Duration ready_wait = std::chrono::seconds(120);
  Duration ready_poll = std::chrono::milliseconds(50);
  // The desktop shell's reclaim of its web view profile (folder, wait,
  // reclaim wait); none when empty.
  std::function<Status(std::string_view, Duration, Duration)> reclaim_profile;
  // Every retried file operation sleeps this long between attempts.
  Duration retry_pause = std::chrono::milliseconds(100);
};
HelperPorts DefaultHelperPorts();

struct HelperOutcome {
  bool handled = false;
  Status status;
};

// `argv` is the whole command line, program name included. Not handled
// unless an argument is exactly kUpdateHelperFlag, wherever it stands; its
// next argument is the request file.
HelperOutcome HandleHelperCommand(const std::vector<std::string>& argv,
                                  const HelperPorts& ports = DefaultHelperPorts());

// Every error is a PrepError (install_failure.h).
Status RunHelperRequestFile(const std::filesystem::path& request_file, const HelperPorts& ports);
Status RunHelperRequest(const HelperRequest& request, const HelperPorts& ports,
                        const std::filesystem::path& request_file = {});

Status ValidateHelperRequest(const HelperRequest& request);
// The folder that holds the install lock and the work folders: the install
// root on Linux ("targetPath" is R/current/Zolvex-linux), else the folder of
// the target.
std::filesystem::path InstallFolder(const HelperRequest& request);

Result<ParentWait> OpenParentExitWait(int64_t pid);
Result<int64_t> RelaunchTarget(const HelperRequest& request, const std::string& ready_file = {});
// Waits until `ready_file` holds exactly "ok\n". The started program `pid`
// (a child of this process; 0 when unknown) ending first, or `wait` running
// out, is a failure; on the time-out its process group is killed first.
Status AwaitReady(int64_t pid, const std::filesystem::path& ready_file, Duration wait,
                  Duration poll);

// The file operations that change an installation (install_swap.cc).
Status SwapInstall(const HelperRequest& request, const HelperPorts& ports);
Status RestoreBackup(const HelperRequest& request, const HelperPorts& ports);
// Up to 50 attempts, `pause` after every failed one.
Status RetryIO(const std::function<Status()>& op, Duration pause);

// Starts a program in a session of its own with stdin, stdout and stderr on
// /dev/null and no other descriptor, and does not wait for it; its id.
Result<int64_t> SpawnDetached(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              const std::filesystem::path& working_dir,
                              const std::vector<std::string>& env_overrides = {});

}  // namespace zolvex::desktopupdate
