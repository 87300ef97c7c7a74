/*
 * Tests whole renders on small media that ffmpeg makes at run time, then the helper functions
 * alone. RendererTest points TMPDIR at a folder of its own, so RenderFolders can tell whether a
 * render has left anything behind. FolderSources takes the place of the resource store and hands
 * out file streams that can be linked or, through BytesOnly, streams that have to be copied. Shell
 * scripts replace ffmpeg where a test needs a missing filter, a font failure or a bad exit code.
 * The environment belongs to the whole process, so these tests must not run side by side within
 * one.
 */
#include "media/editing/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/kernel/environment_names.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "media/mediatools/errors.h"
#include "media/mediatools/probe.h"

namespace zolvex::editing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file's bytes as a stream that names no file of its own.
class BytesOnly : public SourceStream {
 public:
  // WholeFile is not forwarded, so the base's -1 applies and LinkInto declines the stream although
  // a file lies beneath it.
  explicit BytesOnly(std::unique_ptr<SourceStream> in) : in_(std::move(in)) {}
  Result<size_t> Read(char* buf, size_t size) override { return in_->Read(buf, size); }
  Status Close() override { return in_->Close(); }

 private:
  std::unique_ptr<SourceStream> in_;
};

// Sources are files of a folder, by id; those in `bytes_only` come as
// plain streams.
class FolderSources : public SourceOpener {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> bytes_only;
  // Counts lookups, including those that find nothing.
  int opened = 0;
  Result<std::unique_ptr<SourceStream>> Open(const Context&, std::string_view id) override {
    ++opened;
    auto it = files.find(std::string(id));
    if (it == files.end()) return Fail("no such resource");
    ZX_ASSIGN_OR_RETURN(std::unique_ptr<SourceStream> file, OpenFileStream(it->second));
    if (!bytes_only.contains(it->first)) return file;
    return std::unique_ptr<SourceStream>(std::make_unique<BytesOnly>(std::move(file)));
  }
};

// Finds folders by the prefix Materialize gives them; other entries in tmp are ignored.
std::vector<std::string> RenderFolders(const fs::path& tmp) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("zolvex-render-"))
      found.push_back(e.path().string());
  return found;
}

