/*
 * Tests the media operations at three depths. The MediaCommand tests compare exact arguments and
 * messages without starting a process. The candidate tests run a shell script in place of ffmpeg,
 * which logs its runs so that attempts can be counted and failures staged. RealFFmpegTest makes
 * two small clips, one silent and one with sound, and sends them through MediaCommandCandidates
 * and ExecuteMediaCommands as a caller would.
 */
#include "workbench/canvasworkflow/media_operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "media/mediatools/tools.h"

namespace zolvex::canvasworkflow {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The media type must be the operation's output type, or the node is refused before its config
// matters. The id m1 turns up in the expected messages.
Node MediaNode(std::string operation, std::string media, json::object config = {}) {
  Node n;
  n.id = "m1";
  n.title = "media";
  n.role = kRoleOperation;
  n.operation_id = std::move(operation);
  n.operation_version = 1;
  n.media_type = std::move(media);
  n.config = std::move(config);
  return n;
}

json::object Crop(double x, double y, double w, double h) {
  return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// Answers "ok" on success, so that values just inside a limit can sit in the same table as the
// refusals.
std::string CommandError(int w, int h, const Node& n) {
  auto got = MediaCommand(w, h, n);
  return got ? std::string("ok") : got.error().Text();
}

TEST(MediaOperationsTest, EntriesAndRecognition) {
  std::vector<std::string> ids;
  for (const Operation& op : MediaOperations()) {
    ids.push_back(op.id);
    // Fatal on purpose: the next lines index the first input.
    ASSERT_EQ(op.inputs.size(), 1u);
    EXPECT_TRUE(op.inputs[0].required);
    EXPECT_FALSE(op.inputs[0].multiple);
    EXPECT_TRUE(IsMediaOperation(op.id));
  }
  // Compares the order as well as the ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"image.crop", "image.resize", "video.crop",
                                           "video.frame", "video.audio"}));
  EXPECT_TRUE(IsMediaOperation(kReplacementPrepareOperation));
  EXPECT_TRUE(IsMediaOperation(kReplacementFinishOperation));
  EXPECT_FALSE(IsMediaOperation("video.trim"));
  EXPECT_FALSE(IsMediaOperation("video.extract-audio"));
}

