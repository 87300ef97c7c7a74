// Measures a reference upload of one stored 1 GiB video up to the upload
// session's create request: the file is opened through the client's open
// hook (an open file, read where it lies), hashed with SHA-256 and typed by
// its first bytes, and the create request is answered 400 by a loopback
// service, so nothing is transferred. Next to it, in the same run, OpenSSL's
// SHA-256 over the same file read in 1 MiB blocks. Prints both rates, their
// ratio (target 0.8) and how far the resident peak rose during the upload
// (target under 16 MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "kept_fixture.h"
#include "proc_status.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/file_resource_test_support.h"
#include "tasks/managed/media_client.h"

namespace {

using namespace zolvex;

constexpr int64_t kVideoBytes = int64_t{1} << 30;

struct Fixture {
  testing::TempDir dir;
  std::string file = (dir.path() / "library.mp4").string();
  testing::FakeHttpServer service;

  Fixture() {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    // An MP4 file type box first, so the bytes are typed as video.
    const std::string ftyp(
        "\0\0\0\x18"
        "ftypisom\0\0\x02\0isomiso2",
        24);
    block.replace(0, ftyp.size(), ftyp);
    FILE* f = std::fopen(file.c_str(), "wb");
    for (int64_t w = 0; w < kVideoBytes; w += static_cast<int64_t>(block.size())) {
      std::fwrite(block.data(), 1, block.size(), f);
      block[0] = block[1] = block[2] = block[3] = 'x';
    }
    std::fclose(f);
    service.Handle("/v1/media/uploads", [](const testing::FakeRequest&) {
      return testing::FakeResponse::Text(400, R"({"error":{"message":"bench stops here"}})");
    });
  }

  // The library's video, read from its file.
  class VideoFile final : public generation::MediaReferenceSource {
   public:
    explicit VideoFile(std::string path) : path_(std::move(path)) {}
    zolvex::Result<generation::OpenedMedia> Open(const Context&, std::string_view) const override {
      int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Fail(Error::Errno("open"));
      generation::OpenedMedia m;
      m.body = std::make_unique<generation::FileBody>(fd);
      m.mime_type = "video/mp4";
      m.size = kVideoBytes;
      return m;
    }

   private:
    std::string path_;
  };

  std::unique_ptr<managed::MediaClient> Client() const {
    generation::MediaClientSettings s;
    s.base_url = "http://127.0.0.1:" + std::to_string(service.port());
    s.api_key = "sk-bench";
    s.allow_http_test = true;
    s.hooks.reference_source = std::make_shared<const VideoFile>(file);
    return std::make_unique<managed::MediaClient>(std::move(s));
  }
};

Fixture& Shared() {
  static Fixture* f = bench::KeepUntilExit(new Fixture(), &Fixture::dir);
  return *f;
}

double g_upload_rate = 0, g_openssl_rate = 0;
int64_t g_upload_peak = -1;

void BM_UploadReferenceToCreate(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  for (auto _ : state) {
    auto client = f.Client();
    generation::LocalMediaReference ref;
    ref.reference.kind = "video";
    ref.reference.role = "source";
    ref.storage_key = "library-video";
    ref.max_bytes = int64_t{2} << 30;
    const int64_t before = ProcStatusBytes("VmRSS:");
    const bool reset = ResetPeakResident();
    auto start = std::chrono::steady_clock::now();
    auto got = client->UploadReference(Context::Background(), ref);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (reset) g_upload_peak = std::max(g_upload_peak, ProcStatusBytes("VmHWM:") - before);
    // Only the create request's refusal may end the upload.
    const auto* refused = got ? nullptr : got.error().As<failure::MediaHTTPError>();
    if (refused == nullptr || refused->status_code != 400) {
      state.SkipWithError(got ? "the upload went on" : got.error().Text().c_str());
      return;
    }
  }
  g_upload_rate = static_cast<double>(state.iterations() * kVideoBytes) / seconds;
}

void BM_OpenSslSha256(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    ::close(fd);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(digest);
  }
  g_openssl_rate = static_cast<double>(state.iterations() * kVideoBytes) / seconds;
}

BENCHMARK(BM_UploadReferenceToCreate)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslSha256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ratio = g_openssl_rate > 0 ? g_upload_rate / g_openssl_rate : 0.0;
  std::printf("UploadReference to create: %.2f GB/s\n", g_upload_rate / 1e9);
  std::printf("OpenSSL SHA-256 of the file: %.2f GB/s\n", g_openssl_rate / 1e9);
  std::printf("ratio: %.2f (target 0.8)\n", ratio);
  std::printf("resident peak growth: %.1f MiB (target under 16)\n",
              static_cast<double>(g_upload_peak) / (1 << 20));
  return 0;
}
