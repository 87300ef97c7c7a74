// The file quota: whether a user may store one more file, and the bytes in
// flight between a reservation and its commit or release.
//
// Three limits come from the runtime policy, read anew at every
// reservation: the size of one file, the bytes one user may upload per UTC
// day, and the bytes of stored files per user. A fourth rule keeps two
// uploads of one identity from running at once: under the unlimited policy
// by a same-identity lock, under limits by the reservation row and, from
// the ready save that settles that row to the commit, by the identity's
// pending bytes.
// The day's totals and reservations live in the database behind
// FileQuotaStore; pending bytes live here, in memory.
//
// Threading: every method may be called from any thread. The storage lock
// (shared with the application's other storage work) serialises the
// stored-total check, pending bytes and the daily reservation; a second,
// private lock guards the same-identity set. Neither is taken while the
// other is held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"

namespace zolvex::repository {
class Repository;
}

namespace zolvex::asset {

// The reservation day of a hold taken in memory only.
inline constexpr std::string_view kLocalDay = "local";

struct FileQuotaPolicy {
  int64_t resource_upload_mb = 0;
  int64_t generated_file_mb = 0;
  int64_t daily_upload_mb = 0;
  int64_t stored_file_gb = 0;
  bool unlimited = false;
};
using FileQuotaPolicyFunc = std::function<Result<FileQuotaPolicy>()>;

// Where the quota keeps its database side.
class FileQuotaStore {
 public:
  virtual ~FileQuotaStore() = default;
  virtual Result<int64_t> UserStoredFileBytes(std::string_view user) const = 0;
  virtual Status ReserveIdentifiedDailyUpload(std::string_view user, std::string_view day,
                                              std::string_view identity, int64_t size,
                                              int64_t limit) const = 0;
  virtual Status ReleaseIdentifiedDailyUpload(std::string_view user, std::string_view day,
                                              std::string_view identity, int64_t size) const = 0;
  virtual Status ClearUploadReservation(std::string_view user, std::string_view identity) const = 0;
};

// FileQuotaStore over the workspace repository (which must outlive it).
std::shared_ptr<FileQuotaStore> RepositoryQuotaStore(const repository::Repository& repo);

// The quota port of the asset service.
class Quota {
 public:
  virtual ~Quota() = default;
  virtual Result<std::string> ReserveUpload(std::string_view user, int64_t size,
                                            std::string_view identity) = 0;
  virtual Result<std::string> ReserveChunked(std::string_view user, int64_t size,
                                             std::string_view identity) = 0;
  virtual Result<std::string> ReserveGenerated(std::string_view user, int64_t size,
                                               std::string_view identity) = 0;
  virtual Result<std::string> ReserveRetry(std::string_view user, int64_t size,
                                           std::string_view identity) = 0;
  virtual Result<std::string> ReserveGeneratedRetry(std::string_view user, int64_t size,
                                                    std::string_view identity) = 0;
  virtual void Commit(std::string_view user, int64_t size, std::string_view identity) = 0;
  virtual void Release(std::string_view user, std::string_view day, int64_t size,
                       std::string_view identity) = 0;
  virtual void ReleaseRetry(std::string_view user, std::string_view day, int64_t size,
                            std::string_view identity) = 0;
};

struct FileQuotaOptions {
  std::shared_ptr<FileQuotaStore> store;
  FileQuotaPolicyFunc policy;
  // The application's storage lock; a private one when null.
  std::shared_ptr<std::mutex> storage_lock;
  bool unlimited = false;
  const Clock* clock = nullptr;  // the real clock when null
  Logger log;                    // releases that failed
};

class FileQuota final : public Quota {
 public:
  explicit FileQuota(FileQuotaOptions options);

  Result<std::string> ReserveUpload(std::string_view user, int64_t size,
                                    std::string_view identity) override;
  Result<std::string> ReserveChunked(std::string_view user, int64_t size,
                                     std::string_view identity) override;
  Result<std::string> ReserveGenerated(std::string_view user, int64_t size,
                                       std::string_view identity) override;
  Result<std::string> ReserveRetry(std::string_view user, int64_t size,
                                   std::string_view identity) override;
  Result<std::string> ReserveGeneratedRetry(std::string_view user, int64_t size,
                                            std::string_view identity) override;
  void Commit(std::string_view user, int64_t size, std::string_view identity) override;
  void Release(std::string_view user, std::string_view day, int64_t size,
               std::string_view identity) override;
  void ReleaseRetry(std::string_view user, std::string_view day, int64_t size,
                    std::string_view identity) override;

  // Whether an upload of the identity holds the same-identity lock.
  bool LocalReservationHeld(std::string_view user, std::string_view identity);
  // Pending bytes of the key and whether an entry exists.
  std::pair<int64_t, bool> PendingBytes(std::string_view user, std::string_view identity);
  FileQuota& SetUnlimited(bool on);

 private:
  enum class SizeRule { kUpload, kChunked, kGenerated };
  Result<std::string> ReserveStored(std::string_view user, int64_t size, std::string_view identity,
                                    SizeRule rule);
  Result<std::string> ReserveDailyOnly(std::string_view user, int64_t size,
                                       std::string_view identity, SizeRule rule);
  Result<FileQuotaPolicy> CheckedPolicy(int64_t size, SizeRule rule);
  Result<std::string> ReserveLocalIdentity(std::string_view user, std::string_view identity);
  bool ReleaseLocalIdentity(std::string_view user, std::string_view identity);
  void TakePending(const std::string& key, int64_t size);
  std::string Today() const;

  std::shared_ptr<FileQuotaStore> store_;
  FileQuotaPolicyFunc policy_;
  std::shared_ptr<std::mutex> mu_;
  bool unlimited_ = false;
  const Clock* clock_;
  Logger log_;
  std::map<std::string, int64_t> pending_;  // guarded by *mu_
  std::mutex local_mu_;
  std::set<std::string> local_active_;  // guarded by local_mu_
};

// "2GB" for whole GiB, else whole MiB ("1536MB").
std::string FormatStorageLimit(int64_t bytes);

}  // namespace zolvex::asset
