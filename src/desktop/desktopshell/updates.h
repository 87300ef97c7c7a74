// The shell's side of program updates and of the downloadable depth
// components (whose state is the depth capture service's). The page polls
// one update engine per data folder through the UpdateEngine port; the
// program's engine is the self-updater's, which checks, downloads and
// installs (system/desktopupdate/engine.h).
//
// UpdateEngine implementations are called from the window's call workers,
// several at a time; they guard their own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/desktopupdate/engine.h"
#include "tasks/depthcapture/component_state.h"

namespace zolvex::desktopshell {

inline constexpr char kUpdateNeedsWindow[] = "应用尚未就绪，无法安装更新";
inline constexpr char kWorkspaceNotReady[] = "本地工作区尚未就绪";
inline constexpr char kDepthNeedsWorkspace[] = "工作区正在关闭或迁移，请稍后重试";

class UpdateEngine {
 public:
  virtual ~UpdateEngine() = default;
  virtual desktopupdate::UpdateState Snapshot() const = 0;
  virtual desktopupdate::OperationResult CheckForUpdate(const Context& ctx) = 0;
  virtual desktopupdate::OperationResult DownloadUpdate(const Context& ctx) = 0;
  // Prepares the install and starts its helper, which calls `quit`.
  virtual Status InstallUpdate(const Context& ctx) = 0;
  // Removes what finished or failed installs left beside the program.
  virtual Status CleanupAfterStartup(const Context& ctx) = 0;
};

// Makes the engine of a data folder; `quit` ends the program for an
// install and fails when there is no window to end.
using NewUpdateEngineFn = std::function<std::unique_ptr<UpdateEngine>(
    std::string current_version, std::string data_dir, std::function<Status()> quit)>;

// The self-updater's engine of the data folder, with the workspace's web
// view profile handed to the update helper.
std::unique_ptr<UpdateEngine> NewSelfUpdateEngine(std::string current_version, std::string data_dir,
                                                  std::function<Status()> quit);

// The depth components' state as the page reads it.
using depthcapture::ComponentState;
using depthcapture::ComponentStateJson;

}  // namespace zolvex::desktopshell