// Odd sizes make the two roundings differ. Half of 1921 x 1081 is 960.5 x 540.5, which becomes 961
// x 541 for the image and 960 x 540 for the video. The offsets 192.1 and 108.1 drop to 192 and
// 108, already even, so they agree.
TEST(MediaCommandTest, CropSizesOfImagesRoundUpAndOfVideosStayEven) {
  auto image = MediaCommand(1921, 1081, MediaNode("image.crop", "image", Crop(0.1, 0.1, 0.5, 0.5)));
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image->args,
            (std::vector<std::string>{"-vf", "crop=961:541:192:108", "-frames:v", "1", "-an"}));
  EXPECT_EQ(image->ext, ".png");
  auto video = MediaCommand(1921, 1081, MediaNode("video.crop", "video", Crop(0.1, 0.1, 0.5, 0.5)));
  ASSERT_TRUE(video) << video.error().Text();
  EXPECT_EQ(video->args, (std::vector<std::string>{"-vf", "crop=960:540:192:108", "-c:v", "libx264",
                                                   "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                                   "-c:a", "aac", "-movflags", "+faststart"}));
  EXPECT_EQ(video->mime, "video/mp4");
}

TEST(MediaCommandTest, ImageCropNeverOverhangsThePicture) {
  struct Case {
    int w, h;
    json::object crop;
    std::string filter;
  };
  // In the last case 33.3 starts at 33 and 66.7 rounds up to 67, which together fill the 100
  // pixels exactly.
  const Case cases[] = {
      // A width just past 1 is within the allowed slack; the crop stops at the edge.
      {1921, 1081, Crop(0, 0, 1.000001, 1), "crop=1921:1081:0:0"},
      // 0.55 x 720 is 396 plus binary noise: no extra pixel.
      {1280, 720, Crop(0.45, 0.45, 0.55, 0.55), "crop=704:396:576:324"},
      {100, 100, Crop(0.333, 0.5, 0.667, 0.5), "crop=67:50:33:50"},
  };
  for (const Case& c : cases) {
    auto got = MediaCommand(c.w, c.h, MediaNode("image.crop", "image", c.crop));
    ASSERT_TRUE(got) << got.error().Text();
    // The filter follows "-vf", hence index 1.
    EXPECT_EQ(got->args[1], c.filter);
  }
}

TEST(MediaCommandTest, ResizeChainsBicubicDoublingsOnlyUpward) {
  struct Case {
    int w, h;
    json::object config;
    std::string chain;
  };
  // The first case stops after one doubling because 4000 is not below 4000, so the target size is
  // not scaled to twice. The second is upright, so 300 goes to the height and 500 x 300 / 1000 =
  // 150 to the width. The third shrinks to a height of 0.004, raised to 1. Where no algorithm is
  // given, bicubic is expected.
  const Case cases[] = {
      {1000,
       500,
       {{"longEdge", 4000}, {"algorithm", "high"}},
       "scale=2000:1000:flags=bicubic,scale=4000:2000:flags=bicubic"},
      {500, 1000, {{"longEdge", 300}, {"algorithm", "nearest"}}, "scale=150:300:flags=neighbor"},
      {4096, 1, {{"longEdge", 16}}, "scale=16:1:flags=bicubic"},
      {640, 640, {{"longEdge", 1000}, {"algorithm", "bilinear"}}, "scale=1000:1000:flags=bilinear"},
      {300, 200, {{"longEdge", 1000}}, "scale=600:400:flags=bicubic,scale=1000:667:flags=bicubic"},
  };
  for (const Case& c : cases) {
    auto got = MediaCommand(c.w, c.h, MediaNode("image.resize", "image", c.config));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->args[1], c.chain);
  }
}

TEST(MediaCommandTest, FrameAndAudioArguments) {
  // A size of 0 x 0 is accepted here, as taking a frame or the sound does not use it. The whole
  // number 2 is written with three decimals.
  auto frame = MediaCommand(0, 0, MediaNode("video.frame", "image", {{"seconds", 2}}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->args, (std::vector<std::string>{"-ss", "2.000", "-frames:v", "1", "-an"}));
  auto audio = MediaCommand(0, 0, MediaNode("video.audio", "audio"));
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->args,
            (std::vector<std::string>{"-map", "0:a:0", "-vn", "-c:a", "libmp3lame", "-q:a", "2"}));
  EXPECT_EQ(audio->ext, ".mp3");
  // 100 is the highest count allowed; the step passes its checks and gets an empty spec.
  auto prepare =
      MediaCommand(0, 0, MediaNode(kReplacementPrepareOperation, "text", {{"maxSegments", 100}}));
  ASSERT_TRUE(prepare) << prepare.error().Text();
  EXPECT_TRUE(prepare->args.empty());
  EXPECT_TRUE(prepare->ext.empty());
}

// The rows also pin the order of the checks: the id, then version and output type, then the
// config, then the source's size, and last the size of the crop. Limits are tested from both
// sides, such as 43200 seconds against 43200.5.
TEST(MediaCommandTest, Refusals) {
  struct Case {
    int w, h;
    Node node;
    std::string message;
  };
  // The video crop one pixel wide passes the config check and fails later, when its width is made
  // even and becomes 0. The manifest "{" is JSON cut short.
  const Case cases[] = {
      {10, 10, MediaNode("video.trim", "video"), "不支持的媒体处理"},
      {10, 10, MediaNode("image.crop", "video", Crop(0, 0, 1, 1)),
       "节点 m1 的操作版本或输出类型无效"},
      {0, 10, MediaNode("image.crop", "image", Crop(0, 0, 1, 1)), "素材缺少有效尺寸"},
      {10, 10, MediaNode("image.crop", "image", Crop(0.5, 0, 0.5000005, 1)), "ok"},
      {10, 10, MediaNode("image.crop", "image", Crop(0.5, 0, 0.6, 1)),
       "裁切区域必须在 0 到 1 的画面比例内"},
      {10, 10, MediaNode("image.crop", "image", Crop(0, -0.1, 0.5, 0.5)),
       "裁切区域必须在 0 到 1 的画面比例内"},
      {1, 10, MediaNode("video.crop", "video", Crop(0, 0, 1, 1)), "裁切区域过小"},
      {10, 10, MediaNode("video.frame", "image", {{"seconds", 43200.5}}), "截帧时间无效"},
      {10, 10, MediaNode("video.frame", "image", {{"seconds", 43200}}), "ok"},
      {10, 10, MediaNode("image.resize", "image", {{"longEdge", 16.5}}),
       "图片长边需为 16 到 4096 的整数"},
      {10, 10, MediaNode("image.resize", "image", {{"longEdge", 15}}),
       "图片长边需为 16 到 4096 的整数"},
      {10, 10, MediaNode("image.resize", "image", {{"longEdge", 4097}}),
       "图片长边需为 16 到 4096 的整数"},
      {0, 10, MediaNode("image.resize", "image", {{"longEdge", 16}}), "素材缺少有效尺寸"},
      {10, 10, MediaNode("image.resize", "image", {{"longEdge", 16}, {"algorithm", "lanczos"}}),
       "不支持的图片插值算法"},
      {10, 10, MediaNode(kReplacementPrepareOperation, "text", {{"maxSegments", 0}}),
       "最多生成片段数需为1到100的整数"},
      {10, 10, MediaNode(kReplacementPrepareOperation, "text", {{"maxSegments", 101}}),
       "最多生成片段数需为1到100的整数"},
      {10, 10, MediaNode(kReplacementPrepareOperation, "text", {{"maxSegments", 2.5}}),
       "最多生成片段数需为1到100的整数"},
      {10, 10, MediaNode(kReplacementFinishOperation, "video", {{"manifest", "{"}}),
       "人物替换片段记录无法读取"},
  };
  for (const Case& c : cases) {
    // Prints the node, since the rows have no names and several share a message.
    EXPECT_EQ(CommandError(c.w, c.h, c.node), c.message) << WriteJson(NodeToJson(c.node));
  }
  // A number of another type is refused by the field check before the range.
  EXPECT_EQ(CommandError(10, 10,
                         MediaNode("image.resize", "image", {{"longEdge", 16}, {"algorithm", 1}})),
            "节点 m1 参数 algorithm 必须为文本");
}

// A stand-in ffmpeg: lists encoders without MP3 or H.264 and records every
// run; `body` decides what a run does ($out is the output path).
class FakeFFmpeg {
 public:
  explicit FakeFFmpeg(const std::string& body) {
    path_ = (dir_ / "ffmpeg").string();
    std::ofstream f(path_);
    // The encoder query is answered before the log line, so Runs counts conversions and not
    // probes. The empty loop leaves the last argument in $out, which works because
    // ExecuteMediaCommands puts the output path last. The log line is written before the body
    // runs.
    f << "#!/bin/sh\n"
      << "if [ \"$2\" = \"-encoders\" ]; then\n"
      << "  printf ' A..... aac                  AAC\\n A..... pcm_s16le            PCM\\n'\n"
      << "  exit 0\nfi\n"
      << "for out; do :; done\n"
      << "echo \"$*\" >> '" << (dir_ / "runs").string() << "'\n"
      << body << "\n";
    // Closing writes out what is still buffered; the script has to be complete before anything
    // runs it. The mode then makes it executable.
    f.close();
    ::chmod(path_.c_str(), 0700);
  }
  // Found the way the program finds it: through its variable.
  std::string Resolved() const {
    mediatools::ToolEnvironment where;
    where.env = FixedEnv({{kEnvRadidoDozuraZaro, path_}});
    auto got = mediatools::ResolveTool("ffmpeg", kEnvRadidoDozuraZaro, where);
    // Not an ASSERT, which gtest allows only in functions returning void; a failed lookup is
    // recorded and an empty path returned.
    EXPECT_TRUE(got);
    return got ? *got : "";
  }
  // One line per run, its arguments joined by spaces. Before the first run there is no log, and
  // the result is empty.
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::ifstream f(dir_ / "runs");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  fs::path Dir() const { return dir_.path(); }

 private:
  // Holds the script and its log, apart from the tests' working folders, so that one of those can
  // be checked for being empty.
  testing::TempDir dir_;
  std::string path_;
};

// With the log level at error, standard error holds little but the reason of a failure. "-nostdin"
// keeps ffmpeg from waiting for input, and "-y" lets it replace an earlier result of the same
// name.
const std::vector<std::string> kLeading = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};