class RendererTest : public ::testing::Test {
 protected:
  // The tests put their sources beside the folder t, in the same temporary folder, which normally
  // means one file system, as hard links need.
  void SetUp() override {
    const char* old = ::getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    fs::create_directories(tmp_ / "t");
    ::setenv("TMPDIR", (tmp_ / "t").c_str(), 1);
  }
  void TearDown() override {
    // An earlier value that was empty looks the same as none here, so the variable is removed in
    // both cases.
    if (old_tmpdir_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  }
  fs::path TempRoot() const { return tmp_ / "t"; }

  // A 2 s clip with sound ("vid"), a PNG and a JPEG still ("img", "jpg") and
  // a 3 s tone ("aud").
  void MakeSources(FolderSources& sources) {
    std::string video = (tmp_ / "v.mp4").string(), image = (tmp_ / "i.png").string(),
                jpeg = (tmp_ / "i.jpg").string(), audio = (tmp_ / "a.wav").string();
    // A failing ASSERT leaves this function alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(testing::MakeVideoFixture(video, 2, 160, 120, 15, "libx264", true), "");
    for (const std::string& still : {image, jpeg})
      ASSERT_EQ(testing::RunFFmpegForFixture(
                    {"-f", "lavfi", "-i", "testsrc2=s=200x100", "-frames:v", "1", still}),
                "");
    ASSERT_EQ(
        testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=frequency=220:duration=3", audio}),
        "");
    sources.files = {{"vid", video}, {"img", image}, {"aud", audio}, {"jpg", jpeg}};
  }

  // The resource is given by its bare name: a clip made with "vid" carries "resource:vid", and
  // FolderSources is later asked for vid.
  Clip Media(std::string id, std::string kind, std::string resource, int64_t start,
             int64_t duration) {
    Clip c;
    c.id = std::move(id);
    c.kind = std::move(kind);
    c.start_ms = start;
    c.duration_ms = duration;
    // Reads c.kind because the parameter kind has been moved from by now.
    c.direct = DirectMedia{"", "", c.kind, "resource:" + resource};
    return c;
  }

  testing::TempDir tmp_;
  std::string old_tmpdir_;
};

// The video fills 0 to 1500 ms and the still 1500 to 2500, under 2500 ms of tone, so 2500 is the
// planned length. The sources are long enough: the video is read from 200 to 1700 of its 2000 ms,
// the tone up to 2500 of 3000.
TEST_F(RendererTest, RendersVideoImageAudioAndChineseSubtitles) {
  FolderSources sources;
  ASSERT_NO_FATAL_FAILURE(MakeSources(sources));

  Project p;
  p.version = 2;
  Clip sub;
  sub.id = "s";
  sub.kind = "subtitle";
  sub.start_ms = 200;
  sub.duration_ms = 1600;
  sub.text = "你好，世界";
  Clip v = Media("v", "video", "vid", 0, 1500);
  v.source_start_ms = 200;
  p.clips = {v, Media("i", "image", "img", 1500, 1000), Media("a", "audio", "aud", 0, 2500), sub};
  auto plan = Compile(p, Options{320, 240, 15, 22050, true}, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().Text();

  std::vector<std::string> stages;
  // The blank program name makes Render resolve ffmpeg itself.
  Renderer r{&sources, ""};
  auto result = r.Render(Context::Background(), &*plan, [&](std::string_view stage, int) {
    stages.emplace_back(stage);
    return Ok();
  });
  ASSERT_TRUE(result) << result.error().Text();
  // One report comes before staging, the other just before ffmpeg starts.
  EXPECT_EQ(stages, (std::vector<std::string>{"准备媒体…", "正在渲染…"}));
  EXPECT_TRUE(result->has_video);
  EXPECT_TRUE(result->has_audio);
  // A frame at 15 fps is 67 ms; 67 + 100 is below the floor, so the tolerance is 250 and 2250 to
  // 2750 passes.
  EXPECT_LE(std::llabs(result->duration_ms - 2500), DurationTolerance(15));
  // Read from the movie box, the length must be the one ffprobe gives.
  auto output_facts = Probe(Context::Background(), result->path);
  ASSERT_TRUE(output_facts) << output_facts.error().Text();
  EXPECT_EQ(result->duration_ms, output_facts->duration_ms);
  EXPECT_EQ(result->width, 320);
  EXPECT_GT(result->size, 0);
  EXPECT_THAT(result->subtitle_srt, HasSubstr("你好，世界"));
  // result->width is taken from the plan and not from the file, so the file is read once more to
  // show that the picture really has that width.
  auto probed = mediatools::ProbeLocal(Context::Background(), result->path);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->width, 320);
  EXPECT_EQ(probed->video_codec, "h264");

  fs::path folder = fs::path(result->path).parent_path();
  // The folder must be 0700 and the subtitle file 0600; the mask leaves just the owner, group and
  // other bits to compare.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "render-subtitles.srt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // After a successful render the folder stays until this call, as the output lies in it.
  result->cleanup();
  EXPECT_TRUE(RenderFolders(TempRoot()).empty());
}

// Sources whose headers settle their facts (an H.264/AAC MP4, a PNG, a PCM
// WAV) are not handed to ffprobe: with a probe that always fails the render
// still succeeds, and a source of another shape still meets the probe.
TEST_F(RendererTest, PlainSourcesAreReadWithoutTheProbe) {
  FolderSources sources;
  ASSERT_NO_FATAL_FAILURE(MakeSources(sources));
  auto ffmpeg = ResolveFFmpegBinary();
  ASSERT_TRUE(ffmpeg);

  auto render = [&](const std::string& still) {
    Project p;
    p.version = 2;
    p.clips = {Media("v", "video", "vid", 0, 1500), Media("i", "image", still, 1500, 1000),
               Media("a", "audio", "aud", 0, 2500)};
    auto plan = Compile(p, Options{320, 240, 15, 22050, true}, std::nullopt);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a lambda that returns
    // a result cannot do.
    EXPECT_TRUE(plan) << plan.error().Text();
    Renderer r{&sources, *ffmpeg};
    return r.Render(Context::Background(), &*plan);
  };
  const char* kept = ::getenv(kEnvZevaraZuvivedOduv);
  // Copied into a string because setenv may invalidate what getenv returned.
  std::string old_probe = kept ? kept : "";
  ::setenv(kEnvZevaraZuvivedOduv, "/bin/false", 1);
  // Success also shows that the finished MP4 was read from its own header, since VerifyOutput
  // would otherwise have met the failing probe.
  auto plain = render("img");
  auto other = render("jpg");
  if (kept)
    ::setenv(kEnvZevaraZuvivedOduv, old_probe.c_str(), 1);
  else
    ::unsetenv(kEnvZevaraZuvivedOduv);
  // Checked after the environment is put back, because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_TRUE(plain->has_audio);
  EXPECT_LE(std::llabs(plain->duration_ms - 2500), DurationTolerance(15));
  plain->cleanup();
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Text(), HasSubstr("媒体音轨探测失败"));
  // The first render was cleaned up by hand; the folder of the second, which failed, must have
  // been removed by Render itself.
  EXPECT_TRUE(RenderFolders(TempRoot()).empty());
}

