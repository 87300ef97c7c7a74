// The install hand-over of a downloaded update against a temporary install
// root: a delta installed through the helper run in process, and helpers
// started as real processes (small scripts standing in for the program
// copy) that confirm, fail, hang or stop while the desktop still runs.
#include "desktopupdate/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <latch>

#include "desktopupdate/delta_test_support.h"
#include "desktopupdate/engine.h"
#include "desktopupdate/errors.h"
#include "desktopupdate/helper.h"
#include "desktopupdate/helper_files.h"
#include "desktopupdate/install_test_support.h"
#include "desktopupdate/update_test_support.h"
#include "kernel/files.h"
#include "outbound/host_lookup.h"
#include "testing/fake_http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificate.h"
#include "ziparchive/raw_zip_test_support.h"

namespace zolvex::desktopupdate {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::TempDir;
using testsupport::LinuxBundle;
using testsupport::PutFile;
using testsupport::RecordingProgram;

// The files of a complete bundle, as LinuxBundle writes them.
const std::vector<std::pair<std::string, int>>& BundleFiles() {
  // Built on the first call and shared afterwards. The program file is not in the list, because
  // FullArchive and Delta add it themselves with the text of its version.
  static const std::vector<std::pair<std::string, int>> files = {
      {"Zolvex-linux/cli/zolvex", 0755},
      {"Zolvex-linux/agent-host/server.mjs", 0644},
      {"Zolvex-linux/agent-host/session-identity.mjs", 0644},
      {"Zolvex-linux/agent-host/zadavu-turn.mjs", 0644},
      {"Zolvex-linux/agent-host/request-budget.mjs", 0644},
      {"Zolvex-linux/agent-host/package.json", 0644},
      {"Zolvex-linux/agent-host/node_modules/@earendil-works/pi-coding-agent/package.json", 0644},
      {"Zolvex-linux/agent-host/runtime/bin/node", 0755},
      {"Zolvex-linux/plugin-packages/official.zolvex-plugin", 0644},
  };
  return files;
}

// An installed v1.0.0, a TLS server for the feed and archives, and the options that point an
// Engine at both. Order matters: FullArchive and Delta come before Offer, which writes their
// hashes and sizes into the feed, and Offer comes before Stage, which checks and downloads.
// InstallUpdate needs what Stage left.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical() fails on a path that does not exist, so it resolves the temporary folder first
    // and the still missing R is appended afterwards.
    root_ = fs::canonical(install_.path()) / "R";
    LinuxBundle(root_ / "versions" / "v1.0.0", RecordingProgram(Launch("v1.0.0")));
    // The link target is relative, and the tests compare it literally: "versions/v1.0.0" before an
    // install and "versions/v1.1.0" after one.
    fs::create_directory_symlink("versions/v1.0.0", root_ / "current");
    data_ = dir_.path() / "data";
    fs::create_directories(data_);

