// Measures CopyClosedWorkspace (every file flushed, read back and compared
// by SHA-256) against `cp -a` followed by `sync` of the same tree in the
// same run: 10,000 small files, then one 2 GiB file. The scratch folder is
// the first argument (default: the working folder); it needs about three
// times the data free, on a real disk rather than a memory file system.
// Prints both rates and their ratio.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/kernel/context.h"
#include "base/kernel/files.h"
#include "bench_process.h"
#include "system/desktopstorage/workspace_copy.h"

namespace {

namespace fs = std::filesystem;
using namespace zolvex;

bool WriteBlock(const fs::path& p, size_t bytes, char fill) {
  std::string block(std::min<size_t>(bytes, 1 << 20), fill);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes) {
    size_t n = std::min(block.size(), bytes - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  return ::close(fd) == 0;
}

struct Reading {
  double ours = 0, peer = 0;
  bool ok = false;
};

Reading Compare(const fs::path& src, const fs::path& scratch) {
  Reading r;
  fs::path a = scratch / "copy-ours", b = scratch / "copy-cp";
  std::error_code ec;
  fs::remove_all(a, ec);
  fs::remove_all(b, ec);
  ::sync();
  auto start = std::chrono::steady_clock::now();
  auto copied =
      desktopstorage::CopyClosedWorkspace(Context::Background(), src.string(), a.string());
  r.ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!copied) {
    std::printf("copy failed: %s\n", copied.error().Text().c_str());
    return r;
  }
  ::sync();
  // Read caches are left warm for both: the source was just read by ours,
  // and cp reads it again right after.
  start = std::chrono::steady_clock::now();
  bench::TimedRun cp = bench::RunTimed({"cp", "-a", src.string(), b.string()});
  ::sync();
  r.peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.ok = cp.ok;
  fs::remove_all(a, ec);
  fs::remove_all(b, ec);
  return r;
}

void Report(const char* what, double bytes, const Reading& r, double target) {
  if (!r.ok) {
    std::printf("%s: run failed\n", what);
    return;
  }
  double ours = bytes / r.ours / 1e6, peer = bytes / r.peer / 1e6;
  std::printf(
      "%s: CopyClosedWorkspace %.1f MB/s (%.2f s), cp -a + sync %.1f MB/s (%.2f s), ratio %.2f",
      what, ours, r.ours, peer, r.peer, ours / peer);
  if (target > 0) std::printf(" (target >= %.1f)", target);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = fs::absolute(argc > 1 ? argv[1] : ".") / "bench-storage-copy";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);

  fs::path small = scratch / "small";
  constexpr int kFiles = 10000;
  constexpr size_t kSmallBytes = 4096;
  for (int d = 0; d < 100; ++d) {
    fs::path dir = small / "projects" / ("p" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFiles / 100; ++f) {
      if (!WriteBlock(dir / ("n" + std::to_string(f) + ".json"), kSmallBytes, 'a' + f % 26)) {
        std::printf("cannot write the fixture in %s\n", scratch.c_str());
        return 1;
      }
    }
  }
  Reading r = Compare(small, scratch);
  Report("10,000 files of 4 KiB (flush-bound, printed only)", double(kFiles) * kSmallBytes, r, 0);
  fs::remove_all(small, ec);

  fs::path large = scratch / "large";
  fs::create_directories(large / "db");
  constexpr size_t kLargeBytes = size_t{2} << 30;
  if (!WriteBlock(large / "db" / "media.bin", kLargeBytes, 'm')) {
    std::printf("cannot write the 2 GiB fixture in %s\n", scratch.c_str());
    return 1;
  }
  r = Compare(large, scratch);
  Report("one 2 GiB file", double(kLargeBytes), r, 0.7);
  fs::remove_all(scratch, ec);
  return 0;
}