// A source read from a whole file is staged as a second name of that very
// file, with no byte copied; one that comes as a plain stream is copied,
// for the owner alone. The render reads both, and once its folder is gone
// every source is as it was, with its single name.
TEST_F(RendererTest, WholeFileSourcesAreLinkedAndPlainStreamsCopied) {
  FolderSources sources;
  ASSERT_NO_FATAL_FAILURE(MakeSources(sources));
  sources.bytes_only = {"aud"};
  // Each source's identity before the render, compared below with the staged files and again with
  // the sources after cleanup.
  struct stat vid {
  }, img{}, aud{};
  ASSERT_EQ(::stat(sources.files["vid"].c_str(), &vid), 0);
  ASSERT_EQ(::stat(sources.files["img"].c_str(), &img), 0);
  ASSERT_EQ(::stat(sources.files["aud"].c_str(), &aud), 0);

  Project p;
  p.version = 2;
  p.clips = {Media("v", "video", "vid", 0, 1500), Media("i", "image", "img", 1500, 1000),
             Media("a", "audio", "aud", 0, 2500)};
  auto plan = Compile(p, Options{160, 120, 15, 22050, false}, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().Text();

  // The folder as ffmpeg is about to read it: each staged file's identity.
  std::vector<struct stat> staged;
  auto result = Renderer{&sources, ""}.Render(
      Context::Background(), &*plan, [&](std::string_view stage, int) {
        // At this report the sources are staged and ffmpeg has not started. Returning Ok lets the
        // render go on; a failure here would end it.
        if (stage != "正在渲染…") return Ok();
        for (const std::string& folder : RenderFolders(TempRoot())) {
          for (const auto& e : fs::directory_iterator(folder)) {
            if (!e.path().filename().string().starts_with("src-")) continue;
            struct stat st {};
            // lstat does not follow links, so a symbolic link in the folder would be seen as one
            // and fail the regular-file check below.
            EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
            staged.push_back(st);
          }
        }
        return Ok();
      });
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->has_video);
  EXPECT_TRUE(result->has_audio);
  EXPECT_LE(std::llabs(result->duration_ms - 2500), DurationTolerance(15));

  // One staged file for each of the three ids; the counts of links and copies below rely on it.
  ASSERT_EQ(staged.size(), 3u);
  // Device and inode number together identify a file, so two hard links to it agree in both.
  auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  int linked = 0, copied = 0;
  for (const struct stat& st : staged) {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (same(st, vid) || same(st, img)) {
      ++linked;
      // One name is the source's own, the other the staged one.
      EXPECT_EQ(st.st_nlink, 2u);
    } else {
      ++copied;
      // Equal size with another identity marks a copy, and 0600 is the mode CopyInto creates it
      // with.
      EXPECT_FALSE(same(st, aud));
      EXPECT_EQ(st.st_size, aud.st_size);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_EQ(linked, 2);
  EXPECT_EQ(copied, 1);

  result->cleanup();
  EXPECT_TRUE(RenderFolders(TempRoot()).empty());
  // Removing the folder takes away the second names and leaves the files: the link count of vid
  // and img falls from 2 to 1, while that of aud was 1 throughout.
  for (const auto& [id, before] : {std::pair{"vid", vid}, {"img", img}, {"aud", aud}}) {
    struct stat after {};
    ASSERT_EQ(::stat(sources.files[id].c_str(), &after), 0) << id;
    EXPECT_TRUE(same(after, before)) << id;
    EXPECT_EQ(after.st_nlink, 1u) << id;
    EXPECT_EQ(after.st_size, before.st_size) << id;
  }
}

// Render asks HasMedia before it looks for the tool. The plan of gaps therefore gets the no-media
// error, while the same plan with an audio clip reaches the lookup and fails there.
TEST_F(RendererTest, GapsOnlyPlanIsRefusedBeforeFFmpegIsResolved) {
  Plan gaps;
  Segment g;
  g.kind = "gap";
  g.duration_ms = 1000;
  gaps.segments = {g};
  // No ffmpeg can be found at all: the refusal comes first anyway.
  Renderer r{nullptr, ""};
  const char* path = ::getenv("PATH");
  std::string old_path = path ? path : "";
  ::unsetenv("RADIDO_DOZURA_ZARO");
  ::setenv("PATH", "", 1);
  auto result = r.Render(Context::Background(), &gaps);
  Plan with_media = gaps;
  // An audio clip is enough for HasMedia. Its source is not asked for, since the failing tool
  // lookup comes before staging, so the null opener plays no part.
  with_media.audio = {AudioClip{"a", "src", 0, 1000, 0, 1, 0, 0, false}};
  auto unresolved = r.Render(Context::Background(), &with_media);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().Is(mediatools::ErrMediaToolUnavailable))
      << unresolved.error().Text();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "时间线没有可渲染的媒体片段");
  // A null plan is refused by the same first check.
  EXPECT_FALSE(r.Render(Context::Background(), nullptr));
}

