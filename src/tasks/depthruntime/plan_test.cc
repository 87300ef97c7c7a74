// The runtime layout, file checks, offline inspection and the download plan.
#include "tasks/depthruntime/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "tasks/depthruntime/test_support.h"

namespace zolvex::depthruntime {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeLayout, PlatformsAndVariants) {
  auto linux_cpu = MakeRuntimeLayout("/d", "linux-amd64", "cpu");
  ASSERT_TRUE(linux_cpu);
  EXPECT_EQ(linux_cpu->runtime_dir, "/d/runtimes/depth/v1/linux-amd64/cpu");
  EXPECT_EQ(linux_cpu->python, "/d/runtimes/depth/v1/linux-amd64/cpu/.python/bin/python3");
  // Linux has one interpreter for both fields; the Mac case below expects two different paths.
  EXPECT_EQ(linux_cpu->base_python, linux_cpu->python);
  EXPECT_EQ(linux_cpu->worker_dir, "/d/runtimes/depth/v1/linux-amd64/cpu/worker");
  EXPECT_EQ(linux_cpu->archive, "/d/downloads/depth-runtime-v1-linux-amd64-cpu.zip");
  auto win = MakeRuntimeLayout("/d", "windows-amd64", "cuda");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->python, "/d/runtimes/depth/v1/windows-amd64/cuda/.python/python.exe");
  // Both texts empty is the Mac default, and the Mac folder carries no variant.
  auto mac = MakeRuntimeLayout("/d", "", "");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->python, "/d/runtimes/depth/v1/darwin-arm64/.venv/bin/python");
  EXPECT_EQ(mac->base_python, "/d/runtimes/depth/v1/darwin-arm64/.python/bin/python3.11");
  EXPECT_EQ(mac->archive, "/d/downloads/depth-runtime-v1-darwin-arm64.zip");
  // "mps" is a known variant, but only for the Mac, so it is the pairing that is refused.
  auto bad = MakeRuntimeLayout("/d", "windows-amd64", "mps");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "不支持的深度运行包平台或设备: windows-amd64/mps");
  EXPECT_EQ(ModelFile("/d"),
            "/d/models/video-depth-anything-small/v1/checkpoints/video_depth_anything_vits.pth");
}

TEST(VerifyFileContext, SizeThenDigest) {
  testing::TempDir dir;
  fs::path f = dir.path() / "f";
  ASSERT_TRUE(WriteFileAtomic(f, "hello"));
  Artifact a;
  a.size = 5;
  // Upper case on purpose: the digest has to match whatever its letter case.
  a.sha256 = ToUpperAscii(HexSha256("hello"));
  EXPECT_TRUE(VerifyFileContext(Context::Background(), f, a));
  // The digest is still right, so the message proves that the size is judged first and on its own.
  a.size = 6;
  EXPECT_EQ(VerifyFileContext(Context::Background(), f, a).error().Text(),
            "下载大小不匹配: got 5 want 6");
  // The right size again, or the wrong digest below would never be reached.
  a.size = 5;
  a.sha256 = HexSha256("world");
  EXPECT_EQ(VerifyFileContext(Context::Background(), f, a).error().Text(), "SHA-256 校验失败");
  EXPECT_FALSE(VerifyFileContext(Context::Background(), dir.path() / "missing", a));
}

// Writes an installed linux runtime and a model into data.
void InstallRuntime(const fs::path& data) {
  // The paths come from the layout under test, so the files land exactly where InstalledRuntime
  // looks for them. The worker folder may stay empty, because only its existence is checked. A
  // failed assertion in here ends this helper but not the test that called it.
  auto l = MakeRuntimeLayout(data, "linux-amd64", "cpu");
  fs::create_directories(l->python.parent_path());
  fs::create_directories(l->worker_dir / "depth_capture");
  ASSERT_TRUE(WriteFileAtomic(l->python, "#!/bin/sh\n"));
  ::chmod(l->python.c_str(), 0750);
}

