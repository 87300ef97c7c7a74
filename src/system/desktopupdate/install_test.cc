// The install hand-over of a downloaded update against a temporary install
// root: a delta installed through the helper run in process, and helpers
// started as real processes (small scripts standing in for the program
// copy) that confirm, fail, hang or stop while the desktop still runs.
#include "system/desktopupdate/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <latch>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/helper.h"
#include "system/desktopupdate/helper_files.h"
#include "system/desktopupdate/install_flow_test_support.h"

namespace zolvex::desktopupdate {
namespace {

using testing::TempDir;
using testsupport::RecordingProgram;

// Takes an Engine from a staged download through InstallUpdate and checks what each outcome leaves
// behind: the `current` link, the work folders, the snapshot and the count of quit requests. The
// flow tests share one order: build the archives, Offer, take Options() and adjust them, move them
// into an Engine, Stage, then install. Options no longer reach the engine once moved, so each
// override comes before its construction. The last three tests need no engine and check the start
// retry, the marker text and the duration text by themselves.
class InstallTest : public testsupport::InstallFlowFixture {};

TEST_F(InstallTest, ADeltaIsInstalledByTheHelperAndTheProgramAsksToQuitOnce) {
  FullArchive();
  Delta();
  Offer(true);
  EngineOptions o = Options();
  o.helper = HelperUntilQuit();
  // Held by pointer so the test can end the engine halfway with reset(). The link and the new
  // program are read after that, once the helper has finished its work.
  auto engine = std::make_unique<Engine>(std::move(o));
  Stage(*engine);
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
  // The link text is relative and carries the program's own version text, 1.1.0+test, not the
  // offered name v1.1.0. With an error code passed, a missing link reads as an empty path and
  // fails the comparison instead of throwing.
  EXPECT_EQ(fs::read_symlink(root_ / "current", ec).string(), "versions/1.1.0+test");
  // The program put together from the delta must equal the full one byte for byte.
  EXPECT_EQ(*ReadFile(root_ / "current" / "Zolvex-linux" / "Zolvex"),
            RecordingProgram(Launch("v1.1.0")));
  // Counted again at the end, so neither the refused second install nor the helper's finish may
  // have added a quit request.
  EXPECT_EQ(quits_.load(), 1);
}

// The new version's folder is named by what its own `zolvex version` says,
// as setup names its installs.
TEST_F(InstallTest, TheNewVersionsFolderIsNamedByWhatItsProgramSays) {
  // Set before the archive is built, so the packaged program says it. The folder expected below
  // takes the part after the plus sign from here.
  version_text_ = "1.1.0+0123abcd";
  FullArchive();
  Offer(false);
  EngineOptions o = Options();
  o.helper = HelperUntilQuit();
  auto engine = std::make_unique<Engine>(std::move(o));
  Stage(*engine);
  ASSERT_TRUE(engine->InstallUpdate(Context::Background()));
  engine.reset();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(root_ / "current", ec).string(), "versions/1.1.0+0123abcd");
  EXPECT_TRUE(fs::exists(root_ / "versions" / "1.1.0+0123abcd" / "Zolvex-linux" / "cli"));
}

// A package whose command-line program gives no usable name is damaged:
// the install stops before anything is touched and the download goes.
TEST_F(InstallTest, APackageWhoseProgramGivesNoUsableNameIsRefused) {
  // In order: a name that climbs out of the versions folder, a name with a leading dot, an empty
  // line, a name that is fine in the other tests but comes with exit status 1, and a file that
  // cannot run as a script. The fourth shows that the exit status counts even when the printed
  // text is usable.
  const std::string cases[] = {
      "#!/bin/sh\necho '../../elsewhere'\n",
      "#!/bin/sh\necho '.current-x'\n",
      "#!/bin/sh\necho\n",
      "#!/bin/sh\necho 1.1.0+test\nexit 1\n",
      "not a program\n",
  };
  for (const std::string& cli : cases) {
    SCOPED_TRACE(cli);
    cli_program_ = cli;
    FullArchive();
    Offer(false);
    EngineOptions o = Options();
    o.helper = HelperUntilQuit();
    Engine engine(std::move(o));
    Stage(engine);
    Status st = engine.InstallUpdate(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(engine.Snapshot().error, "更新包格式无效");
    EXPECT_FALSE(engine.staged());
    EXPECT_TRUE(WorkFolders().empty());
    EXPECT_EQ(quits_.load(), 0);
    std::error_code ec;
    // The old link still stands after each refusal, so the installed version remains the one that
    // starts.
    EXPECT_EQ(fs::read_symlink(root_ / "current", ec).string(), "versions/1.0.0+test");
  }
}

// A package whose programs say the installed version would be a second
// copy of it: nothing is installed, the program does not quit, the
// download goes and neither this engine nor the next start offers that
// version again.
TEST_F(InstallTest, APackageOfTheInstalledVersionIsRefusedAndNotOfferedAgain) {
  // The packaged program now says 1.0.0+test, the very folder that `current` names, although the
  // offer still calls itself v1.1.0.
  version_text_ = testsupport::kOldVersionText;
  FullArchive();
  Delta();
  for (bool delta : {false, true}) {
    SCOPED_TRACE(delta ? "delta" : "full");
    // The first round leaves a record of the failed version in the data folder. Kept, it would
    // make the second round's engine treat v1.1.0 as already failed, and there would be nothing to
    // stage.
    fs::remove(data_ / kFailedUpdateFile);
    Offer(delta);
    EngineOptions o = Options();
    o.helper = HelperUntilQuit();
    Engine engine(std::move(o));
    Stage(engine);
    Status st = engine.InstallUpdate(Context::Background());
    ASSERT_FALSE(st);
    const std::string said = "更新包中的程序与已安装的版本相同，未安装";
    EXPECT_EQ(st.error().Text(), said);
    EXPECT_EQ(engine.Snapshot().status, "error");
    EXPECT_EQ(engine.Snapshot().error, said);
    EXPECT_FALSE(engine.staged());
    EXPECT_TRUE(WorkFolders().empty());
    EXPECT_EQ(quits_.load(), 0);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(root_ / "current", ec).string(), "versions/1.0.0+test");
    // Listing the whole folder also catches a half-made or temporary entry that a check of the
    // link alone would miss.
    std::vector<std::string> versions;
    for (const auto& e : fs::directory_iterator(root_ / "versions")) {
      versions.push_back(e.path().filename().string());
    }
    EXPECT_EQ(versions, std::vector<std::string>{"1.0.0+test"});

    // The install reports the bare reason; a later check puts the failed version in front of it.
    // Both texts must stay in step with the messages in the engine.
    const std::string failed = "更新到 v1.1.0 失败：" + said;
    OperationResult again = engine.CheckForUpdate(Context::Background());
    EXPECT_EQ(again.state.status, "error");
    EXPECT_EQ(again.state.error, failed);
    EXPECT_TRUE(again.state.latest_version.empty());
    // A new engine has no memory of the first one, so the failure it shows must come from what was
    // left on disk.
    Engine restarted(Options());
    EXPECT_EQ(restarted.Snapshot().error, failed);
    EXPECT_EQ(restarted.CheckForUpdate(Context::Background()).state.error, failed);
    EXPECT_FALSE(restarted.DownloadUpdate(Context::Background()).state.status == "ready");
  }
}

TEST_F(InstallTest, AQuitThatFailsKillsTheHelperAndMarksItsFolderAborted) {
  FullArchive();
  Offer(false);
  EngineOptions o = Options();
  quit_error_ = "no window";
  // The script confirms first, so the engine gets as far as asking for the quit. `exec` keeps the
  // process id, so the sleep itself is the helper process and no child of the shell is left over
  // when it is killed.
  o.program_file = [this]() -> Result<fs::path> {
    return HelperScript("printf 'ok\\n' > \"$work/prepared\"\nexec sleep 60\n");
  };
  // Declared ahead of the engine, because the callback below holds a reference to it and the
  // engine must be gone first.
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
  // The caller gets the raw cause, while the snapshot below carries the sentence meant for the
  // user.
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
  EXPECT_EQ(fs::read_symlink(root_ / "current", ec).string(), "versions/1.0.0+test");
}

TEST_F(InstallTest, ADataFolderInsideTheInstallRootIsRefusedBeforeAnyWorkFolder) {
  FullArchive();
  Offer(false);
  EngineOptions o = Options();
  // The options were taken before data_ moved, so both paths are set again by hand. The staged
  // download then lies inside the install root too.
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
  // One more byte changes both size and hash. The unnamed stream closes at the end of the
  // statement, so the byte is in the file before the install reads it.
  std::ofstream(engine.staged()->archive, std::ios::app) << "!";

  Status st = engine.InstallUpdate(Context::Background());
  ASSERT_FALSE(st);
  UpdateState s = engine.Snapshot();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "更新文件损坏或被篡改。");
  // The phase stays where the install stopped: nothing was unpacked from the changed file.
  EXPECT_EQ(s.phase, "verifying");
  EXPECT_TRUE(WorkFolders().empty());
  EXPECT_EQ(quits_.load(), 0);
  // The download stays staged for another try.
  EXPECT_TRUE(engine.staged());
}

