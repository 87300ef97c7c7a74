// The shell object of the desktop program: it owns at most one workspace
// backend for its data folder, opens it one attempt at a time (a second
// caller waits for the attempt in flight), reports the attempt's phase to
// the page, turns a failure into one of eight reasons with a fixed
// message, keeps the records of failed starts and crashes
// (startup_records.h) and stops the backend when the window closes or the
// harness command ends.
//
// Its methods bound to the page also serve updates and depth components
// (app_updates.cc), skill links and outside links (app_links.cc), the
// window reload handshake (app_reload.cc) and diagnostic bundles saved to
// Downloads (diagnostic_saves.cc). Every native step sits behind a port:
// the window fills WindowPorts, tests fill ShellSeams, so the logic runs
// without a window.
//
// Lock order: `mu_` before `backend_mu_`; no path takes `mu_` while holding
// `backend_mu_`. The backend is opened with no lock held. No lock is held
// while a port runs, a file is written or a dialog is open.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/bootstrap/runtime.h"
#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "desktop/desktopshell/media_saves.h"
#include "diagnostics/diagnostics/bundle/boot_log.h"
#include "media/referencestorage/settings.h"
#include "store/model/task_records.h"
#include "system/desktopstorage/workspace_copy.h"
#include "system/desktopupdate/feed_setting.h"

namespace zolvex::desktopupdate {
struct UpdateState;
struct OperationResult;
}  // namespace zolvex::desktopupdate

namespace zolvex::depthcapture {
struct ComponentState;
class Service;
}  // namespace zolvex::depthcapture