    fs::create_directories(dir_.path() / "tls");
    certs_ = testing::MakeTestCertificates(dir_.path() / "tls", {"127.0.0.1"});
    ASSERT_TRUE(server_.EnableTls(certs_.cert_file, certs_.key_file));
    outbound::NetworkOptions n;
    // The fake server listens on loopback, so its address has to be named as an allowed private
    // host while the general switch stays at 0.
    n.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"},
                  {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "127.0.0.1"}}),
        outbound::SystemHostLookup());
    // An empty environment keeps proxy settings of the machine running the tests out of the
    // requests.
    n.proxy.env = FixedEnv({});
    n.own_ports = &own_ports_;
    n.test_ca_file = certs_.ca_file;
    network_ = std::make_unique<outbound::Network>(std::move(n));
    // The three handlers read their strings when a request arrives, under mu_, so a test can set
    // the feed and archives after SetUp has run.
    server_.Handle("/zolvex/desktop-update-v2.json", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return FakeResponse::Text(200, feed_);
    });
    server_.Handle("/zolvex/full.zip", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return FakeResponse::Text(200, full_);
    });
    server_.Handle("/zolvex/delta.zip", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return FakeResponse::Text(200, delta_);
    });
  }

  // Lies beside R, not inside it, so it is never among the entries that WorkFolders scans.
  fs::path Launch(const std::string& version) const {
    return install_.path() / ("launch-" + version + ".txt");
  }
  fs::path Program() const { return root_ / "versions" / "v1.0.0" / "Zolvex-linux" / "Zolvex"; }

  // The v1.1.0 bundle as a full archive, with `extra` more small files.
  void FullArchive(int extra = 0) {
    // Holds the same program text and the same "x" files as Delta describes, so a full and a delta
    // update aim at the same v1.1.0 bundle. The extra files serve to make unpacking take longer.
    std::vector<ziparchive::RawMember> members;
    members.emplace_back("Zolvex-linux/Zolvex", RecordingProgram(Launch("v1.1.0")));
    members.back().Mode(0755);
    for (const auto& [path, mode] : BundleFiles()) {
      members.emplace_back(path, "x");
      members.back().Mode(static_cast<uint32_t>(mode));
    }
    for (int i = 0; i < extra; ++i) {
      members.emplace_back("Zolvex-linux/plugin-packages/more/" + std::to_string(i) + ".txt", "y");
    }
    // The archive's member list is complete by now; the lock guards the string that the server's
    // handler reads.
    std::lock_guard lock(mu_);
    full_ = ziparchive::RawZip(members);
  }

  // A delta from the installed v1.0.0: the program patched, the rest copied.
  void Delta() {
    TestDelta d;
    d.Dir("Zolvex-linux");
    // Needs the exact old program text as its base, the one SetUp installed for v1.0.0; a base
    // that differs from the installed file would not describe this installation.
    d.Patch("Zolvex-linux/Zolvex", RecordingProgram(Launch("v1.0.0")),
            RecordingProgram(Launch("v1.1.0")), 0755);
    for (const auto& [path, mode] : BundleFiles()) d.Copy(path, "x", mode);
    std::lock_guard lock(mu_);
    delta_ = d.Build();
  }

  void Offer(bool with_delta) {
    // Begins with a comma because it is spliced in right after the full archive's size. Without a
    // delta it stays empty and the platform object closes there.
    std::string deltas;
    if (with_delta) {
      deltas = R"(,"deltas":{"v1.0.0":{"urls":[")" + server_.URL("/zolvex/delta.zip") +
               R"("],"sha256":")" + Sha256Hex(delta_) + R"(","size":)" +
               std::to_string(delta_.size()) + "}}";
    }
    std::string payload = R"({"schema":2,"version":"v1.1.0","commit":")" + std::string(40, 'c') +
                          R"(","notes":"新功能","platforms":{"linux-amd64":{"urls":[")" +
                          server_.URL("/zolvex/full.zip") + R"("],"sha256":")" + Sha256Hex(full_) +
                          R"(","size":)" + std::to_string(full_.size()) + deltas + "}}}";
    std::lock_guard lock(mu_);
    // Options hands the engine the public key of this same publisher, so envelope and key belong
    // together.
    feed_ = publisher_.Envelope(payload);
  }

  // The callbacks capture the fixture and read its members when they run, not when the options are
  // made. An engine built from them must therefore not outlive the fixture.
  EngineOptions Options() {
    EngineOptions o;
    o.current_version = "v1.0.0";
    o.data_dir = data_.string();
    o.staging_root = (data_ / "cache" / "updates").string();
    o.feed_url = server_.URL("/zolvex/desktop-update-v2.json");
    o.public_key = publisher_.PublicKeyBase64();
    o.client = outbound::HttpClient(network_->PolicyTransport(), nullptr, Duration::zero());
    UpdateHosts hosts;
    hosts.update_mirror = "127.0.0.1";
    o.hosts = hosts;
    // Retries follow each other without a pause, so a failing download does not slow the test
    // down.
    o.retry_backoff = [](int) { return Duration::zero(); };
    o.locate = [this] { return LocateTarget(Program().string()); };
    o.quit = [this]() -> Status {
      ++quits_;
      // The latch starts at 1 and counting below zero is undefined, so quit may run at most once
      // per test. It opens even when quit is about to report a failure.
      quit_latch_.count_down();
      if (!quit_error_.empty()) return Fail(quit_error_);
      return Ok();
    };
    // The parent named to the helper is the test process itself, which does not exit, so a helper
    // script always sees its desktop still running.
    o.parent_pid = ::getpid();
    return o;
  }

  // Checks and downloads, so that an install has a staged update.
  void Stage(Engine& engine) {
    // A failed ASSERT here returns from Stage alone; the calling test goes on without a staged
    // update.
    OperationResult checked = engine.CheckForUpdate(Context::Background());
    ASSERT_FALSE(checked.error) << checked.error->Text();
    OperationResult downloaded = engine.DownloadUpdate(Context::Background());
    ASSERT_FALSE(downloaded.error) << downloaded.error->Text();
    ASSERT_EQ(downloaded.state.status, "ready");
  }

  // A helper stand-in: a script given the request file as its second
  // argument; it records its process id beside the install root.
  fs::path HelperScript(const std::string& body) {
    const fs::path script = dir_.path() / "helper.sh";
    // The script writes its own process id before the body runs. A body that ends in exec keeps
    // that id, so HelperPid then names the sleep itself. The request file lies in the work folder,
    // hence dirname of the second argument gives the place for the marker.
    PutFile(script,
            "#!/bin/sh\necho $$ > '" + PidFile().string() + "'\nwork=$(dirname \"$2\")\n" + body,
            0755);
    return script;
  }
  fs::path PidFile() const { return dir_.path() / "helper.pid"; }
  // Gives 0 when no script has written its id. Do not pass that on to Gone: kill(0, 0) asks about
  // the test's own process group, which exists, so the answer would be false after the full wait.
  pid_t HelperPid() const {
    auto text = ReadFile(PidFile());
    return text ? static_cast<pid_t>(std::stol(*text)) : 0;
  }

  std::vector<fs::path> WorkFolders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().starts_with(kWorkDirPrefix)) out.push_back(e.path());
    }
    return out;
  }
  std::string Log() const {
    auto text = ReadFile(data_ / "update.log");
    return text ? *text : "";
  }
  // Polls for up to 500 x 10 ms = 5 seconds. ESRCH is required because another error, such as
  // EPERM, still means that the process exists.
  static bool Gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      // A zombie still answers; it is reaped by the waiter.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir_;
  // Kept apart from dir_, which holds the data folder, because an install is refused when the data
  // folder lies inside the install root.
  TempDir install_;
  fs::path root_;
  fs::path data_;
  testing::TestCertificates certs_;
  TestPublisher publisher_;
  // The network keeps a pointer to this member, so it is declared earlier and destroyed later than
  // network_.
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::mutex mu_;
  std::string feed_, full_, delta_;
  std::atomic<int> quits_{0};
  std::latch quit_latch_{1};
  std::string quit_error_;
  // Declared last and so destroyed first, while the mutex and strings its handlers use are still
  // alive.
  FakeHttpServer server_;
};

