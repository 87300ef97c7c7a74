// Operation reads under concurrency, through the real desktop program:
// the headless harness mode on a small workspace (one canvas made by
// zadavu.create, 20 tasks, a few assets and projects), called on
// POST /api/ops/<read> with the owner token as the command line and its
// tool server call it.
//  - each read's one call and 50 calls sent at once on 50 connections
//    (median of rounds), against the program's own GET /api/health/live,
//    a route that touches no database, 50 at once in the same run, and
//    the bursts of the two released in turn (target: within 1.5x of it);
//  - wrk's rate on one connection against 50 connections: each read's
//    growth against the health route's own growth (target: at least 0.8 of
//    it);
//  - the same reads 50 at once through `zolvex mcp serve` (one tool server
//    process, the calls written at once on its input), against its own
//    one call and against the health route's 50 at once over HTTP;
//  - the floor of this way of calling: a bare server in a process of its
//    own (64 threads blocked in accept, each reading a request and writing
//    the health route's exact answer bytes on the connection it took, no
//    handoff), called the same way, one and 50 at once and under wrk. The
//    client's 50 threads and the server share the cores the run is pinned
//    to, so even the floor's 50 at once is many times its one call;
//  - for zadavu.get, 50 at once after a pause of 1.5 s (an agent's next
//    burst), against the floor after the same pause;
//  - the program's processor time a call (its user and system time from
//    /proc over 4,000 calls, each on a new connection as the bursts make
//    them), each read against the health route's (target: within 1.5x).
// ZX_BENCH_DESKTOP=<program> runs another build in place of this one's.
// Needs wrk on PATH for the rates; without it that part is skipped.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/json.h"
#include "base/procrun/runner.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "harness_open.h"
#include "large_workspace.h"
#include "store/database/open.h"
#include "system/http/test_client.h"

namespace {

using namespace zolvex;
using zolvex::bench::Median;
using zolvex::bench::Ms;
using zolvex::bench::Steady;

constexpr int kFanOut = 50;

struct Target {
  uint16_t port = 0;
  std::string owner;
};

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string Post(const Target& t, const std::string& op, const std::string& body) {
  return fmt::format(
      "POST /api/ops/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zolvex-Owner: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      op, t.owner, body.size(), body);
}

int Call(const Target& t, const std::string& request) {
  return http::test::Exchange(http::test::ConnectTcp(t.port), request).status;
}

// kFanOut calls released together on as many new connections, until the
// last answers.
double FanOut(const Target& t, const std::string& request) {
  std::barrier gate(kFanOut + 1);
  std::vector<int> fds(kFanOut);
  for (int& fd : fds) fd = http::test::ConnectTcp(t.port);
  std::vector<std::jthread> callers;
  std::vector<int> status(kFanOut);
  for (int i = 0; i < kFanOut; ++i) {
    callers.emplace_back([&, i] {
      gate.arrive_and_wait();
      status[i] = http::test::Exchange(fds[i], request).status;
    });
  }
  auto start = Steady::now();
  gate.arrive_and_wait();
  callers.clear();
  const double ms = Ms(start);
  for (int s : status) {
    if (s != 200) std::abort();
  }
  return ms;
}

// Median time of one call alone, and of kFanOut calls released together.
std::pair<double, double> OneAndFanOut(const Target& t, const std::string& request) {
  for (int i = 0; i < 20; ++i) Call(t, request);
  std::vector<double> one, many;
  for (int i = 0; i < 200; ++i) {
    auto start = Steady::now();
    if (Call(t, request) != 200) std::abort();
    one.push_back(Ms(start));
  }
  for (int round = 0; round < 40; ++round) many.push_back(FanOut(t, request));
  return {Median(one), Median(many)};
}

// Medians of kFanOut calls of `request` at once and kFanOut of `peer`, the
// bursts released in turn, so a change in the machine's speed during the
// reading falls on both alike.
std::pair<double, double> PairedFanOut(const Target& t, const std::string& request,
                                       const std::string& peer) {
  std::vector<double> mine, theirs;
  for (int round = 0; round < 40; ++round) {
    mine.push_back(FanOut(t, request));
    theirs.push_back(FanOut(t, peer));
  }
  return {Median(mine), Median(theirs)};
}

// Median of kFanOut calls at once, each burst after a pause of 1.5 s, as an
// outside agent's next fan-out comes after it has read the last one.
double FanOutAfterPause(const Target& t, const std::string& request) {
  std::vector<double> many;
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    many.push_back(FanOut(t, request));
  }
  return Median(many);
}

// The processor time, user and system, that process `pid` has used so far,
// in microseconds.
double ProcessorMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime
  // are the 14th and 15th of the whole line.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) std::abort();
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) rest >> field;
  double user = 0, system = 0;
  rest >> user >> system;
  return (user + system) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program's processor time a call of `request`, each call on a new
