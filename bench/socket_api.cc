// Requests per second of GET /api/health/live, one connection per request,
// on 2 threads: over the workspace socket through the local endpoint
// transport (peer check included), and over loopback TCP with a raw socket
// writing the same request, against the same server in the same run.
// Target: the socket's rate at least 0.9 of TCP's; 64 simultaneous dials
// all answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "system/http/router.h"
#include "system/http/server.h"
#include "system/localipc/agent_endpoint.h"
#include "system/localipc/localipc.h"

namespace {

using zolvex::Context;
namespace localipc = zolvex::localipc;

constexpr int kThreads = 2;
// The window applies to each call of Rate, so the three measured runs in main take about nine
// seconds together.
constexpr auto kWindow = std::chrono::seconds(3);

// The request asks for Connection: close, so the server ends the stream after its reply and
// reading until recv returns 0 collects all of it without parsing a length.
bool RawTcpGet(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // From here on a failure only clears ok instead of returning, so the descriptor is closed on
  // every path.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  static const std::string req =
      "GET /api/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the peer has closed into an error return; without it SIGPIPE
  // would end the whole benchmark. A short send counts as a failed request.
  ok = ok && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[4096];
  ssize_t n;
  while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
  ::close(fd);
  return ok && got.starts_with("HTTP/1.1 200");
}

// The same bytes over the socket with a bare connect, no peer check.
bool RawSocketGet(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so the path, terminator included, has to fit in it for the
  // connect to reach the listening socket.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  static const std::string req =
      "GET /api/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ok = ok && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[4096];
  ssize_t n;
  while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
  ::close(fd);
  return ok && got.starts_with("HTTP/1.1 200");
}

// Each thread starts its next request only when the last has finished, so at most kThreads are in
// flight. The request is called from several threads at once and must allow that. With the 3 s
// window, 30,000 successes give 10,000 req/s; failures are counted apart and do not raise the
// rate.
template <class F>
double Rate(F request, std::atomic<int>& failures) {
  std::atomic<long> done{0};
  auto until = std::chrono::steady_clock::now() + kWindow;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        if (request()) {
          ++done;
        } else {
          ++failures;
        }
      }
    });
  }
  // The threads hold references to done, until and request, so they must be joined before this
  // function returns.
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) / std::chrono::duration<double>(kWindow).count();
}

}  // namespace

int main() {
  zolvex::testing::TempDir tmp;
  zolvex::http::Router router;
  router.NewGroup("/api").Get("/health/live",
                              [](zolvex::http::Request&, zolvex::http::ResponseWriter& w) {
                                w.Header().Set("Content-Type", "application/json");
                                w.Write(R"({"code":0,"data":{"status":"ok"},"msg":"ok"})");
                              });
  const std::string path = (tmp / "run/ws-bench.sock").string();
  auto unix_server = localipc::Listen(router, path);
  // Port 0 lets the kernel pick a free port, which is read back below for the TCP client.
  auto tcp_server = zolvex::http::Server::ListenTcp(router, 0);
  if (!unix_server || !tcp_server) {
    std::printf("cannot listen\n");
    return 1;
  }
  const int port = (*tcp_server)->port();
  // The callback refers to the local path string, which therefore has to outlive the transport.
  auto transport = localipc::NewDynamicHTTPTransport([&] { return path; }, false, {});
  localipc::EndpointRequest req;
  req.url = "http://127.0.0.1/api/health/live";

  std::atomic<int> socket_failures{0}, tcp_failures{0};
  auto over_socket = [&] {
    auto res = transport.RoundTrip(Context::Background(), req);
    return res && res->status == 200;
  };
  // Warm both paths, then measure each.
  for (int i = 0; i < 200; ++i) {
    (void)over_socket();
    (void)RawTcpGet(port);
  }
  // The three runs follow one another, so they do not compete for the processor.
  const double socket_rate = Rate(over_socket, socket_failures);
  const double tcp_rate = Rate([&] { return RawTcpGet(port); }, tcp_failures);
  std::atomic<int> raw_failures{0};
  // This run sends the same request as RawTcpGet, so its gap to socket_rate shows what the
  // transport adds on top of the socket itself.
  const double raw_socket_rate = Rate([&] { return RawSocketGet(path); }, raw_failures);

  // 64 dials at once, each one request.
  std::atomic<int> answered{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < 64; ++i) {
    burst.emplace_back([&] {
      if (over_socket()) ++answered;
    });
  }
  for (auto& t : burst) t.join();

  std::printf(
      "socket transport %.0f req/s, raw loopback TCP %.0f req/s on %d threads, ratio %.2f "
      "(target >= 0.9); the same bytes over the socket by hand %.0f req/s; failures %d / %d; "
      "64 simultaneous dials: %d answered (target 64)\n",
      socket_rate, tcp_rate, kThreads, tcp_rate > 0 ? socket_rate / tcp_rate : 0.0, raw_socket_rate,
      socket_failures.load() + raw_failures.load(), tcp_failures.load(), answered.load());
  (*unix_server)->Close();
  (*tcp_server)->Close();
  // Only the burst decides the exit status; a ratio below target is just printed.
  return answered.load() == 64 ? 0 : 1;
}
