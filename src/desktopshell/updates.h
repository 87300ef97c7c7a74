// The shell's side of program updates and of the downloadable depth
// components (whose state is the depth capture service's). The page polls one update engine per data folder through the
// UpdateEngine port; the engine that checks, downloads and installs lives
// with the self-updater, whose install has no Linux form yet, so the
// program's engine is the unconnected one: its state names the running
// version and every operation answers "not available".
//
// UpdateEngine implementations are called from the window's call workers,
// several at a time; they guard their own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "depthcapture/component_state.h"
#include "desktopupdate/engine.h"
#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/not_built.h"

namespace zolvex::desktopshell {

inline const Error kErrUpdatesNotAvailable = NotBuilt("自动更新");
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

// The stand-in engine: status "disabled" with the running version; every
// operation fails kErrUpdatesNotAvailable.
std::unique_ptr<UpdateEngine> NewUnconnectedUpdateEngine(std::string current_version,
                                                         std::string data_dir,
                                                         std::function<Status()> quit);

// The depth components' state as the page reads it.
using depthcapture::ComponentState;
using depthcapture::ComponentStateJson;

}  // namespace zolvex::desktopshell
