#include "media/playback/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/platform/worker.h"
#include "base/testing/gate.h"
#include "base/testing/media_fixtures.h"
#include "media/playback/mp4.h"
#include "media/playback/test_store_support.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::playback {
namespace {

namespace fs = std::filesystem;

using RepoStore = RepositoryPlaybackStore;

class WorkerRunner : public Runner {
 public:
  explicit WorkerRunner(platform::Worker& w) : worker_(w) {}
  bool Go(std::function<void(const Context&)> fn) override {
    auto ctx = worker_.GetContext();
    if (!ctx) return false;
    return worker_.GoTask([fn = std::move(fn), c = *ctx] { fn(c); });
  }

 private:
  platform::Worker& worker_;
};

template <class Pred>
bool Eventually(Pred pred) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

class PlaybackTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    data_ = dir_.path() / "data";
    fs::create_directories(data_ / "resources" / "v");
    store_ = std::make_unique<RepoStore>(repo_);
    runner_ = std::make_unique<WorkerRunner>(worker_);
    worker_.Start();
  }
  void TearDown() override { (void)worker_.Stop(Context::Background()); }

  // A ready local video whose file is made by ffmpeg with vcodec (or copied
  // from `from`).
  model::Resource AddVideo(const std::string& id, const std::string& vcodec,
                           const std::string& user = "u1") {
    model::Resource r;
    r.id = id;
    r.user_id = user;
    r.kind = "video";
    r.status = "ready";
    r.provider = "local";
    r.object_key = "v/" + id + ".mp4";
    std::string path = (data_ / "resources" / r.object_key).string();
    EXPECT_EQ(testing::MakeVideoFixture(path, 0.5, 64, 48, 10, vcodec, true), "");
    EXPECT_TRUE(repository::Create(repo_, r));
    return r;
  }
  model::Resource Row(const std::string& id) { return *repository::Resource(repo_, id); }

  std::unique_ptr<Service> MakeService(TranscodeFunc transcode = nullptr,
                                       FFmpegFinder look = nullptr) {
    ServiceOptions o;
    o.data_dir = data_.string();
    o.store = store_.get();
    o.runner = runner_.get();
    o.run_context = [this] { return worker_.GetContext(); };
    o.transcode = std::move(transcode);
    o.look_path = std::move(look);
    o.log = [this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    };
    return std::make_unique<Service>(std::move(o));
  }

  // A transcode that copies the source (an H.264 source stays H.264).
  TranscodeFunc CopyingTranscode() {
    return [this](const Context&, const std::string& src, const std::string& dst) -> Status {
      ++transcodes_;
      fs::create_directories(fs::path(dst).parent_path());
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
      return Ok();
    };
  }

  fs::path data_;
  platform::Worker worker_;
  std::unique_ptr<RepoStore> store_;
  std::unique_ptr<WorkerRunner> runner_;
  std::atomic<int> transcodes_{0};
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(PlaybackTest, HevcIsCopiedToH264AndH264IsMarkedNone) {
  model::Resource hevc = AddVideo("hevc1", "libx265");
  model::Resource avc = AddVideo("avc1", "libx264");
  auto service = MakeService();
  service->MaybeStart(&avc);
  EXPECT_EQ(Row("avc1").playback_status, "none");

  service->MaybeStart(&hevc);
  ASSERT_TRUE(Eventually([&] { return Row("hevc1").playback_status != "processing"; }));
  model::Resource row = Row("hevc1");
  ASSERT_EQ(row.playback_status, "ready") << row.playback_error;
  EXPECT_EQ(row.playback_object_key, "hevc1.mp4");
  EXPECT_EQ(ProbeCodec((data_ / "playback" / "hevc1.mp4").string()), "h264");

  auto stream = service->OpenRange("u1", "hevc1");
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_EQ(stream->resource.mime_type, "video/mp4");
  EXPECT_EQ(stream->resource.object_key, "playback/hevc1.mp4");
  EXPECT_EQ(stream->accept_ranges, "bytes");
  EXPECT_EQ(stream->content_length,
            static_cast<int64_t>(fs::file_size(data_ / "playback" / "hevc1.mp4")));
  char head[8];
  ASSERT_TRUE(stream->body->ReadAt(head, 8, 0));
}

