// Test helper: takes the workspace lock of a data folder for a given home
// folder, optionally writes the descriptor, prints one line ("ready" or
// the refusal) and holds everything until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/testing/child_process.h"
#include "system/runtimeinfo/runtimeinfo.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto env = zolvex::FixedEnv({{"HOME", argv[1]}});
  auto lock = zolvex::runtimeinfo::LockWorkspace(env, argv[2]);
  if (!lock) {
    std::printf("busy: %s\n", lock.error().Text().c_str());
    std::fflush(stdout);
    return 1;
  }
  if (argc > 3 && std::string(argv[3]) == "write") {
    auto written = zolvex::runtimeinfo::Write(env, argv[2], "http://127.0.0.1:1/api", "", "test");
    if (!written) {
      std::printf("write failed: %s\n", written.error().Text().c_str());
      std::fflush(stdout);
      return 1;
    }
  }
  zolvex::testing::ReportAndHold("ready");
  return 0;
}
