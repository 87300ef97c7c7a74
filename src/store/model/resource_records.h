// Records of stored media, upload quota, the asset library and the canvas
// store: resources and their queued physical deletions, the daily upload
// counts and per-upload reservations, assets with their folders, versions and
// representations, and the canvases with their history snapshots, the
// resources those snapshots keep alive, the canvas library folders and the
// drawing boards.
//
// Each record's table is declared once in resource_records.cc. Stored times
// are UTC text (FormatDbTime). A `zadavu_snapshot_resources` row holds its
// resource with ON DELETE RESTRICT, so the database itself refuses to delete
// a resource that a canvas history snapshot still needs.
//
// Plain value types and pure functions: safe to copy and call from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "store/sqldb/record.h"

namespace zolvex::model {

using sqldb::tag_invoke;

// Resource kinds.
inline constexpr std::string_view kResourceKindImage = "image";
inline constexpr std::string_view kResourceKindVideo = "video";
inline constexpr std::string_view kResourceKindAudio = "audio";
inline constexpr std::string_view kResourceKindFile = "file";

// `ResourceStatus`.
inline constexpr std::string_view kResourceStatusPending = "pending";
inline constexpr std::string_view kResourceStatusReady = "ready";
inline constexpr std::string_view kResourceStatusFailed = "failed";

// Playback states of a resource; an empty value means not yet examined.
inline constexpr std::string_view kPlaybackStatusNone = "none";
inline constexpr std::string_view kPlaybackStatusProcessing = "processing";
inline constexpr std::string_view kPlaybackStatusReady = "ready";
inline constexpr std::string_view kPlaybackStatusFailed = "failed";

// The storage provider of files in the workspace's own store.
inline constexpr std::string_view kStorageProviderLocal = "local";

struct Resource {
  std::string id;
  std::string user_id;
  std::string kind;
  std::string status;  // `ResourceStatus`
  std::string provider;
  std::string endpoint;
  std::string bucket;
  std::string storage_setting_id;
  std::string object_key;
  std::string public_url;
  std::string mime_type;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  std::string e_tag;
  std::string playback_status;
  std::string playback_object_key;
  std::string playback_error;
  // NULL when no key was given, so keyless uploads never collide.
  std::optional<std::string> upload_key;
  std::string error;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// `ResourceDeletionStatus`.
inline constexpr std::string_view kResourceDeletionStatusPending = "pending";
inline constexpr std::string_view kResourceDeletionStatusProcessing = "processing";

struct ResourceDeletionJob {
  std::string id;
  std::string user_id;
  std::string resource_id;
  std::string provider;
  std::string endpoint;
  std::string bucket;
  std::string storage_setting_id;
  std::string object_key;
  std::string status;  // `ResourceDeletionStatus`
  int attempts = 0;
  std::string last_error;
  TimePoint next_attempt_at{};
  std::string lease_owner;
  std::optional<TimePoint> lease_expires_at;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct UserDailyUploadUsage {
  std::string id;  // user id, ":" and the day
  std::string user_id;
  std::string day;  // UTC date, "YYYY-MM-DD"
  int64_t bytes = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// The day of a reservation that is charged to no day.
inline constexpr std::string_view kUploadDayUnattributed = "unattributed";

struct UserUploadReservation {
  std::string id;  // user id, ":" and the identity
  std::string user_id;
  std::string identity;
  std::string day;  // "YYYY-MM-DD" or "unattributed"
  int64_t size = 0;
  TimePoint created_at{};
  TimePoint updated_at{};

  // True when the reservation is charged to no day: its day is exactly
  // "unattributed" or it reserved nothing.
  bool Unattributed() const;
  static const sqldb::TableDef& Table();
};

// `AssetVersionStatus`, shared by assets and their versions.
inline constexpr std::string_view kAssetStatusDraft = "draft";
inline constexpr std::string_view kAssetStatusConfirmed = "confirmed";
inline constexpr std::string_view kAssetStatusArchived = "archived";

// `AssetCategory`.
inline constexpr std::string_view kAssetCategoryCharacter = "character";
inline constexpr std::string_view kAssetCategoryEnvironment = "environment";
inline constexpr std::string_view kAssetCategoryProp = "prop";
inline constexpr std::string_view kAssetCategoryMaterial = "material";
inline constexpr std::string_view kAssetCategoryOther = "other";

// The kind of entity cards.
inline constexpr std::string_view kAssetKindEntity = "entity";

// The category word stored for an asset: a known category (trimmed, lower
// case, with its synonyms folded) wins; otherwise the kind decides.
std::string NormalizeAssetCategory(std::string_view category, std::string_view kind);

struct Asset {
  std::string id;
  std::string user_id;
  std::string folder_id;
  std::string kind;
  std::string category;  // `AssetCategory`
  std::string status;    // `AssetVersionStatus`
  std::string primary_version_id;
  std::string title;
  std::string payload_json;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// The library's keys of an asset: values of its client document (and of
// its columns) that the library screen filters, counts and searches on,
// kept in columns of `assets` beside the record's own. The record never
// reads or writes them; triggers compute them from the row on every insert
// and on every update of a column they come from, with the same SQLite
// expressions the library used to evaluate on each read.
//   library_generated      1 for generated media output, else 0
//   library_kept           1 for an asset the user kept (in a folder,
//                          saved to the library, placed by hand, favourite)
//   library_favorite       1 for a favourite, else 0
//   library_project_group  the project group: the trimmed project name,
//                          "已关联项目" or "未关联项目"
//   library_search_text    the searched values, lower-cased by SQLite's
//                          lower(), each cut at its first NUL (where LIKE
//                          stops reading), joined by kAssetSearchSeparator
struct AssetLibraryKeyColumn {
  std::string_view name;
  std::string_view definition;  // for ALTER TABLE ADD COLUMN
};
const std::vector<AssetLibraryKeyColumn>& AssetLibraryKeyColumns();
// The document values a library search matches besides the title column,
// as JSON paths; the tags array's values are matched too.
const std::vector<std::string_view>& AssetSearchPaths();
// Joins the searched values in library_search_text; a search whose text
// holds it (or a NUL) cannot use the column.
inline constexpr char kAssetSearchSeparator = '\x1f';
// The conditions and the group, as SQL over the columns of an assets row.
std::string AssetGeneratedSql();
std::string AssetKeptByUserSql();
std::string AssetFavoriteSql();
std::string AssetProjectGroupSql();
// UPDATE assets SET <every key> = <its expression>, with no WHERE clause.
std::string FillAssetLibraryKeysSql();
std::string AssetLibraryKeyTriggerName(std::string_view event);  // "insert" or "update"
// CREATE TRIGGER IF NOT EXISTS statements, the insert's and the update's.
std::vector<std::string> AssetLibraryKeyTriggerStatements();
// The indexes over the keys. The counts' index holds, after the user,
// every value the side counts group by, in their grouping order, so they
// are read from it alone without a sort; the search's index holds the
// user's assets in order of their change with what a plain search and the
// personal rule test, so a page of matches is found without reading the
// rows.
inline constexpr std::string_view kAssetLibraryCountsIndex = "idx_assets_library_counts";
inline constexpr std::string_view kAssetLibrarySearchIndex = "idx_assets_library_search";
// The user's assets in order of their change with what the recent count
// tests and nothing more, so that count reads a few bytes an asset rather
// than the search text beside them.
inline constexpr std::string_view kAssetLibraryRecentIndex = "idx_assets_library_recent";
// CREATE INDEX IF NOT EXISTS statements of the indexes over the keys.
std::vector<std::string> AssetLibraryKeyIndexStatements();
// The index names, in the order of the statements.
const std::vector<std::string_view>& AssetLibraryKeyIndexNames();
// Running totals of the library's side counts: for each user, how many of
// their assets (entity cards and rows without a user left out) share one
// set of the values the side counts group by. Triggers on `assets` keep
// each row exact within the writing statement, the library keys' own
// update included; a set no asset has any more has no row. A NULL status
// is kept as the empty text with `status_known` 0, so that the counts'
// status rules read it as NULL, as they would the asset's own; a NULL
// category or folder counts as the empty one, as the counts give it.
struct AssetLibraryCount {
  std::string user_id;
  std::string kind;
  std::string category;
  std::string folder_id;
  std::string status;
  int64_t status_known = 1;
  int64_t library_generated = 0;
  int64_t library_kept = 0;
  int64_t library_favorite = 0;
  std::string library_project_group;
  int64_t asset_count = 0;
  static const sqldb::TableDef& Table();
};
// "insert", "update" or "delete".
std::string AssetLibraryCountTriggerName(std::string_view event);
// CREATE TRIGGER IF NOT EXISTS statements of the three triggers.
std::vector<std::string> AssetLibraryCountTriggerStatements();
// Replaces every row of the totals with the counts of the stored assets.
std::vector<std::string> ReseedAssetLibraryCountStatements();
// The totals above are what migration 39 made; migration 43 drops their
// triggers and table for the facet totals below. These statements do that.
std::vector<std::string> DropAssetLibraryCountStatements();

// Running totals of the library's side counts, one row for each count the
// library screen shows: for each user, facet (kAssetFacets) and key of it,
// how many of their assets (entity cards and rows without a user left out)
// of one status and one side of the personal rule it holds. A page reads
// about as many rows as it shows counts, whatever else the assets differ
// in. Triggers on `assets` keep each row exact within the writing
// statement, the library keys' own update included; a row no asset is
// counted in any more is dropped. A NULL status is kept as the empty text
// with `status_known` 0, so that the status rules read it as NULL, as
// they would the asset's own; a NULL category or folder counts as the
// empty one, as the counts give it.
struct AssetLibraryFacet {
  std::string user_id;
  std::string facet;
  std::string key;
  std::string status;
  int64_t status_known = 1;
  // 1 where the asset passes the personal rule (not generated, or kept).
  int64_t personal = 0;
  int64_t asset_count = 0;
  static const sqldb::TableDef& Table();
};
// The facets: each asset is counted under its kind, its category, its
// folder and its project group; a favourite under the favourite facet
// (key empty), and generated media under the generated facet by kind.
inline constexpr std::string_view kAssetFacetKind = "kind";
inline constexpr std::string_view kAssetFacetCategory = "category";
inline constexpr std::string_view kAssetFacetFolder = "folder";
inline constexpr std::string_view kAssetFacetProject = "project";
inline constexpr std::string_view kAssetFacetFavorite = "favorite";
inline constexpr std::string_view kAssetFacetGenerated = "generated";
// The kind, category and folder again, each total summed over every status
// (its status the empty text, known): the library screen asks for these
// counts without a status rule, and a folder's count is then one or two
// rows (a side of the personal rule each) rather than one per status too.
inline constexpr std::string_view kAssetFacetAnyStatusKind = "any_status_kind";
inline constexpr std::string_view kAssetFacetAnyStatusCategory = "any_status_category";
inline constexpr std::string_view kAssetFacetAnyStatusFolder = "any_status_folder";
// The index the side counts read the totals of some facets through, holding
// every column, so no row of the table is read beside it.
inline constexpr std::string_view kAssetLibraryFacetsReadIndex = "idx_asset_library_facets_read";
// "insert", "update" or "delete".
std::string AssetLibraryFacetTriggerName(std::string_view event);
// CREATE TRIGGER IF NOT EXISTS statements of the three triggers.
std::vector<std::string> AssetLibraryFacetTriggerStatements();
// Replaces every row of the facet totals with the counts of the stored
// assets.
std::vector<std::string> ReseedAssetLibraryFacetStatements();

// The substring index of the library's search: an FTS5 table whose rowid is
// the asset's rowid and whose one column holds the asset's
// library_search_text, cut into every run of three characters (the trigram
// tokenizer, case kept: the text is lower-cased already, and LIKE folds
// ASCII alone). A phrase of the searched text's trigrams then finds exactly
// the assets whose text holds it, for a text of at least three
// characters. Three triggers on `assets` keep it in step within the
// writing statement: an inserted asset gets its entry, every change of its
// library_search_text (which the keys' triggers make) replaces it, and a
// deleted asset's entry goes. The
// assets keep their rowids: every write goes through statements that name
// rows by id, and VACUUM keeps the rowids of a table with an index (the
// id's own); a rebuild of the table drops the triggers, and the run that
// puts them back builds the index again.
//
// Each entry is the text with one kAssetSearchSeparator after it. Every
// pair of characters of the text then begins one of the entry's trigrams,
// the last pair included, so the assets whose text holds a pair are the
// documents of the trigrams that start with it: a range of the index's
// terms (kAssetLibrarySearchTermsTable), read without testing any text. A
// searched text never holds the separator (such a text reads the
// documents), so neither a phrase nor a pair matches across the mark.
inline constexpr std::string_view kAssetLibrarySearchTable = "asset_library_search";
// The fewest characters (code points) the trigrams can find as a phrase.
inline constexpr int kAssetLibrarySearchMinChars = 3;
// A text of this many characters is found as a range of terms.
inline constexpr int kAssetLibrarySearchPairChars = 2;
// The terms of the index, one row per place a trigram stands in an entry
// (an fts5vocab table of the index, which stores nothing of its own).
inline constexpr std::string_view kAssetLibrarySearchTermsTable = "asset_library_search_terms";
// CREATE VIRTUAL TABLE IF NOT EXISTS of the terms.
std::string AssetLibrarySearchTermsStatement();
// "insert", "update" or "delete".
std::string AssetLibrarySearchTriggerName(std::string_view event);
// CREATE VIRTUAL TABLE IF NOT EXISTS of the index.
std::string AssetLibrarySearchTableStatement();
// CREATE TRIGGER IF NOT EXISTS statements of the three triggers.
std::vector<std::string> AssetLibrarySearchTriggerStatements();
// Replaces every entry of the index with the stored assets' texts.
std::vector<std::string> RebuildAssetLibrarySearchStatements();

// Everything above for an assets table created from its record alone and
// still empty (test and benchmark databases made without the migrations):
// the columns, the triggers and the indexes, the triggers of the facet
// totals (whose table is one of the records) and the search's substring
// index with its triggers.
std::vector<std::string> AssetLibraryKeySchemaStatements();

struct AssetFolder {
  std::string id;
  std::string user_id;
  std::string name;
  std::string name_key;  // trimmed, lower-case name; unique per user
  int position = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct AssetVersion {
  std::string id;
  std::string asset_id;
  int version = 0;
  std::string status;  // `AssetVersionStatus`
  std::string definition_json;
  std::string prompt;
  std::string note;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct AssetRepresentation {
  std::string id;
  std::string task_id;
  std::string asset_version_id;
  std::string resource_id;
  std::string media_type;
  std::string role;  // "output", then "output:<index>"
  std::string metadata_json;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

struct ZadavuProject {
  std::string id;
  std::string user_id;
  std::string project_id;
  std::string library_folder_id;
  std::string title;
  std::string payload_json;
  int64_t revision = 1;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// Why a canvas history snapshot was taken.
inline constexpr std::string_view kSnapshotReasonAutomatic = "automatic";
inline constexpr std::string_view kSnapshotReasonBeforeMerge = "before_merge";
inline constexpr std::string_view kSnapshotReasonBeforeRestore = "before_restore";

struct ZadavuSnapshot {
  std::string id;
  std::string zadavu_id;
  std::string user_id;
  int64_t revision = 0;
  std::string title;
  int node_count = 0;
  int connection_count = 0;
  int payload_bytes = 0;
  std::string payload_json;
  std::string reason;
  TimePoint content_updated_at{};
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

// Has no JSON form.
struct ZadavuSnapshotResource {
  std::string snapshot_id;
  std::string resource_id;
  std::optional<Resource> resource;  // the referenced row when loaded, not stored
  static const sqldb::TableDef& Table();
};

struct ZadavuLibraryFolder {
  static constexpr std::string_view kTableName = "zadavu_library_folders";

  std::string id;
  std::string user_id;
  std::string name;
  std::string cover_resource_id;
  std::optional<TimePoint> tombstoned_at;  // column deleted_at
  TimePoint created_at{};
  TimePoint updated_at{};

  static std::string_view TableName() { return kTableName; }
  static const sqldb::TableDef& Table();
};

struct ZadavuDrawing {
  static constexpr std::string_view kTableName = "zadavu_drawings";

  std::string user_id;
  std::string zadavu_id;
  std::string drawing_id;
  std::string engine;
  int64_t revision = 1;
  std::string snapshot_json;
  int shape_count = 0;
  int page_count = 0;
  std::string preview_resource_id;
  std::string render_resource_id;
  std::string render_page_id;
  int render_width = 0;
  int render_height = 0;
  std::string render_mime_type;
  std::string render_background;
  std::string render_storage_key;
  std::optional<TimePoint> tombstoned_at;  // column deleted_at
  TimePoint created_at{};
  TimePoint updated_at{};

  static std::string_view TableName() { return kTableName; }
  static const sqldb::TableDef& Table();
};

// Registers this group's tables (see all_records.cc).
void AppendResourceTables(std::vector<const sqldb::TableDef*>& out);

}  // namespace zolvex::model
