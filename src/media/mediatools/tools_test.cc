/*
 * Exercises tool lookup, encoder choice, the listing cache, failure classification and ffmpeg
 * runs, mostly with small shell scripts in a temporary folder playing the tool. What a script
 * prints and its exit code steer the result under test. The cache tests rewrite one script in
 * place and put its times back, so the order of stat, rewrite and utimensat matters. Some tests
 * need a real ffmpeg, found through the process environment or expected in /usr/bin.
 */
#include "media/mediatools/tools.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/kernel/environment_names.h"
#include "base/testing/temp_dir.h"
#include "media/mediatools/errors.h"

namespace zolvex::mediatools {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Replaces an earlier script at the same path. The unnamed stream is destroyed at the end of its
// statement, so the file is closed before a test runs it; Linux refuses to execute a file still
// open for writing.
void WriteScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Fixes both inputs, so the result depends on neither the variables of the test process nor the
// place of its binary.
ToolEnvironment Where(std::map<std::string, std::string, std::less<>> env, std::string exe) {
  return ToolEnvironment{FixedEnv(std::move(env)), std::move(exe)};
}

// The variable wins over PATH, and a missing file still resolves. Its absence shows only when
// RunFFmpeg tries to start it, with the same kind and text that a failed lookup gives.
TEST(ResolveTest, VariableIsTrimmedAndTakenUncheckedThenTheRunFindsNothing) {
  auto where =
      Where({{kEnvRadidoDozuraZaro, "  /missing/ffmpeg "}, {"PATH", "/usr/bin"}}, "/x/zolvex");
  auto path = ResolveFFmpeg(where);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, "/missing/ffmpeg");
  Status run = RunFFmpeg(Context::Background(), *path, {"-version"});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is(ErrMediaToolUnavailable));
  EXPECT_EQ(run.error().Text(), "media tool unavailable：视频处理工具不可用，请重新安装应用");
}

// The steps build on each other: the agent-host script is written only after the plain
// media-runtime folder was found, because from then on it takes precedence. The last step expects
// ffmpeg in /usr/bin.
TEST(ResolveTest, MediaRuntimeFoldersBesideTheProgram) {
  testing::TempDir dir;
  WriteScript(dir / "app" / "media-runtime" / "ffmpeg", "exit 0");
  auto env = std::map<std::string, std::string, std::less<>>{{"PATH", "/usr/bin"}};
  // A program in a folder named "cli" looks beside that folder's parent.
  EXPECT_EQ(*ResolveFFmpeg(Where(env, (dir / "app" / "cli" / "zolvex").string())),
            (dir / "app" / "media-runtime" / "ffmpeg").string());
  EXPECT_EQ(*ResolveFFmpeg(Where(env, (dir / "app" / "zolvex").string())),
            (dir / "app" / "media-runtime" / "ffmpeg").string());
  // The agent host's folder comes first.
  WriteScript(dir / "app" / "agent-host" / "media-runtime" / "ffmpeg", "exit 0");
  EXPECT_EQ(*ResolveFFmpeg(Where(env, (dir / "app" / "zolvex").string())),
            (dir / "app" / "agent-host" / "media-runtime" / "ffmpeg").string());
  // Other folders fall through to PATH.
  EXPECT_EQ(*ResolveFFmpeg(Where(env, (dir / "elsewhere" / "zolvex").string())), "/usr/bin/ffmpeg");
}

// With PATH empty the link is the only candidate, so the error shows that it was passed over,
// whether or not its target exists.
TEST(ResolveTest, LinkInTheRuntimeFolderIsNotTaken) {
  testing::TempDir dir;
  fs::create_directories(dir / "app" / "media-runtime");
  fs::create_symlink("/usr/bin/ffprobe", dir / "app" / "media-runtime" / "ffprobe");
  auto r = ResolveFFprobe(Where({{"PATH", ""}}, (dir / "app" / "zolvex").string()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMediaToolUnavailable));
  EXPECT_EQ(r.error().Text(), "media tool unavailable：视频处理工具不可用，请重新安装应用");
}

TEST(CapabilityTest, RealFFmpegOffersTheEncodersAndFilters) {
  auto ffmpeg = ResolveFFmpeg();
  ASSERT_TRUE(ffmpeg);
  EXPECT_TRUE(SupportsFFmpegEncoder(*ffmpeg, "libx264"));
  EXPECT_TRUE(SupportsH264Encode(*ffmpeg));
  EXPECT_TRUE(SupportsFFmpegFilter(*ffmpeg, "subtitles"));
  // This is a prefix of the listed "subtitles", so a plain substring search would accept it.
  EXPECT_FALSE(SupportsFFmpegFilter(*ffmpeg, "subtitle"));  // whole names only
}