TEST_F(InstallTest, ASignedPackageHoldingALinkIsDamagedAndItsDownloadGoes) {
  FullArchive(0, true);
  Offer(false);
  Engine engine(Options());
  Stage(engine);
  // Copied now, because the staged record is gone after the failure and the path is still needed
  // below.
  const fs::path archive = engine.staged()->archive;
  ASSERT_TRUE(fs::exists(archive));

  Status st = engine.InstallUpdate(Context::Background());
  ASSERT_FALSE(st);
  UpdateState s = engine.Snapshot();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "更新包格式无效");
  // One stage further than a changed archive gets: the bytes match what was offered, and it is
  // their content that is refused.
  EXPECT_EQ(s.phase, "extracting");
  EXPECT_NE(Log().find("reason=invalid_archive"), std::string::npos) << Log();
  EXPECT_TRUE(WorkFolders().empty());
  EXPECT_EQ(quits_.load(), 0);
  // Nothing of the hostile download is kept for another try.
  EXPECT_FALSE(engine.staged());
  EXPECT_FALSE(fs::exists(archive.parent_path()));
  // With the download gone, a second try ends at the not-staged error instead of unpacking the
  // same package again.
  EXPECT_EQ(engine.InstallUpdate(Context::Background()).error().Text(), kErrNotStaged.Text());
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(root_ / "current", ec).string(), "versions/1.0.0+test");
}

