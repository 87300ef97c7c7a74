// The store of a project's own asset library: the user's assets linked
// into the project (`project_asset_links`) and their versions.
//
// Threading contract: as Repository; the ...Tx functions run on the
// caller's transaction.
#pragma once

#include <string_view>

#include "kernel/error.h"
#include "model/resource_records.h"
#include "repository/core/repository.h"

namespace zolvex::repository {

// The version when its asset is linked to the project; kErrNotFound else.
Result<model::AssetVersion> AssetVersionForProject(const Repository& repo,
                                                   std::string_view project_id,
                                                   std::string_view version_id);
// The same test, reading nothing but the id.
Status RequireProjectAssetVersionTx(const Repository& tx, std::string_view project_id,
                                    std::string_view version_id);

}  // namespace zolvex::repository
