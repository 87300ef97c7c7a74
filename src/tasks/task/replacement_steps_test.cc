/*
 * Checks the replacement steps from their argument and parsing helpers up to whole tasks. The
 * plain tests each call one function directly, while the fixture makes small lavfi clips, stores
 * them through the asset service and hands them to the steps by resource id. A step runs either by
 * a direct call or through ProcessZadavuMedia on a claimed task, whose row is then read back. The
 * finish tests do not run prepare first: they build a plan with PlanCharacterReplacement and fill
 * in the ids themselves. Stored rows and leftover folders are judged by their difference from
 * counts taken earlier, so a clip stored in between shows up in the sum.
 */
#include "tasks/task/replacement_steps.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "base/kernel/json.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "library/asset/service_test_support.h"
#include "media/mediatools/errors.h"
#include "store/repository/tasks/task_queue.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::task {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// ffmpeg applies an option to the next file named after it, so one pair of lists at the front
// would cover only the first input. The pair is therefore repeated before b.mp4, and the output
// gets none.
TEST(ReplacementInputWhitelistTest, GoesInFrontOfEveryInput) {
  EXPECT_EQ(WithReplacementInputWhitelist({"-v", "error", "-i", "a.mp4", "-i", "b.mp4", "out"}),
            (std::vector<std::string>{"-v", "error", "-protocol_whitelist", "file,pipe",
                                      "-format_whitelist", "mov,matroska,avi", "-i", "a.mp4",
                                      "-protocol_whitelist", "file,pipe", "-format_whitelist",
                                      "mov,matroska,avi", "-i", "b.mp4", "out"}));
}

TEST(ReplacementCommandTest, PlaylistUploadedAsAudioIsRefusedByTheWhitelist) {
  testing::TempDir dir;
  // Outside the working folder: without the whitelist the playlist's
  // demuxer would open it and the run would succeed.
  const std::string secret = (dir / "secret.aac").string();
  ASSERT_EQ(
      testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac", secret}), "");
  std::filesystem::create_directory(dir / "work");
  const std::string playlist = (dir / "work" / "source").string();
  // Only the playlist text is written here. The sound it names lies one folder up, so a run that
  // produced a WAV could only have got its samples by following that entry.
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n"
                          << secret << "\n#EXT-X-ENDLIST\n";
  auto got = ReplacementCommand(Context::Background(), "ffmpeg",
                                {"-v", "error", "-nostdin", "-y", "-i", playlist, "-vn",
                                 (dir / "work" / "out.wav").string()});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("人物替换本地处理失败：")) << got.error().Text();
  // The refusal comes while the input is being opened, before ffmpeg creates its output, so not
  // even an empty WAV may be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "work" / "out.wav"));
}

TEST(ReplacementCommandTest, CollectsTheOutputOfARun) {
  auto got = ReplacementCommand(Context::Background(), "ffmpeg", {"-hide_banner", "-encoders"});
  ASSERT_TRUE(got) << got.error().Text();
  // The spaces on both sides match the name as a whole column of the encoder list; without them
  // libx264rgb would satisfy the check too.
  EXPECT_NE(got->find(" libx264 "), std::string::npos);
}

TEST(ShotChangeFramesTest, ReadsEveryTimeTheFilterReports) {
  // Worked at 24 fps: 2.5 s x 24 is frame 60, and 4.02 s x 24 = 96.48 rounds to 96, with the
  // carriage return doing no harm. The title line would add frame 24 if tags were read. The config
  // line carries no time, and the last line breaks off before its number, so neither yields a
  // frame.
  EXPECT_EQ(ShotChangeFrames("[Parsed_showinfo_1 @ 0x1] n:   0 pts:  60 pts_time:2.5 pos:1\n"
                             "    title           : pts_time:1.0\n"
                             "[Parsed_showinfo_1 @ 0x1] n:   1 pts: 97 pts_time:4.02 x\r\n"
                             "[Parsed_showinfo_1 @ 0x1] config in time_base: 1/12288\n"
                             "[Parsed_showinfo_1 @ 0x1] n:   2 pts_time:",
                             24),
            (std::vector<int64_t>{60, 96}));
  EXPECT_TRUE(ShotChangeFrames("nothing here", 24).empty());
}

