// Measures the check of a downloaded skill release before it is written:
// VerifyArchive of a release of 2,000 files holding 100 MiB, against
// `unzip -t` (inflate and CRC of every entry) plus `sha256sum` of the same
// archive file in the same run. Prints both times and their ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agents/skillhub/paths.h"
#include "agents/skillhub/release_check.h"
#include "base/kernel/files.h"
#include "base/ziparchive/writer.h"
#include "bench_process.h"

namespace {

using namespace zolvex;
namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr int64_t kTotal = int64_t{100} << 20;

// The constructor stops at the first failure and leaves its text in error, so both benchmarks must
// look at error before they use the other fields. The same archive bytes are held in memory for
// VerifyArchive and on disk for the command-line tools.
struct Fixture {
  fs::path dir;
  fs::path archive_path;
  std::string archive;
  skillhub::Release release;
  std::string error;
  Fixture() {
    // The process id keeps two runs on the same machine out of each other's directory.
    dir = fs::temp_directory_path() / ("zolvex-bench-skill-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    archive_path = dir / "release.zip";
    // The writer hands over its output in pieces, and the sink collects them in archive.
    auto w = ziparchive::Writer::Open([&](std::string_view b) -> Status {
      archive.append(b);
      return Ok();
    });
    if (!w) {
      error = w.error().Text();
      return;
    }
    // Integer division: 104857600 / 2000 gives 52428 bytes per file, so the total falls slightly
    // short of 100 MiB.
    const int64_t each = kTotal / kFiles;
    // Bytes that compress about as well as scripts and assets do.
    std::string block(static_cast<size_t>(each) + 4096, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < block.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      block[i] = static_cast<char>((x & 3) == 0 ? 'A' + (x >> 8) % 26 : 'a' + (i % 13));
    }
    skillhub::FileMap files;
    files["SKILL.md"] = "---\nname: bench-skill\ndescription: A large skill.\n---\n# Bench\n";
    for (int i = 1; i < kFiles; ++i) {
      // Spreads the files over 20 directories; number 21 becomes assets/d1/f21.txt.
      files["assets/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt"] =
          block.substr(static_cast<size_t>(i % 4096), static_cast<size_t>(each));
    }
    release.skill_id = "bench";
    release.release_id = "r1";
    // The list has to be set before the loop below can append to it through the arrow.
    release.files = std::vector<skillhub::ReleaseFile>{};
    for (const auto& [path, content] : files) {
      if (auto ok = (*w)->Add(path, content); !ok) {
        error = ok.error().Text();
        return;
      }
      release.files->push_back(
          {path, skillhub::Digest(content), static_cast<int64_t>(content.size()), ""});
    }
    // Closing a ZIP writes its central directory, so the digest and size of the archive can be
    // taken only after this.
    if (auto ok = (*w)->Close(); !ok) {
      error = ok.error().Text();
      return;
    }
    // This digest is taken over the unpacked files, while the next one covers the bytes of the ZIP
    // itself.
    release.content_hash = skillhub::ContentDigest(files);
    release.archive_sha256 = skillhub::Digest(archive);
    release.archive_bytes = static_cast<int64_t>(archive.size());
    if (auto ok = WriteFileAtomic(archive_path, archive, {.sync = false}); !ok) {
      error = ok.error().Text();
    }
  }
  ~Fixture() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& Shared() {
  // Built on first use by whichever benchmark runs first, outside the timed loops, and destroyed
  // at program exit, which removes the directory.
  static Fixture f;
  return f;
}

// Mean seconds per iteration of each side. Zero means that the benchmark did not finish or was
// filtered out.
double g_ours = 0, g_tools = 0;

void BM_VerifyArchive(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    // Keeps its own clock next to the one of the framework, because main needs the mean to form
    // the ratio.
    auto start = std::chrono::steady_clock::now();
    auto files = skillhub::VerifyArchive(f.archive, f.release);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!files) {
      state.SkipWithError(files.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(files->size());
  }
  g_ours = seconds / static_cast<double>(state.iterations());
}

void BM_UnzipTestAndSha256sum(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    auto test = bench::RunTimed({"unzip", "-tqq", f.archive_path.string()});
    auto sum = bench::RunTimed({"sha256sum", f.archive_path.string()});
    if (!test.started || !test.ok || !sum.started || !sum.ok) {
      state.SkipWithError("unzip -t or sha256sum failed or is not on PATH");
      return;
    }
    // The tools run one after the other, so their times add up; both include process start.
    seconds += test.seconds + sum.seconds;
  }
  g_tools = seconds / static_cast<double>(state.iterations());
}

BENCHMARK(BM_VerifyArchive)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Real time matters here because the work is done in child processes, whose CPU time does not
// count as that of this process.
BENCHMARK(BM_UnzipTestAndSha256sum)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratio needs both sides, so a run with only one of them prints no summary line.
  if (g_ours > 0 && g_tools > 0) {
    std::printf(
        "%d files, 100 MiB: VerifyArchive %.0f ms, unzip -t + sha256sum %.0f ms, ratio %.2f "
        "(target <= 1.5)\n",
        kFiles, g_ours * 1000, g_tools * 1000, g_ours / g_tools);
  }
  return 0;
}
