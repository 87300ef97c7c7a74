// Depth capture task runs with the stand-in runtime installed for real
// (signed manifest, download, install), the real ffmpeg and ffprobe.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "base/kernel/env.h"
#include "base/testing/temp_dir.h"
#include "media/mediatools/probe.h"
#include "tasks/depthcapture/test_support.h"
#include "tasks/depthcapture/worker.h"

namespace zolvex::depthcapture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs whole tasks through Service::Process with a shell script as the interpreter and checks what
// reaches the tasks and media ports. The fixture supplies a short source video, a temp folder it
// can inspect and a service config; a test usually installs a runtime variant, may set its
// behaviour file, then calls Process. Install has to come before Behave, because that file lives
// inside the installed runtime folder. Recorded failures still make Process return success, so
// tests look at tasks_->failed as well as the status. A separate suite covers PrepareInput and
// ParseInput without the fixture.
class TaskRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    tmp_ = dir_.path() / "tmp";
    fs::create_directories(tmp_);
    source_ = (dir_.path() / "source.mp4").string();
    ASSERT_EQ(testing::MakeVideoFixture(source_, 2, 64, 48, 25, "libx264", false), "");
    media_ = std::make_shared<FileMedia>(dir_.path() / "saved");
    media_->Add("SRC", source_, "video/mp4", 2000);
    tasks_ = std::make_shared<RecordingTasks>();
    task_.id = "T-1";
    task_.user_id = "U-1";
    task_.input_json = R"({"resourceId":" SRC ","profile":""})";
  }
  Config BaseConfig() {
    Config c = HostConfig(host_, data_, &gpu_);
    c.media = media_;
    c.tasks = tasks_;
    c.mkdir_temp = [this](const std::string& parent, const std::string& pattern) {
      std::string p = (fs::path(parent.empty() ? tmp_.string() : parent) / pattern).string();
      // mkdtemp needs a template ending in six X characters and writes the chosen name into p
      // itself, so p is the real path afterwards.
      p.replace(p.rfind('*'), 1, "XXXXXX");
      if (::mkdtemp(p.data()) == nullptr) return zolvex::Result<std::string>(Fail("mkdtemp"));
      return zolvex::Result<std::string>(p);
    };
    return c;
  }
  void Install(Service& svc, const std::string& variant) {
    auto o = svc.ComponentOptions("linux-amd64", variant);
    ASSERT_TRUE(o) << o.error().Text();
    auto got = depthruntime::Ensure(Context::Background(), host_.env(), *o);
    ASSERT_TRUE(got) << got.error().Text();
  }
  fs::path RuntimeDir(const std::string& variant) {
    return data_ / "runtimes/depth/v1/linux-amd64" / variant;
  }
  void Behave(const std::string& variant, std::string_view mode) {
    WriteText(RuntimeDir(variant) / "behaviour", mode);
  }
  // The log sits above the variant folders, so one file shows the order of runs across cuda and
  // cpu. Probe calls are not written to it.
  std::string Calls() { return ReadText(data_ / "runtimes/depth/v1/linux-amd64/calls.log"); }
  std::vector<std::string> Stages() {
    std::vector<std::string> out;
    for (const auto& s : tasks_->steps) out.push_back(std::to_string(s.percent) + " " + s.stage);
    return out;
  }
  bool WorkFoldersLeft() {
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("zolvex-depth-")) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  // Built from dir_, which must stay declared before it.
  RuntimeHost host_{dir_.path()};
  fs::path data_, tmp_;
  std::string source_;
  std::shared_ptr<FileMedia> media_;
  std::shared_ptr<RecordingTasks> tasks_;
  model::Task task_;
  // HostConfig keeps a pointer to this flag and reads it at each GPU check, so it can be set at
  // any time before Process.
  bool gpu_ = false;
};