// The steps on a real workspace file and asset store, with real ffmpeg on
// small lavfi fixtures.
class ReplacementStepsTest : public asset::ServiceTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because dir_, repo_ and service_, used below, belong to it.
    ServiceTest::SetUp();
    // A temporary folder of the test's own: the steps' working folders are
    // counted there, whatever other tests run meanwhile.
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
    // getenv returns null for an unset variable, and a std::string must not be built from null,
    // hence the empty fallback. PATH is handed on next to TMPDIR because this environment is given
    // in place of the process's own and ffmpeg is named without a folder.
    const char* path = std::getenv("PATH");
    ports_.tools.env = FixedEnv({{"TMPDIR", tmp_.string()}, {"PATH", path ? path : ""}});
    ports_.repo = repo_;
    ports_.recover_owned = [this](std::string_view user, std::string_view key,
                                  const asset::ArtifactProducer& produce) {
      ++stores_;
      return service_->RecoverOwned(user, key, produce);
    };
    // The return type is spelled out because the body can leave by two kinds of value: the macro
    // returns an error early, the last line an OpenedResource.
    ports_.open_resource = [this](std::string_view user,
                                  std::string_view id) -> Result<OpenedResource> {
      // Counted before the open is tried, so a failed open counts as well. The finish test relies
      // on this to show that a repeated run does not even ask for a resource.
      ++opened_;
      ZX_ASSIGN_OR_RETURN(asset::Service::Opened got, service_->Open(user, id));
      return OpenedResource{std::move(got.resource), std::move(got.body)};
    };
  }
  // Puts a local file into the asset store for user "u", the same user NewTask sets, so that the
  // steps may open it. Kind and type are whatever the caller declares, which is how a playlist can
  // be stored as audio/aac and a sound-only MP4 as a video.
  model::Resource Store(const std::string& path, std::string kind, std::string mime) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The helpers that return a value use EXPECT: gtest's ASSERT macros leave with a bare return
    // and compile only in functions returning void.
    EXPECT_GE(fd, 0);
    asset::FileBody body(fd);
    auto r = service_->IngestUpload(
        "u",
        Facts(std::move(kind), std::move(mime), static_cast<int64_t>(fs::file_size(path)),
              fs::path(path).filename().string()),
        &body, {});
    EXPECT_TRUE(r) << r.error().Text();
    // On failure the caller gets an empty resource, and the failed expectation above has already
    // marked the test.
    return r ? *r : model::Resource{};
  }
  // A clip of the given rate and size from lavfi, one second of test
  // pattern unless `source` says otherwise.
  model::Resource Clip(const std::string& name, const std::string& source) {
    const std::string path = (dir_ / name).string();
    // lavfi supplies a single video source and no sound, so every clip made here is silent; a test
    // that needs sound uses TwoShots.
    EXPECT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", source, "-c:v", "libx264",
                                            "-preset", "ultrafast", "-pix_fmt", "yuv420p", path}),
              "");
    return Store(path, "video", "video/mp4");
  }
  // Three seconds at 24 fps with a hard cut at 1.5 s and a tone, and a
  // title that reads like a shot change.
  model::Resource TwoShots() {
    // Each half is 1.5 s x 24 = 36 frames, so the file has 72 frames and its one cut at frame 36.
    // Were the title read as a shot change, 2.0 s would add a false cut at frame 48 and the
    // segments expected by the prepare test would not come out.
    const std::string path = (dir_ / "shots.mp4").string();
    std::istringstream words(
        "-f lavfi -i testsrc2=s=160x90:r=24:d=1.5 -f lavfi -i color=c=red:s=160x90:r=24:d=1.5 "
        "-f lavfi -i sine=d=3 -filter_complex [0:v][1:v]concat=n=2:v=1:a=0[v] -map [v] -map 2:a "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -metadata title=pts_time:2.0");
    // Splits the command at white space, so no argument in the text above may contain a space. The
    // path is appended separately because the temporary folder's name is not under the test's
    // control.
    std::vector<std::string> args{std::istream_iterator<std::string>(words), {}};
    args.push_back(path);
    EXPECT_EQ(testing::RunFFmpegForFixture(args), "");
    return Store(path, "video", "video/mp4");
  }
  // A task that exists only in memory, enough for calling a step directly. The id matters: stored
  // artifacts are keyed by it, so two runs with one id share their results and two ids do not.
  model::Task NewTask(std::string id) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u";
    t.type = "zadavu_media_transform";
    return t;
  }
  // Writes a queued task and claims it, as ProcessZadavuMedia expects a task already running. The
  // step's node and source travel in input_json, since the job receives nothing but the task. The
  // claim takes the next queued row, so a test must have no other task waiting when it calls this.
  model::Task ClaimStep(const canvasworkflow::Node& node, const std::string& resource) {
    model::Task t = NewTask("r" + std::to_string(++tasks_));
    t.status = "queued";
    t.input_json = WriteJson(
        json::object{{"node", canvasworkflow::NodeToJson(node)}, {"resourceId", resource}});
    t.created_at = clock_.Now() - 10s;
    t.updated_at = t.created_at;
    EXPECT_TRUE(repository::Create(repo_, t));
    auto claimed = repository::ClaimNextTask(repo_, "w", 45s);
    EXPECT_TRUE(claimed && claimed->has_value());
    // Returns the row as claimed, not the local copy, which still says "queued". If the claim
    // failed, an empty task is returned instead of reading an empty optional.
    return claimed && claimed->has_value() ? **claimed : model::Task{};
  }
  static canvasworkflow::Node StepNode(std::string_view operation, json::object config = {}) {
    canvasworkflow::Node node;
    node.id = "n1";
    node.role = canvasworkflow::kRoleOperation;
    // Prepare yields a plan, so its node is a text node; finish yields a video.
    node.media_type = operation == canvasworkflow::kReplacementPrepareOperation ? "text" : "video";
    node.operation_id = std::string(operation);
    node.operation_version = 1;
    node.config = std::move(config);
    return node;
  }
  static canvasworkflow::Node FinishNode(const canvasworkflow::ReplacementPlan& plan) {
    // The manifest is the plan as JSON text inside a string, not a nested object.
    return StepNode(
        canvasworkflow::kReplacementFinishOperation,
        json::object{{"manifest", WriteJson(canvasworkflow::ReplacementPlanToJson(plan))}});
  }
  // Measures the stored file itself, so the assertions do not depend on the facts a step reports
  // about its own result. A missing row gives an empty path, which fails the probe and returns
  // empty metadata.
  mediatools::MediaMetadata ProbeStored(const std::string& id) {
    auto row = service_->Resource("u", id);
    EXPECT_TRUE(row);
    auto probed =
        mediatools::ProbeLocal(Context::Background(), row ? FileOfResource(*row) : std::string());
    EXPECT_TRUE(probed) << (probed ? "" : probed.error().Text());
    return probed ? *probed : mediatools::MediaMetadata{};
  }
  std::string FileOfResource(const model::Resource& r) { return FileOf(r).string(); }
  // Counts every row, fixtures included, so only a difference between two calls says what a step
  // stored.
  int Resources() { return static_cast<int>(Count("SELECT COUNT(*) FROM resources")); }
  // The working folders left in the test's temporary folder.
  int ReplacementFolders() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      // The comparison adds 0 or 1. The prefix also matches "zolvex-replacement-final-", so the
      // folders of both steps are counted.
      n += e.path().filename().string().starts_with("zolvex-replacement-");
    }
    return n;
  }

  fs::path tmp_;
  CanvasMediaPorts ports_;
  int opened_ = 0;
  int stores_ = 0;
  // Makes task ids unique within one test, and in the frame rate test the file names as well.
  int tasks_ = 0;
};

