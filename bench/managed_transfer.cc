// Measures the managed media client's storage transfers against the curl
// command line, in one run:
//   - a 1 GiB multipart upload (16 parts of 64 MiB, four at a time, each
//     part read where it lies with pread) through CompleteUploadSource to
//     a loopback storage peer that discards what it receives, next to four
//     parallel `curl -T` processes sending the same parts to the same peer;
//   - a 1 GiB result download through DownloadStorageToFile (the service's
//     302 hand-off, then the resumable partial file), next to `curl -s -o`
//     of the same storage address.
// Prints both rates, their ratios and how far the resident memory peak rose
// during each transfer of the client.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "bench_process.h"
#include "kept_fixture.h"
#include "proc_status.h"
#include "system/outbound/client.h"
#include "tasks/managed/media_client.h"

namespace {

using namespace zolvex;

// The 64-bit type matters for the products below: two iterations of kTotalBytes (1,073,741,824)
// make 2^31, which no longer fits a 32-bit int.
constexpr int64_t kPartBytes = int64_t{64} << 20;
constexpr int kParts = 16;
constexpr int64_t kTotalBytes = kPartBytes * kParts;

// A storage peer that takes PUTs and throws their bodies away: one thread
// per connection, keep-alive, "100 Continue" when asked.
class DiscardPeer {
 public:
  DiscardPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zero-initialising leaves the port at 0, so the kernel picks a free one. getsockname reads it
    // back for URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    // Started last, once the socket listens and port_ is set. Only this thread adds to workers_,
    // which is why the list has no lock.
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int c = ::accept(fd_, nullptr, nullptr);
        // A failed accept ends the thread; this is how the destructor's shutdown of the socket
        // gets it out of a blocking call.
        if (c < 0) return;
        workers_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  // The order matters. Shutting the socket down releases accept, and joining the acceptor ensures
  // that workers_ no longer grows while it is walked. A worker returns only when its connection
  // closes or fails, so the joins wait for clients to hang up.
  ~DiscardPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.request_stop();
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int64_t received() const { return received_.load(); }

