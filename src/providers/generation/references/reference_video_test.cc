/*
 * Checks the frame-rate arithmetic on MP4 boxes assembled by hand, then the probe and the metadata
 * pass on real clips encoded with FFmpeg. Box, FullBox and Movie build the smallest box tree the
 * parser needs, so each expected rate can be worked out from the numbers in the test. The fixture
 * adds encoded files, and the last two tests run HydrateVideoReferenceMetadata with different
 * runtime ports and configurations to show which references are measured and which failure comes
 * first.
 */
#include "providers/generation/references/reference_video.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/kernel/app_error.h"
#include "base/testing/media_fixtures.h"
#include "providers/failure/errors.h"
#include "providers/generation/media.h"
#include "providers/generation/references/reference_test_support.h"

namespace zolvex::generation {
namespace {

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// The length field counts itself and the type as well, so a payload of 4 bytes gives a box length
// of 12.
std::string Box(std::string_view type, const std::string& payload) {
  return Be32(static_cast<uint32_t>(payload.size() + 8)) + std::string(type) + payload;
}
// The version is the top byte of version_flags and the flags are the low 24 bits.
std::string FullBox(std::string_view type, uint32_t version_flags, const std::string& rest) {
  return Box(type, Be32(version_flags) + rest);
}

// A movie of one video track with the given time-to-sample entries.
std::string Movie(uint32_t timescale, const std::vector<std::pair<uint32_t, uint32_t>>& stts,
                  const std::string& extra_moov = "") {
  std::string entries = Be32(static_cast<uint32_t>(stts.size()));
  for (auto [count, delta] : stts) entries += Be32(count) + Be32(delta);
  // In version 0 two 32-bit times come before the track ID, so the ID 1 lies at payload offset 12.
  // The fragment tests rely on this ID.
  const std::string tkhd = FullBox("tkhd", 0, Be32(0) + Be32(0) + Be32(1) + std::string(68, '\0'));
  // The timescale also lies at payload offset 12, after the two times.
  const std::string mdhd =
      FullBox("mdhd", 0, Be32(0) + Be32(0) + Be32(timescale) + Be32(0) + Be32(0));
  const std::string hdlr = FullBox("hdlr", 0, Be32(0) + "vide" + std::string(12, '\0'));
  const std::string stbl = Box("stbl", FullBox("stts", 0, entries));
  const std::string trak = Box("trak", tkhd + Box("mdia", mdhd + hdlr + Box("minf", stbl)));
  // extra_moov goes inside the movie box after the track, where the parser looks for mvex. With
  // none given, the file ends with the last time-to-sample entry.
  return Box("ftyp", "isom" + Be32(0)) + Box("moov", trak + extra_moov);
}

// Gives an empty string when the file cannot be opened.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Config ArkSeedance2() {
  Config c;
  c.interface_type = "volcengine-ark-video";
  c.model = "doubao-seedance-2-0-pro";
  return c;
}

TEST(ReferenceVideoEncodingTest, SampleTableRates) {
  // 30000 * 300 / (300 * 1000) = 30.
  EXPECT_DOUBLE_EQ(ReferenceVideoEncoding(Movie(30000, {{300, 1000}})), 30.0);
  // 24000 / 1001 is not a whole number of thousandths, hence the tolerance.
  EXPECT_NEAR(ReferenceVideoEncoding(Movie(24000, {{100, 1001}})), 23.976, 0.0005);
  // 20 samples last 10 * 20 + 10 * 10 = 300 units, so the rate is 600 * 20 / 300 = 40: an average
  // over all samples, not the mean of the two entries' rates, 30 and 60.
  EXPECT_DOUBLE_EQ(ReferenceVideoEncoding(Movie(600, {{10, 20}, {10, 10}})), 40.0);
  // Samples with a zero delta, no entries, a zero timescale, a truncated
  // table and no movie box cannot be measured.
  EXPECT_EQ(ReferenceVideoEncoding(Movie(30000, {{300, 0}})), 0);
  EXPECT_EQ(ReferenceVideoEncoding(Movie(30000, {})), 0);
  EXPECT_EQ(ReferenceVideoEncoding(Movie(0, {{300, 1000}})), 0);
  std::string cut = Movie(30000, {{300, 1000}});
  // Removes the delta of the only entry while the enclosing boxes still declare their full
  // lengths.
  EXPECT_EQ(ReferenceVideoEncoding(cut.substr(0, cut.size() - 4)), 0);
  EXPECT_EQ(ReferenceVideoEncoding(Box("ftyp", "isom")), 0);
}

TEST(ReferenceVideoEncodingTest, FragmentsAddToTheSampleTable) {
  // Track 1: trex default duration 1000; the first fragment overrides it
  // with 500 in tfhd, the second carries per-sample durations.
  const std::string trex = FullBox("trex", 0, Be32(1) + Be32(1) + Be32(2000) + Be32(0) + Be32(0));
  const std::string mvex = Box("mvex", trex);
  // The sample table is empty, so the rate of this file comes from its fragments alone.
  const std::string movie = Movie(15000, {}, mvex);
  const std::string tfhd_default = FullBox("tfhd", 0x000008, Be32(1) + Be32(500));
  const std::string run_default = FullBox("trun", 0, Be32(10));
  const std::string tfhd_plain = FullBox("tfhd", 0, Be32(1));
  // The flags announce a data offset and per-sample durations. The 0 after the count is that
  // offset, and the two 250s are the durations.
  const std::string run_each =
      FullBox("trun", 0x000100 | 0x000001, Be32(2) + Be32(0) + Be32(250) + Be32(250));
  // Shares a movie fragment with track 1, so the sums must be kept apart by track ID.
  const std::string other_track = Box("traf", FullBox("tfhd", 0, Be32(2)) + run_default);
  const std::string file = movie +
                           Box("moof", Box("traf", tfhd_default + run_default) + other_track) +
                           Box("moof", Box("traf", tfhd_plain + run_each));
  // 10 samples at 500 plus 2 at 250 make 12 samples and 5500 units. Neither run falls back to the
  // trex default.
  EXPECT_EQ(ReferenceFragmentSamples(file, 1), (FragmentSamples{12, 5500}));
  // Track 2 has no default duration anywhere, so its runs count nothing.
  EXPECT_EQ(ReferenceFragmentSamples(file, 2), FragmentSamples{});
  EXPECT_DOUBLE_EQ(ReferenceVideoEncoding(file), 15000.0 * 12 / 5500);
  // A per-sample record that does not fit ends the count with zeros.
  const std::string short_run = FullBox("trun", 0x000100, Be32(3) + Be32(250));
  EXPECT_EQ(ReferenceFragmentSamples(movie + Box("moof", Box("traf", tfhd_plain + short_run)), 1),
            FragmentSamples{});
}

TEST(ReferenceVideoFrameRateTest, WindowOnArkSeedance2Only) {
  struct Case {
    double fps;
    bool ok;
  };
  // 23.9999995 lies within the rounding margin and passes, while 23.976 and 60.01 do not. Zero and
  // NaN stand for a rate that could not be read.
  for (const Case& c :
       {Case{24.0, true}, Case{60.0, true}, Case{23.9999995, true}, Case{23.976, false},
        Case{60.01, false}, Case{0, false}, Case{std::nan(""), false}}) {
    EXPECT_EQ(ReferenceVideoFrameRateError(0, c.fps, ArkSeedance2()).has_value(), c.ok) << c.fps;
  }
  auto s = ReferenceVideoFrameRateError(0, 23.976, ArkSeedance2());
  ASSERT_FALSE(s);
  const AppError* e = FindAppError(s.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reason, "invalid_argument");
  EXPECT_EQ(e->message,
            "第 1 个参考视频平均帧率为 23.976 FPS，需要 24–60 FPS；请将参考视频重新导出为 24–60 "
            "FPS 后再提交");
  // Index 1 is shown to the user as the second video.
  s = ReferenceVideoFrameRateError(1, 0, ArkSeedance2());
  EXPECT_EQ(s.error().Text(), "第 2 个参考视频帧率无法读取，请重新导出 MP4/MOV 后上传");

  Config newapi = ArkSeedance2();
  newapi.interface_type = "newapi";
  EXPECT_FALSE(SeedanceFrameRatePreflight(newapi));
  // The same rate that was refused above passes once the interface is not an Ark one.
  EXPECT_TRUE(ReferenceVideoFrameRateError(0, 23.976, newapi));
  Config other = ArkSeedance2();
  other.model = "doubao-seedance-1-0-pro";
  // The Ark interface alone is not enough either; the model must be of the Seedance 2 family.
  EXPECT_TRUE(ReferenceVideoFrameRateError(0, 10, other));
}

// Adds clip encoding to the shared preparation fixture; the files land in the fixture's directory.
class ReferenceVideoFileTest : public ReferencePrepTest {
 protected:
  std::string Encode(const std::string& name, const std::vector<std::string>& args) {
    const std::string path = (dir_.path() / name).string();
    std::vector<std::string> all = args;
    // FFmpeg takes the output path after the options that apply to it, so it is appended last.
    all.push_back(path);
    const std::string err = testing::RunFFmpegForFixture(all);
    // Marks the test as failed but goes on, so a failed encode can also show up in later
    // assertions.
    EXPECT_EQ(err, "");
    return ReadAll(path);
  }
  // Half a second of a 64x48 H.264 test pattern. Extra flags are placed after the codec options
  // and so apply to the output.
  std::string Clip(const std::string& rate, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {
        "-f",      "lavfi",    "-i",     "testsrc=size=64x48:rate=" + rate, "-t", "0.5", "-c:v",
        "libx264", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), flags.begin(), flags.end());
    return Encode("clip-" + std::to_string(++clips_) + ".mp4", args);
  }
  // Numbers the clips so that a test encoding several does not overwrite an earlier one.
  int clips_ = 0;
};

