/*
 * Builds the two kinds of Host the canvas service can run on and keeps the canvas document size
 * limit. A configured host hands its work to the functions in its HostConfig, and its quota calls
 * meet in Check, which combines the resource policy, the stored document limit and the user's
 * current usage before asking the quota checker. The limit lives both in a settings row and in a
 * process-wide atomic: an update saves the row before it publishes the new value, and a load
 * refreshes the atomic from the row. The quota path reads the row itself, while the request body
 * ceiling comes from the atomic.
 */
#include "workbench/canvas/host.h"

#include <algorithm>
#include <atomic>

#include "base/kernel/text.h"
#include "library/asset/service.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/sqldb/schema.h"
#include "workbench/canvas/errors.h"

namespace zolvex::canvas {
namespace {

std::atomic<int64_t> cached_limit_mb{kDefaultDocumentLimitMB};
// Counts completed updates. A load compares the count before and after its row read, so it can
// tell that its value may already be out of date.
std::atomic<int64_t> limit_changes{0};

// The stored setting when it is a valid limit.
std::optional<int64_t> StoredLimit(const repository::Repository* repo) {
  // A missing repository, table or row, a failed read and an out-of-range number all give nullopt,
  // so callers cannot tell them apart and keep the value they already have. A stored 0 is valid
  // and means no limit.
  if (repo == nullptr || !repo->valid()) return std::nullopt;
  auto has = repository::HasTable(*repo, "system_settings");
  if (!has || !*has) return std::nullopt;
  auto row = repository::SystemSetting(*repo, kDocumentLimitKey);
  if (!row) return std::nullopt;
  auto n = ParseDecimalInt(Trim(row->value_json));
  if (!n || *n < 0 || *n > kMaxDocumentLimitMB) return std::nullopt;
  return *n;
}

// Leaves the secret and resource calls to the Host defaults, which answer NotBuilt, and inherits
// the nullptr answer of WithRepository.
class NopHostImpl final : public Host {
 public:
  Status AdmitStructuredQuota(const UsageReader&, std::string_view, bool, int64_t) const override {
    return Ok();
  }
  Status DeleteUserAssetWithResources(std::string_view, std::string_view,
                                      const std::vector<std::string>&) const override {
    return Ok();
  }
  void RecordActivity(std::string_view, std::string_view, int) const override {}
  Status StructuredBatchQuota(std::string_view, std::string_view, int64_t, int64_t) const override {
    return Ok();
  }
  Status StructuredQuota(std::string_view, std::string_view, bool, int64_t) const override {
    return Ok();
  }
  Status StructuredReplacementQuota(std::string_view, std::string_view, int64_t,
                                    int64_t) const override {
    return Ok();
  }
  Status WithStorageLock(const std::function<Status()>& fn) const override {
    return fn ? fn() : Ok();
  }
};

class ConfigHostImpl final : public Host {
 public:
  explicit ConfigHostImpl(HostConfig c) : c_(std::move(c)) {}

