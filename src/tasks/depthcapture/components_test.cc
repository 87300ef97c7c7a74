// The component status, the single download with pause, resume and close,
// against the stand-in runtime served by a loopback TLS fake.
#include <gtest/gtest.h>

#include "base/kernel/env.h"
#include "base/testing/fake_clock.h"
#include "base/testing/gate.h"
#include "base/testing/temp_dir.h"
#include "tasks/depthcapture/test_support.h"
#include "tasks/depthcapture/worker.h"

namespace zolvex::depthcapture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture's members depend on their order: host_ is built from dir_'s path, so dir_ must be
// declared first. gpu_ is handed over by address, which lets a test change the answer after
// building the configuration.
class ComponentsTest : public ::testing::Test {
 protected:
  Config BaseConfig() { return HostConfig(host_, dir_.path() / "data", &gpu_); }
  // Polls the status until `want` (the download runs on its own thread).
  ComponentState WaitFor(Service& s, std::string_view want) {
    ComponentState last;
    // Gives up after 2000 rounds of 10 ms, about 20 seconds of sleeping. A failed status call is
    // skipped and not treated as the end; on giving up, the last good state is returned so the
    // caller can go on.
    for (int i = 0; i < 2000; ++i) {
      auto st = s.ComponentStatus(Context::Background());
      if (st) {
        last = *st;
        if (st->status == want) return last;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "status stayed " << last.status << " " << last.error;
    return last;
  }
  testing::TempDir dir_;
  RuntimeHost host_{dir_.path()};
  bool gpu_ = false;
};

TEST_F(ComponentsTest, UnsupportedPlatformIsNeverCached) {
  Config c = BaseConfig();
  c.goarch = "arm64";
  auto svc = Service::New(c);
  // The second round must give the same answer as the first, which it would not if a half-filled
  // state had been kept.
  for (int i = 0; i < 2; ++i) {
    auto st = svc->ComponentStatus(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, "unsupported");
    // The variant is still the initial one, since the platform check comes before the choice
    // between cpu and cuda.
    EXPECT_EQ(st->variant, "mps");
    EXPECT_EQ(st->error, "当前版本仅支持 Apple Silicon Mac 和 Linux x64");
  }
  auto start = svc->StartComponentDownload(Context::Background());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Text(), "当前版本仅支持 Apple Silicon Mac 和 Linux x64");
  // The refusal must come before any network use, so not even the manifest may be requested.
  EXPECT_EQ(host_.Count("/manifest.json"), 0u);
}

// The Windows words stay for Windows and a Mac; Linux hears of Linux.
TEST(ComponentTexts, NameThePlatformTheProgramRunsOn) {
  const struct {
    const char* goos;
    const char* unsupported;
    const char* missing_key;
  } cases[] = {
      {"linux", "当前版本仅支持 Apple Silicon Mac 和 Linux x64",
       "Linux 深度处理组件尚未配置可信发布公钥，暂不可用"},
      {"windows", "当前版本仅支持 Apple Silicon Mac 和 Windows x64",
       "Windows 深度处理组件尚未配置可信发布公钥，暂不可用"},
      {"darwin", "当前版本仅支持 Apple Silicon Mac 和 Windows x64",
       "Windows 深度处理组件尚未配置可信发布公钥，暂不可用"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnsupportedPlatformText(c.goos), c.unsupported) << c.goos;
    EXPECT_EQ(MissingKeyText(c.goos), c.missing_key) << c.goos;
  }
}

TEST_F(ComponentsTest, DownloadsOnceInstallsAndReportsReady) {
  auto svc = Service::New(BaseConfig());
  auto st = svc->ComponentStatus(Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->status, "not_installed");
  EXPECT_EQ(st->variant, "cpu");
  // The plan covers the runtime archive as well as the model, so it must be larger than the model
  // alone.
  EXPECT_GT(st->download_bytes, host_.model_size());
  EXPECT_GT(st->required_bytes, st->download_bytes);
  EXPECT_EQ(st->data_dir, (dir_.path() / "data").string());

  auto first = svc->StartComponentDownload(Context::Background());
  // Depending on timing this call finds the download running or already finished. Either way it
  // must not start another, which the request counts below confirm.
  auto second = svc->StartComponentDownload(Context::Background());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  ComponentState ready = WaitFor(*svc, "ready");
  EXPECT_EQ(ready.downloaded_bytes, ready.download_bytes);
  EXPECT_EQ(host_.Count("/runtime.zip"), 1u);
  EXPECT_EQ(host_.Count("/model.pth"), 1u);
  EXPECT_TRUE(
      depthruntime::Inspect(Context::Background(), dir_.path() / "data", "linux-amd64", "cpu"));

  // A new service over the same folder sees it ready with no plan numbers.
  auto again = Service::New(BaseConfig());
  auto fresh = again->ComponentStatus(Context::Background());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "ready");
  EXPECT_EQ(fresh->download_bytes, 0);
  // The first answer skips the plan and so has no free space; the second takes the cached path,
  // which measures it.
  EXPECT_EQ(fresh->free_bytes, 0u);
  auto later = again->ComponentStatus(Context::Background());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->free_bytes, uint64_t{1} << 40);
}