TEST_F(ReplacementStepsTest, PrepareCutsOneClipPerShotAndStoresEachOnce) {
  const model::Resource source = TwoShots();
  const int folders = ReplacementFolders();
  const int before = Resources();
  model::Task t = ClaimStep(StepNode(canvasworkflow::kReplacementPrepareOperation), source.id);
  Status st = ProcessZadavuMedia(Context::Background(), ports_, t);
  ASSERT_TRUE(st) << st.error().Text();

  auto row = repository::LoadTaskByID(repo_, t.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "succeeded");
  EXPECT_EQ(row->stage, "处理完成");
  auto result = ParseJsonObject(row->result_json);
  ASSERT_TRUE(result) << row->result_json;
  auto plan = canvasworkflow::ReplacementPlanFromJson(result->at("replacementPlan"));
  ASSERT_TRUE(plan) << row->result_json;
  EXPECT_EQ(plan->source_resource_id, source.id);
  EXPECT_EQ(plan->fps, 24);
  EXPECT_EQ(plan->frame_count, 72);
  EXPECT_EQ(plan->width, 160);
  EXPECT_EQ(plan->height, 90);
  // The cut at 1.5 s is frame 36; the windows stop at it and the short
  // shots are lengthened to the model's two seconds.
  ASSERT_EQ(plan->segments.size(), 2u);
  const canvasworkflow::ReplacementSegment& a = plan->segments[0];
  const canvasworkflow::ReplacementSegment& b = plan->segments[1];
  // 36 frames are 1.5 s at 24 fps, below the two-second minimum, so each reference clip is 2 x 24
  // = 48 frames long while its window keeps the 36 real ones.
  EXPECT_EQ((std::vector<int64_t>{a.start_frame, a.end_frame, a.reference_start_frame,
                                  a.reference_end_frame, a.reference_frames}),
            (std::vector<int64_t>{0, 36, 0, 36, 48}));
  EXPECT_EQ((std::vector<int64_t>{b.start_frame, b.end_frame, b.reference_start_frame,
                                  b.reference_end_frame, b.reference_frames}),
            (std::vector<int64_t>{36, 72, 36, 72, 48}));
  EXPECT_TRUE(canvasworkflow::ValidatePreparedReplacementPlan(false, *plan));

  const json::array& videos = result->at("videos").as_array();
  ASSERT_EQ(videos.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::string id(videos[k].at("resourceId").as_string());
    EXPECT_EQ(id, plan->segments[k].resource_id);
    EXPECT_EQ(videos[k].at("mimeType"), "video/mp4");
    // 160 x 90 is scaled up to the model's preferred 854 x 480.
    EXPECT_EQ(videos[k].at("width"), 854);
    EXPECT_EQ(videos[k].at("height"), 480);
    auto stored = service_->Resource("u", id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kind, "video");
    EXPECT_EQ(stored->mime_type, "video/mp4");
    const mediatools::MediaMetadata clip = ProbeStored(id);
    EXPECT_EQ(clip.video_frames, 48);
    // The source has a tone, yet the clips carry no sound; finish takes the sound from the source.
    EXPECT_FALSE(clip.has_audio);
  }
  EXPECT_EQ(Resources(), before + 2);
  EXPECT_EQ(ReplacementFolders(), folders);

  // Run again for the same task (a retry): the stored clips are the clips.
  auto again =
      PrepareReplacement(Context::Background(), ports_, t,
                         StepNode(canvasworkflow::kReplacementPrepareOperation), source.id);
  ASSERT_TRUE(again) << again.error().Text();
  // The plan text includes the clips' resource ids, so equal text means the second run found the
  // same stored clips. The call reuses t because the clips are recovered under its id.
  EXPECT_EQ(WriteJson(again->at("replacementPlan")), WriteJson(result->at("replacementPlan")));
  EXPECT_EQ(Resources(), before + 2);
  EXPECT_EQ(ReplacementFolders(), folders);
}

