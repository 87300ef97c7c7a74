/*
 * Exercises downloading and importing against a local fake HTTP server and a real asset service,
 * and image measuring against pictures made by ffmpeg. ImportTest builds the service over the
 * store fixture's repository, clock and folder; its cases call DownloadRemote for naming, limits
 * and redirects, and the import functions where refusal or storing matters. Routes are registered
 * on the server before the request that uses them.
 */
#include "library/resource/remote_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/file_quota.h"
#include "store/repository/core/test_store.h"

namespace zolvex::resource {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real image made by ffmpeg in the given container.
std::string MakeImage(const fs::path& dir, const std::string& name, int w, int h) {
  fs::path p = dir / name;
  std::vector<std::string> args{
      "-f",        "lavfi", "-i", "color=c=red:s=" + std::to_string(w) + "x" + std::to_string(h),
      "-frames:v", "1"};
  // ffmpeg's default TIFF is subsampled YCbCr, which libvips does not read.
  if (name.ends_with(".tiff")) args.insert(args.end(), {"-pix_fmt", "rgb24"});
  args.push_back(p.string());
  std::string err = testing::RunFFmpegForFixture(args);
  EXPECT_EQ(err, "") << name;
  return Slurp(p);
}

TEST(ImageDimensionsTest, ReadsTheHeaderOfEachFormat) {
  testing::TempDir dir;
  // Unequal sides would expose a swapped width and height. BMP goes through the hand-written
  // parser here, the other five through libvips.
  for (std::string name : {"a.png", "a.jpg", "a.gif", "a.webp", "a.tiff", "a.bmp"}) {
    std::string data = MakeImage(dir.path(), name, 38, 22);
    EXPECT_EQ(ImageDimensions(data), std::pair(38, 22)) << name;
  }
  EXPECT_EQ(ImageDimensions("not an image"), std::pair(0, 0));
  // Only the PNG signature: it passes the format check, then fails in libvips, and must still give
  // (0, 0).
  EXPECT_EQ(ImageDimensions(std::string("\x89PNG\r\n\x1a\n", 8)), std::pair(0, 0));
  // A well-formed image, but without one of the known signatures, so it is refused before libvips
  // sees it.
  asset::BytesBody svg("<svg xmlns='http://www.w3.org/2000/svg' width='5' height='5'/>");
  EXPECT_FALSE(ImageHeaderDimensions(svg));
}

class ImportTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // Goes first: the options below use the base fixture's repo_, clock_ and dir_.
    StoreTest::SetUp();
    asset::FileQuotaOptions q;
    q.store = asset::RepositoryQuotaStore(repo_);
    q.policy = []() -> Result<asset::FileQuotaPolicy> {
      asset::FileQuotaPolicy p;
      p.resource_upload_mb = 50;
      p.generated_file_mb = 64;
      p.daily_upload_mb = 2048;
      p.stored_file_gb = 20;
      return p;
    };
    q.clock = &clock_;
    asset::ServiceOptions o;
    o.repo = &repo_;
    o.blobs = asset::FileStore::New(dir_.path().string());
    o.quota = std::make_shared<asset::FileQuota>(std::move(q));
    o.local_storage = true;
    o.data_dir = dir_.path().string();
    o.clock = &clock_;
    service_ = std::make_unique<asset::Service>(std::move(o));
  }
  ImportRequest Request(std::string path, std::string kind = "") {
    ImportRequest r;
    r.user_id = "u";
    r.address = server_.URL(path);
    r.kind = std::move(kind);
    return r;
  }
  testing::FakeHttpServer server_;
  // Is handed pointers to repo_ and clock_, which belong to the base class and so are destroyed
  // after it.
  std::unique_ptr<asset::Service> service_;
};

