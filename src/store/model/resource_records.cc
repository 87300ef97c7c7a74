/*
 * Declares the tables for resources, assets, folders and canvases, and builds the SQL that keeps
 * asset library listings fast. A write to an assets row fires the key triggers, which work out
 * five library_ columns from its title, kind, folder and JSON document. Changes to those columns
 * then fire further triggers that adjust per-user totals and the trigram search index. Rows older
 * than the triggers need the fill statement first, then the reseed and rebuild statements, because
 * those read the filled columns. The functions return SQL text or table definitions and run
 * nothing themselves.
 */
#include "store/model/resource_records.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "base/kernel/text.h"
#include "store/model/canvas_reference_records.h"

namespace zolvex::model {

using sqldb::Col;
using sqldb::Define;
using sqldb::Index;
using sqldb::kNoJson;
using sqldb::OnDelete;
using sqldb::TableDef;

// The definition is built on the first call and kept for the life of the program, so the reference
// and pointers to it stay valid. Columns marked kNoJson are stored but not written to JSON; the
// column e_tag appears there as "etag". The unique index on user and upload key refuses a second
// resource for the same pair, though SQL treats NULL keys as different from one another.
const TableDef& Resource::Table() {
  using R = Resource;
  static const TableDef t =
      Define<R>("resources",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::kind>("kind").Index(),
                    Col<&R::status>("status").Index(),
                    Col<&R::provider>("provider"),
                    Col<&R::endpoint>("endpoint"),
                    Col<&R::bucket>("bucket"),
                    Col<&R::storage_setting_id>("storage_setting_id", kNoJson).Index(),
                    Col<&R::object_key>("object_key").Index(),
                    Col<&R::public_url>("public_url"),
                    Col<&R::mime_type>("mime_type"),
                    Col<&R::size>("size"),
                    Col<&R::width>("width"),
                    Col<&R::height>("height"),
                    Col<&R::duration_ms>("duration_ms"),
                    Col<&R::e_tag>("e_tag", "etag"),
                    Col<&R::playback_status>("playback_status").Index(),
                    Col<&R::playback_object_key>("playback_object_key"),
                    Col<&R::playback_error>("playback_error"),
                    Col<&R::upload_key>("upload_key", kNoJson),
                    Col<&R::error>("error"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_resources_user_created", {"user_id", "created_at"}),
                    Index("idx_resources_user_upload_key", {"user_id", "upload_key"}).Unique(),
                });
  return t;
}

// A job has columns of its own for provider, endpoint, bucket and object key beside the resource
// id, so the place of the object can be read without the resource row. The index on status and
// next_attempt_at answers "which jobs of this status are due by now" as one range.
const TableDef& ResourceDeletionJob::Table() {
  using R = ResourceDeletionJob;
  static const TableDef t =
      Define<R>("resource_deletion_jobs",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::resource_id>("resource_id").Index(),
                    Col<&R::provider>("provider"),
                    Col<&R::endpoint>("endpoint"),
                    Col<&R::bucket>("bucket"),
                    Col<&R::storage_setting_id>("storage_setting_id", kNoJson).Index(),
                    Col<&R::object_key>("object_key").Index(),
                    Col<&R::status>("status"),
                    Col<&R::attempts>("attempts"),
                    Col<&R::last_error>("last_error"),
                    Col<&R::next_attempt_at>("next_attempt_at"),
                    Col<&R::lease_owner>("lease_owner", kNoJson).Index(),
                    Col<&R::lease_expires_at>("lease_expires_at", kNoJson).Index(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_resource_deletion_jobs_due", {"status", "next_attempt_at"}),
                });
  return t;
}

// The unique index allows one row per user and day, so more bytes on the same day have to go into
// the row that is there.
const TableDef& UserDailyUploadUsage::Table() {
  using R = UserDailyUploadUsage;
  static const TableDef t =
      Define<R>("user_daily_upload_usages",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::day>("day").Index(),
                    Col<&R::bytes>("bytes"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_user_daily_upload_day", {"user_id", "day"}).Unique(),
                });
  return t;
}

// Either sign is enough: the marker day, or a size of zero or less. A row with an ordinary day and
// size 0 is therefore unattributed, and one with size 1 is not.
bool UserUploadReservation::Unattributed() const {
  return day == kUploadDayUnattributed || size <= 0;
}

// Has no separate index on user_id: the unique index starts with that column and serves lookups by
// user as well.
const TableDef& UserUploadReservation::Table() {
  using R = UserUploadReservation;
  static const TableDef t =
      Define<R>("user_upload_reservations",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id"),
                    Col<&R::identity>("identity"),
                    Col<&R::day>("day"),
                    Col<&R::size>("size"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_user_upload_reservation_identity", {"user_id", "identity"}).Unique(),
                });
  return t;
}

// The category is tried first and the kind is a fallback for a category that is empty or unknown.
// " Weapon " is trimmed and lower-cased and becomes the prop category whatever the kind is. An
// unknown word with kind "video" becomes material, not other, while an explicit "other" is kept
// and the kind is not looked at.
std::string NormalizeAssetCategory(std::string_view category, std::string_view kind) {
  const std::string c = ToLowerAscii(Trim(category));
  if (c == "prop" || c == "weapon" || c == "wardrobe" || c == "accessory") {
    return std::string(kAssetCategoryProp);
  }
  if (c == "material" || c == "style") return std::string(kAssetCategoryMaterial);
  if (c == kAssetCategoryCharacter || c == kAssetCategoryEnvironment || c == kAssetCategoryOther) {
    return c;
  }
  // Reached only when the category said nothing usable. Media kinds fall under material, an entity
  // card under character, and the rest, an empty kind included, under other.
  const std::string k = ToLowerAscii(Trim(kind));
  if (k == "image" || k == "video" || k == "audio" || k == "model") {
    return std::string(kAssetCategoryMaterial);
  }
  if (k == kAssetKindEntity) return std::string(kAssetCategoryCharacter);
  return std::string(kAssetCategoryOther);
}

// The library_ columns are not declared here, so the record does not carry them.
// AssetLibraryKeySchemaStatements adds them to the table, and the triggers fill them.
const TableDef& Asset::Table() {
  using R = Asset;
  static const TableDef t =
      Define<R>("assets",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::folder_id>("folder_id").Index().OmitEmpty(),
                    Col<&R::kind>("kind").Index(),
                    Col<&R::category>("category").Index(),
                    Col<&R::status>("status").Index(),
                    Col<&R::primary_version_id>("primary_version_id").Index().OmitEmpty(),
                    Col<&R::title>("title"),
                    Col<&R::payload_json>("payload_json"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_assets_user_updated", {"user_id", "updated_at"}),
                });
  return t;
}

// SQLite adds a NOT NULL column to a table only with a default that is not NULL, hence the
// defaults. Rows already in the table show those defaults (0 or empty text) until
// FillAssetLibraryKeysSql has run. KeySetList must assign each name listed here.
const std::vector<AssetLibraryKeyColumn>& AssetLibraryKeyColumns() {
  static const std::vector<AssetLibraryKeyColumn> columns = {
      {"library_generated", "INTEGER NOT NULL DEFAULT 0"},
      {"library_kept", "INTEGER NOT NULL DEFAULT 0"},
      {"library_favorite", "INTEGER NOT NULL DEFAULT 0"},
      {"library_project_group", "TEXT NOT NULL DEFAULT ''"},
      {"library_search_text", "TEXT NOT NULL DEFAULT ''"},
  };
  return columns;
}

// The order of the paths is the order of the parts in library_search_text. "$.title" is also
// compared by its spelling in SearchTextSql. After a change to this list the stored texts are out
// of date until they are filled again, and triggers already in a database keep the old expression,
// as they are created with IF NOT EXISTS.
const std::vector<std::string_view>& AssetSearchPaths() {
  static const std::vector<std::string_view> paths = {
      "$.title",
      "$.source",
      "$.note",
      "$.category",
      "$.data.content",
      "$.data.mimeType",
      "$.metadata.projectName",
      "$.metadata.prompt",
  };
  return paths;
}

// Each document condition sits behind json_valid in a CASE: json_extract
// fails the whole statement on a malformed document, and CASE is the one
// form SQLite promises to evaluate lazily.
std::string AssetGeneratedSql() {
  // An asset counts as generated when it is an image, video or audio and its document says so in
  // one of two ways: the source text is the one below, or metadata.generationEffectKey is a JSON
  // string. A key holding the number 7 has the type "integer" and does not count.
  return "(COALESCE(kind, '') IN ('image', 'video', 'audio') AND "
         "(CASE WHEN json_valid(payload_json) THEN "
         "(COALESCE(CAST(json_extract(payload_json, '$.source') AS TEXT), '') = '生成任务' OR "
         "COALESCE(json_type(payload_json, '$.metadata.generationEffectKey'), '') = 'text') "
         "ELSE 0 END))";
}

// One sign is enough: a folder in the column, the saved mark, a manual source, a folder in the
// document, or the favorite mark. The folder column is tested outside the CASE, so a filed asset
// is kept even when its document is malformed. JSON true is extracted as the integer 1 and cast to
// '1', which is why both '1' and 'true' are accepted.
std::string AssetKeptByUserSql() {
  return "(TRIM(COALESCE(folder_id, '')) <> '' OR "
         "(CASE WHEN json_valid(payload_json) THEN "
         "(COALESCE(CAST(json_extract(payload_json, '$.metadata.savedToLibrary') AS TEXT), '') "
         "IN ('1', 'true') OR "
         "COALESCE(CAST(json_extract(payload_json, '$.metadata.source') AS TEXT), '') = "
         "'zadavu-manual' OR "
         "TRIM(COALESCE(CAST(json_extract(payload_json, '$.folderId') AS TEXT), '')) <> '' OR "
         "COALESCE(CAST(json_extract(payload_json, '$.metadata.favorite') AS TEXT), '') "
         "IN ('1', 'true')) "
         "ELSE 0 END))";
}

// Yields NULL when the document has no favorite mark, since NULL IN (...) is NULL. Code that
// stores the result has to wrap it, as KeySetList does.
std::string AssetFavoriteSql() {
  return "(CASE WHEN json_valid(payload_json) THEN "
         "json_extract(payload_json, '$.metadata.favorite') IN (1, 'true', '1') ELSE 0 END)";
}

// Takes the first case that fits. A projectName of " 雨夜 " gives the trimmed name; a blank name
// with a non-empty projectIds array gives the general group for linked assets; the rest go to the
// group for unlinked ones. The COALESCE sends a NULL document into the first case, as NOT NULL
// would be neither true nor false.
std::string AssetProjectGroupSql() {
  return "(CASE WHEN NOT COALESCE(json_valid(payload_json), 0) THEN '未关联项目' "
         "WHEN TRIM(COALESCE(CAST(json_extract(payload_json, '$.metadata.projectName') AS "
         "TEXT), '')) <> '' "
         "THEN TRIM(CAST(json_extract(payload_json, '$.metadata.projectName') AS TEXT)) "
         "WHEN json_type(payload_json, '$.metadata.projectIds') = 'array' AND "
         "json_array_length(payload_json, '$.metadata.projectIds') > 0 THEN '已关联项目' "
         "ELSE '未关联项目' END)";
}

namespace {

// The text LIKE reads of a value: up to its first NUL.
std::string UpToNul(const std::string& value) {
  // A NUL is appended before the search, so instr finds one in every text. For 'ab' it returns 3
  // and substr keeps 2 characters; for an empty text it returns 1 and keeps none. The value's
  // expression appears twice in the result.
  return "substr(" + value + ", 1, instr(" + value + " || char(0), char(0)) - 1)";
}

// Builds the lower-cased text that searches read: the title column, then one part for each path
// and one for the tags, each led by the separator. The separator keeps a term from matching across
// the end of one part and the start of the next. With title "Rain" and a document holding the same
// title and the note "Old", the text is "rain", three separators, "old" and six more separators.
// Empty parts keep their separators.
std::string SearchTextSql() {
  const std::string sep = "char(" + std::to_string(static_cast<int>(kAssetSearchSeparator)) + ")";
  const std::string title = UpToNul("COALESCE(lower(title), '')");
  std::string doc;
  for (std::string_view path : AssetSearchPaths()) {
    const std::string value = UpToNul("lower(COALESCE(CAST(json_extract(payload_json, '" +
                                      std::string(path) + "') AS TEXT), ''))");
    // The document's title is most often the title column again: kept
    // empty then, as a text without the separator that matches one
    // matches the other, and every search of the column reads it.
    doc += " || " + sep + " || " +
           (path == "$.title"
                ? "(CASE WHEN " + value + " = " + title + " THEN '' ELSE " + value + " END)"
                : value);
  }
  // Tags are read only from a JSON array, and each is lower-cased, cut at its first NUL and parted
  // from the next by the same separator. An empty array makes group_concat return NULL, which the
  // COALESCE turns into an empty part.
  doc += " || " + sep +
         " || (CASE WHEN json_type(payload_json, '$.tags') = 'array' THEN COALESCE((SELECT "
         "group_concat(" +
         UpToNul("lower(COALESCE(CAST(tag.value AS TEXT), ''))") + ", " + sep +
         ") FROM json_each(payload_json, '$.tags') AS tag), '') ELSE '' END)";
  // The parts in doc each begin with the || operator, so the '' gives the first of them a left
  // operand. A row whose document is missing or malformed is searched by its title alone.
  return title + " || (CASE WHEN json_valid(payload_json) THEN ''" + doc + " ELSE '' END)";
}

// The one assignment list shared by the fill statement and the triggers, so both give a row the
// same keys. Its expressions read title, kind, folder_id and payload_json. If one comes to read
// another column, that column must join the UPDATE OF list in AssetLibraryKeyTriggerStatements, or
// the keys go stale when it changes.
std::string KeySetList() {
  // The conditions are never NULL but the favourite's (a missing value),
  // and the texts never; the COALESCE keeps a write from failing on the
  // columns' NOT NULL whatever a document holds. A NULL condition fails a
  // WHERE clause as 0 does.
  return "library_generated = COALESCE(" + AssetGeneratedSql() + ", 0), library_kept = COALESCE(" +
         AssetKeptByUserSql() + ", 0), library_favorite = COALESCE(" + AssetFavoriteSql() +
         ", 0), library_project_group = COALESCE(" + AssetProjectGroupSql() +
         ", ''), library_search_text = COALESCE(" + SearchTextSql() + ", '')";
}

}  // namespace

// Has no WHERE, so it rewrites the keys of the whole table. Where the update triggers on the
// library_ columns are installed, it fires them for the rows whose keys change.
std::string FillAssetLibraryKeysSql() { return "UPDATE assets SET " + KeySetList(); }

std::string AssetLibraryKeyTriggerName(std::string_view event) {
  return "assets_library_keys_" + std::string(event);
}

// Both triggers update the row that was just written, found by its rowid. That inner update sets
// library_ columns only, which are not in the UPDATE OF list below, so the update trigger does not
// set itself off. It does fire the triggers that watch the library_ columns, and this is how
// totals and search follow a change of the document.
std::vector<std::string> AssetLibraryKeyTriggerStatements() {
  const std::string update = "UPDATE assets SET " + KeySetList() + " WHERE rowid = NEW.rowid;";
  return {
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibraryKeyTriggerName("insert") +
          " AFTER INSERT ON assets BEGIN " + update + " END",
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibraryKeyTriggerName("update") +
          " AFTER UPDATE OF title, kind, folder_id, payload_json ON assets BEGIN " + update +
          " END",
  };
}

// Must name the same indexes that AssetLibraryKeyIndexStatements creates.
const std::vector<std::string_view>& AssetLibraryKeyIndexNames() {
  static const std::vector<std::string_view> names = {
      kAssetLibraryCountsIndex, kAssetLibrarySearchIndex, kAssetLibraryRecentIndex};
  return names;
}

// Each index starts with the user and carries the filter columns, so SQLite can answer from the
// index without opening rows that hold large documents. The counts index has the columns that
// AssetCountKeyOf and FacetsOfRow read. The other two have updated_at second, which gives one
// user's assets in time order, and the search index adds the search text. IF NOT EXISTS leaves an
// index of the same name as it is, even if its columns differ.
std::vector<std::string> AssetLibraryKeyIndexStatements() {
  return {
      "CREATE INDEX IF NOT EXISTS " + std::string(kAssetLibraryCountsIndex) +
          " ON assets(user_id, kind, category, folder_id, status, library_generated, "
          "library_kept, library_favorite, library_project_group, updated_at)",
      "CREATE INDEX IF NOT EXISTS " + std::string(kAssetLibrarySearchIndex) +
          " ON assets(user_id, updated_at, kind, status, library_generated, library_kept, "
          "library_search_text)",
      "CREATE INDEX IF NOT EXISTS " + std::string(kAssetLibraryRecentIndex) +
          " ON assets(user_id, updated_at, kind, status, library_generated, library_kept)",
  };
}

// The first ten columns together are the primary key, one row for each distinct combination. They
// are NOT NULL because SQLite treats NULLs in such a key as different: ON CONFLICT would miss the
// existing row and a second total would appear. A NULL status is therefore stored as an empty text
// with status_known 0.
const TableDef& AssetLibraryCount::Table() {
  using R = AssetLibraryCount;
  static const TableDef t = Define<R>(
      "asset_library_counts",
      {
          Col<&R::user_id>("user_id", kNoJson).PrimaryKey(0).NotNull(),
          Col<&R::kind>("kind", kNoJson).PrimaryKey(1).NotNull(),
          Col<&R::category>("category", kNoJson).PrimaryKey(2).NotNull(),
          Col<&R::folder_id>("folder_id", kNoJson).PrimaryKey(3).NotNull(),
          Col<&R::status>("status", kNoJson).PrimaryKey(4).NotNull(),
          Col<&R::status_known>("status_known", kNoJson).PrimaryKey(5).NotNull(),
          Col<&R::library_generated>("library_generated", kNoJson).PrimaryKey(6).NotNull(),
          Col<&R::library_kept>("library_kept", kNoJson).PrimaryKey(7).NotNull(),
          Col<&R::library_favorite>("library_favorite", kNoJson).PrimaryKey(8).NotNull(),
          Col<&R::library_project_group>("library_project_group", kNoJson).PrimaryKey(9).NotNull(),
          Col<&R::asset_count>("asset_count", kNoJson).NotNull().Default("0"),
      });
  return t;
}

namespace {

// INSERT ... SELECT pairs columns by position, so this order must stay that of AssetCountKeyOf.
constexpr std::string_view kAssetLibraryCountKey =
    "user_id, kind, category, folder_id, status, status_known, library_generated, library_kept, "
    "library_favorite, library_project_group";

// The totals' key of an assets row (`row` is "NEW", "OLD" or the table),
// in the order of kAssetLibraryCountKey.
std::string AssetCountKeyOf(std::string_view row) {
  // Columns that may be NULL are folded to an empty text. For status the fold would lose a
  // difference, so a flag follows it: NULL gives ('', 0) and an empty status gives ('', 1), two
  // separate totals. The library_ columns are NOT NULL and are taken as they are.
  const std::string r = std::string(row) + ".";
  return r + "user_id, " + r + "kind, COALESCE(" + r + "category, ''), COALESCE(" + r +
         "folder_id, ''), COALESCE(" + r + "status, ''), (" + r + "status IS NOT NULL), " + r +
         "library_generated, " + r + "library_kept, " + r + "library_favorite, " + r +
         "library_project_group";
}

// The rows the side counts count: never an entity card, never a row
// without a user or a kind.
std::string AssetCountedRow(std::string_view row) {
  // A NULL kind makes the second comparison NULL, and a WHERE clause does not accept that, so such
  // rows drop out without a test of their own.
  const std::string r(row);
  return r + ".user_id IS NOT NULL AND " + r + ".kind <> 'entity'";
}

// Adds one row (sign +1 or -1) to its set's total and drops the set's row
// when no asset is left in it.
std::string AddAssetToCounts(std::string_view row, int sign) {
  // The conditions gathered in `same` must use the expressions of AssetCountKeyOf, or the DELETE
  // would look at another row than the one the INSERT has just changed.
  const std::string r(row);
  std::string same;
  for (const auto& [column, value] :
       std::initializer_list<std::pair<std::string_view, std::string>>{
           {"user_id", r + ".user_id"},
           {"kind", r + ".kind"},
           {"category", "COALESCE(" + r + ".category, '')"},
           {"folder_id", "COALESCE(" + r + ".folder_id, '')"},
           {"status", "COALESCE(" + r + ".status, '')"},
           {"status_known", "(" + r + ".status IS NOT NULL)"},
           {"library_generated", r + ".library_generated"},
           {"library_kept", r + ".library_kept"},
           {"library_favorite", r + ".library_favorite"},
           {"library_project_group", r + ".library_project_group"}}) {
    same += std::string(column) + " = " + value + " AND ";
  }
  // The upsert adds the signed 1 to the total: at 3, a removal gives 3 + (-1) = 2; at 1 it gives 0
  // and the DELETE takes the row away. A total may pass through -1, since SQLite does not promise
  // an order among triggers of one event: the update trigger can subtract a new row's default keys
  // before the insert trigger has added them. The test is therefore for exactly 0, and both orders
  // end with the same totals.
  return "INSERT INTO asset_library_counts (" + std::string(kAssetLibraryCountKey) +
         ", asset_count) SELECT " + AssetCountKeyOf(row) + ", " + (sign < 0 ? "-1" : "1") +
         " WHERE " + AssetCountedRow(row) + " ON CONFLICT (" + std::string(kAssetLibraryCountKey) +
         ") DO UPDATE SET asset_count = asset_count + excluded.asset_count; "
         "DELETE FROM asset_library_counts WHERE " +
         same + "asset_count = 0;";
}

}  // namespace

std::string AssetLibraryCountTriggerName(std::string_view event) {
  return "asset_library_counts_" + std::string(event);
}

std::vector<std::string> AssetLibraryCountTriggerStatements() {
  // An update that leaves every counted value as it was changes no total.
  std::string changed;
  // IS NOT compares NULLs as values, so a category going from NULL to "prop" is seen; with <> the
  // comparison would be NULL and the total would stay wrong. The list must match the UPDATE OF
  // list below and the columns of the key.
  for (std::string_view column :
       {"user_id", "kind", "category", "folder_id", "status", "library_generated", "library_kept",
        "library_favorite", "library_project_group"}) {
    if (!changed.empty()) changed += " OR ";
    changed += "OLD." + std::string(column) + " IS NOT NEW." + std::string(column);
  }
  // An update is a removal of OLD and an addition of NEW: an image turned into a video lowers one
  // total and raises another. UPDATE OF fires when a column is merely named in the SET, even with
  // the same value, so the WHEN clause saves the writes of an update that changes nothing counted.
  return {
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibraryCountTriggerName("insert") +
          " AFTER INSERT ON assets BEGIN " + AddAssetToCounts("NEW", 1) + " END",
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibraryCountTriggerName("update") +
          " AFTER UPDATE OF user_id, kind, category, folder_id, status, library_generated, "
          "library_kept, library_favorite, library_project_group ON assets WHEN " +
          changed + " BEGIN " + AddAssetToCounts("OLD", -1) + " " + AddAssetToCounts("NEW", 1) +
          " END",
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibraryCountTriggerName("delete") +
          " AFTER DELETE ON assets BEGIN " + AddAssetToCounts("OLD", -1) + " END",
  };
}

// Counts the table afresh, for rows that were there before the triggers or whose keys have just
// been filled. The old totals must go first, as the INSERT has no ON CONFLICT and would fail on an
// existing key.
std::vector<std::string> ReseedAssetLibraryCountStatements() {
  return {
      "DELETE FROM asset_library_counts",
      "INSERT INTO asset_library_counts (" + std::string(kAssetLibraryCountKey) +
          ", asset_count) SELECT " + AssetCountKeyOf("assets") + ", COUNT(*) FROM assets WHERE " +
          AssetCountedRow("assets") + " GROUP BY " + AssetCountKeyOf("assets"),
  };
}

// The triggers go before the table. In the other order, a write to assets in between would fire a
// trigger that names a table no longer there, and the write would fail.
std::vector<std::string> DropAssetLibraryCountStatements() {
  std::vector<std::string> out;
  for (const char* event : {"insert", "update", "delete"}) {
    out.push_back("DROP TRIGGER IF EXISTS " + AssetLibraryCountTriggerName(event));
  }
  out.push_back("DROP TABLE IF EXISTS asset_library_counts");
  return out;
}

// Holds the same kind of totals as AssetLibraryCount, but summed for one property at a time, so a
// side count is read from few rows. The index repeats the key and adds asset_count, so the number
// itself can be read from the index. The key columns are NOT NULL for the same reason as there:
// the upsert must find its row.
const TableDef& AssetLibraryFacet::Table() {
  using R = AssetLibraryFacet;
  static const TableDef t = Define<R>(
      "asset_library_facets",
      {
          Col<&R::user_id>("user_id", kNoJson).PrimaryKey(0).NotNull(),
          Col<&R::facet>("facet", kNoJson).PrimaryKey(1).NotNull(),
          Col<&R::key>("key", kNoJson).PrimaryKey(2).NotNull(),
          Col<&R::status>("status", kNoJson).PrimaryKey(3).NotNull(),
          Col<&R::status_known>("status_known", kNoJson).PrimaryKey(4).NotNull(),
          Col<&R::personal>("personal", kNoJson).PrimaryKey(5).NotNull(),
          Col<&R::asset_count>("asset_count", kNoJson).NotNull().Default("0"),
      },
      {
          Index(std::string(kAssetLibraryFacetsReadIndex),
                {"user_id", "facet", "key", "status", "status_known", "personal", "asset_count"}),
      });
  return t;
}

namespace {

// This order is relied on in three places: the INSERT of AddAssetToFacets, the reseed, and
// FacetRestOf, which supplies the last three values.
constexpr std::string_view kAssetFacetKey = "user_id, facet, key, status, status_known, personal";

// One facet of an assets row (`row` is "NEW", "OLD" or the table): its
// key, the condition under which the row is counted in it at all, and
// whether its totals are summed over every status.
struct FacetOfRow {
  std::string_view facet;
  std::string key;
  std::string when;  // empty: always
  bool any_status = false;
};

// A row is counted in up to nine facets. A plain image that is neither favorite nor generated is
// counted in seven: its kind, category, folder and project, and the three that span statuses. The
// favorite facet has the constant empty key, as there is nothing to split it by, while the
// generated facet is split by kind. A facet added here reaches the triggers and the reseed
// together.
std::vector<FacetOfRow> FacetsOfRow(std::string_view row) {
  const std::string r = std::string(row) + ".";
  return {
      {kAssetFacetKind, r + "kind", ""},
      {kAssetFacetCategory, "COALESCE(" + r + "category, '')", ""},
      {kAssetFacetFolder, "COALESCE(" + r + "folder_id, '')", ""},
      {kAssetFacetProject, r + "library_project_group", ""},
      {kAssetFacetFavorite, "''", r + "library_favorite = 1"},
      {kAssetFacetGenerated, r + "kind", r + "library_generated = 1"},
      {kAssetFacetAnyStatusKind, r + "kind", "", true},
      {kAssetFacetAnyStatusCategory, "COALESCE(" + r + "category, '')", "", true},
      {kAssetFacetAnyStatusFolder, "COALESCE(" + r + "folder_id, '')", "", true},
  };
}

// The status, status_known and personal values of a facet's total for the
// row, in the order of kAssetFacetKey.
std::array<std::string, 3> FacetRestOf(std::string_view row, const FacetOfRow& f) {
  // `personal` is 0 for one case only, a generated asset that the user has not kept; other rows
  // give 1.
  const std::string r = std::string(row) + ".";
  std::string personal = "(" + r + "library_generated = 0 OR " + r + "library_kept = 1)";
  // Constants take the place of the status, so rows of different statuses meet in one total. They
  // equal what a known empty status gives, but the facet name is part of the key and keeps the two
  // apart.
  if (f.any_status) return {"''", "1", std::move(personal)};
  return {"COALESCE(" + r + "status, '')", "(" + r + "status IS NOT NULL)", std::move(personal)};
}

// Adds one row (sign +1 or -1) to each of its facets' totals and drops a
// total no asset is left in.
std::string AddAssetToFacets(std::string_view row, int sign) {
  // Writes two statements per facet, 18 for one row and 36 in the update trigger, which removes
  // OLD and adds NEW.
  const std::string r(row);
  std::string out;
  for (const FacetOfRow& f : FacetsOfRow(row)) {
    const std::string facet = "'" + std::string(f.facet) + "'";
    const auto [status, known, personal] = FacetRestOf(row, f);
    std::string when = AssetCountedRow(row);
    // The condition reads the same row version as the rest. When an asset stops being a favorite,
    // OLD meets the condition and is subtracted, while NEW does not meet it and is not added.
    if (!f.when.empty()) when += " AND " + f.when;
    out += "INSERT INTO asset_library_facets (" + std::string(kAssetFacetKey) +
           ", asset_count) SELECT " + r + ".user_id, " + facet + ", " + f.key + ", " + status +
           ", " + known + ", " + personal + ", " + (sign < 0 ? "-1" : "1") + " WHERE " + when +
           " ON CONFLICT (" + std::string(kAssetFacetKey) +
           ") DO UPDATE SET asset_count = asset_count + excluded.asset_count; ";
    // Not bound to the facet's condition. For a row outside the facet it finds nothing to remove,
    // since a total at 0 was deleted by the statement that brought it there.
    out += "DELETE FROM asset_library_facets WHERE user_id = " + r +
           ".user_id AND facet = " + facet + " AND key = " + f.key + " AND status = " + status +
           " AND status_known = " + known + " AND personal = " + personal +
           " AND asset_count = 0; ";
  }
  return out;
}

}  // namespace

std::string AssetLibraryFacetTriggerName(std::string_view event) {
  return "asset_library_facets_" + std::string(event);
}

std::vector<std::string> AssetLibraryFacetTriggerStatements() {
  // An update that leaves every counted value as it was changes no total.
  std::string changed;
  // The same columns as in the UPDATE OF list below. Together they cover what FacetsOfRow,
  // FacetRestOf and AssetCountedRow read; a facet built on a new column needs that column in both
  // lists.
  for (std::string_view column :
       {"user_id", "kind", "category", "folder_id", "status", "library_generated", "library_kept",
        "library_favorite", "library_project_group"}) {
    if (!changed.empty()) changed += " OR ";
    changed += "OLD." + std::string(column) + " IS NOT NEW." + std::string(column);
  }
  return {
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibraryFacetTriggerName("insert") +
          " AFTER INSERT ON assets BEGIN " + AddAssetToFacets("NEW", 1) + " END",
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibraryFacetTriggerName("update") +
          " AFTER UPDATE OF user_id, kind, category, folder_id, status, library_generated, "
          "library_kept, library_favorite, library_project_group ON assets WHEN " +
          changed + " BEGIN " + AddAssetToFacets("OLD", -1) + " " + AddAssetToFacets("NEW", 1) +
          " END",
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibraryFacetTriggerName("delete") +
          " AFTER DELETE ON assets BEGIN " + AddAssetToFacets("OLD", -1) + " END",
  };
}

// Returns one DELETE and nine INSERTs, to be run in that order after the library_ columns are
// filled. The inserts reuse the expressions of the triggers, so a reseeded total has the key that
// later trigger updates look for.
std::vector<std::string> ReseedAssetLibraryFacetStatements() {
  std::vector<std::string> out = {"DELETE FROM asset_library_facets"};
  for (const FacetOfRow& f : FacetsOfRow("assets")) {
    std::string when = AssetCountedRow("assets");
    if (!f.when.empty()) when += " AND " + f.when;
    const auto [status, known, personal] = FacetRestOf("assets", f);
    // A total over every status groups by no status: a constant there
    // would read as the number of a result column.
    std::string group = f.key + ", " + personal;
    // Grouping by the status belongs to the facets that keep statuses apart. Without it here, rows
    // of different statuses would fall into one group and be stored under a single status.
    if (!f.any_status) group += ", " + status + ", " + known;
    out.push_back("INSERT INTO asset_library_facets (" + std::string(kAssetFacetKey) +
                  ", asset_count) SELECT assets.user_id, '" + std::string(f.facet) + "', " + f.key +
                  ", " + status + ", " + known + ", " + personal + ", COUNT(*) FROM assets WHERE " +
                  when + " GROUP BY assets.user_id, " + group);
  }
  return out;
}

std::string AssetLibrarySearchTriggerName(std::string_view event) {
  return std::string(kAssetLibrarySearchTable) + "_" + std::string(event);
}

namespace {

// What the index holds of a row's text (`text` an SQL expression of it):
// the text and the end mark.
std::string SearchEntryOf(std::string_view text) {
  // The mark gives a text of two characters one trigram, where it would have none by itself. The
  // triggers and the rebuild both call this, so entries have the same form whichever of them wrote
  // the row.
  return std::string(text) + " || char(" + std::to_string(static_cast<int>(kAssetSearchSeparator)) +
         ")";
}

}  // namespace

// A view of the index's own terms, with a row for each place where a trigram occurs. It reads the
// search table by name and stores nothing, so it needs no triggers.
std::string AssetLibrarySearchTermsStatement() {
  return "CREATE VIRTUAL TABLE IF NOT EXISTS " + std::string(kAssetLibrarySearchTermsTable) +
         " USING fts5vocab(" + std::string(kAssetLibrarySearchTable) + ", 'instance')";
}

// The tokenizer need not fold case because SearchTextSql has already lower-cased the text; a
// search term has to be lower-cased in the same way before it is matched. The table keeps its own
// copy of the text, which is what lets the triggers delete an entry by rowid alone.
std::string AssetLibrarySearchTableStatement() {
  // No ranking is ever asked of it, so no column sizes are kept.
  return "CREATE VIRTUAL TABLE IF NOT EXISTS " + std::string(kAssetLibrarySearchTable) +
         " USING fts5(search_text, tokenize = 'trigram case_sensitive 1', columnsize = 0)";
}

// An entry has the rowid of its asset. A changed title reaches the index in two steps: the key
// trigger rewrites library_search_text, and that update fires the update trigger here, which
// deletes the old entry and inserts the new one. If the text has become empty, the DELETE still
// runs and the INSERT selects nothing.
std::vector<std::string> AssetLibrarySearchTriggerStatements() {
  const std::string table(kAssetLibrarySearchTable);
  // An empty text holds no trigram, so it has no entry. The insert's
  // entry is read from the row rather than from NEW: the keys' own insert
  // trigger may have written the text already, and either order leaves
  // the entry of the text the row holds. An update that leaves the text as
  // it was (a document rewritten, a folder moved) leaves the entry too.
  return {
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibrarySearchTriggerName("insert") +
          " AFTER INSERT ON assets BEGIN DELETE FROM " + table +
          " WHERE rowid = NEW.rowid; INSERT INTO " + table +
          " (rowid, search_text) SELECT rowid, " + SearchEntryOf("library_search_text") +
          " FROM assets WHERE rowid = NEW.rowid AND library_search_text <> ''; END",
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibrarySearchTriggerName("update") +
          " AFTER UPDATE OF library_search_text ON assets WHEN OLD.library_search_text IS NOT "
          "NEW.library_search_text BEGIN DELETE FROM " +
          table + " WHERE rowid = OLD.rowid; INSERT INTO " + table +
          " (rowid, search_text) SELECT NEW.rowid, " + SearchEntryOf("NEW.library_search_text") +
          " WHERE NEW.library_search_text <> ''; END",
      "CREATE TRIGGER IF NOT EXISTS " + AssetLibrarySearchTriggerName("delete") +
          " AFTER DELETE ON assets BEGIN DELETE FROM " + table + " WHERE rowid = OLD.rowid; END",
  };
}

// The triggers belong to assets and outlive the dropped table, so they go on working with the new
// one. No write to assets may come between the DROP and the CREATE, as its trigger would find no
// table. Entries are tied to assets by rowid, so this is also the way to match them again after
// something has renumbered the rowids. The library_search_text column must be filled before.
std::vector<std::string> RebuildAssetLibrarySearchStatements() {
  // Dropped and made again: emptying a table that keeps its own copy of
  // the texts would undo each entry one by one.
  const std::string table(kAssetLibrarySearchTable);
  return {
      "DROP TABLE IF EXISTS " + table,
      AssetLibrarySearchTableStatement(),
      AssetLibrarySearchTermsStatement(),
      "INSERT INTO " + table + " (rowid, search_text) SELECT rowid, " +
          SearchEntryOf("library_search_text") + " FROM assets WHERE library_search_text <> ''",
  };
}

// The columns come first because the indexes and triggers name them. ADD COLUMN has no IF NOT
// EXISTS, so running the list again on the same table fails at its first statement. The facet
// table is not created here and must exist before the next write to assets. Rows already stored
// are not filled either: they need FillAssetLibraryKeysSql and then the facet reseed, in that
// order, as the fill fires triggers that subtract rows which were not counted before.
std::vector<std::string> AssetLibraryKeySchemaStatements() {
  std::vector<std::string> out;
  for (const AssetLibraryKeyColumn& c : AssetLibraryKeyColumns()) {
    out.push_back("ALTER TABLE assets ADD COLUMN " + std::string(c.name) + " " +
                  std::string(c.definition));
  }
  for (std::string& sql : AssetLibraryKeyTriggerStatements()) out.push_back(std::move(sql));
  for (std::string& sql : AssetLibraryKeyIndexStatements()) out.push_back(std::move(sql));
  for (std::string& sql : AssetLibraryFacetTriggerStatements()) out.push_back(std::move(sql));
  out.push_back(AssetLibrarySearchTableStatement());
  out.push_back(AssetLibrarySearchTermsStatement());
  for (std::string& sql : AssetLibrarySearchTriggerStatements()) out.push_back(std::move(sql));
  return out;
}

// Uniqueness is on name_key, not on the name shown, so two names with one key cannot both exist
// for a user. The key stays out of JSON.
const TableDef& AssetFolder::Table() {
  using R = AssetFolder;
  static const TableDef t =
      Define<R>("asset_folders",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::name>("name"),
                    Col<&R::name_key>("name_key", kNoJson),
                    Col<&R::position>("position").Index(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_asset_folders_user_name", {"user_id", "name_key"}).Unique(),
                });
  return t;
}

// A version number can be used once per asset. Two writers that pick the same next number cannot
// both succeed: the second insert is refused.
const TableDef& AssetVersion::Table() {
  using R = AssetVersion;
  static const TableDef t =
      Define<R>("asset_versions",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::asset_id>("asset_id").Index(),
                    Col<&R::version>("version"),
                    Col<&R::status>("status").Index(),
                    Col<&R::definition_json>("definition_json"),
                    Col<&R::prompt>("prompt"),
                    Col<&R::note>("note"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_asset_versions_number", {"asset_id", "version"}).Unique(),
                });
  return t;
}

// Two rules hold at once: one representation per role for a task, and one per role for an asset
// version. A second row of the same role for a version is refused even when it comes from another
// task.
const TableDef& AssetRepresentation::Table() {
  using R = AssetRepresentation;
  static const TableDef t = Define<R>(
      "asset_representations",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::task_id>("task_id").Index().OmitEmpty(),
          Col<&R::asset_version_id>("asset_version_id").Index(),
          Col<&R::resource_id>("resource_id").Index().OmitEmpty(),
          Col<&R::media_type>("media_type").Index(),
          Col<&R::role>("role").Index(),
          Col<&R::metadata_json>("metadata_json"),
          Col<&R::created_at>("created_at"),
      },
      {
          Index("idx_asset_representations_task_role", {"task_id", "role"}).Unique(),
          Index("idx_asset_representations_version_role", {"asset_version_id", "role"}).Unique(),
      });
  return t;
}