TEST_F(ComponentsTest, PauseKeepsTheBytesAndTheNextStartResumes) {
  host_.HoldModel();
  auto svc = Service::New(BaseConfig());
  ASSERT_TRUE(svc->StartComponentDownload(Context::Background()));
  // Wait until the model's first half arrived.
  ComponentState mid;
  for (int i = 0; i < 2000; ++i) {
    // Asks for a refresh on purpose: while the download runs it must not wipe the progress this
    // loop waits for.
    auto st = svc->ComponentStatus(Context::Background(), true);
    ASSERT_TRUE(st);
    mid = *st;
    // The threshold is the whole plan less half the model. With a runtime of 100 and a model of
    // 40, it is 140 - 20 = 120: all of the runtime and half of the model.
    if (mid.status == "downloading" &&
        mid.downloaded_bytes >= mid.download_bytes - host_.model_size() / 2)
      break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(mid.status, "downloading");
  // The host still holds the model back here, so the pause has to end a transfer that is waiting
  // for data.
  ASSERT_TRUE(svc->PauseComponentDownload(Context::Background()));
  host_.Release();
  auto paused = svc->ComponentStatus(Context::Background());
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, "paused");
  EXPECT_EQ(paused->error, "下载已暂停，已下载的文件会保留。点击继续下载即可续传。");
  EXPECT_GT(paused->downloaded_bytes, 0);
  // Pausing again with nothing running returns at once.
  EXPECT_TRUE(svc->PauseComponentDownload(Context::Background()));

  auto resumed = svc->StartComponentDownload(Context::Background());
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, "downloading");
  // The count starts again from 0 with each start, even though bytes are kept on disk; progress
  // reports then raise it.
  EXPECT_EQ(resumed->downloaded_bytes, 0);
  WaitFor(*svc, "ready");
  bool ranged = false;
  for (const auto& r : host_.Requests()) {
    // An open-ended range from the model's midpoint shows that the second run asked only for the
    // missing half.
    if (r.path == "/model.pth" &&
        r.Header("Range") == "bytes=" + std::to_string(host_.model_size() / 2) + "-") {
      ranged = true;
    }
  }
  EXPECT_TRUE(ranged);
  // One request over both runs: the archive finished before the pause and is not fetched again.
  EXPECT_EQ(host_.Count("/runtime.zip"), 1u);
}

TEST_F(ComponentsTest, CloseStopsAndRefusesLaterStarts) {
  auto svc = Service::New(BaseConfig());
  ASSERT_TRUE(svc->CloseComponents(Context::Background()));
  auto start = svc->StartComponentDownload(Context::Background());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Text(), "工作区正在关闭，请稍后再下载");
  // Closing bars new downloads only; the status can still be read.
  auto st = svc->ComponentStatus(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "not_installed");
}

TEST_F(ComponentsTest, GPUVariantUntilCPUIsRequired) {
  gpu_ = true;
  auto svc = Service::New(BaseConfig());
  auto st = svc->ComponentStatus(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->variant, "cuda");
  // Without the cache being dropped here, the next status would repeat the stored "cuda".
  svc->RequireCPUComponents();
  st = svc->ComponentStatus(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->variant, "cpu");
}