// The script writes its preview at 24 fps, below the 29.95 limit, so a result of 30 shows that the
// conversion and the second probe both took place.
TEST_F(TaskRunTest, CPURunSavesA30FPSDepthVideoOnce) {
  auto svc = Service::New(BaseConfig());
  Install(*svc, "cpu");
  ASSERT_TRUE(svc->Process(Context::Background(), &task_));
  ASSERT_TRUE(tasks_->failed.empty()) << tasks_->failed[0].second;
  ASSERT_EQ(tasks_->completed.size(), 1u);
  const Result r = tasks_->completed[0];
  EXPECT_EQ(r.device, "cpu");
  // Without a GPU the reason comes from the device choice, although no CUDA run was attempted.
  EXPECT_EQ(r.fallback_reason, "未检测到可用的 NVIDIA CUDA 设备");
  EXPECT_EQ(r.fps, 30);
  EXPECT_EQ(r.width, 64);
  EXPECT_EQ(r.height, 48);
  EXPECT_GT(r.duration_ms, 1500);
  EXPECT_EQ(r.file_name, "");
  EXPECT_EQ(media_->names, (std::vector<std::string>{"depth-action-reference.mp4"}));
  EXPECT_EQ(Stages(), (std::vector<std::string>{"8 准备视频", "15 加载深度模型",
                                                "15 使用 CPU 处理，可能耗时较长", "35 分析视频",
                                                "82 生成结果视频", "92 保存到素材库"}));
  // Probes the stored copy, since r.fps was measured on the preview before the save.
  auto probed =
      mediatools::ProbeLocal(Context::Background(), media_->SavedPath(r.resource_id).string());
  ASSERT_TRUE(probed) << probed.error().Text();
  EXPECT_NEAR(probed->fps, 30, 0.01);
  const std::string json = ResultJson(r);
  EXPECT_NE(json.find(R"("fileName":"")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("fps":30)"), std::string::npos) << json;
  EXPECT_EQ(json.find("runtimeVersion"), std::string::npos) << json;
  EXPECT_FALSE(WorkFoldersLeft());

  // The same task again: the first save is returned.
  ASSERT_TRUE(svc->Process(Context::Background(), &task_));
  // The worker runs again and the task completes again, but the upload key is the same, so
  // SaveVideo returns the first resource.
  ASSERT_EQ(tasks_->completed.size(), 2u);
  EXPECT_EQ(tasks_->completed[1].resource_id, r.resource_id);
  EXPECT_EQ(media_->SavedCount(), 1u);
}

// The mode cuda42 affects the worker but not the probe, so the CUDA check passes and the fault
// appears in the actual run.
TEST_F(TaskRunTest, CUDAFailureRetriesOnceOnTheCPU) {
  gpu_ = true;
  auto svc = Service::New(BaseConfig());
  Install(*svc, "cuda");
  Install(*svc, "cpu");
  Behave("cuda", "cuda42");
  ASSERT_TRUE(svc->Process(Context::Background(), &task_));
  ASSERT_TRUE(tasks_->failed.empty()) << tasks_->failed[0].second;
  ASSERT_EQ(tasks_->completed.size(), 1u);
  EXPECT_EQ(tasks_->completed[0].device, "cpu");
  EXPECT_EQ(tasks_->completed[0].fallback_reason,
            "CUDA 设备或模型前向不可用: CUDA error: out of memory");
  EXPECT_EQ(Calls(), "cuda\ncpu\n");
  EXPECT_TRUE(tasks_->Reached("验证 CUDA 深度模型"));
  EXPECT_TRUE(tasks_->Reached("CUDA 设备故障，改用 CPU（可能耗时较长）"));
  EXPECT_EQ(tasks_->steps.front().percent, 2);
  auto st = svc->ComponentStatus(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->variant, "cpu");
}

