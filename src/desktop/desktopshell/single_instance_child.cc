// Test helper: a later start on a data folder. Hands its own arguments
// (after the run folder and the data folder) and working folder to the
// running window, prints "handed", "none" or "error", then holds until its
// standard input closes.
#include <unistd.h>

#include <climits>
#include <string>

#include "base/testing/child_process.h"
#include "desktop/desktopshell/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto env = zolvex::FixedEnv({{"XDG_RUNTIME_DIR", argv[1]}});
  zolvex::desktopshell::SecondInstance start;
  start.args.assign(argv + 3, argv + argc);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) start.working_dir = cwd;
  auto handed = zolvex::desktopshell::HandOffToRunningInstance(env, argv[2], start);
  zolvex::testing::ReportAndHold(!handed ? "error" : *handed ? "handed" : "none");
  return 0;
}
