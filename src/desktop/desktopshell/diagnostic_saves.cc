// Diagnostic bundles the page saves: into Downloads under a name that
// replaces nothing, shown in the file manager, with the save dialog as the
// fall-back; and the start-up bundle made while no workspace runs.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <optional>

#include "app/bootstrap/owned_export.h"
#include "app/bootstrap/save_names.h"
#include "base/kernel/app_error.h"
#include "base/kernel/clock.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/diagnostic_zip.h"
#include "desktop/desktopshell/startup_records.h"
#include "diagnostics/diagnostics/bundle/export_request_json.h"
#include "diagnostics/diagnostics/service.h"
#include "providers/workspace/provider_config.h"

namespace zolvex::desktopshell {
namespace {

// A bundle of exactly 33,554,432 bytes still passes, because SaveDiagnosticBundle refuses only a
// larger one. Bundles built by the export methods below do not go through this limit.
constexpr size_t kMaxPageBundleBytes = 32 * 1024 * 1024;

// stat follows symbolic links, so a link to a folder counts as one. A failed stat, whatever its
// reason, reads as no folder.
bool ExistingFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ExistingNonFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The page's request: its JSON form, or plain text taken as the
// description; empty text is an empty request.
diagnostics::ExportRequest ParseExportRequestText(std::string_view text) {
  diagnostics::ExportRequest request;
  if (Trim(text).empty()) return request;
  // Text that does not decode is no error: it is kept whole and untrimmed as the description.
  if (auto decoded = diagnostics::DecodeExportRequest(text)) return *decoded;
  request.description = std::string(text);
  return request;
}

// The workspace's model configuration, read while the shell holds the
// workspace lock for the bundle.
class FolderModelConfig final : public diagnostics::ModelConfigProvider {
 public:
  explicit FolderModelConfig(workspace::ProviderConfig config) : config_(std::move(config)) {}
  Result<std::string> ReadLocalModelConfig() override { return config_.ReadLocalModelConfig(); }

