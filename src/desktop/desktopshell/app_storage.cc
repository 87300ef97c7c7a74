// The workspace's storage as the page sees it: its size and free room,
// the move to another folder and the cleanup of the folder a move left
// behind.
//
// A move stops the backend, copies the closed workspace with every file
// read back, proves that the old folder did not change and that the new
// one holds the same files, opens a backend on the new folder and only
// then switches the pointer. Any failure after the stop reopens the old
// workspace, unless the window is closing.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "base/kernel/environment_names.h"
#include "base/kernel/fail_point.h"
#include "base/kernel/text.h"
#include "desktop/desktopshell/clock_limit.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/entry.h"
#include "desktop/desktopshell/harness.h"
#include "desktop/desktopshell/storage_move_words.h"
#include "system/desktopstorage/cleanup.h"
#include "system/desktopstorage/interrupted_move.h"
#include "system/desktopstorage/storage.h"
#include "system/runtimeinfo/runtimeinfo.h"

namespace zolvex::desktopshell {
namespace {

namespace ds = desktopstorage;

constexpr auto kMoveLimit = std::chrono::minutes(30);
constexpr auto kPauseLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(30);

// The user's sentence with its cause in the user's words; the cause's
// full text is for the log, which the caller writes.
Error WithCause(std::string text, const Error& cause) {
  return Error::WithIdentity(Error::New(std::move(text) + "\n\n" + StorageMoveFailureWords(cause)),
                             cause);
}

Error Wrapped(std::string_view text, const Error& cause) {
  return Error::Wrap(std::string(text), cause);
}

// Whether `folder` holds exactly the snapshot's files; the refusal names
// the first file that differs. Nothing the user did is presumed: during
// the move the workspace is closed.
Status MatchesSnapshot(const std::string& folder, const ds::FileHashes& snapshot,
                       std::string_view refusal) {
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> differs,
                      ds::SnapshotDifference(folder, snapshot, false));
  if (differs) return Fail(std::string(refusal) + *differs);
  return Ok();
}

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool HasExplicitDataDirArg(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--data-dir" || a.starts_with("--data-dir=")) return true;
  }
  return false;
}

Result<std::string> ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return Fail(Error::Errno("locate the program"));
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().string();
}

}  // namespace

Result<std::unique_ptr<bootstrap::DesktopRuntime>> DesktopApp::OpenRuntime(const Context& ctx,
                                                                           const std::string& dir) {
  PhaseFn no_phase = [](std::string_view, std::string_view) {};
  return o_.open_runtime ? o_.open_runtime(ctx, dir, no_phase)
                         : OpenDesktopRuntimeWithPhase(ctx, dir, no_phase);
}

void DesktopApp::SetMigrationProgress(ds::Progress p) {
  {
    std::unique_lock lock(mu_);
    migration_progress_ = p;
  }
  if (o_.seams.on_migration_progress) o_.seams.on_migration_progress(p);
}

ds::Progress DesktopApp::StorageMigrationStatus() {
  std::shared_lock lock(mu_);
  return migration_progress_;
}

Result<ds::Usage> DesktopApp::StorageSettings() {
  std::string dir, root;
  {
    std::shared_lock lock(mu_);
    dir = o_.data_dir;
    root = o_.storage_root;
  }
  ZX_ASSIGN_OR_RETURN(ds::Usage usage, ds::Inspect(dir));
  if (Trim(root).empty()) {
    ZX_ASSIGN_OR_RETURN(root, ds::DefaultRoot(o_.env));
  }
  ZX_ASSIGN_OR_RETURN(ds::Location loc, ds::MigrationLocation(root, dir));
  if (!Trim(loc.previous_dir).empty() && !loc.previous_files.empty()) {
    if (auto previous = ds::Inspect(loc.previous_dir)) {
      usage.previous_dir = loc.previous_dir;
      usage.previous_bytes = previous->used_bytes;
    }
  }
  return usage;
}