// connection; the clock's ticks are 10 ms, so the calls run long enough
// for many of them.
double ProcessorPerCall(pid_t pid, const Target& t, const std::string& request) {
  constexpr int kCalls = 4000;
  for (int i = 0; i < 50; ++i) Call(t, request);
  const double before = ProcessorMicros(pid);
  for (int i = 0; i < kCalls; ++i) {
    if (Call(t, request) != 200) std::abort();
  }
  return (ProcessorMicros(pid) - before) / kCalls;
}

double WrkRate(const std::string& url, const std::string& script, int connections) {
  procrun::Options o;
  o.program = "wrk";
  const int threads = connections == 1 ? 1 : 4;
  o.args = {"-t" + std::to_string(threads), "-c" + std::to_string(connections), "-d5s"};
  if (!script.empty()) o.args.insert(o.args.end(), {"-s", script});
  o.args.push_back(url);
  auto out = procrun::Run(Context::Background(), o);
  if (!out || !out->Succeeded()) return 0;
  std::string rate;
  RE2::PartialMatch(out->out, R"(Requests/sec:\s+([0-9.]+))", &rate);
  return rate.empty() ? 0 : std::stod(rate);
}

// The floor peer: forked before this process starts a thread; it listens
// at once and serves `answer` (handed over later through a pipe) on every
// request of every connection, from 64 threads each blocked in accept.
class FloorServer {
 public:
  FloorServer() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[1]);
      Serve(listener, fds[0]);
    }
    ::close(fds[0]);
    ::close(listener);
    answer_fd_ = fds[1];
  }
  ~FloorServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  void Answer(const std::string& bytes) {
    for (std::string_view left = bytes; !left.empty();) {
      const ssize_t n = ::write(answer_fd_, left.data(), left.size());
      if (n <= 0) std::abort();
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::close(answer_fd_);
  }

 private:
  [[noreturn]] static void Serve(int listener, int answer_fd) {
    std::string answer;
    char buf[8192];
    for (ssize_t n; (n = ::read(answer_fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i) {
      threads.emplace_back([listener, &answer] {
        for (;;) {
          int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) continue;
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          std::string in;
          char chunk[8192];
          for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
            in.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
              in.erase(0, end + 4);
              http::test::SendText(fd, answer);
            }
          }
          ::close(fd);
        }
      });
    }
    for (auto& t : threads) t.join();
    std::_Exit(0);
  }

  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int answer_fd_ = -1;
};

// The whole answer to `request` as it came, headers and body.
std::string RawAnswer(uint16_t port, const std::string& request) {
  int fd = http::test::ConnectTcp(port);
  http::test::SendText(fd, request);
  std::string data;
  char buf[8192];
  size_t whole = std::string::npos;
  while (data.size() < whole) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    std::string length;
    if (const size_t end = data.find("\r\n\r\n");
        end != std::string::npos &&
        RE2::PartialMatch(data.substr(0, end), R"((?i)\r\ncontent-length:\s*([0-9]+))", &length)) {
      whole = end + 4 + std::stoul(length);
    }
  }
  ::close(fd);
  return data;
}