TEST_F(InstallTest, ADeltaIsInstalledByTheHelperAndTheProgramAsksToQuitOnce) {
  FullArchive();
  Delta();
  Offer(true);
  EngineOptions o = Options();
  // The helper runs in this process; "the desktop exits" when it asks to
  // quit.
  o.helper = [this](const HelperRequest& r) {
    HelperPorts ports;
    ports.open_parent_wait = [this](int64_t) -> Result<ParentWait> {
      ParentWait w;
      // Stands for waiting on the desktop's exit: it blocks until quit has opened the latch and
      // ignores the time limit. The helper run thus cannot pass this point before the engine has
      // asked to quit.
      w.wait = [this](Duration) -> Status {
        quit_latch_.wait();
        return Ok();
      };
      w.close = [] {};
      return w;
    };
    // Reports success without starting anything, so no installed program is launched by the test.
    ports.relaunch = [](const HelperRequest&) { return Ok(); };
    ports.retry_pause = std::chrono::milliseconds(1);
    return RunHelperRequest(r, ports);
  };
  auto engine = std::make_unique<Engine>(std::move(o));
  Stage(*engine);
  // The feed offers both archives; this makes sure the delta was chosen, as the rest of the test
  // would also pass with the full one.
  ASSERT_TRUE(engine->staged()->is_delta);

  ASSERT_TRUE(engine->InstallUpdate(Context::Background()));
  UpdateState s = engine->Snapshot();
  EXPECT_EQ(s.status, "installing");
  EXPECT_TRUE(s.install_prepared);
  EXPECT_EQ(s.phase, "restarting");
  EXPECT_EQ(quits_.load(), 1);
  EXPECT_NE(Log().find("install prepared version=v1.1.0; requesting exit"), std::string::npos)
      << Log();
  // Handed over: nothing else may start.
  Status again = engine->InstallUpdate(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrBusy));

  engine.reset();  // waits for the helper run
  std::error_code ec;
  // Read after the engine is gone, because the helper switches the link at its own pace once quit
  // has been called.
  EXPECT_EQ(fs::read_symlink(root_ / "current", ec).string(), "versions/v1.1.0");
  EXPECT_EQ(*ReadFile(root_ / "current" / "Zolvex-linux" / "Zolvex"),
            RecordingProgram(Launch("v1.1.0")));
  EXPECT_EQ(quits_.load(), 1);
}