namespace zolvex::desktopshell {

struct BootSignal;
class UpdateEngine;
using depthcapture::ComponentState;
using NewUpdateEngineFn = std::function<std::unique_ptr<UpdateEngine>(
    std::string current_version, std::string data_dir, std::function<Status()> quit)>;

// What the window does for the shell, set while the window exists. Any
// member may be empty (no window, or a step the window lacks).
struct WindowPorts {
  // Dispatches a CustomEvent `name` whose detail is `detail_json` in the
  // page.
  std::function<void(std::string_view name, std::string_view detail_json)> emit;
  // Whether the page's front end runs in the window (it has said "ready").
  std::function<bool()> page_attached;
  // Reloads the web view; unminimises and presents the window; ends the
  // program as closing the window does.
  std::function<void()> reload;
  std::function<void()> reveal;
  std::function<void()> quit;
  // Opens a web address, or a folder, with the desktop's handler, never
  // through a shell.
  std::function<Status(const std::string& uri)> open_uri;
  std::function<Status(const std::string& folder)> open_folder;
  // Shows the file selected in the file manager (falls back to its folder).
  std::function<Status(const std::string& path)> show_in_file_manager;
  // The desktop's Downloads folder as the session names it; "" when none.
  std::string downloads_dir;
};

// Replacements of native steps for tests; unset in the program, which then
// uses the window's ports.
struct ShellSeams {
  // A fixed folder for diagnostic bundles, in place of Downloads.
  std::string downloads_dir;
  std::function<std::string()> resolve_downloads_dir;
  std::function<Status(const std::string& path)> reveal_file;
  std::function<Status(const std::string& folder)> open_directory;
  // The reload handshake: sending the request, the one-time acknowledgement
  // (its result cancels the registration), the native reload, and the wait
  // (1.5 s when not positive).
  std::function<void(std::string_view payload_json)> emit_reload_event;
  std::function<std::function<void()>(std::function<void()> on_ack)> subscribe_reload_ack;
  std::function<void()> native_reload;
  Duration graceful_reload_wait{};
  // The storage move: the free space of a target folder, a look at every
  // progress record as it is stored (tests change files mid-copy), and
  // the process's arguments after the program name (/proc/self/cmdline
  // when unset).
  desktopstorage::FreeBytesFn free_bytes;
  std::function<void(const desktopstorage::Progress&)> on_migration_progress;
  std::optional<std::vector<std::string>> process_args;
};

inline constexpr char kClosingOrMigrating[] = "本地工作区正在关闭或迁移，请稍后重试";
inline constexpr char kAppClosed[] = "应用已关闭";
inline constexpr char kReadyDetail[] = "本地工作区已就绪";
inline constexpr char kLockDetail[] = "正在检查工作区目录与实例锁";

struct DesktopStartupState {
  std::string state;  // "idle", "starting", "ready" or "failed"
  std::string phase;
  std::string detail;
  std::string data_dir;
  std::string reason;
  std::string error;
  std::string diagnostic_path;
  bool unclean_previous_shutdown = false;
  std::string last_crash_diagnostic_path;
  bool safe_mode_requested = false;
  std::string base_url;
  std::string launch_token;
  std::string ui_bootstrap_token;
  // The headless start of this program ("--harness-runtime") that holds
  // the data folder, when that is why the start failed; 0 otherwise.
  int64_t harness_pid = 0;
};
// Keys in the page's order; every key but "state" left out when empty.
std::string StartupStateJson(const DesktopStartupState& s);

struct DesktopRuntimeConfig {
  std::string base_url;
  std::string launch_token;
  std::string ui_bootstrap_token;
};

struct BootFailure {
  std::string reason;
  std::string message;
};
BootFailure ClassifyBootFailure(std::string_view phase, const Error& error);
inline constexpr char kHarnessHoldsText[] =
    "当前数据目录正被无界面运行的 Zolvex 使用（例如安装后在终端里启动的那个）。"
    "它是这台电脑上的 Zolvex，关闭它后即可在这个窗口中打开。";
// The process that holds `data_dir` when it is a headless start of this
// program: it wrote the workspace's descriptor, still runs, and was
// started with "--harness-runtime". 0 otherwise.
int64_t HeadlessHolder(const EnvLookup& env, const std::string& data_dir);
// prefix + "-" + 12 lower-case hex characters.
std::string NewDesktopBootID(std::string_view prefix);

using PhaseFn = std::function<void(std::string_view phase, std::string_view detail)>;
using RuntimeOpener = std::function<Result<std::unique_ptr<bootstrap::DesktopRuntime>>(
    const Context& ctx, const std::string& data_dir, const PhaseFn& on_phase)>;

struct DesktopAppOptions {
  std::string data_dir;
  std::string storage_root;
  bool use_platform_downloads = false;
  // HOME, XDG folders and the listen-address and launch-token variables.
  EnvLookup env = ProcessEnv();
  // The shell's fallback temporary folder; SystemTempDir() when empty.
  std::string temp_dir;
  // Replaces the real backend opener (tests).
  RuntimeOpener open_runtime;
  // The process log and the backend's request log (the process log when
  // absent).
  Logger log;
  std::optional<Logger> request_log;
  // Whether a harness bridge starts beside each backend.
  bool start_harness = true;
  // The window's web view profile folder, handed to the backend so its
  // diagnostic bundles read the view's crash folders; "" without a window.
  std::string webview_profile_dir;
  ShellSeams seams;
  // The update engine of the data folder; the unconnected one when empty.
  NewUpdateEngineFn new_update_engine;
  // The reload wait and the quit's pause run on it.
  const Clock* clock = &RealClock();
  // Where the update helper that started this program waits for "ok\n":
  // written once, when the first boot has the workspace serving. Empty
  // when the program was not started by a helper.
  std::string update_ready_file;
};

class DesktopApp {
 public:
  explicit DesktopApp(DesktopAppOptions options);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Bound to the page.
  DesktopStartupState StartupState();
  DesktopStartupState RetryStartup();
  // After a start refused because a headless start holds the data folder:
  // ends that process (SIGTERM, up to 10 s for it to go) and starts again.
  DesktopStartupState CloseHarnessAndRetry();
  DesktopRuntimeConfig RuntimeConfig();

  DesktopStartupState StartupStateSnapshot(bool consume);
  // Starts a boot on a background thread when the shell is idle.
  DesktopStartupState EnsureBootStarted();
  // The one attempt; a second caller waits for the one in flight.
  Status StartSingleflight(const Context& ctx);
  std::shared_ptr<bootstrap::DesktopRuntime> runtime() const;
  Status Stop(const Context& ctx);

  // Saves outside the workspace (media_saves.h), over this shell's runtime.
  MediaSaves& Saves() { return *saves_; }

  // The window's hooks. Shutdown stops the backend, then ends the process
  // groups of child programs still running.
  void Startup();
  void Shutdown();

