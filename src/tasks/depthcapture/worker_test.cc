// Device choice, exit classification, the worker's environment and the
// runs of the stand-in worker and probe.
#include "tasks/depthcapture/worker.h"

#include <gtest/gtest.h>

#include "base/kernel/env.h"
#include "base/testing/temp_dir.h"
#include "tasks/depthcapture/test_support.h"

namespace zolvex::depthcapture {
namespace {

namespace fs = std::filesystem;

// The returned check counts its calls through `calls`, so the counter must outlive it. Without an
// error it reports a working device.
CUDACheck CheckAnswering(std::optional<Error> err, int* calls) {
  return [err, calls](const Context&) -> Status {
    ++*calls;
    if (err) return Fail(*err);
    return Ok();
  };
}

TEST(ChooseDeviceTest, ByPlatformGPUAndProbe) {
  struct Case {
    std::string goos, goarch;
    bool gpu;
    std::optional<Error> probe;
    std::string device, reason, error;
    // How often the check must have been called: 0 where the platform or a missing GPU settles the
    // choice first, even on the Mac row that claims a GPU.
    int probes;
  };
  // Built in the shape ProbeCUDA returns, with the classified error wrapped once more, so the CPU
  // rows also prove that the identity survives wrapping.
  const Error cuda42 = Error::Wrap("CUDA 真实模型探针失败", ClassifyWorkerExit(42, "no kernel"));
  const std::vector<Case> cases = {
      {"darwin", "arm64", true, std::nullopt, "mps", "", "", 0},
      {"darwin", "amd64", false, std::nullopt, "", "", "深度处理暂不支持 darwin/amd64", 0},
      {"linux", "arm64", false, std::nullopt, "", "", "深度处理暂不支持 linux/arm64", 0},
      {"linux", "amd64", false, std::nullopt, "cpu", kNoCUDAReason, "", 0},
      {"windows", "amd64", true, std::nullopt, "cuda", "", "", 1},
      {"linux", "amd64", true, cuda42, "cpu",
       "CUDA 真实模型探针失败: CUDA 设备或模型前向不可用: no kernel", "", 1},
      {"linux", "amd64", true, Error::New("CUDA 真实模型探针失败: broken"), "", "",
       "CUDA 真实模型探针失败: broken", 1},
  };
  for (const auto& c : cases) {
    int probes = 0;
    auto got = ChooseDevice(Context::Background(), c.goos, c.goarch, c.gpu,
                            CheckAnswering(c.probe, &probes));
    // Streaming the platform and GPU flag names the failing row, since all rows share this one
    // assertion.
    EXPECT_EQ(probes, c.probes) << c.goos << c.gpu;
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.goos;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->device, c.device);
    // The variant and the device carry the same word in each successful choice, so one expected
    // value serves both.
    EXPECT_EQ(got->variant, c.device);
    EXPECT_EQ(got->fallback_reason, c.reason);
  }
  // An empty function with a GPU present must give an error instead of being called or skipped.
  auto missing = ChooseDevice(Context::Background(), "linux", "amd64", true, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "缺少 CUDA 真实模型探针");
}

TEST(WorkerTextTest, ExitClassificationAndSummary) {
  Error e42 = ClassifyWorkerExit(42, "");
  EXPECT_TRUE(e42.Is(kErrCUDAUnavailable));
  // The separator stays even when the worker printed nothing, so the text ends in a colon and a
  // space.
  EXPECT_EQ(e42.Text(), "CUDA 设备或模型前向不可用: ");
  Error e1 = ClassifyWorkerExit(1, "");
  EXPECT_FALSE(e1.Is(kErrCUDAUnavailable));
  EXPECT_EQ(e1.Text(), "");

  std::string eight_hundred;
  // Each character takes three bytes in UTF-8, so this is 2400 bytes but exactly 800 code points.
  // A limit counted in bytes would cut it.
  for (int i = 0; i < 800; ++i) eight_hundred += "错";
  // The surrounding blanks are trimmed before counting; otherwise they would push the text over
  // the limit and bring in the ellipsis.
  EXPECT_EQ(WorkerFailureSummary("  " + eight_hundred + "\n"), eight_hundred);
  // 801 code points: the first one is dropped and the ellipsis takes its place.
  EXPECT_EQ(WorkerFailureSummary("头" + eight_hundred), "…" + eight_hundred);
}

TEST(WorkerEnvTest, CleanedEnvironmentToolsFirstAndProxies) {
  testing::TempDir dir;
  const fs::path tool = dir.path() / "rt" / "worker";
  // The two token entries are canaries: they are present in the source environment and must not
  // reach the child.
  auto env = FixedEnv({{"PATH", "/usr/bin:/bin"},
                       {"HOME", "/home/u"},
                       {"ZOLVEX_CLIENT_TOKEN", "canary-token"},
                       {"ZOLVEX_OWNER_TOKEN", "canary-owner"},
                       {"HTTPS_PROXY", "http://proxy.test:8080"},
                       {"RADIDO_DOZURA_ZARO", "/opt/ff/ffmpeg"},
                       {"ZEVARA_ZUVIVED_ODUV", "/opt/probe/ffprobe"}});
  std::vector<std::string> list = WorkerEnvForPlatform(tool.string(), "linux", env);
  std::map<std::string, std::string> seen;
  for (const auto& e : list) {
    const std::string name = e.substr(0, e.find('='));
    // A map alone would hide a repeated name by overwriting it, so repeats are caught before
    // storing.
    EXPECT_FALSE(seen.contains(name)) << "twice: " << name;
    seen[name] = e.substr(e.find('=') + 1);
  }
  EXPECT_FALSE(seen.contains("ZOLVEX_CLIENT_TOKEN"));
  EXPECT_FALSE(seen.contains("ZOLVEX_OWNER_TOKEN"));
  EXPECT_EQ(seen["HOME"], "/home/u");
  EXPECT_EQ(seen["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(seen["PYTORCH_ENABLE_MPS_FALLBACK"], "1");
  EXPECT_EQ(seen["ZOLVEX_VDA_SOURCE"], (dir.path() / "rt" / "vda").string());
  // The order shows how the value is built: ffprobe's folder, then ffmpeg's, then the worker's bin
  // folder, then the inherited search path.
  EXPECT_EQ(seen["PATH"],
            "/opt/probe:/opt/ff:" + (dir.path() / "rt" / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(seen["HTTPS_PROXY"], "http://proxy.test:8080");
  // The source sets only the upper-case name; the child must get both spellings, as programs
  // differ in which one they read.
  EXPECT_EQ(seen["https_proxy"], "http://proxy.test:8080");
  // Presence is checked first, because operator[] on the next line would create a missing entry
  // with an empty value and pass anyway.
  EXPECT_TRUE(seen.contains("ALL_PROXY"));
  EXPECT_EQ(seen["ALL_PROXY"], "");

  // The Mac gets neither the encoding nor a PATH of its own.
  auto mac = WorkerEnv(tool.string(), "darwin", {}, env);
  for (const auto& e : mac) {
    EXPECT_FALSE(e.starts_with("PATH=") || e.starts_with("PYTHONIOENCODING=")) << e;
  }
}

TEST(WorkerEnvTest, OnlyFoundToolsGoFirst) {
  testing::TempDir dir;
  const fs::path tool = dir.path() / "rt" / "worker";
  const std::string bin = (dir.path() / "rt" / "bin").string();
  // The search path is the empty temporary folder, so tools installed on the machine do not affect
  // the expected PATH.
  auto ffmpeg_only =
      FixedEnv({{"PATH", dir.path().string()}, {"RADIDO_DOZURA_ZARO", "/opt/ff/ffmpeg"}});
  std::string path;
  for (const auto& e : WorkerEnvForPlatform(tool.string(), "linux", ffmpeg_only)) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  EXPECT_EQ(path, "/opt/ff:" + bin + ":" + dir.path().string());

  // Neither found (an empty search path, no variables): workerEnv's PATH.
  auto none = FixedEnv({{"PATH", dir.path().string()}});
  path.clear();
  for (const auto& e : WorkerEnvForPlatform(tool.string(), "linux", none)) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  EXPECT_EQ(path, bin + ":" + dir.path().string());
}

TEST(NVIDIACheckTest, FakeNvidiaSmiOnThePath) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "gpu");
  // Prints a GPU line only when the first argument is -L, so the test also covers the argument
  // passed.
  WriteText(dir.path() / "gpu" / "nvidia-smi",
            "#!/bin/sh\n[ \"$1\" = -L ] && echo 'GPU 0: Stand-in (UUID: GPU-1)'\n");
  fs::permissions(dir.path() / "gpu" / "nvidia-smi", fs::perms::owner_all);
  fs::create_directories(dir.path() / "silent");
  // Exits with 0 but prints nothing, the case where success alone must not count as a GPU.
  WriteText(dir.path() / "silent" / "nvidia-smi", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir.path() / "silent" / "nvidia-smi", fs::perms::owner_all);
  auto with = FixedEnv({{"PATH", (dir.path() / "gpu").string() + ":/usr/bin:/bin"}});
  auto silent = FixedEnv({{"PATH", (dir.path() / "silent").string()}});
  // This folder holds the two subfolders but no nvidia-smi directly, so the program cannot be
  // found.
  auto without = FixedEnv({{"PATH", dir.path().string()}});
  EXPECT_TRUE(HasNVIDIACandidate(Context::Background(), "linux", with));
  EXPECT_TRUE(HasNVIDIACandidate(Context::Background(), "windows", with));
  // The same working script is on the path, so the false answer comes from the platform check
  // alone.
  EXPECT_FALSE(HasNVIDIACandidate(Context::Background(), "darwin", with));
  EXPECT_FALSE(HasNVIDIACandidate(Context::Background(), "linux", silent));
  EXPECT_FALSE(HasNVIDIACandidate(Context::Background(), "linux", without));
}

// Lays out a runtime folder in which a script takes the place of the Python interpreter, so that
// ProbeCUDA and RunCommand start real child processes without a model or GPU.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "platform" / "cpu";
    fs::create_directories(root_ / ".python" / "bin");
    fs::create_directories(root_ / "worker" / "depth_capture");
    python_ = (root_ / ".python" / "bin" / "python3").string();
    WriteText(python_, kStandInPython);
    // The script is started directly as the program, so it needs the execute permission.
    fs::permissions(python_, fs::perms::owner_all);
  }
  // The mode is passed through a file beside the worker folder, so a test can change it between
  // runs while the command line stays as in real use.
  void Behave(std::string_view mode) { WriteText(root_ / "behaviour", mode); }
  testing::TempDir dir_;
  fs::path root_;
  std::string python_;
};

TEST_F(StandInTest, ProbeExitsAreClassified) {
  const std::string tool = (root_ / "worker").string();
  // No mode has been set yet, so this covers the script's default, a passing probe.
  EXPECT_TRUE(ProbeCUDA(Context::Background(), python_, tool, "/models", nullptr, "linux"));
  Behave("probe42");
  Status st = ProbeCUDA(Context::Background(), python_, tool, "/models", nullptr, "linux");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCUDAUnavailable));
  // Lines from the whole run appear in the error, trimmed at the end, behind both the probe's
  // prefix and the text of the classified error.
  EXPECT_EQ(st.error().Text(),
            "CUDA 真实模型探针失败: CUDA 设备或模型前向不可用: probe on cuda\n"
            "probe: no kernel image");
  Behave("probe1");
  st = ProbeCUDA(Context::Background(), python_, tool, "/models", nullptr, "linux");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(kErrCUDAUnavailable));
  EXPECT_EQ(st.error().Text(), "CUDA 真实模型探针失败: probe on cuda\nprobe: broken install");
  // No probe folder stays behind.
  st = ProbeCUDA(Context::Background(), (dir_.path() / "missing").string(), tool, "/m", nullptr,
                 "linux");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("无法运行 CUDA 真实模型探针: ")) << st.error().Text();
}

