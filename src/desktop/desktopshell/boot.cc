/*
 * Runs the life of the local backend inside the desktop program: one boot at a time, its phases
 * and failure records, and an orderly stop. Callers ask for a boot and read snapshots, while a
 * single attempt opens the runtime, reports phases into boot_ and publishes either a backend or a
 * failure that stays until a retry. mu_ guards the boot state and backend_mu_ the runtime pointer;
 * where both are held, mu_ is taken first. Slow work such as opening, closing, joining and window
 * callbacks runs without mu_. Shutdown raises closing_ before it stops the backend, so a boot that
 * finishes late closes its own runtime.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/kernel/clock.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/procrun/runner.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/entry.h"
#include "desktop/desktopshell/harness.h"
#include "desktop/desktopshell/startup_records.h"
#include "desktop/desktopshell/updates.h"
#include "diagnostics/diagnostics/service.h"
#include "system/runtimeinfo/runtimeinfo.h"

namespace zolvex::desktopshell {

// Lets callers wait for a boot that another thread runs. done stays true once set, so a waiter
// that arrives after Release returns at once. It is shared by pointer because boot_ is replaced
// before Release is called, and a waiter must keep the signal past that.
struct BootSignal {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  void Release() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

namespace {

constexpr char kWorkspaceLockedText[] = "另一实例使用";

bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

std::string NowText() { return FormatRfc3339(RealClock().Now()); }

}  // namespace

std::string StartupStateJson(const DesktopStartupState& s) {
  boost::json::object o;
  o["state"] = s.state;
  auto put = [&](const char* key, const std::string& v) {
    // Empty texts are left out, as are false flags and a harness pid of 0, so the page must read a
    // missing key as unset. Only state is written in every case.
    if (!v.empty()) o[key] = v;
  };
  put("phase", s.phase);
  put("detail", s.detail);
  put("dataDir", s.data_dir);
  put("reason", s.reason);
  put("error", s.error);
  put("diagnosticPath", s.diagnostic_path);
  if (s.unclean_previous_shutdown) o["uncleanPreviousShutdown"] = true;
  put("lastCrashDiagnosticPath", s.last_crash_diagnostic_path);
  if (s.safe_mode_requested) o["safeModeRequested"] = true;
  put("baseURL", s.base_url);
  put("launchToken", s.launch_token);
  put("uiBootstrapToken", s.ui_bootstrap_token);
  if (s.harness_pid > 0) o["harnessPid"] = s.harness_pid;
  return WriteJson(o);
}

// Returns the pid of a headless start recorded for this data folder, or 0. The start time is
// compared because a pid can be reused by an unrelated process after the recorded one ended.
int64_t HeadlessHolder(const EnvLookup& env, const std::string& data_dir) {
  auto info = runtimeinfo::Load(env, data_dir);
  if (!info || info->pid <= 0 || info->pid == ::getpid()) return 0;
  if (!runtimeinfo::ProcessMatchesStart(info->pid, info->started_at)) return 0;
  auto cmdline = ReadFile("/proc/" + std::to_string(info->pid) + "/cmdline");
  if (!cmdline) return 0;
  size_t start = 0;
  while (start < cmdline->size()) {
    // The kernel separates arguments with NUL bytes. For app, NUL, --harness-runtime, NUL the
    // first pass compares bytes 0 to 3 and the second starts at 4 and matches. An argument must
    // match whole, so --harness-runtime=1 does not count.
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    if (std::string_view(*cmdline).substr(start, end - start) == "--harness-runtime") {
      return info->pid;
    }
    start = end + 1;
  }
  return 0;
}

// The error text is tested before the phase, since a cause found there says more than where it
// struck. A permission denied in phase database gives data_dir_permission_denied, not
// database_open_failed. The phase decides only when no text matches, and an unknown phase ends in
// service_init_failed.
BootFailure ClassifyBootFailure(std::string_view phase, const Error& error) {
  std::string text = ToLowerAscii(error.Text());
  if (ContainsAny(text, {kWorkspaceLockedText})) {
    return {"workspace_locked",
            "当前数据目录正被另一个 Zolvex 窗口占用，请先关闭其他窗口或结束残留进程后重试。"};
  }
  if (ContainsAny(text, {"permission denied", "access is denied", "拒绝访问"})) {
    return {"data_dir_permission_denied",
            "当前数据目录没有读写权限，请检查目录权限或系统受控文件夹访问设置。"};
  }
  if (ContainsAny(text, {"no space left", "not enough space", "磁盘空间不足"})) {
    return {"disk_full", "当前数据目录所在磁盘空间不足，请清理磁盘空间后重试。"};
  }
  if (phase == "listen") {
    return {"loopback_listen_failed",
            "无法在本机启动本地服务监听（127.0.0.1），请检查防火墙或安全软件拦截设置。"};
  }
  if (phase == "migrate") {
    return {"database_migrate_failed",
            "本地工作区数据库升级失败，原有数据已保留；请导出诊断包以便定位问题。"};
  }
  if (phase == "database") {
    return {"database_open_failed",
            "无法打开本地工作区数据库，请确认数据目录所在磁盘已连接且可正常读写。"};
  }
  if (phase == "lock" || phase == "storage") {
    return {"data_dir_inaccessible",
            "无法访问本地数据目录，请检查存储盘符连接状态及目录读写权限。"};
  }
  return {"service_init_failed", "本地工作区服务初始化失败，请导出诊断包或打开数据目录查看日志。"};
}

std::string NewDesktopBootID(std::string_view prefix) {
  auto hex = RandomHex(6);
  if (hex) return std::string(prefix) + "-" + *hex;
  std::string stamp = FormatRfc3339Seconds(RealClock().Now());
  std::string digits;
  // Used when no random text could be had. The first 19 characters of the time text run down to
  // the second, and dropping the separators leaves 14 digits after the prefix.
  for (char c : stamp.substr(0, 19)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return std::string(prefix) + "-" + digits;
}

DesktopApp::DesktopApp(DesktopAppOptions options) : o_(std::move(options)) {
  if (!o_.env) o_.env = ProcessEnv();
  MediaSavesOptions saves;
  // The runtime is looked up at each call rather than stored, because the backend comes and goes
  // while saves_ lives as long as the app.
  saves.runtime = [this] { return runtime(); };
  saves.clipboard_dir = FallbackTempDir();
  saves_ = std::make_unique<MediaSaves>(std::move(saves));
}

DesktopApp::~DesktopApp() {
  // Cancelling first cuts short the pause before a quit. The first join lets a running boot
  // finish, so Stop then sees the backend it may have published. That boot can itself add a flush
  // thread after the list was swapped out, which the last join collects.
  life_.Cancel();
  JoinBackground();
  (void)Stop(Context::Background().WithTimeout(std::chrono::seconds(30)));
  JoinBackground();
}

void DesktopApp::JoinBackground() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    // The list is taken out so that the joins run without threads_mu_. A boot thread takes that
    // lock to add its flush thread, and joining it with the lock held would never end.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void DesktopApp::Log(std::string_view line, LogLevel level) const {
  o_.log.WithComponent("desktop").Log(level, line);
}

std::string DesktopApp::data_dir() const {
  std::shared_lock lock(mu_);
  return o_.data_dir;
}

bool DesktopApp::closing() const {
  std::shared_lock lock(mu_);
  return closing_;
}

std::string DesktopApp::FallbackTempDir() const {
  return Trim(o_.temp_dir).empty() ? SystemTempDir() : o_.temp_dir;
}

std::string DesktopApp::LastDiagnosticPath() const {
  std::shared_lock lock(mu_);
  return last_diagnostic_path_;
}

// Takes only backend_mu_, so it can be called with or without mu_ held, but not while backend_mu_
// is held. The returned pointer keeps the runtime object alive after Stop has dropped backend_.
std::shared_ptr<bootstrap::DesktopRuntime> DesktopApp::runtime() const {
  std::shared_lock lock(backend_mu_);
  return backend_;
}

// The caller holds mu_, shared or exclusive. A live runtime wins over boot_, and boot_ over the
// idle default. With consume the safe mode request is taken from the runtime, so only a caller
// that hands it to the page should pass true.
DesktopStartupState DesktopApp::SnapshotLocked(bool consume) const {
  if (auto rt = runtime()) {
    DesktopStartupState s;
    s.state = "ready";
    s.phase = "ready";
    s.detail = kReadyDetail;
    s.data_dir = o_.data_dir;
    s.unclean_previous_shutdown = unclean_previous_session_;
    s.last_crash_diagnostic_path = last_crash_diagnostic_path_;
    s.safe_mode_requested = consume ? rt->ConsumeSafeMode() : rt->SafeModeRequested();
    s.base_url = rt->BaseURL();
    s.launch_token = rt->LaunchToken();
    s.ui_bootstrap_token = rt->UIBootstrapToken();
    return s;
  }
  if (!boot_.state.state.empty()) {
    DesktopStartupState s = boot_.state;
    if (s.data_dir.empty()) s.data_dir = o_.data_dir;
    return s;
  }
  DesktopStartupState s;
  s.state = "idle";
  s.data_dir = o_.data_dir;
  return s;
}

DesktopStartupState DesktopApp::StartupStateSnapshot(bool consume) {
  std::shared_lock lock(mu_);
  return SnapshotLocked(consume);
}

DesktopStartupState DesktopApp::StartupState() { return StartupStateSnapshot(true); }

DesktopRuntimeConfig DesktopApp::RuntimeConfig() {
  // false leaves the safe mode request in place, as the result has no field to carry it.
  DesktopStartupState s = StartupStateSnapshot(false);
  return {s.base_url, s.launch_token, s.ui_bootstrap_token};
}

// Starts a boot only from idle and returns at once with the starting state. That state is set
// under the lock before the thread exists, so a second call finds neither empty nor idle and gets
// a snapshot. A failed boot is not started again here; RetryStartup clears it first.
DesktopStartupState DesktopApp::EnsureBootStarted() {
  std::unique_lock lock(mu_);
  if (!runtime() && !boot_.running && !closing_ && !migrating_ &&
      (boot_.state.state.empty() || boot_.state.state == "idle")) {
    boot_ = Attempt{};
    boot_.state.state = "starting";
    boot_.state.phase = "lock";
    boot_.state.detail = kLockDetail;
    boot_.state.data_dir = o_.data_dir;
    boot_.launch_id = NewDesktopBootID("launch");
    DesktopStartupState out = boot_.state;
    // mu_ is released before threads_mu_ is taken, and the new thread needs mu_ itself at once.
    lock.unlock();
    std::lock_guard tl(threads_mu_);
    threads_.emplace_back([this] { (void)StartSingleflight(Context::Background()); });
    return out;
  }
  return SnapshotLocked(true);
}

DesktopStartupState DesktopApp::CloseHarnessAndRetry() {
  int64_t pid = 0;
  {
    std::shared_lock lock(mu_);
    pid = boot_.state.harness_pid;
  }
  // Asked again: the process must still be that headless start.
  if (pid > 0 && HeadlessHolder(o_.env, data_dir()) == pid) {
    Log("closing the headless start holding the data folder, pid " + std::to_string(pid));
    if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
      // Waits up to 100 times 100 ms, so about 10 s, for the process to end. The retry follows in
      // any case, and if the folder is still held that boot fails with its own reason.
      for (int i = 0; i < 100 && runtimeinfo::ProcessAlive(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  return RetryStartup();
}

// Clears a failed attempt, whose stored error would otherwise be returned by each later start. It
// changes nothing while a runtime exists or a boot, close or move is under way. If another thread
// starts the boot between the two locks, the last call just returns its state.
DesktopStartupState DesktopApp::RetryStartup() {
  {
    std::unique_lock lock(mu_);
    if (runtime() || boot_.running || closing_ || migrating_) return SnapshotLocked(true);
    boot_ = Attempt{};
    boot_.state.state = "idle";
    boot_.state.data_dir = o_.data_dir;
  }
  return EnsureBootStarted();
}

void DesktopApp::SignalUpdateReady() {
  std::string path;
  {
    std::unique_lock lock(mu_);
    // Swapping empties the option, so the mark is tried once per program run and later boots
    // return early.
    path.swap(o_.update_ready_file);
  }
  if (path.empty()) return;
  // Created once and never through a link; the helper reads exactly
  // "ok\n" and takes anything shorter for "not yet".
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, "ok\n", 3) == 3 && ::fsync(fd) == 0;
  // close stands before ok so that the descriptor is closed even after a failed write or flush,
  // and a failing close also counts as failure.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) Log("更新就绪标记写入失败: " + Error::Errno(path).Text());
}

// The result is dropped: a boot goes on even when its log entry cannot be written.
void DesktopApp::AppendEntry(std::string_view state, std::string_view phase,
                             std::string_view reason, std::string_view error_kind,
                             int64_t duration_ms, const std::string& launch_id) const {
  (void)diagnostics::AppendBootLogEntry(o_.data_dir, NewDesktopBootID("boot"), launch_id, NowText(),
                                        state, phase, reason, error_kind, duration_ms);
}

// Reports are ignored unless a boot is starting, so a late one cannot overwrite ready or failed.
// Any phase beyond lock means the attempt has the folder lock, which the failure path later reads.
// A repeated phase updates the detail but adds no log entry; lock, database, database gives one.
void DesktopApp::SetBootPhase(std::string_view phase, std::string_view detail) {
  std::string launch_id;
  bool write = false;
  {
    std::unique_lock lock(mu_);
    if (boot_.state.state != "starting") return;
    std::string previous = boot_.state.phase;
    boot_.state.phase = std::string(phase);
    boot_.state.detail = std::string(detail);
    if (!phase.empty() && phase != "lock") {
      boot_.attempt_acquired_lock = true;
      boot_.transient.reset();
      write = phase != previous;
      launch_id = boot_.launch_id;
    }
  }
  if (write) AppendEntry("starting", phase, "", "", 0, launch_id);
}

// Runs the boot on the calling thread, or waits if one is already running. Only the runner follows
// the whole path; a waiter leaves early when ctx ends, without stopping the boot.
Status DesktopApp::StartSingleflight(const Context& ctx) {
  std::shared_ptr<BootSignal> signal;
  std::string launch_id;
  {
    std::unique_lock lock(mu_);
    if (closing_ || migrating_) return Fail(kClosingOrMigrating);
    if (runtime()) return Ok();
    // A failed boot is remembered and its error returned without a new try until RetryStartup
    // resets the state.
    if (boot_.state.state == "failed" && boot_.raw_err) return Fail(*boot_.raw_err);
    if (boot_.running) {
      // The pointer is copied before unlocking because the runner replaces boot_ when it finishes.
      // The outcome is then read under a fresh lock.
      auto wait = boot_.wait;
      lock.unlock();
      {
        std::unique_lock wl(wait->mu);
        if (!ctx.Wait(wait->cv, wl, [&] { return wait->done; })) return ctx.Err();
      }
      std::shared_lock rl(mu_);
      if (runtime()) return Ok();
      if (boot_.raw_err) return Fail(*boot_.raw_err);
      return Ok();
    }
    signal = std::make_shared<BootSignal>();
    // An id made by EnsureBootStarted is kept, so the entries of one attempt share it. It is saved
    // before boot_ is reset, which would lose it.
    launch_id = boot_.launch_id.empty() ? NewDesktopBootID("launch") : boot_.launch_id;
    boot_ = Attempt{};
    boot_.state.state = "starting";
    boot_.state.phase = "lock";
    boot_.state.detail = kLockDetail;
    boot_.state.data_dir = o_.data_dir;
    boot_.launch_id = launch_id;
    boot_.running = true;
    boot_.wait = signal;
  }
  { std::lock_guard wl(workspace_lock_mu_); }

  RecoverInterruptedMoveAtStart();
  // A steady clock keeps the logged duration right when the system time is changed during a boot.
  auto started = std::chrono::steady_clock::now();
  PhaseFn on_phase = [this](std::string_view p, std::string_view d) { SetBootPhase(p, d); };
  auto opened = o_.open_runtime
                    ? o_.open_runtime(Context::Background(), o_.data_dir, on_phase)
                    : OpenDesktopRuntimeWithPhase(Context::Background(), o_.data_dir, on_phase);
  auto elapsed_ms = [&] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count());
  };

  bool closing;
  std::string phase;
  bool acquired;
  {
    std::shared_lock lock(mu_);
    closing = closing_;
    phase = boot_.state.phase;
    acquired = boot_.attempt_acquired_lock;
  }
  std::string fallback = FallbackTempDir();

  // Shutdown began while the runtime was opening, and its Stop may already have found no backend.
  // This thread is then the only owner and must close the runtime. Waiters are released first with
  // the closed error, so they do not wait for the close.
  if (opened && closing) {
    std::shared_ptr<bootstrap::DesktopRuntime> rt = std::move(*opened);
    {
      std::unique_lock lock(mu_);
      boot_ = Attempt{};
      boot_.state.state = "idle";
      boot_.state.data_dir = o_.data_dir;
      boot_.raw_err = Error::New(kAppClosed);
    }
    signal->Release();
    (void)CloseDesktopRuntime(Context::Background(), *rt);
    return Fail(kAppClosed);
  }
  if (opened) {
    std::shared_ptr<bootstrap::DesktopRuntime> rt = std::move(*opened);
    ClearStartupErrorFiles(o_.data_dir, fallback);
    // Done before the backend is published, so a found crash mark is already in the first ready
    // snapshot.
    CheckAndArmCrashSentinel(launch_id, rt);
    AppendEntry("ready", "ready", "", "", elapsed_ms(), launch_id);
    {
      // Backend and boot state change under one hold of mu_, so a snapshot cannot pair the new
      // runtime with the old attempt.
      std::unique_lock lock(mu_);
      {
        std::unique_lock bl(backend_mu_);
        backend_ = rt;
      }
      boot_ = Attempt{};
      boot_.state.state = "ready";
      boot_.state.phase = "ready";
      boot_.state.detail = kReadyDetail;
      boot_.state.data_dir = o_.data_dir;
      boot_.state.base_url = rt->BaseURL();
      boot_.state.launch_token = rt->LaunchToken();
      boot_.state.ui_bootstrap_token = rt->UIBootstrapToken();
      boot_.launch_id = launch_id;
      boot_.attempt_acquired_lock = true;
    }
    SignalUpdateReady();
    signal->Release();
    return Ok();
  }

  Error err = opened.error();
  // An attempt that failed before reporting a phase counts as lock, which maps to
  // data_dir_inaccessible unless the error text says more.
  if (phase.empty()) phase = "lock";
  BootFailure failure = ClassifyBootFailure(phase, err);
  int64_t harness_pid = 0;
  if (failure.reason == "workspace_locked") {
    harness_pid = HeadlessHolder(o_.env, o_.data_dir);
    if (harness_pid > 0) failure.message = kHarnessHoldsText;
  }
  diagnostics::BootLogEntry entry;
  entry.id = NewDesktopBootID("boot");
  entry.launch_id = launch_id;
  entry.timestamp = NowText();
  entry.state = "failed";
  entry.phase = phase;
  entry.reason = failure.reason;
  entry.error_kind = diagnostics::SummarizeBootErrorKind(&err);
  entry.duration_ms = elapsed_ms();
  // False when this attempt never got past the lock phase, or when another instance holds the
  // folder.
  bool may_lock = acquired && failure.reason != "workspace_locked";
  FailedBootRecords records =
      PersistFailedBootArtifacts(o_.env, o_.data_dir, fallback, closing, may_lock, err, entry);
  {
    std::unique_lock lock(mu_);
    // An attempt that wrote no snapshot keeps the path of an earlier one.
    if (!records.snapshot_path.empty()) last_diagnostic_path_ = records.snapshot_path;
    boot_ = Attempt{};
    boot_.state.state = "failed";
    boot_.state.phase = phase;
    boot_.state.detail = failure.message;
    boot_.state.error = failure.message;
    boot_.state.data_dir = o_.data_dir;
    boot_.state.reason = failure.reason;
    boot_.state.diagnostic_path = records.snapshot_path;
    boot_.state.harness_pid = harness_pid;
    boot_.raw_err = err;
    boot_.launch_id = launch_id;
    boot_.attempt_acquired_lock = records.locked;
    boot_.transient = entry;
  }
  signal->Release();
  return Fail(err);
}

void DesktopApp::CheckAndArmCrashSentinel(const std::string& launch_id,
                                          std::shared_ptr<bootstrap::DesktopRuntime> rt) {
  bool found = ArmCrashSentinel(o_.data_dir);
  // The flush waits on the disk, and the workspace need not wait for it
  // before it answers: the file is already there for a start after a crash.
  {
    std::lock_guard tl(threads_mu_);
    threads_.emplace_back([dir = o_.data_dir] { FlushCrashSentinel(dir); });
  }
  if (!found) return;
  AppendEntry("ready", "ready", "unclean_previous_session", "", 0, launch_id);
  {
    std::unique_lock lock(mu_);
    unclean_previous_session_ = true;
  }
  // Beside the backend it reads; Stop waits for it before the backend
  // closes.
  std::lock_guard cl(crash_mu_);
  // Assigning to a thread that is still joinable would end the program, so an earlier one is
  // joined first.
  if (crash_thread_.joinable()) crash_thread_.join();
  crash_thread_ = std::thread([this, rt = std::move(rt)] { SaveLastCrashBundle(rt); });
}

void DesktopApp::SaveLastCrashBundle(std::shared_ptr<bootstrap::DesktopRuntime> rt) {
  diagnostics::ExportRequest request;
  request.description = "检测到上次异常退出，自动留存后端诊断摘要。";
  auto bundle = rt->ExportDiagnosticsBundle(Context::Background(), request);
  if (!bundle || bundle->data.empty()) {
    if (!bundle) Log("上次异常退出的诊断包未能生成: " + bundle.error().Text(), LogLevel::kWarning);
    return;
  }
  if (size_t at = bundle->file_name.find("-diagnostics-"); at != std::string::npos) {
    // Turns x-diagnostics-y into x-last-crash-diagnostics-y; a name without that part stays as it
    // is.
    bundle->file_name.replace(at, std::string_view("-diagnostics-").size(),
                              "-last-crash-diagnostics-");
  }
  std::string path = WriteStartupDiagnosticSnapshot(o_.data_dir, FallbackTempDir(), false, *bundle);
  if (path.empty()) return;
  WindowPorts window;
  {
    std::unique_lock lock(mu_);
    last_crash_diagnostic_path_ = path;
    last_diagnostic_path_ = path;
    window = window_;
  }
  // The event is sent after mu_ is released. With no page attached nothing is sent, and the page
  // finds the path in the next startup state instead.
  if (window.emit && window.page_attached && window.page_attached()) {
    window.emit("diagnostics:last-crash-ready", WriteJson(boost::json::value(path)));
  }
}

Result<std::unique_ptr<bootstrap::DesktopRuntime>> DesktopApp::OpenDesktopRuntimeWithPhase(
    const Context&, const std::string& data_dir, const PhaseFn& on_phase) {
  bootstrap::Config cfg;
  cfg.profile = bootstrap::kProfileDesktop;
  cfg.data_dir = data_dir;
  cfg.database_driver = "sqlite";
  cfg.listen_addr = Trim(o_.env(kEnvRuzevuRivoredBackendAddr));
  // Port 0 lets the system pick a free one, so the real address must be read from the runtime's
  // BaseURL.
  if (cfg.listen_addr.empty()) cfg.listen_addr = "127.0.0.1:0";
  cfg.launch_token = Trim(o_.env(kEnvRuzevuRivoredLaunchToken));
  cfg.auto_migrate = true;
  cfg.shutdown_timeout = std::chrono::seconds(600);
  cfg.on_boot_phase = on_phase;
  cfg.env = o_.env;
  cfg.log = o_.log;
  cfg.request_log = o_.request_log;
  cfg.webview_profile_dir = o_.webview_profile_dir;
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<bootstrap::DesktopRuntime> rt,
                      bootstrap::DesktopRuntime::Open(cfg));
  if (auto st = rt->Start(); !st) {
    (void)rt->Close(Context::Background());
    return Fail(st.error());
  }
  if (o_.start_harness) {
    if (auto st = StartDesktopHarness(*rt, data_dir, o_.env); !st) {
      Log("harness bridge did not start (desktop use is not affected): " + st.error().Text(),
          LogLevel::kWarning);
    }
  }
  return rt;
}

// Returns to idle and closes the backend if there is one. With none it returns Ok and leaves the
// crash mark alone.
Status DesktopApp::Stop(const Context& ctx) {
  // A folder grant belongs to the workspace the user saw when granting it,
  // and an update engine to its data folder.
  saves_->ClearBatchGrant();
  ClearUpdater();
  {
    std::lock_guard cl(crash_mu_);
    // Joined before mu_ is taken, since the crash export locks mu_ to store its path and would
    // otherwise block this join for good. It also reads from the runtime that is closed below.
    if (crash_thread_.joinable()) crash_thread_.join();
  }
  std::shared_ptr<bootstrap::DesktopRuntime> rt;
  {
    std::unique_lock lock(mu_);
    boot_ = Attempt{};
    boot_.state.state = "idle";
    boot_.state.data_dir = o_.data_dir;
    std::unique_lock bl(backend_mu_);
    rt = std::move(backend_);
  }
  if (!rt) return Ok();
  Status st = CloseDesktopRuntime(ctx, *rt);
  // Removed only after the close has returned, so a crash while closing still counts as an unclean
  // end. A close that returns an error clears it too.
  ClearCrashSentinel(o_.data_dir);
  return st;
}

void DesktopApp::Startup() {
  if (auto st = StartSingleflight(Context::Background()); !st) {
    Log("启动本地后端失败: " + st.error().Text(), LogLevel::kError);
  }
}

void DesktopApp::Shutdown() {
  {
    std::unique_lock lock(mu_);
    // Set before anything is stopped: new boots are refused from here on, and a running one sees
    // it when its open returns.
    closing_ = true;
    if (migration_cancel_) migration_cancel_();
  }
  // A move, cleanup or reference storage call returns first.
  std::lock_guard ml(migration_mu_);
  if (auto st = Stop(Context::Background().WithTimeout(std::chrono::seconds(30))); !st) {
    Log("关闭本地后端失败: " + st.error().Text(), LogLevel::kError);
  }
  // Children the backend's close left running (a tool past its own
  // cancellation) go with the program.
  if (int ended = procrun::KillLiveGroups(); ended > 0) {
    Log("结束了 " + std::to_string(ended) + " 个仍在运行的子进程组", LogLevel::kWarning);
  }
}

// fn must come to an end by itself or through life_, because the destructor joins each of these
// threads.
void DesktopApp::RunInBackground(std::function<void()> fn) {
  std::lock_guard tl(threads_mu_);
  threads_.emplace_back(std::move(fn));
}

void DesktopApp::SetWindow(WindowPorts ports) {
  std::unique_lock lock(mu_);
  window_ = std::move(ports);
}

// Returns a copy, so the ports can be called without mu_; a port that asks the app for its state
// would otherwise block.
WindowPorts DesktopApp::Window() const {
  std::shared_lock lock(mu_);
  return window_;
}

Result<Context> DesktopApp::DialogContext() const { return saves_->DialogContext(); }

// Registers fn for one firing and returns a function that withdraws it. Ids only count up, so
// withdrawing after the event has fired finds nothing and does no harm. The returned function uses
// this app and must not be called after it is gone.
std::function<void()> DesktopApp::OnceEvent(std::string name, std::function<void()> fn) {
  std::lock_guard lock(listeners_mu_);
  const uint64_t id = ++next_listener_;
  listeners_.push_back({id, std::move(name), std::move(fn)});
  return [this, id] {
    std::lock_guard l(listeners_mu_);
    std::erase_if(listeners_, [id](const Listener& x) { return x.id == id; });
  };
}

// Matching listeners are removed under the lock and called after it, so a callback may register or
// withdraw listeners itself. One already collected here still runs even if it is withdrawn
// meanwhile.
void DesktopApp::OnPageEvent(std::string_view name) {
  std::vector<std::function<void()>> fire;
  {
    std::lock_guard lock(listeners_mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->name == name) {
        fire.push_back(std::move(it->fn));
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& fn : fire) fn();
}

}  // namespace zolvex::desktopshell