TEST_F(ComponentsTest, MissingKeyFailsTheStatusWithoutCaching) {
  Config c = BaseConfig();
  // Five characters cannot decode to the 32 bytes a key needs, so building the options fails
  // before a plan is fetched.
  c.windows_key = "short";
  auto svc = Service::New(c);
  auto st = svc->ComponentStatus(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Linux 深度处理组件尚未配置可信发布公钥，暂不可用");
}

// An installer that reports two stages and then waits to be cancelled.
class StagedInstaller final : public Installer {
 public:
  zolvex::Result<depthruntime::Installation> Ensure(const Context& ctx,
                                                    const depthruntime::EnsureOptions& o) override {
    // An offline call only looks for an installation. ResolveRuntime sets no progress callback for
    // it, so it must return before the reports below.
    if (o.offline) return Fail(depthruntime::kErrNotInstalled);
    o.progress("runtime", {100, 100, ""});
    o.progress("extracting", {0, 0, ""});
    reported.Open();
    // Nothing notifies this condition variable and its predicate stays false, so the wait further
    // down ends only when the context does.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The limit keeps a failed test from hanging: if the test stops before opening the gate, the
    // installer returns by itself.
    if (!step.Wait(10s)) return Fail("step never came");
    o.progress("model", {10, 50, ""});
    stepped.Open();
    ctx.Wait(cv, lock, [] { return false; });
    return Fail(ctx.Err().error());
  }
  // The gates fix the order between the two threads: reported tells the test that extraction has
  // begun, step lets the installer go on, and stepped tells the test that the model's progress is
  // in.
  testing::Gate reported, step, stepped;
};

TEST_F(ComponentsTest, StagesAddUpAndAPausedDownloadPausesNotFails) {
  Config c = BaseConfig();
  auto installer = std::make_shared<StagedInstaller>();
  c.installer = installer;
  auto svc = Service::New(c);
  ASSERT_TRUE(svc->StartComponentDownload(Context::Background()));
  ASSERT_TRUE(installer->reported.Wait());
  // The refresh must leave the running download's "installing" in place.
  auto st = svc->ComponentStatus(Context::Background(), true);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "installing");
  installer->step.Open();
  ASSERT_TRUE(installer->stepped.Wait());
  st = svc->ComponentStatus(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "downloading");
  // The finished runtime's 100 plus the model's first 10; the extracting report in between adds
  // nothing.
  EXPECT_EQ(st->downloaded_bytes, 110);
  ASSERT_TRUE(svc->PauseComponentDownload(Context::Background()));
  st = svc->ComponentStatus(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "paused");
  // A pause changes the status and the text but keeps the byte count.
  EXPECT_EQ(st->downloaded_bytes, 110);
}

TEST_F(ComponentsTest, ADownloadPastTwoHoursEndsPausedNotFailed) {
  Config c = BaseConfig();
  auto installer = std::make_shared<StagedInstaller>();
  c.installer = installer;
  // The configuration holds a plain pointer to the clock, so the clock is declared before the
  // service and outlives it.
  testing::FakeClock clock;
  c.clock = &clock;
  auto svc = Service::New(c);
  ASSERT_TRUE(svc->StartComponentDownload(Context::Background()));
  ASSERT_TRUE(installer->reported.Wait());
  // The limit thread must already be asleep before time moves. Advanced too early, the clock would
  // have the two hours start from the new time and the limit would never be reached.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::hours(2));
  installer->step.Open();
  ComponentState st = WaitFor(*svc, "paused");
  EXPECT_EQ(st.error, "下载已暂停，已下载的文件会保留。点击继续下载即可续传。");
}

TEST_F(ComponentsTest, RuntimePathsFromOverrideOrInstallation) {
  Config c = BaseConfig();
  std::map<std::string, std::string> vars = {
      {"ZOLVEX_DEPTH_PYTHON", (dir_.path() / "nowhere" / "python3").string()},
      {"ZOLVEX_DEPTH_TOOL_DIR", "/t"},
      {"ZOLVEX_DEPTH_RUNTIME", "/r"}};
  // The map is held by reference and must outlive the service's use of it.
  c.getenv = [&vars](std::string_view n) {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::string() : it->second;
  };
  auto svc = Service::New(c);
  // The interpreter is missing: the installed components count, and there
  // are none.
  auto r = svc->ResolveRuntime(Context::Background(), "linux-amd64", "cpu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "当前需要 CPU 深度捕捉组件，请在存储设置中确认下载后重试");
  // The same missing installation keeps its original error for "cuda", while "cpu" above gets the
  // text for the user.
  auto cuda = svc->ResolveRuntime(Context::Background(), "linux-amd64", "cuda");
  ASSERT_FALSE(cuda);
  EXPECT_TRUE(cuda.error().Is(depthruntime::kErrNotInstalled));
  fs::create_directories(dir_.path() / "nowhere");
  // An empty file is enough, because the override checks that the interpreter exists and does not
  // run it.
  WriteText(dir_.path() / "nowhere" / "python3", "");
  r = svc->ResolveRuntime(Context::Background(), "linux-amd64", "cpu");
  ASSERT_TRUE(r);
  // "/t" and "/r" need not exist: they are passed on as given once the interpreter is found.
  EXPECT_EQ(r->tool_dir, "/t");
  EXPECT_EQ(r->model_runtime, "/r");
}

}  // namespace
}  // namespace zolvex::depthcapture