TEST_F(ReplacementStepsTest, FinishJoinsTheGeneratedPiecesWithTheSourcesSound) {
  const model::Resource source = TwoShots();
  // The arguments are width, height, frame rate, frame count, shot changes and the most pieces
  // allowed, matching what TwoShots produces.
  auto plan = canvasworkflow::PlanCharacterReplacement(160, 90, 24, 72, {36}, 12);
  ASSERT_TRUE(plan);
  plan->source_resource_id = source.id;
  // Generated pieces of another size, each two seconds from its window's
  // start: the cut keeps the piece's own frames and fits them to the
  // source's size.
  for (size_t i = 0; i < plan->segments.size(); ++i) {
    // These ids name nothing in the store. The plan needs a reference clip for each piece, but
    // finish takes its pictures from output_resource_id.
    plan->segments[i].resource_id = "clip-" + std::to_string(i);
    // Each piece has 48 frames at 4:3 while its window needs 36 at 160 x 90. Two cuts of 36 give
    // the 72 frames expected below; joining the pieces uncut would give 96.
    plan->segments[i].output_resource_id =
        Clip(fmt::format("generated-{}.mp4", i), "testsrc2=s=320x240:r=24:d=2").id;
  }
  // The delivery fails: the task stays succeeded and the log says so.
  std::vector<std::string> logged;
  ports_.deliver = [](const model::Task&) -> Status { return Fail("asset library busy"); };
  ports_.log = [&logged](std::string_view, std::string_view, std::string_view level,
                         std::string_view message, std::string_view detail) -> Status {
    logged.push_back(fmt::format("{} {}|{}", level, message, detail));
    return Ok();
  };
  const int folders = ReplacementFolders();
  const int before = Resources();
  model::Task t = ClaimStep(FinishNode(*plan), source.id);
  Status st = ProcessZadavuMedia(Context::Background(), ports_, t);
  ASSERT_TRUE(st) << st.error().Text();

  auto row = repository::LoadTaskByID(repo_, t.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "succeeded") << row->error;
  EXPECT_EQ(row->stage, "处理完成");
  // Comparing the whole vector also proves that nothing else was logged.
  EXPECT_EQ(logged, (std::vector<std::string>{"error 人物替换结果交付待恢复|asset library busy"}));
  auto result = ParseJsonObject(row->result_json);
  ASSERT_TRUE(result) << row->result_json;
  const std::string id(result->at("resourceId").as_string());
  EXPECT_EQ(result->at("video").at("resourceId").as_string(), id);
  EXPECT_EQ(result->at("video").at("mimeType"), "video/mp4");
  EXPECT_EQ(result->at("video").at("width"), 160);
  EXPECT_EQ(result->at("video").at("height"), 90);
  auto stored = service_->Resource("u", id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mime_type, "video/mp4");
  const mediatools::MediaMetadata joined = ProbeStored(id);
  EXPECT_EQ(joined.video_frames, 72);
  EXPECT_EQ(joined.fps, 24);
  EXPECT_TRUE(joined.has_audio);
  // The tolerance is one frame, 1000 / 24 = 41.7 ms, plus 2 ms, rounded up.
  EXPECT_NEAR(joined.duration_ms, 3000, 44);
  EXPECT_EQ(Resources(), before + 1);
  EXPECT_EQ(ReplacementFolders(), folders);

  // Claimed again after the store: the stored video is the result.
  const int opened = opened_;
  auto again = FinishReplacement(Context::Background(), ports_, t, FinishNode(*plan));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->at("resourceId").as_string(), id);
  // No further open means the stored result was found before the source or a piece was fetched.
  EXPECT_EQ(opened_, opened);
  EXPECT_EQ(Resources(), before + 1);
}