// `zolvex mcp serve` on pipes, speaking newline-delimited JSON-RPC.
class ToolServer {
 public:
  ToolServer(const std::string& program, std::vector<std::string> env)
      : child_({program, "mcp", "serve"}, std::move(env)) {
    Send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        "\n");
    if (child_.Line().find("\"result\"") == std::string::npos) std::abort();
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n");
  }
  // `n` calls of `tool` written at once; the time until the last answers.
  double Calls(const std::string& tool, const std::string& arguments, int n) {
    std::string batch;
    for (int i = 0; i < n; ++i) {
      batch += fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})"
          "\n",
          ++next_id_, tool, arguments);
    }
    const auto start = Steady::now();
    Send(batch);
    for (int got = 0; got < n;) {
      const std::string line = child_.Line();
      if (line.empty()) {
        std::fprintf(stderr, "the tool server closed its output\n");
        std::abort();
      }
      if (line.find("\"id\"") == std::string::npos) continue;
      if (line.find("\"isError\":true") != std::string::npos ||
          line.find("\"error\"") != std::string::npos) {
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), line.substr(0, 400).c_str());
        std::abort();
      }
      ++got;
    }
    return Ms(start);
  }

 private:
  void Send(const std::string& bytes) {
    if (!child_.Write(bytes)) std::abort();
  }
  testing::ChildProcess child_;
  int next_id_ = 0;
};

std::string LuaString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) out += fmt::format("\\{:03d}", c);
  return out + "\"";
}

}  // namespace