  Status AdmitStructuredQuota(const UsageReader& usage, std::string_view kind, bool new_item,
                              int64_t change) const override {
    // An empty std::function throws when called, so a missing reader is admitted here before Check
    // could run it.
    if (!usage) return Ok();
    return Check(usage, [&](const repository::UserStorageUsage& u,
                            const platform::RuntimeResourcePolicy& p) {
      // The quota counts items and bytes separately: a new item of 300 bytes is passed as 1 and
      // 300, an edit that adds 300 bytes as 0 and 300.
      return c_.quota->ValidateStructuredCountQuota(u, kind, new_item ? 1 : 0, change, p);
    });
  }
  Status DeleteUserAssetWithResources(std::string_view user_id, std::string_view asset_id,
                                      const std::vector<std::string>& expected) const override {
    if (!c_.delete_user_asset_with_resource) return Fail(kErrAssetDeletionNotAvailable);
    return c_.delete_user_asset_with_resource(user_id, asset_id, expected);
  }
  void RecordActivity(std::string_view user_id, std::string_view kind, int count) const override {
    if (c_.record_activity) c_.record_activity(user_id, kind, count);
  }
  Status StructuredBatchQuota(std::string_view user_id, std::string_view kind, int64_t count,
                              int64_t bytes) const override {
    return Check(Usage(user_id), [&](const repository::UserStorageUsage& u,
                                     const platform::RuntimeResourcePolicy& p) {
      return c_.quota->ValidateStructuredCountQuota(u, kind, count, bytes, p);
    });
  }
  Status StructuredQuota(std::string_view user_id, std::string_view kind, bool new_item,
                         int64_t change) const override {
    return StructuredBatchQuota(user_id, kind, new_item ? 1 : 0, change);
  }
  Status StructuredReplacementQuota(std::string_view user_id, std::string_view kind, int64_t count,
                                    int64_t total) const override {
    // Passes the size of the whole new list rather than a difference, unlike the count check,
    // whose numbers are added to the present usage.
    return Check(Usage(user_id), [&](const repository::UserStorageUsage& u,
                                     const platform::RuntimeResourcePolicy& p) {
      return c_.quota->ValidateStructuredReplacementQuota(u, kind, count, total, p);
    });
  }
  Result<std::string> EncryptSecret(std::string_view plain) const override {
    // An empty slot falls back to the base class, so a host configured without this function gives
    // the same NotBuilt error as NopHost. The next three overrides follow the same pattern.
    if (!c_.encrypt_secret) return Host::EncryptSecret(plain);
    return c_.encrypt_secret(plain);
  }
  Result<std::string> DecryptSecret(std::string_view sealed) const override {
    if (!c_.decrypt_secret) return Host::DecryptSecret(sealed);
    return c_.decrypt_secret(sealed);
  }
  Result<asset::ResourceStream> OpenResourceRange(std::string_view user_id,
                                                  const model::Resource* row,
                                                  std::string_view range) const override {
    if (!c_.open_resource_range) return Host::OpenResourceRange(user_id, row, range);
    return c_.open_resource_range(user_id, row, range);
  }
  Result<asset::ResourceDelivery> PrepareResourceDelivery(
      std::string_view user_id, const model::Resource* row,
      const asset::ResourceDeliveryOptions& options) const override {
    if (!c_.prepare_resource_delivery) return Host::PrepareResourceDelivery(user_id, row, options);
    return c_.prepare_resource_delivery(user_id, row, options);
  }
  Status WithStorageLock(const std::function<Status()>& fn) const override {
    if (!fn) return Ok();
    // A writer already inside a transaction took the lock before opening it.
    if ((c_.repo && c_.repo->HoldsTransaction()) || !c_.lock_storage) return fn();
    return c_.lock_storage(fn);
  }
  // The copy shares the quota checker and carries the same functions, but its policy, usage and
  // transaction tests use the given repository. Bound to a transaction's repository, it therefore
  // runs WithStorageLock callbacks directly.
  std::shared_ptr<const Host> WithRepository(const repository::Repository& repo) const override {
    HostConfig copy = c_;
    copy.repo = repo;
    return std::make_shared<ConfigHostImpl>(std::move(copy));
  }

 private:
  UsageReader Usage(std::string_view user_id) const {
    std::string user(user_id);
    const repository::Repository* repo = c_.repo ? &*c_.repo : nullptr;
    // The reader owns its copy of the user id but points at this host's repository, so it must not
    // outlive the host. It dereferences that pointer untested, relying on Check to return first
    // when there is no repository.
    return [repo, user]() { return repository::StorageUsage(*repo, user); };
  }

  // The steps run from cheap to costly: an unlimited policy ends the check before usage is read or
  // a quota checker is needed. An error from the policy or the usage read is returned as it is,
  // and the check callback sees the policy already raised for the document limit.
  template <class Fn>
  Status Check(const UsageReader& usage, const Fn& check) const {
    if (!c_.resource_policy || !c_.repo) return Ok();
    ZX_ASSIGN_OR_RETURN(platform::RuntimeResourcePolicy policy, c_.resource_policy(*c_.repo));
    if (policy.unlimited) return Ok();
    policy = ApplyDocumentLimitToPolicy(&*c_.repo, policy);
    ZX_ASSIGN_OR_RETURN(repository::UserStorageUsage u, usage());
    if (!c_.quota) return Fail(QuotaUnavailable());
    return check(u, policy);
  }

