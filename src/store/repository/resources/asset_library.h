// The read queries behind the asset library screen: one page of a user's
// assets under a set of filters, and the side counts (by kind, category and
// folder; favourites and recent ones; per project group; generated media).
// Entity cards (kind "entity") never appear in any of them. Conditions over
// the client document read the library's key columns of the assets
// (model::AssetLibraryKeyColumns), which triggers compute from the document
// with the SQLite JSON functions on every write; a document that is not
// valid JSON passes none of them and is searched by its title alone. The
// counts and searches read the keys' indexes, which the schema check
// requires. A search of two characters or more first asks the substring
// index of the search text (model::kAssetLibrarySearchTable) which assets
// hold it (a phrase of its trigrams, or for two characters the range of
// the index's terms that start with them), and tests only those; a single
// character, or a text that matches a large share of the library, tests
// the search text of every asset in the search index, as the index would
// find nearly every row anyway. Either way the same LIKE of the search
// column decides which assets a page lists. The total of such a broad
// search with no other condition is counted from the substring index's
// matches among the user's assets (which for a text it can serve are
// exactly the column's matches), so it does not test the text of every
// asset.
//
// Threading contract: as Repository. Each count is its own statement, so the
// counts of one screen may see different states when a write lands between
// them; UserAssetSideCounts reads all of them but the recent count in one
// statement over the facet totals (model::AssetLibraryFacet), about one row
// for each count the screen shows, and that one from the recent index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Every string is trimmed before use; an empty one adds no condition.
struct UserAssetPageFilter {
  std::string kind;
  std::string category;
  // Present but empty selects assets in no folder.
  std::optional<std::string> folder_id;
  // Only assets in no folder; wins over folder_id.
  bool uncategorized = false;
  // "" any, "active" all but archived, "archived", or an exact status.
  std::string status;
  // Free-text search, used by the page query only. Matched literally: % and
  // _ are not wildcards.
  std::string query;
  bool favorite = false;
  // Changed in the last 30 days.
  bool recent = false;
  // Exact project group (the project name, or the linked/unlinked group).
  std::string project;
  // Linked to this project in project_asset_links.
  std::string project_id;
  bool generated = false;
  // Only the user's own library: no generated output unless kept.
  bool personal = false;
};

// The substring index answers a search when it finds at most
// max(kAssetSearchIndexMinHits, the table's last rowid /
// kAssetSearchIndexHitShare) assets: reading the row of each match costs
// several times what testing one asset's search text in the search index
// does, so past a tenth of the library the index scan is the cheaper way.
// A search with no other condition counts its total from the index's
// matches whatever their number, so it reads their rows up to
// kAssetSearchIndexMinHits of them and past that finds its page by the
// search index in change order.
inline constexpr int64_t kAssetSearchIndexMinHits = 1000;
inline constexpr int64_t kAssetSearchIndexHitShare = 10;

// One group of a count query.
struct UserAssetFacetRow {
  std::string key;
  int64_t count = 0;
  bool operator==(const UserAssetFacetRow&) const = default;
};

// The project group of an asset without a non-empty project name but with
// linked project ids, and of one with neither.
inline constexpr std::string_view kAssetProjectGroupLinked = "已关联项目";
inline constexpr std::string_view kAssetProjectGroupUnlinked = "未关联项目";

struct UserAssetPage {
  std::vector<model::Asset> assets;
  int64_t total = 0;
};

struct UserAssetFacetLists {
  std::vector<UserAssetFacetRow> kinds;
  std::vector<UserAssetFacetRow> categories;
  std::vector<UserAssetFacetRow> folders;  // no folder is the empty key
};

struct UserAssetQuickCounts {
  int64_t favorites = 0;
  int64_t recent = 0;
};

struct UserAssetGenerated {
  int64_t total = 0;
  std::vector<UserAssetFacetRow> kinds;
};

// Every side count of the library screen at once: what UserAssetFacets
// (status, personal), UserAssetQuickFilterCounts (personal),
// UserAssetProjectCounts (personal) and UserAssetGeneratedCounts answer,
// read from the facet totals the assets' triggers keep (and the recent
// count from the assets of the last 30 days), so no asset is read but the
// recent ones.
struct UserAssetSideCountLists {
  UserAssetFacetLists facets;
  UserAssetQuickCounts quick;
  std::vector<UserAssetFacetRow> projects;
  UserAssetGenerated generated;
};

// The matching assets ordered updated_at DESC, id DESC, page numbers from 1,
// and the count of all matches (left 0 without `count_total`). Page and
// size are applied as given.
Result<UserAssetPage> UserAssetsPage(const Repository& repo, std::string_view user_id, int page,
                                     int page_size, const UserAssetPageFilter& filter,
                                     bool count_total = true);
// Whether the filter sets nothing but its status and personal: then its
// matches are exactly what the kind counts of UserAssetSideCounts(status,
// personal) count, and the page's total is their sum.
bool UserAssetTotalIsKindCountSum(const UserAssetPageFilter& filter);
// Groups in no particular order.
Result<UserAssetFacetLists> UserAssetFacets(const Repository& repo, std::string_view user_id,
                                            std::string_view status,
                                            std::optional<bool> personal = std::nullopt);
// Over the assets that are not archived.
Result<UserAssetQuickCounts> UserAssetQuickFilterCounts(
    const Repository& repo, std::string_view user_id, std::optional<bool> personal = std::nullopt);
Result<std::vector<UserAssetFacetRow>> UserAssetProjectCounts(
    const Repository& repo, std::string_view user_id, std::optional<bool> personal = std::nullopt);
Result<UserAssetGenerated> UserAssetGeneratedCounts(const Repository& repo,
                                                    std::string_view user_id);
Result<UserAssetSideCountLists> UserAssetSideCounts(const Repository& repo,
                                                    std::string_view user_id,
                                                    std::string_view status,
                                                    std::optional<bool> personal);

}  // namespace zolvex::repository