TEST_F(ImportTest, LocalModeRefusesAfterLoadingThePolicy) {
  int loaded = 0;
  RuntimePolicyLoader policy = [&]() -> Result<platform::RuntimePolicySetting> {
    ++loaded;
    return platform::RuntimePolicySetting{};
  };
  // With `refuse` set the policy is still loaded once, but the 403 comes before any request is
  // sent.
  auto r = ImportURLWithPolicy(*service_, true, policy, Request("/x.png"));
  ASSERT_FALSE(r);
  const AppError* e = FindAppError(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->message, "本地工作区不支持通过 URL 导入素材，请先下载到本机后上传");
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ImportTest, SniffsTheTypeAndMeasuresAnImage) {
  std::string png = MakeImage(dir_.path(), "p.png", 12, 8);
  server_.Handle("/files/", [&](const testing::FakeRequest&) {
    testing::FakeResponse resp = testing::FakeResponse::Text(200, png);
    // The generic type forces sniffing, and the request gives no width or height, so both must
    // come from the PNG itself.
    resp.headers = {{"Content-Type", "application/octet-stream"}};
    return resp;
  });
  auto r = ImportURL(*service_, false, Megabytes(50), Request("/files/"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->mime_type, "image/png");
  EXPECT_EQ(r->kind, "image");
  EXPECT_EQ(r->width, 12);
  EXPECT_EQ(r->height, 8);
  EXPECT_EQ(r->size, static_cast<int64_t>(png.size()));
  EXPECT_EQ(Slurp(dir_ / "resources" / r->object_key), png);
}

TEST_F(ImportTest, NamesFromThePath) {
  server_.SetDefault([](const testing::FakeRequest&) {
    testing::FakeResponse resp = testing::FakeResponse::Text(200, "GIF89a......");
    resp.headers = {{"Content-Type", "image/gif; charset=x"}};
    return resp;
  });
  // The trailing slash is stripped before the last segment is taken, and the charset parameter is
  // cut from the type.
  auto named = DownloadRemote(server_.URL("/a/clip.gif/"), 100);
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->file_name, "clip.gif");
  EXPECT_EQ(named->media_type, "image/gif");
  EXPECT_EQ(named->host, "127.0.0.1");
  // No path segment can name the file, so the name is built from the media type.
  auto bare = DownloadRemote(server_.URL(""), 100);
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->file_name, "resource.gif");
}

TEST_F(ImportTest, SizeLimitAndStatus) {
  server_.Handle("/ten", [](const testing::FakeRequest&) {
    return testing::FakeResponse::Text(200, "0123456789");
  });
  // The limit is exclusive: 10 bytes fail at 10 and pass at 11. So small a limit shows as 0MB in
  // the message.
  auto at_limit = DownloadRemote(server_.URL("/ten"), 10);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(FindAppError(at_limit.error())->status, 400);
  EXPECT_EQ(at_limit.error().Text(), "远程资源必须小于 0MB");
  EXPECT_TRUE(DownloadRemote(server_.URL("/ten"), 11));
  auto missing = DownloadRemote(server_.URL("/nope"), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "远程资源下载失败：404 Not Found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
}

TEST_F(ImportTest, FollowsFourRedirectsButNotFive) {
  for (int i = 0; i < 5; ++i) {
    // `i` is captured by value, as the handlers run after the loop has ended.
    server_.Handle("/r" + std::to_string(i), [this, i](const testing::FakeRequest&) {
      return testing::FakeResponse::Redirect(302, server_.URL("/r" + std::to_string(i + 1)));
    });
  }
  // Replaces the last redirect with a body, leaving four hops: from r0 to r1, r2, r3 and r4.
  server_.Handle(
      "/r4", [](const testing::FakeRequest&) { return testing::FakeResponse::Text(200, "done."); });
  auto ok = DownloadRemote(server_.URL("/r0"), 100);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->data, "done.");
  // Puts the fifth redirect back. /r5 has no handler of its own, but the error must be about the
  // number of redirects, not a missing page.
  server_.Handle("/r4", [this](const testing::FakeRequest&) {
    return testing::FakeResponse::Redirect(302, server_.URL("/r5"));
  });
  auto too_many = DownloadRemote(server_.URL("/r0"), 100);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(), "外部服务重定向次数过多");
}

}  // namespace
}  // namespace zolvex::resource
