/*
 * Checks the updater's failure words with tables of input and expected output, from the word lists
 * through formatting, parsing and sanitising of meta lines to the classifiers of text, Windows
 * error numbers and error chains. Whole metas and reasons are compared with ==, so a wrong
 * presence flag fails a row just as a wrong word does. Where the parser and the prefix sanitiser
 * treat similar input differently, as with a leading space, each has its own row. The tests share
 * no state and can run in any order.
 */
#include "system/updater/failure_meta.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/kernel/app_error.h"

namespace zolvex::updater {
namespace {

// Matching is exact: a capital letter, a trailing space or an empty string makes a word invalid.
// UpdateFailureReason takes any text when built, so the bad reasons below are held without
// complaint and only Valid() turns them down.
TEST(UpdateFailureTest, StepsAndReasonsAreExactWords) {
  for (const char* step : {"stage", "verify", "extract", "validate_layout", "write_request",
                           "copy_helper", "start_helper", "wait_prepared"}) {
    EXPECT_TRUE(IsValidUpdateStep(step)) << step;
  }
  for (const char* reason : {"invalid_archive",   "verification_failed",
                             "timeout",           "disk_full",
                             "permission_denied", "sharing_violation",
                             "lock_violation",    "file_not_found",
                             "file_busy",         "read_only_fs",
                             "virus_blocked",     "elevation_required",
                             "policy_blocked",    "install_locked",
                             "invalid_request",   "helper_exited",
                             "data_dir_overlap",  "unsupported",
                             "connection_reset",  "connection_refused",
                             "os_error",          "failed"}) {
    EXPECT_TRUE(UpdateFailureReason(reason).Valid()) << reason;
  }
  for (const char* bad : {"", "Stage", "unpack", "stage "}) EXPECT_FALSE(IsValidUpdateStep(bad));
  for (const char* bad : {"", "Timeout", "bogus", "disk_full "}) {
    EXPECT_FALSE(UpdateFailureReason(bad).Valid()) << bad;
  }
}

// A bad field is left out while the good ones still print: "bogus" with error number 0 gives
// "errno=0", because has_errno decides and not the value. Exit codes run from -2147483648 to
// 4294967295; the rows with 4294967296 and -2147483649 lie one step outside and print nothing.
TEST(UpdateFailureTest, FormatKeepsQualifyingFieldsInFixedOrder) {
  struct Case {
    // The braces below fill this in declaration order: step, reason, error number, has_errno, exit
    // code, has_exit_code. Reordering the struct's fields would change what the rows mean.
    UpdateFailureMeta meta;
    const char* line;
  } cases[] = {
      {{"extract", "disk_full", 112, true, 1, true},
       "step=extract reason=disk_full errno=112 exitCode=1"},
      {{"extract", "disk_full", 112, true, 0, false}, "step=extract reason=disk_full errno=112"},
      {{"unpack", "", 0, false, 0, false}, ""},
      {{"", "bogus", 0, true, 0, false}, "errno=0"},
      {{"", "", 0, false, 4294967296LL, true}, ""},
      {{"", "", 0, false, 4294967295LL, true}, "exitCode=4294967295"},
      {{"", "", 0, false, -1, true}, "exitCode=-1"},
      {{"", "", 0, false, -2147483649LL, true}, ""},
      {{"", "timeout", 4294967295u, true, 0, false}, "reason=timeout errno=4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.meta.Format(), c.line);
}

// A rejected value does not use up its key: "exitCode=4294967296 exitCode=7" skips the number that
// is out of range and takes 7, whereas "step=verify step=extract" stays with verify. Error numbers
// are plain digits, exit codes may carry a "-", and a lone "-" is no number. Keys are
// case-sensitive, so "Step=stage" yields nothing.
TEST(UpdateFailureTest, ParseTakesFirstAcceptableValueOfEachKey) {
  struct Case {
    const char* line;
    std::optional<UpdateFailureMeta> want;
  } cases[] = {
      {"", std::nullopt},
      {"reason=bogus reason=timeout", UpdateFailureMeta{"", "timeout"}},
      {"step=verify step=extract", UpdateFailureMeta{"verify", ""}},
      {"errno=-5", std::nullopt},
      {"errno=4294967296", std::nullopt},
      {"errno=+5", std::nullopt},
      {"errno=0", UpdateFailureMeta{"", "", 0, true}},
      {"errno=x errno=32", UpdateFailureMeta{"", "", 32, true}},
      {"exitCode=+3", std::nullopt},
      {"exitCode=-", std::nullopt},
      {"exitCode=-2147483648", UpdateFailureMeta{"", "", 0, false, -2147483648LL, true}},
      {"exitCode=4294967296 exitCode=7", UpdateFailureMeta{"", "", 0, false, 7, true}},
      {"Step=stage", std::nullopt},
      {"step= reason step==verify", std::nullopt},
      // Runs of spaces give empty tokens; a tab is part of a token.
      {"  step=stage   reason=timeout\t", UpdateFailureMeta{"stage", ""}},
      {"step=copy_helper errno=5 reason=disk_full exitCode=-3",
       UpdateFailureMeta{"copy_helper", "disk_full", 5, true, -3, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUpdateFailureMeta(c.line), c.want) << c.line;
}

// The first sanitiser picks known fields out of the whole text and puts them in order. The prefix
// one cuts at the first ": " and wants a step or reason as the very first token, so "errno=5
// reason=..." gives nothing although both fields are good, and so does a leading space, which
// makes the first token empty. In "reason=timeout C:\Users\me: x" a backslash follows the drive's
// colon, so the cut comes later and the path goes as an unknown token.
TEST(UpdateFailureTest, SanitizersPassOnlyTheMetaLine) {
  EXPECT_EQ(SanitizeUpdateFailureMeta("reason=timeout extra=1 step=verify"),
            "step=verify reason=timeout");
  EXPECT_EQ(SanitizeUpdateFailureMeta("C:\\Users\\li\\AppData failed"), "");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"step=copy_helper errno=5: open C:\\Users\\王小明\\AppData\\Local\\Zolvex\\helper.exe: "
       "Access is denied.",
       "step=copy_helper errno=5"},
      {"errno=5 reason=permission_denied: Access is denied.", ""},
      {"reason=timeout step=wait_prepared", "step=wait_prepared reason=timeout"},
      {"reason=timeout C:\\Users\\me: x", "reason=timeout"},
      {"open C:\\Users\\me\\step=stage: failed", ""},
      {" step=stage: failed", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeUpdateFailurePrefix(c.text), c.want) << c.text;
}

// The rows pin the order of the rules as well as their phrases. The first two texts share an
// ending and differ only in their subject, which decides between unsupported and invalid_request.
TEST(UpdateFailureTest, ClassifyTextByFirstMatchingRule) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"当前系统不支持自动更新", "unsupported"},
      {"该版本不支持自动更新", "invalid_request"},
      {"There is not enough space on the disk.", "disk_full"},
      {"write C:\\x: Access is denied.", "permission_denied"},
      {"   ", ""},
      {"", ""},
      {"something odd happened", ""},
      {"The process cannot access the file because it is being used by another process.",
       "sharing_violation"},
      {"The process cannot access the file because another process has locked a portion of the "
       "file.",
       "lock_violation"},
      {"Operation did not complete successfully because the file contains a virus",
       "virus_blocked"},
      {"The requested operation requires elevation.", "elevation_required"},
      {"This program is blocked by group policy.", "policy_blocked"},
      {"系统找不到指定的路径。", "file_not_found"},
      {"open /x: no such file or directory", "file_not_found"},
      {"context deadline exceeded", "timeout"},
      {"等待更新助手超时", "timeout"},
      {"已有更新正在安装", "install_locked"},
      {"数据目录与程序目录重叠", "data_dir_overlap"},
      {"更新包文件损坏或被篡改", "verification_failed"},
      {"更新包缺少主程序", "invalid_archive"},
      {"官方插件目录布局无效", "invalid_archive"},
      {"更新路径无效", "invalid_request"},
      {"update helper exited before signaling prepared", "helper_exited"},
      {"read tcp: Connection reset by peer", "connection_reset"},
      {"dial tcp: connection refused", "connection_refused"},
      // Earlier rules win over later ones in the same text.
      {"timeout: permission denied", "permission_denied"},
      // A full disk is tested before every phrase rule.
      {"permission denied; no space left on device", "disk_full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyUpdateFailureText(c.text), UpdateFailureReason(c.reason)) << c.text;
  }
}

// Number 0 may be stored in a meta line, yet it has no reason here; the empty result means that no
// reason is known, not that the step succeeded.
TEST(UpdateFailureTest, ClassifyWindowsErrorNumbers) {
  struct Case {
    uint32_t code;
    const char* reason;
  } cases[] = {{112, "disk_full"},
               {39, "disk_full"},
               {2, "file_not_found"},
               {3, "file_not_found"},
               {5, "permission_denied"},
               {32, "sharing_violation"},
               {33, "lock_violation"},
               {225, "virus_blocked"},
               {226, "virus_blocked"},
               {740, "elevation_required"},
               {1260, "policy_blocked"},
               {0, ""},
               {4, ""},
               {4312, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyWindowsUpdateErrno(c.code), UpdateFailureReason(c.reason)) << c.code;
  }
}

// Wrapping leaves the errno within reach: two layers around EACCES still give permission_denied. A
// link without a reason does not end the search, so in the joined error EINVAL is passed over and
// EROFS decides.
TEST(UpdateFailureTest, ClassifyErrorChainByErrnoAndWindowsCode) {
  struct Case {
    Error err;
    const char* reason;
  } cases[] = {
      {Error::Wrap("extract", Error::FromErrno(ENOSPC, "write")), "disk_full"},
      {Error::FromErrno(EDQUOT), "disk_full"},
      {Error::Wrap("a", Error::Wrap("b", Error::FromErrno(EACCES, "open"))), "permission_denied"},
      {Error::FromErrno(EPERM), "permission_denied"},
      {Error::FromErrno(ENOENT), "file_not_found"},
      {Error::FromErrno(EROFS), "read_only_fs"},
      {Error::FromErrno(EBUSY), "file_busy"},
      {Error::FromErrno(ETXTBSY), "file_busy"},
      {Error::Wrap("copy", Error::WithDetail(WindowsErrorCode{32}, "copy failed")),
       "sharing_violation"},
      {Error::FromErrno(EINVAL), ""},
      // Words alone are left to the text classifier.
      {Error::New("permission denied"), ""},
      {Error::Join({Error::FromErrno(EINVAL), Error::FromErrno(EROFS)}), "read_only_fs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyUpdateError(c.err), UpdateFailureReason(c.reason)) << c.err.Text();
  }
}

}  // namespace
}  // namespace zolvex::updater
