/*
 * Checks the frame and split code at two levels: the target and argument builders against exact
 * values, and the whole calls on short clips made with ffmpeg during the test. The whole-call
 * tests therefore need working media tools on the machine. Each one uses its own TempDir, because
 * the output names inside a folder are fixed and a shared folder would mix results.
 */
#include "media/mediatools/frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/kernel/environment_names.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "media/mediatools/errors.h"

namespace zolvex::mediatools {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Four times become two targets: -500 is raised to 0 and merges with both zeros, while 99999 is
// lowered to 9999. That lies in the tail zone, so its seek moves back to 10000 - 34 - 5 = 9961 and
// rescue is allowed.
TEST(FrameTargetsTest, TenSecondsAtThirtyFrames) {
  auto t = NormalizeFrameTargets("", {-500, 0, 0, 99999}, 10000, 30);
  ASSERT_TRUE(t);
  // F = 34, tail zone from 9850.
  EXPECT_THAT(*t,
              ElementsAre(FrameTarget{0, 0, false, false}, FrameTarget{9999, 9961, false, true}));
}

TEST(FrameTargetsTest, ModesLimitsAndIntervals) {
  // The mode is trimmed but its case is kept, so "LAST" is refused while " first " below is
  // accepted.
  EXPECT_EQ(NormalizeFrameTargets("LAST", {}, 1000, 30).error().Text(), "不支持的截帧模式");
  EXPECT_EQ(NormalizeFrameTargets(" ", {}, 1000, 30).error().Text(), "请选择要截取的时间点");
  EXPECT_EQ(NormalizeFrameTargets("", std::vector<int64_t>(31, 5), 1000, 30).error().Text(),
            "单次最多截取 30 帧");
  EXPECT_THAT(*NormalizeFrameTargets(" first ", {}, 1000, 30),
              ElementsAre(FrameTarget{0, 0, false, false}));
  EXPECT_THAT(*NormalizeFrameTargets("last", {}, 0, 30),
              ElementsAre(FrameTarget{0, 0, true, true}));
  EXPECT_THAT(*NormalizeFrameTargets("last", {}, 5000, 30),
              ElementsAre(FrameTarget{4999, 4999, true, true}));
  // Unknown duration: raised to 0, never limited or rescued.
  EXPECT_THAT(
      *NormalizeFrameTargets("", {-3, 50000}, 0, 30),
      ElementsAre(FrameTarget{0, 0, false, false}, FrameTarget{50000, 50000, false, false}));
  // The interval: 120 fps gives 16, 2 fps 250, unknown 50 (seek = D - F - 5).
  struct Case {
    double fps;
    int64_t seek;
  } cases[] = {{120, 100000 - 16 - 5}, {2, 100000 - 250 - 5}, {0, 100000 - 50 - 5}};
  // 99999 is inside the tail zone at all three rates, so seek_ms shows the interval directly:
  // 99979, 99745 and 99945.
  for (const auto& c : cases) {
    auto t = NormalizeFrameTargets("", {99999}, 100000, c.fps);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)[0].seek_ms, c.seek) << c.fps;
  }
  EXPECT_EQ(FormatSeconds(1.5), "1.500");
  EXPECT_EQ(FormatSeconds(-1), "0");
}

TEST(OutputSpecTest, AudioAndSilentVideoArguments) {
  // The last row is the retry case: an mp3 track that may not be copied goes to WAV and is not
  // encoded to MP3 again.
  struct Case {
    std::string codec;
    bool copy;
    std::string file;
    std::vector<std::string> codec_args;
  } cases[] = {
      {"mp3", true, "extracted-audio.mp3", {"copy"}},
      {"pcm_s16le", true, "extracted-audio.wav", {"pcm_s16le"}},
      {"aac", true, "extracted-audio.mp3", {"libmp3lame", "-q:a", "2"}},
      {"mp3", false, "extracted-audio.wav", {"pcm_s16le"}},
  };
  for (const auto& c : cases) {
    auto spec = BuildAudioOutputSpec(c.codec, "/o", c.copy);
    EXPECT_EQ(spec.file_name, c.file);
    std::vector<std::string> want = {"-map", "0:a:0", "-vn", "-c:a"};
    want.insert(want.end(), c.codec_args.begin(), c.codec_args.end());
    want.push_back("/o/" + c.file);
    EXPECT_EQ(spec.args, want) << c.codec;
  }
  // The empty ffmpeg path shows that a copy never asks about encoders.
  EXPECT_THAT(
      *BuildMutedVideoOutputArgs("", "hevc", "/o/m.mp4", true),
      ElementsAre("-map", "0:V:0", "-an", "-c:v", "copy", "-movflags", "+faststart", "/o/m.mp4"));
  // Copying is allowed here too, but vp9 is not among the codecs copied into the MP4, so the
  // encoder check decides.
  auto none = BuildMutedVideoOutputArgs("", "vp9", "/o/m.mp4", true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrMediaProcessingFailed));
  EXPECT_EQ(none.error().Text(), "media processing failed：本机媒体编码器缺少 H.264 视频编码支持");
}

