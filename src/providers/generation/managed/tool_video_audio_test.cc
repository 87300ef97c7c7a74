#include "providers/generation/managed/tool_video_audio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/kernel/environment_names.h"
#include "base/kernel/temp_folder.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "media/mediatools/probe.h"
#include "providers/generation/references/reference_test_support.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;

// Members declared here live under work_, including the recorded arguments and the wrapper script.
// results_ receives the result videos, and so also the work folders made beside them.
class ToolVideoAudioTest : public ReferencePrepTest {
 protected:
  void SetUp() override {
    ReferencePrepTest::SetUp();
    results_ = work_.path() / "results";
    fs::create_directories(results_);
    sound_ = (work_.path() / "sound.mp4").string();
    ASSERT_EQ(testing::MakeVideoFixture(sound_, 1, 64, 48, 10, "libx264", true), "");
    silent_ = (work_.path() / "silent.mp4").string();
    ASSERT_EQ(testing::MakeVideoFixture(silent_, 1, 64, 48, 10, "libx264", false), "");
  }
  // A result without sound in `results_` (a copy, so tests may change it).
  std::string Result(const std::string& name) {
    const fs::path out = results_ / name;
    EXPECT_EQ(testing::RunFFmpegForFixture({"-i", silent_, "-c", "copy", out.string()}), "");
    return out.string();
  }
  // Builds a context whose runtime can open resources of user "u". Passing a limits port lets a
  // test lower the size allowed for the finished file.
  Context Ctx(std::shared_ptr<const LimitsPort> limits = nullptr) {
    CallRuntime rt;
    rt.resources = std::make_shared<AssetResourcePort>(service_.get(), true, "https://ws.example");
    rt.limits = std::move(limits);
    rt.call.user_id = "u";
    return WithRuntime(Context::Background(), rt);
  }
  // Stores the whole file as a resource and refers to it as the single reference video, which is
  // the shape the restore code demands. Tests alter the returned request to break one condition at
  // a time.
  Input Upscale(const std::string& source_file) {
    std::ifstream in(source_file, std::ios::binary);
    Input req;
    req.mode = "video";
    req.upscale = UpscaleOptions{.factor = 2};
    req.reference_videos.push_back(
        ResourceMedia(Store(std::string(std::istreambuf_iterator<char>(in), {}))));
    return req;
  }
  // Catches both kinds of work folder, because the source copy and the remux output use the same
  // prefix when they are made beside the result.
  bool RemuxFolderLeft() const {
    for (const auto& e : fs::directory_iterator(results_)) {
      if (e.path().filename().string().starts_with(".zolvex-remux-")) return true;
    }
    return false;
  }
  // A stand-in ffmpeg that records its arguments, then runs `tail`.
  mediatools::ToolEnvironment Wrapper(const std::string& tail) {
    const fs::path script = work_.path() / "ffmpeg-wrapper";
    // printf repeats its format for each argument, so the file gets one argument per line and can
    // be read back with getline.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << Args() << "'\n"
                          << tail << "\n";
    fs::permissions(script, fs::perms::owner_all);
    mediatools::ToolEnvironment where;
    const std::string path = script.string();
    where.env = [path](std::string_view name) -> std::string {
      // Replaces ffmpeg alone; other names come from the real environment, so probing keeps
      // working while the wrapper is in place.
      if (name == kEnvRadidoDozuraZaro) return path;
      const char* v = ::getenv(std::string(name).c_str());
      return v ? v : "";
    };
    return where;
  }
  std::string Args() const { return (work_.path() / "args.txt").string(); }

  testing::TempDir work_;
  fs::path results_;
  std::string sound_;
  std::string silent_;
};