Result<std::string> DesktopApp::ChooseStorageDirectory() {
  ZX_ASSIGN_OR_RETURN(Context window, DialogContext());
  ZX_ASSIGN_OR_RETURN(std::string chosen,
                      saves_->ChooseFolder(window, FolderDialogOptions{
                                                       .title = "选择 Zolvex 数据存储文件夹",
                                                       .default_folder = "",
                                                       .create_folders = true,
                                                   }));
  if (ds::CleanPath(chosen) == "/") return std::string("/Zolvex");
  return chosen;
}

Result<ds::Usage> DesktopApp::CleanupPreviousStorage() {
  std::unique_lock ml(migration_mu_, std::try_to_lock);
  if (!ml.owns_lock()) return Fail("存储操作正在进行，请等待完成");
  std::string dir, root;
  {
    std::shared_lock lock(mu_);
    dir = o_.data_dir;
    root = o_.storage_root;
  }
  if (Trim(root).empty()) {
    ZX_ASSIGN_OR_RETURN(root, ds::DefaultRoot(o_.env));
  }
  auto rt = runtime();
  if (!rt || !rt->Ready()) return Fail("当前工作区尚未就绪，暂不清理原目录");
  ZX_RETURN_IF_ERROR(ds::CleanupPrevious(root, dir, [this](const std::string& folder) {
    return runtimeinfo::LockWorkspace(o_.env, folder);
  }));
  return StorageSettings();
}

void DesktopApp::InstallStorageRuntime(const std::string& dir,
                                       std::shared_ptr<bootstrap::DesktopRuntime> rt) {
  // The engine is dropped first: a call that makes one holds its lock
  // while it reads the data folder under mu_.
  ClearUpdater();
  std::unique_lock lock(mu_);
  o_.data_dir = dir;
  boot_ = Attempt{};
  boot_.state.state = "ready";
  boot_.state.phase = "ready";
  boot_.state.detail = kReadyDetail;
  boot_.state.data_dir = dir;
  boot_.state.base_url = rt->BaseURL();
  boot_.state.launch_token = rt->LaunchToken();
  boot_.state.ui_bootstrap_token = rt->UIBootstrapToken();
  boot_.attempt_acquired_lock = true;
  std::unique_lock bl(backend_mu_);
  backend_ = std::move(rt);
}

Error DesktopApp::RestoreAfterFailedMove(const Error& e, const std::string& current,
                                         const std::string& root) {
  {
    std::shared_lock lock(mu_);
    if (closing_) return e;
  }
  Log("工作区迁移失败: " + e.Text(), LogLevel::kWarning);
  auto reopened = OpenRuntime(Context::Background(), current);
  if (!reopened) {
    Log("迁移失败后原工作区未能重新打开: " + reopened.error().Text(), LogLevel::kWarning);
    return Error::WithIdentity(
        Error::New("迁移未完成，原数据已保留，但工作区未能重新打开。请重启 Zolvex\n\n" +
                   StorageMoveFailureWords(e) + "\n" + StorageMoveFailureWords(reopened.error())),
        e);
  }
  InstallStorageRuntime(current, std::shared_ptr<bootstrap::DesktopRuntime>(std::move(*reopened)));
  if (e.Is(ds::kErrPointerRollbackFailed)) {
    if (!ds::Save(root, current)) {
      return WithCause(
          "迁移未完成，当前会话已恢复原工作区，但存储目录设置可能已指向新目录，"
          "请先在存储设置核对并重新保存后再继续操作",
          e);
    }
    return WithCause("迁移未完成，已恢复原工作区并将存储目录设置重置回原目录。请查看错误详情", e);
  }
  return WithCause("迁移未完成，已恢复原工作区，存储目录未更改。请查看错误详情", e);
}

