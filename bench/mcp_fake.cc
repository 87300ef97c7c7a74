// The tool server benchmark's fake workspace: the operation list with one
// read operation, that operation's answer, and 404 for anything else, over
// loopback HTTP/1.1, keeping a connection open unless the request asks to
// close it (as the tool server's do; Node's fetch keeps its connections).
// A fixed set of threads each run an event loop of their own over the one
// listening socket, registered as exclusive so that a new connection wakes
// one loop rather than all of them (a cluster of processes watching the
// same socket is woken whole for every connection), and fifty calls at once
// are answered about as fast as one. Prints its port on a line of standard
// output and exits when standard input ends, so it goes with the benchmark
// that started it.
//
// `bench_mcp_fake probe PORT` is the floor beside it: one bare request on
// a fresh connection closed after its answer, as the tool server's
// workspace client makes each call, and then fifty at once from fifty
// threads; it prints the medians and their ratio on one line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view kOps =
    R"({"code":0,"msg":"ok","data":{"ops":[{"id":"zadavu.get","summary":"get","readOnly":true,"params":{"type":"object"}}]}})";
constexpr std::string_view kAnswer =
    R"({"code":0,"msg":"ok","data":{"id":"c1","title":"画布","revision":3}})";
constexpr std::string_view kNotFound = R"({"code":404,"reason":"not_found","msg":"none"})";

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t ContentLength(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string_view::npos;) {
    at += 2;
    std::string_view line = head.substr(at, kName.size());
    if (line.size() == kName.size() && std::equal(line.begin(), line.end(), kName.begin(),
                                                  [](char a, char b) { return (a | 0x20) == b; })) {
      return std::strtoull(std::string(head.substr(at + kName.size(), 20)).c_str(), nullptr, 10);
    }
  }
  return 0;
}

bool HasToken(std::string_view head, std::string_view name, std::string_view token) {
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    return out;
  };
  std::string h = lower(head);
  for (size_t at = 0; (at = h.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    if (h.compare(at, name.size(), name) != 0) continue;
    size_t end = h.find("\r\n", at);
    return h.substr(at + name.size(), end - at - name.size()).find(token) != std::string::npos;
  }
  return false;
}

// Answers every whole request at the front of `in` on `fd`; false when the
// connection is to be closed.
bool Answer(int fd, std::string& in) {
  for (;;) {
    size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return true;
    std::string_view head = std::string_view(in).substr(0, head_end);
    size_t want = head_end + 4 + ContentLength(head);
    if (in.size() < want) return true;
    std::string_view line = head.substr(0, head.find("\r\n"));
    size_t sp = line.find(' ');
    std::string_view target = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    bool close = HasToken(head, "connection:", "close");
    int status = 200;
    std::string_view body = kNotFound;
    if (target == "/api/ops") {
      body = kOps;
    } else if (target == "/api/ops/zadavu.get") {
      body = kAnswer;
    } else {
      status = 404;
    }
    std::string out = status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    out += "Content-Type: application/json\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
    in.erase(0, want);
    if (!WriteAll(fd, out) || close) return false;
  }
}

// One event loop: takes new connections when the kernel wakes it for the
// listener and answers the connections it took, until `stop` is readable.
void Loop(int listener, int stop) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.events = EPOLLIN;
  ev.data.fd = stop;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev);
  std::unordered_map<int, std::string> pending;
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    pending.erase(fd);
  };
  epoll_event ready[64];
  for (;;) {
    int n = ::epoll_wait(ep, ready, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == stop) {
        for (auto& [open, text] : pending) ::close(open);
        ::close(ep);
        return;
      }
      if (fd == listener) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;  // another loop took it
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        pending[c];
        continue;
      }
      char chunk[16384];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        drop(fd);
        continue;
      }
      std::string& in = pending[fd];
      in.append(chunk, static_cast<size_t>(got));
      if (!Answer(fd, in)) drop(fd);
    }
  }
  ::close(ep);
}

// The loopback address at `port` (0: any free port).
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// One request as the tool server sends it, on a connection of its own;
// false when it was not answered whole.
bool BareCall(uint16_t port) {
  static const std::string kRequest = [] {
    const std::string body = R"({"opId":"","params":{"zadavuId":"c1"}})";
    return "POST /api/ops/zadavu.get HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(port);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  int one = 1;
  if (ok) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ok = ok && WriteAll(fd, kRequest);
  std::string in;
  char chunk[4096];
  for (ssize_t n; ok && (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n > 0) in.append(chunk, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return ok && in.ends_with(kAnswer);
}

int Probe(uint16_t port) {
  constexpr int kAtOnce = 50;
  constexpr int kRounds = 300;
  std::atomic<int> round{0};
  std::atomic<int> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::jthread> callers;
  for (int i = 0; i < kAtOnce; ++i) {
    callers.emplace_back([&] {
      for (int seen = 0;;) {
        round.wait(seen);
        seen = round.load();
        if (seen < 0) return;
        if (!BareCall(port)) failed = true;
        done.fetch_add(1);
        done.notify_all();
      }
    });
  }
  auto ms = [](auto since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
  };
  std::vector<double> one, many;
  for (int r = 1; r <= kRounds && !failed; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (!BareCall(port)) failed = true;
    one.push_back(ms(t0));
    t0 = std::chrono::steady_clock::now();
    done = 0;
    round = r;
    round.notify_all();
    for (int d; (d = done.load()) < kAtOnce;) done.wait(d);
    many.push_back(ms(t0));
  }
  round = -1;
  round.notify_all();
  callers.clear();
  if (failed) {
    std::fprintf(stderr, "bench_mcp_fake: a bare call was not answered\n");
    return 1;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("bare calls: one %.2f ms, %d at once from %d threads %.2f ms (median of %d): %.2fx\n",
              median(one), kAtOnce, kAtOnce, median(many), kRounds, median(many) / median(one));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "probe") {
    return Probe(static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10)));
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bench_mcp_fake: listen");
    return 1;
  }
  // The listener never blocks a loop: a connection another loop took
  // leaves this one's accept with EAGAIN.
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::jthread> loops;
  for (unsigned i = 0; i < threads; ++i) loops.emplace_back(Loop, listener, stop);
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  char c[256];
  for (ssize_t n; (n = ::read(0, c, sizeof c)) != 0;) {
    if (n < 0 && errno != EINTR) break;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stop, &one, sizeof one);
  loops.clear();
  ::close(stop);
  ::close(listener);
  return 0;
}
