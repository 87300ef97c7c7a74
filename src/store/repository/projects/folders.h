// The store of a project's asset folders: a tree of its own, apart from the
// user's library. The service checks names, words, depth and cycles on a
// list it read; this store adds what needs the database: the parent is a
// folder of the same project, a sibling name key is unique (by index,
// `idx_project_asset_folders_sibling_name`), a folder to delete is empty.
//
// Each write is one guarded transaction (kErrNotFound, kErrProjectArchived)
// and raises the project revision by one, the update by compare-and-set.
//
// Threading contract: as Repository.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// By parent, position, then creation time.
Result<std::vector<model::ProjectAssetFolder>> ProjectAssetFolders(const Repository& repo,
                                                                   std::string_view project_id);
Result<model::ProjectAssetFolder> ProjectAssetFolder(const Repository& repo,
                                                     std::string_view project_id,
                                                     std::string_view folder_id);

// A sibling name clash is the database's unique-constraint error.
Status CreateProjectAssetFolderActive(const Repository& repo, std::string_view user_id,
                                      const model::ProjectAssetFolder& folder);
// Writes parent, name, key, style, theme, position and update time.
Status UpdateProjectAssetFolderActive(const Repository& repo, std::string_view user_id,
                                      int64_t expected_revision,
                                      const model::ProjectAssetFolder& folder);
// kErrProjectAssetFolderNotEmpty while a folder or an asset link names it.
Status DeleteProjectAssetFolderActive(const Repository& repo, std::string_view user_id,
                                      std::string_view project_id, std::string_view folder_id);

}  // namespace zolvex::repository