TEST_F(ReplacementStepsTest, FinishOfASilentSourceHasNoSoundAndRefusesAShortPiece) {
  const model::Resource silent = Clip("silent.mp4", "testsrc2=s=96x64:r=30:d=2");
  // Two seconds at 30 fps are 60 frames without a shot change, so the plan has one piece.
  auto plan = canvasworkflow::PlanCharacterReplacement(96, 64, 30, 60, {}, 12);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->segments.size(), 1u);
  plan->source_resource_id = silent.id;
  plan->segments[0].resource_id = "clip";
  plan->segments[0].output_resource_id = Clip("piece.mp4", "testsrc2=s=96x64:r=30:d=2").id;
  auto joined =
      FinishReplacement(Context::Background(), ports_, NewTask("silent"), FinishNode(*plan));
  ASSERT_TRUE(joined) << joined.error().Text();
  const mediatools::MediaMetadata got =
      ProbeStored(std::string(joined->at("resourceId").as_string()));
  EXPECT_FALSE(got.has_audio);
  EXPECT_EQ(got.video_frames, 60);

  // A piece more than a frame short of its window is refused, not padded.
  plan->segments[0].output_resource_id = Clip("short.mp4", "testsrc2=s=96x64:r=30:d=1.9").id;
  const int before = Resources();
  // The new task id is essential: under "silent" the result stored above would be recovered and
  // the short piece never looked at. At 1.9 s the piece has 57 frames, three fewer than its window
  // of 60.
  auto refused =
      FinishReplacement(Context::Background(), ports_, NewTask("short"), FinishNode(*plan));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "第1个生成视频时长不足，不能补帧冒充完整替换");
  EXPECT_EQ(Resources(), before);
}