// The source "present" is staged before "gone" is asked for, so the folder already holds a file
// when the render fails and the guard has to remove both.
TEST_F(RendererTest, UnopenableSourceLeavesNoFolder) {
  FolderSources sources;
  std::string video = (tmp_ / "v.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(video, 1, 64, 48, 10, "libx264", false), "");
  sources.files = {{"present", video}};
  Project p;
  p.version = 2;
  p.clips = {Media("a", "video", "present", 0, 500), Media("b", "video", "gone", 500, 500)};
  auto plan = Compile(p, Options{64, 48, 10, 0, false}, std::nullopt);
  ASSERT_TRUE(plan);
  auto result = Renderer{&sources, ""}.Render(Context::Background(), &*plan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "无法读取时间线引用的媒体，可能已被删除");
  // One open that worked and one that failed; the render stops there.
  EXPECT_EQ(sources.opened, 2);
  EXPECT_TRUE(RenderFolders(TempRoot()).empty());
  // A null opener gives the same message, at the first id and after the folder was made.
  auto without = Renderer{nullptr, ""}.Render(Context::Background(), &*plan);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Text(), "无法读取时间线引用的媒体，可能已被删除");
}

// The script answers -filters with the real list minus the line for subtitles and passes other
// calls on to ffmpeg. null is still listed, so Render takes the list as readable, finds subtitles
// missing and calls RasterizeSubtitleOverlays, whose error is the one expected.
TEST_F(RendererTest, FFmpegWithoutTheSubtitlesFilterTakesTheOverlayRoad) {
  fs::path wrapper = tmp_ / "ffmpeg-nosubs";
  {
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "for a in \"$@\"; do\n"
                              "  if [ \"$a\" = -filters ]; then /usr/bin/ffmpeg \"$@\" | grep -v ' "
                              "subtitles '; exit 0; fi\n"
                              "done\n"
                              "exec /usr/bin/ffmpeg \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  FolderSources sources;
  std::string video = (tmp_ / "v.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(video, 1, 64, 48, 10, "libx264", true), "");
  sources.files = {{"vid", video}};
  Project p;
  p.version = 2;
  Clip sub;
  sub.id = "s";
  sub.kind = "subtitle";
  sub.duration_ms = 500;
  sub.text = "字幕";
  p.clips = {Media("v", "video", "vid", 0, 800), sub};
  auto plan = Compile(p, Options{64, 48, 10, 0, true}, std::nullopt);
  ASSERT_TRUE(plan);
  auto result = Renderer{&sources, wrapper.string()}.Render(Context::Background(), &*plan);
  ASSERT_FALSE(result);
  // The text lacks the prefix of a failed ffmpeg run because the render ends before the command is
  // built.
  EXPECT_EQ(result.error().Text(), "当前媒体运行时不支持字幕烧录（缺少 subtitles 滤镜）");
  EXPECT_TRUE(RenderFolders(TempRoot()).empty());
}

// Both scripts fail when asked for the filter list, so Render treats it as unreadable, skips its
// encoder and filter checks, and goes on to run the script as the encoder.
TEST_F(RendererTest, FailedRunReportsTheLogTailOrTheExitText) {
  fs::path noisy = tmp_ / "noisy", quiet = tmp_ / "quiet";
  // The second argument tells a listing call from the render: the listing exits with 1, while the
  // render prints a font complaint to stderr and exits with 0.
  std::ofstream(noisy) << "#!/bin/sh\n[ \"$2\" = -filters ] && exit 1\necho 'Fontselect: failed to "
                          "open' >&2\nexit 0\n";
  std::ofstream(quiet) << "#!/bin/sh\nexit 3\n";
  ::chmod(noisy.c_str(), 0755);
  ::chmod(quiet.c_str(), 0755);
  FolderSources sources;
  std::string video = (tmp_ / "v.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(video, 1, 64, 48, 10, "libx264", true), "");
  sources.files = {{"vid", video}};
  Project p;
  p.version = 2;
  Clip sub;
  sub.id = "s";
  sub.kind = "subtitle";
  sub.duration_ms = 500;
  sub.text = "x";
  p.clips = {Media("v", "video", "vid", 0, 800), sub};
  auto plan = Compile(p, Options{64, 48, 10, 0, true}, std::nullopt);
  ASSERT_TRUE(plan);
  // Success with a font failure and subtitle text: a failed render.
  auto font = Renderer{&sources, noisy.string()}.Render(Context::Background(), &*plan);
  ASSERT_FALSE(font);
  // Trimming removed the newline that echo adds. The capital F is still there because lower-casing
  // applies to the marker search and not to the kept text.
  EXPECT_EQ(font.error().Text(), "ffmpeg 渲染失败：Fontselect: failed to open");
  auto silent = Renderer{&sources, quiet.string()}.Render(Context::Background(), &*plan);
  ASSERT_FALSE(silent);
  // The script printed nothing, so the log is empty and the exit text takes its place.
  EXPECT_EQ(silent.error().Text(), "ffmpeg 渲染失败：exit status 3");
  EXPECT_TRUE(RenderFolders(TempRoot()).empty());
}

TEST(LogTailTest, KeepsTheLastBytesAndFindsSplitMarkers) {
  FFmpegLogTail tail(10);
  tail.Write("0123456");
  tail.Write("789ab");
  // The two writes bring 12 bytes to a limit of 10, so the first two, 01, are gone.
  EXPECT_EQ(tail.Text(), "23456789ab");
  tail.Write("no usable font");
  // This write has 14 bytes, more than the limit, so its last 10 replace everything kept before.
  EXPECT_EQ(tail.Text(), "sable font");
  EXPECT_FALSE(tail.FontFailure());
  // Completes the marker "no usable fontconfig" begun by the write before. The kept text has
  // already lost its first letters, so the match comes from the separate scan tail, which still
  // holds them.
  tail.Write("config here");
  EXPECT_TRUE(tail.FontFailure());
  // A limit of 0 keeps no text but still searches it, here in capitals.
  FFmpegLogTail none(0);
  none.Write("MISSING GLYPH");
  EXPECT_EQ(none.Text(), "");
  EXPECT_TRUE(none.FontFailure());
}

TEST(ToleranceTest, OneFrameRoundedUpPlus100OrAtLeast250) {
  // 1000 / 30 rounds up to 34, and 134 is raised to the floor of 250.
  EXPECT_EQ(DurationTolerance(30), 250);
  // A frame of 200 ms plus 100 is above the floor.
  EXPECT_EQ(DurationTolerance(5), 300);
  // A rate of 0 is treated as 30.
  EXPECT_EQ(DurationTolerance(0), 250);
}

// A picture counts as a video stream but has a length of 0, which is why ApplySourceFacts lets
// stills pass before it checks the length.
TEST(ProbeTest, StillImageHasNoDuration) {
  testing::TempDir dir;
  std::string image = (dir / "i.png").string();
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "testsrc2=s=32x32", "-frames:v", "1", image}),
            "");
  auto facts = Probe(Context::Background(), image);
  ASSERT_TRUE(facts) << facts.error().Text();
  EXPECT_TRUE(facts->has_video);
  EXPECT_FALSE(facts->has_audio);
  EXPECT_EQ(facts->duration_ms, 0);
}