TEST_F(InstallTest, AQuitThatFailsKillsTheHelperAndMarksItsFolderAborted) {
  FullArchive();
  Offer(false);
  EngineOptions o = Options();
  quit_error_ = "no window";
  o.program_file = [this]() -> Result<fs::path> {
    // Confirms and then stays alive for 60 seconds. Gone gives up after 5, so finding the process
    // gone shows that it was killed and did not simply end.
    return HelperScript("printf 'ok\\n' > \"$work/prepared\"\nexec sleep 60\n");
  };
  std::string aborted_at_removal;
  o.remove_work_dir = [&](const fs::path& work) -> Status {
    auto text = ReadFile(work / kAbortedFile);
    aborted_at_removal = text ? *text : "<none>";
    return Fail("busy");  // kept, so the marker can be read afterwards
  };
  Engine engine(std::move(o));
  Stage(engine);

  Status st = engine.InstallUpdate(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no window");
  UpdateState s = engine.Snapshot();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "应用无法退出，已取消安装。");
  EXPECT_FALSE(s.install_prepared);
  EXPECT_TRUE(Gone(HelperPid()));
  EXPECT_EQ(aborted_at_removal, "aborted\n");
  auto folders = WorkFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(*ReadFile(folders[0] / kAbortedFile), "aborted\n");
  EXPECT_NE(Log().find("install quit failed: no window"), std::string::npos) << Log();
  // The installation was never touched.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(root_ / "current", ec).string(), "versions/v1.0.0");
}

TEST_F(InstallTest, ADataFolderInsideTheInstallRootIsRefusedBeforeAnyWorkFolder) {
  FullArchive();
  Offer(false);
  EngineOptions o = Options();
  // Options has already copied the old folder, so data_dir and staging_root are both set again
  // below. Changing data_ as well lets Log read from the new place.
  data_ = root_ / "data";
  fs::create_directories(data_);
  o.data_dir = data_.string();
  o.staging_root = (data_ / "cache" / "updates").string();
  Engine engine(std::move(o));
  Stage(engine);

  Status st = engine.InstallUpdate(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(engine.Snapshot().error, "数据目录与程序目录重叠，请先将数据移到独立目录。");
  EXPECT_TRUE(WorkFolders().empty());
}

TEST_F(InstallTest, AStagedArchiveChangedSinceItsDownloadIsRefusedAndItsFolderRemoved) {
  FullArchive();
  Offer(false);
  Engine engine(Options());
  Stage(engine);
  // One appended byte changes both size and hash. The temporary stream closes at the end of the
  // statement, so the byte is on disk before the install starts.
  std::ofstream(engine.staged()->archive, std::ios::app) << "!";

  Status st = engine.InstallUpdate(Context::Background());
  ASSERT_FALSE(st);
  UpdateState s = engine.Snapshot();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "更新文件损坏或被篡改。");
  // The phase stays at the step that failed, which tells the page where the install stopped.
  EXPECT_EQ(s.phase, "verifying");
  EXPECT_TRUE(WorkFolders().empty());
  EXPECT_EQ(quits_.load(), 0);
  // The download stays staged for another try.
  EXPECT_TRUE(engine.staged());
}