  HostConfig c_;
};

}  // namespace

Result<std::string> Host::EncryptSecret(std::string_view) const {
  return Fail(NotBuilt("画布密钥封存"));
}
Result<std::string> Host::DecryptSecret(std::string_view) const {
  return Fail(NotBuilt("画布密钥读取"));
}
Result<asset::ResourceStream> Host::OpenResourceRange(std::string_view, const model::Resource*,
                                                      std::string_view) const {
  return Fail(NotBuilt("画布资源读取"));
}
Result<asset::ResourceDelivery> Host::PrepareResourceDelivery(
    std::string_view, const model::Resource*, const asset::ResourceDeliveryOptions&) const {
  return Fail(NotBuilt("画布资源交付"));
}

Error QuotaUnavailable() {
  return CanvasError(500, "internal", "存储额度检查暂不可用，请稍后重试");
}
Error AssetLibraryUnavailable() {
  return CanvasError(500, "internal", "素材库暂不可用，请稍后重试");
}

std::shared_ptr<const Host> ConfigHost(HostConfig config) {
  return std::make_shared<ConfigHostImpl>(std::move(config));
}

std::shared_ptr<const Host> NopHost() {
  // Initialised once, even under concurrent first calls, and then shared by all callers; the host
  // has no state of its own.
  static const auto host = std::make_shared<NopHostImpl>();
  return host;
}

int64_t CachedDocumentLimitMB() { return cached_limit_mb.load(); }

int64_t LoadDocumentLimitMB(const repository::Repository* repo) {
  int64_t noted = limit_changes.load();
  auto stored = StoredLimit(repo);
  // An unreadable setting leaves the cache alone, so the last known limit stays in force, or 64
  // when nothing has been loaded or updated yet.
  if (!stored) return cached_limit_mb.load();
  // A read that began before an update never overwrites what it stored.
  if (limit_changes.load() == noted) {
    int64_t expected = cached_limit_mb.load();
    // The weak exchange may fail without cause, hence the loop. If an update lands between the
    // count test and the exchange, the changed cache value makes the exchange fail and the next
    // count test ends the loop.
    while (limit_changes.load() == noted &&
           !cached_limit_mb.compare_exchange_weak(expected, *stored)) {
    }
  }
  return *stored;
}

Result<int64_t> UpdateDocumentLimitMB(const repository::Repository* repo, std::string_view actor,
                                      int64_t mb) {
  if (mb < 0 || mb > kMaxDocumentLimitMB) {
    return Fail(InvalidArgument("单画布容量上限必须是 0-512 MB 的整数（0 表示不限制）"));
  }
  if (repo != nullptr && repo->valid()) {
    ZX_ASSIGN_OR_RETURN(bool has, repository::HasTable(*repo, "system_settings"));
    // The settings table is created on first use, so an update also works on a database that does
    // not have it yet.
    if (!has) ZX_RETURN_IF_ERROR(sqldb::CreateTable(repo->conn(), model::SystemSetting::Table()));
    model::SystemSetting row;
    row.key = kDocumentLimitKey;
    row.value_json = std::to_string(mb);
    std::string by = Trim(actor);
    row.updated_by = by.empty() ? "owner" : by;
    auto existing = repository::SystemSetting(*repo, kDocumentLimitKey);
    if (existing) {
      row.created_at = existing->created_at;
    } else if (!existing.error().Is(repository::kErrNotFound)) {
      return Fail(existing.error());
    } else {
      row.created_at = repo->Now();
    }
    ZX_RETURN_IF_ERROR(repository::SaveSystemSetting(*repo, row));
  }
  // Reached only after a successful save, or when there is no valid repository. The count must
  // rise before the store: the other way round, a load could see the new value with the old count
  // and replace it with its older row value.
  limit_changes.fetch_add(1);
  cached_limit_mb.store(mb);
  return mb;
}

int64_t RequestMaxBodyBytesFor(int64_t limit_mb) {
  constexpr int64_t kMax = 541065216;  // 516 MiB
  if (limit_mb <= 0) return kMax;
  // Limits below 64 are treated as 64, and 4 MiB is added for the rest of the request. A limit of
  // 10 or 64 gives 68 MiB, 100 gives 104 MiB, and 512 gives 516 MiB, which is exactly kMax.
  return std::min(kMax, std::max<int64_t>(limit_mb, 64) * 1048576 + 4194304);
}

int64_t EffectiveRequestMaxBodyBytes() { return RequestMaxBodyBytesFor(cached_limit_mb.load()); }

platform::RuntimeResourcePolicy ApplyDocumentLimitToPolicy(const repository::Repository* repo,
                                                           platform::RuntimeResourcePolicy policy) {
  auto stored = StoredLimit(repo);
  if (!stored) return policy;
  // The quota is raised, never lowered. No limit asks for at least 576, which is the largest limit
  // of 512 plus 64; a limit of 100 asks for at least 164, so a policy of 200 stays at 200. Limits
  // from 1 to 64 change nothing.
  if (*stored == 0) {
    policy.structured_data_mb = std::max<int64_t>(policy.structured_data_mb, 576);
  } else if (*stored > 64) {
    policy.structured_data_mb = std::max<int64_t>(policy.structured_data_mb, *stored + 64);
  }
  return policy;
}

}  // namespace zolvex::canvas
