#include "media/editing/movie_facts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"

namespace zolvex::editing {
namespace {

namespace fs = std::filesystem;

// A render-shaped file: H.264 video, AAC audio (none at rate 0) cut at
// `seconds`, as the render command ends its output.
std::string MakeOutput(const fs::path& dir, const std::string& name, int fps, int rate,
                       const std::string& seconds, const std::vector<std::string>& extra) {
  std::string path = (dir / name).string();
  std::vector<std::string> args = {"-f", "lavfi", "-i", fmt::format("testsrc2=s=64x48:r={}", fps)};
  if (rate > 0)
    args.insert(args.end(),
                {"-f", "lavfi", "-i", fmt::format("sine=frequency=330:sample_rate={}", rate),
                 "-map", "1:a", "-c:a", "aac", "-b:a", "128k"});
  args.insert(args.end(),
              {"-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-t", seconds, path});
  std::string err = testing::RunFFmpegForFixture(args);
  EXPECT_EQ(err, "") << name;
  return path;
}

// The reader must answer exactly what ffprobe answers for the files the
// render writes, at frame rates, sample rates and lengths that round
// differently, and without the audio track whose absence fails a render.
TEST(MovieFactsTest, MatchesFFprobeOnRenderShapedFiles) {
  testing::TempDir dir;
  struct Case {
    int fps;
    int rate;
    std::string seconds;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {30, 44100, "2.500", {"-movflags", "+faststart"}},
      {15, 22050, "1.017", {"-movflags", "+faststart"}},
      {24, 48000, "3.333", {"-movflags", "+faststart"}},
      {25, 44100, "0.301", {"-movflags", "+faststart"}},
      {30, 44100, "1.999", {}},  // movie box after the media data
      {30, 0, "1.250", {}},      // no audio track
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string path =
        MakeOutput(dir.path(), fmt::format("out-{}.mp4", i), c.fps, c.rate, c.seconds, c.extra);
    auto probed = Probe(Context::Background(), path);
    ASSERT_TRUE(probed) << probed.error().Text();
    auto read = ReadMovieFacts(path);
    ASSERT_TRUE(read.has_value()) << c.seconds;
    EXPECT_EQ(read->duration_ms, probed->duration_ms) << c.seconds;
    EXPECT_GT(read->duration_ms, 0);
    EXPECT_EQ(read->has_video, probed->has_video) << c.seconds;
    EXPECT_EQ(read->has_audio, probed->has_audio) << c.seconds;
    EXPECT_TRUE(read->has_video);
    EXPECT_EQ(read->has_audio, c.rate > 0);
  }
}

// Shapes the reader does not vouch for go to ffprobe: another codec, a
// fragmented file, a cut-off file, a file that is not an MP4 at all.
TEST(MovieFactsTest, LeavesOtherShapesToFFprobe) {
  testing::TempDir dir;
  std::string mpeg4 = (dir / "mpeg4.mp4").string();
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=10:d=1", "-c:v", "mpeg4", mpeg4}),
            "");
  std::string fragmented = MakeOutput(dir.path(), "frag.mp4", 30, 44100, "1.000",
                                      {"-movflags", "frag_keyframe+empty_moov"});
  std::string wav = (dir / "a.wav").string();
  ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=duration=1", wav}), "");
  std::string whole =
      MakeOutput(dir.path(), "whole.mp4", 30, 44100, "1.000", {"-movflags", "+faststart"});
  ASSERT_TRUE(ReadMovieFacts(whole).has_value());
  std::string cut = (dir / "cut.mp4").string();
  fs::copy_file(whole, cut);
  fs::resize_file(cut, 600);  // inside the movie box, which comes first
  std::string empty = (dir / "empty.mp4").string();
  std::ofstream(empty).close();

  for (const std::string& path : {mpeg4, fragmented, wav, cut, empty, (dir / "none.mp4").string()})
    EXPECT_FALSE(ReadMovieFacts(path).has_value()) << path;
}

// The seconds are multiplied out in double and cut, as they always were:
// 1.017 comes out one millisecond short, and the reader must do the same.
TEST(MovieFactsTest, DurationTextAsProbeReadsIt) {
  struct Case {
    std::string text;
    int64_t ms;
  };
  const std::vector<Case> cases = {
      {"2.500000", 2500}, {" 1.017000\n", 1016}, {"0.000999", 0}, {"N/A", 0}, {"n/a", 0}, {"", 0},
      {"-1.000000", 0},   {"2.5s", 0},           {"inf", 0},      {"0", 0}};
  for (const Case& c : cases) EXPECT_EQ(DurationMsFromProbeText(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace zolvex::editing
