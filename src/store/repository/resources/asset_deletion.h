// Whether an asset and the resources behind it may go, and the one
// transactional deletion of both: the reads that work out which resources
// an asset owns, who else uses them and whether a stored object is shared,
// and `DeleteAssetAndResources`, which re-checks every reference inside
// its immediate transaction before deleting anything.
//
// Threading contract: as Repository. The reads run on the repository's
// handle; the deletion is one immediate transaction (a savepoint when the
// repository already holds a plain one).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_reference.h"

namespace zolvex::repository {

// The asset's status is not the one the caller expected.
inline const Error kErrAssetExpectedStatusMismatch = Error::New("asset expected status mismatch");

struct AssetResourceRecordSet {
  std::vector<model::AssetVersion> versions;
  std::vector<model::AssetRepresentation> representations;
};

// Every version of the asset and every representation of those versions
// (no owner filter).
Result<AssetResourceRecordSet> AssetResourceRecords(const Repository& repo,
                                                    std::string_view asset_id);
// The user's resources among the ids; missing ids are simply absent.
Result<std::vector<model::Resource>> ResourcesForUserIDs(const Repository& repo,
                                                         std::string_view user_id,
                                                         const std::vector<std::string>& ids);
// How many resource rows outside `excluded` point at the stored object of
// `resource` (same endpoint, bucket, key and provider; a blank or "local"
// provider counts both). No resource: 0.
Result<int64_t> ResourceStorageReferenceCount(const Repository& repo,
                                              const model::Resource* resource,
                                              const std::vector<std::string>& excluded);
// The user's projects that link the asset, use one of its versions in a
// shot, or resolved a candidate to it (a project found twice is listed
// twice).
Result<std::vector<ResourceDirectReference>> AssetBusinessReferences(const Repository& repo,
                                                                     std::string_view user_id,
                                                                     std::string_view asset_id);

// Deletes the asset with its versions, representations, shot references,
// voice bindings, project links and resolved candidates, inserts the jobs,
// and deletes the named resources (their private bindings and upload
// reservations settled). Refused with kErrResourceStillReferenced while a
// business link, another row or a document still uses them, with the
// canvas history error while a history snapshot does, and with
// kErrAssetExpectedStatusMismatch when expected_status is given and not
// the asset's. Any error leaves everything as it was.
Status DeleteAssetAndResources(const Repository& repo, std::string_view user_id,
                               std::string_view asset_id,
                               const std::vector<std::string>& resource_ids,
                               std::vector<model::ResourceDeletionJob> jobs,
                               std::optional<std::string_view> expected_status = std::nullopt);
// The asset and its metadata only; its resources stay.
Status DeleteAsset(const Repository& repo, std::string_view user_id, std::string_view asset_id);

}  // namespace zolvex::repository
