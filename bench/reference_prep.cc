// Measures the two heavy steps of reference preparation against the
// libraries doing the same work alone, in the same run:
//
// 1. HydrateOne inlining a 64 MiB stored video (resource store on a real
//    SQLite file, local mode) next to read(2) of the file plus OpenSSL's
//    EVP_EncodeBlock into one buffer. Prints MB/s of each, the ratio
//    (target: at least 0.8) and the peak resident growth of the hydration
//    as a multiple of the file (target: at most 2.6).
// 2. The local-mask composite of a 1024x1024 provider result into a
//    4000x3000 source next to libvips decoding that result, resizing it
//    with its cubic kernel to 4000x3000 and encoding the PNG alone. Prints
//    the best time of each, the ratio (target: at most 1.5) and the peak
//    resident growth of each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/kernel/random.h"
#include "bench_store.h"
#include "library/asset/service.h"
#include "media/mediatools/image_library.h"
#include "proc_status.h"
#include "providers/generation/image/local_mask.h"
#include "providers/generation/media.h"
#include "providers/generation/references/hydration.h"
#include "providers/generation/references/resource_port_test_support.h"
#include "providers/generation/runtime.h"
#include "store/repository/resources/resource_store.h"

namespace {

using namespace zolvex;
using Steady = std::chrono::steady_clock;
using bench::MBps;

constexpr int64_t kVideoBytes = int64_t{64} << 20;

int64_t PeakGrowth(int64_t before) { return ProcStatusBytes("VmHWM:") - before; }

// Clears the high-water mark, then takes the current resident size as the base for PeakGrowth.
// Without the reset a step could report the larger peak of whatever ran before it.
int64_t BeginPeak() {
  ResetPeakResident();
  return ProcStatusBytes("VmRSS:");
}

// Times inlining against read plus encode over the same file, in turn. path and id must name the
// same stored video. Returns 0, or 1 at the first failure, which main passes on as the exit code.
int HydrationRound(const std::string& path, const asset::Service& service, const std::string& id) {
  generation::CallRuntime rt;
  rt.resources = std::make_shared<generation::AssetResourcePort>(&service, true, "");
  const Context ctx = generation::WithRuntime(Context::Background(), std::move(rt));

  auto hydrate = [&]() -> int64_t {
    generation::Media media;
    media.type = "video";
    media.storage_key = "resource:" + id;
    Status s = generation::HydrateOne(ctx, RealClock(), "u", &media, {});
    if (!s) {
      std::fprintf(stderr, "hydrate: %s\n", s.error().Text().c_str());
      return -1;
    }
    benchmark::DoNotOptimize(media.data_url.data());
    return static_cast<int64_t>(media.data_url.size());
  };
  auto baseline = [&]() -> int64_t {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string bytes(static_cast<size_t>(kVideoBytes), '\0');
    int64_t got = 0;
    while (got < kVideoBytes) {
      ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(kVideoBytes - got));
      if (n <= 0) break;
      got += n;
    }
    ::close(fd);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL, hence the + 1. For 4 bytes that is 6 / 3 * 4 + 1 = 9; for the full 64 MiB it is
    // 89,478,489, and both lengths fit the int the call uses.
    std::string encoded(static_cast<size_t>((got + 2) / 3 * 4 + 1), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(got));
    benchmark::DoNotOptimize(encoded.data());
    return n;
  };

  baseline();  // the page cache holds the file for every round alike
  Steady::duration best_hydrate = Steady::duration::max(), best_base = best_hydrate;
  int64_t peak_hydrate = 0, peak_base = 0;
  for (int round = 0; round < 3; ++round) {
    int64_t rss = BeginPeak();
    auto t0 = Steady::now();
    if (hydrate() < 0) return 1;
    best_hydrate = std::min(best_hydrate, Steady::now() - t0);
    // hydrate has already dropped its media, but the high-water mark still holds the peak. Across
    // rounds the shortest time and the largest peak are kept.
    peak_hydrate = std::max(peak_hydrate, PeakGrowth(rss));

    rss = BeginPeak();
    t0 = Steady::now();
    if (baseline() < 0) return 1;
    best_base = std::min(best_base, Steady::now() - t0);
    peak_base = std::max(peak_base, PeakGrowth(rss));
  }
  const double h = MBps(kVideoBytes, best_hydrate), b = MBps(kVideoBytes, best_base);
  std::printf("64 MiB video inlined: read+EVP_EncodeBlock %.0f MB/s, HydrateOne %.0f MB/s\n", b, h);
  std::printf("  ratio %.3f (target >= 0.8)\n", h / b);
  // For scale, the baseline holds the file and its Base64 text together, 1 + 4/3, or about 2.33
  // times the file.
  std::printf("  peak RSS growth: HydrateOne %.2fx the file (target <= 2.6), baseline %.2fx\n",
              double(peak_hydrate) / double(kVideoBytes), double(peak_base) / double(kVideoBytes));
  return 0;
}

// Builds an opaque RGBA test image, four bytes a pixel with rows packed. The fill of 255 is the
// alpha; the loop writes only the other three bytes.
generation::RgbaImage Ramp(int w, int h, int shift) {
  generation::RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4, 255)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * size_t(w) + size_t(x)) * 4];
      // With a shift the value can pass 255 and the cast wraps it: for w = 1024 and shift = 77, x
      // = 1023 gives 1100 * 255 / 1024 = 273, stored as 17.
      p[0] = uint8_t((x + shift) * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t((x ^ y) & 0xFF);
    }
  }
  return img;
}

