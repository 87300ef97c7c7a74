/*
 * Runs the update helper and the clean-up against installations built on disk for each test, with
 * real files, locks and child processes. The checks read what a run leaves behind: the link
 * "current", the result record, the data folder's log and the version folders. Ports() removes
 * only the wait for the desktop and shortens the retry pause; single tests replace further ports
 * to step in at a chosen moment. The clean-up tests take a work folder, finished by a helper or
 * arranged by hand, and look at what a pass removes. The last test starts this same binary again
 * as a child that is killed at fail points.
 */
#include "system/desktopupdate/helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/kernel/fail_point.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/testing/child_process.h"
#include "system/desktopupdate/archive_rules.h"
#include "system/desktopupdate/cleanup.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/failed_update.h"
#include "system/desktopupdate/install_failure.h"
#include "system/desktopupdate/install_test_support.h"

namespace zolvex::desktopupdate {
namespace {

using testsupport::Installation;
using testsupport::kNewVersionText;
using testsupport::kOldVersionText;
using testsupport::PutFile;

// Waits (bounded) for a started program to leave its record.
std::string AwaitFile(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    if (auto text = ReadFile(p)) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "<none>";
}

// The desktop is gone already; the rest is real.
HelperPorts Ports() {
  HelperPorts p = DefaultHelperPorts();
  // Every id is accepted and the wait ends at once. That is why the tests can pass 1, a process
  // that does not exit, as the desktop's id.
  p.open_parent_wait = [](int64_t) -> Result<ParentWait> {
    return ParentWait{[](Duration) { return Ok(); }, [] {}};
  };
  // With up to 50 attempts per file operation, a failing one pauses about 50 ms in total, where
  // the default of 100 ms would take five seconds.
  p.retry_pause = std::chrono::milliseconds(1);
  return p;
}

json::object Record(const Installation& in) {
  auto text = ReadFile(in.work / kResultFile);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that has a result. After a missing or broken record the caller gets an empty object.
  EXPECT_TRUE(text);
  auto obj = ParseJsonObject(text ? *text : "{}");
  EXPECT_TRUE(obj);
  return obj ? *obj : json::object{};
}

TEST(UpdateHelper, TheFlagIsHonouredWhereverItStands) {
  EXPECT_FALSE(HandleHelperCommand({"Zolvex"}).handled);
  EXPECT_FALSE(HandleHelperCommand({"Zolvex", "--data-dir", "/w"}).handled);
  // The program's own name never counts, and a near miss is no flag.
  EXPECT_FALSE(HandleHelperCommand({"--zolvex-update-helper"}).handled);
  EXPECT_FALSE(HandleHelperCommand({"Zolvex", "--zolvex-update-helper=x"}).handled);

  // Two ways to lack a file: the flag is the last argument, or an empty argument follows it. Both
  // count as handled, so the program must not go on to start as the desktop.
  for (auto argv : {std::vector<std::string>{"Zolvex", "--data-dir", "/w", kUpdateHelperFlag},
                    std::vector<std::string>{"Zolvex", kUpdateHelperFlag, ""}}) {
    auto missing = HandleHelperCommand(argv);
    ASSERT_TRUE(missing.handled);
    ASSERT_FALSE(missing.status);
    EXPECT_EQ(missing.status.error().Text(),
              "step=write_request reason=invalid_request: 缺少更新请求文件");
  }
  testing::TempDir dir;
  // The flag's next argument is a path with no file behind it. Only the beginning of the message
  // is compared; the rest comes from the failed read.
  auto unreadable = HandleHelperCommand({"Zolvex", kUpdateHelperFlag, (dir / "none").string()});
  ASSERT_FALSE(unreadable.status);
  EXPECT_TRUE(unreadable.status.error().Text().starts_with(
      "step=write_request reason=file_not_found errno=2: 读取更新请求失败: "));
  // This file can be read but is cut off after its first brace, which gives the general "invalid
  // request" text and no errno.
  PutFile(dir / "bad.json", "{", 0600);
  auto bad = HandleHelperCommand({"Zolvex", kUpdateHelperFlag, (dir / "bad.json").string()});
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().Text(), "step=write_request reason=invalid_request: 更新请求无效");
}

// Each case spoils one thing in a request and installation that are otherwise good, so the refusal
// can be put down to that one change.
TEST(UpdateHelper, ARefusedRequestIsRecordedAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(HelperRequest&, Installation&)> change;
    const char* step;
    // Null where only the step is compared and the wording is left open.
    const char* error;
  };
  const Case cases[] = {
      {"schema", [](HelperRequest& r, Installation&) { r.schema = 2; }, "write_request",
       "更新请求版本不支持"},
      {"pid", [](HelperRequest& r, Installation&) { r.parent_pid = 0; }, "write_request",
       "更新请求缺少进程信息"},
      {"relative", [](HelperRequest& r, Installation&) { r.backup_path = "backup"; },
       "write_request", "更新路径无效"},
      {"others may write the payload",
       [](HelperRequest&, Installation& in) {
         ::chmod((in.work / "payload" / "Zolvex-linux" / "Zolvex").c_str(), 0777);
       },
       "write_request", "更新路径无效"},
      {"others may write the work folder",
       [](HelperRequest&, Installation& in) { ::chmod(in.work.c_str(), 0777); }, "write_request",
       "更新路径无效"},
      {"incomplete payload",
       [](HelperRequest&, Installation& in) {
         // The request itself stays valid here; it is the staged bundle that lacks a file, hence
         // the layout step in place of write_request.
         fs::remove(in.work / "payload" / "Zolvex-linux" / "cli" / "zolvex");
       },
       "validate_layout", nullptr},
      {"bundle name",
       [](HelperRequest& r, Installation& in) {
         // The last part of the target must be the bundle's own name, "Zolvex-linux".
         r.target_path = (in.root / "current" / "Zolvex").string();
       },
       "write_request", "当前应用包名称不支持自动更新"},
      {"no version", [](HelperRequest& r, Installation&) { r.version = "1.1"; }, "write_request",
       "更新请求无效"},
      {"no folder name", [](HelperRequest& r, Installation&) { r.program_version.clear(); },
       "write_request", "更新请求无效"},
      {"a folder name that climbs",
       [](HelperRequest& r, Installation&) { r.program_version = "../../x"; }, "write_request",
       "更新请求无效"},
      {"a hidden folder name",
       [](HelperRequest& r, Installation&) { r.program_version = ".current-1"; }, "write_request",
       "更新请求无效"},
      // The layout rules know no such platform.
      {"platform", [](HelperRequest& r, Installation&) { r.platform = "plan9"; }, "validate_layout",
       "当前系统不支持自动更新"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    HelperRequest r = in.Request(1);
    c.change(r, in);
    // The request takes the way through the JSON file. A cleared program_version is left out by
    // the writer and read back as empty, so the helper still meets the spoiled value.
    in.WriteRequest(r);
    Status st = RunHelperRequestFile(in.work / kRequestFile, Ports());
    ASSERT_FALSE(st);
    // Callers pick the step and reason out of this type, so a plain error would not do even with
    // the right text.
    ASSERT_NE(st.error().As<PrepError>(), nullptr);
    json::object rec = Record(in);
    EXPECT_EQ(StringValue(rec.if_contains("status")), "failed");
    EXPECT_EQ(StringValue(rec.if_contains("phase")), "validate");
    EXPECT_EQ(StringValue(rec.if_contains("failureStep")), c.step);
    if (c.error) {
      EXPECT_EQ(StringValue(rec.if_contains("error")), c.error);
    }
    // Neither the marker nor the link has changed: the refusal came before the helper told the
    // desktop to go ahead and before the switch.
    EXPECT_FALSE(fs::exists(in.work / kPreparedFile));
    EXPECT_EQ(in.Current(), "versions/1.0.0+test");
  }
}

TEST(UpdateHelper, ASuccessfulRunSwitchesAndStartsTheNewVersion) {
  Installation in;
  HelperRequest r = in.Request(1);
  in.WriteRequest(r);
  ASSERT_TRUE(RunHelperRequestFile(in.work / kRequestFile, Ports()));
  EXPECT_EQ(in.Current(), "versions/1.1.0+test");
  EXPECT_TRUE(fs::is_regular_file(in.root / "current" / "Zolvex-linux" / "Zolvex"));
  // The program runs detached, so its record may appear after the helper has returned; a plain
  // read here would race it.
  EXPECT_EQ(AwaitFile(in.Launch("v1.1.0")), "--data-dir=" + in.data.string() + "\n");
  EXPECT_EQ(*ReadFile(in.work / kPreparedFile), "ok\n");
  // Compared as a whole text: the empty failure fields and the zero error code must be missing,
  // and "restored" must be present although it is false.
  EXPECT_EQ(*ReadFile(in.work / kResultFile),
            "{\"status\":\"launched\",\"phase\":\"done\",\"backupPath\":\"" + r.backup_path +
                "\",\"restored\":false,\"launched\":true,\"parentExited\":true}");
  // The link text from before the switch, relative as it stood in "current", is what a restore
  // goes by.
  EXPECT_EQ(*ReadFile(in.work / "backup" / kPreviousFile), "versions/1.0.0+test\n");
  // Its lines in the data folder's log; no failure is kept.
  const std::string log = ReadFile(in.data / kUpdateLogFile).value_or("");
  EXPECT_NE(log.find(" install helper switched current=versions/1.1.0+test\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" install helper started version=v1.1.0\n"), std::string::npos) << log;
  EXPECT_FALSE(ReadFailedUpdate(in.data));
  // The old version stays until the clean-up; the record is owner-only.
  EXPECT_TRUE(fs::exists(in.root / "versions" / kOldVersionText / "Zolvex-linux" / "Zolvex"));
  // No umask can explain exact 0600 if the file were made wider, so the mode is read from the file
  // itself.
  struct stat st {};
  ASSERT_EQ(::stat((in.work / kResultFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A version folder already taken gets the next free name.
  Installation again;
  // An empty folder is enough to take the name "1.1.0+test"; the bundle then goes to
  // "1.1.0+test-2" and "current" must name that one.
  fs::create_directories(again.root / "versions" / kNewVersionText);
  HelperRequest r2 = again.Request(1);
  r2.data_dir.clear();
  ASSERT_TRUE(RunHelperRequest(r2, Ports()));
  EXPECT_EQ(again.Current(), "versions/1.1.0+test-2");
  // Without a data folder the program gets no argument.
  EXPECT_EQ(AwaitFile(again.Launch("v1.1.0")), "\n");
}

TEST(UpdateHelper, ASecondHelperMeetsTheLock) {
  Installation in;
  // flock belongs to the open file description, so a lock taken through a second open conflicts
  // even within one process. The test can therefore play the first helper itself.
  auto held = LockInstall(in.root / kInstallLockFile);
  ASSERT_TRUE(held);
  HelperRequest r = in.Request(1);
  Status st = RunHelperRequest(r, Ports());
  ASSERT_FALSE(st);
  // The errno's number is left out of the comparison. The record below holds the same failure
  // split up: the user's text, the step and the reason in separate keys.
  EXPECT_TRUE(st.error().Text().starts_with("step=stage reason=install_locked errno="));
  json::object rec = Record(in);
  EXPECT_EQ(StringValue(rec.if_contains("error")), "已有更新正在安装");
  EXPECT_EQ(StringValue(rec.if_contains("failureStep")), "stage");
  EXPECT_EQ(StringValue(rec.if_contains("failureReason")), "install_locked");
  (*held)();
  // Released, the lock file stays and is taken again.
  EXPECT_TRUE(fs::exists(in.root / kInstallLockFile));
  // The same request succeeds now, so the refused run left the staged payload and the work folder
  // fit for another try.
  EXPECT_TRUE(RunHelperRequest(r, Ports()));
}

// The marker is placed at two moments: before the helper starts, and while it waits for the
// desktop. Both times the old version must stay current.
TEST(UpdateHelper, AnAbortedInstallStopsBeforeTheSwitch) {
  {
    Installation in;
    PutFile(in.work / kAbortedFile, "aborted\n", 0600);
    Status st = RunHelperRequest(in.Request(1), Ports());
    ASSERT_FALSE(st);
    EXPECT_EQ(StringValue(Record(in).if_contains("error")), "更新准备已取消");
    EXPECT_FALSE(fs::exists(in.work / kPreparedFile));
    EXPECT_EQ(in.Current(), "versions/1.0.0+test");
  }
  Installation in;
  HelperPorts ports = Ports();
  // The desktop gives up while the helper waits for it.
  ports.open_parent_wait = [&](int64_t) -> Result<ParentWait> {
    return ParentWait{[&](Duration) {
                        // "prepared" has to be there before the wait begins, since the desktop
                        // relies on it to know that it may exit.
                        EXPECT_EQ(*ReadFile(in.work / kPreparedFile), "ok\n");
                        PutFile(in.work / kAbortedFile, "aborted\n", 0600);
                        // The wait itself succeeds, as if the desktop had left. Only a fresh look
                        // at the marker after the wait can stop the switch.
                        return Ok();
                      },
                      [] {}};
  };
  Status st = RunHelperRequest(in.Request(1), ports);
  ASSERT_FALSE(st);
  json::object rec = Record(in);
  EXPECT_EQ(StringValue(rec.if_contains("error")), "更新准备已取消");
  // Phase and step differ on purpose: the phase tells how far the helper had come, the step names
  // the failure.
  EXPECT_EQ(StringValue(rec.if_contains("phase")), "wait_parent");
  EXPECT_EQ(StringValue(rec.if_contains("failureStep")), "wait_prepared");
  EXPECT_EQ(in.Current(), "versions/1.0.0+test");
  // The payload is still in the work folder, so nothing had been moved into versions/.
  EXPECT_TRUE(fs::exists(in.work / "payload" / "Zolvex-linux" / "Zolvex"));
}

TEST(UpdateHelper, TheParentWaitIsReal) {
  Installation in;
  // The shell prints one line and becomes a cat that blocks on its input. Reading "up" proves the
  // process is running before its id is used.
  testing::ChildProcess desktop({"/bin/sh", "-c", "echo up; exec cat >/dev/null"});
  ASSERT_EQ(desktop.Line(), "up");
  HelperRequest r = in.Request(desktop.pid());
  // One second bounds the test, because the child outlives the wait and the time-out has to run
  // out in full.
  r.wait_timeout_sec = 1;
  HelperPorts ports = Ports();
  // Puts back the real wait that Ports() had replaced.
  ports.open_parent_wait = OpenParentExitWait;
  Status st = RunHelperRequest(r, ports);
  ASSERT_FALSE(st);
  EXPECT_EQ(StringValue(Record(in).if_contains("error")), "等待应用退出超时");
  EXPECT_EQ(in.Current(), "versions/1.0.0+test");

  // Once it has ended the wait returns at once.
  desktop.Kill();
  auto gone = OpenParentExitWait(desktop.pid());
  ASSERT_TRUE(gone);
  auto t0 = std::chrono::steady_clock::now();
  // The limit of 30 seconds against the five allowed below tells a wait that notices the exit from
  // one that just runs out of time.
  EXPECT_TRUE(gone->wait(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  gone->close();
  // Id 0 names no process to wait for and must be refused, not treated as one that has gone.
  EXPECT_FALSE(OpenParentExitWait(0));
}

TEST(UpdateHelper, AFailedStartRollsBackAndStartsTheOldVersion) {
  // The program file is there, but the kernel cannot find the interpreter its first line names and
  // exec fails with ENOENT. That is why the user's text further down speaks of a missing program.
  Installation in("#!/nonexistent/interpreter\n");
  HelperRequest r = in.Request(1);
  Status st = RunHelperRequest(r, Ports());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<PrepError>()->step, "start_helper");
  EXPECT_EQ(in.Current(), "versions/1.0.0+test");
  EXPECT_EQ(AwaitFile(in.Launch("v1.0.0")), "--data-dir=" + in.data.string() + "\n");
  json::object rec = Record(in);
  EXPECT_EQ(StringValue(rec.if_contains("status")), "rolled_back");
  EXPECT_EQ(StringValue(rec.if_contains("phase")), "launch");
  EXPECT_EQ(StringValue(rec.if_contains("failureStep")), "start_helper");
  // `restored` says the link was switched back, `launched` that a program was started afterwards;
  // a rollback can have the first without the second, so both are checked.
  EXPECT_TRUE(rec.at("restored").as_bool());
  // The old version was started again.
  EXPECT_TRUE(rec.at("launched").as_bool());
  // The old version's start is told why, in the user's words.
  auto kept = ReadFailedUpdate(in.data);
  ASSERT_TRUE(kept);
  EXPECT_EQ(FailedUpdateText(*kept),
            "更新到 v1.1.0 失败，已恢复原来的版本：新版本的程序缺失，无法启动");
  // A complete restore leaves the backup empty; the failed version is aside.
  EXPECT_FALSE(HasRecoveryBackup(in.work / "backup"));
  EXPECT_TRUE(fs::exists(in.root / "versions" / "1.1.0+test.zolvex-failed" / "Zolvex-linux"));
}

TEST(UpdateHelper, ANewVersionThatNeverGetsReadyIsSwitchedBack) {
  struct Case {
    const char* name;
    std::string program;  // the staged version's program; $1 names its pid file
    // 120 seconds where the program ends by itself, so that noticing the exit is what ends the
    // wait; 300 ms where the wait has to run out.
    Duration ready_wait;
    const char* reason;
    const char* error;
  };
  // Each script first writes its process id beside itself, in "$0.pid". An exit code is reported
  // as it is, 3 as 3; a signal is reported the shell's way as 128 plus its number, so signal 9
  // gives 137. `exec sleep` keeps the id, so the recorded process is the very one that has to be
  // ended.
  const Case cases[] = {
      {"exits at once", "#!/bin/sh\necho $$ > \"$0.pid\"\nexit 3\n", std::chrono::seconds(120),
       "failed", "新版本启动后未就绪即退出，退出码 3"},
      {"killed by a signal", "#!/bin/sh\necho $$ > \"$0.pid\"\nkill -9 $$\n",
       std::chrono::seconds(120), "failed", "新版本启动后未就绪即退出，退出码 137"},
      // It keeps running but never serves: it is ended, then switched back.
      {"stays silent", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n",
       std::chrono::milliseconds(300), "timeout", "新版本启动后未在限定时间内就绪"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in(c.program);
    HelperRequest r = in.Request(1);
    HelperPorts ports = Ports();
    ports.ready_wait = c.ready_wait;
    ports.ready_poll = std::chrono::milliseconds(10);
    // What the old version finds in its data folder when it starts again.
    std::optional<FailedUpdate> seen_at_restart;
    ports.relaunch = [&](const HelperRequest& req, const std::string& ready) {
      // Only the new version is given a marker path, so an empty one means the old version is
      // about to start. Reading before the real start shows the failure was saved by then, not
      // afterwards.
      if (ready.empty()) seen_at_restart = ReadFailedUpdate(in.data);
      return RelaunchTarget(req, ready);
    };
    // A marker left by an earlier run answers for nobody.
    PutFile(in.work / kReadyFile, "ok\n", 0600);
    // Accepting the marker just written would make this run succeed with the broken version in
    // place.
    Status st = RunHelperRequest(r, ports);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().As<PrepError>()->step, "start_helper");
    EXPECT_EQ(in.Current(), "versions/1.0.0+test");
    // The old version's own launch record proves the restart, independent of what the helper wrote
    // about it.
    EXPECT_EQ(AwaitFile(in.Launch("v1.0.0")), "--data-dir=" + in.data.string() + "\n");
    json::object rec = Record(in);
    EXPECT_EQ(StringValue(rec.if_contains("status")), "rolled_back");
    EXPECT_EQ(StringValue(rec.if_contains("phase")), "launch");
    EXPECT_EQ(StringValue(rec.if_contains("failureStep")), "start_helper");
    EXPECT_EQ(StringValue(rec.if_contains("failureReason")), c.reason);
    EXPECT_EQ(StringValue(rec.if_contains("error")), c.error);
    EXPECT_TRUE(rec.at("restored").as_bool());
    EXPECT_TRUE(rec.at("launched").as_bool());
    EXPECT_FALSE(HasRecoveryBackup(in.work / "backup"));
    // The data folder keeps the failure, written before the old version
    // started again, and the helper's lines, which outlive its work folder.
    ASSERT_TRUE(seen_at_restart);
    EXPECT_EQ(seen_at_restart->version, "v1.1.0");
    EXPECT_EQ(seen_at_restart->error, c.error);
    EXPECT_TRUE(seen_at_restart->restored);
    EXPECT_EQ(FailedUpdateText(*seen_at_restart),
              std::string("更新到 v1.1.0 失败，已恢复原来的版本：") + c.error);
    const std::string log = ReadFile(in.data / kUpdateLogFile).value_or("");
    // Each text is searched for on its own, so neither the order of the lines nor what else they
    // hold is judged.
    for (std::string line :
         {std::string("install helper prepared version=v1.1.0"),
          std::string("install helper switched current=versions/1.1.0+test"),
          std::string("install helper failed: step=start_helper reason=") + c.reason,
          std::string("install rolled back version=v1.1.0 restarted=true")}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // The new version ran, and nothing of it is left running.
    auto pid_text =
        ReadFile(in.root / "versions" / "1.1.0+test.zolvex-failed" / "Zolvex-linux" / "Zolvex.pid");
    ASSERT_TRUE(pid_text);
    // The id file lay inside the version folder and moved with it when the rollback renamed that
    // folder aside.
    const pid_t pid = static_cast<pid_t>(std::stol(*pid_text));
    // Signal 0 sends nothing and only asks whether the process exists. A zombie would still
    // answer, so ESRCH shows that the program has ended and was also collected.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(UpdateHelper, TheNewVersionIsGivenTheWorkFoldersReadyMarker) {
  Installation in;
  HelperRequest r = in.Request(1);
  std::vector<std::string> given;
  HelperPorts ports = Ports();
  // Notes the path and then starts the program for real, so the marker must be written by the
  // program for the run to succeed.
  ports.relaunch = [&](const HelperRequest& req, const std::string& ready) {
    given.push_back(ready);
    return RelaunchTarget(req, ready);
  };
  ASSERT_TRUE(RunHelperRequest(r, ports));
  // One start only: a second entry would mean a rollback had started the old version.
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0], (in.work / kReadyFile).string());
  // The helper takes the marker away once it has seen it, so it cannot answer for a later run.
  EXPECT_FALSE(fs::exists(in.work / kReadyFile));
  EXPECT_EQ(StringValue(Record(in).if_contains("status")), "launched");
}

TEST(UpdateHelper, TheProfileIsReclaimedAfterTheDesktopLeft) {
  Installation in;
  HelperRequest r = in.Request(1);
  r.web_view_profile_dir = (in.dir / "profile").string();
  HelperPorts ports = Ports();
  std::string seen;
  ports.reclaim_profile = [&](std::string_view dir, Duration wait, Duration reclaim) {
    // Copied, since the view need not outlive the call.
    seen = std::string(dir);
    EXPECT_EQ(wait, std::chrono::seconds(4));
    EXPECT_EQ(reclaim, std::chrono::seconds(2));
    return Fail(Error::New("still held"));  // the helper goes on regardless
  };
  ASSERT_TRUE(RunHelperRequest(r, ports));
  // Also guards against a skipped call: `seen` would still be empty and the failing port would
  // have proved nothing.
  EXPECT_EQ(seen, r.web_view_profile_dir);
}

// ---- clean-up ----

class CleanupTest : public ::testing::Test {
 protected:
  // An empty `data` stands for the installation's own data folder; one test passes another folder
  // to see it protected.
  Status Pass(const Installation& in, std::string data = "") {
    return CleanupCompletedUpdates(data.empty() ? in.data.string() : data, in.TargetOf());
  }
};

// A copy of a real program inside a version folder, started: a version a
// process runs from.
struct RunningFrom {
  // The comma expression makes the folder and copies the binary before the child is started from
  // it. A real binary is needed because /proc/<pid>/exe of a script names its interpreter, which
  // lies outside the version folder.
  explicit RunningFrom(const fs::path& version)
      : program(version / "Zolvex-linux" / "Zolvex"),
        child((fs::create_directories(program.parent_path()),
               fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing),
               std::vector<std::string>{program.string(), "600"})) {}
  // A sleep does not end when its input closes.
  ~RunningFrom() { child.Kill(); }
  // Until the child has reached its exec, the link still names the test binary, so callers poll
  // this. It is also false once the file is removed while running, as the link's text then ends in
  // " (deleted)".
  bool RunsFromIt() const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec) ==
           fs::canonical(program, ec);
  }
  // Must stay declared before `child`: members are built in declaration order, and the child's
  // initialiser uses this path.
  fs::path program;
  testing::ChildProcess child;
};

// After a completed update the versions follow setup's rule: the new one,
// the one it replaced, one a program runs from and one an unfinished
// update names stay; an older one goes, and so do the work folder and its
// backup.
TEST_F(CleanupTest, ACompletedUpdateKeepsTheVersionBeforeAndEveryVersionInUse) {
  Installation in;
  in.WriteRequest(in.Request(1));
  PutFile(in.work / kHelperLogFile, "log\n", 0600);
  // Shaped like the atomic writer's temporary file. The pass has to take it for the helper's own
  // leftover, not for a foreign file that would keep the folder.
  PutFile(in.work / ".result-abc123.tmp", "x", 0600);
  const fs::path versions = in.root / "versions";
  // Three older versions, each in a different position: nothing holds 0.9.0, a process will run
  // from 0.8.0, and another update's backup names 0.6.0.
  testsupport::LinuxBundle(versions / "0.9.0+test", "#!/bin/sh\n", "0.9.0+test");
  testsupport::LinuxBundle(versions / "0.8.0+test", "#!/bin/sh\n", "0.8.0+test");
  testsupport::LinuxBundle(versions / "0.6.0+test", "#!/bin/sh\n", "0.6.0+test");
  // Begins with ".", so it is no version folder name, and the pass has to leave it alone.
  fs::create_directories(versions / ".installing-abc123");
  RunningFrom running(versions / "0.8.0+test");
  // Waits up to about five seconds for the exec; a pass before it would not see the version in
  // use.
  for (int i = 0; i < 500 && !running.RunsFromIt(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running.RunsFromIt());
  // An update whose helper still holds its backup (it names 0.6.0+test).
  const fs::path other = in.root / ".zolvex-update-0002";
  PutFile(other / "backup" / kPreviousFile, "versions/0.6.0+test\n", 0600);
  // This counts running programs only. 0.6.0 is missing from the set and has to be kept for the
  // other reason, the backup that names it.
  EXPECT_EQ(VersionsInUse(versions), std::set<std::string>{"0.8.0+test"});

  ASSERT_TRUE(RunHelperRequestFile(in.work / kRequestFile, Ports()));
  // The ready marker of a helper stopped before it removed it.
  PutFile(in.work / kReadyFile, "ok\n", 0600);
  ASSERT_TRUE(Pass(in));
  EXPECT_FALSE(fs::exists(in.work));
  // This folder has a backup but no finished record, so it must outlast the pass along with the
  // version it points to.
  EXPECT_TRUE(fs::exists(other));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(versions)) left.insert(e.path().filename().string());
  // Only 0.9.0+test is gone.
  EXPECT_EQ(left, (std::set<std::string>{kNewVersionText, kOldVersionText, "0.8.0+test",
                                         "0.6.0+test", ".installing-abc123"}));
  EXPECT_TRUE(fs::exists(in.root / "current" / "Zolvex-linux" / "Zolvex"));
  // The program still runs from its folder, which is whole.
  EXPECT_TRUE(running.RunsFromIt());
  // Asking with a wait of zero gives no value while the child is still running.
  EXPECT_FALSE(running.child.WaitForEnd(std::chrono::milliseconds(0)).has_value());

  // Without a completed update to tell which version came before, a later
  // pass takes no version, not even one nothing runs from any more.
  running.child.Kill();
  // 0.8.0 is free now, but the first pass removed the work folder with its record of the switch,
  // so this one has nothing to go by.
  ASSERT_TRUE(Pass(in));
  EXPECT_TRUE(fs::exists(versions / "0.8.0+test"));
}

// A reclaimed rollback takes the versions moved aside with it, but not one
// a program still runs from.
TEST_F(CleanupTest, ARolledBackUpdateTakesTheFailedVersionsNothingRunsFrom) {
  Installation in;
  in.WriteRequest(in.Request(1));
  // The record of a finished rollback is written by hand; no helper runs in this test.
  RecoveryState s;
  s.status = "rolled_back";
  s.phase = "launch";
  s.backup_path = (in.work / "backup").string();
  PutFile(in.work / kResultFile, RecoveryStateJson(s), 0600);
  const fs::path versions = in.root / "versions";
  testsupport::LinuxBundle(versions / "1.1.0+test.zolvex-failed", "#!/bin/sh\n");
  // Creates its version folder itself. Its name carries the suffix of a version moved aside, so
  // only the running process sets it apart from 1.1.0.
  RunningFrom running(versions / "1.2.0+test.zolvex-failed");
  for (int i = 0; i < 500 && !running.RunsFromIt(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running.RunsFromIt());
  ASSERT_TRUE(Pass(in));
  EXPECT_FALSE(fs::exists(in.work));
  EXPECT_FALSE(fs::exists(versions / "1.1.0+test.zolvex-failed"));
  EXPECT_TRUE(fs::exists(versions / "1.2.0+test.zolvex-failed" / "Zolvex-linux" / "Zolvex"));
  // "current" was not switched in this test and still names the old version.
  EXPECT_TRUE(fs::exists(versions / kOldVersionText));
}

TEST_F(CleanupTest, OnlyFinishedFoldersOfThisInstallationGo) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> arrange;
    // Whether the work folder should be gone after one pass.
    bool removed;
  };
  // Writes a record with the given status; phase and backup path are the same in each case, so the
  // status and the folder's content decide.
  auto record = [](Installation& in, const std::string& status) {
    RecoveryState s;
    s.status = status;
    s.phase = "replace";
    s.backup_path = (in.work / "backup").string();
    PutFile(in.work / kResultFile, RecoveryStateJson(s), 0600);
  };
  const Case cases[] = {
      {"rolled back, empty backup",
       [&](Installation& in) {
         in.WriteRequest(in.Request(1));
         fs::create_directories(in.work / "backup");
         record(in, "rolled_back");
       },
       true},
      {"rolled back, backup still holds a file",
       [&](Installation& in) {
         in.WriteRequest(in.Request(1));
         // The same status as the case before, but the backup still names the version to go back
         // to, and removing it would lose that.
         PutFile(in.work / "backup" / kPreviousFile, "versions/1.0.0+test\n", 0600);
         record(in, "rolled_back");
       },
       false},
      {"still prepared (a helper that died)",
       [&](Installation& in) {
         in.WriteRequest(in.Request(1));
         record(in, "prepared");
       },
       false},
      {"aborted before its request, 8 bytes",
       [](Installation& in) { PutFile(in.work / kAbortedFile, "aborted\n", 0600); }, true},
      {"aborted of 65 bytes",
       [](Installation& in) { PutFile(in.work / kAbortedFile, std::string(65, 'a'), 0600); },
       false},
      {"a foreign file",
       [&](Installation& in) {
         in.WriteRequest(in.Request(1));
         record(in, "failed");
         PutFile(in.work / "notes.txt", "mine", 0600);
       },
       false},
      {"another installation's program",
       [&](Installation& in) {
         HelperRequest r = in.Request(1);
         // A complete and finished work folder whose request names a program under another root,
         // so it is not this installation's to remove.
         r.target_path = (in.dir / "other" / "current" / "Zolvex-linux").string();
         in.WriteRequest(r);
         record(in, "failed");
       },
       false},
      {"a record that is a link",
       [&](Installation& in) {
         in.WriteRequest(in.Request(1));
         record(in, "failed");
         // The record keeps its valid content and only its place changes, so the folder can stay
         // for no other reason than the link.
         fs::rename(in.work / kResultFile, in.dir / "elsewhere.json");
         fs::create_symlink(in.dir / "elsewhere.json", in.work / kResultFile);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    c.arrange(in);
    // Keeping a folder is no error: the pass succeeds in every case, and only the check below
    // tells the cases apart.
    ASSERT_TRUE(Pass(in));
    EXPECT_EQ(!fs::exists(in.work), c.removed);
    EXPECT_TRUE(fs::exists(in.root / "current" / "Zolvex-linux" / "Zolvex"));
  }
}

TEST_F(CleanupTest, NeverTheDataFolderNorThroughALink) {
  Installation in;
  PutFile(in.work / kAbortedFile, "aborted\n", 0600);
  // A payload link pointing at data outside must go as a link only.
  PutFile(in.dir / "keep" / "precious", "p", 0600);
  // The real payload has to go first, because the link takes its name.
  fs::remove_all(in.work / "payload");
  fs::create_directory_symlink(in.dir / "keep", in.work / "payload");
  // The data folder is given as a path below the work folder, which would otherwise be ready to go
  // because of its "aborted" marker.
  ASSERT_TRUE(Pass(in, (in.work / "inside").string()));
  EXPECT_TRUE(fs::exists(in.work));  // the data folder lies within it
  // With the usual data folder the same work folder goes, so it was the data folder that had kept
  // it.
  ASSERT_TRUE(Pass(in));
  EXPECT_FALSE(fs::exists(in.work));
  EXPECT_TRUE(fs::exists(in.dir / "keep" / "precious"));
}

TEST_F(CleanupTest, AHeldLockFailsAfterTheDeadline) {
  Installation in;
  auto held = LockInstall(in.root / kInstallLockFile);
  ASSERT_TRUE(held);
  EngineOptions o;
  o.data_dir = in.data.string();
  // Hands the engine this installation, so it does not look for the one the test binary runs from.
  o.locate = [&] { return Result<Target>(in.TargetOf()); };
  Engine engine(o);
  // The lock stays held throughout the call, so the clean-up cannot succeed and this limit is what
  // bounds the attempt.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  Status st = engine.CleanupAfterStartup(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("清理升级文件失败: ")) << st.error().Text();
  // The lock's identity has to survive the prefix put before its text, so that callers can tell a
  // busy install from a broken one.
  EXPECT_TRUE(st.error().Is(kErrInstallLocked));
  (*held)();
  // The same engine succeeds once the lock is free, so a failed clean-up can be tried again.
  EXPECT_TRUE(engine.CleanupAfterStartup(Context::Background()));
}

}  // namespace
}  // namespace zolvex::desktopupdate

namespace zolvex::desktopupdate {
namespace {

// Run only as the child of KillPointsLeaveACompleteVersion: the helper on
// the request its environment names, stopped dead at an armed point.
TEST(UpdateHelperChild, DISABLED_RunsTheRequestOfItsEnvironment) {
  // Without the variable the test fails here instead of running the helper on no request. The
  // helper's own result is dropped below, because the parent expects the process to be killed
  // first.
  const char* request = std::getenv("ZOLVEX_TEST_HELPER_REQUEST");
  ASSERT_NE(request, nullptr);
  (void)RunHelperRequestFile(request, Ports());
}

// The process dies at the fail point, so the helper runs in a child, and the parent then judges
// the files it left.
TEST(UpdateHelper, KillPointsLeaveACompleteVersion) {
  if (!FailPointsCompiledIn()) GTEST_SKIP() << "fail points are not compiled in";
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for the one written below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  struct Case {
    const char* point;
    const char* current;  // what "current" names after the kill
  };
  // The points lie before the move, between the move and the link's rename, and after the rename.
  // Until the link is renamed the old version stays current, even with the new bundle already in
  // versions/.
  for (const Case& c : {Case{"update.helper_prepared", "versions/1.0.0+test"},
                        Case{"update.helper_moved", "versions/1.0.0+test"},
                        Case{"update.helper_before_relaunch", "versions/1.1.0+test"}}) {
    SCOPED_TRACE(c.point);
    Installation in;
    in.WriteRequest(in.Request(1));
    testing::ChildProcess helper(
        {self, "--gtest_filter=UpdateHelperChild.*", "--gtest_also_run_disabled_tests"},
        // The child runs its one test whatever shard its parent is.
        {"GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0", std::string("ZOLVEX_FAIL_POINT=") + c.point,
         "ZOLVEX_TEST_HELPER_REQUEST=" + (in.work / kRequestFile).string()});
    // Any other ending, such as a normal exit, means the armed point was not reached and the
    // checks below would show nothing.
    EXPECT_EQ(helper.WaitForEnd(std::chrono::seconds(30)), SIGKILL);
    EXPECT_EQ(in.Current(), c.current);
    const fs::path bundle = in.root / "current" / "Zolvex-linux";
    // Checked through "current": the bundle it leads to must be complete, not merely present.
    EXPECT_TRUE(ValidateExtractedLayout(bundle.parent_path(), kLinuxPlatform));
    // No clean-up removes what "current" names, whatever the record says.
    ASSERT_TRUE(CleanupCompletedUpdates(in.data.string(), in.TargetOf()));
    EXPECT_TRUE(fs::is_regular_file(bundle / "Zolvex"));
    // Read again after the pass, which must not have touched the link either.
    EXPECT_EQ(in.Current(), c.current);
    EXPECT_TRUE(fs::exists(in.work));  // it still holds what a restore needs
  }
}

}  // namespace
}  // namespace zolvex::desktopupdate