// The default of 1 gives rows written without a revision a valid number. The folder column has no
// index of its own, as a lookup goes through the index that starts with the user. A column added
// to the canvas list must join the list index too, or the list goes back to reading the rows.
const TableDef& ZadavuProject::Table() {
  using R = ZadavuProject;
  static const TableDef t = Define<R>(
      "zadavu_projects",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::user_id>("user_id").Index(),
          Col<&R::project_id>("project_id").Index().OmitEmpty(),
          Col<&R::library_folder_id>("library_folder_id").OmitEmpty(),
          Col<&R::title>("title"),
          Col<&R::payload_json>("payload_json"),
          Col<&R::revision>("revision").NotNull().Default("1"),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_zadavu_projects_user_updated", {"user_id", "updated_at"}),
          Index("idx_zadavu_projects_user_project_updated",
                {"user_id", "project_id", "updated_at"}),
          Index("idx_zadavu_projects_library_folder", {"user_id", "library_folder_id"}),
          // What the canvas list reads: it never walks the documents.
          Index("idx_zadavu_projects_user_list", {"user_id", "updated_at", "id", "title",
                                                  "library_folder_id", "revision", "created_at"}),
      });
  return t;
}

// The document itself and the user stay out of JSON, while the node count, connection count and
// byte size are written, so a snapshot can be described without sending its content. A canvas has
// at most one snapshot for a revision.
const TableDef& ZadavuSnapshot::Table() {
  using R = ZadavuSnapshot;
  static const TableDef t =
      Define<R>("zadavu_snapshots",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::zadavu_id>("zadavu_id").NotNull(),
                    Col<&R::user_id>("user_id", kNoJson).NotNull().Index(),
                    Col<&R::revision>("revision").NotNull(),
                    Col<&R::title>("title"),
                    Col<&R::node_count>("node_count"),
                    Col<&R::connection_count>("connection_count"),
                    Col<&R::payload_bytes>("payload_bytes"),
                    Col<&R::payload_json>("payload_json", kNoJson).NotNull(),
                    Col<&R::reason>("reason"),
                    Col<&R::content_updated_at>("content_updated_at"),
                    Col<&R::created_at>("created_at").NotNull(),
                },
                {
                    Index("idx_zadavu_snapshot_revision", {"zadavu_id", "revision"}).Unique(),
                    Index("idx_zadavu_snapshot_created", {"zadavu_id", "created_at"}),
                });
  return t;
}