TEST_F(ReferenceVideoFileTest, ProbeOfRealFiles) {
  Media m;
  ASSERT_TRUE(ApplySeedance2VideoProbe(ArkSeedance2(), 0, m, Clip("30")));
  EXPECT_EQ(m.width, 64);
  EXPECT_EQ(m.height, 48);
  EXPECT_GT(m.duration_ms, 0);
  EXPECT_TRUE(ApplySeedance2VideoProbe(ArkSeedance2(), 0, m, Clip("60")));

  // Just under 24 fps, to show that the rate is not rounded up into the window.
  const std::string ntsc = Clip("24000/1001");
  auto s = ApplySeedance2VideoProbe(ArkSeedance2(), 0, m, ntsc);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("23.976 FPS"), std::string::npos) << s.error().Text();

  // Fragmented: the movie box has no samples, the fragments carry them.
  const std::string fragmented = Clip("30", {"-movflags", "frag_keyframe+empty_moov"});
  EXPECT_NEAR(ReferenceVideoEncoding(fragmented), 30.0, 1e-6);

  const std::string audio_only =
      Encode("tone.mp4", {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "aac"});
  // Without a picture there are no dimensions, and that check comes before the frame rate, so the
  // size message is the one expected.
  s = ApplySeedance2VideoProbe(ArkSeedance2(), 0, m, audio_only);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "第 1 个参考视频尺寸无法读取，请重新导出 MP4/MOV 后导入");
}