// Without a listing the choice falls back to libx264, which leaves 6M and 10M unused. An empty
// preset or crf drops its flag too, instead of passing an empty argument.
TEST(CapabilityTest, EmptyPathSupportsNothingAndGetsLibx264Arguments) {
  EXPECT_FALSE(SupportsFFmpegEncoder("", "libx264"));
  EXPECT_FALSE(SupportsFFmpegFilter("  ", "null"));
  EXPECT_THAT(
      PreferredH264VideoArgs("", "veryfast", "23", "6M", "10M"),
      ElementsAre("-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"));
  EXPECT_THAT(PreferredH264VideoArgs("", "", "", "6M", "10M"),
              ElementsAre("-c:v", "libx264", "-pix_fmt", "yuv420p"));
}

// The scripts print their listing whatever the arguments. libx264 wins when both are listed; with
// h264_videotoolbox alone, preset and crf go unused and the max rate 10M serves as both -maxrate
// and -bufsize.
TEST(CapabilityTest, EncoderChoiceFollowsTheListing) {
  testing::TempDir dir;
  WriteScript(dir / "both", "echo ' V..... libx264  H.264'; echo ' V..... h264_videotoolbox VT'");
  WriteScript(dir / "vt", "echo ' V..... h264_videotoolbox VT'");
  EXPECT_THAT(
      PreferredH264VideoArgs((dir / "both").string(), "veryfast", "20", "6M", "10M"),
      ElementsAre("-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"));
  EXPECT_THAT(PreferredH264VideoArgs((dir / "vt").string(), "veryfast", "20", "6M", "10M"),
              ElementsAre("-c:v", "h264_videotoolbox", "-allow_sw", "1", "-b:v", "6M", "-maxrate",
                          "10M", "-bufsize", "10M", "-pix_fmt", "yuv420p"));
  EXPECT_TRUE(SupportsH264Encode((dir / "vt").string()));
}

TEST(CapabilityTest, ReplacedExecutableIsNoticedBySizeOrTime) {
  testing::TempDir dir;
  fs::path tool = dir / "ffmpeg";
  // libaaaa and libbbbb are equally long, so both scripts have the same size; libcccccc makes the
  // third two bytes longer.
  WriteScript(tool, "echo ' V..... libaaaa x'");
  ASSERT_TRUE(SupportsFFmpegEncoder(tool.string(), "libaaaa"));
  struct stat before {};
  ::stat(tool.c_str(), &before);

  // Same size and modification time: the cached listing stays.
  WriteScript(tool, "echo ' V..... libbbbb x'");
  // Rewriting moved the modification time; putting it back makes path, size and time match the
  // cached identity again.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, tool.c_str(), times, 0);
  EXPECT_TRUE(SupportsFFmpegEncoder(tool.string(), "libaaaa"));
  EXPECT_FALSE(SupportsFFmpegEncoder(tool.string(), "libbbbb"));

  // Another size: listed again.
  WriteScript(tool, "echo ' V..... libcccccc x'");
  ::utimensat(AT_FDCWD, tool.c_str(), times, 0);
  EXPECT_TRUE(SupportsFFmpegEncoder(tool.string(), "libcccccc"));
}

// The scripts differ only in the exit digit and the times are restored, so the identity is
// unchanged and a remembered failure would still answer false at the end. The first call also
// shows that output followed by a non-zero exit is not used.
TEST(CapabilityTest, FailedListingIsNotCached) {
  testing::TempDir dir;
  fs::path tool = dir / "ffmpeg";
  WriteScript(tool, "echo ' V..... libdddd x'; exit 1");
  EXPECT_FALSE(SupportsFFmpegEncoder(tool.string(), "libdddd"));
  struct stat before {};
  ::stat(tool.c_str(), &before);
  WriteScript(tool, "echo ' V..... libdddd x'; exit 0");
  timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, tool.c_str(), times, 0);
  EXPECT_TRUE(SupportsFFmpegEncoder(tool.string(), "libdddd"));
}