// kRestrict refuses to delete a resource while a snapshot still lists it; SQLite applies this only
// on connections with foreign keys switched on. The key starts with the snapshot, so finding the
// snapshots of a resource, which that check also has to do, needs the separate index on
// resource_id.
const TableDef& ZadavuSnapshotResource::Table() {
  using R = ZadavuSnapshotResource;
  static const TableDef t = Define<R>(
      "zadavu_snapshot_resources", {
                                       Col<&R::snapshot_id>("snapshot_id", kNoJson).PrimaryKey(1),
                                       Col<&R::resource_id>("resource_id", kNoJson)
                                           .PrimaryKey(2)
                                           .Index()
                                           .References("resources", "id", OnDelete::kRestrict),
                                   });
  return t;
}

// The member tombstoned_at is stored in the column deleted_at, so hand-written SQL must use the
// column's name. It is kept out of JSON.
const TableDef& ZadavuLibraryFolder::Table() {
  using R = ZadavuLibraryFolder;
  static const TableDef t =
      Define<R>(std::string(kTableName),
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id"),
                    Col<&R::name>("name"),
                    Col<&R::cover_resource_id>("cover_resource_id").OmitEmpty(),
                    Col<&R::tombstoned_at>("deleted_at", kNoJson),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_zadavu_library_folders_user", {"user_id"}),
                });
  return t;
}

