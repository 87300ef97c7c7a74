// Helpers shared by the asset deletion and the detached clean-up of
// DeletionService; not part of the package's surface.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/kernel/error.h"
#include "store/locator/locators.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_reference_snapshot.h"

namespace zolvex::resource {

// The candidates that the snapshot's direct references and documents still
// use. With tolerate_finished, the logs and results of finished tasks and
// the result half of a finished task are left out. An unreadable document
// is an error naming it, never "no reference".
Result<locator::IDSet> SnapshotReferencedIDs(const repository::ResourceReferenceSnapshot& snapshot,
                                             const locator::IDSet& candidates,
                                             bool tolerate_finished);

// The rows (with an object key) whose stored object no row outside
// `deleted` shares, keyed by storage identity; a later row of one identity
// replaces an earlier one.
Result<std::map<std::string, model::Resource>> UnsharedObjects(
    const repository::Repository& repo, const std::vector<model::Resource>& rows,
    const std::vector<std::string>& deleted);

}  // namespace zolvex::resource