 private:
  workspace::ProviderConfig config_;
};

}  // namespace

// Picks the folder for a save without a dialog; an empty result sends SaveAndRevealDiagnosticZip
// straight to the dialog. The seams and window ports are copied under the shared lock, so the
// calls and folder checks that follow run without holding it.
std::string DesktopApp::TargetDownloadsDir() const {
  ShellSeams seams;
  WindowPorts window;
  {
    std::shared_lock lock(mu_);
    seams = o_.seams;
    window = window_;
  }
  // A configured folder wins even when platform downloads are switched off. It is returned as it
  // stands; WriteUniqueDiagnosticZip trims it and checks that it exists.
  if (!Trim(seams.downloads_dir).empty()) return seams.downloads_dir;
  if (!o_.use_platform_downloads) return "";
  // A resolver has the last word: when its answer is blank, the session and home folders are not
  // tried.
  if (seams.resolve_downloads_dir) return Trim(seams.resolve_downloads_dir());
  // The session's Downloads folder, else the home folder's.
  const std::string session = Trim(window.downloads_dir);
  if (ExistingFolder(session)) return session;
  const std::string home = Trim(o_.env(kEnvHome));
  if (!home.empty() && ExistingFolder(home + "/Downloads")) return home + "/Downloads";
  return "";
}

Status DesktopApp::RevealSavedFile(const std::string& path_in) {
  std::function<Status(const std::string&)> seam;
  {
    std::shared_lock lock(mu_);
    seam = o_.seams.reveal_file;
  }
  // A seam gets the path exactly as passed in, ahead of the trimming and the checks below.
  if (seam) return seam(path_in);
  const std::string trimmed = Trim(path_in);
  const std::string path = trimmed.empty() ? "" : bootstrap::CleanSavePath(trimmed);
  // The explicit length 4 puts the NUL character into the searched set; built from the bare
  // literal, the string would end before it. A path must be absolute and free of double quotes,
  // CR, LF and NUL.
  if (path.empty() || path[0] != '/' ||
      path.find_first_of(std::string("\"\r\n\0", 4)) != std::string::npos) {
    return Fail(NewAppError(400, "诊断包文件路径无效"));
  }
  if (!ExistingNonFolder(path)) return Fail(NewAppError(404, "未找到已导出的诊断包文件"));
  WindowPorts window = Window();
  // A missing file-manager port is treated like a failed call, so both end in the 500 answer.
  Status shown =
      window.show_in_file_manager ? window.show_in_file_manager(path) : Fail("no file manager");
  if (!shown) return Fail(WrapAppError(500, "无法在资源管理器中定位诊断包文件", shown.error()));
  return Ok();
}

// Remembers the saved path for ResolveKnownDiagnosticBundlePath and then reveals the file. The
// remembered path is cleaned, while the caller gets back the one it passed.
std::string DesktopApp::FinishSavedDiagnosticZip(const std::string& path) {
  const std::string trimmed = Trim(path);
  bool reveal;
  {
    // This scope must end before the reveal: RevealSavedFile locks mu_ again, and a thread may not
    // relock a shared mutex it already holds exclusively.
    std::unique_lock lock(mu_);
    if (!trimmed.empty()) last_diagnostic_path_ = bootstrap::CleanSavePath(trimmed);
    reveal = o_.seams.reveal_file || o_.use_platform_downloads;
  }
  // A reveal that fails never fails the save.
  if (reveal && !trimmed.empty()) (void)RevealSavedFile(trimmed);
  return path;
}

Result<std::string> DesktopApp::SaveAndRevealDiagnosticZip(std::string_view name_in,
                                                           std::string_view bytes,
                                                           const std::string& known_path) {
  const std::string name = SanitizeDiagnosticZipName(name_in);
  if (std::string folder = TargetDownloadsDir(); !folder.empty()) {
    // Any failure here only sends the bundle to the dialog.
    if (auto written = WriteUniqueDiagnosticZip(folder, name, bytes)) {
      return FinishSavedDiagnosticZip(*written);
    }
  }
  // A snapshot already on disk turns a dialog failure into a success with the snapshot's path.
  // SaveDiagnosticBundle passes an empty known_path, so its caller sees the error.
  auto known_or = [&](const Error& err) -> Result<std::string> {
    if (!known_path.empty()) return FinishSavedDiagnosticZip(known_path);
    return Fail(err);
  };
  auto window = DialogContext();
  if (!window) return known_or(window.error());
  auto chosen = saves_->PromptSavePath(*window, name);
  if (!chosen) return known_or(chosen.error());
  // A blank choice is a success with an empty path: nothing is written and the known snapshot is
  // not revealed.
  if (Trim(*chosen).empty()) return std::string();
  // From here a failed write is reported as it is, with no return to known_path, since the user
  // named this target.
  ZX_RETURN_IF_ERROR(bootstrap::WriteOwnedArtifact(*chosen, bytes));
  return FinishSavedDiagnosticZip(bootstrap::CleanSavePath(*chosen));
}

Result<std::string> DesktopApp::SaveDiagnosticBundle(std::string_view file_name,
                                                     std::string_view bytes) {
  if (bytes.empty()) return Fail(NewAppError(400, "没有可导出的诊断包内容"));
  if (bytes.size() > kMaxPageBundleBytes) {
    return Fail(NewAppError(413, "诊断包超过允许导出上限，请缩短日志范围后重试"));
  }
  return SaveAndRevealDiagnosticZip(file_name, bytes, "");
}

Result<std::string> DesktopApp::ExportRuntimeDiagnosticsToDownloads(std::string_view request_text) {
  auto rt = runtime();
  if (!rt) return ExportStartupDiagnostics(request_text);
  ZX_ASSIGN_OR_RETURN(
      diagnostics::Bundle bundle,
      rt->ExportDiagnosticsBundle(Context::Background(), ParseExportRequestText(request_text)));
  // The snapshot comes before the save attempt so that its path can stand in when neither
  // Downloads nor the dialog works.
  const std::string known =
      WriteStartupDiagnosticSnapshot(data_dir(), FallbackTempDir(), false, bundle);
  return SaveAndRevealDiagnosticZip(bundle.file_name, bundle.data, known);
}

Result<std::string> DesktopApp::ExportStartupDiagnostics(std::string_view request_text) {
  std::string dir, fallback = FallbackTempDir();
  std::shared_ptr<bootstrap::DesktopRuntime> rt;
  Attempt attempt;
  {
    std::shared_lock lock(mu_);
    dir = o_.data_dir;
    rt = runtime();
    attempt = boot_;
  }
  std::vector<diagnostics::BootLogEntry> entries;
  // Only an attempt that is still starting, with no runtime yet, gets an entry made up here.
  // Otherwise the attempt's own transient entry is used, if it has one.
  if (rt || attempt.state.state != "starting") {
    if (attempt.transient) entries.push_back(*attempt.transient);
  } else {
    diagnostics::BootLogEntry e;
    e.id = NewDesktopBootID("boot");
    e.launch_id = attempt.launch_id.empty() ? NewDesktopBootID("launch") : attempt.launch_id;
    e.timestamp = FormatRfc3339(RealClock().Now());
    e.phase = attempt.state.phase.empty() ? "lock" : attempt.state.phase;
    entries.push_back(std::move(e));
  }
  diagnostics::ExportRequest request = ParseExportRequestText(request_text);
  const bool may_lock = attempt.attempt_acquired_lock && attempt.state.reason != "workspace_locked";

  // A workspace nobody runs is read only under its lock, which a boot
  // waits for (workspace_lock_mu_); a running backend holds it already.
  std::unique_lock<std::mutex> held(workspace_lock_mu_, std::defer_lock);
  // Declared after the mutex holder, so an early return destroys the file lock first and frees the
  // mutex second, the same order as the explicit release below.
  std::optional<desktopstorage::LockedFile> lock;
  bool locked = rt != nullptr;
  if (!rt && may_lock) {
    held.lock();
    lock = TryLockWorkspaceForDiagnostics(o_.env, dir);
    locked = lock.has_value();
  }
  std::optional<FolderModelConfig> config;
  if (locked && !Trim(dir).empty()) {
    // A configuration that cannot be opened is left out of the bundle; the export goes on without
    // it.
    if (auto made = workspace::ProviderConfig::New(dir)) config.emplace(std::move(*made));
  }
  diagnostics::StartupBundleInput in;
  if (locked) {
    in.data_dir = dir;
    in.update_log_dir = dir;
  }
  in.workspace_locked = locked;
  // This points into the local optional, which has to stay alive and unchanged until
  // ExportStartupBundle returns.
  in.config = config ? &*config : nullptr;
  in.request = std::move(request);
  in.boot_events = std::move(entries);
  ZX_ASSIGN_OR_RETURN(diagnostics::Bundle bundle,
                      diagnostics::ExportStartupBundle(Context::Background(), in));
  const std::string known = WriteStartupDiagnosticSnapshot(dir, fallback, !locked, bundle);
  // Both locks go before the save, which may sit in a dialog until the user answers. The file lock
  // goes first, so a boot waiting for the mutex does not find it still held here.
  lock.reset();
  if (held.owns_lock()) held.unlock();
  return SaveAndRevealDiagnosticZip(bundle.file_name, bundle.data, known);
}

std::string DesktopApp::ResolveKnownDiagnosticBundlePath() const {
  std::vector<std::string> candidates;
  {
    std::shared_lock lock(mu_);
    candidates = {last_diagnostic_path_, last_crash_diagnostic_path_, boot_.state.diagnostic_path};
  }
  for (const auto& c : candidates) {
    const std::string trimmed = Trim(c);
    if (trimmed.empty()) continue;
    const std::string path = bootstrap::CleanSavePath(trimmed);
    // The first candidate that is absolute and still exists wins, so a last saved bundle deleted
    // since then gives way to the crash bundle, then to the boot state's.
    if (path != "." && path[0] == '/' && ExistingNonFolder(path)) return path;
  }
  return "";
}

Status DesktopApp::RevealDiagnosticBundle() {
  // The dialog context is checked before anything else, so its error is returned even when a
  // bundle is known.
  if (auto window = DialogContext(); !window) return Fail(window.error());
  if (std::string known = ResolveKnownDiagnosticBundlePath(); !known.empty()) {
    return RevealSavedFile(known);
  }
  return OpenUpdateLogDirectory();
}

}  // namespace zolvex::desktopshell
