// See script_run.cmake for what is measured and against what.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/skills/service.h"
#include "base/procrun/runner.h"
#include "bench_process.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "store/model/workspace_records.h"

namespace {

using namespace zolvex;
namespace fs = std::filesystem;

constexpr int kRuns = 30;

// Searches two fixed directories instead of the caller's PATH, so the shell that runs the script
// does not depend on the environment of the benchmark.
Result<std::string> Bash(std::string_view name) {
  std::string found = procrun::LookPath(name, "/usr/bin:/bin");
  if (found.empty()) return Fail(Error::New("not found"));
  return found;
}

// The median of kRuns calls of fn in ms, or -1 when one fails.
template <typename Fn>
double MedianMs(Fn&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = bench::Steady::now();
    // One failed call gives up the whole series, so a median never mixes good and failed runs.
    if (!fn()) return -1;
    ms.push_back(bench::Ms(t0));
  }
  return bench::Median(ms);
}

}  // namespace

int main() {
  auto store = bench::OpenBenchStore();
  if (!store) return 1;
  model::Workspace w;
  w.id = "ws-1";
  w.name = "bench";
  if (!repository::Create(store->repo, w)) return 1;
  skills::Service service = skills::Service::New(store->repo, store->dir.path());

  skills::FileMap files = {{"SKILL.md", "---\nname: bench\ndescription: bench\n---\n# Bench\n"},
                           {"scripts/run.sh", "true\n"}};
  // Two entries exist already, so this adds n0.md to n47.md and stops at 50 files. The read test
  // further down relies on notes/n1.md being among them.
  for (int i = 0; files.size() < 50; ++i) {
    files["notes/n" + std::to_string(i) + ".md"] = std::string(2000, 'a' + i % 26) + "\n";
  }
  // Takes the map by value: operator[] needs a mutable map, and files is copied again for the
  // second package.
  auto make = [&](skills::FileMap map) -> Result<model::Skill> {
    auto archive =
        skills::FinalizeSkillArchive(map, skills::ParseSkillPackageMetadata(map["SKILL.md"]));
    if (!archive) return Fail(archive.error());
    skills::SkillVersionInput input{.archive = std::move(*archive)};
    return service.CreateSkillFromArchive("ws-1", "zip", "", "", input);
  };
  auto skill = make(files);
  std::string big;
  // Appends whole lines until the limit is reached, so the text ends up slightly over 10 MB.
  for (int i = 0; big.size() < 10'000'000; ++i) big += "line " + std::to_string(i) + " of text\n";
  skills::FileMap reads = files;
  reads["data/big.txt"] = big;
  auto reading = make(reads);
  if (!skill || !reading) {
    std::fprintf(stderr, "skill: %s\n", (!skill ? skill : reading).error().Text().c_str());
    return 1;
  }
  skills::ScriptRunRequest request;
  request.zadavu_id = "bench";
  // The pin ties the request to the version and content hash of the package just created.
  request.pin = {skill->id, skill->current_version_id, skill->content_hash};
  request.script_path = "scripts/run.sh";

  // A run counts only when the call succeeds and the script exits with 0. The same request serves
  // both sandbox settings, so they differ in nothing else.
  auto run_with = [&](const skills::Service& s) {
    return MedianMs([&] {
      auto r = s.ExecuteSkillScript(Context::Background(), "ws-1", "", request);
      return r && r->exit_code == 0;
    });
  };
  const double plain = run_with(service.WithScriptLookPath(Bash).WithScriptSandbox(false));
  const bool sandbox = skills::ScriptSandboxAvailable();
  const double boxed =
      sandbox ? run_with(service.WithScriptLookPath(Bash).WithScriptSandbox(true)) : -1;
  procrun::Options bare;
  bare.program = "/bin/bash";
  bare.args = {"-c", "true"};
  // The floor is the cost of starting bash on a trivial command through the same process runner,
  // and both script medians are divided by it.
  const double floor = MedianMs([&] {
    auto r = procrun::Run(Context::Background(), bare);
    return r && r->exit_code == 0;
  });
  std::printf("script run of a 50-file package, median of %d:\n", kRuns);
  std::printf("  procrun::Run bash -c true: %.2f ms\n", floor);
  std::printf("  ExecuteSkillScript without sandbox: %.2f ms (%.1f x)\n", plain, plain / floor);
  if (sandbox) {
    std::printf("  ExecuteSkillScript under bubblewrap: %.2f ms (%.1f x; target < 100 ms)\n", boxed,
                boxed / floor);
  } else {
    std::printf("  bubblewrap does not work here: not measured\n");
  }

  skills::Pin pin = {reading->id, reading->current_version_id, reading->content_hash};
  auto pinned = service.AgentPackage("ws-1", pin);
  if (!pinned) return 1;
  const model::SkillFile* note = nullptr;
  for (const auto& f : pinned->files) {
    // The pointer refers into pinned->files, so pinned has to stay alive and unchanged while note
    // is in use.
    if (f.path == "notes/n1.md") note = &f;
  }
  if (note == nullptr) return 1;
  skills::SkillReadOptions page{.offset = 1, .limit = 50};
  // This first read is not timed. It takes the cost of a cold page, so that the 1000 reads below
  // measure repeated access to the same one.
  if (!service.ReadSkillArchiveTextPage(pinned->version, page, *note)) return 1;
  std::vector<double> hit_us;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = bench::Steady::now();
    auto r = service.ReadSkillArchiveTextPage(pinned->version, page, *note);
    // The time is stored before the result is tested, which keeps the check out of it. Ms gives
    // milliseconds, hence the factor 1000 for microseconds.
    hit_us.push_back(bench::Ms(t0) * 1000);
    if (!r) return 1;
  }
  const double whole = MedianMs([&] {
    return service.AgentFile("ws-1", "data/big.txt", pin, skills::SkillReadOptions{.unpaged = true})
        .has_value();
  });
  const fs::path copy = store->dir.path() / "big.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before sha256sum reads it.
  std::ofstream(copy, std::ios::binary) << big;
  std::vector<double> sha_ms;
  for (int i = 0; i < 5; ++i) {
    // The measured time includes starting sh and sha256sum, not just hashing.
    auto t = bench::RunTimed({"sh", "-c", "sha256sum '" + copy.string() + "' > /dev/null"});
    if (!t.ok) return 1;
    sha_ms.push_back(t.seconds * 1000);
  }
  const double sha = bench::Median(sha_ms);
  std::printf("verified page cache hit: median %.1f us (target < 50)\n", bench::Median(hit_us));
  std::printf("verified read of 10 MB: %.1f ms; sha256sum %.1f ms; ratio %.2f (target <= 1.5)\n",
              whole, sha, whole / sha);
  return 0;
}