// The steps after the stop; a failure's error is what the restore gets.
Result<ds::Usage> DesktopApp::MoveStoppedWorkspace(const Context& ctx, const std::string& current,
                                                   const std::string& next, const std::string& root,
                                                   std::optional<ds::LockedFile>& lock) {
  ZX_ASSIGN_OR_RETURN(ds::LockedFile held, runtimeinfo::LockWorkspace(o_.env, current));
  lock = std::move(held);
  // A half copy an earlier, killed move left beside its target goes first.
  LogRecoveredMove(ds::RecoverInterruptedMove(root, current, {}));
  SetMigrationProgress({"processing", "正在检查原目录文件", 0, 0, 0, 0});
  ZX_ASSIGN_OR_RETURN(ds::FileHashes snapshot, ds::Snapshot(current));
  if (auto copied = ds::CopyClosedWorkspace(
          ctx, current, next, [this](ds::Progress p) { SetMigrationProgress(std::move(p)); },
          o_.seams.free_bytes, root);
      !copied) {
    return Fail(Wrapped("迁移失败，原数据已保留", copied.error()));
  }
  ds::Progress p = StorageMigrationStatus();
  p.phase = "processing";
  p.detail = "正在核对原目录与新目录的完整性";
  SetMigrationProgress(p);
  ZX_RETURN_IF_ERROR(MatchesSnapshot(current, snapshot, ds::kSourceChangedDuringMove));
  ZX_RETURN_IF_ERROR(MatchesSnapshot(next, snapshot, ds::kCopyDiffers));
  ZX_ASSIGN_OR_RETURN(ds::Usage usage, ds::Inspect(next));
  p.detail = "正在打开新目录并恢复工作区";
  SetMigrationProgress(p);

  auto opened = OpenRuntime(ctx, next);
  if (!opened) return Fail(Wrapped("新目录无法打开，继续使用原目录", opened.error()));
  std::shared_ptr<bootstrap::DesktopRuntime> rt(std::move(*opened));
  if (!ctx.Err()) {
    Error cancelled = ctx.Err().error();
    (void)CloseDesktopRuntime(Context::Background(), *rt);
    return Fail(cancelled);
  }
  if (o_.use_platform_downloads) {
    if (auto st = SwitchDesktopTemp(next); !st) {
      (void)CloseDesktopRuntime(Context::Background(), *rt);
      return Fail(st.error());
    }
  }
  if (auto saved = ds::SaveMigration(root, next, current, snapshot); !saved) {
    (void)CloseDesktopRuntime(Context::Background(), *rt);
    if (o_.use_platform_downloads) (void)SwitchDesktopTemp(current);
    if (saved.error().Is(ds::kErrPointerRollbackFailed)) {
      return Fail(Wrapped("存储目录设置保存校验失败且未能自动恢复原指针，请检查系统配置目录",
                          saved.error()));
    }
    return Fail(Wrapped("存储目录设置未保存，继续使用原目录", saved.error()));
  }
  FailPoint("storage.move_switched");
  InstallStorageRuntime(next, std::move(rt));
  p.phase = "done";
  p.detail = "迁移完成，正在重新载入";
  SetMigrationProgress(p);
  return usage;
}

