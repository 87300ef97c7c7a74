/*
 * Tests the defaults and overrides of AppError, its place in an error chain, and the detection of
 * full disks. Chains are built with Wrap, Join and WithDetail, so the lookups must work at some
 * depth and not just at the head. The last test ties the parts together by turning a detected disk
 * error into the user's message.
 */
#include "base/kernel/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zolvex {
namespace {

TEST(AppErrorTest, DefaultReasons) {
  // 418 and 507 have no case of their own and exercise the fallback on either side of 500.
  struct Case {
    int status;
    const char* reason;
  } cases[] = {{400, "invalid_argument"}, {401, "unauthorized"}, {403, "forbidden"},
               {404, "not_found"},        {409, "conflict"},     {418, "invalid_argument"},
               {429, "rate_limited"},     {500, "internal"},     {502, "bad_gateway"},
               {503, "unavailable"},      {504, "timeout"},      {507, "internal"}};
  for (const auto& c : cases) {
    AppError e = NewAppError(c.status, "x");
    EXPECT_EQ(e.reason, c.reason) << c.status;
    EXPECT_EQ(e.code, c.status);
  }
}

TEST(AppErrorTest, TextIsMessageOnlyAndCauseStaysReachable) {
  const Error cause = Error::New("db locked");
  // With an empty message the text must stay empty; showing "db locked" instead would leak the
  // cause's text to the user.
  Error e = WrapAppError(500, "", cause).ToError();
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(e.Is(cause));
  ASSERT_NE(FindAppError(e), nullptr);
  EXPECT_EQ(FindAppError(e)->status, 500);
  // NotFound converts to an Error implicitly, and the search must reach it behind the "handler"
  // link.
  Error wrapped = Error::Wrap("handler", NotFound("没有找到"));
  EXPECT_EQ(FindAppError(wrapped)->reason, "not_found");
}

TEST(AppErrorTest, RateLimitedAndQuota) {
  AppError r = RateLimited("慢一点");
  EXPECT_EQ(r.code, 42901);
  EXPECT_TRUE(r.retryable);
  AppError q = QuotaExceeded("超额");
  EXPECT_EQ(q.status, 403);
  EXPECT_EQ(q.code, 40301);
  EXPECT_EQ(q.reason, "quota_exceeded");
  EXPECT_FALSE(q.retryable);
}

TEST(AppErrorTest, DiskFullRecognition) {
  // A code whose text names no full disk, so a match can come only from the code.
  Error win39 = Error::WithDetail(WindowsErrorCode{39}, "write failed");
  // Rows cover detection by errno, by Windows code and by text, with mixed case to prove the
  // folding. EACCES and code 5 are ordinary refusals and must not match.
  struct Case {
    Error err;
    bool full;
  } cases[] = {
      {Error::FromErrno(ENOSPC, "write"), true},
      {Error::Wrap("a", Error::Wrap("b", Error::FromErrno(EDQUOT))), true},
      {Error::Wrap("a", Error::Wrap("b", Error::Wrap("c", win39))), true},
      {Error::WithDetail(WindowsErrorCode{5}, "denied"), false},
      {Error::New("copy failed: The disk is full"), true},
      {Error::New("Disk quota exceeded"), true},
      {Error::New("database or disk is full"), true},
      {Error::New("写入失败：磁盘空间不足"), true},
      {Error::FromErrno(EACCES, "open"), false},
      // A joined group is searched too, past a sibling that is unrelated.
      {Error::Join({Error::New("step one failed"),
                    Error::Wrap("copy", Error::WithDetail(WindowsErrorCode{112}, "write failed"))}),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDiskFullError(c.err), c.full) << c.err.Text();
  // An absent error is never a full disk.
  EXPECT_FALSE(IsDiskFullError(std::optional<Error>()));
  EXPECT_TRUE(IsWindowsDiskFullCode(112));
  EXPECT_FALSE(IsWindowsDiskFullCode(113));
  EXPECT_TRUE(IsDiskFullText("There is not enough space on the disk."));
  EXPECT_FALSE(IsDiskFullText("disk is fine"));
}

TEST(AppErrorTest, DiskFullErrorOnlyForFullDisks) {
  EXPECT_FALSE(DiskFullError(Error::FromErrno(EPERM, "chmod")).has_value());
  auto e = DiskFullError(Error::FromErrno(ENOSPC, "write"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->status, 500);
  EXPECT_EQ(e->reason, "local_disk_full");
  EXPECT_EQ(e->message, kDiskFullMessage);
  // The errno must survive the conversion, through the kept cause.
  EXPECT_TRUE(e->ToError().HasErrno(ENOSPC));
}

}  // namespace
}  // namespace zolvex
