/*
 * Reserves upload bytes before a file is stored and settles them afterwards through commit or
 * release. A reservation checks the file size against the policy, then either marks the identity
 * in a local set, when the policy is unlimited, or checks totals and books the bytes with the
 * store. It returns a day string that the caller must hand back on release, since it selects which
 * of the two records to undo. One mutex guards the pending bytes and the store calls around them,
 * and a second guards the local set.
 */
#include "library/asset/file_quota.h"

#include <fmt/format.h>

#include <ctime>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::asset {
namespace {

// The NUL ends the user part, so a scan for user "u1" can't pick up entries of "u10". Uploads with
// a blank identity share one key per user, and their sizes add up there.
std::string PendingKey(std::string_view user, std::string_view identity) {
  std::string key = Trim(user);
  key.push_back('\0');
  key += Trim(identity);
  return key;
}

// Marked retryable because the conflict ends when the other upload is committed or released.
AppError SameIdentityInFlight() {
  AppError e = NewAppError(409, "相同素材正在上传，请稍后重试");
  e.retryable = true;
  return e;
}

// Forwards each call to the repository functions. It holds only a reference, so the repository
// must outlive it.
class RepoQuotaStore final : public FileQuotaStore {
 public:
  explicit RepoQuotaStore(const repository::Repository& repo) : repo_(repo) {}
  Result<int64_t> UserStoredFileBytes(std::string_view user) const override {
    return repository::UserStoredFileBytes(repo_, user);
  }
  Status ReserveIdentifiedDailyUpload(std::string_view user, std::string_view day,
                                      std::string_view identity, int64_t size,
                                      int64_t limit) const override {
    return repository::ReserveIdentifiedDailyUpload(repo_, user, day, identity, size, limit);
  }
  Status ReleaseIdentifiedDailyUpload(std::string_view user, std::string_view day,
                                      std::string_view identity, int64_t size) const override {
    return repository::ReleaseIdentifiedDailyUpload(repo_, user, day, identity, size);
  }
  Status ClearUploadReservation(std::string_view user, std::string_view identity) const override {
    return repository::ClearUploadReservation(repo_, user, identity);
  }

 private:
  const repository::Repository& repo_;
};

}  // namespace

std::shared_ptr<FileQuotaStore> RepositoryQuotaStore(const repository::Repository& repo) {
  return std::make_shared<RepoQuotaStore>(repo);
}

// Whole GiB multiples print as GB and the rest as whole MB, rounded down: 2048 MiB gives "2GB" and
// 1536 MiB gives "1536MB".
std::string FormatStorageLimit(int64_t bytes) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  if (bytes % kGiB == 0) return fmt::format("{}GB", bytes / kGiB);
  return fmt::format("{}MB", bytes / (int64_t{1} << 20));
}

// Quotas given the same storage_lock take turns in their stored and daily reservations; without
// one, this object makes its own mutex.
FileQuota::FileQuota(FileQuotaOptions o)
    : store_(std::move(o.store)),
      policy_(std::move(o.policy)),
      mu_(o.storage_lock ? std::move(o.storage_lock) : std::make_shared<std::mutex>()),
      unlimited_(o.unlimited),
      clock_(o.clock ? o.clock : &RealClock()),
      log_(o.log.WithComponent("quota")) {}