TEST_F(InstallTest, HelpersThatEndOrHangBeforeConfirmingFailAndLeaveNoFolder) {
  struct Case {
    const char* name;
    const char* body;
  };
  // The first helper ends at once; the second outlives the 500 ms limit set below. Both must end
  // the same way, and each pass uses a new engine on the same fixture.
  for (const Case& c : {Case{"exits without the marker", "exit 3\n"},
                        Case{"never confirms", "exec sleep 60\n"}}) {
    SCOPED_TRACE(c.name);
    FullArchive();
    Offer(false);
    EngineOptions o = Options();
    o.program_file = [this, body = std::string(c.body)]() -> Result<fs::path> {
      return HelperScript(body);
    };
    o.wait_prepared_timeout = std::chrono::milliseconds(500);
    Engine engine(std::move(o));
    Stage(engine);
    // Drops the id left by the previous pass, so HelperPid cannot return a process that is long
    // gone and let the check below pass by mistake.
    fs::remove(PidFile());

    Status st = engine.InstallUpdate(Context::Background());
    ASSERT_FALSE(st);
    UpdateState s = engine.Snapshot();
    EXPECT_EQ(s.status, "error");
    EXPECT_FALSE(s.error.empty());
    EXPECT_FALSE(s.install_prepared);
    // Quitting is asked for after the helper has confirmed, so a helper that never does leaves the
    // desktop running.
    EXPECT_EQ(quits_.load(), 0);
    EXPECT_TRUE(Gone(HelperPid()));
    EXPECT_TRUE(WorkFolders().empty());
    EXPECT_NE(Log().find("install preparation failed: "), std::string::npos) << Log();
  }
}

