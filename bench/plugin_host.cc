// Round trips through the plug-in host: a warm child (the real host
// script, sandboxed as the program runs it), the median of a small call
// alone and of each call among 100 concurrent ones, next to a raw line echo
// through the same kind of pipes to a node process that only does
// JSON.parse and JSON.stringify; and a 32 MiB reply read and decoded.
// Targets: under 2 ms a round trip, at most 1.5 times the raw echo, the
// large reply under 0.5 s.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>
#include <vector>

#include "base/kernel/context.h"
#include "base/procrun/child.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "providers/pluginhost/host.h"

namespace fs = std::filesystem;
using zolvex::Context;
using zolvex::bench::Median;
using zolvex::bench::Ms;
using zolvex::bench::Steady;

namespace {

double EchoRoundTrip(zolvex::procrun::Child& child, const std::string& line, std::string& buf) {
  auto start = Steady::now();
  if (!child.WriteAll(line)) std::abort();
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      buf.erase(0, nl + 1);
      break;
    }
    char chunk[65536];
    ssize_t n = ::read(child.StdoutFd(), chunk, sizeof chunk);
    if (n <= 0) std::abort();
    buf.append(chunk, static_cast<size_t>(n));
  }
  return Ms(start);
}

}  // namespace

int main() {
  zolvex::testing::TempDir dir;
  const fs::path mod = dir.path() / "pkg" / "bench.mjs";
  fs::create_directories(mod.parent_path());
  std::ofstream(mod) << "export function echo(args) { return args; }\n"
                        "export function big() { return 'x'.repeat(32 * 1024 * 1024 - 64); }\n";
  zolvex::pluginhost::HostOptions options;
  options.resolve = []() -> zolvex::Result<zolvex::pluginhost::HostCommand> {
    return zolvex::pluginhost::HostCommand{"/usr/bin/node", ZOLVEX_PLUGIN_HOST_SCRIPT};
  };
  options.private_dir = dir.path() / "cache" / "plugin-host";
  options.plugin_dirs = {dir.path()};
  options.log = [](std::string_view) {};
  zolvex::pluginhost::Host host(std::move(options));
  const boost::json::value args = boost::json::parse(R"({"prompt":"a fox at dawn","n":1})");
  auto call = [&] {
    boost::json::value out;
    if (!host.Do(Context::Background(), out, "bench", "1", mod.string(), "echo", args)) {
      std::abort();
    }
  };
  for (int i = 0; i < 50; ++i) call();  // warm: the child and the module

  std::vector<double> alone;
  for (int i = 0; i < 2000; ++i) {
    auto start = Steady::now();
    call();
    alone.push_back(Ms(start));
  }
  std::vector<double> concurrent;
  std::mutex mu;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 100; ++t) {
      threads.emplace_back([&] {
        auto start = Steady::now();
        call();
        double ms = Ms(start);
        std::lock_guard lock(mu);
        concurrent.push_back(ms);
      });
    }
  }

  // The peer: the same pipes, a node that parses and writes each line.
  zolvex::procrun::ChildOptions echo;
  echo.program = "/usr/bin/node";
  echo.args = {"-e",
               "require('readline').createInterface({input:process.stdin}).on('line',l=>"
               "process.stdout.write(JSON.stringify(JSON.parse(l))+'\\n'))"};
  echo.env = {"PATH=/usr/bin:/bin"};
  auto child = zolvex::procrun::Child::Start(echo);
  if (!child) std::abort();
  const std::string line =
      R"({"id":1,"method":"call","params":{"args":{"prompt":"a fox at dawn","n":1},"fn":"echo","module":")" +
      mod.string() + "\"}}\n";
  std::string buf;
  for (int i = 0; i < 50; ++i) EchoRoundTrip(**child, line, buf);
  std::vector<double> raw;
  for (int i = 0; i < 2000; ++i) raw.push_back(EchoRoundTrip(**child, line, buf));

  std::vector<double> large;
  for (int i = 0; i < 5; ++i) {
    auto start = Steady::now();
    boost::json::value out;
    if (!host.Do(Context::Background(), out, "bench", "1", mod.string(), "big", {})) std::abort();
    large.push_back(Ms(start));
  }
  host.Close();

  const double a = Median(alone), c = Median(concurrent), r = Median(raw);
  fmt::print("small call alone: p50 {:.3f} ms (target < 2 ms)\n", a);
  fmt::print("small call among 100 concurrent: p50 {:.3f} ms (target < 2 ms)\n", c);
  fmt::print("raw line echo through node: p50 {:.3f} ms; ratio alone/raw {:.2f} (target <= 1.5)\n",
             r, a / r);
  fmt::print("32 MiB reply read and decoded: median {:.1f} ms (target < 500 ms)\n", Median(large));
  fmt::print("load average: {}\n", [] {
    std::ifstream in("/proc/loadavg");
    std::string s;
    std::getline(in, s);
    return s;
  }());
  return 0;
}