TEST(ExtractFramesTest, TenSecondVideoGivesTwoFrames) {
  testing::TempDir dir;
  std::string video = (dir / "v.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(video, 10, 64, 48, 30, "libx264", false), "");
  // Passes the same times as the first target test, so the files must match its two targets, 0 and
  // 9999.
  auto r = ExtractVideoFrames(Context::Background(), video, (dir / "out").string(), "",
                              {-500, 0, 0, 99999});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->frames.size(), 2u);
  EXPECT_EQ(fs::path(r->frames[0].path).filename(), "frame-00.png");
  EXPECT_EQ(fs::path(r->frames[1].path).filename(), "frame-01.png");
  EXPECT_EQ(r->frames[1].time_ms, 9999);
  EXPECT_EQ(r->frames[0].width, 64);
  EXPECT_EQ(r->frames[0].mime, "image/png");
  EXPECT_TRUE(r->failures.empty());
  // The length comes from probing the encoded clip, hence a tolerance in place of an exact value.
  EXPECT_NEAR(r->duration_ms, 10000, 100);
}

TEST(ExtractFramesTest, AudioOnlyInputHasNoVideo) {
  testing::TempDir dir;
  std::string audio = (dir / "a.wav").string();
  ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=duration=0.3", audio}), "");
  auto r = ExtractVideoFrames(Context::Background(), audio, (dir / "out").string(), "first", {});
  ASSERT_FALSE(r);
  // The kind is returned bare, before ffmpeg is resolved or the output folder made.
  EXPECT_TRUE(r.error().SameAs(ErrMediaHasNoVideo));
}

TEST(SeparateTest, H264WithAacCopiesVideoAndEncodesMp3) {
  testing::TempDir dir;
  std::string video = (dir / "v.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(video, 1, 64, 48, 25, "libx264", true), "");
  auto r = SeparateVideoAudio(Context::Background(), video, (dir / "out").string());
  ASSERT_TRUE(r) << r.error().Text();
  // The .mp3 name shows that the first attempt succeeded, as later ones write WAV; in that attempt
  // an h264 track is copied, not encoded.
  EXPECT_EQ(r->audio.file_name, "extracted-audio.mp3");
  EXPECT_EQ(r->audio.mime, "audio/mpeg");
  EXPECT_GT(r->audio.size, 0);
  EXPECT_EQ(r->muted_video.file_name, "muted-video.mp4");
  EXPECT_EQ(r->muted_video.width, 64);
  auto muted = ProbeLocal(Context::Background(), r->muted_video.path);
  ASSERT_TRUE(muted);
  EXPECT_FALSE(muted->has_audio);
  EXPECT_EQ(muted->video_codec, "h264");
}

// The muted copy keeps a phone clip's quarter turn, and its size is given
// as shown, as the library records it.
TEST(SeparateTest, ATurnedClipsMutedCopyIsSizedAsShown) {
  testing::TempDir dir;
  std::string wide = (dir / "wide.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(wide, 1, 64, 48, 25, "libx264", true), "");
  // Only the rotation tag changes and the stored pictures stay 64x48, so 48x64 below can come only
  // from DisplayDimensions.
  std::string turned = (dir / "turned.mp4").string();
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-i", wide, "-c", "copy", "-metadata:s:v:0", "rotate=90", turned}),
            "");
  auto r = SeparateVideoAudio(Context::Background(), turned, (dir / "out").string());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->muted_video.width, 48);
  EXPECT_EQ(r->muted_video.height, 64);
}

// Pins the order of checks in SeparateVideoAudio: the missing audio track must be reported before
// the tool lookup, which would otherwise give a different error here.
TEST(SeparateTest, SilentVideoFailsBeforeFFmpegIsResolved) {
  testing::TempDir dir;
  std::string video = (dir / "v.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(video, 0.5, 64, 48, 25, "libx264", false), "");
  // ffprobe is found, ffmpeg could not be.
  ToolEnvironment where{FixedEnv({{kEnvZevaraZuvivedOduv, "/usr/bin/ffprobe"}, {"PATH", ""}}),
                        "/nowhere/zolvex"};
  auto r = SeparateVideoAudio(Context::Background(), video, (dir / "out").string(), where);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrVideoHasNoAudio)) << r.error().Text();
  // The folder is made after both checks, so a refused video leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace zolvex::mediatools
