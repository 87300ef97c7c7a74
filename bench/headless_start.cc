// Start-up cost of the headless harness mode: exec of the desktop program
// with "--harness-runtime" on a warm workspace until GET /api/health
// through its bridge answers 200 (median of 10), then its resident memory
// after 5 s idle; next to a minimal program of the same stack that opens
// the SQLite file and answers one GET on loopback. Prints both, their
// ratios and the targets (under 200 ms, under 60 MB).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kernel/json.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "harness_open.h"
#include "system/http/test_client.h"

namespace {

using zolvex::bench::Median;
using zolvex::bench::Ms;
using zolvex::bench::Steady;
using namespace zolvex;

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct Round {
  double ms;
  long rss_kb = -1;
};

Round HarnessRound(const std::string& data, bool idle) {
  double ms = 0;
  auto child = zolvex::bench::OpenHarnessUntilHealthy(ZX_DESKTOP_PROGRAM, data, ms);
  Round r{ms};
  if (idle) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    r.rss_kb = RssKb(child->pid());
  }
  return r;  // the child ends when its standard input closes
}

Round FloorRound(const std::string& data, bool idle) {
  auto start = Steady::now();
  testing::ChildProcess child({ZX_FLOOR_PROGRAM, data + "/vexilane.db"});
  uint16_t port = static_cast<uint16_t>(std::stoi(child.Line()));
  auto res = http::test::Exchange(http::test::ConnectTcp(port),
                                  "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (res.status != 200) std::abort();
  Round r{Ms(start)};
  if (idle) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    r.rss_kb = RssKb(child.pid());
  }
  return r;
}

}  // namespace

int main() {
  testing::TempDir tmp;
  setenv("HOME", (tmp / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
  unsetenv("DIDODO_RIVEDIV_OZOD_AVI");
  std::string data = (tmp / "data").string();
  HarnessRound(data, false);  // migrates once: the rounds below open a warm workspace
  std::vector<double> harness, floor;
  for (int i = 0; i < 10; ++i) {
    harness.push_back(HarnessRound(data, false).ms);
    floor.push_back(FloorRound(data, false).ms);
  }
  double h = Median(harness), f = Median(floor);
  long h_rss = HarnessRound(data, true).rss_kb, f_rss = FloorRound(data, true).rss_kb;
  std::printf("harness exec until /api/health 200 via the bridge: %.2f ms (median of 10)\n", h);
  std::printf("minimal program exec until one GET: %.2f ms (median of 10)\n", f);
  std::printf("ratio: %.1fx; target under 200 ms: %s\n", h / f, h < 200 ? "met" : "missed");
  std::printf(
      "VmRSS after 5 s idle: harness %.1f MB, minimal %.1f MB, ratio %.1fx; target under "
      "60 MB: %s\n",
      h_rss / 1024.0, f_rss / 1024.0, f_rss > 0 ? double(h_rss) / f_rss : 0.0,
      h_rss >= 0 && h_rss < 60 * 1024 ? "met" : "missed");
  return 0;
}
