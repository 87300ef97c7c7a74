// Reads of the versions of library assets and of the representations that
// tie a version to a stored resource and to the task that produced it.
// Delivery reads them back to tell which outputs of a task are already in
// the library.
//
// Threading contract: free functions over a Repository; one statement each,
// safe from any thread the repository allows.
#pragma once

#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// The representations the task produced, by role, then creation time.
Result<std::vector<model::AssetRepresentation>> AssetRepresentationsForTask(
    const Repository& repo, std::string_view task_id);
// The version with that id; kErrNotFound when there is none.
Result<model::AssetVersion> AssetVersion(const Repository& repo, std::string_view version_id);

}  // namespace zolvex::repository