TEST_F(StandInTest, WorkerLinesAndFailures) {
  const std::string tool = (root_ / "worker").string();
  fs::create_directories(dir_.path() / "out");
  std::vector<std::string> lines;
  LineFn collect = [&](std::string_view l) { lines.emplace_back(l); };
  Behave("nopreview");
  ASSERT_TRUE(RunCommand(Context::Background(), python_, tool, "/m", "cpu", "/in.mp4",
                         (dir_.path() / "out").string(), collect, "linux", nullptr));
  // The lines arrive without their newlines and in the order written.
  EXPECT_EQ(lines, (std::vector<std::string>{"[2/3] analysing", "[3/3] writing"}));

  // 42 on the CPU is a plain failure with the worker's standard error.
  Behave("cpu42");
  Status st = RunCommand(Context::Background(), python_, tool, "/m", "cpu", "/in.mp4",
                         (dir_.path() / "out").string(), collect, "linux", nullptr);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(kErrCUDAUnavailable));
  EXPECT_EQ(st.error().Text(), "worker: cpu run broke");
  // The same exit code as before, now on "cuda": only the device argument makes it count as
  // unavailable CUDA.
  Behave("cuda42");
  st = RunCommand(Context::Background(), python_, tool, "/m", "cuda", "/in.mp4",
                  (dir_.path() / "out").string(), collect, "linux", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCUDAUnavailable));
  EXPECT_EQ(st.error().Text(), "CUDA 设备或模型前向不可用: CUDA error: out of memory");

  // An overlong line stops the lines, the worker still finishes, and the
  // run reports the reading error.
  lines.clear();
  Behave("longline nopreview");
  st = RunCommand(Context::Background(), python_, tool, "/m", "cpu", "/in.mp4",
                  (dir_.path() / "out").string(), collect, "linux", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(lines.empty());
  // One line for each of the four runs so far, in order. The last "cpu" shows that the run with
  // the overlong line did start the worker.
  EXPECT_EQ(ReadText(dir_.path() / "platform" / "calls.log"), "cpu\ncpu\ncuda\ncpu\n");

  // With no such interpreter the error takes the prefix for a worker that could not be started.
  st = RunCommand(Context::Background(), (dir_.path() / "none").string(), tool, "/m", "cpu",
                  "/in.mp4", (dir_.path() / "out").string(), collect, "linux", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("无法启动深度处理组件: ")) << st.error().Text();
}

}  // namespace
}  // namespace zolvex::depthcapture
