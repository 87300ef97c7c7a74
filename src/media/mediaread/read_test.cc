/*
 * Runs whole media reads on files that ffmpeg generates and checks the parts, measurements and
 * refusals that come back. A test takes a shared fixture or makes its own file, Prepare copies and
 * probes it in a work folder, and the test then sets the args and calls Read with an operation
 * name. Refusals are compared by their reason word. Further tests drive the container check and
 * the source copy directly, with hand-made bytes and an endless stream. The last one puts a
 * hanging script in ffmpeg's place and checks that a deadline ends the processes it started.
 */
#include "media/mediaread/read.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/kernel/base64.h"
#include "base/kernel/temp_folder.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "media/mediaread/command.h"
#include "media/mediaread/image.h"
#include "media/mediaread/source.h"

namespace zolvex::mediaread {
namespace {

namespace fs = std::filesystem;

// Fixtures shared by the tests of this file, made once.
class MediaFixtures {
 public:
  // The static is built on the first call, so a run that selects only tests without fixtures
  // starts none of these encodes.
  static MediaFixtures& Get() {
    static MediaFixtures f;
    return f;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  // Failures are noted with EXPECT because gtest's fatal assertions cannot be used in a
  // constructor. They show up in whichever test asks for the fixtures first.
  MediaFixtures() {
    auto run = [](std::vector<std::string> a) { EXPECT_EQ(testing::RunFFmpegForFixture(a), ""); };
    EXPECT_EQ(testing::MakeVideoFixture(Path("v12.mp4"), 12, 160, 120, 10, "libx264", true), "");
    EXPECT_EQ(testing::MakeVideoFixture(Path("v20.mp4"), 20, 160, 120, 10, "libx264", true), "");
    EXPECT_EQ(testing::MakeVideoFixture(Path("mute.mp4"), 4, 160, 120, 10, "libx264", false), "");
    // Sound from 2 s to 5 s of 8 s, silence around it.
    run({"-f", "lavfi", "-i", "aevalsrc=exprs='if(between(t,2,5),0.5*sin(2*PI*440*t),0)':d=8",
         Path("gaps.wav")});
    // Two black seconds, then a picture.
    run({"-f", "lavfi", "-i", "color=c=black:s=160x120:r=10:d=2", "-f", "lavfi", "-i",
         "testsrc=s=160x120:r=10:d=2", "-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]", "-map",
         "[v]", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
         Path("black.mp4")});
    run({"-f", "lavfi", "-i", "testsrc=s=200x100:d=1", "-frames:v", "1", Path("small.png")});
    run({"-f", "lavfi", "-i", "testsrc=s=90x60:d=1", "-frames:v", "1", Path("small.gif")});
    run({"-f", "lavfi", "-i", "testsrc=s=90x60:d=1", "-frames:v", "1", Path("small.webp")});
    // The odd side is deliberate for the crop test: half of 1001 is not a whole number of pixels.
    run({"-f", "lavfi", "-i", "testsrc=s=1001x1001:d=1", "-frames:v", "1", Path("odd.bmp")});
    // Noise compresses badly: a JPEG of about a megabyte and a PNG of
    // several.
    run({"-f", "lavfi", "-i", "nullsrc=s=3000x2000,geq=random(1)*255:128:128", "-frames:v", "1",
         "-q:v", "12", Path("noise.jpg")});
    // Three independent random channels leave PNG little to compress. The raw pixels are 1400 x
    // 1300 x 3 = 5,460,000 bytes, well over the 3 MiB that the large-picture test needs the file
    // to exceed.
    run({"-f", "lavfi", "-i", "nullsrc=s=1400x1300,geq=random(1)*255:random(2)*255:random(3)*255",
         "-frames:v", "1", "-pix_fmt", "rgb24", Path("noise.png")});
  }
  testing::TempDir dir_;
};

// The folder owns the directory that the paths in media point into, so the two travel together.
// Moving the folder hands over its path and leaves the directory in place, which keeps those paths
// valid.
struct Prepared {
  WorkFolder folder;
  PreparedMedia media;
};

// Goes through the steps a read depends on: create the folder, copy and hash the source into it,
// then probe the copy. The args stay at their defaults, a 0 to 0 interval with an empty mode,
// until a test sets them.
Prepared Prepare(const std::string& file, bool image = false) {
  Prepared p;
  auto folder = WorkFolder::Create();
  EXPECT_TRUE(folder);
  p.folder = std::move(*folder);
  auto stream = editing::OpenFileStream(file);
  EXPECT_TRUE(stream);
  auto copied = CopySource(Context::Background(), **stream, p.folder);
  EXPECT_TRUE(copied) << copied.error().Text();
  p.media.source_path = copied->path;
  p.media.work_dir = p.folder.path();
  p.media.source.zadavu_id = "z1";
  p.media.source.node_id = "n1";
  p.media.source.resource_id = "r1";
  p.media.source.version = copied->version;
  p.media.is_image = image;
  auto facts = ProbeMediaFacts(Context::Background(), copied->path, image, {});
  EXPECT_TRUE(facts) << facts.error().Text();
  if (facts) p.media.facts = *facts;
  return p;
}

// Gives "" for success and the reason word for a refusal. Other errors come back as text in
// parentheses, so they cannot be mistaken for a reason in a comparison.
std::string ReasonOf(const Result<MediaResult>& r) {
  if (r) return "";
  const Refusal* refusal = FindRefusal(r.error());
  return refusal ? refusal->reason : "(" + r.error().Text() + ")";
}

// Returns the stills' positions in content order and checks each part on the way. A still stands
// for one moment, so its start and end must be equal.
std::vector<int64_t> Positions(const MediaResult& r) {
  std::vector<int64_t> out;
  for (const MediaPart& p : r.content) {
    EXPECT_EQ(p.source.start_ms, p.source.end_ms);
    EXPECT_EQ(p.source.timestamp_kind, "requested_seek");
    EXPECT_EQ(p.mime_type, "image/jpeg");
    out.push_back(p.source.start_ms);
  }
  return out;
}

TEST(MediaReadTest, FramesSitAtTheCentresOfEqualSlices) {
  MediaFixtures& f = MediaFixtures::Get();
  Prepared p = Prepare(f.Path("v12.mp4"));
  EXPECT_EQ(p.media.facts.duration_ms, 12'000);
  // Overview must still cover the whole 12 s. Three slices of 4,000 ms have their centres at
  // 2,000, 6,000 and 10,000.
  p.media.args = {500, 700, "video", std::nullopt};  // overview ignores both
  auto overview = p.media.Read(Context::Background(), "media.overview");
  ASSERT_TRUE(overview) << ReasonOf(overview);
  EXPECT_EQ(Positions(*overview), (std::vector<int64_t>{2'000, 6'000, 10'000}));
  // The version is a SHA-256 in hex: 32 bytes make 64 digits.
  EXPECT_EQ(overview->content[0].source.version.size(), 64u);
  EXPECT_EQ(overview->source.end_ms, 12'000);
  auto bytes = Base64DecodePadded(overview->content[0].data);
  ASSERT_TRUE(bytes);
  // The part's hash covers the decoded image, not the base64 text, so the data has to be decoded
  // before comparing.
  EXPECT_EQ(Sha256Hex(*bytes), overview->content[0].sha256);

  // An empty mode yields stills here. Four slices of 2,500 ms over 10 s put the first centre at
  // 1,250 and the next ones 2,500 apart.
  p.media.args = {0, 10'000, "", std::nullopt};
  auto inspect = p.media.Read(Context::Background(), "media.inspect");
  ASSERT_TRUE(inspect) << ReasonOf(inspect);
  EXPECT_EQ(Positions(*inspect), (std::vector<int64_t>{1'250, 3'750, 6'250, 8'750}));
}

TEST(MediaReadTest, IntervalRules) {
  MediaFixtures& f = MediaFixtures::Get();
  Prepared p = Prepare(f.Path("v20.mp4"));
  // The source lasts 20 s. An end of 15,001 lies inside it but is 1 ms over kInspectLimitMs, while
  // 15,000 exactly passes. An end of 20,001 breaks both rules and must be reported as an invalid
  // interval, not as too long. For a check, 0 to 0 is accepted and stands for the whole source.
  struct Case {
    const char* op;
    int64_t start, end;
    const char* mode;
    const char* reason;
  } cases[] = {
      {"media.inspect", 0, 15'001, "frames", "media_interval_too_long"},
      {"media.inspect", 0, 20'001, "frames", "invalid_media_interval"},
      {"media.inspect", 5'000, 5'000, "frames", "invalid_media_interval"},
      {"media.inspect", -1, 100, "frames", "invalid_media_interval"},
      {"media.inspect", 0, 1'000, "noise", "invalid_media_mode"},
      {"media.inspect", 0, 15'000, "frames", ""},
      {"media.check", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    p.media.args = {c.start, c.end, c.mode, std::nullopt};
    EXPECT_EQ(ReasonOf(p.media.Read(Context::Background(), c.op)), c.reason)
        << c.op << " " << c.start << "-" << c.end;
  }
}

// The args keep their zero interval, so the source length alone decides: 240 s is within
// kCheckLimitMs and 360 s is over it. Mono at 8 kHz keeps such long files small.
TEST(MediaReadTest, ChecksWithoutAnIntervalCoverTheWholeSourceUpToFiveMinutes) {
  testing::TempDir dir;
  for (const auto& [seconds, want] :
       {std::pair{240, ""}, std::pair{360, "media_interval_too_long"}}) {
    const std::string path = (dir / (std::to_string(seconds) + ".wav")).string();
    ASSERT_EQ(
        testing::RunFFmpegForFixture(
            {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono:d=" + std::to_string(seconds), path}),
        "");
    Prepared p = Prepare(path);
    auto check = p.media.Read(Context::Background(), "media.check");
    EXPECT_EQ(ReasonOf(check), want) << seconds;
    if (check) {
      EXPECT_EQ(check->source.end_ms, 240'000);
      // This silence never ends within the file, so it has to be closed at the end of the checked
      // interval.
      EXPECT_EQ(check->silence_intervals, (std::vector<MediaInterval>{{0, 240'000}}));
    }
  }
}

TEST(MediaReadTest, ClipsAndTracks) {
  MediaFixtures& f = MediaFixtures::Get();
  Prepared mute = Prepare(f.Path("mute.mp4"));
  mute.media.args = {0, 2'000, "audio", std::nullopt};
  // The file has a picture but no audio track, and asking for sound from it is a refusal rather
  // than an empty result.
  EXPECT_EQ(ReasonOf(mute.media.Read(Context::Background(), "media.inspect")), "media_no_audio");

  Prepared audio = Prepare(f.Path("gaps.wav"));
  auto overview = audio.media.Read(Context::Background(), "media.overview");
  ASSERT_TRUE(overview) << ReasonOf(overview);
  // An overview of a sound-only source succeeds with no parts. Asking for frames explicitly, as
  // below, is refused.
  EXPECT_TRUE(overview->content.empty());
  audio.media.args = {0, 1'000, "frames", std::nullopt};
  EXPECT_EQ(ReasonOf(audio.media.Read(Context::Background(), "media.inspect")), "media_no_video");
  audio.media.args = {1'000, 3'000, "audio", std::nullopt};
  auto wav = audio.media.Read(Context::Background(), "media.inspect");
  ASSERT_TRUE(wav) << ReasonOf(wav);
  ASSERT_EQ(wav->content.size(), 1u);
  EXPECT_EQ(wav->content[0].type, "media");
  EXPECT_EQ(wav->content[0].mime_type, "audio/wav");
  EXPECT_EQ(wav->content[0].source.start_ms, 1'000);
  // A clip covers a span instead of a requested position, so its timestamp kind stays empty and is
  // left out of the JSON.
  EXPECT_EQ(wav->content[0].source.timestamp_kind, "");
  // Two seconds of mono 16-bit at 24 kHz, with the WAV header.
  EXPECT_NEAR(static_cast<double>(DecodedSize(wav->content[0])), 96'000 + 78, 200);

  Prepared video = Prepare(f.Path("v12.mp4"));
  // The clip needs an H.264 encoder in the ffmpeg that is found. Without one the test ends here as
  // skipped, after the audio checks have already run.
  if (!mediatools::SupportsH264Encode(*mediatools::ResolveFFmpeg())) GTEST_SKIP();
  video.media.args = {2'000, 4'000, "video", std::nullopt};
  auto mp4 = video.media.Read(Context::Background(), "media.inspect");
  ASSERT_TRUE(mp4) << ReasonOf(mp4);
  ASSERT_EQ(mp4->content.size(), 1u);
  EXPECT_EQ(mp4->content[0].mime_type, "video/mp4");
}

TEST(MediaReadTest, ChecksMeasureSilencesBlackAndLoudness) {
  MediaFixtures& f = MediaFixtures::Get();
  Prepared audio = Prepare(f.Path("gaps.wav"));
  auto check = audio.media.Read(Context::Background(), "media.check");
  ASSERT_TRUE(check) << ReasonOf(check);
  ASSERT_EQ(check->silence_intervals.size(), 2u);
  // The outer bounds are exact because they are the ends of the source. The inner ones are
  // detected from the sound and get 50 ms of slack.
  EXPECT_EQ(check->silence_intervals[0].start_ms, 0);
  EXPECT_NEAR(check->silence_intervals[0].end_ms, 2'000, 50);
  EXPECT_NEAR(check->silence_intervals[1].start_ms, 5'000, 50);
  EXPECT_EQ(check->silence_intervals[1].end_ms, 8'000);
  ASSERT_TRUE(check->mean_db && check->peak_db);
  // A sine of amplitude 0.5 peaks near -6 dB, and the five silent seconds pull the mean below
  // that.
  EXPECT_LT(*check->mean_db, *check->peak_db);
  ASSERT_TRUE(check->silence_detection);
  EXPECT_EQ(check->silence_detection->timestamp_kind, "source_time");
  EXPECT_EQ(check->note, kCheckNote);
  EXPECT_TRUE(check->content.empty());

  // The check starts late: times come back in source time.
  audio.media.args = {4'000, 8'000, "", std::nullopt};
  auto late = audio.media.Read(Context::Background(), "media.check");
  ASSERT_TRUE(late) << ReasonOf(late);
  // Only the second silence falls in the interval. It begins 1,000 ms after the start of the
  // check, and adding the 4,000 ms start gives 5,000 in source time.
  ASSERT_EQ(late->silence_intervals.size(), 1u);
  EXPECT_NEAR(late->silence_intervals[0].start_ms, 5'000, 50);

  Prepared black = Prepare(f.Path("black.mp4"));
  auto blacks = black.media.Read(Context::Background(), "media.check");
  ASSERT_TRUE(blacks) << ReasonOf(blacks);
  ASSERT_EQ(blacks->black_intervals.size(), 1u);
  EXPECT_EQ(blacks->black_intervals[0].start_ms, 0);
  // At 10 frames a second one frame lasts 100 ms, so the tolerance is wider than for sound.
  EXPECT_NEAR(blacks->black_intervals[0].end_ms, 2'000, 150);
  // Without an audio track there is no loudness value, and the missing sound is not reported as
  // silence.
  EXPECT_FALSE(blacks->mean_db);
  EXPECT_TRUE(blacks->silence_intervals.empty());
}

TEST(MediaImageReadTest, SmallPicturesComeWholeAndOthersConvert) {
  MediaFixtures& f = MediaFixtures::Get();
  Prepared png = Prepare(f.Path("small.png"), true);
  auto overview = png.media.Read(Context::Background(), "media.overview");
  ASSERT_TRUE(overview) << ReasonOf(overview);
  ASSERT_EQ(overview->content.size(), 1u);
  EXPECT_EQ(overview->content[0].mime_type, "image/png");
  EXPECT_EQ(overview->image->view, "original");
  // The overview already carries the original picture, so it does not point to an inspect for more
  // detail.
  EXPECT_FALSE(overview->image->inspectable);
  EXPECT_EQ(overview->note, "");
  // A picture counts as video without audio, which is how ProbeMediaFacts describes a still.
  EXPECT_TRUE(overview->has_video);
  EXPECT_FALSE(overview->has_audio);

  for (const char* name : {"small.gif", "small.webp"}) {
    Prepared other = Prepare(f.Path(name), true);
    auto inspect = other.media.Read(Context::Background(), "media.inspect");
    ASSERT_TRUE(inspect) << name << ReasonOf(inspect);
    EXPECT_EQ(inspect->content[0].mime_type, "image/png");
    // GIF and WebP are delivered as PNG, and the converted file stays in the work folder under
    // this name. The width of 90 shows that the conversion does not scale.
    EXPECT_TRUE(fs::exists(other.folder.File("image-original.png")));
    EXPECT_EQ(inspect->image->width, 90);
  }
  png.media.args = {0, 0, "video", std::nullopt};
  EXPECT_EQ(ReasonOf(png.media.Read(Context::Background(), "media.inspect")),
            "invalid_media_interval");
  // Clearing the mode leaves the operation itself as the only ground for the next refusal: a still
  // picture cannot be checked.
  png.media.args = {};
  EXPECT_EQ(ReasonOf(png.media.Read(Context::Background(), "media.check")),
            "invalid_media_interval");
}

TEST(MediaImageReadTest, LargePicturesPreview) {
  MediaFixtures& f = MediaFixtures::Get();
  const auto jpeg_size = fs::file_size(f.Path("noise.jpg"));
  // The file has to lie between these sizes to show the middle case: reduced to a preview in an
  // overview, yet small enough to be inspected whole.
  ASSERT_GT(jpeg_size, 256u << 10);
  ASSERT_LE(jpeg_size, 3u << 20);
  Prepared jpeg = Prepare(f.Path("noise.jpg"), true);
  auto overview = jpeg.media.Read(Context::Background(), "media.overview");
  ASSERT_TRUE(overview) << ReasonOf(overview);
  EXPECT_EQ(overview->image->view, "preview");
  EXPECT_TRUE(overview->image->inspectable);
  // The longer side is reduced from 3000 to 1600. The height follows as 2000 x 1600 / 3000 =
  // 1066.7, rounded to 1067.
  EXPECT_EQ(overview->image->width, 1600);
  EXPECT_EQ(overview->image->height, 1067);
  EXPECT_EQ(overview->image->original_width, 3000);
  EXPECT_EQ(overview->content[0].mime_type, "image/jpeg");
  EXPECT_NE(overview->note.find("当前为概览缩略图"), std::string::npos);

  ASSERT_GT(fs::file_size(f.Path("noise.png")), 3u << 20);
  Prepared png = Prepare(f.Path("noise.png"), true);
  auto big = png.media.Read(Context::Background(), "media.overview");
  ASSERT_TRUE(big) << ReasonOf(big);
  EXPECT_EQ(big->image->view, "preview");
  // Above 3 MiB the picture cannot be read whole, so the overview does not offer that and its note
  // differs. The plain inspect below is refused with advice to look at regions.
  EXPECT_FALSE(big->image->inspectable);
  EXPECT_NE(big->note.find("这张图片超过单次读取大小"), std::string::npos);
  auto whole = png.media.Read(Context::Background(), "media.inspect");
  ASSERT_FALSE(whole);
  EXPECT_EQ(FindRefusal(whole.error())->message, "图片超过单次读取大小，请分区查看图片细节");
  // A quarter of each side gives 350 x 325 pixels out of 1400 x 1300, which fits in one read
  // although the whole picture does not.
  png.media.args.image_crop = MediaImageCrop{0, 0, 0.25, 0.25};
  auto crop = png.media.Read(Context::Background(), "media.inspect");
  ASSERT_TRUE(crop) << ReasonOf(crop);
  EXPECT_EQ(crop->image->view, "crop");
  EXPECT_EQ(crop->image->width, 350);
  EXPECT_EQ(crop->image->height, 325);
}

TEST(MediaImageReadTest, BmpCropsThroughFFmpeg) {
  MediaFixtures& f = MediaFixtures::Get();
  Prepared bmp = Prepare(f.Path("odd.bmp"), true);
  bmp.media.args.image_crop = MediaImageCrop{0.5, 0.5, 0.5, 0.5};
  auto crop = bmp.media.Read(Context::Background(), "media.inspect");
  ASSERT_TRUE(crop) << ReasonOf(crop);
  EXPECT_EQ(crop->content[0].mime_type, "image/png");
  // Half of 1001 is 500.5, and the crop keeps the partly covered pixel, so each side comes to 501.
  EXPECT_EQ(crop->image->width, 501);
  EXPECT_EQ(crop->image->height, 501);
  EXPECT_EQ(crop->image->original_width, 1001);
}

TEST(MediaSourceTest, RecognisedContainers) {
  testing::TempDir dir;
  // Cases with zero bytes give their length, since a plain literal would stop at the first zero.
  // The ftyp case is split in two because a hex escape also swallows the hex digits after it, and
  // f is one.
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", true},
      {std::string("\x00\x00\x00\x18"
                   "ftypisom\x00\x00",
                   14),
       true},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), true},
      {std::string("RIFF\x10\x00\x00\x00AVI LIST", 16), false},
      {"ID3\x04", true},
      {"\xFF\xFB\x90", true},
      {"\xFF\x10", false},
      {"hello world, plain text", false},
      {"", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path p = dir / std::to_string(i);
    std::ofstream(p, std::ios::binary) << cases[i].bytes;
    EXPECT_EQ(SelfContainedMedia(p.string()), cases[i].ok) << i;
  }
  EXPECT_FALSE(SelfContainedMedia((dir / "missing").string()));
}

// A stream that delivers more than the limit without end.
class EndlessStream final : public editing::SourceStream {
 public:
  // Fills the whole request and never returns 0, so only the copy's own limit can end the loop.
  Result<size_t> Read(char* buf, size_t size) override {
    std::fill(buf, buf + size, 'x');
    return size;
  }
  Status Close() override { return Ok(); }
};

TEST(MediaSourceTest, CopiesAreBoundedAndPrivate) {
  auto folder = WorkFolder::Create();
  ASSERT_TRUE(folder);
  const std::string where = folder->path();
  // Searching backwards from position 0 matches only at the very start, so this tests for the
  // prefix.
  EXPECT_EQ(fs::path(where).filename().string().rfind(kWorkFolderPrefix, 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(where.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EndlessStream endless;
  auto copied = CopySource(Context::Background(), endless, *folder);
  ASSERT_FALSE(copied);
  EXPECT_EQ(FindRefusal(copied.error())->reason, "media_too_large");
  // The refused copy leaves its file behind, readable and writable by the owner alone. That
  // leftover is also what the second copy below runs into.
  ASSERT_EQ(::stat(folder->File("source").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // A second copy into the same folder would follow whatever stands there.
  EXPECT_EQ(FindRefusal(CopySource(Context::Background(), endless, *folder).error())->reason,
            "media_storage_unavailable");
  // Assigning an empty folder removes the directory held until now.
  folder = WorkFolder();
  EXPECT_FALSE(fs::exists(where));
}

// A tool that hangs, with a child of its own, until it is killed.
TEST(MediaReadTest, ADeadlineKillsTheWholeRun) {
  MediaFixtures& f = MediaFixtures::Get();
  testing::TempDir dir;
  const fs::path tool = dir / "ffmpeg";
  const fs::path pids = dir / "pids";
  {
    std::ofstream script(tool);
    // The script records its own pid and that of its background sleep, then waits. Killing only
    // the shell would leave the sleep running, which is what this test has to detect.
    script << "#!/bin/sh\nsleep 300 &\necho $$ $! > '" << pids.string() << "'\nwait\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  Prepared p = Prepare(f.Path("gaps.wav"));
  // The tool is replaced only after Prepare, so the copy and the probe have already finished with
  // the real ffmpeg.
  p.media.tools.env = [&](std::string_view name) -> std::string {
    return name == "RADIDO_DOZURA_ZARO" ? tool.string() : std::string();
  };
  // The timeout must leave the shell time to write both pids, yet stay far below the 300 s sleep.
  const Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(800));
  auto r = p.media.Read(ctx, "media.check");
  EXPECT_EQ(ReasonOf(r), "media_processing_failed");
  std::ifstream in(pids);
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  // If the script never ran, the pid would still be 0, and kill with pid 0 addresses the test's
  // own process group and would succeed.
  ASSERT_GT(sleeper, 0);
  // The group was killed and reaped before the read returned; the orphaned
  // sleeper is gone once its new parent reaps it.
  for (int i = 0; i < 200 && ::kill(sleeper, 0) == 0; ++i) {
    // Signal 0 only asks whether the process exists. The loop waits at most 200 x 50 ms, that is
    // 10 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(::kill(sleeper, 0), 0);
  EXPECT_NE(::kill(shell, 0), 0);
}

}  // namespace
}  // namespace zolvex::mediaread