TEST_F(ReplacementStepsTest, ThePlanRunsAtTheWholeFrameRateOfTheSource) {
  // The broadcast rates 23.976 and 29.97 go to the nearest whole number, 15 is raised to 24 and
  // 120 is lowered to 60.
  const std::pair<std::string, int64_t> cases[] = {
      {"24000/1001", 24}, {"30000/1001", 30}, {"15", 24}, {"120", 60}};
  for (const auto& [rate, fps] : cases) {
    SCOPED_TRACE(rate);
    // The file name is built from the whole rate because "24000/1001" contains a slash. Two cases
    // end at 24 fps, so the task counter keeps their names apart.
    const model::Resource source =
        Clip("rate-" + std::to_string(fps) + "-" + std::to_string(tasks_) + ".mp4",
             "testsrc2=s=64x64:r=" + rate + ":d=1");
    model::Task t = NewTask("rate" + std::to_string(++tasks_));
    // Clips at the source's own size keep the encodes small.
    const canvasworkflow::Node node =
        StepNode(canvasworkflow::kReplacementPrepareOperation,
                 {{"limits", R"({"maxVideoWidth":64,"maxVideoHeight":64})"}});
    auto got = PrepareReplacement(Context::Background(), ports_, t, node, source.id);
    ASSERT_TRUE(got) << got.error().Text();
    auto plan = canvasworkflow::ReplacementPlanFromJson(got->at("replacementPlan"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->fps, fps);
    // The clips last one second, so the count is about the rate itself. One frame either way is
    // allowed because changing the rate can add or drop a frame at the end.
    EXPECT_NEAR(static_cast<double>(plan->frame_count), static_cast<double>(fps), 1);
  }
}

TEST_F(ReplacementStepsTest, APlaylistUploadedAsAudioReadsNothingOutsideTheWorkingFolder) {
  const std::string secret = (dir_ / "secret.aac").string();
  ASSERT_EQ(
      testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac", secret}), "");
  const std::string playlist = (dir_ / "upload.aac").string();
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n"
                          << secret << "\n#EXT-X-ENDLIST\n";
  const model::Resource upload = Store(playlist, "audio", "audio/aac");
  // Every open of the named file from here on is reported.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Set up only after ffmpeg has written the file and the playlist is stored, so events of the
  // preparation itself are not counted.
  ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
  const int folders = ReplacementFolders();
  const int before = Resources();

  const std::string_view steps[] = {canvasworkflow::kReplacementPrepareOperation,
                                    canvasworkflow::kReplacementFinishOperation};
  for (std::string_view op : steps) {
    SCOPED_TRACE(op);
    // Both branches overwrite this placeholder; if neither ran, its error would fail the check on
    // the error kind below.
    Result<json::object> got = Fail("not run");
    if (op == canvasworkflow::kReplacementPrepareOperation) {
      got = PrepareReplacement(Context::Background(), ports_, NewTask("hls"), StepNode(op),
                               upload.id);
    } else {
      // The playlist as the generated piece of a finish.
      const model::Resource source = Clip("source.mp4", "testsrc2=s=96x64:r=24:d=2");
      auto plan = canvasworkflow::PlanCharacterReplacement(96, 64, 24, 48, {}, 12);
      ASSERT_TRUE(plan);
      plan->source_resource_id = source.id;
      plan->segments[0].resource_id = "clip";
      plan->segments[0].output_resource_id = upload.id;
      got =
          FinishReplacement(Context::Background(), ports_, NewTask("hls-final"), FinishNode(*plan));
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(mediatools::ErrInvalidOrUnsupportedMedia)) << got.error().Text();
  }
  char events[4096];
  // On a non-blocking watch, a read that fails with EAGAIN means no event is queued, so neither
  // step opened the named file.
  EXPECT_LT(::read(watch, events, sizeof(events)), 0);
  EXPECT_EQ(errno, EAGAIN);
  // The watch does see a read: a probe without the demuxer list opens the
  // named file.
  ASSERT_TRUE(mediatools::ProbeLocal(Context::Background(), playlist));
  EXPECT_GT(::read(watch, events, sizeof(events)), 0);
  ::close(watch);
  EXPECT_EQ(Resources(), before + 1);  // the finish's own source
  EXPECT_EQ(ReplacementFolders(), folders);
}

TEST_F(ReplacementStepsTest, RefusalsAreTheTasksFailureAndStoreNothing) {
  const std::string sound = (dir_ / "sound.mp4").string();
  ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", sound}),
            "");
  // The store accepts the declared kind, so the missing picture is noticed only when prepare
  // probes the file.
  const model::Resource no_video = Store(sound, "video", "video/mp4");
  // 256 x 64 has an aspect of 4.0, above the default limit of 2.5. The second case with this clip
  // raises that limit to 5, so the aspect passes and the zero piece count is what gets refused.
  const model::Resource wide = Clip("wide.mp4", "testsrc2=s=256x64:r=24:d=1");
  const model::Resource small = Clip("small.mp4", "testsrc2=s=96x64:r=24:d=1");
  struct Case {
    std::string resource;
    json::object config;
    std::string error;
  };
  // Each case goes wrong at a different point: the probe, the size limits, the planning, the
  // settings and the finished clip. The last one sets the size limits to the source's own 96 x 64,
  // leaving the limit of 1000 bytes as the reason for refusal.
  const Case cases[] = {
      {no_video.id, {}, "输入没有视频轨道"},
      {wide.id, {}, "当前模型支持宽高2–8192像素、宽高比0.4–2.5的视频，请先调整超出范围的素材"},
      {wide.id,
       {{"limits", R"({"minVideoAspect":0.2,"maxVideoAspect":5})"}, {"maxSegments", 0}},
       "视频时间轴或最多生成片段数无效"},
      {wide.id, {{"limits", "{"}}, "人物替换能力约束无法解析"},
      // The clip is checked before it is stored.
      {small.id,
       {{"limits", R"({"maxVideoBytes":1000,"maxVideoWidth":96,"maxVideoHeight":64})"}},
       "参考视频片段大小超出所选模型上限"},
  };
  const int folders = ReplacementFolders();
  const int before = Resources();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    model::Task t =
        ClaimStep(StepNode(canvasworkflow::kReplacementPrepareOperation, c.config), c.resource);
    // A refused input is a result of the task, recorded on its row, and the job itself still
    // returns success. The cancelled step further down is the opposite case.
    ASSERT_TRUE(ProcessZadavuMedia(Context::Background(), ports_, t));
    auto row = repository::LoadTaskByID(repo_, t.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->stage, "人物替换处理失败");
    EXPECT_EQ(row->error, c.error);
  }
  EXPECT_EQ(Resources(), before);
  EXPECT_EQ(ReplacementFolders(), folders);
}

