/*
 * These tests drive the quota through its public calls, over the repository store that the base
 * fixture provides and with that fixture's clock. Each test sets its own policy, reserves uploads
 * for short user names, then checks the error, the pending bytes or the day's total read back from
 * the database. Commit and Release are called where a test needs the in-flight state to end,
 * because an unfinished reservation blocks its identity and counts against later ones.
 */
#include "library/asset/file_quota.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::asset {
namespace {

class FileQuotaTest : public repository::StoreTest {
 protected:
  // The policy function reads policy_ at each call, and both it and the log function hold the
  // fixture's address, so the quota returned must not outlive the test.
  std::unique_ptr<FileQuota> Make(FileQuotaPolicy p, bool unlimited = false) {
    policy_ = p;
    FileQuotaOptions o;
    o.store = RepositoryQuotaStore(repo_);
    o.policy = [this]() -> Result<FileQuotaPolicy> { return policy_; };
    o.unlimited = unlimited;
    o.clock = &clock_;
    o.log = [this](const std::string& line) { logged_.push_back(line); };
    return std::make_unique<FileQuota>(std::move(o));
  }
  FileQuotaPolicy policy_;
  std::vector<std::string> logged_;
};

FileQuotaPolicy Limits() {
  FileQuotaPolicy p;
  p.resource_upload_mb = 50;
  p.generated_file_mb = 64;
  p.daily_upload_mb = 2048;
  p.stored_file_gb = 20;
  return p;
}

// A success or an error of another sort yields a default AppError, so a wrong outcome fails the
// comparison instead of crashing. The reference may point into r: use it within the same
// expression when r is a temporary.
const AppError& AppErr(const Result<std::string>& r) {
  static AppError none;
  if (r) return none;
  const AppError* e = FindAppError(r.error());
  return e ? *e : none;
}

TEST_F(FileQuotaTest, SingleFileBounds) {
  auto q = Make(Limits());
  // The upload limit is exclusive: 50 MiB is refused and one byte less passes. The generated limit
  // below is inclusive, so exactly 64 MiB passes.
  auto big = q->ReserveUpload("u", Megabytes(50), "a");
  ASSERT_FALSE(big);
  EXPECT_EQ(AppErr(big).status, 400);
  EXPECT_EQ(AppErr(big).message, "单个上传文件必须小于 50MB");
  EXPECT_TRUE(q->ReserveUpload("u", Megabytes(50) - 1, "b"));
  EXPECT_TRUE(q->ReserveGenerated("u", Megabytes(64), "c"));
  EXPECT_EQ(AppErr(q->ReserveGenerated("u", Megabytes(64) + 1, "d")).message,
            "单个生成文件不能超过 64MB");
  // A chunked upload is not held to the 50 MiB of a single upload.
  EXPECT_TRUE(q->ReserveChunked("u", Megabytes(500), "e"));
  EXPECT_EQ(AppErr(q->ReserveUpload("u", 0, "f")).message, "上传文件不能为空");
}

TEST_F(FileQuotaTest, DailyTotalMustStayBelowTheLimit) {
  auto q = Make(Limits());
  EXPECT_TRUE(q->ReserveChunked("u", Megabytes(2000), "a"));
  auto over = q->ReserveChunked("u", Megabytes(48), "b");  // exactly 2048 MiB
  ASSERT_FALSE(over);
  EXPECT_EQ(AppErr(over).status, 403);
  EXPECT_EQ(AppErr(over).code, 40301);
  EXPECT_EQ(AppErr(over).reason, "quota_exceeded");
  EXPECT_EQ(AppErr(over).message, "每个账号 UTC 自然日上传总量必须小于 2GB");
  EXPECT_FALSE(q->PendingBytes("u", "b").second);
  // This passes only if the refused 48 MiB left no trace: 2000 MiB plus 48 MiB less one byte is
  // one byte under the limit.
  EXPECT_TRUE(q->ReserveChunked("u", Megabytes(48) - 1, "c"));
}

TEST_F(FileQuotaTest, PendingBytesCountAgainstStoredTotal) {
  auto p = Limits();
  // 1048576 MiB a day is 1 TiB, so only the stored total can refuse here.
  p.daily_upload_mb = 1 << 20;
  auto q = Make(p);
  auto first = q->ReserveChunked("u", Gigabytes(15), "a");
  ASSERT_TRUE(first);
  // 15 GiB pending plus 6 is 21, over the 20 allowed, although nothing is stored yet.
  auto second = q->ReserveChunked("u", Gigabytes(6), "b");
  ASSERT_FALSE(second);
  EXPECT_EQ(AppErr(second).message, "账号资源和会话附件已达到 20GB 上限，请联系管理员清理历史文件");
  // Another user's pending bytes never count ("u" must not match "u2").
  EXPECT_TRUE(q->ReserveChunked("u2", Gigabytes(6), "b"));
  q->Release("u", *first, Gigabytes(15), "a");
  EXPECT_TRUE(q->ReserveChunked("u", Gigabytes(6), "b"));
  EXPECT_FALSE(q->ReserveChunked("u", Gigabytes(14), "c"));  // 6 + 14 = 20 is refused
}

TEST_F(FileQuotaTest, SameIdentityReservedTwiceIsAConflict) {
  auto q = Make(Limits());
  ASSERT_TRUE(q->ReserveUpload("u", 10, "same"));
  auto again = q->ReserveUpload("u", 10, "same");
  EXPECT_EQ(AppErr(again).status, 409);
  EXPECT_TRUE(AppErr(again).retryable);
  EXPECT_EQ(AppErr(again).message, "相同素材正在上传，请稍后重试");
}

// The save that makes a resource ready settles its reservation row before
// the upload commits; until then the identity is still in flight.
TEST_F(FileQuotaTest, AnIdentityStaysInFlightUntilItsCommitOrRelease) {
  auto q = Make(Limits());
  auto day = q->ReserveUpload("u", 10, "k");
  ASSERT_TRUE(day);
  ASSERT_TRUE(repository::ClearUploadReservation(repo_, "u", "k"));  // the ready save
  // The spaces around the key and the different reserve call make no difference: it is still the
  // same identity.
  auto again = q->ReserveChunked("u", 10, " k ");
  EXPECT_EQ(AppErr(again).status, 409);
  EXPECT_EQ(AppErr(again).message, "相同素材正在上传，请稍后重试");
  // The refused second attempt added nothing to the day.
  EXPECT_EQ(*repository::DailyUploadBytes(repo_, "u", *day), 10);
  EXPECT_TRUE(q->ReserveUpload("u2", 10, "k"));  // another user's identity is its own
  q->Commit("u", 10, "k");
  ASSERT_TRUE(q->ReserveUpload("u", 10, "k"));  // a new upload of the key, after it
  // Commit ends the flight but keeps the day's bytes, so the second upload brings them to 10 + 10.
  EXPECT_EQ(*repository::DailyUploadBytes(repo_, "u", *day), 20);
  q->Release("u", *day, 10, "k");
  EXPECT_TRUE(q->ReserveUpload("u", 10, "k"));
}

TEST_F(FileQuotaTest, UnlimitedTakesOnlyTheSameIdentityLock) {
  auto p = Limits();
  p.unlimited = true;
  // Limits that would refuse the 10 MiB below if they were applied.
  p.daily_upload_mb = 1;
  p.stored_file_gb = 0;
  auto q = Make(p, true);
  auto day = q->ReserveUpload("u", Megabytes(10), "k");
  ASSERT_TRUE(day) << day.error().Text();
  EXPECT_EQ(*day, "local");
  EXPECT_TRUE(q->LocalReservationHeld("u", "k"));
  EXPECT_EQ(AppErr(q->ReserveUpload("u", 1, "k")).status, 409);
  // An empty identity takes no lock, so two such uploads may run side by side.
  EXPECT_TRUE(q->ReserveUpload("u", 1, ""));
  EXPECT_TRUE(q->ReserveUpload("u", 1, ""));
  q->Commit("u", Megabytes(10), "k");
  EXPECT_FALSE(q->LocalReservationHeld("u", "k"));
  EXPECT_TRUE(q->ReserveUpload("u", 1, "k"));
  q->Release("u", "local", 1, "k");
  EXPECT_FALSE(q->LocalReservationHeld("u", "k"));
}

TEST_F(FileQuotaTest, DayIsTheUtcDate) {
  // One second before midnight UTC: a date taken in a zone ahead of UTC would already be March 6.
  clock_.Set(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(23) +
             std::chrono::minutes(59) + std::chrono::seconds(59));
  auto q = Make(Limits());
  auto day = q->ReserveUpload("u", 5, "k");
  ASSERT_TRUE(day);
  EXPECT_EQ(*day, "2024-03-05");
  auto bytes = repository::DailyUploadBytes(repo_, "u", "2024-03-05");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, 5);
  q->Release("u", *day, 5, "k");
  EXPECT_EQ(*repository::DailyUploadBytes(repo_, "u", "2024-03-05"), 0);
  q->Release("u", "", 5, "k");  // nothing to give back
  q->Release("u", *day, 0, "k");
}

TEST_F(FileQuotaTest, FormatStorageLimit) {
  EXPECT_EQ(FormatStorageLimit(2147483648), "2GB");
  EXPECT_EQ(FormatStorageLimit(52428800), "50MB");
  // 1.5 GiB is not a whole number of GiB, so it is written in MiB, while zero counts as whole and
  // keeps the GB form.
  EXPECT_EQ(FormatStorageLimit(1610612736), "1536MB");
  EXPECT_EQ(FormatStorageLimit(0), "0GB");
}

}  // namespace
}  // namespace zolvex::asset