TEST(ApplyFactsTest, FactsDecideAudioAndLength) {
  Plan p;
  Segment v;
  v.kind = "video";
  v.clip_id = "c";
  v.source_id = "s";
  v.duration_ms = 1000;
  v.has_audio = true;
  p.segments = {v};
  // The values are has_audio, has_video and duration_ms, in that order: a silent source of exactly
  // the planned length.
  std::map<std::string, SourceFacts> silent = {{"s", {false, true, 1000}}};
  ASSERT_TRUE(ApplySourceFacts(&p, silent));
  // The plan asked for sound, but the source has none, so the flag is cleared and the call still
  // succeeds.
  EXPECT_FALSE(p.segments[0].has_audio);
  // 899 + 100 = 999 falls one short of the 1000 ms needed; 900 would pass.
  EXPECT_EQ(ApplySourceFacts(&p, {{"s", {true, true, 899}}}).error().Text(),
            "素材时长不足，请调整裁剪范围：c");
  // A length of 0 is caught before the comparison with the clip, so the message speaks of an
  // unreadable source and not of a short one.
  EXPECT_EQ(ApplySourceFacts(&p, {{"s", {true, true, 0}}}).error().Text(), "无法解析素材：c");
  EXPECT_EQ(ApplySourceFacts(&p, {}).error().Text(), "找不到素材：c");
}

}  // namespace
}  // namespace zolvex::editing
