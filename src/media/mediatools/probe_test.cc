/*
 * Checks the text parsers, then the report parser on hand-written JSON, then ProbeLocal on files
 * created during the test. The first two groups start no process; the ProbeLocal cases depend on
 * real media tools and keep their files in a temporary folder per test. Fixture helpers are
 * compared with "" so that a failure prints the text they returned.
 */
#include "media/mediatools/probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "media/mediatools/errors.h"

namespace zolvex::mediatools {
namespace {

TEST(ProbeValuesTest, DurationsAndRates) {
  // 1.0005 s is 1000.5 ms, and the half rounds away from zero.
  EXPECT_EQ(DurationValue("1.0005"), 1001);
  EXPECT_EQ(DurationValue("5.000000"), 5000);
  EXPECT_EQ(DurationValue("-1"), 0);
  // Unlike "N/A", "inf" parses as a number, so this exercises the isfinite check.
  EXPECT_EQ(DurationValue("inf"), 0);
  EXPECT_EQ(DurationValue("N/A"), 0);
  EXPECT_EQ(DurationValue(" 1"), 0);  // not trimmed
  // The first whole second whose milliseconds no longer fit in int64_t.
  EXPECT_EQ(DurationValue("9223372036854776"), 0);
  EXPECT_DOUBLE_EQ(RateValue("30000/1001"), 30000.0 / 1001);
  // The zero operands are refused before any division takes place.
  EXPECT_EQ(RateValue("0/0"), 0);
  EXPECT_EQ(RateValue("N/A"), 0);
  EXPECT_DOUBLE_EQ(RateValue(" 25 "), 25);
}

// The report is built to make the fallbacks fire: the container duration is unreadable, the main
// video stream has no duration and a "0/0" rate, and a small picture stream follows it.
TEST(ProbeReportTest, FillsTheRecordFromTheReport) {
  auto m = ParseProbeReport(R"({
    "streams": [
      {"codec_type": "audio", "codec_name": " AAC ", "duration": "4.5"},
      {"codec_type": "video", "codec_name": "H264", "width": 1920, "height": 1080,
       "sample_aspect_ratio": "4:3", "avg_frame_rate": "0/0", "nb_frames": "120",
       "tags": {"rotate": "90"}, "side_data_list": [{"rotation": 0}, {"rotation": -90}]},
      {"codec_type": "video", "codec_name": "png", "width": 10, "height": 10,
       "avg_frame_rate": "25/1", "duration": "3.2"}
    ],
    "format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "N/A"}
  })");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->format_name, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(m->duration_ms, 4500);  // first stream duration that reads
  // " AAC " is trimmed and lower-cased.
  EXPECT_EQ(m->audio_codec, "aac");
  EXPECT_EQ(m->video_codec, "h264");
  // The 10 x 10 picture stream must not replace the size already found.
  EXPECT_EQ(m->width, 1920);
  EXPECT_EQ(m->height, 1080);
  EXPECT_EQ(m->video_frames, 120);
  EXPECT_NEAR(m->pixel_aspect_ratio, 4.0 / 3, 1e-9);
  EXPECT_EQ(m->rotation, -90);  // side data wins over the tag
  EXPECT_EQ(m->fps, 25);        // a later video stream supplies it
  EXPECT_EQ(m->video_duration_ms, 3200);
  EXPECT_TRUE(m->has_audio && m->has_video);
  // 1920 * 4/3 is 2560, and -90 normalizes to 270, which swaps the sides.
  EXPECT_EQ(m->DisplayDimensions(), (std::pair<int, int>{1080, 2560}));
}

// Covers the second choices: with no side data the rotate tag decides, and an aspect of "0:1"
// falls back to square pixels.
TEST(ProbeReportTest, TagRotationAndUnknownAspect) {
  auto m = ParseProbeReport(R"({"streams": [{"codec_type": "video", "width": 640, "height": 360,
    "sample_aspect_ratio": "0:1", "tags": {"rotate": "90"}}], "format": {"duration": "2"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pixel_aspect_ratio, 1);
  EXPECT_EQ(m->rotation, 90);
  EXPECT_EQ(m->duration_ms, 2000);
  // With square pixels, 640 x 360 is only turned, not stretched.
  EXPECT_EQ(m->DisplayDimensions(), (std::pair<int, int>{360, 640}));
  auto bad = ParseProbeReport("not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrMediaProcessingFailed));
  // Pins the full text: the kind's own words, a full-width colon, then the sentence.
  EXPECT_EQ(bad.error().Text(), "media processing failed：无法解析媒体检查结果");
}

TEST(ProbeLocalTest, RealClipAndAudioOnlyFile) {
  testing::TempDir dir;
  std::string clip = (dir / "clip.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(clip, 1, 160, 120, 25, "libx264", true), "");
  auto m = ProbeLocal(Context::Background(), clip);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->width, 160);
  EXPECT_EQ(m->height, 120);
  EXPECT_EQ(m->video_codec, "h264");
  EXPECT_EQ(m->audio_codec, "aac");
  // Encoded audio comes in whole frames, so the container's length may differ a little from one
  // second.
  EXPECT_NEAR(m->duration_ms, 1000, 100);
  EXPECT_EQ(m->fps, 25);

  std::string audio = (dir / "tone.wav").string();
  ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=duration=0.5", audio}), "");
  auto a = ProbeLocal(Context::Background(), audio);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE(a->has_video);
  EXPECT_EQ(a->width, 0);
  // Uncompressed samples can end at exactly half a second, so no tolerance is needed.
  EXPECT_EQ(a->duration_ms, 500);
}

TEST(ProbeLocalTest, UnreadablePathsAndBrokenFiles) {
  testing::TempDir dir;
  // A folder exists but is not a regular file, so it fails the same check as a missing path,
  // before ffprobe starts.
  for (const auto& p : {dir.path().string(), (dir / "missing.mp4").string()}) {
    auto r = ProbeLocal(Context::Background(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "媒体文件无法读取");
    EXPECT_FALSE(r.error().Is(ErrInvalidOrUnsupportedMedia));
  }
  std::string junk = (dir / "junk.mp4").string();
  { std::ofstream(junk) << "junk"; }
  // This file is regular and passes the path check, so the error now comes from the ffprobe run
  // and carries the media kind.
  auto r = ProbeLocal(Context::Background(), junk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "invalid or unsupported media：无法检查媒体，请确认素材完整且格式受支持");
}

TEST(ProbeLocalTest, DemuxerListKeepsAPlaylistFromReadingWhatItNames) {
  testing::TempDir dir;
  const std::string named = (dir / "named.aac").string();
  ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac", named}),
            "");
  // The name has no extension, so the content alone marks the file as a playlist.
  const std::string playlist = (dir / "upload").string();
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n"
                          << named << "\n#EXT-X-ENDLIST\n";
  // Without the list the playlist demuxer opens the file it names.
  auto open = ProbeLocal(Context::Background(), playlist);
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_TRUE(open->has_audio);
  // Same file, but none of the listed demuxers reads playlists, so the probe fails instead of
  // following the entry.
  auto listed = ProbeLocal(Context::Background(), playlist, {}, "mov,matroska,avi");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(ErrInvalidOrUnsupportedMedia));

  // The counterpart: an ordinary mp4 goes through the mov demuxer and must still pass with the
  // same list.
  const std::string clip = (dir / "clip.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(clip, 0.5, 64, 48, 10, "libx264", false), "");
  auto mp4 = ProbeLocal(Context::Background(), clip, {}, "mov,matroska,avi");
  ASSERT_TRUE(mp4) << mp4.error().Text();
  EXPECT_EQ(mp4->width, 64);
}

}  // namespace
}  // namespace zolvex::mediatools
