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

// A staged source read from its header must answer what ffprobe answers:
// stills, PCM WAVs at sample rates, widths and lengths that round
// differently (the wider ones written in the extensible format chunk, one
// without the writer's tag list), and the MP4s the movie reader settles.
TEST(MovieFactsTest, HeaderFactsMatchFFprobeOnSources) {
  testing::TempDir dir;
  std::vector<std::vector<std::string>> makes = {
      {"-f", "lavfi", "-i", "testsrc2=s=1280x720", "-frames:v", "1", "still.png"},
      {"-f", "lavfi", "-i", "testsrc2=s=7x3", "-frames:v", "1", "-pix_fmt", "gray", "tiny.png"},
      {"-f", "lavfi", "-i", "sine=frequency=330:duration=30", "tone.wav"},
      {"-f", "lavfi", "-i", "sine=sample_rate=22050:duration=1.3333", "-ac", "2", "st.wav"},
      {"-f", "lavfi", "-i", "sine=sample_rate=8000:duration=0.0127", "-c:a", "pcm_u8", "u8.wav"},
      {"-f", "lavfi", "-i", "sine=sample_rate=11025:duration=2.71", "-c:a", "pcm_s24le", "s24.wav"},
      {"-f", "lavfi", "-i", "sine=sample_rate=96000:duration=1.0001", "-c:a", "pcm_s32le", "-ac",
       "6", "s32.wav"},
      {"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.999", "-fflags", "+bitexact",
       "-flags:a", "+bitexact", "plain.wav"},
  };
  std::vector<std::string> paths;
  for (auto args : makes) {
    args.back() = (dir / args.back()).string();
    ASSERT_EQ(testing::RunFFmpegForFixture(args), "") << args.back();
    paths.push_back(args.back());
  }
  std::string cut_png = (dir / "cut.png").string();
  fs::copy_file(paths[0], cut_png);
  fs::resize_file(cut_png, 40);  // the header chunk and no more
  paths.push_back(cut_png);
  paths.push_back(
      MakeOutput(dir.path(), "clip.mp4", 30, 44100, "1.517", {"-movflags", "+faststart"}));
  paths.push_back(MakeOutput(dir.path(), "silent.mp4", 24, 0, "2.000", {}));

  for (const std::string& path : paths) {
    auto probed = Probe(Context::Background(), path);
    ASSERT_TRUE(probed) << probed.error().Text();
    auto read = ReadHeaderFacts(path);
    ASSERT_TRUE(read.has_value()) << path;
    EXPECT_EQ(read->duration_ms, probed->duration_ms) << path;
    EXPECT_EQ(read->has_video, probed->has_video) << path;
    EXPECT_EQ(read->has_audio, probed->has_audio) << path;
  }
}

// Header shapes the reader does not vouch for go to ffprobe: float or
// compressed audio, samples cut off, a chunk after the samples, samples
// before the format, a 64-bit RIFF, a still that is not a PNG, a PNG
// signature without its header chunk.
TEST(MovieFactsTest, HeaderFactsLeaveOtherShapesToFFprobe) {
  testing::TempDir dir;
  auto make = [&](std::vector<std::string> args) {
    args.back() = (dir / args.back()).string();
    EXPECT_EQ(testing::RunFFmpegForFixture(args), "") << args.back();
    return args.back();
  };
  std::string tone = make({"-f", "lavfi", "-i", "sine=duration=1", "tone.wav"});
  std::vector<std::string> paths = {
      make({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_f32le", "float.wav"}),
      make({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "adpcm_ms", "adpcm.wav"}),
      make({"-f", "lavfi", "-i", "sine=duration=1", "-rf64", "always", "rf64.wav"}),
      make({"-f", "lavfi", "-i", "testsrc2=s=16x16", "-frames:v", "1", "still.jpg"}),
      make({"-f", "lavfi", "-i", "sine=duration=1", "tone.mp3"}),
  };
  auto bytes = [&](const std::string& name, const std::string& data) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << data;
    paths.push_back(path);
  };
  std::string whole;
  {
    std::ifstream in(tone, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  bytes("cut.wav", whole.substr(0, whole.size() - 100));
  bytes("trailing.wav", whole + std::string("junk\x04\x00\x00\x00"
                                            "abcd",
                                            12));
  const std::string fmt_chunk(
      "fmt \x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00"
      "\x80\x3e\x00\x00\x02\x00\x10\x00",
      24);
  const std::string data_chunk("data\x04\x00\x00\x00\x01\x02\x03\x04", 12);
  bytes("data-first.wav", std::string("RIFF\x00\x00\x00\x00WAVE", 12) + data_chunk + fmt_chunk);
  bytes("empty-data.wav",
        std::string("RIFF\x00\x00\x00\x00WAVE", 12) + fmt_chunk + std::string("data\0\0\0\0", 8));
  bytes("no-ihdr.png", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIDAT", 16) + "xxxxxxxx");

  for (const std::string& path : paths) EXPECT_FALSE(ReadHeaderFacts(path).has_value()) << path;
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