// The input comes last, so that a candidate's arguments, appended after it, apply to the output.
std::vector<std::string> ArgsFor(const std::string& source) {
  std::vector<std::string> args = kLeading;
  args.insert(args.end(), {"-i", source});
  return args;
}

TEST(MediaCandidatesTest, WithoutMP3OnlyTheWavCandidateRuns) {
  // A run that succeeds at once and leaves an empty output file.
  FakeFFmpeg fake(": > \"$out\"; exit 0");
  const std::string ffmpeg = fake.Resolved();
  auto candidates = MediaCommandCandidates(ffmpeg, 0, 0, MediaNode("video.audio", "audio"));
  ASSERT_TRUE(candidates) << candidates.error().Text();
  // The script lists no libmp3lame, so the MP3 candidate is dropped before anything runs.
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ((*candidates)[0].ext, ".wav");
  testing::TempDir work;
  auto done = ExecuteMediaCommands(Context::Background(), ffmpeg, ArgsFor("source"),
                                   work.path().string(), *candidates);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->output_path, (work / "result.wav").string());
  EXPECT_EQ(done->command.mime, "audio/wav");
  ASSERT_EQ(fake.Runs().size(), 1u);
  EXPECT_NE(fake.Runs()[0].find("pcm_s16le"), std::string::npos);
  // Without H.264 a video crop has nothing to run.
  EXPECT_EQ(
      MediaCommandCandidates(ffmpeg, 64, 36, MediaNode("video.crop", "video", Crop(0, 0, 0.5, 0.5)))
          .error()
          .Text(),
      "本机媒体编码器缺少 H.264 视频编码支持");
  // Nothing probed without a path.
  auto unprobed = MediaCommandCandidates("", 0, 0, MediaNode("video.audio", "audio"));
  ASSERT_TRUE(unprobed);
  // The same operation keeps both MP3 and WAV when no ffmpeg is asked.
  EXPECT_EQ(unprobed->size(), 2u);
}

