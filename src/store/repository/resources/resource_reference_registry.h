// The one registry of the places that may name a stored resource: rows whose
// own column holds a resource id (direct references), JSON text columns
// that may mention one by locator or id (reference documents), and the
// guards run before an asset and its resources are deleted.
//
// Threading contract: as Repository. Nothing here opens a transaction or
// keeps state between calls; every read runs on the repository's handle
// (the caller's transaction when it holds one).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/locator/locators.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_reference.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {

// Returned by every guard that finds a reference, in a row or a document.
inline const Error kErrResourceStillReferenced =
    Error::New("resource cleanup resource is still directly referenced");

// A document that references at least one searched resource.
struct ResourceReferenceDocument {
  std::string kind;
  std::string id;
  std::string title;
  std::string primary_json;
  std::string secondary_json;
  std::vector<std::string> primary_matched_ids;    // sorted
  std::vector<std::string> secondary_matched_ids;  // sorted
  std::string task_status;                         // tasks, task logs and results only
  friend bool operator==(const ResourceReferenceDocument&,
                         const ResourceReferenceDocument&) = default;
};

// One place that holds reference documents. Every text is a constant of
// this registry; only values are bound.
struct ReferenceDocumentSource {
  std::string_view source_name = {};
  std::string_view kind = {};
  std::string_view from_table = {};
  std::vector<const sqldb::TableDef*> required_tables = {};
  std::vector<std::string_view> join_clauses = {};
  std::string_view id_column = {};
  std::string_view title_column = {};
  std::string_view task_id_column = {};
  std::string_view task_status_column = {};
  std::string_view primary_column = {};
  std::string_view secondary_column = {};
  std::string_view user_column = {};
  bool excludes_asset = false;
  std::string_view extra_condition = {};
  int batch_size = 0;  // 0: one query; N: windows of N ids
  bool records_task_status = false;
  bool follows_task_status = false;
  // The canvases: one whose references are kept as rows is judged by its
  // rows, without reading its document (zadavu_reference_rows.h).
  bool reads_kept_references = false;
};

// The sources in scan order.
const std::vector<ReferenceDocumentSource>& ReferenceDocumentSources();

// Task id to task status, shared by the sources of one scan.
using TaskStatusMap = std::map<std::string, std::string, std::less<>>;

// "failed", "cancelled" or "succeeded".
bool IsFinishedTaskStatus(std::string_view status);

// Whether the table of every listed record exists; stops at the first
// missing one.
Result<bool> HasRequiredTables(const Repository& repo,
                               const std::vector<const sqldb::TableDef*>& tables);

// Reads every direct reference of one place at once: the user, then the
// searched ids (never empty).
using DirectReferenceReader = Result<std::vector<ResourceDirectReference>> (*)(
    const Repository& repo, std::string_view user_id, const std::vector<std::string>& ids);

// One place whose own column holds a resource id. A place with a reader is
// read whole by it, which labels its references itself; any other is one
// query, "<select> WHERE <resource_column> IN <the ids>", whose rows are
// (id, title, resource id) labelled `kind`, stopped at its first row in
// first-only mode. Every text is a constant of this registry; only values
// are bound.
struct DirectReferenceSource {
  std::string_view source_name = {};
  std::string_view kind = {};  // queried places only
  bool history = false;        // read only when history is asked for
  // The place is skipped unless every one of these tables exists.
  std::vector<const sqldb::TableDef*> required_tables = {};
  DirectReferenceReader reader = nullptr;
  std::string_view plain_select = {};
  // Used instead of plain_select when every one of these tables exists.
  std::vector<const sqldb::TableDef*> joined_tables = {};
  std::string_view joined_select = {};
  // With an asset to exclude, "AND <this>" with its id bound (joined form).
  std::string_view excluding_condition = {};
  std::string_view user_column = {};  // bound before the ids when set
  std::string_view resource_column = {};
  std::string_view fixed_title = {};  // in place of the row's title when set
  // Keeps a row only when its resource id is non-empty and one of the ids.
  bool checks_listed_id = false;
};

