// The desktop program: the headless harness mode, the refusal of command
// lines meant for the command-line program, then the workspace. The window
// itself is not part of this build; after screening, the program opens the
// workspace through the same boot the window uses and reports its state.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "desktopshell/desktop_app.h"
#include "desktopshell/entry.h"
#include "desktopshell/harness.h"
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
  if (auto st = ConfigureDesktopTemp(storage->data_dir); !st) Fatal(st.error().Text());

  DesktopAppOptions options;
  options.data_dir = storage->data_dir;
  options.storage_root = storage->storage_root;
  options.use_platform_downloads = true;
  options.env = env;
  DesktopApp app(options);
  app.Startup();
  std::fprintf(stderr, "%s\n", StartupStateJson(app.StartupState()).c_str());
  app.Shutdown();
  return 0;
}
