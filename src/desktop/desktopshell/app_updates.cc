// The shell's update, update log and depth component methods.
#include <sys/stat.h>

#include <filesystem>

#include "base/buildinfo/buildinfo.h"
#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/updates.h"
#include "tasks/depthcapture/service.h"

namespace zolvex::desktopshell {
namespace fs = std::filesystem;
namespace {

// Carries the shell's calls for program updates, for opening the data folder and for the depth
// components. Update calls go through one shared engine that is built on first use and dropped
// when the feed changes or the workspace stops, so a later call builds a fresh one. Depth calls
// look up the running workspace's service anew each time. Calls that need a window or an open
// workspace refuse with an error before they reach the engine or the service.
constexpr auto kConfirmLimit = std::chrono::seconds(10);
constexpr auto kQuitPause = std::chrono::milliseconds(500);
// Each depth component call of the page gets its own 25 s.
constexpr auto kDepthCallLimit = std::chrono::seconds(25);

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder to open for the data folder: made first while a backend runs,
// else the folder itself or its parent when one of them exists.
std::string ResolveExistingWorkspaceDirectory(const std::string& dir, bool running) {
  if (dir.empty()) return "";
  // A failure here is ignored because the folder check on the next line decides what is returned.
  if (running) (void)MakeDirs(dir, 0755);
  if (IsFolder(dir)) return dir;
  // With no backend running, a missing /srv/zolvex yields /srv if that exists. The root is its own
  // parent and a bare relative name has none, hence the two checks before the lookup.
  std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir && IsFolder(parent)) return parent;
  return "";
}

}  // namespace

// Building happens under updater_mu_, so concurrent first calls share one engine. data_dir() takes
// mu_ inside that lock, so a caller must not hold mu_ here.
std::shared_ptr<UpdateEngine> DesktopApp::Updater() {
  std::lock_guard lock(updater_mu_);
  if (!updater_) {
    auto quit = [this]() -> Status {
      WindowPorts window = Window();
      if (!DialogContext() || !window.quit) return Fail(NewAppError(409, kUpdateNeedsWindow));
      // The window's quit runs on a background thread after 500 ms, so this callback can return Ok
      // first. The destructor cancels life_ before it joins this thread, and quit is skipped when
      // the sleep reports false.
      RunInBackground([this, quit = window.quit] {
        if (o_.clock->SleepFor(life_, kQuitPause)) quit();
      });
      return Ok();
    };
    auto make = o_.new_update_engine ? o_.new_update_engine : NewSelfUpdateEngine;
    updater_ = make(buildinfo::Current().version, data_dir(), std::move(quit));
  }
  return updater_;
}

// old outlives the inner block, so a last reference is destroyed after updater_mu_ is released. A
// call that still holds its own pointer keeps the old engine alive until it returns.
void DesktopApp::ClearUpdater() {
  std::shared_ptr<UpdateEngine> old;
  {
    std::lock_guard lock(updater_mu_);
    old = std::move(updater_);
  }
}

desktopupdate::UpdateState DesktopApp::UpdateStatus() { return Updater()->Snapshot(); }

desktopupdate::OperationResult DesktopApp::CheckForUpdate() {
  return Updater()->CheckForUpdate(Context::Background());
}

desktopupdate::OperationResult DesktopApp::DownloadUpdate() {
  return Updater()->DownloadUpdate(Context::Background());
}

Status DesktopApp::InstallUpdate() {
  if (!DialogContext()) return Fail(NewAppError(409, kUpdateNeedsWindow));
  return Updater()->InstallUpdate(Context::Background());
}

desktopupdate::FeedSetting DesktopApp::UpdateFeedSetting() {
  return desktopupdate::ReadFeedSetting(data_dir());
}

Result<desktopupdate::FeedSetting> DesktopApp::SaveUpdateFeed(const std::string& url) {
  // A failed save returns here and keeps the current engine. After a good save the engine is
  // dropped, and the setting is read back from the data folder rather than echoed from url.
  ZX_RETURN_IF_ERROR(desktopupdate::SaveFeedURL(data_dir(), url));
  ClearUpdater();
  return desktopupdate::ReadFeedSetting(data_dir());
}

Status DesktopApp::ConfirmUpdateStartup() {
  auto window = DialogContext();
  if (!window || !runtime()) return Fail(NewAppError(503, kWorkspaceNotReady));
  return Updater()->CleanupAfterStartup(window->WithTimeout(kConfirmLimit));
}

Status DesktopApp::OpenDirectory(const std::string& folder) {
  std::function<Status(const std::string&)> seam;
  {
    std::shared_lock lock(mu_);
    seam = o_.seams.open_directory;
  }
  if (seam) return seam(folder);
  WindowPorts window = Window();
  if (!window.open_folder) {
    return Fail(NewAppError(500, "无法打开日志文件夹，请在存储设置中查看当前目录。"));
  }
  if (auto st = window.open_folder(folder); !st) {
    return Fail(WrapAppError(500, "无法打开日志文件夹，请在存储设置中查看当前目录。", st.error()));
  }
  return Ok();
}

Status DesktopApp::OpenUpdateLogDirectory() {
  if (auto window = DialogContext(); !window) return Fail(window.error());
  const std::string dir = Trim(data_dir());
  const bool running = runtime() != nullptr;
  const std::string folder = ResolveExistingWorkspaceDirectory(dir, running);
  if (folder.empty()) {
    return Fail(NewAppError(404, "数据目录无法打开，请在存储设置中检查当前目录。"));
  }
  return OpenDirectory(folder);
}

// The depth capture service of the running workspace, refused while the
// workspace is not open, moves or closes.
Result<std::shared_ptr<depthcapture::Service>> DesktopApp::DepthComponents() {
  bool closing, migrating;
  {
    std::shared_lock lock(mu_);
    closing = closing_;
    migrating = migrating_;
  }
  auto rt = runtime();
  if (!rt || closing || migrating) return Fail(NewAppError(409, kDepthNeedsWorkspace));
  auto svc = rt->DepthComponents();
  if (!svc) return Fail(NewAppError(409, kDepthNeedsWorkspace));
  return *svc;
}

Result<ComponentState> DesktopApp::DepthComponentStatus(bool refresh) {
  ZX_ASSIGN_OR_RETURN(auto svc, DepthComponents());
  return svc->ComponentStatus(Context::Background().WithTimeout(kDepthCallLimit), refresh);
}

Result<ComponentState> DesktopApp::DownloadDepthComponents() {
  ZX_ASSIGN_OR_RETURN(auto svc, DepthComponents());
  return svc->StartComponentDownload(Context::Background().WithTimeout(kDepthCallLimit));
}

Result<ComponentState> DesktopApp::PauseDepthComponentDownload() {
  ZX_ASSIGN_OR_RETURN(auto svc, DepthComponents());
  // Both calls share this one context: if the pause takes 10 s, 15 s remain for the status.
  Context ctx = Context::Background().WithTimeout(kDepthCallLimit);
  ZX_RETURN_IF_ERROR(svc->PauseComponentDownload(ctx));
  return svc->ComponentStatus(ctx);
}

}  // namespace zolvex::desktopshell