  // The window's ports, set when the window exists and cleared (empty
  // ports) before it goes.
  void SetWindow(WindowPorts ports);
  // The window context of the saves: "应用尚未就绪…" / "应用已关闭…".
  Result<Context> DialogContext() const;
  // An event the page sends back through the bound object
  // ("desktop:reload-ack"); fires the one-time listeners of `name`.
  void OnPageEvent(std::string_view name);
  // Registers a one-time listener; the result removes it.
  std::function<void()> OnceEvent(std::string name, std::function<void()> fn);

  // Updates and depth components (bound to the page).
  desktopupdate::UpdateState UpdateStatus();
  desktopupdate::OperationResult CheckForUpdate();
  desktopupdate::OperationResult DownloadUpdate();
  Status InstallUpdate();
  // The feed the update engine of the data folder reads, and saving the
  // user's own address (a blank one goes back to the build's); a saved
  // address takes effect at once: the engine is made again.
  desktopupdate::FeedSetting UpdateFeedSetting();
  Result<desktopupdate::FeedSetting> SaveUpdateFeed(const std::string& url);
  Status ConfirmUpdateStartup();
  Status OpenUpdateLogDirectory();
  Result<ComponentState> DepthComponentStatus(bool refresh);
  Result<ComponentState> DownloadDepthComponents();
  Result<ComponentState> PauseDepthComponentDownload();
  // The guard of the three depth methods: the workspace's depth capture
  // service, or "工作区正在关闭或迁移，请稍后重试".
  Result<std::shared_ptr<depthcapture::Service>> DepthComponents();

  // Skill links and outside links (bound to the page, but QueueSkillLink).
  // An invalid link is dropped; a valid one replaces the pending one and
  // reaches an attached page as "desktop:skill-link".
  void QueueSkillLink(std::string_view link);
  std::string ConsumeSkillLink();
  Status OpenSkillMarketURL(std::string_view address);
  Status OpenZolvexGitHub();
  Status OpenZolvexWebsite();
  Status OpenZolvexX();
  Status OpenPartnerKeysURL(std::string_view partner_id);

  // Asks the page to reload itself, and reloads the view natively when no
  // acknowledgement comes within the wait.
  Status ReloadWindow(bool safe_mode);

  // Diagnostic bundles into Downloads (bound to the page): the saved path,
  // "" when the fallback save dialog was cancelled.
  Result<std::string> SaveDiagnosticBundle(std::string_view file_name, std::string_view bytes);
  Result<std::string> ExportRuntimeDiagnosticsToDownloads(std::string_view request_text);
  Result<std::string> ExportStartupDiagnostics(std::string_view request_text);
  Status RevealDiagnosticBundle();

  // The workspace's storage (app_storage.cc), bound to the page: where
  // the data lies, the folder dialog, the move to another folder with its
  // progress, and the cleanup of the folder a move left behind. A move
  // and a cleanup run one at a time; a second one is refused at once.
  Result<desktopstorage::Usage> StorageSettings();
  Result<std::string> ChooseStorageDirectory();
  Result<desktopstorage::Usage> MigrateStorage(std::string_view target);
  desktopstorage::Progress StorageMigrationStatus();
  Result<desktopstorage::Usage> CleanupPreviousStorage();

  // Reference media storage (app_reference.cc), bound to the page: the
  // object storage settings, their test, and uploads of workspace
  // resources for their public addresses. Each of save, test and upload
  // is refused while a move or another of them runs.
  Result<referencestorage::PublicConfig> ReferenceStorageSettings();
  Result<referencestorage::PublicConfig> SaveReferenceStorage(referencestorage::Config config);
  Status TestReferenceStorage();
  Result<std::map<std::string, std::string>> UploadReferenceMedia(
      const std::vector<std::string>& resource_ids);
  model::TaskReferenceProgress ReferenceUploadStatus();

  // The real opener: Open, Start, then the harness bridge.
  Result<std::unique_ptr<bootstrap::DesktopRuntime>> OpenDesktopRuntimeWithPhase(
      const Context& ctx, const std::string& data_dir, const PhaseFn& on_phase);

  std::string data_dir() const;
  // Whether the window's shutdown has begun.
  bool closing() const;
  const EnvLookup& env() const { return o_.env; }
  void Log(std::string_view line, LogLevel level = LogLevel::kInfo) const;
  std::string FallbackTempDir() const;
  // The last snapshot written for this shell (failed boot or crash).
  std::string LastDiagnosticPath() const;