TEST_F(ToolVideoAudioTest, PutsTheSourceSoundBackAndCleansUp) {
  const std::string result = Result("a.mp4");
  auto restored = RestoreUpscaleSourceAudioFile(Ctx(), result, Upscale(sound_));
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(fs::path(restored->path).filename(), "result.mp4");
  EXPECT_TRUE(
      fs::path(restored->path).parent_path().filename().string().starts_with(".zolvex-remux-"));
  auto probed = mediatools::ProbeLocal(Context::Background(), restored->path);
  ASSERT_TRUE(probed);
  EXPECT_TRUE(probed->has_audio);
  EXPECT_TRUE(probed->has_video);
  // The restore writes a new file and leaves its input in place; cleaning up must not touch that
  // input either.
  EXPECT_TRUE(fs::exists(result));
  restored->cleanup();
  EXPECT_FALSE(RemuxFolderLeft());
}

// A result whose folder takes no new entry, whoever runs the test: the
// same file reached through this process's open descriptor in /proc.
// The remux then works in a private folder of the process's temporary
// folder, which the clean-up removes too.
TEST_F(ToolVideoAudioTest, WithoutRoomBesideTheResultTheRemuxWorksInTheTemporaryFolder) {
  const std::string result = Result("a.mp4");
  const int fd = ::open(result.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A failed ASSERT returns from the test at once, so the descriptor is closed by a destructor. It
  // must stay open while the /proc path is in use.
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};
  const std::string through_proc =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  const fs::path temp = work_.path() / "process-tmp";
  fs::create_directories(temp);
  SetProcessTempDir(temp.string());
  // The temporary folder setting is shared by the whole process, so it is reset on each way out to
  // keep later tests unaffected.
  struct ResetTemp {
    ~ResetTemp() { SetProcessTempDir(""); }
  } reset_temp;

  auto restored = RestoreUpscaleSourceAudioFile(Ctx(), through_proc, Upscale(sound_));
  ASSERT_TRUE(restored) << restored.error().Text();
  const fs::path folder = fs::path(restored->path).parent_path();
  EXPECT_EQ(folder.parent_path(), temp);
  EXPECT_TRUE(folder.filename().string().starts_with("zolvex-upscale-audio-")) << folder;
  // Checks that the fallback folder is as private as one beside the result: all rights for the
  // owner, none for others.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  auto probed = mediatools::ProbeLocal(Context::Background(), restored->path);
  ASSERT_TRUE(probed) << probed.error().Text();
  EXPECT_TRUE(probed->has_audio);
  EXPECT_FALSE(RemuxFolderLeft());
  restored->cleanup();
  // Empty means that the remux folder went with the clean-up and that no folder for a source copy
  // was left behind.
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_TRUE(fs::exists(result));
}

TEST_F(ToolVideoAudioTest, QuickTimeResultStaysQuickTime) {
  const std::string result = Result("a.mov");
  // The wrapper records the arguments and then becomes the real ffmpeg, so both the command line
  // and a real output can be checked.
  auto restored = PreserveUpscaleAudioFile(Ctx(), sound_, result, Wrapper("exec ffmpeg \"$@\""));
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(fs::path(restored->path).filename(), "result.mov");
  std::ifstream in(Args());
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // The fixture lasts one second, so 1000 ms is formatted as "1.000". The muxer option appears
  // because the header was recognised as QuickTime, and the output path must come last.
  const std::vector<std::string> tail = {"-t",        "1.000",      "-f",          "mov",
                                         "-movflags", "+faststart", restored->path};
  // Stops the test if too few arguments were recorded; otherwise end() minus the tail length would
  // point before the start of the vector.
  ASSERT_GE(args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - tail.size(), args.end()), tail);
  EXPECT_EQ(args[0], "-nostdin");
  EXPECT_EQ(args[3], "-protocol_whitelist");
  EXPECT_EQ(args[4], "file,pipe");
  restored->cleanup();
}

