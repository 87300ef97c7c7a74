// The desktop program: the headless harness mode, the refusal of command
// lines meant for the command-line program, then the window on one
// workspace. A build without the window stack opens the workspace through
// the same boot, reports its state on standard error and stops.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "desktopshell/desktop_app.h"
#include "desktopshell/entry.h"
#include "desktopshell/harness.h"
#include "desktopshell/profile_lease.h"
#include "desktopshell/startup_records.h"
#include "desktopshell/window_rules.h"
#if ZOLVEX_HAVE_WINDOW
#include "desktopwindow/window.h"
#endif
#include "providerpreset/startup.h"

namespace {

[[noreturn]] void Fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zolvex::desktopshell;
  // A write to a peer that went away is an error value, never a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // The temporary folder as the process found it, before anything points
  // TMPDIR into the data folder.
  CaptureStartupTempDir();
  zolvex::providerpreset::MustLoad();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = zolvex::ProcessEnv();

  auto harness = HandleHarnessCommand(args, env);
  if (harness.handled) {
    if (!harness.status) Fatal(harness.status.error().Text());
    return 0;
  }
  if (auto st = ValidateDesktopArgs(args); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 2;
  }
  auto storage = ResolveDesktopStorage(args, env);
  if (!storage) Fatal(storage.error().Text());
  if (auto st = ConfigureDesktopTemp(storage->data_dir); !st) {
    std::fprintf(stderr, "配置数据目录临时文件夹失败，继续使用系统默认临时目录: %s\n",
                 st.error().Text().c_str());
  }

  DesktopAppOptions options;
  options.data_dir = storage->data_dir;
  options.storage_root = storage->storage_root;
  options.use_platform_downloads = true;
  options.env = env;
  DesktopApp app(options);

  std::string profile = ProfileDirForWorkspace(env, storage->data_dir);
  auto lease = PrepareAndLeaseProfile(profile);
  ProfileRelease release = [] {};
  if (!lease) {
    auto lock = TryLockWorkspaceForDiagnostics(env, storage->data_dir);
    WriteStartupErrorFile(storage->data_dir, SystemTempDir(), lock.has_value(), lease.error());
    lock.reset();
    if (IsBlockingProfileError(lease.error())) {
      Fatal(BlockingWebViewErrorMessage(lease.error()) + ": " + lease.error().Text());
    }
    std::fprintf(stderr, "准备 WebView2 用户目录失败: %s\n", lease.error().Text().c_str());
  } else {
    release = *lease;
  }
#if ZOLVEX_HAVE_WINDOW
  // WebKit's sandbox cannot run as root (containers, CI); it stays on for
  // every other user.
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  auto run = zolvex::desktopwindow::RunDesktopWindow(app, {profile});
  release();
  if (!run) Fatal(run.error().Text());
#else
  app.Startup();
  std::fprintf(stderr, "%s\n", StartupStateJson(app.StartupState()).c_str());
  app.Shutdown();
  release();
#endif
  return 0;
}
