/*
 * Checks how install failures are classified and worded, from a single error up to what a stopped
 * helper left on disk. The first tests feed errors straight to the classifier and compare reason,
 * number, meta line and page text. The record tests share a fixture whose result file and log
 * start out missing, so each test writes just the evidence it needs before the wait error is
 * wrapped. Reasons, steps and Chinese texts are compared literally, so rewording one in the
 * classifier means changing it here too.
 */
#include "system/desktopupdate/install_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/kernel/app_error.h"
#include "base/kernel/context.h"
#include "base/testing/temp_dir.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/helper_files.h"

namespace zolvex::desktopupdate {
namespace {

// The number travels as a WindowsErrorCode detail instead of an errno, which is how a row can
// expect 225 to read as virus_blocked.
Error WithWindowsCode(uint32_t code) {
  return Error::WithDetail(WindowsErrorCode{code}, "windows error " + std::to_string(code));
}

TEST(InstallFailure, EachErrorHasItsReasonAndNumber) {
  struct Case {
    const char* name;
    Error error;
    const char* reason;
    // nullopt expects has_errno to be false, and the number is then not compared.
    std::optional<uint32_t> code;
  };
  // Two rows carry more than a bare error: "cancelled" must be recognised through a wrapping text,
  // and "locked" has both an errno and an identity, where the identity picks the reason and
  // EWOULDBLOCK still supplies the number.
  const Case cases[] = {
      {"missing file", Error::FromErrno(ENOENT, "open"), "file_not_found", ENOENT},
      {"denied", Error::FromErrno(EACCES, "open"), "permission_denied", EACCES},
      {"not permitted", Error::FromErrno(EPERM, "rename"), "permission_denied", EPERM},
      {"busy", Error::FromErrno(EBUSY, "rename"), "file_busy", EBUSY},
      {"text busy", Error::FromErrno(ETXTBSY, "open"), "file_busy", ETXTBSY},
      {"full", Error::FromErrno(ENOSPC, "write"), "disk_full", ENOSPC},
      {"quota", Error::FromErrno(EDQUOT, "write"), "disk_full", EDQUOT},
      {"read-only", Error::FromErrno(EROFS, "mkdir"), "read_only_fs", EROFS},
      {"other errno", Error::FromErrno(EIO, "read"), "os_error", EIO},
      {"cancelled", Error::Wrap("copy", kErrCanceled), "timeout", std::nullopt},
      {"deadline", kErrDeadlineExceeded, "timeout", std::nullopt},
      {"corrupted", kErrCorrupted, "verification_failed", std::nullopt},
      {"unsupported", kErrUnsupported, "unsupported", std::nullopt},
      {"locked",
       Error::WithIdentity(Error::FromErrno(EWOULDBLOCK, "已有更新正在安装"), kErrInstallLocked),
       "install_locked", EWOULDBLOCK},
      {"stored virus code", WithWindowsCode(225), "virus_blocked", 225},
      {"invalid archive", kErrInvalidArchive, "invalid_archive", std::nullopt},
      {"unclassified", Error::New("boom"), "failed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallClass got = ClassifyInstallFailure(c.error);
    EXPECT_EQ(got.reason.value, c.reason);
    EXPECT_EQ(got.has_errno, c.code.has_value());
    if (c.code) {
      EXPECT_EQ(got.error_number, *c.code);
    }
  }
  // No error gives an empty reason, unlike an unknown error, which gives "failed".
  EXPECT_TRUE(ClassifyInstallFailure(std::nullopt).reason.empty());
}

TEST(InstallFailure, MetaLineAndUserTextFollowTheStep) {
  Error virus = WrapPrepError(kStepCopyHelper, WithWindowsCode(225));
  EXPECT_EQ(virus.Text(), "step=copy_helper reason=virus_blocked errno=225: windows error 225");
  EXPECT_EQ(FormatInstallFailureMeta(virus), " step=copy_helper reason=virus_blocked errno=225");
  EXPECT_EQ(PublicInstallError(virus),
            "更新程序被安全软件拦截，请将 Zolvex 加入白名单后重新下载安装。");
  // The same missing file says different things at different steps.
  Error missing = Error::FromErrno(ENOENT, "open");
  EXPECT_EQ(PublicInstallError(WrapPrepError(kStepVerify, missing)),
            "更新文件缺失，可能被安全软件删除，请重新下载更新。");
  EXPECT_EQ(PublicInstallError(WrapPrepError(kStepStartHelper, missing)),
            "更新程序缺失，可能被安全软件隔离，请将 Zolvex 加入白名单后重新下载安装。");
  EXPECT_EQ(PublicInstallError(WrapPrepError(kStepStage, missing)),
            "更新所需文件缺失，请重新下载更新。");
  // Anything cancelled reads as a time-out, with or without a step.
  EXPECT_EQ(PublicInstallError(WrapPrepError(kStepExtract, Error::Wrap("copy", kErrCanceled))),
            "准备更新超时，请重试；当前版本未被替换。");
  // An error that never got a step still yields reason and number. The leading space lets the
  // result be appended directly to a log line.
  EXPECT_EQ(FormatInstallFailureMeta(Error::FromErrno(ENOSPC, "write")),
            " reason=disk_full errno=" + std::to_string(ENOSPC));
  EXPECT_EQ(FormatInstallFailureMeta(std::nullopt), "");
  // The page gets a general text even without an error, while the meta line stays empty.
  EXPECT_EQ(PublicInstallError(std::nullopt), "安装准备失败，已保留下载内容，请重试安装。");
}

TEST(InstallFailure, ExitCodesOutsideThirtyTwoBitsAreLeftOut) {
  PrepError p;
  p.step = kStepWaitPrepared;
  p.reason = "helper_exited";
  p.has_exit_code = true;
  // 4294967295 is 2^32 - 1, the largest code that is printed; one more drops the exitCode part and
  // keeps the rest of the line.
  p.exit_code = 4294967295;
  EXPECT_EQ(NewPrepError(p).Text(), "step=wait_prepared reason=helper_exited exitCode=4294967295");
  p.exit_code = 4294967296;
  EXPECT_EQ(NewPrepError(p).Text(), "step=wait_prepared reason=helper_exited");
  // Only the cause's text when nothing qualifies for the meta line.
  PrepError unlisted;
  // This step is none of the kStep names and the reason is empty, so the meta line is empty and
  // the ": " separator goes with it.
  unlisted.step = "elsewhere";
  unlisted.err = Error::New("x");
  EXPECT_EQ(NewPrepError(unlisted).Text(), "x");
}

class HelperRecordsTest : public ::testing::Test {
 protected:
  // Must stay declared before the two paths, whose initialisers use it.
  testing::TempDir dir_;
  std::filesystem::path record_ = dir_ / "result.json";
  std::filesystem::path log_ = dir_ / "helper.log";
  // Each call replaces the whole log, and the temporary stream closes at the end of the statement,
  // so the text is on disk before a reader opens it.
  void Log(const std::string& text) { std::ofstream(log_) << text; }
};

TEST_F(HelperRecordsTest, AHelperThatLeftNothingExited) {
  Error exited = NewHelperExitedError(NewChildExitError(1));
  auto got = WrapWaitPreparedError(exited, NewChildExitError(1), record_, log_);
  ASSERT_TRUE(got);
  const auto* p = got->As<PrepError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Meta().Format(), "step=wait_prepared reason=helper_exited exitCode=1");
  EXPECT_FALSE(p->timed_out);
  // A helper that stopped later has no step of its own.
  EXPECT_EQ(FormatHelperStoppedMeta(NewChildExitError(1), record_, log_),
            "reason=helper_exited exitCode=1");
  EXPECT_EQ(FormatHelperStoppedMeta(std::nullopt, record_, log_), "");
}

TEST_F(HelperRecordsTest, TheLastMetaLineOfTheLogDecides) {
  // The blank lines at the end must be passed over to reach the meta line.
  Log("starting\nstep=extract reason=disk_full: x\n\n");
  HelperRecordClass got = ClassifyHelperRecord(record_, log_);
  EXPECT_EQ(got.step, "extract");
  EXPECT_EQ(got.reason.value, "disk_full");

  // The last line has a step but no reason, so the reason comes from its words "Access is denied"
  // and the earlier disk_full is not carried over.
  Log("step=extract reason=disk_full: x\nstep=extract: Access is denied\n");
  got = ClassifyHelperRecord(record_, log_);
  EXPECT_EQ(got.step, "extract");
  EXPECT_EQ(got.reason.value, "permission_denied");

  // Only the end of a long log is read.
  Log("step=stage reason=disk_full: x\n" + std::string(5000, 'a') + "\n");
  // The filler is 5001 bytes with its newline, more than the 4096 that are read, so the stage line
  // falls outside the tail.
  EXPECT_TRUE(ClassifyHelperRecord(record_, log_).step.empty());
}

TEST_F(HelperRecordsTest, ATimedOutWaitFollowsTheRecordsReason) {
  RecoveryState s;
  s.status = "failed";
  s.phase = "replace";
  // The failure step differs from the phase on purpose: the meta line below must show "stage", not
  // "replace".
  s.failure_step = "stage";
  s.failure_reason = "sharing_violation";
  s.error_code = 32;
  ASSERT_TRUE(WriteAtomicFile(record_, RecoveryStateJson(s)));
  auto got = WrapWaitPreparedError(kErrPrepareTimeout, std::nullopt, record_, log_);
  ASSERT_TRUE(got);
  // The time-out survives as a flag while the wait's own error is no longer the cause, so the page
  // text follows sharing_violation.
  EXPECT_TRUE(IsPreparationTimedOut(*got));
  EXPECT_FALSE(got->Is(kErrPrepareTimeout));
  EXPECT_EQ(PublicInstallError(got),
            "更新文件正被安全软件或其他程序占用，请稍后重试或关闭占用程序后再更新。");
  EXPECT_EQ(FormatInstallFailureMeta(got), " step=stage reason=sharing_violation errno=32");

  // With nothing left behind it stays the wait's own time-out.
  std::filesystem::remove(record_);
  got = WrapWaitPreparedError(kErrPrepareTimeout, std::nullopt, record_, log_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Is(kErrPrepareTimeout));
  EXPECT_EQ(got->As<PrepError>()->step, "wait_prepared");
  EXPECT_EQ(PublicInstallError(got), "准备更新超时，请重试；当前版本未被替换。");
}

}  // namespace
}  // namespace zolvex::desktopupdate