// The retry is tied to a cuda run; here the device is already cpu, so the log holds one line and
// the worker's stderr text becomes the message.
TEST_F(TaskRunTest, WorkerExit42OnTheCPUFailsWithoutRetry) {
  auto svc = Service::New(BaseConfig());
  Install(*svc, "cpu");
  Behave("cpu", "cpu42");
  ASSERT_TRUE(svc->Process(Context::Background(), &task_));
  ASSERT_EQ(tasks_->failed.size(), 1u);
  EXPECT_EQ(tasks_->failed[0],
            (std::pair<std::string, std::string>{"深度处理失败", "worker: cpu run broke"}));
  EXPECT_EQ(Calls(), "cpu\n");
  EXPECT_TRUE(tasks_->completed.empty());
}

TEST_F(TaskRunTest, SourceChecksFailBeforeAnyWork) {
  auto svc = Service::New(BaseConfig());
  struct Case {
    std::string input, mime;
    int64_t duration;
    std::string stage, message;
  };
  const std::vector<Case> cases = {
      {R"({"resourceId":"SRC"})", "video/mp4", 15101, "视频过长",
       "视频超过 15 秒，请先使用视频剪辑缩短"},
      {R"({"resourceId":"SRC"})", "image/png", 0, "深度处理失败", "深度动作捕捉仅支持视频资源"},
      {R"({"resourceId":"GONE"})", "video/mp4", 0, "深度处理失败",
       "无法读取待处理视频，可能已被删除"},
      {R"({"resourceId":"  "})", "video/mp4", 0, "深度处理失败", "任务缺少有效的视频资源引用"},
      {"not json", "video/mp4", 0, "深度处理失败", "任务缺少有效的视频资源引用"},
  };
  for (const auto& c : cases) {
    // Add replaces the SRC entry, so each case gets its own type and duration. GONE is never
    // added, which makes Open fail.
    media_->Add("SRC", source_, c.mime, c.duration);
    tasks_->failed.clear();
    task_.input_json = c.input;
    ASSERT_TRUE(svc->Process(Context::Background(), &task_));
    ASSERT_EQ(tasks_->failed.size(), 1u) << c.input;
    EXPECT_EQ(tasks_->failed[0].first, c.stage);
    EXPECT_EQ(tasks_->failed[0].second, c.message);
  }
  // No progress step may appear, because these checks come before the device choice and the work
  // folder.
  EXPECT_TRUE(tasks_->steps.empty());
  EXPECT_EQ(svc->Process(Context::Background(), nullptr).error().Text(),
            "任务缺少有效的视频资源引用");

  // Without components the run says what to download.
  media_->Add("SRC", source_, "video/mp4", 15100);
  tasks_->failed.clear();
  task_.input_json = R"({"resourceId":"SRC"})";
  ASSERT_TRUE(svc->Process(Context::Background(), &task_));
  ASSERT_EQ(tasks_->failed.size(), 1u);
  EXPECT_EQ(tasks_->failed[0].first, "深度组件不可用");
  EXPECT_EQ(tasks_->failed[0].second, "当前需要 CPU 深度捕捉组件，请在存储设置中确认下载后重试");

  // 15,100 ms is still accepted.
  Install(*svc, "cpu");
  tasks_->failed.clear();
  ASSERT_TRUE(svc->Process(Context::Background(), &task_));
  EXPECT_TRUE(tasks_->failed.empty());
  EXPECT_EQ(tasks_->completed.size(), 1u);

  Config other = BaseConfig();
  // The platform test comes before input parsing, so the valid source and the installed component
  // make no difference.
  other.goos = "linux";
  other.goarch = "arm64";
  auto unsupported = Service::New(other);
  tasks_->failed.clear();
  ASSERT_TRUE(unsupported->Process(Context::Background(), &task_));
  ASSERT_EQ(tasks_->failed.size(), 1u);
  EXPECT_EQ(tasks_->failed[0].first, "深度处理不可用");
}