TEST_F(PlaybackTest, OpenRangeBeforeTheCopyIsReady) {
  model::Resource r = AddVideo("r1", "libx264");
  ASSERT_TRUE(*repository::ClaimPlaybackTranscode(repo_, "r1"));
  auto service = MakeService(CopyingTranscode());
  auto processing = service->OpenRange("u1", "r1");
  ASSERT_FALSE(processing);
  EXPECT_TRUE(processing.error().Is(ErrPlaybackNotReady));
  EXPECT_EQ(processing.error().Text(), "播放副本尚未就绪");
  auto foreign = service->OpenRange("u2", "r1");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(repository::kErrNotFound));
}

TEST(PlaybackCopyTest, OnlyAReadyLocalRowWithAReadyNamedCopyHasOne) {
  model::Resource ready;
  ready.status = "ready";
  ready.provider = "local";
  ready.playback_status = "ready";
  ready.playback_object_key = "r1.mp4";
  EXPECT_TRUE(HasReadyCopy(ready));
  struct Case {
    const char* name;
    std::function<void(model::Resource&)> change;
  } cases[] = {
      {"pending row", [](model::Resource& r) { r.status = "pending"; }},
      {"stored elsewhere", [](model::Resource& r) { r.provider = "s3"; }},
      {"copy processing", [](model::Resource& r) { r.playback_status = "processing"; }},
      {"copy none", [](model::Resource& r) { r.playback_status = "none"; }},
      {"no key", [](model::Resource& r) { r.playback_object_key = ""; }},
      {"blank key", [](model::Resource& r) { r.playback_object_key = " \t"; }},
  };
  for (const auto& c : cases) {
    model::Resource r = ready;
    c.change(r);
    EXPECT_FALSE(HasReadyCopy(r)) << c.name;
  }
}

TEST_F(PlaybackTest, ThePlaybackVariantIsTheCopyOrElseTheOriginal) {
  AddVideo("r1", "libx264");
  auto service = MakeService(CopyingTranscode());
  // No copy asked for yet: the original.
  auto none = service->OpenCopyOrOriginal("u1", "r1");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(*repository::ClaimPlaybackTranscode(repo_, "r1"));
  auto processing = service->OpenCopyOrOriginal("u1", "r1");
  ASSERT_TRUE(processing) << processing.error().Text();
  EXPECT_FALSE(*processing);

  fs::create_directories(data_ / "playback");
  std::ofstream(data_ / "playback" / "r1.mp4") << "the copy";
  ASSERT_TRUE(*repository::FinishPlaybackTranscode(repo_, "r1", "ready", "r1.mp4", ""));
  auto copy = service->OpenCopyOrOriginal("u1", "r1");
  ASSERT_TRUE(copy) << copy.error().Text();
  ASSERT_TRUE(*copy);
  EXPECT_EQ((*copy)->resource.mime_type, kCopyMediaType);
  EXPECT_EQ((*copy)->content_length, 8);
  char bytes[8];
  ASSERT_EQ(*(*copy)->body->ReadAt(bytes, sizeof bytes, 0), 8u);
  EXPECT_EQ(std::string(bytes, 8), "the copy");

  // A copy whose file went away: the original again.
  fs::remove(data_ / "playback" / "r1.mp4");
  auto vanished = service->OpenCopyOrOriginal("u1", "r1");
  ASSERT_TRUE(vanished) << vanished.error().Text();
  EXPECT_FALSE(*vanished);

  // Anything else is a failure, never the original in its place.
  auto foreign = service->OpenCopyOrOriginal("u2", "r1");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(repository::kErrNotFound));
  fs::create_symlink(data_ / "resources" / "v" / "r1.mp4", data_ / "playback" / "r1.mp4");
  auto escaping = service->OpenCopyOrOriginal("u1", "r1");
  ASSERT_FALSE(escaping);
  EXPECT_TRUE(escaping.error().Is(kErrPlaybackEscapes)) << escaping.error().Text();
}