// The upper-case text shows that case is ignored. A full disk keeps the general kind but gets its
// own summary.
TEST(ClassifyTest, PhrasesChooseTheKind) {
  struct Case {
    std::string text;
    const Error* kind;
    std::string summary;
  } cases[] = {
      {"x: INVALID DATA FOUND WHEN PROCESSING INPUT", &ErrInvalidOrUnsupportedMedia,
       "视频文件损坏或编码格式不受支持"},
      {"moov atom not found", &ErrInvalidOrUnsupportedMedia, "视频文件损坏或编码格式不受支持"},
      {"Decoder (codec none) not found", &ErrInvalidOrUnsupportedMedia,
       "视频文件损坏或编码格式不受支持"},
      {"av_interleaved_write_frame(): No space left on device", &ErrMediaProcessingFailed,
       "no space left on device"},
      {"Conversion failed!", &ErrMediaProcessingFailed, "本地视频处理未完成"},
  };
  for (const auto& c : cases) {
    Error e = ClassifyFFmpegFailure(c.text, {});
    EXPECT_TRUE(e.Is(*c.kind)) << c.text;
    const auto* d = e.As<MediaToolDiagnostic>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->summary, c.summary);
  }
  // The text reads kind, summary, then the masked tool output in parentheses; empty output leaves
  // the parentheses out.
  Error e = ClassifyFFmpegFailure("/home/u/v.mp4: Invalid data found when processing input",
                                  {"/home/u/v.mp4"});
  EXPECT_EQ(e.Text(),
            "invalid or unsupported media：视频文件损坏或编码格式不受支持 (<path>: Invalid data "
            "found when processing input)");
  EXPECT_EQ(ClassifyFFmpegFailure("", {}).Text(), "media processing failed：本地视频处理未完成");
}

// Plain text under an .mp4 name makes the real tool fail on its input. The distinctive file name
// lets the last check prove that the path was masked.
TEST(RunFFmpegTest, RealDecodingFailureIsClassifiedAndRedacted) {
  testing::TempDir dir;
  fs::path bad = dir / "secret-name.mp4";
  std::ofstream(bad) << "this is not a video at all";
  auto ffmpeg = ResolveFFmpeg();
  ASSERT_TRUE(ffmpeg);
  Status run =
      RunFFmpeg(Context::Background(), *ffmpeg,
                {"-protocol_whitelist", "file,pipe", "-i", bad.string(), "-f", "null", "-"});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is(ErrInvalidOrUnsupportedMedia)) << run.error().Text();
  EXPECT_THAT(run.error().Text(), Not(HasSubstr("secret-name")));
}

// The script prints a phrase that classifies as bad media, then sleeps far past the 200 ms limit.
// The deadline must win, or a run that was merely too slow would be blamed on the file.
TEST(RunFFmpegTest, EndedContextWinsOverTheToolsReport) {
  testing::TempDir dir;
  fs::path tool = dir / "ffmpeg";
  WriteScript(tool, "echo 'Invalid data found when processing input' >&2; exec sleep 1000");
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  Status run = RunFFmpeg(ctx, tool.string(), {"-i", "x.mp4"});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is(kErrDeadlineExceeded)) << run.error().Text();
  EXPECT_FALSE(run.error().Is(ErrInvalidOrUnsupportedMedia));

  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  Status early = RunFFmpeg(cancelled, tool.string(), {});
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(kErrCanceled));
}

// A link counts by its target. A folder, a missing path and an empty path share one text, which
// does not name the path.
TEST(EnsureRegularFileTest, FoldersAndMissingPathsAreUnreadableMedia) {
  testing::TempDir dir;
  std::ofstream(dir / "a.mp4") << "x";
  fs::create_symlink(dir / "a.mp4", dir / "link.mp4");
  EXPECT_TRUE(EnsureRegularFile((dir / "a.mp4").string()));
  EXPECT_TRUE(EnsureRegularFile((dir / "link.mp4").string()));
  for (const auto& p : {dir.path().string(), (dir / "none").string(), std::string()}) {
    Status s = EnsureRegularFile(p);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrInvalidOrUnsupportedMedia));
    EXPECT_EQ(s.error().Text(), "invalid or unsupported media：媒体文件无法读取");
  }
  EXPECT_EQ(ToolPathArg("-i.mp4"), "./-i.mp4");
  EXPECT_EQ(ToolPathArg("/a/-i.mp4"), "/a/-i.mp4");
}

}  // namespace
}  // namespace zolvex::mediatools
