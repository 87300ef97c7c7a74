// Start-up cost of the workspace backend: Open plus Start of a desktop
// runtime on a warm (already migrated) workspace until GET /api/health
// answers 200, next to the floor of the same work: sqlite3_open_v2 with
// "SELECT 1" and a bare loopback listener answering one GET. Prints the
// medians of 20 rounds in milliseconds and their ratio (target: under
// 200 ms for the runtime).
//
// Then the media tickets on loopback: one GET of a whole file (1 GiB, or
// the MiB given as the first argument) and 64 parallel 1 MiB ranges, each
// next to sendfile(2) of the same bytes behind a minimal HTTP head. Prints
// the rates, their ratio (target: at least 0.8) and the growth of the
// resident memory over each part (target: flat, not the file's size).
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app/bootstrap/media_tickets.h"
#include "app/bootstrap/runtime.h"
#include "base/kernel/text.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "proc_status.h"
#include "system/http/router.h"
#include "system/http/serve_content.h"
#include "system/http/server.h"
#include "system/http/test_client.h"

namespace {

using zolvex::bench::Median;
using zolvex::bench::Ms;
using zolvex::bench::Steady;
using namespace zolvex;

uint16_t PortOf(const std::string& base) {
  return static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// The data directory and HOME both lie under tmp, so calls with the same tmp describe the same
// workspace. That is what lets a later round find the database that an earlier one migrated.
bootstrap::Config Desktop(const testing::TempDir& tmp) {
  bootstrap::Config cfg;
  cfg.profile = bootstrap::kProfileDesktop;
  cfg.data_dir = (tmp / "data").string();
  cfg.auto_migrate = true;
  cfg.env = FixedEnv({{"HOME", (tmp / "home").string()}});
  // Both log sinks drop their text, which keeps terminal output out of the timed start-up.
  cfg.log = [](std::string_view) {};
  cfg.request_log = [](std::string_view) {};
  return cfg;
}

// The time covers building the config, Open, Start and the wait for the first 200. A failed Open
// or Start aborts the whole run, so no partial round reaches the median.
double RuntimeRound(const testing::TempDir& tmp) {
  auto start = Steady::now();
  auto rt = bootstrap::DesktopRuntime::Open(Desktop(tmp));
  if (!rt || !(*rt)->Start()) std::abort();
  // Polls without a sleep, because a pause would round the result up to its own length. Each try
  // makes a new connection and sends the launch token of this runtime.
  for (;;) {
    auto res = http::test::Exchange(
        http::test::ConnectTcp(PortOf((*rt)->BaseURL())),
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Desktop-Token: " + (*rt)->LaunchToken() +
            "\r\n\r\n");
    if (res.status == 200) break;
  }
  // The clock is read before Close, so shutdown is not counted. Close still has to come before the
  // return, since the next round opens the same data directory.
  double ms = Ms(start);
  (void)(*rt)->Close(Context::Background());
  return ms;
}

// Needs a tmp that RuntimeRound has already used. The open flags leave out SQLITE_OPEN_CREATE, so
// a database file that does not exist yet makes the open fail and the run abort.
double FloorRound(const testing::TempDir& tmp, const http::Router& router) {
  auto start = Steady::now();
  sqlite3* db = nullptr;
  std::string file = (tmp / "data" / "vexilane.db").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
  if (sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  // Port 0 lets the kernel pick a free port; the request below asks the server which one it got.
  auto server = http::Server::ListenTcp(router, 0);
  if (!server) std::abort();
  auto res = http::test::Exchange(http::test::ConnectTcp((*server)->port()),
                                  "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (res.status != 200) std::abort();
  // Stops at the same point as RuntimeRound, after the answer and before any closing, so that the
  // two medians can be compared.
  double ms = Ms(start);
  (*server)->Close();
  sqlite3_close(db);
  return ms;
}

// The type is 64 bits wide so that products such as a file size in MiB times kMiB do not overflow
// an int.
constexpr int64_t kMiB = 1024 * 1024;
constexpr char kTicket[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The ticket port over one file.
class OneFile final : public bootstrap::MediaFiles {
 public:
  explicit OneFile(std::string path) : path_(std::move(path)) {}
  bool HasTickets() const override { return true; }
  // Knows exactly one ticket and answers nullopt for the rest. The file name big.bin is also the
  // last segment of the target that TicketRounds requests.
  std::optional<bootstrap::MediaTicketInfo> Lookup(std::string_view ticket) override {
    if (ticket != kTicket) return std::nullopt;
    return bootstrap::MediaTicketInfo{"u1", "r1", "original", "big.bin",
                                      "application/octet-stream"};
  }
  bool HasPlayback() const override { return false; }
  Result<bootstrap::OpenedMedia> OpenPlayback(std::string_view, std::string_view) override {
    return Fail("no playback copies here");
  }
  // Each call opens its own reader, so the 64 parallel range requests do not share a file
  // position.
  Result<bootstrap::OpenedMedia> OpenStored(std::string_view, std::string_view) override {
    ZX_ASSIGN_OR_RETURN(auto reader, http::FileReader::Open(path_));
    bootstrap::OpenedMedia m;
    // The size has to be read before the next statement, because the move leaves reader empty.
    ZX_ASSIGN_OR_RETURN(m.size, reader->Size());
    m.body = std::move(reader);
    return m;
  }

 private:
  std::string path_;
};

void WriteBigFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::string block(4 * kMiB, '\0');
  // Bits 13 to 20 of the product become the byte, so the content changes with the position: index
  // 0 gives 0 and index 1 gives 187. The same 4 MiB block is then repeated through the file.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int64_t done = 0; done < size;) {
    // The last block is cut to what is left, so the file gets exactly size bytes: 6 MiB is written
    // as 4 MiB and then 2 MiB. A short write aborts.
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += static_cast<int64_t>(n);
  }
  ::close(fd);
}

// Sends one GET (with a range when last >= 0) and reads the answer to its
// end; returns the body's length, aborting on anything but 200 or 206.
int64_t Fetch(uint16_t port, const std::string& target, int64_t first, int64_t last) {
  int fd = http::test::ConnectTcp(port);
  if (fd < 0) std::abort();
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Both ends of an HTTP range are inclusive, so 0-1048575 asks for 1 MiB. A last of -1 leaves the
  // header out and asks for the whole file.
  if (last >= 0)
    req += "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
  req += "\r\n";
  if (!http::test::SendText(fd, req)) std::abort();
  std::string head;
  std::vector<char> buf(64 * 1024);
  size_t end = std::string::npos;
  // The head may arrive in several pieces, and the final piece may already hold the start of the
  // body. Everything received is therefore kept until the blank line is found.
  while (end == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) std::abort();
    head.append(buf.data(), static_cast<size_t>(n));
    end = head.find("\r\n\r\n");
  }
  // Either status is accepted for either kind of request, because SendfileServer answers ranges
  // with 200 as well.
  if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.1 206")) std::abort();
  // Header names are case-insensitive in HTTP, hence the search in a lower-cased copy.
  std::string lower = ToLowerAscii(head.substr(0, end));
  size_t at = lower.find("content-length:");
  if (at == std::string::npos) std::abort();
  // 15 is the length of "content-length:", and atoll skips the space after it.
  int64_t length = std::atoll(lower.c_str() + at + 15);
  // Counts the body bytes that came along with the head, less the 4 bytes of the blank line. With
  // 1000 bytes received and end at 196, 800 of them are body.
  int64_t have = static_cast<int64_t>(head.size() - end - 4);
  // Stops at the announced length instead of waiting for the peer to close, which a kept-alive
  // connection might not do soon. The body is overwritten in one 64 KiB buffer, as this client
  // runs in the process whose resident memory is measured.
  while (have < length) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) std::abort();
    have += n;
  }
  ::close(fd);
  return have;
}

