/*
 * Checks the argument rewriting, the runs, the file parts and the log parsers of a media read. The
 * argument and parser tests are pure and compare exact values. The run tests start real programs,
 * and the playlist test also needs an ffmpeg that can be resolved. Failures are read through
 * FindRefusal, because callers get a code, a reason and a message, not the program's own output.
 * The last test feeds damaged logs to the parsers and checks the bounds of the silences instead of
 * exact results.
 */
#include "media/mediaread/command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/kernel/context.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "media/mediatools/tools.h"

namespace zolvex::mediaread {
namespace {

using Args = std::vector<std::string>;

// Whitelists belong to the input that follows them, so two inputs need two sets. A list the caller
// already gave is left as it is, even when its value differs from the default, and the missing one
// alone is added. Arguments without "-i" come back unchanged.
TEST(MediaCommandArgsTest, EveryInputGetsTheWhitelistsOnce) {
  const std::string demux = kMediaDemuxers;
  struct Case {
    Args in;
    Args want;
  } cases[] = {
      {{"-ss", "1.000", "-i", "src", "-f", "null", "-"},
       {"-ss", "1.000", "-protocol_whitelist", "file,pipe", "-format_whitelist", demux, "-i", "src",
        "-f", "null", "-"}},
      {{"-i", "a", "-i", "b"},
       {"-protocol_whitelist", "file,pipe", "-format_whitelist", demux, "-i", "a",
        "-protocol_whitelist", "file,pipe", "-format_whitelist", demux, "-i", "b"}},
      {{"-protocol_whitelist", "file", "-i", "a"},
       {"-protocol_whitelist", "file", "-format_whitelist", demux, "-i", "a"}},
      {{"-format_whitelist", "wav", "-protocol_whitelist", "file", "-i", "a"},
       {"-format_whitelist", "wav", "-protocol_whitelist", "file", "-i", "a"}},
      {{"-nostdin", "-y", "out"}, {"-nostdin", "-y", "out"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WithInputWhitelists(c.in), c.want);
}

TEST(MediaCommandTest, OutputPastTheLimitFailsTheRun) {
  // `yes` repeats its arguments without end: the run must be cut at 1 MiB.
  auto r = MediaCommand(Context::Background(), "/usr/bin/yes", {"-i", "x"});
  ASSERT_FALSE(r);
  const Refusal* refusal = FindRefusal(r.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->reason, "media_processing_failed");
  EXPECT_EQ(refusal->message, "媒体处理失败或超时，请缩小检查区间后重试");
}

// A program that exits with an error and one that cannot be started at all must look the same to
// the caller.
TEST(MediaCommandTest, AFailingExitIsAProcessingFailure) {
  auto r = MediaCommand(Context::Background(), "/bin/false", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(FindRefusal(r.error())->code, "precondition_failed");
  auto missing = MediaCommand(Context::Background(), "/nonexistent/ffmpeg", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(FindRefusal(missing.error())->reason, "media_processing_failed");
}

// A playlist that names another file: ffmpeg may not open it through a
// demuxer outside the list, though it reads the file itself fine.
TEST(MediaCommandTest, PlaylistsAreNotOpened) {
  testing::TempDir dir;
  const std::string tone = (dir / "tone.wav").string();
  ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=d=1", tone}), "");
  const std::string list = (dir / "list").string();
  // The temporary stream closes at the end of this statement, so the list is fully on disk before
  // ffmpeg opens it.
  std::ofstream(list) << "ffconcat version 1.0\nfile '" << tone << "'\n";
  auto ffmpeg = mediatools::ResolveFFmpeg();
  ASSERT_TRUE(ffmpeg);
  // This control run shows that the tone and ffmpeg itself work, so the refusal below can be put
  // down to the playlist.
  auto direct = MediaCommand(Context::Background(), *ffmpeg, {"-i", tone, "-f", "null", "-"});
  EXPECT_TRUE(direct) << direct.error().Text();
  // "-safe 0" lets the concat demuxer accept the absolute path in the list; without it the run
  // could fail for that reason and the test would prove nothing about the whitelist, which does
  // not contain concat.
  auto listed = MediaCommand(Context::Background(), *ffmpeg,
                             {"-f", "concat", "-safe", "0", "-i", list, "-f", "null", "-"});
  ASSERT_FALSE(listed);
  EXPECT_EQ(FindRefusal(listed.error())->reason, "media_processing_failed");
}

TEST(MediaFilePartTest, PartsAreBoundedAndMustHoldBytes) {
  testing::TempDir dir;
  const std::string big = (dir / "big").string();
  // One byte past the limit is the smallest file that must be refused as too large.
  std::ofstream(big, std::ios::binary) << std::string(kMediaPartLimit + 1, 'x');
  const std::string empty = (dir / "empty").string();
  // Opening the stream is enough to create the file, which stays at zero bytes.
  std::ofstream(empty, std::ios::binary).flush();
  const std::string fits = (dir / "fits").string();
  std::ofstream(fits, std::ios::binary) << "abcd";
  struct Case {
    std::string path, reason, message;
  } cases[] = {
      {big, "media_part_too_large", "片段过大，请缩小检查区间"},
      {empty, "media_processing_failed", "媒体处理未产生有效内容"},
      {(dir / "missing").string(), "media_processing_failed", "媒体处理未产生有效内容"},
  };
  for (const Case& c : cases) {
    auto part = MediaFilePart(c.path, "media", "video/mp4", {});
    ASSERT_FALSE(part) << c.path;
    EXPECT_EQ(FindRefusal(part.error())->reason, c.reason);
    EXPECT_EQ(FindRefusal(part.error())->message, c.message);
  }
  auto part = MediaFilePart(fits, "media", "audio/wav", {});
  ASSERT_TRUE(part);
  // The four bytes "abcd" encode to six characters, and two "=" fill the last group.
  EXPECT_EQ(part->data, "YWJjZA==");  // padded
  EXPECT_EQ(part->sha256, "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
  // Three quarters of the 8 encoded characters, padding included, is 6, while the file holds 4
  // bytes.
  EXPECT_EQ(DecodedSize(*part), 6);  // the length rule, not the exact byte count
}

TEST(MediaLogTest, SilencesAreCutToTheInterval) {
  struct Case {
    const char* log;
    int64_t start, end;
    std::vector<MediaInterval> want;
  } cases[] = {
      // An end without a start, later a start without an end.
      {"[silencedetect] silence_end: 1.2 | silence_duration: 1.2\n"
       "[silencedetect] silence_start: 3.5\n",
       10'000,
       15'000,
       {{10'000, 11'200}, {13'500, 15'000}}},
      {"silence_start: 0.5\nsilence_end: 1.25 | silence_duration: 0.75\n",
       0,
       5'000,
       {{500, 1'250}}},
      // A negative start counts from the interval's start; times past its
      // length stop at its end.
      {"silence_start: -0.01\nsilence_end: 9.5\n", 2'000, 6'000, {{2'000, 6'000}}},
      // A second start while one is open is ignored.
      {"silence_start: 1\nsilence_start: 2\nsilence_end: 3\n", 0, 10'000, {{1'000, 3'000}}},
      {"silence_start: 1e0\nsilence_end: 2.5E0\n", 0, 10'000, {{1'000, 2'500}}},
      // An empty silence is dropped; nothing open at the end adds nothing.
      {"silence_start: 2\nsilence_end: 2\n", 0, 10'000, {}},
      {"no silence here", 0, 10'000, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseMediaSilence(c.log, c.start, c.end), c.want) << c.log;
  }
}

TEST(MediaLogTest, BlackIntervalsShiftAndTheLastVolumeWins) {
  const char* log =
      "[blackdetect @ 0x1] black_start:0 black_end:1.5 black_duration:1.5\n"
      "[blackdetect @ 0x1] black_start:2.0004 black_end:3.9999 black_duration:2\n"
      "[Parsed_volumedetect_0] mean_volume: -20.5 dB\n"
      "[Parsed_volumedetect_0] max_volume: -3.0 dB\n"
      "[Parsed_volumedetect_0] mean_volume: -18.25 dB\n";
  MediaChecks c = ParseMediaChecks(log, 10'000);
  // Milliseconds are cut, not rounded: 2.0004 s becomes 2,000 and 3.9999 s becomes 3,999, each
  // then shifted by 10,000.
  EXPECT_EQ(c.black, (std::vector<MediaInterval>{{10'000, 11'500}, {12'000, 13'999}}));
  // The log has two mean readings, and the later one replaces -20.5.
  EXPECT_EQ(c.mean_db, -18.25);
  EXPECT_EQ(c.peak_db, -3.0);
  // A malformed volume leaves the fields unset, so a caller can tell "not measured" from a level
  // of 0 dB.
  MediaChecks none = ParseMediaChecks("mean_volume: --x dB\n", 0);
  EXPECT_FALSE(none.mean_db);
  EXPECT_FALSE(none.peak_db);
  EXPECT_TRUE(none.black.empty());
}

TEST(MediaLogTest, SecondsHaveThreeDecimals) {
  EXPECT_EQ(Seconds(1500), "1.500");
  EXPECT_EQ(Seconds(0), "0.000");
  EXPECT_EQ(Seconds(12'345'678), "12345.678");
  EXPECT_EQ(Seconds(7), "0.007");
}

// Mutations of a real log never give an interval outside the request or
// an empty or reversed one.
TEST(MediaLogTest, MutatedLogsKeepIntervalsInsideTheRequest) {
  const std::string seed =
      "[silencedetect @ 0x55] silence_start: 0.512\n"
      "[silencedetect @ 0x55] silence_end: 1.9 | silence_duration: 1.388\n"
      "[blackdetect @ 0x56] black_start:0 black_end:0.4 black_duration:0.4\n"
      "[Parsed_volumedetect_1 @ 0x57] mean_volume: -27.1 dB\n"
      "[Parsed_volumedetect_1 @ 0x57] max_volume: -6.2 dB\n"
      "[silencedetect @ 0x55] silence_start: 4.25\n";
  // The letters and digits come from the log's own keywords and numbers, so many edits still look
  // like a reading instead of plain noise.
  const std::string alphabet = "0123456789.-+eE: \nsilence_startendblack_mean_volumedB";
  // The fixed seed makes the same logs in every run, so a failure can be repeated.
  std::mt19937 rng(105);
  for (int round = 0; round < 4000; ++round) {
    std::string log = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the log's size, which is valid for an insert but not for an erase
      // or an overwrite; hence the checks in those two cases.
      const size_t at = rng() % (log.size() + 1);
      switch (rng() % 3) {
        case 0:
          log.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          if (at < log.size()) log.erase(at, 1 + rng() % 4);
          break;
        default:
          if (at < log.size()) log[at] = static_cast<char>(rng() % 256);
      }
    }
    const int64_t start = static_cast<int64_t>(rng() % 100'000);
    // Adding 1 keeps the interval at least a millisecond long, since an empty one could hold no
    // silence.
    const int64_t end = start + 1 + static_cast<int64_t>(rng() % 300'000);
    for (const MediaInterval& i : ParseMediaSilence(log, start, end)) {
      ASSERT_LE(start, i.start_ms) << log;
      // The strict comparison rules out empty intervals as well as reversed ones.
      ASSERT_LT(i.start_ms, i.end_ms) << log;
      ASSERT_LE(i.end_ms, end) << log;
    }
    (void)ParseMediaChecks(log, start);
  }
}

}  // namespace
}  // namespace zolvex::mediaread