int RepaintRound() {
  mediatools::StartImageLibrary();
  const int w = 4000, h = 3000;
  generation::RgbaImage source = Ramp(w, h, 0);
  generation::RgbaImage mask = Ramp(w, h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The comparisons are strict, so the painted box is x 1001 to 2999 and y 751 to 2249, close
      // to a quarter of the image. Those pixels get alpha 0 and the rest 255.
      const bool painted = x > w / 4 && x < w * 3 / 4 && y > h / 4 && y < h * 3 / 4;
      mask.pixels[(size_t(y) * size_t(w) + size_t(x)) * 4 + 3] = painted ? 0 : 255;
    }
  }
  // The small image becomes a PNG data URL and is decoded back to bytes below, so the composite
  // (through result_url) and libvips (through png) start from the same picture.
  auto result_url = generation::LocalMaskPNG(Ramp(1024, 1024, 77));
  if (!result_url) {
    std::fprintf(stderr, "result: %s\n", result_url.error().Text().c_str());
    return 1;
  }
  auto result_png = generation::DecodeProviderDataURL(*result_url);
  if (!result_png) return 1;
  const std::string png = result_png->bytes;

  generation::Config config;
  auto repaint = [&]() -> int64_t {
    boost::json::object map{
        {"mode", "image"},
        {"images", boost::json::array{boost::json::object{{"dataUrl", *result_url}}}}};
    auto out = generation::CompositeLocalMaskResult(Context::Background(), config, source, mask,
                                                    generation::JsonMap(std::move(map)));
    if (!out) {
      std::fprintf(stderr, "repaint: %s\n", out.error().Text().c_str());
      return -1;
    }
    return static_cast<int64_t>(boost::json::serialize(*out->get()).size());
  };
  auto baseline = [&]() -> int64_t {
    // libvips reads from png without copying it, so the string has to outlive the image.
    VipsImage* in = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
    if (in == nullptr) return -1;
    VipsImage* scaled = nullptr;
    // The two axes scale differently, 4000 / 1024 = 3.90625 and 3000 / 1024 = 2.9296875, so vscale
    // is given too. It is a variadic argument and must be passed as a double.
    int rc = vips_resize(in, &scaled, double(w) / 1024.0, "vscale", double(h) / 1024.0, "kernel",
                         VIPS_KERNEL_CUBIC, nullptr);
    // scaled keeps its own reference to its input, so in can be released here, before rc is
    // checked, which covers the failure path too.
    g_object_unref(in);
    if (rc != 0) return -1;
    void* buf = nullptr;
    size_t len = 0;
    rc = vips_pngsave_buffer(scaled, &buf, &len, "strip", TRUE, nullptr);
    g_object_unref(scaled);
    if (rc != 0) return -1;
    g_free(buf);
    return static_cast<int64_t>(len);
  };

  Steady::duration best_repaint = Steady::duration::max(), best_base = best_repaint;
  int64_t peak_repaint = 0, peak_base = 0;
  for (int round = 0; round < 3; ++round) {
    int64_t rss = BeginPeak();
    auto t0 = Steady::now();
    if (repaint() < 0) return 1;
    best_repaint = std::min(best_repaint, Steady::now() - t0);
    peak_repaint = std::max(peak_repaint, PeakGrowth(rss));

    rss = BeginPeak();
    t0 = Steady::now();
    if (baseline() < 0) return 1;
    best_base = std::min(best_base, Steady::now() - t0);
    peak_base = std::max(peak_base, PeakGrowth(rss));
  }
  auto ms = [](Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("4000x3000 repaint of a 1024x1024 result: composite %.0f ms, libvips alone %.0f ms\n",
              ms(best_repaint), ms(best_base));
  // A ratio of times, so lower is better, unlike the ratio of speeds in HydrationRound.
  std::printf("  ratio %.3f (target <= 1.5)\n", ms(best_repaint) / ms(best_base));
  std::printf("  peak RSS growth: composite %.0f MiB, libvips alone %.0f MiB\n",
              double(peak_repaint) / (1 << 20), double(peak_base) / (1 << 20));
  return 0;
}

}  // namespace

// Stores one video as both a file and a database row, then runs the two comparisons. They do their
// own timing, so no registered benchmark is run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto store = bench::OpenBenchStore();
  if (!store) return 1;
  auto blobs = asset::FileStore::New(store->dir.path().string());

  model::Resource row;
  row.id = NewID();
  row.user_id = "u";
  row.kind = "video";
  row.status = "ready";
  row.provider = "local";
  row.object_key = "users/u/video/reference.mp4";
  row.mime_type = "video/mp4";
  row.size = kVideoBytes;
  // The row names its bytes by object_key, so the file must lie at that key under the blob root.
  const std::string path = blobs->root() + "/" + row.object_key;
  {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::vector<char> chunk(1 << 20);
    // The stream is closed at the end of this block, which flushes the last bytes before anything
    // reads the file.
    std::ofstream out(path, std::ios::binary);
    for (int64_t off = 0; off < kVideoBytes; off += int64_t(chunk.size())) {
      // off >> 20 is the chunk's number, 0 to 63, so no two of the 64 chunks are equal.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((off >> 20) + i * 131);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  if (auto created = repository::CreateResource(store->repo, row); !created) {
    std::fprintf(stderr, "row: %s\n", created.error().Text().c_str());
    return 1;
  }
  asset::ServiceOptions o;
  o.repo = &store->repo;
  o.blobs = blobs;
  asset::Service service(std::move(o));

  if (int rc = HydrationRound(path, service, row.id); rc != 0) return rc;
  if (int rc = RepaintRound(); rc != 0) return rc;
  benchmark::Shutdown();
  return 0;
}
