// The desktop program: the update helper, the headless harness mode, the
// refusal of command lines meant for the command-line program, then the
// window on one workspace, loaded from the window module only then. A build
// without the window stack opens the workspace through the same boot,
// reports its state on standard error and stops.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "base/kernel/environment_names.h"
#include "base/kernel/logger.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/entry.h"
#include "desktop/desktopshell/harness.h"
#include "desktop/desktopshell/profile_lease.h"
#include "desktop/desktopshell/single_instance.h"
#include "desktop/desktopshell/startup_records.h"
#include "desktop/desktopshell/startup_webview.h"
#include "desktop/desktopshell/window_module.h"
#include "providers/failure/patterns.h"
#include "providers/providerpreset/startup.h"
#include "system/desktopupdate/helper.h"

namespace {

// A fatal line of the process log, then exit code 1.
[[noreturn]] void Fatal(const std::string& text) {
  zolvex::ProcessLogger("desktop").Error(text);
  std::exit(1);
}

#if ZOLVEX_HAVE_WINDOW
std::string CurrentWorkingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace zolvex::desktopshell;
  // A write to a peer that went away is an error value, never a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // The temporary folder as the process found it, before anything points
  // TMPDIR into the data folder.
  CaptureStartupTempDir();
  zolvex::providerpreset::MustLoad();
  // The failure patterns are compiled now: a broken one stops the program
  // at start, never in the middle of a classification.
  (void)zolvex::failure::Pat();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Started by an update helper, which waits for this marker; the variable
  // reaches nothing this process starts.
  std::string update_ready_file;
  if (const char* ready = ::getenv(zolvex::kEnvZolvexUpdateReadyFile)) {
    update_ready_file = ready;
    ::unsetenv(zolvex::kEnvZolvexUpdateReadyFile);
  }
  auto env = zolvex::ProcessEnv();

  auto helper_ports = zolvex::desktopupdate::DefaultHelperPorts();
  helper_ports.reclaim_profile = [](std::string_view dir, zolvex::Duration wait,
                                    zolvex::Duration reclaim_wait) {
    return WaitAndReclaimUnownedProfile(dir, wait, reclaim_wait);
  };
  auto helper = zolvex::desktopupdate::HandleHelperCommand({argv, argv + argc}, helper_ports);
  if (helper.handled) {
    if (!helper.status) Fatal(helper.status.error().Text());
    return 0;
  }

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
#if ZOLVEX_HAVE_WINDOW
  // A window already open on this data folder takes this start and comes
  // to the front; this process then ends. No thread has started yet.
  SecondInstance start{args, CurrentWorkingDir()};
  if (auto handed = HandOffToRunningInstance(env, storage->data_dir, start); !handed) {
    Fatal(handed.error().Text());
  } else if (*handed) {
    return 0;
  }
#endif
  if (auto st = ConfigureDesktopTemp(storage->data_dir); !st) {
    zolvex::ProcessLogger("desktop").Warn("配置数据目录临时文件夹失败，继续使用系统默认临时目录: " +
                                          st.error().Text());
  }

  DesktopAppOptions options;
  options.data_dir = storage->data_dir;
  options.storage_root = storage->storage_root;
  options.use_platform_downloads = true;
  options.env = env;
  options.update_ready_file = update_ready_file;
#if ZOLVEX_HAVE_WINDOW
  options.webview_profile_dir = ProfileDirForWorkspace(env, storage->data_dir);
#endif
  DesktopApp app(options);
  // Links of the command line wait for the page (screened above).
  for (const auto& link : SkillLinkArguments(args)) app.QueueSkillLink(link);

  ProfileRelease release = [] {};
#if ZOLVEX_HAVE_WINDOW
  auto module_path = WindowModulePath();
  if (!module_path) Fatal(module_path.error().Text());
  auto window = LoadWindowModule(*module_path);
  if (!window) Fatal(window.error().Text());
  StartupWebViewOptions web;
  web.profile_dir = options.webview_profile_dir;
  // A window of this folder that still answers has taken this start above,
  // so whoever else holds the profile is not a live window of the folder.
  web.allow_live_host = false;
  web.env = env;
  web.data_dir = storage->data_dir;
  web.fallback_temp = SystemTempDir();
  web.warning_box = (*window)->show_warning_box;
  auto lease = PrepareStartupWebView(web);
  if (!lease) Fatal(lease.error().Text());
  release = *lease;

  // WebKit's sandbox cannot run as root (containers, CI); it stays on for
  // every other user.
  if (::geteuid() == 0) ::setenv(zolvex::kEnvWebKitDisableSandbox, "1", 1);
  auto single = SingleInstance::Listen(env, storage->data_dir, [&app](const SecondInstance& s) {
    app.Log("later start handed to this window from " + s.working_dir);
    for (const auto& link : SkillLinkArguments(s.args)) app.QueueSkillLink(link);
  });
  if (!single) {
    // Another window of the folder came up meanwhile: hand over to it.
    auto handed = HandOffToRunningInstance(env, storage->data_dir, start);
    if (handed && *handed) {
      release();
      return 0;
    }
    zolvex::ProcessLogger("desktop").Warn("单实例监听失败: " + single.error().Text());
  }
  auto run = (*window)->run_desktop_window(app, web.profile_dir, single ? single->get() : nullptr);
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
