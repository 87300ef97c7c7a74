/*
 * Adapts the free functions of the resource and asset packages to the QuotaChecker and AssetChecks
 * interfaces, so canvas code can call them through a pointer. The adapters hold no state and
 * return the library's Status unchanged; the two accessors at the end hand out one shared instance
 * of each.
 */
#include "workbench/canvas/checks.h"

#include <limits>

#include "library/asset/asset_document.h"
#include "library/asset/canvas_guard.h"
#include "library/resource/task_quota.h"

namespace zolvex::canvas {
namespace {

class ResourceQuotas final : public QuotaChecker {
 public:
  Status ValidateStructuredCountQuota(
      const repository::UserStorageUsage& usage, std::string_view kind, int64_t count,
      int64_t change_bytes, const platform::RuntimeResourcePolicy& policy) const override {
    // The resource:: qualifier is required: unqualified, the name would find this member first and
    // recurse without end.
    return resource::ValidateStructuredCountQuota(usage, kind, count, change_bytes, policy);
  }
  Status ValidateStructuredReplacementQuota(
      const repository::UserStorageUsage& usage, std::string_view kind, int64_t item_count,
      int64_t total_bytes, const platform::RuntimeResourcePolicy& policy) const override {
    return resource::ValidateStructuredReplacementQuota(usage, kind, item_count, total_bytes,
                                                        policy);
  }
};

class LibraryChecks final : public AssetChecks {
 public:
  Status ValidateSyncedPayloadWithLimit(std::string_view payload, std::string_view label,
                                        int64_t limit_mb) const override {
    // The asset library counts its limit in an int; a larger one is no
    // limit that a document could reach.
    const int64_t cap = std::numeric_limits<int>::max();
    // Clamping comes before the cast, which could otherwise wrap: 3000000000 becomes 2147483647
    // here, not a negative limit.
    return asset::ValidateSyncedPayloadWithLimit(payload, label,
                                                 static_cast<int>(limit_mb > cap ? cap : limit_mb));
  }
  // The repository is passed on by address, so the guard gets a non-null pointer.
  Status GuardZadavuReferences(const repository::Repository& repo, std::string_view user_id,
                               const std::vector<model::Asset>& assets,
                               bool replacement) const override {
    // One pass over the user's canvases for the whole list.
    return asset::GuardCanvasReferencesInMode(
        &repo, user_id, assets,
        replacement ? asset::GuardMode::kReplacement : asset::GuardMode::kSingle);
  }
};

}  // namespace

std::shared_ptr<const QuotaChecker> ResourceQuotaChecker() {
  // Built on the first call, with thread-safe initialization; this static reference keeps the
  // object alive after callers drop theirs.
  static const auto checker = std::make_shared<const ResourceQuotas>();
  return checker;
}

std::shared_ptr<const AssetChecks> AssetLibraryChecks() {
  static const auto checks = std::make_shared<const LibraryChecks>();
  return checks;
}

}  // namespace zolvex::canvas