TEST_F(ToolVideoAudioTest, NothingToDoWithoutSourceSoundAndNoFfmpegNeeded) {
  mediatools::ToolEnvironment nowhere;
  // Leaves ffprobe reachable but ffmpeg not, which shows that the early return for a silent source
  // comes before the tool lookup.
  nowhere.env = [](std::string_view name) -> std::string {
    if (name == kEnvZevaraZuvivedOduv) return "/usr/bin/ffprobe";
    if (name == "PATH") return "/nonexistent";
    return "";
  };
  nowhere.executable = "/nonexistent/zolvex";
  const std::string result = Result("a.mp4");
  auto same = PreserveUpscaleAudioFile(Ctx(), silent_, result, nowhere);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->path, result);
  // The returned path is the caller's own result, so the clean-up must be the one that does
  // nothing.
  same->cleanup();
  EXPECT_TRUE(fs::exists(result));
  // With sound to restore, the missing tool is the answer.
  EXPECT_FALSE(PreserveUpscaleAudioFile(Ctx(), sound_, result, nowhere));
  // A result that has sound already is left alone.
  auto kept = PreserveUpscaleAudioFile(Ctx(), sound_, sound_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, sound_);
}

TEST_F(ToolVideoAudioTest, RefusesWhatCannotBeRestored) {
  const std::string result = Result("a.mp4");
  // The remux itself succeeds here; the output is refused afterwards because it is larger than
  // 1000 bytes, and its folder must be removed on that path too.
  auto big = RestoreUpscaleSourceAudioFile(Ctx(std::make_shared<UploadLimit>(1000)), result,
                                           Upscale(sound_));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "补回音轨后的视频超过资源大小限制");
  EXPECT_FALSE(RemuxFolderLeft());

  // Two reference videos leave it unclear whose sound to use, so the request is refused before any
  // resource is opened.
  Input two = Upscale(sound_);
  two.reference_videos.push_back(two.reference_videos[0]);
  auto missing = RestoreUpscaleSourceAudioFile(Ctx(), result, two);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "缺少原视频，无法检查音轨");

  // A source over the request's own byte limit is reported with the same message as one that
  // cannot be read.
  Input oversize = Upscale(sound_);
  oversize.upscale->max_video_bytes = 100;
  auto copy = RestoreUpscaleSourceAudioFile(Ctx(), result, oversize);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().Text(), "原视频无法读取，暂时不能保留音轨");
  EXPECT_FALSE(RemuxFolderLeft());

  const std::string text = (results_ / "text.mp4").string();
  std::ofstream(text) << "not a video";
  EXPECT_FALSE(PreserveUpscaleAudioFile(Ctx(), sound_, text));

  // A mode other than "video" passes the result through before the references are even looked at.
  Input image = Upscale(sound_);
  image.mode = "image";
  auto passed = RestoreUpscaleSourceAudioFile(Ctx(), result, image);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->path, result);
}

// Checks that cancelling ends the running child process promptly and still removes the work
// folder, instead of waiting for the 120-second sleep.
TEST_F(ToolVideoAudioTest, CancellingTheTaskKillsTheRemux) {
  const std::string result = Result("a.mp4");
  const fs::path pid_file = work_.path() / "pid";
  // exec replaces the shell without changing its process number, so the number written by the
  // shell is also that of sleep.
  auto where = Wrapper("echo $$ > '" + pid_file.string() + "'\nexec sleep 120");
  Context ctx = Ctx().WithCancel();
  std::thread canceller([&] {
    // Waits at most 6000 times 10 ms, about a minute, for the script to start. The extra 50 ms
    // afterwards gives it time to finish writing its number and reach sleep.
    for (int i = 0; i < 6000 && !fs::exists(pid_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  auto restored = PreserveUpscaleAudioFile(ctx, sound_, result, where);
  // Joined before any ASSERT, because returning with a joinable thread would terminate the whole
  // test program.
  canceller.join();
  ASSERT_FALSE(restored);
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests whether the process exists. A child that was killed
  // but not yet reaped would still be found, so this covers reaping as well.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(RemuxFolderLeft());
}

}  // namespace
}  // namespace zolvex::generation