// The tests write "model", 5 bytes, which is why their manifests and records give the model size
// 5.
void WriteModel(const fs::path& data, const std::string& bytes) {
  fs::create_directories(ModelFile(data).parent_path());
  ASSERT_TRUE(WriteFileAtomic(ModelFile(data), bytes));
}

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.Serve(server_));
    data_ = dir_.path() / "data";
    fs::create_directories(data_);
    // env_ only points at net_ and hosts_; both are members of the fixture, so they last as long
    // as the test does.
    env_.net = &net_.net();
    env_.hosts = &hosts_;
    // A fixed 2^40 bytes makes the plan's free space comparable and keeps the real disk out of it.
    env_.free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; };
    options_.data_dir = data_.string();
    options_.platform = "linux-amd64";
    options_.variant = "cpu";
    // The manifests served here are wrapped by pub_, so its key has to be the one the options
    // trust.
    options_.trusted_public_key = pub_.PublicKeyRaw();
    options_.manifest_url = server_.URL("/m.json");
  }
  void ServeManifest(const std::string& json) {
    std::string env = pub_.Envelope(json);
    // The envelope is captured by value because the handler runs after this function has returned.
    server_.SetDefault([env](const auto&) { return testing::FakeResponse::Text(200, env); });
  }
  // r, e and m are the sizes of the runtime, its expanded form and the model. r is split evenly
  // over the parts, 3000 over 3 giving 1000 each, so it should be a multiple of parts. With parts
  // 0 the loop does not run, nothing is divided and the field is left out. with_files = false
  // drops both the file count and the expanded size.
  std::string ManifestJson(int64_t r, int parts, int64_t e, int64_t m, std::string model_sha,
                           bool with_files = true) {
    std::string part_list;
    for (int i = 0; i < parts; ++i) {
      part_list += std::string(i ? "," : "") + R"({"urls":["https://x/p"],"size":)" +
                   std::to_string(r / parts) + R"(,"sha256":")" + std::string(64, 'b') + "\"}";
    }
    return R"({"version":2,"runtimes":{"linux-amd64/cpu":{"urls":["https://x/r.zip"],"size":)" +
           std::to_string(r) + R"(,"sha256":")" + std::string(64, 'c') + "\"" +
           (parts ? ",\"parts\":[" + part_list + "]" : std::string()) +
           (with_files ? ",\"files\":3,\"expandedSize\":" + std::to_string(e) : std::string()) +
           R"(}},"model":{"urls":["https://x/m.pth"],"size":)" + std::to_string(m) +
           R"(,"sha256":")" + model_sha + "\"}}";
  }
  testing::TempDir dir_;
  // Takes dir_'s path when it is built, so it must stay below dir_.
  TestNetwork net_{dir_.path()};
  testing::FakeHttpServer server_;
  desktopupdate::TestPublisher pub_;
  OfficialHosts hosts_;
  fs::path data_;
  Env env_;
  EnsureOptions options_;
};

TEST_F(PlanTest, InstalledAndVerifiedNeedsOnlyTheMargin) {
  InstallRuntime(data_);
  WriteModel(data_, "model");
  // The runtime's size, parts and expanded size have no effect here, since the files on disk
  // already count as installed; only the model's size and digest are compared.
  ServeManifest(ManifestJson(3000, 3, 9000, 5, HexSha256("model")));
  auto plan = DownloadPlan(Context::Background(), env_, options_);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->download_bytes, 0);
  // Both downloads and the expanded size drop out, leaving kPlanMargin, 256 MiB.
  EXPECT_EQ(plan->required_bytes, 268435456);
  EXPECT_EQ(plan->free_bytes, uint64_t{1} << 40);
}

TEST_F(PlanTest, NothingPresentWithPartsCountsTheRuntimeTwice) {
  const int64_t r = 3000, e = 9000, m = 5;
  ServeManifest(ManifestJson(r, 3, e, m, HexSha256("model")));
  auto plan = DownloadPlan(Context::Background(), env_, options_);
  ASSERT_TRUE(plan) << plan.error().Text();
  // The parts are not added to the download: 3000 + 5 is 3005, though the space needed counts the
  // runtime twice.
  EXPECT_EQ(plan->download_bytes, r + m);
  EXPECT_EQ(plan->required_bytes, 2 * r + e + m + 268435456);
}

