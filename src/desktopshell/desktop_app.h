// The shell object of the desktop program: it owns at most one workspace
// backend for its data folder, opens it one attempt at a time (a second
// caller waits for the attempt in flight), reports the attempt's phase to
// the page, turns a failure into one of eight reasons with a fixed
// message, keeps the records of failed starts and crashes
// (startup_records.h) and stops the backend when the window closes or the
// harness command ends.
//
// Lock order: `mu_` before `backend_mu_`; no path takes `mu_` while holding
// `backend_mu_`. The backend is opened with no lock held.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bootstrap/runtime.h"
#include "desktopshell/media_saves.h"
#include "diagnostics/boot_log.h"
#include "kernel/context.h"
#include "kernel/env.h"
#include "kernel/error.h"
#include "kernel/logger.h"

namespace zolvex::desktopshell {

struct BootSignal;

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
// prefix + "-" + 12 lower-case hex characters.
std::string NewDesktopBootID(std::string_view prefix);

using PhaseFn = std::function<void(std::string_view phase, std::string_view detail)>;
using RuntimeOpener = std::function<Result<std::unique_ptr<bootstrap::Runtime>>(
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
  DesktopRuntimeConfig RuntimeConfig();

  DesktopStartupState StartupStateSnapshot(bool consume);
  // Starts a boot on a background thread when the shell is idle.
  DesktopStartupState EnsureBootStarted();
  // The one attempt; a second caller waits for the one in flight.
  Status StartSingleflight(const Context& ctx);
  std::shared_ptr<bootstrap::Runtime> runtime() const;
  Status Stop(const Context& ctx);

  // Saves outside the workspace (media_saves.h), over this shell's runtime.
  MediaSaves& Saves() { return *saves_; }

  // The window's hooks.
  void Startup();
  void Shutdown();

  // The real opener: Open, Start, then the harness bridge.
  Result<std::unique_ptr<bootstrap::Runtime>> OpenDesktopRuntimeWithPhase(
      const Context& ctx, const std::string& data_dir, const PhaseFn& on_phase);

  std::string data_dir() const;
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
  void AppendEntry(std::string_view state, std::string_view phase, std::string_view reason,
                   std::string_view error_kind, int64_t duration_ms,
                   const std::string& launch_id) const;
  void CheckAndArmCrashSentinel(const std::string& launch_id);
  void JoinBackground();

  DesktopAppOptions o_;
  mutable std::shared_mutex mu_;
  std::mutex workspace_lock_mu_;
  std::mutex migration_mu_;
  Attempt boot_;
  bool closing_ = false;
  bool migrating_ = false;
  bool unclean_previous_session_ = false;
  std::string last_crash_diagnostic_path_;
  std::string last_diagnostic_path_;

  mutable std::shared_mutex backend_mu_;
  std::shared_ptr<bootstrap::Runtime> backend_;

  std::mutex threads_mu_;
  std::vector<std::thread> threads_;

  std::unique_ptr<MediaSaves> saves_;
};

}  // namespace zolvex::desktopshell