// The places in the order their references are reported.
const std::vector<DirectReferenceSource>& DirectReferenceSources();

// The direct references of the places in order; in first-only mode it
// stops after the first place that has any.
Result<std::vector<ResourceDirectReference>> CollectDirectResourceReferences(
    const Repository& repo, std::string_view user_id, std::string_view excluding_asset_id,
    const std::vector<std::string>& resource_ids, bool include_history, bool first_only);

// Successful project exports of the user whose stored result names one of
// the ids by its storage key.
Result<std::vector<ResourceDirectReference>> ProjectExportResourceReferences(
    const Repository& repo, std::string_view user_id, const std::vector<std::string>& resource_ids);

// The SQL prefilter over the columns: "(instr(c, ?) > 0 OR ...)" with its
// needles appended to args; empty when there is nothing to add.
std::string SQLiteReferenceFilter(const std::vector<std::string_view>& columns,
                                  std::vector<sqldb::Value>& args);

// Guard mode (out == nullptr, guard set) fails at the first counted match;
// collect mode records documents into *out and removes found ids from
// targets.
Status ScanReferenceDocuments(const Repository& repo, std::string_view user_id,
                              std::string_view excluding_asset_id, locator::IDSet& targets,
                              bool tolerate_finished_tasks, bool guard,
                              std::vector<ResourceReferenceDocument>* out);
Status ScanReferenceDocumentSource(const Repository& repo, std::string_view user_id,
                                   std::string_view excluding_asset_id, locator::IDSet& targets,
                                   bool tolerate_finished_tasks, bool guard,
                                   std::vector<ResourceReferenceDocument>* out,
                                   TaskStatusMap& statuses, const ReferenceDocumentSource& source);
Status GuardReferenceDocuments(const Repository& repo, std::string_view user_id,
                               std::string_view excluding_asset_id,
                               const std::vector<std::string>& resource_ids,
                               bool tolerate_finished_tasks);
Status GuardAssetDeletionReferences(const Repository& repo, std::string_view user_id,
                                    std::string_view asset_id,
                                    const std::vector<std::string>& resource_ids);
// Project links, resolved candidates and shot references of the asset.
Status GuardAssetBusinessLinks(const Repository& repo, std::string_view asset_id);
// Loads the statuses of the user's tasks among task_ids not yet in the map.
Status PopulateMissingTaskStatusesByIDs(const Repository& repo, std::string_view user_id,
                                        TaskStatusMap& statuses,
                                        const std::vector<std::string>& task_ids);

// What canvas history, live drawings and folder covers refer to.
inline const Error kErrResourceReferencedByCanvasHistory =
    Error::New("resource referenced by canvas history");

inline constexpr std::string_view kReferenceKindCanvasHistory = "画布历史版本";
inline constexpr std::string_view kReferenceKindDrawingPreview = "画板预览";
inline constexpr std::string_view kReferenceKindDrawingRender = "画板成品";
inline constexpr std::string_view kReferenceKindLibraryFolderCover = "画布文件夹封面";

// Whether a snapshot refers to the resource or to another resource row of
// the same stored object.
Result<bool> ZadavuHistoryReferencesObject(const Repository& repo, const model::Resource& resource);
Result<std::vector<ResourceDirectReference>> ZadavuHistoryResourceReferences(
    const Repository& repo, const std::vector<std::string>& ids);
Status RequireNoZadavuHistoryReferences(const Repository& repo,
                                        const std::vector<std::string>& ids);
// References of live drawings (preview, render) and live folder covers.
Result<std::vector<ResourceDirectReference>> ZadavuLibraryResourceReferences(
    const Repository& repo, std::string_view user_id, const std::vector<std::string>& ids);

}  // namespace zolvex::repository