TEST_F(InstallTest, HelpersThatEndOrHangBeforeConfirmingFailAndLeaveNoFolder) {
  struct Case {
    const char* name;
    const char* body;
  };
  for (const Case& c :
       {Case{"exits without the marker", "exit 3\n"}, Case{"never confirms", "exec sleep 60\n"}}) {
    SCOPED_TRACE(c.name);
    FullArchive();
    Offer(false);
    EngineOptions o = Options();
    // The body is copied into the callback as a string, so it does not depend on the loop's
    // variable.
    o.program_file = [this, body = std::string(c.body)]() -> Result<fs::path> {
      return HelperScript(body);
    };
    // Bounds the second case, whose script sleeps far longer than the half second allowed for the
    // marker. The first case ends by itself.
    o.wait_prepared_timeout = std::chrono::milliseconds(500);
    Engine engine(std::move(o));
    Stage(engine);
    // Clears the earlier round's file, so HelperPid() cannot answer with a process that ended long
    // ago.
    fs::remove(PidFile());

    Status st = engine.InstallUpdate(Context::Background());
    ASSERT_FALSE(st);
    UpdateState s = engine.Snapshot();
    EXPECT_EQ(s.status, "error");
    EXPECT_FALSE(s.error.empty());
    EXPECT_FALSE(s.install_prepared);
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

  ASSERT_TRUE(engine.InstallUpdate(Context::Background()));
  EXPECT_EQ(quits_.load(), 1);
  UpdateState s;
  // The helper's end is noticed after InstallUpdate has returned, so the test polls, for 1000
  // rounds of 10 ms or about ten seconds. It waits for both the state and the empty folder list,
  // since the two need not change at the same moment.
  for (int i = 0; i < 1000; ++i) {
    s = engine.Snapshot();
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
  FullArchive(20000);
  Offer(false);
  Engine engine(Options());
  Stage(engine);
  Context ctx = Context::Background().WithCancel();
  // Cancels from a second thread once the phase is seen; the short pause keeps it from missing a
  // brief stage. Being declared after the engine and the context, the thread is joined before
  // either is destroyed, even when an assertion returns early.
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
  // A cancelled context is reported as a timeout of the stage it interrupted, and the text assures
  // the user that the current version was not replaced.
  EXPECT_EQ(s.error, "解压更新包超时，当前版本未被替换。请重试；再次失败时请导出诊断包。");
  EXPECT_EQ(s.phase, "extracting");
  EXPECT_TRUE(WorkFolders().empty());
  EXPECT_NE(Log().find("timeout=true"), std::string::npos) << Log();
}

// A clock whose sleeps pass at once and are recorded.
class RecordingClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Moves time forward to `until` instead of waiting and notes the length asked for. A finished
  // context returns false and leaves no record, and a moment already past is recorded without
  // turning the clock back.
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
  // Mutable because the overridden methods are const yet advance the time; the mutex guards both
  // fields below.
  mutable std::mutex mu_;
  mutable TimePoint now_{};
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

TEST(StartCommandWithRetryTest, BusyProgramFilesAreRetriedWithGrowingWaitsUntilSixSeconds) {
  RecordingClock clock;
  int attempts = 0;
  // ETXTBSY is what Linux gives for starting a program file that is still open for writing, a
  // state that may pass, so a retry makes sense.
  auto busy = [&]() -> Result<pid_t> {
    ++attempts;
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
  // Later waits have just an upper bound, because the last may be cut to fit the total. A run that
  // fits is 100 + 200 + 400, ten waits of 500 and one of 300: 6000 ms in 14 sleeps.
  for (size_t i = 3; i < sleeps.size(); ++i) EXPECT_LE(sleeps[i].count(), 500);
  for (auto s : sleeps) total += s;
  EXPECT_EQ(total.count(), 6000);
  // One attempt comes before the first sleep and one after each, so 14 sleeps would mean 15
  // attempts.
  EXPECT_EQ(attempts, static_cast<int>(sleeps.size()) + 1);

  RecordingClock once;
  attempts = 0;
  // A missing file will not appear by waiting, so this error must end the call after one attempt
  // with no sleep.
  auto missing = [&]() -> Result<pid_t> {
    ++attempts;
    return Fail(Error::FromErrno(ENOENT, "start"));
  };
  EXPECT_FALSE(StartCommandWithRetry(
      Context::Background(), once, missing, IsRetryableHelperStartError, std::chrono::seconds(6),
      std::chrono::milliseconds(100), std::chrono::milliseconds(500)));
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(once.sleeps().empty());
}

TEST(PreparedMarkerTest, OnlyExactlyOkAndANewLineCounts) {
  TempDir dir;
  const fs::path marker = dir.path() / "prepared";
  EXPECT_FALSE(PreparedMarkerReady(marker));
  // The new line serves as the end mark: a reader that catches the file half written sees "ok" and
  // must keep waiting.
  for (const auto& [text, ready] : std::vector<std::pair<std::string, bool>>{
           {"ok\n", true}, {"ok", false}, {"ok\n\n", false}, {"OK\n", false}, {"", false}}) {
    std::ofstream(marker, std::ios::trunc) << text;
    EXPECT_EQ(PreparedMarkerReady(marker), ready) << text;
  }
}

TEST(ElapsedTextTest, ReadsLikeADurationToTheMillisecond) {
  // The part below a millisecond is dropped: 250400 microseconds read as 250ms.
  EXPECT_EQ(ElapsedText(std::chrono::microseconds(250400)), "250ms");
  EXPECT_EQ(ElapsedText(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(ElapsedText(std::chrono::milliseconds(2000)), "2s");
  // 123004 ms are 2 minutes and 3.004 seconds. Zeros inside the fraction stay, while trailing ones
  // go, as in "1.5s" and "2s" above.
  EXPECT_EQ(ElapsedText(std::chrono::milliseconds(123004)), "2m3.004s");
}

}  // namespace
}  // namespace zolvex::desktopupdate
