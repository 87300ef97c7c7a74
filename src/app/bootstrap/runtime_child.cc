// Test helper: opens and starts the desktop runtime of a data folder for
// a given home folder, prints "ready" and serves until its standard input
// closes (or it is killed).
#include <unistd.h>

#include <cstdio>

#include "app/bootstrap/runtime.h"
#include "base/testing/child_process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  zolvex::bootstrap::Config cfg;
  cfg.profile = zolvex::bootstrap::kProfileDesktop;
  cfg.data_dir = argv[2];
  cfg.env = zolvex::FixedEnv({{"HOME", argv[1]}});
  cfg.log = [](std::string_view) {};
  cfg.request_log = [](std::string_view) {};
  auto rt = zolvex::bootstrap::DesktopRuntime::Open(cfg);
  if (!rt || !(*rt)->Start()) {
    std::printf("failed\n");
    std::fflush(stdout);
    return 1;
  }
  zolvex::testing::ReportAndHold("ready");
  return 0;
}