TEST(MediaCandidatesTest, AFailingRunLeavesNoOutputAndSaysWhy) {
  // Leaves a half-made file and names its full path in the message, so both the removal and the
  // redaction have something to do.
  FakeFFmpeg fake("echo \"partial\" > \"$out\"; echo \"could not open $out: broken\" >&2; exit 1");
  testing::TempDir work;
  // The arguments mean nothing to the script. The extensions differ so that each attempt has its
  // own file to clean up.
  const std::vector<MediaCommandSpec> candidates = {{{"-a"}, ".mp3", "audio/mpeg"},
                                                    {{"-b"}, ".wav", "audio/wav"}};
  auto done = ExecuteMediaCommands(Context::Background(), fake.Resolved(), ArgsFor("source"),
                                   work.path().string(), candidates);
  ASSERT_FALSE(done);
  // A failed run alone does not end the loop; the context is still live, so the second candidate
  // gets its turn.
  EXPECT_EQ(fake.Runs().size(), 2u);
  EXPECT_NE(done.error().Text().find("broken"), std::string::npos) << done.error().Text();
  // The user's folder does not reach the task log.
  EXPECT_EQ(done.error().Text().find(work.path().string()), std::string::npos)
      << done.error().Text();
  EXPECT_TRUE(fs::is_empty(work.path()));
  EXPECT_EQ(
      ExecuteMediaCommands(Context::Background(), fake.Resolved(), {}, work.path().string(), {})
          .error()
          .Text(),
      "未找到可用的媒体处理参数");
}

TEST(MediaCandidatesTest, EndingTheContextKillsFFmpegAndTriesNoMore) {
  // The output file signals that the run has begun. "exec" puts sleep in the shell's place, so the
  // process that gets killed is the one that sleeps.
  FakeFFmpeg fake(": > \"$out\"; exec sleep 60");
  testing::TempDir work;
  const std::vector<MediaCommandSpec> candidates = {{{"-a"}, ".mp3", "audio/mpeg"},
                                                    {{"-b"}, ".wav", "audio/wav"}};
  const Context ctx = Context::Background().WithCancel();
  // Waits for the first output before cancelling, so the run is under way and already logged. The
  // 20 seconds bound the wait should the file never appear. Declared after the context and the
  // folder it refers to, the thread is joined before they are destroyed.
  std::jthread canceller([&] {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(work / "result.mp3") && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
    }
    ctx.Cancel();
  });
  auto done = ExecuteMediaCommands(ctx, fake.Resolved(), ArgsFor("source"), work.path().string(),
                                   candidates);
  ASSERT_FALSE(done);
  // Holds because ExecuteMediaCommands hands on the runner's error instead of wrapping it in a
  // text of its own.
  EXPECT_TRUE(done.error().Is(kErrCanceled)) << done.error().Text();
  // A second line would mean that the WAV candidate was started after the cancellation.
  EXPECT_EQ(fake.Runs().size(), 1u);
  EXPECT_FALSE(fs::exists(work / "result.mp3"));
  EXPECT_FALSE(fs::exists(work / "result.wav"));
}