// Uses UTC, matching the calendar day named in the daily limit message.
std::string FileQuota::Today() const {
  std::time_t t = std::chrono::system_clock::to_time_t(clock_->Now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The policy is asked for on every reservation, so a changed limit applies from the next one. The
// bounds differ: with a limit of 10 MB, a file of exactly 10 MB is refused as an upload but
// accepted as a generated file. Chunked uploads have no size cap here. An unlimited policy doesn't
// skip these checks.
Result<FileQuotaPolicy> FileQuota::CheckedPolicy(int64_t size, SizeRule rule) {
  if (!policy_) return Fail("file quota policy is not configured");
  ZX_ASSIGN_OR_RETURN(FileQuotaPolicy p, policy_());
  if (size <= 0) return Fail(NewAppError(400, "上传文件不能为空"));
  if (rule == SizeRule::kUpload && size >= Megabytes(p.resource_upload_mb))
    return Fail(NewAppError(400, fmt::format("单个上传文件必须小于 {}MB", p.resource_upload_mb)));
  if (rule == SizeRule::kGenerated && size > Megabytes(p.generated_file_mb))
    return Fail(NewAppError(400, fmt::format("单个生成文件不能超过 {}MB", p.generated_file_mb)));
  return p;
}

Result<std::string> FileQuota::ReserveLocalIdentity(std::string_view user,
                                                    std::string_view identity) {
  // A blank identity can't be told from another upload, so nothing is recorded and parallel ones
  // are not refused.
  if (Trim(identity).empty()) return std::string(kLocalDay);
  std::lock_guard lock(local_mu_);
  if (!local_active_.insert(PendingKey(user, identity)).second) return Fail(SameIdentityInFlight());
  return std::string(kLocalDay);
}

// The result tells Commit whether a local reservation existed, and so whether its work is done.
bool FileQuota::ReleaseLocalIdentity(std::string_view user, std::string_view identity) {
  if (Trim(identity).empty()) return false;
  std::lock_guard lock(local_mu_);
  return local_active_.erase(PendingKey(user, identity)) > 0;
}

// The caller must hold mu_. A used-up entry has to be erased, not left at zero, because the mere
// presence of a key makes ReserveStored refuse that identity. If two unkeyed uploads booked 10 and
// 4 bytes, settling the 10 leaves 4.
void FileQuota::TakePending(const std::string& key, int64_t size) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  it->second -= size;
  if (it->second <= 0) pending_.erase(it);
}

// The store's two refusals become the user's; anything else stays as it is.
static Error MapDailyError(const Error& e, const FileQuotaPolicy& p) {
  if (e.Is(repository::kErrDailyUploadLimitExceeded))
    return QuotaExceeded("每个账号 UTC 自然日上传总量必须小于 " +
                         FormatStorageLimit(Megabytes(p.daily_upload_mb)));
  if (e.Is(repository::kErrUploadReservationExists)) return SameIdentityInFlight();
  return e;
}

// The lock is held from the first check to the store's booking, so two uploads can't both pass on
// the same remaining space.
Result<std::string> FileQuota::ReserveStored(std::string_view user, int64_t size,
                                             std::string_view identity, SizeRule rule) {
  ZX_ASSIGN_OR_RETURN(FileQuotaPolicy p, CheckedPolicy(size, rule));
  if (p.unlimited) return ReserveLocalIdentity(user, identity);
  // The day is fixed here and returned, so a release after midnight still goes to the day that was
  // charged.
  std::string day = Today();
  std::lock_guard lock(*mu_);
  if (!store_) return Fail("file quota store is not configured");
  std::string key = PendingKey(user, identity);
  // A keyed upload is in flight until its commit or release, not only while
  // its reservation row exists: the save that makes its resource ready
  // settles the row first. A second reservation taken in that gap would be
  // cleared by the first upload's commit, so its bytes would never be given
  // back although its caller finds the resource already stored.
  if (!Trim(identity).empty() && pending_.contains(key)) return Fail(SameIdentityInFlight());
  ZX_ASSIGN_OR_RETURN(int64_t used, store_->UserStoredFileBytes(user));
  std::string prefix = Trim(user);
  prefix.push_back('\0');
  int64_t pending = 0;
  // Keys are sorted, so the user's entries lie side by side from the prefix onward, and the scan
  // stops at the first key of another user.
  for (auto it = pending_.lower_bound(prefix);
       it != pending_.end() && it->first.starts_with(prefix); ++it)
    pending += it->second;
  // The total must stay below the limit. With a 1 GB limit, 600 MB stored and 300 MB pending, 100
  // MB more gives 1000 MB and passes, while 124 MB gives 1024 MB and is refused.
  if (used + pending + size >= Gigabytes(p.stored_file_gb))
    return Fail(QuotaExceeded("账号资源和会话附件已达到 " +
                              FormatStorageLimit(Gigabytes(p.stored_file_gb)) +
                              " 上限，请联系管理员清理历史文件"));
  pending_[key] += size;
  auto reserved =
      store_->ReserveIdentifiedDailyUpload(user, day, identity, size, Megabytes(p.daily_upload_mb));
  if (!reserved) {
    // Undoes the booking just made, still under the same lock, so no other reservation counts
    // bytes that were refused.
    TakePending(key, size);
    return Fail(MapDailyError(reserved.error(), p));
  }
  return day;
}

// Charges the daily limit alone: the stored total is not checked and pending_ is not touched. Such
// a reservation must therefore be undone with ReleaseRetry, as Release would also subtract from
// pending_.
Result<std::string> FileQuota::ReserveDailyOnly(std::string_view user, int64_t size,
                                                std::string_view identity, SizeRule rule) {
  ZX_ASSIGN_OR_RETURN(FileQuotaPolicy p, CheckedPolicy(size, rule));
  if (p.unlimited) return ReserveLocalIdentity(user, identity);
  std::string day = Today();
  std::lock_guard lock(*mu_);
  if (!store_) return Fail("file quota store is not configured");
  auto reserved =
      store_->ReserveIdentifiedDailyUpload(user, day, identity, size, Megabytes(p.daily_upload_mb));
  if (!reserved) return Fail(MapDailyError(reserved.error(), p));
  return day;
}

Result<std::string> FileQuota::ReserveUpload(std::string_view user, int64_t size,
                                             std::string_view identity) {
  return ReserveStored(user, size, identity, SizeRule::kUpload);
}
Result<std::string> FileQuota::ReserveChunked(std::string_view user, int64_t size,
                                              std::string_view identity) {
  return ReserveStored(user, size, identity, SizeRule::kChunked);
}
Result<std::string> FileQuota::ReserveGenerated(std::string_view user, int64_t size,
                                                std::string_view identity) {
  return ReserveStored(user, size, identity, SizeRule::kGenerated);
}
Result<std::string> FileQuota::ReserveRetry(std::string_view user, int64_t size,
                                            std::string_view identity) {
  return ReserveDailyOnly(user, size, identity, SizeRule::kUpload);
}
Result<std::string> FileQuota::ReserveGeneratedRetry(std::string_view user, int64_t size,
                                                     std::string_view identity) {
  return ReserveDailyOnly(user, size, identity, SizeRule::kGenerated);
}

// Settles a successful upload. A local reservation is tried first and ends the call, so the two
// mutexes are never held together.
void FileQuota::Commit(std::string_view user, int64_t size, std::string_view identity) {
  if (size <= 0) return;
  if (ReleaseLocalIdentity(user, identity)) return;
  if (unlimited_) return;
  std::lock_guard lock(*mu_);
  if (store_) {
    auto cleared = store_->ClearUploadReservation(user, identity);
    if (!cleared) {
      log_.Warn(fmt::format("clear upload reservation failed: user={} identity={} error={}", user,
                            identity, cleared.error().Text()));
      // The pending bytes stay booked when the store can't clear its row, so they still count
      // towards the user's total.
      return;
    }
  }
  TakePending(PendingKey(user, identity), size);
}

// `day` must be the value the reservation returned. An empty one means nothing was reserved, and
// kLocalDay leads to the local set without touching the store.
void FileQuota::Release(std::string_view user, std::string_view day, int64_t size,
                        std::string_view identity) {
  if (day.empty() || size <= 0) return;
  if (day == kLocalDay) {
    ReleaseLocalIdentity(user, identity);
    return;
  }
  std::lock_guard lock(*mu_);
  if (store_) {
    auto released = store_->ReleaseIdentifiedDailyUpload(user, day, identity, size);
    if (!released) {
      log_.Warn(fmt::format("release upload quota failed: user={} day={} size={} error={}", user,
                            day, size, released.error().Text()));
      return;
    }
  }
  TakePending(PendingKey(user, identity), size);
}

// Gives back only the daily booking, the counterpart of ReserveDailyOnly, and leaves the pending
// bytes of any stored reservation as they are.
void FileQuota::ReleaseRetry(std::string_view user, std::string_view day, int64_t size,
                             std::string_view identity) {
  if (day.empty() || size <= 0) return;
  if (day == kLocalDay) {
    ReleaseLocalIdentity(user, identity);
    return;
  }
  std::lock_guard lock(*mu_);
  if (!store_) return;
  auto released = store_->ReleaseIdentifiedDailyUpload(user, day, identity, size);
  if (!released)
    log_.Warn(fmt::format("release retry upload quota failed: user={} day={} size={} error={}",
                          user, day, size, released.error().Text()));
}

bool FileQuota::LocalReservationHeld(std::string_view user, std::string_view identity) {
  if (Trim(identity).empty()) return false;
  std::lock_guard lock(local_mu_);
  return local_active_.contains(PendingKey(user, identity));
}

// The flag is false when there is no entry. Daily-only and local reservations don't appear here,
// since neither adds to pending_.
std::pair<int64_t, bool> FileQuota::PendingBytes(std::string_view user, std::string_view identity) {
  std::lock_guard lock(*mu_);
  auto it = pending_.find(PendingKey(user, identity));
  if (it == pending_.end()) return {0, false};
  return {it->second, true};
}

// Commit consults this flag, whereas reservations go by the policy's own unlimited field.
FileQuota& FileQuota::SetUnlimited(bool on) {
  unlimited_ = on;
  return *this;
}

}  // namespace zolvex::asset
