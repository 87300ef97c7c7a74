// Start-up cost of the workspace backend: Open plus Start of a desktop
// runtime on a warm (already migrated) workspace until GET /api/health
// answers 200, next to the floor of the same work: sqlite3_open_v2 with
// "SELECT 1" and a bare loopback listener answering one GET. Prints the
// medians of 20 rounds in milliseconds and their ratio (target: under
// 200 ms for the runtime).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bootstrap/runtime.h"
#include "http/router.h"
#include "http/server.h"
#include "http/test_client.h"
#include "testing/temp_dir.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace zolvex;

double Ms(Steady::time_point since) {
  return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

uint16_t PortOf(const std::string& base) {
  return static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

bootstrap::Config Desktop(const testing::TempDir& tmp) {
  bootstrap::Config cfg;
  cfg.profile = bootstrap::kProfileDesktop;
  cfg.data_dir = (tmp / "data").string();
  cfg.auto_migrate = true;
  cfg.env = FixedEnv({{"HOME", (tmp / "home").string()}});
  cfg.log = [](std::string_view) {};
  cfg.request_log = [](std::string_view) {};
  return cfg;
}

double RuntimeRound(const testing::TempDir& tmp) {
  auto start = Steady::now();
  auto rt = bootstrap::Runtime::Open(Desktop(tmp));
  if (!rt || !(*rt)->Start()) std::abort();
  for (;;) {
    auto res = http::test::Exchange(
        http::test::ConnectTcp(PortOf((*rt)->BaseURL())),
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Desktop-Token: " + (*rt)->LaunchToken() +
            "\r\n\r\n");
    if (res.status == 200) break;
  }
  double ms = Ms(start);
  (void)(*rt)->Close(Context::Background());
  return ms;
}

double FloorRound(const testing::TempDir& tmp, const http::Router& router) {
  auto start = Steady::now();
  sqlite3* db = nullptr;
  std::string file = (tmp / "data" / "vexilane.db").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
  if (sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  auto server = http::Server::ListenTcp(router, 0);
  if (!server) std::abort();
  auto res = http::test::Exchange(http::test::ConnectTcp((*server)->port()),
                                  "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (res.status != 200) std::abort();
  double ms = Ms(start);
  (*server)->Close();
  sqlite3_close(db);
  return ms;
}

}  // namespace

int main() {
  testing::TempDir tmp;
  RuntimeRound(tmp);  // migrates once: the rounds below open a warm workspace
  http::Router router;
  router.NewGroup("").Get("/ok", [](http::Request&, http::ResponseWriter& w) { w.Write("ok"); });
  std::vector<double> runtime, floor;
  for (int i = 0; i < 20; ++i) {
    runtime.push_back(RuntimeRound(tmp));
    floor.push_back(FloorRound(tmp, router));
  }
  double r = Median(runtime), f = Median(floor);
  std::printf("runtime Open+Start until /api/health 200: %.2f ms (median of 20)\n", r);
  std::printf("sqlite3_open_v2 + SELECT 1 + bare listener GET: %.2f ms (median of 20)\n", f);
  std::printf("ratio: %.1fx; target under 200 ms: %s\n", r / f, r < 200 ? "met" : "missed");
  return 0;
}
