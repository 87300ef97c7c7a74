// See skill_package.cmake for what is measured and against what.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/skills/package.h"
#include "agents/skills/service.h"
#include "base/kernel/random.h"
#include "bench_process.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "proc_status.h"
#include "store/repository/catalogue/skill_store.h"

namespace {

using namespace zolvex;
namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr size_t kFileBytes = size_t{1} << 20;  // 200 files of 1 MiB: 200 MiB

// Text-like bytes that compress about as well as scripts and notes do.
skills::FileMap MakePackage() {
  skills::FileMap files;
  // The generator only shifts and XORs, so a zero state would stay zero for good; the seed must
  // not be 0. Being fixed, it gives the same package on every run.
  uint32_t x = 2463534242u;
  std::string block(kFileBytes + 4096, '\0');
  for (size_t i = 0; i < block.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // About one byte in eight is a pseudo-random capital letter; the others follow a repeating
    // cycle from a to w, which a compressor can exploit.
    block[i] = static_cast<char>((x & 7) == 0 ? 'A' + (x >> 8) % 26 : 'a' + (i % 23));
  }
  files["SKILL.md"] = "---\nname: bench\ndescription: bench package\n---\n# Bench\n";
  // Starts at 1 because SKILL.md counts as one of the kFiles, which leaves 199 data files.
  for (int i = 1; i < kFiles; ++i) {
    // Each file is a 1 MiB window that starts i bytes into the block, so no two windows start at
    // the same place. The 4096 spare bytes keep the window inside the block.
    files["data/f" + std::to_string(i) + ".txt"] =
        block.substr(static_cast<size_t>(i) % 4096, kFileBytes);
  }
  return files;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  testing::TempDir dir;
  skills::FileMap files = MakePackage();
  int64_t total = 0;
  for (const auto& [path, bytes] : files) total += static_cast<int64_t>(bytes.size());
  const double mb = static_cast<double>(total) / 1e6;
  const fs::path tree = dir.path() / "pkg";
  // Writes the same bytes to disk for sha256sum and zip. This happens before the memory base is
  // read and outside the timed steps.
  for (const auto& [path, bytes] : files) {
    fs::create_directories((tree / path).parent_path());
    std::ofstream(tree / path, std::ios::binary) << bytes;
  }

  // Drops the peak reached while the package was built. The package itself stays in memory, so the
  // base already contains it, and the printed factor divides the whole peak by the package size,
  // not just the growth.
  ResetPeakResident();
  const int64_t base = ProcStatusBytes("VmRSS:");
  auto t = std::chrono::steady_clock::now();
  auto archive = skills::FinalizeSkillArchive(files, {.name = "bench", .description = "bench"});
  const double hash_s = Seconds(t);
  if (!archive) {
    std::fprintf(stderr, "hash: %s\n", archive.error().Text().c_str());
    return 1;
  }
  t = std::chrono::steady_clock::now();
  auto zip = skills::EncodeSkillArchive(files);
  const double zip_s = Seconds(t);
  if (!zip) {
    std::fprintf(stderr, "encode: %s\n", zip.error().Text().c_str());
    return 1;
  }
  // Read while files, archive and zip are all still held, so the peak covers hashing and encoding
  // together.
  const int64_t peak = ProcStatusBytes("VmHWM:");

  // The + form of -exec passes many paths to one sha256sum, so the figure is not ruled by process
  // starts.
  auto sha = bench::RunTimed(
      {"sh", "-c",
       "cd '" + tree.string() + "' && find . -type f -exec sha256sum {} + > /dev/null"});
  // The reference archive is written next to the pkg tree, not inside it, so zip does not pick up
  // its own output.
  auto zipped = bench::RunTimed({"sh", "-c",
                                 "cd '" + tree.string() + "' && zip -X -9 -r -q '" +
                                     (dir.path() / "ref.zip").string() + "' ."});
  std::printf("package %.0f MB in %d files\n", mb, kFiles);
  // A tool that failed is shown as 0 instead of stopping the run.
  std::printf("content hash: %.0f MB/s; sha256sum %.0f MB/s; ratio %.2f (target >= 0.8)\n",
              mb / hash_s, sha.ok ? mb / sha.seconds : 0.0,
              sha.ok ? (mb / hash_s) / (mb / sha.seconds) : 0.0);
  std::printf(
      "stored ZIP: %.0f MB/s, %.1f MB; zip -X -9 %.0f MB/s, %.1f MB; speed ratio %.2f\n",
      mb / zip_s, static_cast<double>(zip->size()) / 1e6, zipped.ok ? mb / zipped.seconds : 0.0,
      static_cast<double>(fs::exists(dir.path() / "ref.zip") ? fs::file_size(dir.path() / "ref.zip")
                                                             : 0) /
          1e6,
      zipped.ok ? (mb / zip_s) / (mb / zipped.seconds) : 0.0);
  std::printf("peak resident %.0f MB over a base of %.0f MB: %.2f x the package (target <= 2.5)\n",
              static_cast<double>(peak) / 1e6, static_cast<double>(base) / 1e6,
              static_cast<double>(peak) / static_cast<double>(total));
  files.clear();
  zip->clear();
  // clear alone keeps the buffer of the string; this asks for the memory back before the catalogue
  // part begins.
  zip->shrink_to_fit();

  auto store = bench::OpenBenchStore();
  if (!store) return 1;
  // One transaction around all 10,000 inserts avoids a commit per row. The first failing insert
  // ends the loop and its error is reported below.
  Status seeded = store->repo.Transaction([](const repository::Repository& tx) -> Status {
    for (int i = 0; i < 10000; ++i) {
      model::Skill s;
      s.id = NewID();
      s.owner_id = i % 2 == 0 ? "u1" : "u2";
      s.name = "skill " + std::to_string(i);
      s.description = "a skill for the catalogue page";
      s.status = model::kSkillStatusActive;
      s.source = model::kSkillSourceWorkspace;
      s.tag = "drama";
      // Weights repeat every 100 rows, so each value is shared by 100 skills and the listing has
      // many ties to order.
      s.sort_weight = i % 100;
      s.initial_added_count = i % 37;
      ZX_RETURN_IF_ERROR(repository::Create(tx, s));
    }
    return Ok();
  });
  if (!seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().Text().c_str());
    return 1;
  }
  skills::Service service = skills::Service::New(store->repo, store->dir.path());
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = bench::Steady::now();
    skills::SkillListRequest request;
    request.page = 3;
    request.page_size = 80;
    auto page = service.Skills("u1", request);
    ms.push_back(bench::Ms(t0));
    // A page with fewer than 80 skills ends the run, since it would make the median look better
    // than the work deserves.
    if (!page || page->skills.size() != 80) {
      std::fprintf(stderr, "page: %s\n", page ? "short page" : page.error().Text().c_str());
      return 1;
    }
  }
  std::printf("catalogue page of 80 over 10,000 skills: median %.2f ms (target < 10)\n",
              bench::Median(ms));
  return 0;
}