TEST_F(PlanTest, ManifestChecks) {
  // The size is valid, so only the missing file count and expanded size can cause the error.
  ServeManifest(ManifestJson(3000, 0, 9000, 5, HexSha256("model"), false));
  auto missing = DownloadPlan(Context::Background(), env_, options_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Linux 深度组件清单缺少解压体积或文件数");
  // The same manifest now gives another error, because the lookup of "linux-amd64/cuda" fails
  // before any count is looked at.
  options_.variant = "cuda";
  auto other = DownloadPlan(Context::Background(), env_, options_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "深度组件清单缺少对应的 Linux 运行包");
  options_.variant = "cpu";
  // The runtime entry is complete this time, so the check gets as far as the model's size of 0.
  ServeManifest(ManifestJson(3000, 0, 9000, 0, HexSha256("model")));
  EXPECT_EQ(DownloadPlan(Context::Background(), env_, options_).error().Text(),
            "深度组件清单缺少下载大小");
}

TEST_F(PlanTest, MacUsesFallbackOnlyWhenFetchingFails) {
  options_.platform = "darwin-arm64";
  options_.variant = "";
  Manifest fallback;
  // The fallback has to carry the version the Mac expects, as it is checked like a fetched
  // manifest.
  fallback.version = 1;
  fallback.runtime.size = 10;
  fallback.runtime.sha256 = std::string(64, 'a');
  fallback.model.size = 4;
  fallback.model.sha256 = std::string(64, 'a');
  options_.fallback_manifest = fallback;
  // A 404 makes the fetch fail, which is what lets the fallback in: 10 for the runtime and 4 for
  // the model give the 14 below.
  server_.SetDefault([](const auto&) { return testing::FakeResponse::Text(404, ""); });
  auto plan = DownloadPlan(Context::Background(), env_, options_);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->download_bytes, 14);
  // Now the fetch succeeds with a version the Mac does not accept. The fallback is still set but
  // must not step in, so the version error comes through. The body is plain JSON without pub_'s
  // envelope, unlike the Linux manifests.
  server_.SetDefault([](const auto&) {
    return testing::FakeResponse::Text(200, R"({"version":2,"runtimes":{}})");
  });
  EXPECT_EQ(DownloadPlan(Context::Background(), env_, options_).error().Text(),
            "不支持的深度组件清单版本 2");
}

TEST_F(PlanTest, InspectNeedsRuntimeAndRecordedModel) {
  auto none = Inspect(Context::Background(), data_, "linux-amd64", "cpu");
  ASSERT_FALSE(none);
  // Compared by identity with the shared error, not by its text.
  EXPECT_TRUE(none.error().Is(kErrNotInstalled));
  InstallRuntime(data_);
  WriteModel(data_, "model");
  // Runtime and model are in place, but without a record the model is held against the built-in
  // size of 116440756 bytes, and 5 bytes do not match.
  EXPECT_FALSE(Inspect(Context::Background(), data_, "linux-amd64", "cpu"));
  Artifact record;
  record.size = 5;
  record.sha256 = HexSha256("model");
  auto l = MakeRuntimeLayout(data_, "linux-amd64", "cpu");
  // Nothing but this record changes between the two calls, so it alone turns the refusal into an
  // installation.
  ASSERT_TRUE(WriteFileAtomic(l->runtime_dir / ".installation.json", EncodeArtifactJson(record)));
  auto got = Inspect(Context::Background(), data_, "linux-amd64", "cpu");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->python, l->python.string());
  // The model folder is handed out, not the checkpoint file inside it that was verified.
  EXPECT_EQ(got->model_runtime, ModelDir(data_).string());
}

}  // namespace
}  // namespace zolvex::depthruntime
