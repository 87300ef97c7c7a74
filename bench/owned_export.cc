// CopyOwnedResourceTo of a 1 GiB stored file and WriteOwnedArchiveTo of
// 1,000 stored files of 16 KiB, each timed next to the system's own tool
// on the same files in the same run: cp for the copy, zip -0 (stored, as
// ours) for the archive. Prints both rates and the ratio ours / tool
// (targets: at least 0.8 for the copy, at least 0.5 for the archive).
// A saved copy is flushed to disk before it replaces the destination, and
// cp flushes nothing, so the copy's peer is cp followed by `sync` of the
// copied file (the same bytes on disk); the ratio against cp alone is
// printed beside it. The files live in one temporary folder, so both
// sides see the same file system and page cache.
#include "app/bootstrap/owned_export.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/kernel/files.h"
#include "base/procrun/runner.h"
#include "base/testing/temp_dir.h"

namespace zolvex {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int64_t kLargeBytes = int64_t{1} << 30;
constexpr int kSmallFiles = 1000;
constexpr size_t kSmallBytes = 16 * 1024;

// The stored files of one folder, all owned by one user.
class FolderResources final : public bootstrap::OwnedResources {
 public:
  explicit FolderResources(fs::path root) : root_(std::move(root)) {}
  void Add(const std::string& id, int64_t size) { sizes_[id] = size; }
  Result<std::string> LocalOwner(const Context&) override { return std::string("owner"); }
  Result<bootstrap::OwnedResourceRecord> Resource(std::string_view, std::string_view id) override {
    auto it = sizes_.find(std::string(id));
    if (it == sizes_.end()) return Fail("unknown resource");
    return bootstrap::OwnedResourceRecord{
        .provider = "local", .status = "ready", .object_key = it->first, .size = it->second};
  }
  Result<int> OpenObject(std::string_view key) override {
    int fd = ::open((root_ / std::string(key)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Errno("open"));
    return fd;
  }

 private:
  fs::path root_;
  std::map<std::string, int64_t> sizes_;
};

double Seconds(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

bool RunTool(const std::string& program, std::vector<std::string> args, const fs::path& dir) {
  procrun::Options run;
  run.program = program;
  run.args = std::move(args);
  run.working_dir = dir;
  auto out = procrun::Run(Context::Background(), run);
  return out && out->Succeeded();
}

void WriteFilled(const fs::path& p, size_t size, char seed) {
  std::string block(1 << 20, seed);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed + i * 31);
  int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  for (size_t left = size; fd >= 0 && left > 0;) {
    size_t n = std::min(left, block.size());
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
    left -= n;
  }
  if (fd >= 0) ::close(fd);
}

void BM_CopyLargeResource(benchmark::State& state) {
  testing::TempDir dir;
  fs::create_directories(dir / "store");
  WriteFilled(dir / "store" / "large.mp4", kLargeBytes, 'v');
  FolderResources resources(dir / "store");
  resources.Add("large.mp4", kLargeBytes);
  double ours = 0, cp = 0, cp_sync = 0;
  for (auto _ : state) {
    fs::remove(dir / "ours.mp4");
    fs::remove(dir / "cp.mp4");
    auto t0 = Steady::now();
    Status st =
        bootstrap::CopyOwnedResourceTo(&resources, "large.mp4", (dir / "ours.mp4").string());
    auto t1 = Steady::now();
    bool tool = RunTool("cp", {"store/large.mp4", "cp.mp4"}, dir.path());
    auto t2 = Steady::now();
    tool = tool && RunTool("sync", {"cp.mp4"}, dir.path());
    auto t3 = Steady::now();
    if (!st || !tool) {
      state.SkipWithError("copy failed");
      return;
    }
    ours += Seconds(t0, t1);
    cp += Seconds(t1, t2);
    cp_sync += Seconds(t1, t3);
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(kLargeBytes) / (1 << 20);
  state.counters["ours_MiB_s"] = mib * n / ours;
  state.counters["cp_sync_MiB_s"] = mib * n / cp_sync;
  state.counters["cp_MiB_s"] = mib * n / cp;
  state.counters["ratio"] = cp_sync / ours;
  state.counters["ratio_to_cp_alone"] = cp / ours;
}
BENCHMARK(BM_CopyLargeResource)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ArchiveSmallResources(benchmark::State& state) {
  testing::TempDir dir;
  fs::create_directories(dir / "store");
  FolderResources resources(dir / "store");
  std::vector<bootstrap::OwnedArchiveEntry> entries;
  std::vector<std::string> zip_args = {"-0", "-q", "-X", "../zip.zip"};
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::string id = "f" + std::to_string(i) + ".png";
    WriteFilled(dir / "store" / id, kSmallBytes, static_cast<char>(i));
    resources.Add(id, static_cast<int64_t>(kSmallBytes));
    entries.push_back({.name = id, .resource_id = id});
    zip_args.push_back(id);
  }
  double ours = 0, zip = 0;
  for (auto _ : state) {
    fs::remove(dir / "ours.zip");
    fs::remove(dir / "zip.zip");
    auto t0 = Steady::now();
    Status st = bootstrap::WriteOwnedArchiveTo(&resources, Context::Background(), entries,
                                               (dir / "ours.zip").string());
    auto t1 = Steady::now();
    bool tool = RunTool("zip", zip_args, dir / "store");
    auto t2 = Steady::now();
    if (!st || !tool) {
      state.SkipWithError("archive failed");
      return;
    }
    ours += Seconds(t0, t1);
    zip += Seconds(t1, t2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_files_s"] = kSmallFiles * n / ours;
  state.counters["zip0_files_s"] = kSmallFiles * n / zip;
  state.counters["ratio"] = zip / ours;
}
BENCHMARK(BM_ArchiveSmallResources)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace zolvex

BENCHMARK_MAIN();
