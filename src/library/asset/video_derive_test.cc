/*
 * Runs frame extraction and audio separation against small clips made on the spot, and checks the
 * returned resources along with the table rows, files and quota charges behind them. The fixture
 * uploads a clip through the ordinary ingest call, so a derivation starts from a stored resource
 * and not from a bare file. Three of the tests take counts before a call and compare them
 * afterwards, which is how a replay or a refusal is shown to add nothing. The clips are real
 * encodes, so durations are checked with a lower bound only.
 */
#include <gtest/gtest.h>

#include "base/kernel/files.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/service_test_support.h"

namespace zolvex::asset {
namespace {

class VideoDeriveTest : public ServiceTest {
 protected:
  // The checks here are EXPECT because ASSERT needs a function that returns void. MakeVideoFixture
  // answers with an error text, so the empty string means the clip was written.
  model::Resource Video(bool audio) {
    fs::path clip = dir_ / (audio ? "with-sound.mp4" : "silent.mp4");
    EXPECT_EQ(testing::MakeVideoFixture(clip.string(), 2.0, 160, 120, 10, "libx264", audio), "");
    std::string bytes = *ReadFile(clip);
    BytesBody body(bytes);
    auto r = service_->IngestUpload(
        "u", Facts("video", "video/mp4", static_cast<int64_t>(bytes.size()), "v.mp4"), &body, {});
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }
  Result<ExtractVideoFramesResult> Frames(const model::Resource& v, std::string key,
                                          std::string preset, std::vector<int64_t> times) {
    return service_->ExtractVideoFrames(Context::Background(), "u", v.id, key, preset, times);
  }
  std::vector<std::string> Ids(const ExtractVideoFramesResult& r) {
    std::vector<std::string> ids;
    for (const auto& f : r.frames) ids.push_back(f.resource.id);
    return ids;
  }
  // Counts the whole table, uploaded sources included, so tests compare differences and not
  // absolute numbers.
  int64_t Rows() { return Count("SELECT COUNT(*) FROM resources"); }
};

TEST_F(VideoDeriveTest, FramesAreStoredOncePerIdempotencyKey) {
  model::Resource v = Video(false);
  // Four times go in and two frames come out, in ascending order: the second 1500 is merged with
  // the first, and -20 adds no frame of its own.
  auto first = Frames(v, "key-1", "", {1500, 0, 1500, -20});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->frames.size(), 2u);
  EXPECT_EQ(first->frames[0].time_ms, 0);
  EXPECT_EQ(first->frames[1].time_ms, 1500);
  for (const auto& f : first->frames) {
    EXPECT_EQ(f.resource.status, "ready");
    EXPECT_EQ(f.resource.kind, "image");
    EXPECT_EQ(f.resource.mime_type, "image/png");
    EXPECT_EQ(f.resource.width, 160);
    EXPECT_TRUE(f.resource.public_url.empty());
    EXPECT_TRUE(f.resource.object_key.ends_with(".png"));
    EXPECT_TRUE(fs::exists(FileOf(f.resource)));
  }
  EXPECT_GT(first->duration_ms, 1900);
  int64_t charged = Charged();
  int64_t rows = Rows();

  // The same times in another order and spelling: the same request.
  auto again = Frames(v, "key-1", "", {0, 1500});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Ids(*again), Ids(*first));
  EXPECT_EQ(Charged(), charged);
  EXPECT_EQ(Rows(), rows);