  // Boot-log entries written for the data folder (tests read the file).
  void SetBootPhase(std::string_view phase, std::string_view detail);

 private:
  struct Attempt {
    DesktopStartupState state;
    std::optional<Error> raw_err;
    std::string launch_id;
    bool running = false;
    std::shared_ptr<BootSignal> wait;
    bool attempt_acquired_lock = false;
    std::optional<diagnostics::BootLogEntry> transient;
  };
  DesktopStartupState SnapshotLocked(bool consume) const;
  // Tells the update helper that started this program, once, that the
  // workspace serves.
  void SignalUpdateReady();
  // Clears what a move of this data folder that was killed left behind,
  // before a boot opens the folder (app_storage.cc).
  void RecoverInterruptedMoveAtStart();
  void LogRecoveredMove(const Result<std::string>& outcome) const;
  void AppendEntry(std::string_view state, std::string_view phase, std::string_view reason,
                   std::string_view error_kind, int64_t duration_ms,
                   const std::string& launch_id) const;
  void CheckAndArmCrashSentinel(const std::string& launch_id,
                                std::shared_ptr<bootstrap::DesktopRuntime> rt);
  void SaveLastCrashBundle(std::shared_ptr<bootstrap::DesktopRuntime> rt);
  void JoinBackground();
  void RunInBackground(std::function<void()> fn);
  WindowPorts Window() const;
  // Shared, so a call in flight keeps the engine that Stop drops.
  std::shared_ptr<UpdateEngine> Updater();
  void ClearUpdater();
  Result<std::string> SaveAndRevealDiagnosticZip(std::string_view name, std::string_view bytes,
                                                 const std::string& known_path);
  std::string TargetDownloadsDir() const;
  std::string FinishSavedDiagnosticZip(const std::string& path);
  std::string ResolveKnownDiagnosticBundlePath() const;
  Status RevealSavedFile(const std::string& path);
  Status OpenDirectory(const std::string& folder);
  Status OpenInBrowser(const std::string& address);
  Result<std::unique_ptr<bootstrap::DesktopRuntime>> OpenRuntime(const Context& ctx,
                                                                 const std::string& data_dir);
  void SetMigrationProgress(desktopstorage::Progress p);
  void InstallStorageRuntime(const std::string& data_dir,
                             std::shared_ptr<bootstrap::DesktopRuntime> rt);
  Result<desktopstorage::Usage> MoveStoppedWorkspace(
      const Context& ctx, const std::string& current, const std::string& next,
      const std::string& root, std::optional<desktopstorage::LockedFile>& lock);
  Error RestoreAfterFailedMove(const Error& e, const std::string& current, const std::string& root);

  DesktopAppOptions o_;
  mutable std::shared_mutex mu_;
  std::mutex workspace_lock_mu_;
  std::mutex migration_mu_;
  Attempt boot_;
  bool closing_ = false;
  bool migrating_ = false;
  // Under mu_: ends the running move, cleanup or reference storage call;
  // the last progress record of a move.
  std::function<void()> migration_cancel_;
  desktopstorage::Progress migration_progress_;
  model::TaskReferenceProgress reference_upload_progress_;
  bool unclean_previous_session_ = false;
  std::string last_crash_diagnostic_path_;
  std::string last_diagnostic_path_;

  mutable std::shared_mutex backend_mu_;
  std::shared_ptr<bootstrap::DesktopRuntime> backend_;

  std::mutex threads_mu_;
  std::vector<std::thread> threads_;

  std::unique_ptr<MediaSaves> saves_;

  WindowPorts window_;              // under mu_
  std::string pending_skill_link_;  // under mu_
  struct Listener {
    uint64_t id;
    std::string name;
    std::function<void()> fn;
  };
  std::mutex listeners_mu_;
  std::vector<Listener> listeners_;
  uint64_t next_listener_ = 0;

  std::mutex updater_mu_;
  std::shared_ptr<UpdateEngine> updater_;

  // Ended when the shell goes: background waits (the reload's, the
  // quit's pause) end with it.
  Context life_ = Context::Background().WithCancel();

  // The last-crash bundle's task, joined before the backend closes.
  std::mutex crash_mu_;
  std::thread crash_thread_;
};

}  // namespace zolvex::desktopshell