TEST_F(PlaybackTest, PrepareForcesACopyAndRemakesAVanishedOne) {
  model::Resource r = AddVideo("r1", "libx264");
  auto service = MakeService(CopyingTranscode());
  service->MaybeStart(&r);
  r = Row("r1");
  ASSERT_EQ(r.playback_status, "none");
  ASSERT_TRUE(service->Prepare(&r));
  ASSERT_TRUE(Eventually([&] { return Row("r1").playback_status == "ready"; }));
  EXPECT_EQ(transcodes_, 1);

  // A ready copy that exists is left as it is.
  r = Row("r1");
  ASSERT_TRUE(service->Prepare(&r));
  EXPECT_EQ(Row("r1").playback_status, "ready");
  EXPECT_EQ(transcodes_, 1);

  fs::remove(data_ / "playback" / "r1.mp4");
  ASSERT_TRUE(service->Prepare(&r));
  ASSERT_TRUE(Eventually([&] { return Row("r1").playback_status == "ready"; }));
  EXPECT_EQ(transcodes_, 2);
}

TEST_F(PlaybackTest, LeftoverH264CopyIsTakenWithoutTranscoding) {
  model::Resource r = AddVideo("r1", "libx265");
  fs::create_directories(data_ / "playback");
  ASSERT_EQ(testing::MakeVideoFixture((data_ / "playback" / "r1.mp4").string(), 0.3, 32, 32, 10,
                                      "libx264", false),
            "");
  auto service = MakeService(CopyingTranscode());
  service->MaybeStart(&r);
  ASSERT_TRUE(Eventually([&] { return Row("r1").playback_status == "ready"; }));
  EXPECT_EQ(transcodes_, 0);
}

TEST_F(PlaybackTest, FailedTranscodeStoresAShortenedError) {
  model::Resource r = AddVideo("r1", "libx265");
  auto service =
      MakeService([](const Context&, const std::string&, const std::string& dst) -> Status {
        std::ofstream(dst) << "partial";
        return Fail(std::string(3000, 'e'));
      });
  service->MaybeStart(&r);
  ASSERT_TRUE(Eventually([&] { return Row("r1").playback_status == "failed"; }));
  EXPECT_EQ(Row("r1").playback_error, std::string(1000, 'e'));
  EXPECT_FALSE(fs::exists(data_ / "playback" / "r1.mp4"));
}

TEST_F(PlaybackTest, CancellingTheRunContextReleasesWaitingAndRunningClaims) {
  model::Resource a = AddVideo("a", "libx265");
  model::Resource b = AddVideo("b", "libx265");
  testing::Gate running;
  auto service =
      MakeService([&](const Context& ctx, const std::string&, const std::string&) -> Status {
        running.Open();
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        ctx.Wait(cv, lock, [] { return false; });
        return Fail(ctx.Err().error());
      });
  service->MaybeStart(&a);
  ASSERT_TRUE(running.Wait());
  service->MaybeStart(&b);
  EXPECT_EQ(Row("b").playback_status, "processing");  // waiting for the one place
  ASSERT_TRUE(worker_.Stop(Context::Background()));
  EXPECT_EQ(Row("a").playback_status, "");
  EXPECT_EQ(Row("b").playback_status, "");
}

TEST_F(PlaybackTest, WithoutFFmpegEligibleVideosAreMarkedNone) {
  model::Resource r = AddVideo("r1", "libx265");
  auto service = MakeService(CopyingTranscode(), [] { return Result<std::string>(Fail("none")); });
  service->MaybeStart(&r);
  EXPECT_EQ(Row("r1").playback_status, "none");
  EXPECT_EQ(transcodes_, 0);
}