TEST_F(ReplacementStepsTest, AStepWhoseContextEndedWritesNothing) {
  const model::Resource source = Clip("c.mp4", "testsrc2=s=96x64:r=24:d=1");
  model::Task t = ClaimStep(StepNode(canvasworkflow::kReplacementPrepareOperation), source.id);
  const Context ctx = Context::Background().WithCancel();
  // Cancelled before the call, so the step meets an ended context from the start and the outcome
  // does not depend on timing.
  ctx.Cancel();
  Status st = ProcessZadavuMedia(ctx, ports_, t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled)) << st.error().Text();
  auto row = repository::LoadTaskByID(repo_, t.id);
  ASSERT_TRUE(row);
  // The cancellation goes back to the caller and is not recorded as a failure; the row stays as
  // the claim left it.
  EXPECT_EQ(row->status, "running");
  EXPECT_EQ(row->error, "");
}

TEST(ReplacementPrepareSettingsTest, ReadsTheNodesLimits) {
  // Only the config is filled in, so the settings are read from it without an operation or id on
  // the node.
  auto read = [](json::object config) {
    canvasworkflow::Node node;
    node.config = std::move(config);
    return ReplacementPrepareSettings(node);
  };
  auto plain = read({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->max_segments, 12);
  EXPECT_EQ(plain->limits.max_seconds, 15);
  EXPECT_EQ(read({{"maxSegments", "5"}})->max_segments, 12);  // not a number
  EXPECT_EQ(read({{"maxSegments", 3.9}})->max_segments, 3);
  EXPECT_EQ(read({{"maxSeconds", 10}})->limits.max_seconds, 10);
  // 0.5 truncates to 0, which is not above 0, so the limit of 15 stays.
  EXPECT_EQ(read({{"maxSeconds", 0.5}})->limits.max_seconds, 15);
  // Limits given as text change only the keys they name, so the width limit keeps its default of
  // 8192. minSeconds stands beside the text in the node and replaces the limit of the same
  // meaning.
  auto laid = read({{"limits", R"({"minRefSeconds":3,"maxVideoBytes":1000})"}, {"minSeconds", 5}});
  ASSERT_TRUE(laid);
  EXPECT_EQ(laid->limits.min_ref_seconds, 3);
  EXPECT_EQ(laid->limits.max_video_bytes, 1000);
  EXPECT_EQ(laid->limits.min_seconds, 5);
  EXPECT_EQ(laid->limits.max_video_width, 8192);
  // Well-formed JSON is not enough: an array, or a value that is not text at all, is refused like
  // broken JSON. A length outside the allowed range has a message of its own.
  EXPECT_EQ(read({{"limits", "[1]"}}).error().Text(), "人物替换能力约束无法解析");
  EXPECT_EQ(read({{"limits", 42}}).error().Text(), "人物替换能力约束无法解析");
  EXPECT_EQ(read({{"maxSeconds", 16}}).error().Text(), "人物替换模型时长配置无效");
}

TEST(ValidateReplacementOutputTest, EveryFactMustMatchThePlan) {
  canvasworkflow::ReplacementPlan plan;
  plan.width = 160;
  plan.height = 90;
  plan.fps = 24;
  plan.frame_count = 72;
  mediatools::MediaMetadata good;
  good.has_video = true;
  good.has_audio = true;
  good.width = 160;
  good.height = 90;
  good.fps = 24;
  good.video_frames = 72;
  good.duration_ms = 3000;
  EXPECT_TRUE(ValidateReplacementOutput(true, plan, good));
  good.duration_ms = 3000 + 43;  // within a frame (41.7 ms) and 2 ms
  EXPECT_TRUE(ValidateReplacementOutput(true, plan, good));
  // Each entry spoils exactly one fact. The smallest steps mark how strict the check is: 24.001
  // fps and a single missing frame are refused, and so are 44 ms too long or too short, where 43
  // ms passed.
  std::vector<std::function<void(mediatools::MediaMetadata&)>> changes = {
      [](auto& m) { m.has_video = false; },  [](auto& m) { m.width = 162; },
      [](auto& m) { m.height = 88; },        [](auto& m) { m.fps = 24.001; },
      [](auto& m) { m.video_frames = 71; },  [](auto& m) { m.has_audio = false; },
      [](auto& m) { m.duration_ms = 3044; }, [](auto& m) { m.duration_ms = 2956; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    mediatools::MediaMetadata m = good;
    // good still holds 3043 ms from the tolerance check, so the length is reset to let each change
    // be the only difference.
    m.duration_ms = 3000;
    changes[i](m);
    auto st = ValidateReplacementOutput(true, plan, m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "合成结果的尺寸、帧数、时长或音轨与原视频不符，未交付");
  }
  // Without sound in the source, a silent result is complete; the same metadata was refused above
  // when the source had sound.
  good.has_audio = false;
  EXPECT_TRUE(ValidateReplacementOutput(false, plan, good));
}

TEST(ReplacementEncoderTest, TheSameH264SettingsForEveryEncode) {
  auto got = ReplacementEncoder(Context::Background(), "ffmpeg");
  ASSERT_TRUE(got) << got.error().Text();
  // The whole list is compared in order, so a changed quality or pixel format shows up here. It
  // holds on a machine whose ffmpeg offers libx264.
  EXPECT_EQ(*got, (std::vector<std::string>{"-c:v", "libx264", "-preset", "fast", "-crf", "18",
                                            "-pix_fmt", "yuv420p"}));
}

}  // namespace
}  // namespace zolvex::task