  // The key alone does not select a stored result. With one time changed, even the frame at 0,
  // which both requests share, gets a new id.
  auto other_times = Frames(v, "key-1", "", {0, 1000});
  ASSERT_TRUE(other_times);
  EXPECT_NE(Ids(*other_times)[0], Ids(*first)[0]);
  auto no_key = Frames(v, "", "", {0, 1500});
  ASSERT_TRUE(no_key);
  EXPECT_NE(Ids(*no_key), Ids(*first));
  // Two rows come from the changed times and two from the call without a key; the replay added
  // none.
  EXPECT_EQ(Rows(), rows + 4);
  // No work folder is left behind.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(VideoDeriveTest, RequestsThatAreRefused) {
  model::Resource v = Video(false);
  BytesBody tone(std::string(100, 'a'));
  model::Resource audio =
      *service_->IngestUpload("u", Facts("audio", "audio/mpeg", 100, "a.mp3"), &tone, {});
  struct Case {
    std::string id, preset;
    std::vector<int64_t> times;
    std::string message;
  } cases[] = {
      {v.id, "First", {}, "不支持的截帧模式"},
      {v.id, "", {}, "请选择要截取的时间点"},
      {v.id, "first", std::vector<int64_t>(31, 5), "单次最多截取 30 帧"},
      {audio.id, "first", {}, "仅支持从视频素材提取画面或分离音频"},
      {"missing", "first", {}, "资源不存在"},
  };
  // "First" fails where "first" is a known preset, so case matters. The 31 times are all 5 and
  // would merge into one frame, so the limit of 30 applies to the list as sent.
  for (const auto& c : cases) {
    auto r = service_->ExtractVideoFrames(Context::Background(), "u", c.id, "k", c.preset, c.times);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_EQ(AppErrOf(r.error())->status, 400) << c.message;
  }
  // Comes last because it spoils the clip that the cases above rely on.
  Exec("UPDATE resources SET status = 'pending' WHERE id = ?", {v.id});
  EXPECT_EQ(Frames(v, "", "first", {}).error().Text(), "资源尚未上传完成");
}

TEST_F(VideoDeriveTest, SeparationStoresAudioAndAMutedCopy) {
  model::Resource silent = Video(false);
  int64_t rows = Rows();
  auto refused = service_->SeparateVideoAudio(Context::Background(), "u", silent.id, "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "原视频没有音轨，无法分离音频。画面中的人物或动作不代表文件包含声音；"
            "请换用带声音的视频。");
  // The refusal must come without a half-finished result, such as a muted copy stored with no
  // audio beside it.
  EXPECT_EQ(Rows(), rows);

  model::Resource v = Video(true);
  auto split = service_->SeparateVideoAudio(Context::Background(), "u", v.id, "k");
  ASSERT_TRUE(split) << split.error().Text();
  EXPECT_EQ(split->audio.kind, "audio");
  // Either format passes, so the test does not depend on which one the service produces.
  EXPECT_TRUE(split->audio.mime_type == "audio/mpeg" || split->audio.mime_type == "audio/wav");
  EXPECT_EQ(split->audio.width, 0);
  EXPECT_EQ(split->muted_video.kind, "video");
  EXPECT_EQ(split->muted_video.mime_type, "video/mp4");
  EXPECT_EQ(split->muted_video.width, 160);
  EXPECT_GT(split->duration_ms, 1900);
  EXPECT_EQ(split->audio.status, "ready");
  auto again = service_->SeparateVideoAudio(Context::Background(), "u", v.id, "k");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->audio.id, split->audio.id);
  EXPECT_EQ(again->muted_video.id, split->muted_video.id);
}

TEST_F(VideoDeriveTest, AQuotaRefusalMidBatchUndoesTheEarlierFrames) {
  model::Resource v = Video(false);
  // One unkeyed run tells the frames' sizes (the same times give the same
  // files).
  auto probe = Frames(v, "", "", {200, 700, 1200});
  ASSERT_TRUE(probe) << probe.error().Text();
  ASSERT_EQ(probe->frames.size(), 3u);
  int64_t s1 = probe->frames[0].resource.size, s2 = probe->frames[1].resource.size;
  policy_.daily_upload_mb = 8;
  // Leaves room for s1 + s2 / 2 bytes under the 8 MiB limit. With two frames of 1000 bytes that is
  // 1500: the first fits, the second does not, and the refusal falls in the middle of the batch.
  int64_t filler = 8ll * 1024 * 1024 - Charged() - s1 - s2 / 2;
  // A negative value would turn into a huge length in the size_t cast below.
  ASSERT_GT(filler, 0);
  Ingest(std::string(static_cast<size_t>(filler), 'f'));
  int64_t charged = Charged();
  int64_t rows = Rows();

  // The key is new, so the frames stored by the probe cannot be replayed in place of a real run.
  auto refused = Frames(v, "key-q", "", {200, 700, 1200});
  ASSERT_FALSE(refused);
  ASSERT_NE(AppErrOf(refused.error()), nullptr);
  EXPECT_EQ(AppErrOf(refused.error())->status, 403);
  EXPECT_EQ(Rows(), rows);        // frame 1's row is gone again
  EXPECT_EQ(Charged(), charged);  // and so is its reservation
}

}  // namespace
}  // namespace zolvex::asset