// The floor: each connection's request is read up to its blank line, then
// the file (or the asked range) goes out with sendfile after a bare head.
class SendfileServer {
 public:
  // The socket is bound and listening before the constructor returns, so port() is usable at once
  // and early connections wait in the backlog.
  explicit SendfileServer(std::string path) : path_(std::move(path)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 128) != 0) {
      std::abort();
    }
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was bound with port 0, so the real port is known only after getsockname.
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // One thread per connection lets the parallel ranges be served at the same time instead of
        // in turn.
        std::thread([this, fd] { Serve(fd); }).detach();
      }
    });
  }
  ~SendfileServer() {
    ::shutdown(listen_, SHUT_RDWR);
    // The shutdown above makes the blocked accept4 fail, which ends the acceptor loop. The
    // descriptor is closed only after the join, so its number cannot be reused while that thread
    // still accepts on it.
    acceptor_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    int file = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    // Seeking to the end yields the file size. The moved position does no harm, since sendfile is
    // given its own offset.
    int64_t length = ::lseek(file, 0, SEEK_END);
    size_t at = req.find("Range: bytes=");
    if (at != std::string::npos) {
      offset = std::atoll(req.c_str() + at + 13);
      // The end is inclusive, hence the + 1: "bytes=7340032-8388607" gives offset 7340032 and
      // length 1048576.
      length = std::atoll(req.c_str() + req.find('-', at + 13) + 1) - offset + 1;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    (void)http::test::SendText(fd, head);
    while (length > 0) {
      // One call may send less than asked, so the loop goes on with the rest; sendfile itself
      // advances offset.
      ssize_t n = ::sendfile(fd, file, &offset, static_cast<size_t>(length));
      if (n <= 0) break;
      length -= n;
    }
    ::close(file);
    ::close(fd);
  }

  std::string path_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

// Wall time of `parallel` range fetches of 1 MiB each, all started
// together.
double Ranges(uint16_t port, const std::string& target, int parallel, int64_t size) {
  // Counts the workers plus the calling thread, so no fetch begins until all threads exist and
  // thread creation stays out of the measured time.
  std::latch go(parallel + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < parallel; ++i) {
    threads.emplace_back([&, i] {
      // Starts lie 7 MiB apart and wrap so that each range ends inside the file. In 1 GiB the last
      // of 64 starts at 441 MiB; in 2 MiB they all start at 0. The size must be above 1 MiB, or
      // the modulus would be zero.
      int64_t first = (static_cast<int64_t>(i) * 7 * kMiB) % (size - kMiB);
      go.arrive_and_wait();
      if (Fetch(port, target, first, first + kMiB - 1) != kMiB) std::abort();
    });
  }
  go.arrive_and_wait();
  auto start = Steady::now();
  for (auto& t : threads) t.join();
  return Ms(start);
}

void TicketRounds(const testing::TempDir& tmp, int64_t size) {
  std::string path = (tmp / "big.bin").string();
  WriteBigFile(path, size);
  OneFile files(path);
  struct Tickets final : http::Handler {
    OneFile* files;
    void Serve(http::Request& r, http::ResponseWriter& w) const override {
      bootstrap::ServeLoopbackMediaTicket(r, w, files, FixedEnv({}));
    }
  } tickets;
  tickets.files = &files;
  auto server = http::Server::ListenTcp(tickets, 0);
  if (!server) std::abort();
  SendfileServer baseline(path);
  const std::string target = std::string("/media/") + kTicket + "/big.bin";
  const double mib = static_cast<double>(size) / kMiB;

  Fetch(baseline.port(), "/", 0, -1);  // the page cache holds the file from here on
  std::vector<double> ticket_ms, floor_ms;
  // The peak is reset after this reading, so VmHWM later shows the highest point of these rounds
  // alone. Both servers and the client live in this process, so the growth covers all three.
  int64_t rss_before = ProcStatusBytes("VmRSS:");
  (void)ResetPeakResident();
  // The two sides alternate within a round, so a change in machine load tends to touch both.
  for (int i = 0; i < 3; ++i) {
    auto start = Steady::now();
    if (Fetch((*server)->port(), target, 0, -1) != size) std::abort();
    ticket_ms.push_back(Ms(start));
    start = Steady::now();
    if (Fetch(baseline.port(), "/", 0, -1) != size) std::abort();
    floor_ms.push_back(Ms(start));
  }
  int64_t whole_growth = ProcStatusBytes("VmHWM:") - rss_before;
  double t = Median(ticket_ms), f = Median(floor_ms);
  // Both sides move the same bytes, so the ratio of the rates is simply f / t. For 1024 MiB in 500
  // ms against 400 ms that is 2048 and 2560 MiB/s, ratio 0.80.
  std::printf(
      "ticket GET of %.0f MiB: %.0f MiB/s; sendfile: %.0f MiB/s; ratio %.2f (target >= 0.8: %s)\n",
      mib, mib / (t / 1000), mib / (f / 1000), f / t, f / t >= 0.8 ? "met" : "missed");
  std::printf("resident growth over the whole-file GETs: %.1f MiB\n",
              static_cast<double>(whole_growth) / kMiB);

  constexpr int kParallel = 64;
  ticket_ms.clear();
  floor_ms.clear();
  // Takes a new base, because memory kept from the whole-file part would otherwise count as growth
  // here.
  rss_before = ProcStatusBytes("VmRSS:");
  (void)ResetPeakResident();
  for (int i = 0; i < 5; ++i) {
    ticket_ms.push_back(Ranges((*server)->port(), target, kParallel, size));
    floor_ms.push_back(Ranges(baseline.port(), "/", kParallel, size));
  }
  int64_t range_growth = ProcStatusBytes("VmHWM:") - rss_before;
  t = Median(ticket_ms);
  f = Median(floor_ms);
  // kParallel stands for the MiB moved as well as the number of requests, since each range is 1
  // MiB.
  std::printf(
      "%d parallel 1 MiB ranges: tickets %.0f MiB/s; sendfile: %.0f MiB/s; ratio %.2f (target >= "
      "0.8: %s)\n",
      kParallel, kParallel / (t / 1000), kParallel / (f / 1000), f / t,
      f / t >= 0.8 ? "met" : "missed");
  std::printf("resident growth over the parallel ranges: %.1f MiB\n",
              static_cast<double>(range_growth) / kMiB);
  (*server)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t ticket_mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  // A text that is not a number parses as 0 and ends up here too. The minimum of 2 MiB keeps the
  // modulus in Ranges above zero.
  if (ticket_mib < 2) ticket_mib = 2;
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
  // Only the absolute time decides whether the target is met; the ratio to the floor is printed
  // for information.
  std::printf("ratio: %.1fx; target under 200 ms: %s\n", r / f, r < 200 ? "met" : "missed");
  TicketRounds(tmp, ticket_mib * kMiB);
  return 0;
}