// A drawing is identified by user, canvas and drawing id together, so one drawing id may occur on
// several canvases. The key starts with the user, hence the separate index for finding the
// drawings of a canvas alone. As with library folders, tombstoned_at is the column deleted_at.
const TableDef& ZadavuDrawing::Table() {
  using R = ZadavuDrawing;
  static const TableDef t =
      Define<R>(std::string(kTableName),
                {
                    Col<&R::user_id>("user_id").PrimaryKey(1),
                    Col<&R::zadavu_id>("zadavu_id").PrimaryKey(2),
                    Col<&R::drawing_id>("drawing_id").PrimaryKey(3),
                    Col<&R::engine>("engine").NotNull(),
                    Col<&R::revision>("revision").NotNull().Default("1"),
                    Col<&R::snapshot_json>("snapshot_json"),
                    Col<&R::shape_count>("shape_count"),
                    Col<&R::page_count>("page_count"),
                    Col<&R::preview_resource_id>("preview_resource_id").OmitEmpty(),
                    Col<&R::render_resource_id>("render_resource_id").OmitEmpty(),
                    Col<&R::render_page_id>("render_page_id").OmitEmpty(),
                    Col<&R::render_width>("render_width"),
                    Col<&R::render_height>("render_height"),
                    Col<&R::render_mime_type>("render_mime_type").OmitEmpty(),
                    Col<&R::render_background>("render_background").OmitEmpty(),
                    Col<&R::render_storage_key>("render_storage_key").OmitEmpty(),
                    Col<&R::tombstoned_at>("deleted_at", kNoJson),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_zadavu_drawings_zadavu", {"zadavu_id"}),
                });
  return t;
}

// Adds to the list without clearing it, so several groups can fill one vector. The pointers lead
// to definitions that live as long as the program. The resources table comes before the snapshot
// resources that refer to it. The facet totals are in this list and the table of AssetLibraryCount
// is not, in line with AssetLibraryKeySchemaStatements, which installs the facet triggers.
void AppendResourceTables(std::vector<const TableDef*>& out) {
  out.insert(out.end(), {
                            &Resource::Table(),
                            &ResourceDeletionJob::Table(),
                            &UserDailyUploadUsage::Table(),
                            &UserUploadReservation::Table(),
                            &Asset::Table(),
                            &AssetFolder::Table(),
                            &AssetLibraryFacet::Table(),
                            &AssetVersion::Table(),
                            &AssetRepresentation::Table(),
                            &ZadavuProject::Table(),
                            &ZadavuSnapshot::Table(),
                            &ZadavuSnapshotResource::Table(),
                            &ZadavuReferenceScan::Table(),
                            &ZadavuReferenceResource::Table(),
                            &ZadavuLibraryFolder::Table(),
                            &ZadavuDrawing::Table(),
                        });
}

}  // namespace zolvex::model
