// The pieces of an asset's permanent deletion that need no database: the
// optional status condition, the text naming what still uses an asset,
// the identity of one stored object, and the outbox jobs for the stored
// objects that lose their last row.
//
// Stateless; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/resource_records.h"

namespace zolvex::asset {

// One thing that still uses an asset, as the user sees it.
struct ResourceUsage {
  std::string kind;  // a label such as "项目"
  std::string id;
  std::string title;
};

// "" (no condition) or "archived"; any other first element is the 400
// "删除条件无效". Only the first element counts.
Result<std::string> NormalizeExpectedAssetStatus(
    const std::optional<std::vector<std::string>>& expected);

// "素材仍被项目「A」、…引用，…" naming at most three users (then "等 N 处");
// empty when the list names nothing.
std::string OccupiedMessage(const std::vector<ResourceUsage>& usages);

// Provider (trimmed, lower-cased, "local" when blank), endpoint, bucket and
// object key joined by NUL bytes; empty for no resource.
std::string StorageIdentity(const model::Resource* resource);

// One pending job per identity, in byte order of the identities, all due
// at one reading of the clock.
std::vector<model::ResourceDeletionJob> DeletionJobs(
    std::string_view user_id, const std::map<std::string, model::Resource>& by_identity,
    const Clock& clock);

}  // namespace zolvex::asset