 private:
  // Each turn of the outer loop handles one request. buf carries over bytes received past the end
  // of the current request, so the next turn may already find its header there.
  void Serve(int c) {
    std::string buf;
    std::vector<char> chunk(1 << 20);
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(chunk.data(), static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      // Header names may arrive in any case, so the whole head is lowered before the searches
      // below.
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      int64_t length = 0;
      if (size_t p = head.find("content-length:"); p != std::string::npos) {
        // 15 is the length of "content-length:", and atoll skips the space after it. Without the
        // header, length stays 0 and the request is answered at once.
        length = std::atoll(head.c_str() + p + 15);
      }
      // curl holds back a large body for a while until it sees this interim reply, so leaving it
      // out would add idle time to the curl rate.
      if (head.find("expect: 100-continue") != std::string::npos) {
        const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::send(c, cont, sizeof cont - 1, MSG_NOSIGNAL);
      }
      // Part of the body may have arrived with the header. With 1,000 bytes in buf and a length of
      // 67,108,864, left is 67,107,864 and buf ends up empty; bytes beyond length stay for the
      // next request.
      int64_t left = length - static_cast<int64_t>(std::min<size_t>(buf.size(), length));
      buf.erase(0, std::min<size_t>(buf.size(), static_cast<size_t>(length)));
      while (left > 0) {
        ssize_t n =
            ::recv(c, chunk.data(), static_cast<size_t>(std::min<int64_t>(left, chunk.size())), 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        left -= n;
      }
      received_ += length;
      // The zero Content-Length tells the client that the reply is complete, so it can reuse the
      // connection without waiting for a close.
      const char ok[] = "HTTP/1.1 200 OK\r\nETag: \"part\"\r\nContent-Length: 0\r\n\r\n";
      if (::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL) < 0) {
        ::close(c);
        return;
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int64_t> received_{0};
  std::list<std::jthread> workers_;
  std::jthread acceptor_;
};

// The content as sixteen part files; each read stays inside one part.
class PartFilesReader final : public playback::ReaderAt {
 public:
  explicit PartFilesReader(const std::vector<std::string>& files) {
    // Descriptors are kept in part order, since ReadAt uses the part number as the index.
    for (const auto& f : files) fds_.push_back(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
  }
  ~PartFilesReader() override {
    for (int fd : fds_) ::close(fd);
  }
  // The offset picks the file and the position within it: 134,217,733 is 2 * 64 MiB + 5, so part 2
  // at byte 5. A range that crosses into the next part fails, because pread returns 0 at the end
  // of the file. pread takes its own offset, so concurrent reads of one descriptor don't disturb
  // each other.
  bool ReadAt(char* buf, size_t size, int64_t offset) override {
    const size_t part = static_cast<size_t>(offset / kPartBytes);
    int64_t at = offset % kPartBytes;
    // pread may return less than was asked for, so the loop continues until the buffer is full.
    while (size > 0) {
      ssize_t n = ::pread(fds_[part], buf, size, at);
      if (n <= 0) return false;
      buf += n;
      size -= static_cast<size_t>(n);
      at += n;
    }
    return true;
  }

 private:
  std::vector<int> fds_;
};

// The handlers capture `this`, so a Fixture must stay at one address for as long as the service
// can answer requests.
struct Fixture {
  testing::TempDir dir;
  DiscardPeer storage;
  testing::FakeHttpServer service;
  std::vector<std::string> parts;
  std::string block = std::string(1 << 20, '\0');

  Fixture() {
    // A fixed pattern that repeats every 251 bytes: 0, 131, 11 and so on. The part files and the
    // downloaded object are both made of this block.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (int p = 0; p < kParts; ++p) {
      std::string path = (dir.path() / ("part-" + std::to_string(p))).string();
      FILE* f = std::fopen(path.c_str(), "wb");
      // 64 writes of the 1 MiB block fill one part.
      for (int64_t w = 0; w < kPartBytes; w += static_cast<int64_t>(block.size())) {
        std::fwrite(block.data(), 1, block.size(), f);
      }
      std::fclose(f);
      parts.push_back(path);
    }
    service.Handle("/v1/media/uploads/complete", [this](const testing::FakeRequest&) {
      return testing::FakeResponse::Text(
          200, R"({"url":")" + service.URL("/media/done.bin") + R"(","kind":"video"})");
    });
    // The redirect leads to the same object that BM_CurlDownload fetches directly, so both
    // downloads receive the same bytes from the same server.
    service.Handle("/v1/videos/bench/content", [this](const testing::FakeRequest&) {
      return testing::FakeResponse::Redirect(302, service.URL("/object.bin"));
    });
    service.Handle("/object.bin", [this](const testing::FakeRequest&) {
      testing::FakeResponse r;
      r.headers = {{"ETag", "\"object\""}, {"Content-Type", "video/mp4"}};
      r.content_length = kTotalBytes;
      // The body is sent as 1024 writes of the shared block rather than built whole. The server
      // runs in the measured process, so a 1 GiB buffer here would show up in the resident peak.
      r.stream = [this](testing::ResponseWriter& w) {
        for (int64_t sent = 0; sent < kTotalBytes; sent += static_cast<int64_t>(block.size())) {
          // A failed write ends the stream, so an aborted download does not keep the handler
          // looping.
          if (!w.Write(block)) return;
        }
      };
      return r;
    });
  }

  std::unique_ptr<managed::MediaClient> Client() const {
    generation::MediaClientSettings s;
    s.base_url = "http://127.0.0.1:" + std::to_string(service.port());
    s.api_key = "sk-bench";
    s.allow_http_test = true;
    return std::make_unique<managed::MediaClient>(std::move(s));
  }

  managed::UploadSession Session() const {
    managed::UploadSession s;
    s.ticket = "tk-bench";
    managed::UploadPlan plan;
    plan.part_bytes = kPartBytes;
    for (int p = 0; p < kParts; ++p) {
      managed::UploadPart part;
      // Part numbers start at 1 while files and offsets start at 0: part 1 is the content of
      // part-0 at offset 0, and part 16 is part-15. The sizes add up to the kTotalBytes passed to
      // CompleteUploadSource.
      part.number = p + 1;
      part.bytes = kPartBytes;
      part.upload_url = storage.URL("/part/" + std::to_string(p + 1));
      part.required_headers = {{"Content-Type", "video/mp4"}};
      plan.parts.push_back(std::move(part));
    }
    s.multipart = std::move(plan);
    return s;
  }
};

Fixture& Shared() {
  // Built on first use and shared by all four benchmarks, so the 1 GiB of part files is written
  // once. Each benchmark calls this before its loop, which keeps the setup out of the timings.
  static Fixture* f = bench::KeepUntilExit(new Fixture(), &Fixture::dir);
  return *f;
}

double g_upload_rate = 0, g_curl_upload_rate = 0, g_download_rate = 0, g_curl_download_rate = 0;
// -1 marks a peak that was not measured; it is also below any growth of zero or more, so std::max
// replaces it with the first such reading.
int64_t g_upload_peak = -1, g_download_peak = -1;

void BM_MultipartUpload(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  for (auto _ : state) {
    auto client = f.Client();
    PartFilesReader reader(f.parts);
    // The current resident size is read first, then the peak is reset, so VmHWM afterwards
    // reflects this transfer and not an earlier one. From 40 MiB before to a peak of 52 MiB counts
    // as 12 MiB. The storage peer's threads live in this process, so their buffers are included.
    const int64_t before = ProcStatusBytes("VmRSS:");
    const bool reset = ResetPeakResident();
    auto start = std::chrono::steady_clock::now();
    auto done = client->CompleteUploadSource(Context::Background(), reader, kTotalBytes, "bench",
                                             f.Session());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Without a successful reset the peak could be left over from earlier work, so that pass is
    // not recorded. Otherwise the largest growth of the passes is kept.
    if (reset) g_upload_peak = std::max(g_upload_peak, ProcStatusBytes("VmHWM:") - before);
    if (!done) {
      state.SkipWithError(done.error().Text().c_str());
      return;
    }
  }
  // Reached only when every pass succeeded; an error returns early and leaves the rate at 0.
  g_upload_rate = static_cast<double>(state.iterations() * kTotalBytes) / seconds;
}

void BM_CurlParallelPuts(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> runs;
    std::atomic<bool> failed{false};
    for (int w = 0; w < 4; ++w) {
      runs.emplace_back([&, w] {
        // -q comes first because curl only honours it there; it skips the user's curlrc. --noproxy
        // "*" ignores proxy settings from the environment, and -f turns an HTTP error into a
        // failing exit.
        std::vector<std::string> args = {"curl",      "-q", "-s", "-f",
                                         "--noproxy", "*",  "-o", "/dev/null"};
        // The parts are dealt out in steps of four: w = 1 sends files 1, 5, 9 and 13 as /curl/2,
        // /curl/6, /curl/10 and /curl/14. Each process sends its four files one after another, so
        // four are in flight at a time.
        for (int p = w; p < kParts; p += 4) {
          args.push_back("-T");
          args.push_back(f.parts[static_cast<size_t>(p)]);
          args.push_back(f.storage.URL("/curl/" + std::to_string(p + 1)));
        }
        if (!bench::RunTimed(args).ok) failed = true;
      });
    }
    // All four must finish before the clock is read, so the time is that of the slowest process.
    // The joins also make `failed` final.
    for (auto& t : runs) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  g_curl_upload_rate = static_cast<double>(state.iterations() * kTotalBytes) / seconds;
}

void BM_ResumableDownload(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  for (auto _ : state) {
    auto client = f.Client();
    const std::string folder = (f.dir.path() / "downloads").string();
    const int64_t before = ProcStatusBytes("VmRSS:");
    const bool reset = ResetPeakResident();
    auto start = std::chrono::steady_clock::now();
    auto got = client->DownloadStorageToFile(Context::Background(), "/videos/bench",
                                             "视频结果重定向次数过多", folder, int64_t{2} << 30);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (reset) g_download_peak = std::max(g_download_peak, ProcStatusBytes("VmHWM:") - before);
    // The size check catches a transfer that reports success with fewer bytes than the rate below
    // assumes.
    if (!got || got->size != kTotalBytes) {
      state.SkipWithError(got ? "short download" : got.error().Text().c_str());
      return;
    }
    std::error_code ec;
    // Removed outside the timed span, so the next pass cannot resume from or reuse an earlier file
    // and has to fetch the whole object again.
    std::filesystem::remove_all(folder, ec);
  }
  g_download_rate = static_cast<double>(state.iterations() * kTotalBytes) / seconds;
}

void BM_CurlDownload(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  for (auto _ : state) {
    bench::CurlFetch fetch = bench::CurlToFile(f.service.URL("/object.bin"),
                                               (f.dir.path() / "curl.bin").string(), kTotalBytes);
    if (!fetch.error.empty()) {
      state.SkipWithError(fetch.error.c_str());
      return;
    }
    // The time comes from the fetch itself, so the work around the curl run in this loop is not
    // counted.
    seconds += fetch.seconds;
  }
  g_curl_download_rate = static_cast<double>(state.iterations() * kTotalBytes) / seconds;
}

// Two fixed passes move 2 GiB per benchmark. Without a fixed count the library would choose its
// own number of passes.
BENCHMARK(BM_MultipartUpload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlParallelPuts)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumableDownload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Yields 0 when the curl side was filtered out or failed, instead of dividing by zero.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf(
      "1 GiB multipart upload (64 MiB parts, 4 at a time): %.0f MB/s, four parallel curl -T "
      "%.0f MB/s, ratio %.2f (target >= 0.8)\n",
      g_upload_rate / 1e6, g_curl_upload_rate / 1e6, ratio(g_upload_rate, g_curl_upload_rate));
  // Rates use decimal megabytes while the sizes are binary: 1 GiB in one second prints as 1074
  // MB/s.
  std::printf(
      "1 GiB resumable download: %.0f MB/s, curl -s -o %.0f MB/s, ratio %.2f (target >= 0.8)\n",
      g_download_rate / 1e6, g_curl_download_rate / 1e6,
      ratio(g_download_rate, g_curl_download_rate));
  std::printf("resident peak growth: upload %.1f MiB, download %.1f MiB (target < 32 MiB)\n",
              static_cast<double>(g_upload_peak) / (1 << 20),
              static_cast<double>(g_download_peak) / (1 << 20));
  return 0;
}