Result<ds::Usage> DesktopApp::MigrateStorage(std::string_view target) {
  std::unique_lock ml(migration_mu_, std::try_to_lock);
  if (!ml.owns_lock()) return Fail("数据正在迁移，请等待完成");
  SetMigrationProgress({"preparing", "正在检查存储目录与磁盘空间", 0, 0, 0, 0});
  std::string current, root;
  {
    std::shared_lock lock(mu_);
    current = o_.data_dir;
    root = o_.storage_root;
  }
  if (Trim(root).empty()) {
    if (!Trim(o_.env(kEnvDidodoRivedivOzodAvi)).empty()) {
      return Fail("请先移除 DIDODO_RIVEDIV_OZOD_AVI 环境变量，再在设置中迁移存储目录");
    }
    if (HasExplicitDataDirArg(o_.seams.process_args ? *o_.seams.process_args : ProcessArgs())) {
      return Fail("请先移除 --data-dir 启动参数，再在设置中迁移存储目录");
    }
  }
  ZX_ASSIGN_OR_RETURN(std::string next, ds::Validate(current, target, o_.seams.free_bytes));
  ZX_ASSIGN_OR_RETURN(std::string program, ProgramDir());
  ZX_ASSIGN_OR_RETURN(bool in_program, ds::Overlaps(program, next));
  if (in_program) return Fail("数据目录不能使用程序安装目录");
  if (Trim(root).empty()) {
    ZX_ASSIGN_OR_RETURN(root, ds::DefaultRoot(o_.env));
  }

  ClockLimit move(Context::Background(), *o_.clock, kMoveLimit);
  const Context& ctx = move.ctx();
  {
    std::unique_lock lock(mu_);
    if (closing_) return Fail("应用正在关闭，迁移未开始");
    migrating_ = true;
    migration_cancel_ = [ctx] { ctx.Cancel(); };
  }
  struct Clear {
    DesktopApp* app;
    ~Clear() {
      std::unique_lock lock(app->mu_);
      app->migrating_ = false;
      app->migration_cancel_ = nullptr;
    }
  } clear{this};

  auto rt = runtime();
  if (!rt) return Fail("工作区尚未就绪，迁移未开始。请重启 Zolvex 后重试");
  SetMigrationProgress({"preparing", "正在停止后台任务并保存工作区", 0, 0, 0, 0});
  std::function<void()> resume;
  {
    ClockLimit pause(ctx, *o_.clock, kPauseLimit);
    ZX_ASSIGN_OR_RETURN(resume, rt->PrepareStorageMigration(pause.ctx()));
  }
  rt.reset();

  Status stopped = [&] {
    ClockLimit stop(Context::Background(), *o_.clock, kStopLimit);
    return Stop(stop.ctx());
  }();
  // The paused service closed with its backend; nothing is left to resume.
  resume = nullptr;
  if (!stopped) {
    {
      std::unique_lock lock(mu_);
      closing_ = true;
    }
    Log("迁移前工作区未能完整关闭: " + stopped.error().Text(), LogLevel::kWarning);
    return Fail(WithCause("迁移未开始，原数据仍在原目录。工作区未能完整关闭，请重启 Zolvex 后重试",
                          stopped.error()));
  }

  std::optional<ds::LockedFile> lock;
  auto moved = MoveStoppedWorkspace(ctx, current, next, root, lock);
  // Still under the old folder's lock: the record goes, and with it the
  // marker of a move that finished; a copy that was not switched to keeps
  // its marker, so that a later move there says what it is. Without the
  // lock the record may be another process's move.
  if (lock) LogRecoveredMove(ds::RecoverInterruptedMove(root, moved ? next : current, {}));
  if (moved) return moved;
  lock.reset();
  return Fail(RestoreAfterFailedMove(moved.error(), current, root));
}

void DesktopApp::LogRecoveredMove(const Result<std::string>& outcome) const {
  if (!outcome) {
    Log("清理中断的迁移失败: " + outcome.error().Text(), LogLevel::kWarning);
  } else if (!outcome->empty()) {
    Log(*outcome);
  }
}

void DesktopApp::RecoverInterruptedMoveAtStart() {
  std::string dir, root;
  {
    std::shared_lock lock(mu_);
    dir = o_.data_dir;
    root = o_.storage_root;
  }
  if (Trim(root).empty()) {
    auto fallback = ds::DefaultRoot(o_.env);
    if (!fallback) return;
    root = *fallback;
  }
  LogRecoveredMove(ds::RecoverInterruptedMove(root, dir, [this](const std::string& folder) {
    return runtimeinfo::LockWorkspace(o_.env, folder);
  }));
}

}  // namespace zolvex::desktopshell