// Damaged files never read outside their bytes (the sanitizers watch) and
// never give a negative or infinite rate.
TEST_F(ReferenceVideoFileTest, DamagedFilesAreMeasuredSafely) {
  // One clip has its movie box moved to the front and the other keeps its samples in fragments, so
  // damage near the start can reach both parsing routes.
  const std::vector<std::string> files = {
      Clip("30", {"-movflags", "+faststart"}),
      Clip("25", {"-movflags", "frag_keyframe+empty_moov"}),
  };
  // A fixed seed gives the same random sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(20261215);
  // In MP4 a length of 0 means up to the end and 1 means a 64-bit length follows; 7 is shorter
  // than the box header itself, and the largest value runs far past the file.
  const std::array<uint32_t, 4> sizes = {0, 1, 0xFFFFFFFFu, 7};
  for (const std::string& original : files) {
    for (int round = 0; round < 60; ++round) {
      std::string damaged = original;
      const size_t head = std::min<size_t>(damaged.size(), 4096);
      // The three kinds of damage take turns, 20 rounds each per file.
      switch (round % 3) {
        case 0:  // random bytes in the box headers near the front
          for (int k = 0; k < 4; ++k) damaged[rng() % head] = static_cast<char>(rng());
          break;
        case 1: {  // a box length replaced by an extreme value
          // Leaves room for four bytes, so the replacement does not change the file's length.
          const size_t at = rng() % (head - 4);
          const std::string v = Be32(sizes[rng() % sizes.size()]);
          damaged.replace(at, 4, v);
          break;
        }
        default:  // cut short
          // The new length is below the old one and may be 0, which covers empty input.
          damaged.resize(rng() % damaged.size());
      }
      const double rate = ReferenceVideoEncoding(damaged);
      EXPECT_TRUE(std::isfinite(rate) && rate >= 0) << "round " << round;
      (void)ReferenceFragmentSamples(damaged, 1);
      Media m;
      (void)ApplySeedance2VideoProbe(ArkSeedance2(), 0, m, damaged);
    }
  }
}