// Real ffmpeg on clips made here.
class RealFFmpegTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test's body, so no test goes on without ffmpeg or
  // its clips.
  void SetUp() override {
    auto found = mediatools::ResolveFFmpeg();
    ASSERT_TRUE(found) << found.error().Text();
    ffmpeg_ = *found;
    silent_ = (dir_ / "silent.mp4").string();
    sound_ = (dir_ / "sound.mp4").string();
    ASSERT_EQ(testing::MakeVideoFixture(silent_, 1, 64, 36, 24, "libx264", false), "");
    ASSERT_EQ(testing::MakeVideoFixture(sound_, 1, 64, 36, 24, "libx264", true), "");
  }
  // The size 64 x 36 must match the clips made in SetUp, as the crops are computed from it. Runs
  // within a test share one folder, so results with the same extension overwrite each other.
  Result<ExecutedMediaCommand> Run(const std::string& source, const Node& node) {
    auto candidates = MediaCommandCandidates(ffmpeg_, 64, 36, node);
    if (!candidates) return Fail(candidates.error());
    std::vector<std::string> args = kLeading;
    args.insert(args.end(), {"-f", "mov", "-i", source});
    return ExecuteMediaCommands(Context::Background(), ffmpeg_, args, work_.path().string(),
                                *candidates);
  }
  testing::TempDir dir_, work_;
  std::string ffmpeg_, silent_, sound_;
};

TEST_F(RealFFmpegTest, AudioOfASilentClipTriesMP3ThenWavAndLeavesNothing) {
  auto candidates = MediaCommandCandidates(ffmpeg_, 64, 36, MediaNode("video.audio", "audio"));
  ASSERT_TRUE(candidates);
  // Two candidates mean that this ffmpeg has the MP3 encoder; without it the list would hold WAV
  // alone.
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ((*candidates)[0].ext, ".mp3");
  EXPECT_EQ((*candidates)[1].ext, ".wav");
  // The silent clip has no audio stream to map, so both candidates fail and both files must be
  // gone.
  auto done = Run(silent_, MediaNode("video.audio", "audio"));
  ASSERT_FALSE(done);
  EXPECT_FALSE(fs::exists(work_ / "result.mp3"));
  EXPECT_FALSE(fs::exists(work_ / "result.wav"));
  auto sound = Run(sound_, MediaNode("video.audio", "audio"));
  ASSERT_TRUE(sound) << sound.error().Text();
  // With sound the first candidate wins, and WAV is not tried.
  EXPECT_EQ(sound->command.ext, ".mp3");
  EXPECT_GT(fs::file_size(sound->output_path), 0u);
}

TEST_F(RealFFmpegTest, CropFrameAndResizeProduceTheirFiles) {
  // Gives 32 x 18 pixels at 16, 8: a quarter of 36 is 9, made even to 8.
  auto crop = Run(sound_, MediaNode("video.crop", "video", Crop(0.25, 0.25, 0.5, 0.5)));
  ASSERT_TRUE(crop) << crop.error().Text();
  EXPECT_EQ(crop->output_path, (work_ / "result.mp4").string());
  EXPECT_GT(fs::file_size(crop->output_path), 0u);
  auto frame = Run(silent_, MediaNode("video.frame", "image", {{"seconds", 0.5}}));
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(frame->command.mime, "image/png");
  // An image crop also works on a video source, because its arguments stop after one frame. Here
  // that is 32 x 18 pixels at 6, 3, written over the PNG of the step before.
  auto beyond = Run(silent_, MediaNode("image.crop", "image", Crop(0.1, 0.1, 0.5, 0.5)));
  ASSERT_TRUE(beyond) << beyond.error().Text();
}

}  // namespace
}  // namespace zolvex::canvasworkflow
