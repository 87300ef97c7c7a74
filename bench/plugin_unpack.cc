// Measures the package archive reader against the system's tar on one
// archive of 2,048 files (64 MiB), and the package file look-up of a
// hot-updated built-in against opening the same file beneath its folder.
// Prints each figure and its ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/kernel/context.h"
#include "base/procrun/runner.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "kept_fixture.h"
#include "providers/plugins/hot_update.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/store.h"
#include "providers/plugins/tar_unpack.h"
#include "providers/protocol/plugin_package.h"

namespace {

using namespace zolvex;
using namespace zolvex::plugins;
namespace fs = std::filesystem;

// Times two pairs: unpacking one generated archive against running tar on it, and a package file
// look-up through the runtime against bare system calls on a file of the same layout. The archive
// is made once and shared by both unpackers, while the two look-up benchmarks each build a runtime
// of their own. Fixtures are function-local statics built before the timed loop, so their
// preparation is not measured. The reporter collects medians, from which main prints the ratios.
constexpr int kFiles = 2048;
constexpr size_t kFileBytes = 32768;  // 64 MiB in all

// Writes the source files and a list of their names, then has tar pack them into the archive that
// both unpack benchmarks read.
struct Fixture {
  testing::TempDir tmp;
  fs::path archive;
  Fixture() {
    const fs::path src = tmp / "src";
    fs::create_directories(src);
    // The fixed seed gives the same file contents on every run, so figures from different runs
    // concern the same data.
    std::mt19937 rng(7);
    std::ofstream list(tmp / "list");
    for (int i = 0; i < kFiles; ++i) {
      std::string data(kFileBytes, '\0');
      // Half random, half text: compresses about as source trees do.
      for (size_t j = 0; j < kFileBytes / 2; ++j) data[j] = static_cast<char>(rng());
      // The literal has nine characters with its space, so j % 9 stays within it; the text half
      // starts at j = 16384, where the remainder is 4 and the letter is e.
      for (size_t j = kFileBytes / 2; j < kFileBytes; ++j) data[j] = "abcdefgh "[j % 9];
      const std::string name = "f" + std::to_string(i) + ".js";
      std::ofstream(src / name, std::ios::binary) << data;
      list << name << "\n";
    }
    // Closing flushes the names to disk. Without it tar could read a list that is cut short, as
    // the stream would still hold its last part in memory.
    list.close();
    archive = tmp / "a.tgz";
    procrun::Options o;
    o.program = "tar";
    // The names in the list are relative to the folder given with -C, so the archive holds f0.js
    // to f2047.js at its top level.
    o.args = {"-czf", archive.string(), "-C", src.string(), "-T", (tmp / "list").string()};
    auto run = procrun::Run(Context::Background(), o);
    if (!run || !run->Succeeded()) std::fprintf(stderr, "tar -czf failed\n");
  }
};

Fixture& Shared() {
  static auto* f = bench::KeepUntilExit(new Fixture(), &Fixture::tmp);
  return *f;
}

void BM_UnpackTarballToDir(benchmark::State& state) {
  Fixture& f = Shared();
  // The counter restarts with each repetition, and with one iteration per repetition the folder is
  // ours0 every time. Removing it below is what lets the next repetition start from an empty
  // folder.
  int n = 0;
  for (auto _ : state) {
    const fs::path out = f.tmp / ("ours" + std::to_string(n++));
    fs::create_directories(out);
    auto root = UnpackTarballToDir(f.archive, out);
    if (!root) state.SkipWithError(root.error().Text().c_str());
    // Deleting 2,048 files would weigh on the figure, so the clock is stopped for it. Creating the
    // output folder stays inside the timing, here and in the tar benchmark alike.
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}
// One extraction per repetition, three repetitions: the median is taken over three whole
// extractions.
BENCHMARK(BM_UnpackTarballToDir)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_SystemTarExtract(benchmark::State& state) {
  Fixture& f = Shared();
  int n = 0;
  for (auto _ : state) {
    const fs::path out = f.tmp / ("tar" + std::to_string(n++));
    fs::create_directories(out);
    procrun::Options o;
    o.program = "tar";
    o.args = {"-xzf", f.archive.string(), "-C", out.string()};
    // Starting the tar process and waiting for it are part of this time, whereas the reader above
    // works inside the benchmark's own process.
    auto run = procrun::Run(Context::Background(), o);
    if (!run || !run->Succeeded()) state.SkipWithError("tar -xzf failed");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SystemTarExtract)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// A runtime whose market plug-in runs a hot update in the store.
struct FileFixture {
  // Members are destroyed in reverse order, so the runtime goes before the folder and the store it
  // was opened on.
  std::unique_ptr<bench::BenchStore> store = bench::OpenBenchStore();
  testing::TempDir tmp;
  std::unique_ptr<PluginRuntime> rt;
  fs::path file;
  FileFixture() {
    const std::string id = "zolvex-plugin-market";
    const fs::path staged = tmp / "staged";
    fs::create_directories(staged / "ui");
    std::ofstream(staged / "package.json")
        << R"({"name":"zolvex-plugin-market","version":"1.0.0","zolvex":{"name":"M",)"
           R"("contributes":{"providers":[{"id":"market-proto","label":"P","capabilities":)"
           R"(["image"],"scopes":["creation"],"create":{"method":"post","path":"/v1"}}]}}})";
    std::ofstream(staged / "ui" / "main.js") << "export default 1;\n";
    // The digest covers the folder as it stands, so both files must be written and closed first;
    // each temporary stream closes at the end of its statement. The same digest is used for
    // staging and in the record.
    const std::string digest = *protocol::HashPluginPackageDir(staged.string());
    const fs::path data = tmp / "data";
    auto pkg = StageHotUpdatedBuiltinBlob(data.string(), id, staged, ".", digest);
    auto st = std::make_shared<RepositoryStore>(store->repo);
    RegistryRecord rec;
    rec.id = id;
    rec.raw = pkg->package.manifest_raw;
    rec.source = "official";
    // The record points at the staged copy rather than at the folder it was made from, and the
    // file path below is taken from that same root.
    rec.package_dir = pkg->package.root_dir;
    rec.package_spec = id;
    rec.package_sha256 = digest;
    (void)st->CommitPluginRegistry(RegistryCommit{{rec}, std::nullopt, ""});
    // The program ships an older copy, so the hot update is the one used.
    const fs::path shipped = tmp / "official" / id;
    fs::create_directories(shipped);
    std::ofstream(shipped / "package.json")
        << R"({"name":"zolvex-plugin-market","version":"0.9.0","zolvex":{"name":"M",)"
           R"("contributes":{"providers":[{"id":"market-proto","label":"P","capabilities":)"
           R"(["image"],"scopes":["creation"],"create":{"method":"post","path":"/v1"}}]}}})";
    ShippedPlaces places;
    // The path is captured by value because the function may be called after this constructor has
    // returned.
    places.official_dir = [dir = tmp / "official"]() -> Result<fs::path> { return dir; };
    auto opened =
        PluginRuntime::NewRuntimeWithReferences(data.string(), st, nullptr, RealClock(), places);
    if (!opened) std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    rt = std::move(*opened);
    file = fs::path(pkg->package.root_dir) / "ui" / "main.js";
  }
};

void BM_ResolvePackageFile(benchmark::State& state) {
  static auto* f = bench::KeepUntilExit(new FileFixture(), &FileFixture::tmp);
  for (auto _ : state) {
    auto r = f->rt->ResolvePackageFile("zolvex-plugin-market", "/ui/main.js");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolvePackageFile)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void BM_Openat2AndFstat(benchmark::State& state) {
  static auto* f = bench::KeepUntilExit(new FileFixture(), &FileFixture::tmp);
  // Two steps up from ui/main.js lead back to the package root, the folder beneath which the file
  // is opened.
  const fs::path root = f->file.parent_path().parent_path();
  for (auto _ : state) {
    // O_PATH gives a handle that serves only to resolve paths from. It is opened and closed in
    // each iteration, so its cost counts towards the baseline.
    const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Zeroed first, because the kernel rejects a mode other than 0 when no file is being created.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    // Makes the kernel refuse a path that would leave the folder, through dot-dot parts or
    // symbolic links, so the baseline includes a containment check too.
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, dir, "ui/main.js", &how, sizeof(how));
    struct stat st {};
    ::fstat(static_cast<int>(fd), &st);
    ::close(static_cast<int>(fd));
    ::close(dir);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Openat2AndFstat)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& m = reporter.medians;  // microseconds
  // Microseconds times 1e3 are nanoseconds, which the print divides down again: a median of
  // 900,000 us becomes 9e8 ns and is shown as 900 ms.
  const double ours = m["BM_UnpackTarballToDir"] * 1e3, tar = m["BM_SystemTarExtract"] * 1e3;
  const double resolve = m["BM_ResolvePackageFile"] * 1e3, raw = m["BM_Openat2AndFstat"] * 1e3;
  if (tar > 0 && raw > 0) {
    // The 64 MiB in the text is fixed, so it must be changed by hand if kFiles or kFileBytes
    // changes.
    std::printf(
        "%d files, 64 MiB: UnpackTarballToDir %.0f ms against tar -xzf %.0f ms, ratio %.2f "
        "(target under 2000 ms, ratio <= 1.5); ResolvePackageFile %.1f us against openat2 + "
        "fstat %.1f us, ratio %.1f (target under 100 us)\n",
        kFiles, ours / 1e6, tar / 1e6, ours / tar, resolve / 1e3, raw / 1e3, resolve / raw);
  }
  return 0;
}
