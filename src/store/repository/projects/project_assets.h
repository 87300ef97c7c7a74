// The store of a project's own asset library: the user's library assets
// linked into the project (`project_asset_links`, at most once each), their
// place in the project's folders and their versions. Category, status and
// primary version belong to the library asset, so a change made through one
// project shows in every project that links it.
//
// Each write is one guarded transaction and raises the project revision;
// only the category change compares it.
//
// Threading contract: as Repository; the ...Tx functions run on the
// caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Newest update first.
Result<std::vector<model::Asset>> ProjectAssets(const Repository& repo, std::string_view user_id,
                                                std::string_view project_id);
Result<model::ProjectAssetLink> ProjectAssetLink(const Repository& repo,
                                                 std::string_view project_id,
                                                 std::string_view asset_id);
Result<bool> ProjectAssetLinked(const Repository& repo, std::string_view project_id,
                                std::string_view asset_id);
// One after the folder's highest position; 0 for an empty folder.
Result<int> NextProjectAssetPosition(const Repository& repo, std::string_view project_id,
                                     std::string_view folder_id);
// How many versions the asset has.
Result<int64_t> AssetVersionCount(const Repository& repo, std::string_view asset_id);
// Highest number first.
Result<std::vector<model::AssetVersion>> AssetVersions(const Repository& repo,
                                                       std::string_view asset_id);
// The roles the project's shots and the linked asset's representations
// use it in, each once, sorted.
Result<std::vector<std::string>> ProjectAssetUsageRoles(const Repository& repo,
                                                        std::string_view project_id,
                                                        std::string_view asset_id);

// What the project's summaries of many assets show besides the asset row,
// read in three statements whatever the number of assets: each one's
// version count, its link in the project and its usage roles (the same
// roles as ProjectAssetUsageRoles, sorted, each once). An asset the
// project does not link has no entry in `links`; one without versions or
// roles has none in the other two.
struct ProjectAssetSummaryRows {
  std::unordered_map<std::string, int64_t> version_counts;
  std::unordered_map<std::string, model::ProjectAssetLink> links;
  std::unordered_map<std::string, std::vector<std::string>> usage_roles;
};
Result<ProjectAssetSummaryRows> ProjectAssetSummaryRowsOf(const Repository& repo,
                                                          std::string_view project_id,
                                                          std::span<const std::string> asset_ids);

struct ProjectAssetsQuery {
  int page = 1;  // the service normalises page and size
  int page_size = 20;
  std::string category;  // blank: any
  std::string kind;      // blank: any
  std::string status;    // blank: any
  // Absent: every folder; present (even blank): that folder, blank the top.
  std::optional<std::string> folder_id;
  // Title search, a bound LIKE pattern where "%" and "_" stay wildcards;
  // lower-cased in ASCII as SQLite's LOWER.
  std::string search;
};
struct ProjectAssetCountRow {
  std::string key;
  int64_t count = 0;
};
struct ProjectAssetFacetCounts {
  std::vector<ProjectAssetCountRow> categories;
  std::vector<ProjectAssetCountRow> folders;  // the top level under ""
};
// The project's link counts by its assets' category and by folder, over the
// whole project whatever a page's filter.
Result<ProjectAssetFacetCounts> ProjectAssetFacets(const Repository& repo,
                                                   std::string_view project_id);

struct ProjectAssetsPageResult {
  std::vector<model::Asset> assets;  // newest update first
  int64_t total = 0;                 // the user's assets the filter matches
  ProjectAssetFacetCounts facets;    // as ProjectAssetFacets
};
// One page of the user's linked assets with the filter's total and the
// project's facets, in three statements.
Result<ProjectAssetsPageResult> ProjectAssetsPage(const Repository& repo, std::string_view user_id,
                                                  std::string_view project_id,
                                                  const ProjectAssetsQuery& query);

// Stores the asset when the library lacks it (a stored one keeps its title,
// kind and payload unless `write_document`, which writes the asset's title
// and payload too), the link and the version, and writes the asset's
// category, status, primary version and update time. False, with nothing
// written, when the project links the asset already.
Result<bool> LinkProjectAsset(const Repository& repo, const model::Asset& asset,
                              const std::optional<model::AssetVersion>& version,
                              const model::ProjectAssetLink& link, bool write_document = false);
Status MoveProjectAssetActive(const Repository& repo, std::string_view user_id,
                              std::string_view project_id, std::string_view asset_id,
                              std::string_view folder_id, int position);
// kErrProjectRevisionChanged when the project moved from
// `expected_revision`.
Status UpdateProjectAssetCategoryAndBump(const Repository& repo, std::string_view user_id,
                                         std::string_view project_id, int64_t expected_revision,
                                         const model::Asset& asset);
// kErrProjectAssetStillReferenced while a shot of the project references a
// version of the asset. The asset stays in the library.
Status UnlinkProjectAssetAndBump(const Repository& repo, std::string_view user_id,
                                 std::string_view project_id, std::string_view asset_id);
// Numbers the version after the asset's highest and makes it the primary
// one, the asset "draft" (in `asset` too); the version's pictures are
// stored with it.
Status CreateProjectAssetVersionAndBump(const Repository& repo, std::string_view user_id,
                                        std::string_view project_id, model::Asset& asset,
                                        model::AssetVersion& version,
                                        std::span<const model::AssetRepresentation> pictures = {});

// The version when its asset is linked to the project; kErrNotFound else.
Result<model::AssetVersion> AssetVersionForProject(const Repository& repo,
                                                   std::string_view project_id,
                                                   std::string_view version_id);
// The same test, reading nothing but the id.
Status RequireProjectAssetVersionTx(const Repository& tx, std::string_view project_id,
                                    std::string_view version_id);

}  // namespace zolvex::repository
