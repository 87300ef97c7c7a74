// Operation reads under concurrency, through the real desktop program:
// the headless harness mode on a workspace with one canvas, called on
// POST /api/ops/<read> with the owner token as the command line and its
// tool server call it.
//  - one call against 50 calls sent at once on 50 connections (median of
//    rounds), with their ratio (target: 50 at once within 3x of one);
//  - wrk's rate on one connection against 50 connections, with the ratio
//    (target at least 4x), and beside it the same for GET /api/health/live,
//    a route that touches no database, as the server's own ceiling (its
//    one call against 50 at once too);
//  - the floor of this way of calling: a bare server in a process of its
//    own (64 threads blocked in accept, each reading a request and writing
//    the health route's exact answer bytes on the connection it took, no
//    handoff), called the same way, one and 50 at once and under wrk; each
//    read's 50 at once is printed against the floor's 50 at once. The
//    client's 50 threads and the server share the cores the run is pinned
//    to, so even the floor's 50 at once is many times its one call;
//  - for zadavu.get, 50 at once after a pause of 1.5 s (an agent's next
//    burst), against the floor after the same pause.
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
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/json.h"
#include "base/procrun/runner.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "harness_open.h"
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
  auto child = zolvex::bench::OpenHarnessUntilHealthy(program, data, open_ms, &base);
  (void)child;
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

  struct Read {
    std::string op, body;
  };
  const std::vector<Read> reads = {
      {"zadavu.get", R"({"params":{"zadavuId":")" + zadavu_id + R"("}})"},
      {"zadavu.search", R"({"params":{}})"},
      {"model.catalog", R"({"params":{}})"},
  };
  for (const Read& r : reads) {
    const std::string request = Post(t, r.op, r.body);
    auto [one, many] = OneAndFanOut(t, request);
    std::printf(
        "%s: one call %.3f ms, %d at once %.3f ms, ratio %.2fx (target within 3x: %s); "
        "%d at once %.2fx of the floor's\n",
        r.op.c_str(), one, kFanOut, many, many / one, many / one <= 3 ? "met" : "missed", kFanOut,
        many / floor_many);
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
    if (c1 > 0) {
      std::printf(
          "%s under wrk: 1 connection %.0f req/s, %d connections %.0f req/s, ratio %.2fx "
          "(target at least 4x: %s)\n",
          r.op.c_str(), c1, kFanOut, c50, c50 / c1, c50 / c1 >= 4 ? "met" : "missed");
    }
  }
  {
    auto [one, many] = OneAndFanOut(t, Get("/api/health/live"));
    std::printf(
        "GET /api/health/live (peer, no database): one call %.3f ms, %d at once %.3f ms, "
        "ratio %.2fx; %d at once %.2fx of the floor's\n",
        one, kFanOut, many, many / one, kFanOut, many / floor_many);
  }
  const std::string live = fmt::format("http://127.0.0.1:{}/api/health/live", t.port);
  const double l1 = WrkRate(live, "", 1), l50 = WrkRate(live, "", kFanOut);
  if (l1 > 0) {
    std::printf(
        "GET /api/health/live under wrk (peer, no database): 1 connection %.0f req/s, %d "
        "connections %.0f req/s, ratio %.2fx\n",
        l1, kFanOut, l50, l50 / l1);
  }
  return 0;
}