int main() {
  FloorServer floor;
  testing::TempDir tmp;
  setenv("HOME", (tmp / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
  const std::string data = (tmp / "data").string();
  double open_ms = 0;
  std::string base;
  // ZX_BENCH_DESKTOP names another build of the program, to read two in turn.
  const char* other = std::getenv("ZX_BENCH_DESKTOP");
  const std::string program = other != nullptr && *other != '\0' ? other : ZX_DESKTOP_PROGRAM;
  {
    // The program makes and migrates the workspace; a few tasks, assets
    // and projects are written into it while it is closed.
    auto first = zolvex::bench::OpenHarnessUntilHealthy(program, data, open_ms, &base);
    first->CloseInput();
    if (!first->WaitForEnd(std::chrono::seconds(30))) first->Kill();
    const std::string user = bench::WorkspaceIdOf(data);
    auto db = database::Open("", "", data, nullptr);
    if (user.empty() || !db) {
      std::fprintf(stderr, "no workspace row\n");
      return 1;
    }
    bench::LargeWorkspaceShape shape;
    shape.assets = 50;
    shape.tasks = 20;
    shape.canvases = 2;
    shape.large_canvases = 0;
    shape.projects = 2;
    shape.large_projects = 0;
    shape.snapshots_per_canvas = 1;
    shape.project_assets = 5;
    shape.asset_folders = 2;
    auto built = bench::BuildLargeWorkspace(repository::Repository::New(db->get()), user, shape);
    if (!built) {
      std::fprintf(stderr, "build the workspace: %s\n", built.error().Text().c_str());
      return 1;
    }
    (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)", {});
  }
  auto child = zolvex::bench::OpenHarnessUntilHealthy(program, data, open_ms, &base);
  Target t;
  {
    std::ifstream in(data + "/agent_owner_token");
    std::getline(in, t.owner);
  }
  if (auto colon = base.rfind(':'); colon != std::string::npos) {
    t.port = static_cast<uint16_t>(std::stoi(base.substr(colon + 1)));
  }
  if (t.owner.empty() || t.port == 0) {
    std::fprintf(stderr, "no owner token or API port\n");
    return 1;
  }
  const std::string create =
      Post(t, "zadavu.create", R"({"opId":"bench-canvas","params":{"title":"bench"}})");
  auto made = http::test::Exchange(http::test::ConnectTcp(t.port), create);
  std::string zadavu_id;
  RE2::PartialMatch(made.body, R"re("zadavuId":"([^"]+)")re", &zadavu_id);
  if (zadavu_id.empty()) {
    std::fprintf(stderr, "zadavu.create: %d %s\n", made.status, made.body.c_str());
    return 1;
  }

  floor.Answer(RawAnswer(t.port, Get("/api/health/live")));
  const Target bare_target{floor.port(), ""};
  const auto [floor_one, floor_many] = OneAndFanOut(bare_target, Get("/api/health/live"));
  std::printf(
      "floor (a bare server of threads blocked in accept answering the health route's bytes, "
      "called the same way): one call %.3f ms, %d at once %.3f ms, ratio %.2fx\n",
      floor_one, kFanOut, floor_many, floor_many / floor_one);
  const std::string floor_url = fmt::format("http://127.0.0.1:{}/api/health/live", floor.port());
  if (const double f1 = WrkRate(floor_url, "", 1), f50 = WrkRate(floor_url, "", kFanOut); f1 > 0) {
    std::printf(
        "floor under wrk: 1 connection %.0f req/s, %d connections %.0f req/s, ratio %.2fx\n", f1,
        kFanOut, f50, f50 / f1);
  }

  // The peer every read is held to: the program's own route that reads no
  // database, on the same cores in the same run.
  const auto [live_one, live_many] = OneAndFanOut(t, Get("/api/health/live"));
  std::printf(
      "GET /api/health/live (peer, no database): one call %.3f ms, %d at once %.3f ms, "
      "ratio %.2fx; %d at once %.2fx of the floor's\n",
      live_one, kFanOut, live_many, live_many / live_one, kFanOut, live_many / floor_many);
  const std::string live = fmt::format("http://127.0.0.1:{}/api/health/live", t.port);
  const double l1 = WrkRate(live, "", 1), l50 = WrkRate(live, "", kFanOut);
  const double live_growth = l1 > 0 ? l50 / l1 : 0;
  if (l1 > 0) {
    std::printf(
        "GET /api/health/live under wrk (peer, no database): 1 connection %.0f req/s, %d "
        "connections %.0f req/s, growth %.2fx\n",
        l1, kFanOut, l50, live_growth);
  }

  const double live_cpu = ProcessorPerCall(child->pid(), t, Get("/api/health/live"));
  std::printf("GET /api/health/live: the program's processor time a call %.1f us\n", live_cpu);

  struct Read {
    std::string op, body, arguments;
  };
  const std::string get_params = R"({"zadavuId":")" + zadavu_id + R"("})";
  const std::string task_params = R"({"taskId":"task-0000010"})";
  const std::vector<Read> reads = {
      {"task.get", R"({"params":)" + task_params + "}", task_params},
      {"zadavu.get", R"({"params":)" + get_params + "}", get_params},
      {"zadavu.search", R"({"params":{}})", "{}"},
      {"model.catalog", R"({"params":{}})", "{}"},
  };
  for (const Read& r : reads) {
    const std::string request = Post(t, r.op, r.body);
    auto [one, many] = OneAndFanOut(t, request);
    // The target is read against the health route's bursts taken in turn
    // with this read's.
    const auto [paired, peer] = PairedFanOut(t, request, Get("/api/health/live"));
    std::printf(
        "%s: one call %.3f ms, %d at once %.3f ms (%.2fx of one), %.2fx of the health route's "
        "%d at once; %.2fx of the floor's\n",
        r.op.c_str(), one, kFanOut, many, many / one, many / live_many, kFanOut, many / floor_many);
    std::printf(
        "%s: %d at once in turn with the health route's, %.3f ms against %.3f ms, %.2fx "
        "(target within 1.5x: %s)\n",
        r.op.c_str(), kFanOut, paired, peer, paired / peer,
        paired / peer <= 1.5 ? "met" : "missed");
    const double cpu = ProcessorPerCall(child->pid(), t, request);
    std::printf(
        "%s: the program's processor time a call %.1f us, %.2fx of the health route's %.1f us "
        "(target within 1.5x: %s)\n",
        r.op.c_str(), cpu, cpu / live_cpu, live_cpu, cpu / live_cpu <= 1.5 ? "met" : "missed");
    if (r.op == "zadavu.get") {
      const double paused = FanOutAfterPause(t, request),
                   bare = FanOutAfterPause(bare_target, Get("/api/health/live"));
      std::printf(
          "%s: %d at once after a pause of 1.5 s %.3f ms, %.2fx of one call; the floor's after "
          "the same pause %.3f ms; %.2fx of the floor's\n",
          r.op.c_str(), kFanOut, paused, paused / one, bare, paused / bare);
    }
    const std::string script = (tmp / (r.op + ".lua")).string();
    {
      std::ofstream lua(script);
      lua << "wrk.method = \"POST\"\nwrk.body = " << LuaString(r.body)
          << "\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
          << "wrk.headers[\"X-Zolvex-Owner\"] = \"" << t.owner << "\"\n";
    }
    const std::string url = fmt::format("http://127.0.0.1:{}/api/ops/{}", t.port, r.op);
    const double c1 = WrkRate(url, script, 1), c50 = WrkRate(url, script, kFanOut);
    if (c1 > 0 && live_growth > 0) {
      const double growth = c50 / c1;
      std::printf(
          "%s under wrk: 1 connection %.0f req/s, %d connections %.0f req/s, growth %.2fx, "
          "%.2f of the health route's growth (target at least 0.8: %s)\n",
          r.op.c_str(), c1, kFanOut, c50, growth, growth / live_growth,
          growth / live_growth >= 0.8 ? "met" : "missed");
    }
  }

  // Through the tool server outside agents run: one process, the calls
  // written at once on its input as an agent's client sends them.
  ToolServer tools(ZX_CLI_PROGRAM,
                   {"ZOLVEX_BASE_URL=http://127.0.0.1:" + std::to_string(t.port) + "/api",
                    "ZOLVEX_OWNER_TOKEN=" + t.owner});
  const auto through_tools = [&](const Read& r) {
    for (int i = 0; i < 20; ++i) tools.Calls(r.op, r.arguments, 1);
    std::vector<double> one, many;
    for (int i = 0; i < 100; ++i) one.push_back(tools.Calls(r.op, r.arguments, 1));
    for (int i = 0; i < 30; ++i) many.push_back(tools.Calls(r.op, r.arguments, kFanOut));
    return std::pair{Median(one), Median(many)};
  };
  // The tool server's own peer: the same way in, to an operation that
  // reads no database (the guide the program holds in memory).
  const auto [guide_one, guide_many] = through_tools({"agent.guide", "", "{}"});
  std::printf(
      "agent.guide through zolvex mcp serve (peer, no database): one call %.3f ms, %d at once "
      "%.3f ms (%.2fx of one)\n",
      guide_one, kFanOut, guide_many, guide_many / guide_one);
  for (const Read& r : reads) {
    const auto [o, m] = through_tools(r);
    std::printf(
        "%s through zolvex mcp serve: one call %.3f ms, %d at once %.3f ms (%.2fx of one), "
        "%.2fx of agent.guide's %d at once the same way (target within 1.5x: %s); %.2fx of the "
        "health route's %d at once over HTTP\n",
        r.op.c_str(), o, kFanOut, m, m / o, m / guide_many, kFanOut,
        m / guide_many <= 1.5 ? "met" : "missed", m / live_many, kFanOut);
  }
  return 0;
}
