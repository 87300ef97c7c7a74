// What the canvas service needs from outside the database, as one small
// port: the workspace storage lock, the storage quotas, asset deletion with
// its files and activity reporting. The application fills a HostConfig
// with function values and builds its host with ConfigHost; a service
// built without one uses NopHost.
//
// Two narrower ports stand for checks other packages own: QuotaChecker (the
// structured-data count and replacement checks of the resource store) and
// AssetChecks (the synced-payload check and the canvas reference guard of
// the asset library). Until one is wired, what needs it fails with a clear
// "not available" error; nothing pretends to pass.
//
// Threading contract: hosts are immutable once built and may be called
// from any thread; the lock function decides what WithStorageLock
// serialises.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "base/kernel/not_built.h"
#include "base/platform/runtime_policy.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::asset {
struct ResourceStream;
struct ResourceDelivery;
struct ResourceDeliveryOptions;
}  // namespace zolvex::asset

namespace zolvex::canvas {

class QuotaChecker {
 public:
  virtual ~QuotaChecker() = default;
  // Refuses when the structured quota would be exceeded by `count` new
  // items of `kind` and `change_bytes` more bytes.
  virtual Status ValidateStructuredCountQuota(
      const repository::UserStorageUsage& usage, std::string_view kind, int64_t count,
      int64_t change_bytes, const platform::RuntimeResourcePolicy& policy) const = 0;
  // Refuses a replacement of the whole list of `kind` by `item_count`
  // items of `total_bytes`.
  virtual Status ValidateStructuredReplacementQuota(
      const repository::UserStorageUsage& usage, std::string_view kind, int64_t item_count,
      int64_t total_bytes, const platform::RuntimeResourcePolicy& policy) const = 0;
};

class AssetChecks {
 public:
  virtual ~AssetChecks() = default;
  // The size limit (in MiB, 0 = none) and the inline-media refusal of a
  // document synced from a client, with `label` naming it in messages.
  virtual Status ValidateSyncedPayloadWithLimit(std::string_view payload, std::string_view label,
                                                int64_t limit_mb) const = 0;
  // Refuses asset changes that would break the media references of the
  // user's canvases (one asset, or the whole replacement list).
  virtual Status GuardZadavuReferences(const repository::Repository& repo, std::string_view user_id,
                                       const std::vector<model::Asset>& assets,
                                       bool replacement) const = 0;
};

// 500 "internal" errors of the unwired ports.
Error QuotaUnavailable();
Error AssetLibraryUnavailable();
// The answer of a host given no asset deletion: nothing is deleted, and
// the caller is told so rather than shown a success.
inline const Error kErrAssetDeletionNotAvailable = NotBuilt("素材删除");

using UsageReader = std::function<Result<repository::UserStorageUsage>()>;

class Host {
 public:
  virtual ~Host() = default;
  virtual Status AdmitStructuredQuota(const UsageReader& usage, std::string_view kind,
                                      bool new_item, int64_t change_bytes) const = 0;
  virtual Status DeleteUserAssetWithResources(std::string_view user_id, std::string_view asset_id,
                                              const std::vector<std::string>& expected) const = 0;
  virtual void RecordActivity(std::string_view user_id, std::string_view kind, int count) const = 0;
  virtual Status StructuredBatchQuota(std::string_view user_id, std::string_view kind,
                                      int64_t count, int64_t bytes) const = 0;
  virtual Status StructuredQuota(std::string_view user_id, std::string_view kind, bool new_item,
                                 int64_t change_bytes) const = 0;
  virtual Status StructuredReplacementQuota(std::string_view user_id, std::string_view kind,
                                            int64_t count, int64_t total_bytes) const = 0;
  virtual Status WithStorageLock(const std::function<Status()>& fn) const = 0;
  // A setting secret sealed and opened with the workspace key; the user's
  // resource read by range, and prepared for delivery. A host without them
  // answers the kernel's NotBuilt.
  virtual Result<std::string> EncryptSecret(std::string_view plain) const;
  virtual Result<std::string> DecryptSecret(std::string_view sealed) const;
  virtual Result<asset::ResourceStream> OpenResourceRange(std::string_view user_id,
                                                          const model::Resource* row,
                                                          std::string_view range) const;
  virtual Result<asset::ResourceDelivery> PrepareResourceDelivery(
      std::string_view user_id, const model::Resource* row,
      const asset::ResourceDeliveryOptions& options) const;
  // A host bound to another repository (a transaction's); nullptr when the
  // host is not bound to one.
  virtual std::shared_ptr<const Host> WithRepository(const repository::Repository&) const {
    return nullptr;
  }
};

struct HostConfig {
  std::optional<repository::Repository> repo;
  std::function<Result<std::string>(std::string_view plain)> encrypt_secret;
  std::function<Result<std::string>(std::string_view sealed)> decrypt_secret;
  std::function<Result<asset::ResourceStream>(std::string_view user_id, const model::Resource* row,
                                              std::string_view range)>
      open_resource_range;
  std::function<Result<asset::ResourceDelivery>(std::string_view user_id,
                                                const model::Resource* row,
                                                const asset::ResourceDeliveryOptions& options)>
      prepare_resource_delivery;
  std::function<Status(const std::function<Status()>&)> lock_storage;
  std::function<Result<platform::RuntimeResourcePolicy>(const repository::Repository&)>
      resource_policy;
  std::function<Status(std::string_view user_id, std::string_view asset_id,
                       const std::vector<std::string>& expected)>
      delete_user_asset_with_resource;
  std::function<void(std::string_view user_id, std::string_view kind, int count)> record_activity;
  std::shared_ptr<const QuotaChecker> quota;
};

std::shared_ptr<const Host> ConfigHost(HostConfig config);
// No lock, every quota allowed, deletion and activity do nothing.
std::shared_ptr<const Host> NopHost();

// ---- The per-canvas document size limit (MiB, 0 = none)

inline constexpr char kDocumentLimitKey[] = "zadavu_document_limit_mb";
inline constexpr int64_t kDefaultDocumentLimitMB = 64;
inline constexpr int64_t kMaxDocumentLimitMB = 512;

// The process-wide cached limit.
int64_t CachedDocumentLimitMB();
// The limit from the setting row, storing it in the cache unless an update
// ran meanwhile; the cached value when the row is missing or malformed.
int64_t LoadDocumentLimitMB(const repository::Repository* repo);
// Validates, saves the row (when there is a repository) and caches.
Result<int64_t> UpdateDocumentLimitMB(const repository::Repository* repo, std::string_view actor,
                                      int64_t mb);
// The largest canvas request body for a limit.
int64_t RequestMaxBodyBytesFor(int64_t limit_mb);
int64_t EffectiveRequestMaxBodyBytes();
// The structured-data quota raised for the stored limit (read from the row
// each time); unchanged when there is no readable setting.
platform::RuntimeResourcePolicy ApplyDocumentLimitToPolicy(const repository::Repository* repo,
                                                           platform::RuntimeResourcePolicy policy);

}  // namespace zolvex::canvas