TEST_F(ReferenceVideoFileTest, MetadataPassMeasuresWhatIsMissing) {
  auto port = std::make_shared<MeasuringResourcePort>(service_.get(), true);
  CallRuntime rt;
  rt.resources = port;
  rt.probe = std::make_shared<Seedance2VideoProbe>();
  const Context ctx = WithRuntime(Context::Background(), rt);

  const std::string clip = Clip("30");
  asset::BytesBody body(clip);
  auto video =
      service_->UploadFile("u", Facts("video", "video/mp4", clip.size(), "a.mp4"), &body, {});
  ASSERT_TRUE(video) << video.error().Text();
  // A missing height or duration is enough to have the video measured, although its width is still
  // stored.
  Exec("UPDATE resources SET height = 0, duration_ms = 0 WHERE id = ?", {video->id});

  const std::string png =
      Encode("still.png", {"-f", "lavfi", "-i", "color=red:size=40x30", "-frames:v", "1"});
  asset::BytesBody png_body(png);
  auto image =
      service_->UploadFile("u", Facts("image", "image/png", png.size(), "a.png"), &png_body, {});
  ASSERT_TRUE(image) << image.error().Text();
  // An image without dimensions must be filled from its header, without the measuring port.
  Exec("UPDATE resources SET width = 0, height = 0 WHERE id = ?", {image->id});

  Input in;
  in.mode = "video";
  in.config = ArkSeedance2();
  in.reference_images = {ResourceMedia(image->id)};
  in.reference_videos = {ResourceMedia(video->id)};
  ASSERT_TRUE(HydrateVideoReferenceMetadata(ctx, "u", &in));
  // Two references lacked facts but only the video was measured, which shows that the image took
  // the other route.
  EXPECT_EQ(port->measures.load(), 1);
  EXPECT_EQ(in.reference_images[0].width, 40);
  EXPECT_EQ(in.reference_images[0].height, 30);
  EXPECT_EQ(in.reference_videos[0].width, 64);
  EXPECT_EQ(in.reference_videos[0].height, 48);
  EXPECT_GT(in.reference_videos[0].duration_ms, 0);
  // Set from the bytes the exact probe read.
  EXPECT_EQ(in.reference_videos[0].bytes, static_cast<int64_t>(clip.size()));

  // Without a measuring port the missing facts stop the task.
  CallRuntime plain;
  plain.resources = std::make_shared<AssetResourcePort>(service_.get(), true, "");
  // The Input still holds the height found above, yet the pass must fail: the stored record
  // decides whether measuring is needed.
  Exec("UPDATE resources SET height = 0 WHERE id = ?", {video->id});
  auto s = HydrateVideoReferenceMetadata(WithRuntime(Context::Background(), plain), "u", &in);
  ASSERT_FALSE(s);
  auto* user = s.error().As<failure::PreparationUserError>();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->reason, "参考素材缺少时长或尺寸，媒体检查服务不可用");
}

TEST_F(ReferenceVideoFileTest, ProbePassOrderAndSources) {
  CallRuntime rt;
  rt.resources = std::make_shared<AssetResourcePort>(service_.get(), true, "");
  rt.probe = std::make_shared<Seedance2VideoProbe>();
  const Context ctx = WithRuntime(Context::Background(), rt);

  Media remote;
  remote.url = "https://v.example/a.mp4";  // not read
  Media good;
  good.data_url = DataURL("video/mp4", Clip("30"));
  Media slow;
  slow.data_url = DataURL("video/mp4", Clip("24000/1001"));
  Input in;
  in.mode = "video";
  in.config = ArkSeedance2();
  // The order matters: the remote video is skipped, the good one is probed and the slow one fails.
  in.reference_videos = {remote, good, slow};
  auto s = HydrateVideoReferenceMetadata(ctx, "u", &in);
  ASSERT_FALSE(s);
  // The number counts all the reference videos, including the remote one that was not read.
  EXPECT_TRUE(s.error().Text().starts_with("第 3 个参考视频平均帧率为 23.976 FPS"))
      << s.error().Text();
  EXPECT_EQ(in.reference_videos[0].width, 0);
  // The second video was probed before the third failed, and its dimensions remain in the Input.
  EXPECT_EQ(in.reference_videos[1].width, 64);

  // On a non-Ark Seedance 2 channel the rate is not judged.
  in.config.interface_type = "newapi";
  // The slow clip is still read and its dimensions taken; only the window is left out.
  EXPECT_TRUE(HydrateVideoReferenceMetadata(ctx, "u", &in));
  // The managed service checks its own references.
  in.config = ArkSeedance2();
  in.config.credential_ref = "zolvex";
  // Returns before any video is read, so the slow clip raises no error on the Ark interface.
  EXPECT_TRUE(HydrateVideoReferenceMetadata(ctx, "u", &in));
  // A missing probe port is refused, not skipped.
  in.config = ArkSeedance2();
  CallRuntime no_probe = rt;
  no_probe.probe = nullptr;
  // The remote video passes without a probe; the error comes from the second video, whose bytes
  // were loaded.
  s = HydrateVideoReferenceMetadata(WithRuntime(Context::Background(), no_probe), "u", &in);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "参考视频无法校验，请重新导入");
}

}  // namespace
}  // namespace zolvex::generation
