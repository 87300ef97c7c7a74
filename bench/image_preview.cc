// The 512 preview of a 4000x3000 JPEG made in process by the asset
// service, next to the vips command line doing the same work on the same
// file (bilinear resize to 512 wide, JPEG quality 84, metadata stripped),
// in the same run: three interleaved rounds, best of each, and the ratio
// (target: at most 1.2). Then the time of a cache hit. The synced payload
// guard's comparison with memchr is bench_synced_payload.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/kernel/files.h"
#include "base/procrun/runner.h"
#include "base/testing/media_fixtures.h"
#include "bench_store.h"
#include "library/asset/service.h"

namespace {

using namespace zolvex;
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto store = bench::OpenBenchStore();
  if (!store) return 1;
  const auto& dir = store->dir;
  asset::ServiceOptions o;
  o.repo = &store->repo;
  o.blobs = asset::FileStore::New(dir.path().string());
  o.data_dir = dir.path().string();
  asset::Service service(std::move(o));

  std::string source = (dir.path() / "photo.jpg").string();
  std::string made =
      testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "testsrc2=size=4000x3000", "-frames:v",
                                    "1", "-q:v", "3", "-update", "1", source});
  if (!made.empty()) {
    std::fprintf(stderr, "fixture: %s\n", made.c_str());
    return 1;
  }
  std::string bytes = *ReadFile(source);
  asset::BytesBody body(bytes);
  asset::MediaFacts facts{
      "image", "photo.jpg", "image/jpeg", static_cast<int64_t>(bytes.size()), 0, 0, 0};
  auto row = service.IngestUpload("u", facts, &body, {});
  if (!row) {
    std::fprintf(stderr, "store: %s\n", row.error().Text().c_str());
    return 1;
  }

  auto in_process = [&] {
    service.RemovePreviewCache("u", row->id);
    auto p = service.OpenImagePreview(Context::Background(), "u", row->id, 512, "preserve");
    if (!p || p->is_original) std::fprintf(stderr, "preview failed\n");
  };
  std::string target = (dir.path() / "vips-out.jpg").string();
  procrun::Options cli;
  cli.program = "vips";
  cli.args = {"resize",   source,  target + "[Q=84,strip]", fmt::format("{}", 512.0 / 4000),
              "--kernel", "linear"};
  auto command_line = [&] {
    auto r = procrun::Run(Context::Background(), cli);
    if (!r || !r->Succeeded()) std::fprintf(stderr, "vips command failed\n");
  };
  Steady::duration best_ours = Steady::duration::max(), best_cli = best_ours;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Steady::now();
    in_process();
    auto t1 = Steady::now();
    command_line();
    auto t2 = Steady::now();
    best_ours = std::min(best_ours, t1 - t0);
    best_cli = std::min(best_cli, t2 - t1);
  }
  constexpr int kHits = 200;
  auto h0 = Steady::now();
  for (int i = 0; i < kHits; ++i) {
    auto p = service.OpenImagePreview(Context::Background(), "u", row->id, 512, "preserve");
    benchmark::DoNotOptimize(p);
  }
  auto hit = (Steady::now() - h0) / kHits;
  std::printf(
      "512 preview of 4000x3000 JPEG: in process %.1f ms, vips resize %.1f ms, ratio %.2f "
      "(target <= 1.2)\n",
      Ms(best_ours), Ms(best_cli), Ms(best_ours) / Ms(best_cli));
  std::printf("cache hit: %.3f ms\n", Ms(hit));
  return 0;
}