TEST_F(PlaybackTest, FailedRecoveryIsTriedAgainAndSuccessRemembered) {
  model::Resource r = AddVideo("r1", "libx265");
  model::Resource stuck = AddVideo("stuck", "libx264");
  ASSERT_TRUE(*repository::ClaimPlaybackTranscode(repo_, "stuck"));
  store_->reset_failures = 1;
  auto service = MakeService(CopyingTranscode());
  service->MaybeStart(&r);  // recovery fails: nothing starts
  EXPECT_EQ(Row("r1").playback_status, "");
  EXPECT_EQ(Row("stuck").playback_status, "processing");
  service->MaybeStart(&r);  // tried again, and this time it works
  EXPECT_EQ(Row("stuck").playback_status, "");
  ASSERT_TRUE(Eventually([&] { return Row("r1").playback_status == "ready"; }));
  ASSERT_TRUE(*repository::ClaimPlaybackTranscode(repo_, "stuck"));
  EXPECT_TRUE(service->Recover());
  EXPECT_EQ(Row("stuck").playback_status, "processing");  // not run twice
}

TEST_F(PlaybackTest, ClearCacheChecksKeysAndCountsVanishedFiles) {
  model::Resource a = AddVideo("a", "libx264");
  model::Resource b = AddVideo("b", "libx264");
  model::Resource c = AddVideo("c", "libx264");
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(*repository::ClaimPlaybackTranscode(repo_, id));
  fs::create_directories(data_ / "playback");
  std::ofstream(data_ / "playback" / "a.mp4") << "copy";
  ASSERT_TRUE(*repository::FinishPlaybackTranscode(repo_, "a", "ready", "a.mp4", ""));
  ASSERT_TRUE(*repository::FinishPlaybackTranscode(repo_, "b", "ready", "b.mp4", ""));  // file gone
  ASSERT_TRUE(
      *repository::FinishPlaybackTranscode(repo_, "c", "ready", "../../resources/v/c.mp4", ""));
  auto service = MakeService(CopyingTranscode());
  auto [count, status] = service->ClearCache("u1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "视频预览缓存记录无效，无法清理");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Row("a").playback_status, "none");
  EXPECT_EQ(Row("b").playback_status, "none");
  EXPECT_FALSE(fs::exists(data_ / "playback" / "a.mp4"));
  EXPECT_TRUE(fs::exists(data_ / "resources" / "v" / "c.mp4"));
}

TEST_F(PlaybackTest, KeysAndLinksStayBeneathTheRoot) {
  for (const char* bad : {"", "/abs.mp4", "../x.mp4", "a/../../x", "a\\b.mp4", ".", " .. "})
    EXPECT_TRUE(!LocalKey(bad) && LocalKey(bad).error().Is(kErrPlaybackKeyInvalid)) << bad;
  EXPECT_EQ(*LocalKey(" a//b/./c.mp4 "), "a/b/c.mp4");
  EXPECT_EQ(CopyKey(" ").error().Text(), "playback resource id is empty");

  model::Resource r = AddVideo("r1", "libx264");
  fs::create_directories(data_ / "playback");
  fs::create_symlink(data_ / "resources" / "v" / "r1.mp4", data_ / "playback" / "r1.mp4");
  ASSERT_TRUE(*repository::ClaimPlaybackTranscode(repo_, "r1"));
  ASSERT_TRUE(*repository::FinishPlaybackTranscode(repo_, "r1", "ready", "r1.mp4", ""));
  auto service = MakeService(CopyingTranscode());
  auto opened = service->OpenRange("u1", "r1");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(kErrPlaybackEscapes)) << opened.error().Text();
  EXPECT_EQ(opened.error().Text(), "playback path escapes its root");
}

}  // namespace
}  // namespace zolvex::playback
