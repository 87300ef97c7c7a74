// The clean-up after a confirmed start-up: under the install lock, the work
// folders ".zolvex-update-*" of this installation that are finished go. A
// completed update goes with its backup; a failed or abandoned one goes
// only when it holds no backup, and with it the versions a rollback moved
// aside. Anything this pass cannot prove to be one of those stays.
//
// Then the versions go by setup's rule (scripts/install-product): the one
// "current" names, the one it replaced (known from the completed update
// that installed it), any version a process of this user runs from and
// any a remaining work folder names stay; the others go. Removal never
// follows a link and never touches the folder "current" names, a folder a
// program runs from or the data folder.
//
// Runs on the caller's task; the install lock excludes a helper.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/helper_files.h"

namespace zolvex::desktopupdate {

// One pass; the install lock held by a helper fails it (kErrInstallLocked).
Status CleanupCompletedUpdates(const std::string& data_dir, const Target& target);
// Passes every 250 ms until one succeeds or the context ends, then
// "清理升级文件失败: " and the last cause.
Status CleanupWithRetries(const Context& ctx, const Clock& clock, const std::string& data_dir,
                          const std::function<Result<Target>()>& locate);

std::optional<HelperRequest> OwnedUpdateRequest(const std::filesystem::path& work,
                                                const Target& target);
bool IsOwnedUpdateRequest(const std::filesystem::path& work, const Target& target,
                          const HelperRequest& request);
bool CompletedUpdateDirectory(const std::filesystem::path& work, const Target& target);
bool ReclaimableFailedUpdateDirectory(const std::filesystem::path& work, const Target& target);
bool HasValidAbortedMarker(const std::filesystem::path& work);
Status RemoveCompletedUpdate(const std::filesystem::path& work);
bool HasRecoveryBackup(const std::filesystem::path& path);
// The names of the folders under `versions` that a process of this user
// runs from (its /proc/<pid>/exe lies inside, even once deleted).
std::set<std::string> VersionsInUse(const std::filesystem::path& versions);
// Absolute, links resolved; a missing tail is appended to its nearest
// existing parent's physical path.
Result<std::filesystem::path> PhysicalPath(const std::filesystem::path& path);

}  // namespace zolvex::desktopupdate
