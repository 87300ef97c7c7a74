// Measures the resource store's read path against the file system itself:
// a 1 GiB stored file is read through Service::OpenRange whole and in
// 4 MiB ranges, and the same bytes with plain pread, in the same run
// (three interleaved rounds, best of each). Prints MB/s of each and the
// ratio to pread (target: at least 0.9). Then reads a 1 MiB range from the
// middle and prints the bytes the body delivered and the bytes this
// process read from files meanwhile (rchar of /proc/self/io), and the fixed
// cost of one request (the row lookup and the jailed open), which is what
// separates ranged reads from pread when the file sits in the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/kernel/random.h"
#include "bench_store.h"
#include "library/asset/service.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_store.h"

namespace {

using namespace zolvex;
using Steady = std::chrono::steady_clock;
using bench::MBps;

constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr int64_t kChunk = int64_t{4} << 20;

int64_t ReadChars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

int64_t Drain(asset::Body& body, std::vector<char>& buf) {
  int64_t total = 0;
  while (true) {
    auto n = body.Read(buf);
    if (!n || *n == 0) return total;
    benchmark::DoNotOptimize(buf.data());
    total += static_cast<int64_t>(*n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto store = bench::OpenBenchStore();
  if (!store) return 1;
  const testing::TempDir& dir = store->dir;
  repository::Repository& repo = store->repo;
  auto blobs = asset::FileStore::New(dir.path().string());

  model::Resource row;
  row.id = NewID();
  row.user_id = "u";
  row.kind = "video";
  row.status = "ready";
  row.provider = "local";
  row.object_key = "users/u/video/bench.mp4";
  row.mime_type = "video/mp4";
  row.size = kFileSize;
  std::string path = blobs->root() + "/" + row.object_key;
  {
    std::vector<char> pattern(kChunk);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 + 7);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    for (int64_t off = 0; off < kFileSize; off += kChunk) {
      pattern[0] = static_cast<char>(off >> 22);
      out.write(pattern.data(), kChunk);
    }
  }
  if (auto created = repository::CreateResource(repo, row); !created) {
    std::fprintf(stderr, "row: %s\n", created.error().Text().c_str());
    return 1;
  }
  asset::ServiceOptions o;
  o.repo = &repo;
  o.blobs = blobs;
  asset::Service service(std::move(o));

  std::vector<char> buf(kChunk);
  auto whole = [&] {
    auto s = service.OpenRange("u", row.id, "");
    return s ? Drain(*s->body, buf) : -1;
  };
  auto ranges = [&] {
    int64_t total = 0;
    for (int64_t off = 0; off < kFileSize; off += kChunk) {
      auto s = service.OpenRange("u", row.id, fmt::format("bytes={}-{}", off, off + kChunk - 1));
      if (!s || s->status_code != 206) return int64_t{-1};
      total += Drain(*s->body, buf);
    }
    return total;
  };
  auto plain = [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t total = 0;
    while (true) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), total);
      if (n <= 0) break;
      benchmark::DoNotOptimize(buf.data());
      total += n;
    }
    ::close(fd);
    return total;
  };
  plain();  // the page cache holds the file for every round alike
  Steady::duration best_whole = Steady::duration::max(), best_ranges = best_whole,
                   best_plain = best_whole;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Steady::now();
    int64_t a = whole();
    auto t1 = Steady::now();
    int64_t b = ranges();
    auto t2 = Steady::now();
    int64_t c = plain();
    auto t3 = Steady::now();
    if (a != kFileSize || b != kFileSize || c != kFileSize) {
      std::fprintf(stderr, "short read: %lld %lld %lld\n", static_cast<long long>(a),
                   static_cast<long long>(b), static_cast<long long>(c));
      return 1;
    }
    best_whole = std::min(best_whole, t1 - t0);
    best_ranges = std::min(best_ranges, t2 - t1);
    best_plain = std::min(best_plain, t3 - t2);
  }
  double p = MBps(kFileSize, best_plain);
  double w = MBps(kFileSize, best_whole);
  double r = MBps(kFileSize, best_ranges);
  std::printf("1 GiB, 4 MiB reads: pread %.0f MB/s\n", p);
  std::printf("  OpenRange whole:        %.0f MB/s, ratio %.3f\n", w, w / p);
  std::printf("  OpenRange 4 MiB ranges: %.0f MB/s, ratio %.3f\n", r, r / p);

  int64_t before = ReadChars();
  auto mid = service.OpenRange(
      "u", row.id, fmt::format("bytes={}-{}", kFileSize / 2, kFileSize / 2 + (1 << 20) - 1));
  int64_t delivered = mid ? Drain(*mid->body, buf) : -1;
  int64_t read = ReadChars() - before;
  std::printf("1 MiB range from the middle: %lld bytes delivered, %lld bytes read from files\n",
              static_cast<long long>(delivered), static_cast<long long>(read));
  {
    auto t0 = Steady::now();
    for (int i = 0; i < 2000; ++i) (void)service.OpenRange("u", row.id, "bytes=0-0");
    auto t1 = Steady::now();
    for (int i = 0; i < 2000; ++i) (void)repository::ResourceForUser(repo, "u", row.id);
    auto t2 = Steady::now();
    for (int i = 0; i < 2000; ++i) (void)blobs->Open(row.object_key);
    auto t3 = Steady::now();
    auto us = [](Steady::duration d) {
      return std::chrono::duration<double, std::micro>(d).count() / 2000;
    };
    std::printf(
        "fixed cost per request: OpenRange of 1 byte %.1f us (row lookup %.1f us, jailed open %.1f "
        "us)\n",
        us(t1 - t0), us(t2 - t1), us(t3 - t2));
  }
  benchmark::Shutdown();
  return 0;
}
