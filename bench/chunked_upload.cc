// Measures a chunked upload of 256 MiB through ChunkedUploads (start, 32
// puts of 8 MiB, complete: chunk files, assembly, the stored copy) against
// the same byte work done raw in the same run: write the 32 chunk files,
// concatenate them into one file, copy that file to its final place, each
// file flushed with fsync. Four rounds taking turns at going first, each from a flushed
// disk, best of each. Prints
// MB/s of both and the ratio (target: at least 0.8).
#include "library/resource/chunked_upload.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_store.h"
#include "library/asset/file_quota.h"
#include "library/asset/file_store.h"
#include "library/asset/service.h"
#include "store/repository/core/repository.h"

namespace {

using namespace zolvex;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::MBps;

constexpr int64_t kChunks = 32;
constexpr int64_t kTotal = kChunks * resource::kChunkSize;
constexpr size_t kBuffer = size_t{1} << 20;

// A body over bytes it does not own, so a put costs no copy of its chunk.
class ViewBody final : public asset::Body {
 public:
  explicit ViewBody(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), data_.size() - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Appends the whole file at `from` to `to` through a 1 MiB buffer.
bool Append(const fs::path& from, int to, std::vector<char>& buf) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  bool ok = true;
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(to, buf.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  return ok;
}

int CreateFile(const fs::path& p) {
  return ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

bool FlushClose(int fd) {
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// The raw baseline: chunk files, their concatenation, the final copy.
bool RawUpload(const fs::path& dir, const std::string& chunk, std::vector<char>& buf) {
  fs::create_directories(dir);
  for (int64_t i = 0; i < kChunks; ++i) {
    int fd = CreateFile(dir / ("chunk-" + std::to_string(i)));
    if (fd < 0 || !WriteAll(fd, chunk.data(), chunk.size()) || !FlushClose(fd)) return false;
  }
  int joined = CreateFile(dir / "joined");
  if (joined < 0) return false;
  for (int64_t i = 0; i < kChunks; ++i)
    if (!Append(dir / ("chunk-" + std::to_string(i)), joined, buf)) return false;
  if (!FlushClose(joined)) return false;
  int final_file = CreateFile(dir / "final");
  if (final_file < 0 || !Append(dir / "joined", final_file, buf) || !FlushClose(final_file))
    return false;
  return fs::file_size(dir / "final") == static_cast<uintmax_t>(kTotal);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto store = bench::OpenBenchStore();
  if (!store) return 1;
  const testing::TempDir& dir = store->dir;
  repository::Repository& repo = store->repo;
  auto blobs = asset::FileStore::New(dir.path().string());
  asset::FileQuotaOptions q;
  q.store = asset::RepositoryQuotaStore(repo);
  q.policy = []() -> Result<asset::FileQuotaPolicy> {
    asset::FileQuotaPolicy p;
    p.unlimited = true;  // the desktop's own workspace
    return p;
  };
  q.unlimited = true;
  asset::ServiceOptions o;
  o.repo = &repo;
  o.blobs = blobs;
  o.quota = std::make_shared<asset::FileQuota>(std::move(q));
  o.local_storage = true;
  o.data_dir = dir.path().string();
  asset::Service service(std::move(o));
  resource::ChunkedUploads uploads(&service);

  std::string chunk(static_cast<size_t>(resource::kChunkSize), '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  std::vector<char> buf(kBuffer);

  auto chunked = [&](int round) -> bool {
    resource::ChunkedUploadStart start{
        "bench-" + std::to_string(round) + ".bin", "file", kTotal, 0, 0, 0, ""};
    auto s = uploads.StartChunkedUpload("u", start);
    if (!s) {
      std::fprintf(stderr, "start: %s\n", s.error().Text().c_str());
      return false;
    }
    for (int64_t i = 0; i < kChunks; ++i) {
      ViewBody body(chunk);
      if (auto put = uploads.PutChunkedUpload("u", s->upload_id, i, &body); !put) {
        std::fprintf(stderr, "put %lld: %s\n", static_cast<long long>(i),
                     put.error().Text().c_str());
        return false;
      }
    }
    auto done = uploads.CompleteChunkedUpload("u", s->upload_id);
    if (!done || done->size != kTotal) {
      std::fprintf(stderr, "complete: %s\n", done ? "short" : done.error().Text().c_str());
      return false;
    }
    return true;
  };

  Steady::duration best_chunked = Steady::duration::max(), best_raw = best_chunked;
  // Each round starts from a quiet disk (the previous round's files are
  // removed and everything is flushed outside the timing), and the two
  // take turns at going first.
  auto settle = [&] { ::sync(); };
  for (int round = 0; round < 4; ++round) {
    fs::path raw_dir = dir.path() / ("raw-" + std::to_string(round));
    auto time_chunked = [&]() -> Result<Steady::duration> {
      settle();
      auto t0 = Steady::now();
      if (!chunked(round)) return Fail("chunked round failed");
      return Steady::now() - t0;
    };
    auto time_raw = [&]() -> Result<Steady::duration> {
      settle();
      auto t0 = Steady::now();
      if (!RawUpload(raw_dir, chunk, buf)) return Fail("raw round failed");
      return Steady::now() - t0;
    };
    Result<Steady::duration> a = Fail(""), b = Fail("");
    if (round % 2 == 0) {
      a = time_chunked();
      b = time_raw();
    } else {
      b = time_raw();
      a = time_chunked();
    }
    if (!a || !b) {
      std::fprintf(stderr, "%s\n", (!a ? a : b).error().Text().c_str());
      return 1;
    }
    best_chunked = std::min(best_chunked, *a);
    best_raw = std::min(best_raw, *b);
    fs::remove_all(raw_dir);
    fs::remove_all(dir.path() / "resources");  // keep the disk use of one round
  }
  double raw = MBps(kTotal, best_raw), ours = MBps(kTotal, best_chunked);
  std::printf("256 MiB in 32 chunks of 8 MiB: raw (chunks, join, copy, each fsynced) %.0f MB/s\n",
              raw);
  std::printf("  chunked upload (start, 32 puts, complete): %.0f MB/s, ratio %.3f\n", ours,
              ours / raw);
  benchmark::Shutdown();
  return 0;
}
