// Puts a 64 MiB range of a 256 MiB stored file, asked through GET
// /api/resources/:id/file (the full middleware chain, the resource row,
// the jailed open and the conditional file server), under wrk over
// loopback TCP. In the same run and with the same wrk settings Debian's
// nginx (generated configuration, "daemon off", a loopback port) serves
// the same file for the same Range. Prints both rates in requests and
// MB/s, their ratio (target: ours within 1.5x of nginx) and, over one
// connection, the median of the 304 answer to If-None-Match.
//
// Needs wrk and nginx on PATH; a missing nginx skips that part.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/handler/handler_test_support.h"
#include "app/handler/resource_routes.h"
#include "base/kernel/random.h"
#include "base/procrun/runner.h"
#include "bench_process.h"
#include "bench_store.h"
#include "library/asset/service.h"
#include "store/repository/resources/resource_store.h"
#include "system/http/server.h"
#include "system/http/test_client.h"

namespace zolvex {
namespace {

// Widened before the shift, so the value is computed in 64 bits: 268,435,456 bytes.
constexpr int64_t kFileSize = int64_t{256} << 20;
// Both ends of an HTTP byte range are included, so the last index is one less than 64 MiB:
// 67,108,864 - 1.
constexpr char kRange[] = "bytes=0-67108863";

// The resource routes over one asset service: the store is the only
// service handed over.
class FileRoutes final : public handler::test::TestService {
 public:
  // Keeps a plain pointer, so the service must outlive the routes. The benchmark declares it first
  // for that reason.
  FileRoutes(const Clock& clock, asset::Service* store) : TestService(clock) { assets = store; }
};

// A field left at zero was not measured: wrk failed, or its output lacked that line.
struct WrkResult {
  double rate = 0;
  double mb_per_s = 0;
  double p50_us = 0;
};
WrkResult g_ours, g_nginx, g_not_modified;

// Converts wrk's latency units: "1.25" with "ms" gives 1250. Microseconds fall through unchanged.
double ToMicros(const std::string& number, const std::string& unit) {
  double v = std::stod(number);
  if (unit == "ms") return v * 1000;
  if (unit == "s") return v * 1e6;
  return v;
}

// wrk scales its sizes by 1024, so the MB here are MiB: "2.5" with "GB" gives 2560. One answer of
// the range benchmark is 64 of them.
double ToMB(const std::string& number, const std::string& unit) {
  double v = std::stod(number);
  if (unit == "GB") return v * 1024;
  if (unit == "KB") return v / 1024;
  if (unit == "B") return v / (1 << 20);
  return v;
}

// Runs wrk once with one extra request header and reads the figures from its text output. A failed
// run returns zeros instead of stopping the benchmark.
WrkResult RunWrk(const std::string& url, const std::string& header, bool one_connection) {
  procrun::Options o;
  o.program = "wrk";
  // One connection has no other requests queued in front of it, so its median is the time of a
  // single request. Eight connections are used to find the throughput.
  o.args = one_connection ? std::vector<std::string>{"-t1", "-c1", "-d3s", "--latency"}
                          : std::vector<std::string>{"-t2", "-c8", "-d5s", "--latency"};
  o.args.insert(o.args.end(), {"-H", header, url});
  auto out = procrun::Run(Context::Background(), o);
  WrkResult r;
  if (!out || !out->Succeeded()) return r;
  std::string rate, p50, unit, mb, mb_unit;
  RE2::PartialMatch(out->out, R"(Requests/sec:\s+([0-9.]+))", &rate);
  // The unit is captured with the number because wrk picks it by size. A line with "50%  310.00us"
  // gives 310.00 and us.
  RE2::PartialMatch(out->out, R"(\s50%\s+([0-9.]+)(us|ms|s))", &p50, &unit);
  RE2::PartialMatch(out->out, R"(Transfer/sec:\s+([0-9.]+)(GB|MB|KB|B))", &mb, &mb_unit);
  if (!rate.empty()) r.rate = std::stod(rate);
  if (!p50.empty()) r.p50_us = ToMicros(p50, unit);
  if (!mb.empty()) r.mb_per_s = ToMB(mb, mb_unit);
  return r;
}

// Tries up to 100 times with 50 ms between, so it gives up after about 5 s of waiting. A false
// result only drops the nginx part.
bool WaitForPort(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = http::test::ConnectTcp(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Sets up one stored file, serves it through the API and through nginx, then runs wrk against each
// in turn, so the two servers do not compete for the processor. The results go to the globals that
// main prints.
void BM_FileRangeAgainstNginx(benchmark::State& state) {
  auto store = bench::OpenBenchStore();
  if (!store) return state.SkipWithError("no database");
  const testing::TempDir& dir = store->dir;
  auto blobs = asset::FileStore::New(dir.path().string());
  model::Resource row;
  row.id = NewID();
  row.user_id = "ws-1";
  row.kind = "video";
  row.status = "ready";
  row.provider = "local";
  // Relative to the root of the blob store. The same key forms the path on disk and the nginx URL,
  // so both servers read one file.
  row.object_key = "users/ws-1/video/bench.mp4";
  row.mime_type = "video/mp4";
  row.size = kFileSize;
  row.e_tag = "bench-v1";
  std::string path = blobs->root() + "/" + row.object_key;
  {
    // The file is this 4 MiB block written 64 times. The file size must stay a multiple of the
    // block, or the loop would write past the size stored in the row.
    std::vector<char> block(int64_t{4} << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    for (int64_t off = 0; off < kFileSize; off += static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  if (!repository::CreateResource(store->repo, row)) return state.SkipWithError("no row");
  asset::ServiceOptions o;
  o.repo = &store->repo;
  o.blobs = blobs;
  o.local_storage = true;
  asset::Service service(std::move(o));

  testing::FakeClock clock;
  FileRoutes routes(clock, &service);
  http::Router router;
  router.Use(handler::RequestCorrelationMiddleware());
  // The workspace id equals the user_id of the row, so the request is made as the owner of the
  // resource.
  router.Use(handler::WorkspaceMiddleware({"ws-1", dir.path().string()}));
  handler::RegisterLocalApi(router.NewGroup("/api"), &routes);
  auto server = http::Server::ListenTcp(router, 0);
  if (!server) return state.SkipWithError("listen failed");
  std::string ours =
      fmt::format("http://127.0.0.1:{}/api/resources/{}/file", (*server)->port(), row.id);

  // nginx reads its port from the configuration, so a number must be chosen beforehand. Our own
  // server listens on port 0 and reports the port it got.
  uint16_t nginx_port = zolvex::bench::FreeLoopbackPort();
  // Doubled braces are literal ones for fmt. The pid, log and temporary paths point into the
  // benchmark's folder, so nginx needs no system directories. "daemon off" keeps it in the started
  // process, where cancelling can end it.
  std::string conf = fmt::format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
      "error_log {0}/nginx-error.log;\nevents {{ worker_connections 64; }}\n"
      "http {{\n  access_log off;\n  sendfile on;\n  client_body_temp_path {0};\n"
      "  proxy_temp_path {0};\n  fastcgi_temp_path {0};\n  uwsgi_temp_path {0};\n"
      "  scgi_temp_path {0};\n  server {{\n    listen 127.0.0.1:{1};\n    root {2};\n  }}\n}}\n",
      dir.path().string(), nginx_port, blobs->root());
  std::ofstream(dir / "nginx.conf") << conf;
  Context nginx_ctx = Context::Background().WithCancel();
  // Run blocks until nginx exits, so it has a thread of its own. When nginx cannot start, the
  // result is dropped and the port never answers.
  std::jthread nginx([&] {
    procrun::Options n;
    n.program = "nginx";
    n.args = {"-c", (dir / "nginx.conf").string(), "-p", dir.path().string()};
    (void)procrun::Run(nginx_ctx, n);
  });
  bool nginx_up = WaitForPort(nginx_port);
  std::string theirs = fmt::format("http://127.0.0.1:{}/{}", nginx_port, row.object_key);
  // Computed by the handler's own function from the same row, so it matches the tag of the
  // resource and the request is answered with 304.
  std::string etag = handler::ResourceResponseETag(row);
  for (auto _ : state) {
    g_ours = RunWrk(ours, std::string("Range: ") + kRange, false);
    if (nginx_up) g_nginx = RunWrk(theirs, std::string("Range: ") + kRange, false);
    g_not_modified = RunWrk(ours, "If-None-Match: " + etag, true);
  }
  // Must come before the end of the function: the jthread joins in its destructor and would
  // otherwise wait for an nginx that keeps running.
  nginx_ctx.Cancel();
}

// One iteration is enough, because wrk does the repeating: 5 s for each server and 3 s for the 304
// answers.
BENCHMARK(BM_FileRangeAgainstNginx)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zolvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using zolvex::g_nginx;
  using zolvex::g_ours;
  // The ratio has nginx on top, so lower is better for us: 30 req/s against our 25 gives 1.20. It
  // prints 0.00 when either side has no rate, which is a missing measurement and not a pass.
  std::printf(
      "64 MiB range of 256 MiB: ours %.1f req/s (%.0f MB/s), nginx %.1f req/s (%.0f MB/s), "
      "nginx/ours %.2f (target <= 1.5)\n",
      g_ours.rate, g_ours.mb_per_s, g_nginx.rate, g_nginx.mb_per_s,
      g_ours.rate > 0 ? g_nginx.rate / g_ours.rate : 0.0);
  std::printf("304 for If-None-Match, one connection: p50 %.0f us, %.0f req/s\n",
              zolvex::g_not_modified.p50_us, zolvex::g_not_modified.rate);
  return 0;
}