// The worker exits 0 here, so the failure comes from counting previews, not from the exit status.
TEST_F(TaskRunTest, NoPreviewFailsTheOutputCheck) {
  auto svc = Service::New(BaseConfig());
  Install(*svc, "cpu");
  Behave("cpu", "nopreview");
  ASSERT_TRUE(svc->Process(Context::Background(), &task_));
  ASSERT_EQ(tasks_->failed.size(), 1u);
  EXPECT_EQ(tasks_->failed[0].first, "输出校验失败");
  EXPECT_EQ(tasks_->failed[0].second, "深度处理组件没有生成有效的视频文件");
  EXPECT_FALSE(WorkFoldersLeft());
}

TEST_F(TaskRunTest, CancelEndsTheWorkerTreeAndLeavesNothing) {
  ::setenv("ZOLVEX_CLIENT_TOKEN", "canary-7f3a", 1);
  auto svc = Service::New(BaseConfig());
  Install(*svc, "cpu");
  Behave("cpu", "hang");
  Context ctx = Context::Background().WithCancel();
  Status ran = Ok();
  std::thread run([&] { ran = svc->Process(ctx, &task_); });
  const fs::path pid_file = RuntimeDir("cpu") / "worker.pid";
  pid_t pid = 0;
  // Waits up to about 30 seconds for both signs. The script writes its process id before it prints
  // the line behind the stage, so seeing both means the worker has reached its endless loop.
  for (int i = 0; i < 3000 && (pid == 0 || !tasks_->Reached("分析视频")); ++i) {
    std::string text = ReadText(pid_file);
    if (!text.empty()) pid = static_cast<pid_t>(std::atoi(text.c_str()));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  // On Linux this file shows the environment the worker was started with, which must contain the
  // Python setting but neither the name nor the value of the client token.
  std::string environ = ReadText("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_NE(environ.find("PYTHONIOENCODING=utf-8"), std::string::npos);
  EXPECT_EQ(environ.find("canary-7f3a"), std::string::npos);
  EXPECT_EQ(environ.find("ZOLVEX_CLIENT_TOKEN"), std::string::npos);
  ctx.Cancel();
  run.join();
  ::unsetenv("ZOLVEX_CLIENT_TOKEN");
  // ran is written by the other thread, so it may be read only after join.
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is(kErrCanceled));
  // The killed members are gone once their new parent has reaped them.
  int gone = 0;
  for (int i = 0; i < 1000 && gone != ESRCH; ++i) {
    errno = 0;
    // Signal 0 delivers nothing and just tests whether the process group numbered pid still has
    // members; ESRCH means it has none. The loop allows about 10 seconds.
    gone = ::kill(-pid, 0) == -1 ? errno : 0;
    if (gone != ESRCH) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(gone, ESRCH);
  EXPECT_FALSE(WorkFoldersLeft());
  // A cancelled run returns its error and records neither a failure nor a completion.
  EXPECT_TRUE(tasks_->failed.empty());
  EXPECT_TRUE(tasks_->completed.empty());
}

TEST(TaskInputTest, PrepareAndParse) {
  model::Resource video;
  video.mime_type = "video/mp4";
  model::Resource image;
  image.mime_type = "image/png";
  EXPECT_EQ(*PrepareInput(" R1 ", &video),
            R"({"resourceId":"R1","profile":"vda-small-mps-standard-v1"})");
  EXPECT_EQ(PrepareInput(" ", &video).error().Text(), "必须指定待处理视频");
  EXPECT_EQ(PrepareInput("R1", nullptr).error().Text(), "无法读取待处理视频，可能已被删除");
  EXPECT_EQ(PrepareInput("R1", &image).error().Text(), "深度动作捕捉仅支持视频资源");
  // No profile is given, so the default applies, and the unknown metadata key is ignored.
  auto parsed = ParseInput(R"({"resourceId":" R1 ","metadata":{"nodeId":"n"}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->resource_id, "R1");
  EXPECT_EQ(parsed->profile, "vda-small-mps-standard-v1");
}

}  // namespace
}  // namespace zolvex::depthcapture