TEST_F(InstallTest, AHelperThatStopsWhileTheProgramStillRunsShowsAnError) {
  FullArchive();
  Offer(false);
  EngineOptions o = Options();
  o.program_file = [this]() -> Result<fs::path> {
    // Confirms, then gives up before the program exits.
    return HelperScript("printf 'ok\\n' > \"$work/prepared\"\nsleep 0.3\nexit 1\n");
  };
  Engine engine(std::move(o));
  Stage(engine);

  // Succeeds because the marker was there in time. The helper's exit 0.3 seconds later can reach
  // the page through the state alone, which the loop below polls.
  ASSERT_TRUE(engine.InstallUpdate(Context::Background()));
  EXPECT_EQ(quits_.load(), 1);
  UpdateState s;
  for (int i = 0; i < 1000; ++i) {
    s = engine.Snapshot();
    // Waits for both effects, as the new state and the folder's removal need not show at the same
    // moment. The limit is 1000 x 10 ms = 10 seconds, after which the checks below fail.
    if (s.status != "installing" && WorkFolders().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "应用未能退出或安装程序已停止，请重试更新。");
  EXPECT_FALSE(s.install_prepared);
  EXPECT_TRUE(WorkFolders().empty());
  EXPECT_NE(Log().find("install helper stopped: "), std::string::npos) << Log();
}

TEST_F(InstallTest, UnpackingCutShortShowsTheExtractingStageTimeout) {
  // Gives 20010 members: the program, nine bundle files and 20000 extras. Unpacking them has to
  // last long enough for a poll every 200 microseconds to catch the phase.
  FullArchive(20000);
  Offer(false);
  Engine engine(Options());
  Stage(engine);
  Context ctx = Context::Background().WithCancel();
  // Declared after engine and ctx, so it is joined before either is destroyed. The stop token ends
  // the loop when the install finishes without the phase ever being seen.
  std::jthread canceller([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (engine.Snapshot().phase == "extracting") {
        ctx.Cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  Status st = engine.InstallUpdate(ctx);
  canceller.request_stop();
  ASSERT_FALSE(st);
  UpdateState s = engine.Snapshot();
  EXPECT_EQ(s.error, "解压更新包超时，当前版本未被替换。请重试；再次失败时请导出诊断包。");
  EXPECT_EQ(s.phase, "extracting");
  EXPECT_TRUE(WorkFolders().empty());
  // Cancelling the context is reported just like a timeout, in the log as well as in the message.
  EXPECT_NE(Log().find("timeout=true"), std::string::npos) << Log();
}

// A clock whose sleeps pass at once and are recorded.
class RecordingClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Moves the clock instead of waiting: at 0 ms, a sleep until 100 ms records 100 and leaves the
  // time at 100. A context that is done returns false and records nothing, and a target in the
  // past never turns the clock back.
  bool SleepUntil(const Context& ctx, TimePoint until) const override {
    if (ctx.Done()) return false;
    std::lock_guard lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now_));
    if (until > now_) now_ = until;
    return true;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  // The overridden methods are const, so the lock, the time and the list must be mutable to be
  // changed from them.
  mutable std::mutex mu_;
  mutable TimePoint now_{};
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

TEST(StartCommandWithRetryTest, BusyProgramFilesAreRetriedWithGrowingWaitsUntilSixSeconds) {
  RecordingClock clock;
  int attempts = 0;
  auto busy = [&]() -> Result<pid_t> {
    ++attempts;
    // ETXTBSY is what exec reports for a program file still open for writing, a state that can
    // pass by itself, so trying again makes sense.
    return Fail(Error::FromErrno(ETXTBSY, "start"));
  };
  auto got = StartCommandWithRetry(Context::Background(), clock, busy, IsRetryableHelperStartError,
                                   std::chrono::seconds(6), std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(500));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().HasErrno(ETXTBSY));
  auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 4u);
  EXPECT_EQ(sleeps[0].count(), 100);
  EXPECT_EQ(sleeps[1].count(), 200);
  EXPECT_EQ(sleeps[2].count(), 400);
  std::chrono::milliseconds total{0};
  for (size_t i = 3; i < sleeps.size(); ++i) EXPECT_LE(sleeps[i].count(), 500);
  for (auto s : sleeps) total += s;
  // The waits fill the limit exactly. After 100 + 200 + 400 = 700 ms, 5300 remain at no more than
  // 500 each, for instance ten waits of 500 and a last one of 300.
  EXPECT_EQ(total.count(), 6000);
  // One attempt comes before the first wait and one after each wait, the last included.
  EXPECT_EQ(attempts, static_cast<int>(sleeps.size()) + 1);

  // A new clock starts with an empty list. ENOENT does not count as retryable, so the single
  // attempt is followed by no wait.
  RecordingClock once;
  attempts = 0;
  auto missing = [&]() -> Result<pid_t> {
    ++attempts;
    return Fail(Error::FromErrno(ENOENT, "start"));
  };
  EXPECT_FALSE(StartCommandWithRetry(Context::Background(), once, missing,
                                     IsRetryableHelperStartError, std::chrono::seconds(6),
                                     std::chrono::milliseconds(100), std::chrono::milliseconds(500)));
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(once.sleeps().empty());
}

TEST(PreparedMarkerTest, OnlyExactlyOkAndANewLineCounts) {
  TempDir dir;
  const fs::path marker = dir.path() / "prepared";
  EXPECT_FALSE(PreparedMarkerReady(marker));
  // The comparison is exact: "ok" without its new line is what a half-written marker could look
  // like, so it must not count as a confirmation.
  for (const auto& [text, ready] : std::vector<std::pair<std::string, bool>>{
           {"ok\n", true}, {"ok", false}, {"ok\n\n", false}, {"OK\n", false}, {"", false}}) {
    std::ofstream(marker, std::ios::trunc) << text;
    EXPECT_EQ(PreparedMarkerReady(marker), ready) << text;
  }
}

TEST(ElapsedTextTest, ReadsLikeADurationToTheMillisecond) {
  // 250400 microseconds are 250.4 ms; the part below a millisecond is not shown.
  EXPECT_EQ(ElapsedText(std::chrono::microseconds(250400)), "250ms");
  EXPECT_EQ(ElapsedText(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(ElapsedText(std::chrono::milliseconds(2000)), "2s");
  // 123004 ms are 2 x 60000 + 3004, so two minutes and 3.004 seconds. The zeros inside the
  // fraction stay, while trailing ones go, as in "1.5s" and "2s".
  EXPECT_EQ(ElapsedText(std::chrono::milliseconds(123004)), "2m3.004s");
}

}  // namespace
}  // namespace zolvex::desktopupdate
