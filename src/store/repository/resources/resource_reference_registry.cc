/*
 * Finds the places that still refer to given resources, and either reports them or refuses a
 * deletion with an error. Two constant tables describe where to look: document sources, whose text
 * columns are searched for resource locators, and direct sources, where a column or a reader of
 * its own yields resource ids. A document scan passes one target set and one task status map from
 * source to source: collecting takes found ids out of the set, so later sources have less to look
 * for, and statuses read from tasks decide how logs and results count. Guard mode collects nothing
 * and fails at the first reference that counts.
 */
#include "store/repository/resources/resource_reference_registry.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "store/model/assistant_records.h"
#include "store/model/catalogue_records.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/resources/zadavu_reference_rows.h"

namespace zolvex::repository {
namespace {

using sqldb::Value;

// The label a reference reports as its kind. kKindAsset serves the assets and asset_versions
// documents and the asset_representations rows, and kKindShotArtifact both the metadata documents
// and the artifact rows, so references found by either table of sources read the same.
constexpr std::string_view kKindAsset = "素材";
constexpr std::string_view kKindProjectExport = "工程导出";
constexpr std::string_view kKindWorkflow = "可复用工作流";
constexpr std::string_view kKindProjectCover = "项目主图";
constexpr std::string_view kKindVoice = "声音";
constexpr std::string_view kKindShotArtifact = "镜头产物";
// Compared for equality with the op column of agent_op_records, so it has to match the stored text
// exactly.
constexpr std::string_view kExportOp = "zadavu.project.export";

// Ends a row callback early once first-only mode has its reference.
const Error kErrStopScan = Error::New("reference scan stopped");

// The same needles as the byte pre-check of the document walk.
constexpr std::array<std::string_view, 6> kNeedles = {
    "resource:", "/api/resources/", "resourceId", "ResourceId", "\\u", "\\/"};

Result<bool> Has(const Repository& repo, const sqldb::TableDef& table) {
  return HasTable(repo, table.name());
}

// The order is that in which the set iterates; nothing is sorted here.
std::vector<std::string> Sorted(const locator::IDSet& ids) { return {ids.begin(), ids.end()}; }

// The row of a document query as the statement holds it, valid until the
// next row; columns by name so the optional ones may be absent.
struct DocumentRowView {
  // These views are borrowed from the statement, so whatever has to outlive the row callback is
  // copied into a std::string first.
  std::string_view id;
  std::string_view title;
  // Filled just for sources with a task_id_column, which are task_logs and results.
  std::string_view task_id;
  // Filled just for tasks; logs and results get their status from the shared map instead.
  std::string_view task_status;
  std::string_view primary_json;
  // Empty when the source has no second document, when the column is NULL, or when its text is
  // empty; the scans treat the three alike.
  std::string_view secondary_json;
};

// Pairs with SourceSelect: the names tested here are the aliases written there, so renaming one
// side alone would leave a field silently empty. Columns with other names are ignored.
DocumentRowView ViewScannedRow(const sqldb::Stmt& st) {
  DocumentRowView row;
  for (int c = 0; c < st.ColumnCount(); ++c) {
    std::string_view name = st.ColumnName(c);
    // NULL becomes an empty view. For task_status that means "not finished", which is the side
    // that keeps a resource.
    std::string_view text = st.IsNull(c) ? std::string_view() : st.Text(c);
    if (name == "id")
      row.id = text;
    else if (name == "title")
      row.title = text;
    else if (name == "task_id")
      row.task_id = text;
    else if (name == "task_status")
      row.task_status = text;
    else if (name == "primary_json")
      row.primary_json = text;
    else if (name == "secondary_json")
      row.secondary_json = text;
  }
  return row;
}

// Pastes the source's strings in as SQL text, so they must be constants of the source table; user
// ids and resource ids are bound as values elsewhere. For task_logs the result starts "SELECT
// task_logs.id AS id, task_logs.message AS title, task_logs.payload AS primary_json,
// task_logs.task_id AS task_id FROM task_logs".
std::string SourceSelect(const ReferenceDocumentSource& s) {
  std::string sql = "SELECT ";
  sql.append(s.id_column).append(" AS id, ");
  sql.append(s.title_column).append(" AS title, ");
  sql.append(s.primary_column).append(" AS primary_json");
  if (!s.secondary_column.empty())
    sql.append(", ").append(s.secondary_column).append(" AS secondary_json");
  if (!s.task_id_column.empty()) sql.append(", ").append(s.task_id_column).append(" AS task_id");
  if (!s.task_status_column.empty())
    sql.append(", ").append(s.task_status_column).append(" AS task_status");
  sql.append(" FROM ").append(s.from_table);
  // Clauses are joined in the listed order, since a later one may use a table an earlier one
  // brought in, as workflow_step_instances reaches projects through workflow_instances.
  for (auto join : s.join_clauses) sql.append(" ").append(join);
  return sql;
}

// The query of one source; with a window, the id range [first, last].
std::string SourceQuery(const ReferenceDocumentSource& s, std::string_view user_id,
                        std::string_view excluding_asset_id, const std::string* first,
                        const std::string* last, std::vector<Value>& args,
                        std::string_view unkept_condition = {}) {
  // Placeholders and args must grow in step: user id, then first and last of the window, then the
  // excluded asset. The extra and unkept conditions carry no placeholder, so they can be added
  // without touching args.
  std::string sql = SourceSelect(s);
  sql.append(" WHERE ");
  // The unary plus keeps the planner on the key range of the window.
  if (first != nullptr) sql.append("+");
  sql.append(s.user_column).append(" = ?");
  args.emplace_back(user_id);
  // Both ends belong to the window. For ids z1, z2, z3 and a size of 2 the ranges are z1 to z2 and
  // z3 to z3, so no row is read twice.
  if (first != nullptr) {
    sql.append(" AND ")
        .append(s.id_column)
        .append(" >= ? AND ")
        .append(s.id_column)
        .append(" <= ?");
    args.emplace_back(*first);
    args.emplace_back(*last);
  }
  // The condition names assets.id directly, so a source may set excludes_asset only if assets is
  // its own table or one it joins. It keeps the asset being deleted, and its versions, from
  // counting as references to its own resources.
  if (s.excludes_asset && !excluding_asset_id.empty()) {
    sql.append(" AND assets.id <> ?");
    args.emplace_back(excluding_asset_id);
  }
  if (!s.extra_condition.empty()) sql.append(" AND ").append(s.extra_condition);
  // Before the document's own test, so a kept canvas's document is never
  // read.
  if (!unkept_condition.empty()) sql.append(" AND ").append(unkept_condition);
  // A comparison with NULL is not true in SQL, so NULL documents drop out like empty ones. With
  // two columns one filled document is enough: a task with an empty input_json and a filled
  // result_json is still read.
  if (!s.secondary_column.empty()) {
    sql.append(" AND (").append(s.primary_column).append(" <> '' OR ");
    sql.append(s.secondary_column).append(" <> '')");
  } else {
    sql.append(" AND ").append(s.primary_column).append(" <> ''");
  }
  return sql;
}

// The targets a document of the row references; an unreadable document is
// an error naming its row, never "no reference".
Result<locator::IDSet> Matches(const ReferenceDocumentSource& s, std::string_view row_id,
                               std::string_view document, const locator::IDSet& targets) {
  auto found = locator::DocumentReferencedIDs(document, targets);
  // The error leaves the row callback and ends the whole scan, so in guard mode one unreadable
  // document refuses the deletion. The context handed on is the source and the row, such as "tasks
  // t5" for row t5 of tasks.
  if (!found) {
    return Fail(Error::Wrap(std::string(s.source_name).append(" ").append(row_id),
                            std::move(found).error()));
  }
  return found;
}

// What stays the same for a whole scan of one source. The views and the pointer are borrowed from
// the caller's arguments, so a ScanMode must not outlive the call that built it.
struct ScanMode {
  std::string_view user_id;
  // When not empty it has two effects: SourceQuery leaves that asset's rows out, and while
  // collecting, a match that belongs to a finished task no longer takes its target out of the
  // search.
  std::string_view excluding_asset_id;
  // Read in guard mode only; collecting reports the matches of finished tasks either way.
  bool tolerate_finished_tasks;
  // True makes the first match that counts return kErrResourceStillReferenced; false reports
  // matches and shrinks the targets.
  bool guard;
  // Null in guard mode, and may be null otherwise; targets still shrink then, but no document is
  // copied.
  std::vector<ResourceReferenceDocument>* out;
};

// Reads the rows of one query, each looked at where the statement holds
// it: the byte pre-check of the document walk clears most documents
// before any decode, and only a row that references a target is copied, so
// a source of many megabytes is never held. Sets done when the targets ran
// out.
Status ScanSourceQuery(const Repository& repo, const ReferenceDocumentSource& s,
                       const ScanMode& mode, locator::IDSet& targets, TaskStatusMap& statuses,
                       const std::string& sql, const std::vector<Value>& args, bool& done) {
  const bool excluding = !mode.excluding_asset_id.empty();
  // A source that does not follow a task can be judged row by row, so its targets shrink during
  // the read and the query can stop early. Logs and results need a status from another table, so
  // they take the second path below.
  if (!s.follows_task_status) {
    Status read = repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
      const DocumentRowView row = ViewScannedRow(st);
      // Recorded before matching, so tasks that reference nothing are in the map too and their
      // logs and results need no lookup. Tasks with both documents empty are filtered out by the
      // query and are looked up later if a log or result needs them.
      if (s.records_task_status) statuses[std::string(row.id)] = std::string(row.task_status);
      ZX_ASSIGN_OR_RETURN(locator::IDSet primary, Matches(s, row.id, row.primary_json, targets));
      locator::IDSet secondary;
      bool finished = IsFinishedTaskStatus(row.task_status);
      // This is where a finished task's result stops protecting its resources. With status
      // "succeeded" and tolerance on, r1 named only in result_json lets the guard pass, while r1
      // in input_json still fails it; with status "running" either one fails it.
      bool skip_secondary =
          row.secondary_json.empty() ||
          (s.records_task_status && mode.guard && mode.tolerate_finished_tasks && finished);
      if (!skip_secondary) {
        ZX_ASSIGN_OR_RETURN(secondary, Matches(s, row.id, row.secondary_json, targets));
      }
      // Both columns were matched against the same targets, before any were erased, so an id named
      // in both shows up in both lists of the reported document.
      if (primary.empty() && secondary.empty()) return Ok();
      if (mode.guard) return Fail(kErrResourceStillReferenced);
      // A target that has been found is not searched for again. With targets r1 and r2, a first
      // document naming r1 leaves r2, and a second one naming r1 alone is not reported, so out
      // shows that a resource is used, not every place that uses it.
      for (const auto& id : primary) targets.erase(id);
      // With an asset excluded, a finished task's result is reported but does not settle the
      // target: the search goes on, so a later source that references the same resource is
      // reported as well.
      if (!(s.records_task_status && excluding && finished)) {
        for (const auto& id : secondary) targets.erase(id);
      }
      if (mode.out != nullptr) {
        mode.out->push_back(ResourceReferenceDocument{
            std::string(s.kind), std::string(row.id), std::string(row.title),
            std::string(row.primary_json), std::string(row.secondary_json), Sorted(primary),
            Sorted(secondary), std::string(row.task_status)});
      }
      // Failing the callback is how the query is ended early. done tells the caller that the
      // search is complete, as opposed to this window merely having run out of rows.
      if (targets.empty()) {
        done = true;
        return Fail(kErrStopScan);
      }
      return Ok();
    });
    // The sentinel is turned back into success here and must not reach a caller; other errors pass
    // through unchanged.
    if (!read && read.error().Is(kErrStopScan)) return Ok();
    return read;
  }

  // A log's or result's match counts by its task's status, read for the
  // matched rows of the query at once after it.
  struct Kept {
    // Owned copies, because the verdict on a row falls after the statement has moved on and its
    // views are gone.
    std::string id, title, task_id, primary_json, secondary_json;
    locator::IDSet primary;
    locator::IDSet secondary;
  };
  std::vector<Kept> kept;
  std::vector<std::string> task_ids;
  // Targets are not changed while this query runs, so each row is matched against the same set.
  // Two logs in one window that both name r1 are therefore both reported, unlike on the path
  // above.
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    const DocumentRowView row = ViewScannedRow(st);
    ZX_ASSIGN_OR_RETURN(locator::IDSet primary, Matches(s, row.id, row.primary_json, targets));
    locator::IDSet secondary;
    if (!row.secondary_json.empty()) {
      ZX_ASSIGN_OR_RETURN(secondary, Matches(s, row.id, row.secondary_json, targets));
    }
    if (primary.empty() && secondary.empty()) return Ok();
    // A row without a task id asks for no status and is judged below as belonging to an unfinished
    // task.
    if (!row.task_id.empty()) task_ids.emplace_back(row.task_id);
    kept.push_back({std::string(row.id), std::string(row.title), std::string(row.task_id),
                    std::string(row.primary_json), std::string(row.secondary_json),
                    std::move(primary), std::move(secondary)});
    return Ok();
  }));
  if (kept.empty()) return Ok();
  // One query covers the window, and just for tasks the map does not know yet. The map outlives
  // this call, so later windows and the results source reuse what is added here.
  ZX_RETURN_IF_ERROR(PopulateMissingTaskStatusesByIDs(repo, mode.user_id, statuses, task_ids));
  for (auto& k : kept) {
    auto it = statuses.find(k.task_id);
    // A task that was deleted or belongs to another user has no entry, which gives an empty status
    // and so "not finished". A log left behind by a removed task thus keeps protecting the
    // resources it names.
    std::string status = it == statuses.end() ? std::string() : it->second;
    bool finished = IsFinishedTaskStatus(status);
    if (mode.guard) {
      // Only this row is let off; the loop goes on, since a later row may belong to a task that is
      // still running.
      if (mode.tolerate_finished_tasks && finished) continue;
      return Fail(kErrResourceStillReferenced);
    }
    // The task's status applies to the whole row here, both columns, while for a row of tasks
    // itself it affects the result column alone.
    if (!(excluding && finished)) {
      for (const auto& id : k.primary) targets.erase(id);
      for (const auto& id : k.secondary) targets.erase(id);
    }
    if (mode.out != nullptr) {
      mode.out->push_back(ResourceReferenceDocument{
          std::string(s.kind), std::move(k.id), std::move(k.title), std::move(k.primary_json),
          std::move(k.secondary_json), Sorted(k.primary), Sorted(k.secondary), std::move(status)});
    }
  }
  // done is left as it was even if the last target was found; the window loops test targets
  // themselves before the next query.
  return Ok();
}

// The canvases with rows are judged by their rows first, which may find
// every target without a document read; the others are read whole in
// windows of the source's size, as any windowed source is.
Status ScanKeptReferenceSource(const Repository& repo, const ReferenceDocumentSource& s,
                               const ScanMode& mode, locator::IDSet& targets,
                               TaskStatusMap& statuses) {
  // The windows below use the first and last id of each group as a range, so the entries have to
  // come in ascending id order for a range to cover its group.
  ZX_ASSIGN_OR_RETURN(auto entries, ZadavuReferenceEntries(repo, mode.user_id));
  ZX_ASSIGN_OR_RETURN(auto kept, KeptZadavuReferences(repo, mode.user_id, targets));
  std::vector<std::string> unkept;
  for (const ZadavuReferenceEntry& e : entries) {
    // Unkept ids are gathered even once targets is empty; the window loop then ends before its
    // first query.
    if (!e.kept) {
      unkept.push_back(e.id);
      continue;
    }
    if (targets.empty()) continue;
    auto it = kept.find(e.id);
    if (it == kept.end()) continue;
    locator::IDSet found;
    // Filtered again because targets shrinks inside this loop. If z1 and z2 both keep r1 and it is
    // the only target, z1 is reported and z2 is passed over.
    for (const std::string& id : it->second) {
      if (targets.contains(id)) found.insert(id);
    }
    if (found.empty()) continue;
    if (mode.guard) return Fail(kErrResourceStillReferenced);
    for (const std::string& id : found) targets.erase(id);
    if (mode.out != nullptr) {
      // The document was not read: only what it references is known.
      mode.out->push_back(ResourceReferenceDocument{
          std::string(s.kind), e.id, e.title, {}, {}, Sorted(found), {}, {}});
    }
  }
  // A range can span canvases that were already judged by their rows. With z1 and z3 unkept, z2
  // kept and a window of two, the range z1 to z3 contains z2, and this condition drops it so that
  // its document is not read as well.
  const std::string unkept_condition =
      "NOT EXISTS (SELECT 1 FROM zadavu_reference_scans WHERE zadavu_reference_scans.zadavu_id "
      "= " +
      std::string(s.id_column) + ")";
  // Kept references are handled before the caller tests batch_size, so a size of zero or less
  // could arrive here, and a step of zero would never end the loop.
  const size_t n = static_cast<size_t>(std::max(s.batch_size, 1));
  bool done = false;
  for (size_t i = 0; i < unkept.size() && !done; i += n) {
    if (targets.empty()) break;
    const std::string& first = unkept[i];
    // The minimum clips the last window: with 5 ids and a size of 2, i = 4 gives min(6, 5) - 1 =
    // 4, so first and last are the same id.
    const std::string& last = unkept[std::min(i + n, unkept.size()) - 1];
    std::vector<Value> args;
    std::string sql = SourceQuery(s, mode.user_id, mode.excluding_asset_id, &first, &last, args,
                                  unkept_condition);
    ZX_RETURN_IF_ERROR(ScanSourceQuery(repo, s, mode, targets, statuses, sql, args, done));
  }
  return Ok();
}

// The rows of one queried place; each row is a checkpoint, so in
// first-only mode the query stops at the first reference.
Status ScanDirectReferenceSource(const Repository& repo, const DirectReferenceSource& s,
                                 std::string_view user_id, std::string_view excluding_asset_id,
                                 const Value& id_list, const std::set<std::string_view>& wanted,
                                 bool first_only, std::vector<ResourceDirectReference>& out) {
  // The joined form adds a title and the test for the excluded asset. When one of its tables is
  // absent the plain form still finds each reference, with an empty title and no exclusion.
  ZX_ASSIGN_OR_RETURN(bool joined, s.joined_tables.empty()
                                       ? Result<bool>(false)
                                       : HasRequiredTables(repo, s.joined_tables));
  std::string sql(joined ? s.joined_select : s.plain_select);
  std::vector<Value> args;
  sql.append(" WHERE ");
  // Sources without a user column, such as voice_profiles and shot_artifacts, are searched across
  // all users, so another user's row also keeps the resource.
  if (!s.user_column.empty()) {
    sql.append(s.user_column).append(" = ? AND ");
    args.emplace_back(user_id);
  }
  // The ids travel as one JSON array in one parameter, so the statement has the same shape and
  // placeholder count however many ids are asked for.
  sql.append(s.resource_column).append(" IN (SELECT value FROM json_each(?))");
  args.push_back(id_list);
  // The condition names assets, a table that just the joined select brings in. Its value is bound
  // last because its placeholder comes last.
  if (joined && !s.excluding_condition.empty() && !excluding_asset_id.empty()) {
    sql.append(" AND ").append(s.excluding_condition);
    args.emplace_back(excluding_asset_id);
  }
  // Copies the text, since the references outlive the row, and reads NULL as an empty string.
  auto text = [](const sqldb::Stmt& st, int c) {
    return st.IsNull(c) ? std::string() : std::string(st.Text(c));
  };
  auto scanned = repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    std::string resource_id = text(st, 2);
    // Sources with this flag have the id compared once more, as read, with the requested ids; an
    // empty id is dropped.
    if (s.checks_listed_id && (resource_id.empty() || !wanted.contains(resource_id))) {
      return Ok();
    }
    out.push_back({std::string(s.kind), text(st, 0),
                   s.fixed_title.empty() ? text(st, 1) : std::string(s.fixed_title),
                   std::move(resource_id)});
    // The reference is stored before the stop, so the caller finds exactly one new entry.
    if (first_only) return Fail(kErrStopScan);
    return Ok();
  });
  if (!scanned && scanned.error().Is(kErrStopScan)) return Ok();
  return scanned;
}

}  // namespace

// Any other status, including an empty or unknown one, counts as unfinished and so protects. A
// status added here releases results and logs to asset deletion. The property test keeps its own
// copy of this list, which has to change along with it.
bool IsFinishedTaskStatus(std::string_view status) {
  return status == "failed" || status == "cancelled" || status == "succeeded";
}

// Order matters in two ways: a target is reported at the first source that settles it, and tasks
// stands before task_logs and results so that its statuses are already in the map when they are
// judged. The list is built once, on first use, and the reference stays valid afterwards.
const std::vector<ReferenceDocumentSource>& ReferenceDocumentSources() {
  using namespace model;
  static const std::vector<ReferenceDocumentSource> sources = [] {
    std::vector<ReferenceDocumentSource> v;
    v.push_back({.source_name = "assets",
                 .kind = kKindAsset,
                 .from_table = "assets",
                 .required_tables = {&Asset::Table()},
                 .id_column = "assets.id",
                 .title_column = "assets.title",
                 .primary_column = "assets.payload_json",
                 .user_column = "assets.user_id",
                 .excludes_asset = true});
    // Judged by its kept reference rows where those exist; canvases without them, or all when
    // there are no such rows, are read two documents per query.
    v.push_back({.source_name = "zadavu_projects",
                 .kind = "画布",
                 .from_table = "zadavu_projects",
                 .required_tables = {&ZadavuProject::Table()},
                 .id_column = "zadavu_projects.id",
                 .title_column = "zadavu_projects.title",
                 .primary_column = "zadavu_projects.payload_json",
                 .user_column = "zadavu_projects.user_id",
                 .batch_size = 2,
                 .reads_kept_references = true});
    // The title is a constant, so it carries its own SQL quotes: the string is pasted into the
    // select as an expression.
    v.push_back({.source_name = "creation_runs",
                 .kind = "创作会话",
                 .from_table = "creation_runs",
                 .required_tables = {&CreationRun::Table()},
                 .id_column = "creation_runs.id",
                 .title_column = "'智能创作'",
                 .primary_column = "creation_runs.state_json",
                 .secondary_column = "creation_runs.approved_operations_json",
                 .user_column = "creation_runs.user_id"});
    // A revoked submission no longer protects what its request names.
    v.push_back({.source_name = "creation_submissions",
                 .kind = "创作执行项",
                 .from_table = "creation_submissions",
                 .required_tables = {&CreationSubmission::Table()},
                 .id_column = "creation_submissions.id",
                 .title_column = "creation_submissions.item_key",
                 .primary_column = "creation_submissions.request_json",
                 .user_column = "creation_submissions.user_id",
                 .extra_condition = "creation_submissions.revoked_at IS NULL"});
    v.push_back({.source_name = "projects_style",
                 .kind = "项目",
                 .from_table = "projects",
                 .required_tables = {&Project::Table()},
                 .id_column = "projects.id",
                 .title_column = "projects.name",
                 .primary_column = "projects.style_profile_json",
                 .user_column = "projects.user_id"});
    // The cover is a URL column, not a JSON document, yet it goes through the same matching as the
    // others; results.url below does too.
    v.push_back({.source_name = "style_profiles",
                 .kind = "风格",
                 .from_table = "style_profiles",
                 .required_tables = {&StyleProfile::Table()},
                 .id_column = "style_profiles.id",
                 .title_column = "style_profiles.name",
                 .primary_column = "style_profiles.cover_url",
                 .secondary_column = "style_profiles.profile_json",
                 .user_column = "style_profiles.user_id"});
    // A version has no user column of its own here; the join supplies the owner, the title and the
    // assets.id that the exclusion needs.
    v.push_back({.source_name = "asset_versions",
                 .kind = kKindAsset,
                 .from_table = "asset_versions",
                 .required_tables = {&AssetVersion::Table(), &Asset::Table()},
                 .join_clauses = {"JOIN assets ON assets.id = asset_versions.asset_id"},
                 .id_column = "asset_versions.id",
                 .title_column = "assets.title",
                 .primary_column = "asset_versions.definition_json",
                 .user_column = "assets.user_id",
                 .excludes_asset = true});
    v.push_back({.source_name = "project_asset_candidates",
                 .kind = "项目",
                 .from_table = "project_asset_candidates",
                 .required_tables = {&ProjectAssetCandidate::Table(), &Project::Table()},
                 .join_clauses = {"JOIN projects ON projects.id = "
                                  "project_asset_candidates.project_id"},
                 .id_column = "project_asset_candidates.id",
                 .title_column = "projects.name",
                 .primary_column = "project_asset_candidates.details_json",
                 .user_column = "projects.user_id"});
    v.push_back({.source_name = "workflow_step_instances",
                 .kind = "工作流",
                 .from_table = "workflow_step_instances",
                 .required_tables = {&WorkflowStepInstance::Table(), &WorkflowInstance::Table(),
                                     &Project::Table()},
                 .join_clauses = {"JOIN workflow_instances ON workflow_instances.id = "
                                  "workflow_step_instances.workflow_instance_id",
                                  "JOIN projects ON projects.id = workflow_instances.project_id"},
                 .id_column = "workflow_step_instances.id",
                 .title_column = "workflow_step_instances.name",
                 .primary_column = "workflow_step_instances.input_json",
                 .secondary_column = "workflow_step_instances.output_json",
                 .user_column = "projects.user_id"});
    // Covers resources named inside the metadata; the artifact's own resource_id column is a
    // direct source further down.
    v.push_back({.source_name = "shot_artifacts_metadata",
                 .kind = kKindShotArtifact,
                 .from_table = "shot_artifacts",
                 .required_tables = {&ShotArtifact::Table(), &Shot::Table(), &Project::Table()},
                 .join_clauses = {"JOIN shots ON shots.id = shot_artifacts.shot_id",
                                  "JOIN projects ON projects.id = shots.project_id"},
                 .id_column = "shot_artifacts.id",
                 .title_column = "shots.title",
                 .primary_column = "shot_artifacts.metadata_json",
                 .user_column = "projects.user_id"});
    // Which column is primary matters here: tolerance for finished tasks applies to the secondary
    // one alone. Swapping the two would release the inputs of finished tasks and hold on to their
    // results.
    v.push_back({.source_name = "tasks",
                 .kind = "任务",
                 .from_table = "tasks",
                 .required_tables = {&Task::Table()},
                 .id_column = "tasks.id",
                 .title_column = "tasks.prompt",
                 .task_status_column = "tasks.status",
                 .primary_column = "tasks.input_json",
                 .secondary_column = "tasks.result_json",
                 .user_column = "tasks.user_id",
                 .batch_size = 500,
                 .records_task_status = true});
    // The log's whole payload counts or not by the status of its task, found through task_id.
    v.push_back({.source_name = "task_logs",
                 .kind = "任务日志",
                 .from_table = "task_logs",
                 .required_tables = {&TaskLog::Table()},
                 .id_column = "task_logs.id",
                 .title_column = "task_logs.message",
                 .task_id_column = "task_logs.task_id",
                 .primary_column = "task_logs.payload",
                 .user_column = "task_logs.user_id",
                 .batch_size = 1000,
                 .follows_task_status = true});
    // Result is spelled with its namespace because the using directive above would otherwise make
    // it ambiguous with the Result template.
    v.push_back({.source_name = "results",
                 .kind = "任务结果",
                 .from_table = "results",
                 .required_tables = {&model::Result::Table()},
                 .id_column = "results.id",
                 .title_column = "results.kind",
                 .task_id_column = "results.task_id",
                 .primary_column = "results.url",
                 .secondary_column = "results.payload",
                 .user_column = "results.user_id",
                 .batch_size = 500,
                 .follows_task_status = true});
    return v;
  }();
  return sources;
}

// An empty list is satisfied. The callers skip a source when this is false, so an absent table
// reads as "no references there" instead of failing the query.
Result<bool> HasRequiredTables(const Repository& repo,
                               const std::vector<const sqldb::TableDef*>& tables) {
  for (const sqldb::TableDef* t : tables) {
    ZX_ASSIGN_OR_RETURN(bool ok, Has(repo, *t));
    if (!ok) return false;
  }
  return true;
}

// Builds a coarse filter: a row that passes may hold a locator and still has to be decoded. Two
// columns give 2 x 6 = 12 instr tests joined by OR and 12 bound needles in the same order. The
// parentheses let a caller add it with AND; with no columns both the text and args stay untouched.
std::string SQLiteReferenceFilter(const std::vector<std::string_view>& columns,
                                  std::vector<Value>& args) {
  if (columns.empty()) return {};
  std::string out = "(";
  bool first = true;
  for (auto column : columns) {
    for (auto needle : kNeedles) {
      if (!first) out.append(" OR ");
      first = false;
      out.append("instr(").append(column).append(", ?) > 0");
      args.emplace_back(needle);
    }
  }
  out.append(")");
  return out;
}

Result<std::vector<ResourceDirectReference>> ProjectExportResourceReferences(
    const Repository& repo, std::string_view user_id,
    const std::vector<std::string>& resource_ids) {
  std::vector<ResourceDirectReference> out;
  if (resource_ids.empty()) return out;
  ZX_ASSIGN_OR_RETURN(bool has, Has(repo, model::AgentOpRecord::Table()));
  if (!has) return out;
  // The first three values belong to the placeholders in the text below; the filter appends its
  // needles after them, so it has to be built after this line.
  std::vector<Value> args = {Value(user_id), Value(kExportOp), Value("succeeded")};
  std::string sql =
      "SELECT op_id, result_json FROM agent_op_records WHERE user_id = ? AND op = ? AND "
      "status = ? AND result_json <> ''";
  std::string filter = SQLiteReferenceFilter({"result_json"}, args);
  if (!filter.empty()) sql.append(" AND ").append(filter);
  // Views into the caller's ids, which stay alive for the whole query.
  const std::set<std::string_view> wanted(resource_ids.begin(), resource_ids.end());
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    auto obj = ParseJsonObject(st.Text(1));
    // A result that is not a JSON object, or lacks one of the two fields, is passed over and does
    // not fail the call, unlike an unreadable document in the document scan.
    if (!obj) return Ok();
    auto id = JsonString(*obj, "resourceId");
    auto key = JsonString(*obj, "storageKey");
    if (!id || !key) return Ok();
    std::string trimmed = Trim(*id);
    // Both fields must agree. A resourceId of " r1 " is trimmed to "r1" and counts only if
    // storageKey is exactly "resource:r1".
    if (!wanted.contains(trimmed) || *key != "resource:" + trimmed) return Ok();
    out.push_back({std::string(kKindProjectExport), std::string(st.Text(0)), "Zolvex 工程",
                   std::move(trimmed)});
    return Ok();
  }));
  return out;
}

// A source either has a reader, which runs its own queries, or the select and column fields from
// which ScanDirectReferenceSource builds one. The order decides which place is found first when
// the caller wants just one.
const std::vector<DirectReferenceSource>& DirectReferenceSources() {
  using namespace model;
  static const std::vector<DirectReferenceSource> sources = [] {
    std::vector<DirectReferenceSource> v;
    // The reader drops the user id, so snapshots of any user's canvas count. The history flag lets
    // a caller leave this source out.
    v.push_back({.source_name = "zadavu_history",
                 .history = true,
                 .required_tables = {&ZadavuSnapshotResource::Table(), &ZadavuSnapshot::Table()},
                 .reader = [](const Repository& repo, std::string_view,
                              const std::vector<std::string>& ids) {
                   return ZadavuHistoryResourceReferences(repo, ids);
                 }});
    // No required tables are listed because the reader looks for its table itself; zadavu_library
    // at the end does the same for its two.
    v.push_back({.source_name = "project_exports", .reader = ProjectExportResourceReferences});
    v.push_back({.source_name = "zadavu_workflow_resources",
                 .kind = kKindWorkflow,
                 .required_tables = {&ZadavuWorkflowResource::Table()},
                 .plain_select = "SELECT owner_id, '' AS title, resource_id FROM "
                                 "zadavu_workflow_resources",
                 .user_column = "user_id",
                 .resource_column = "resource_id",
                 .fixed_title = "工作流模板或运行结果"});
    v.push_back({.source_name = "project_covers",
                 .kind = kKindProjectCover,
                 .required_tables = {&Project::Table()},
                 .plain_select = "SELECT id, name, cover_resource_id FROM projects",
                 .user_column = "user_id",
                 .resource_column = "cover_resource_id",
                 .checks_listed_id = true});
    // Left joins keep a representation whose version or asset row is gone. Its assets.id is then
    // NULL, and the IS NULL half of the condition makes it count even while an asset is excluded.
    v.push_back({.source_name = "asset_representations",
                 .kind = kKindAsset,
                 .required_tables = {&AssetRepresentation::Table()},
                 .plain_select = "SELECT asset_representations.id, '' AS title, "
                                 "asset_representations.resource_id FROM asset_representations",
                 .joined_tables = {&AssetVersion::Table(), &Asset::Table()},
                 .joined_select =
                     "SELECT asset_representations.id, COALESCE(assets.title, '') AS title, "
                     "asset_representations.resource_id FROM asset_representations LEFT JOIN "
                     "asset_versions ON asset_versions.id = "
                     "asset_representations.asset_version_id LEFT JOIN assets ON assets.id = "
                     "asset_versions.asset_id",
                 .excluding_condition = "(assets.id IS NULL OR assets.id <> ?)",
                 .resource_column = "asset_representations.resource_id"});
    // Has no user column, so a sample used by any user's voice is found.
    v.push_back({.source_name = "voice_profiles",
                 .kind = kKindVoice,
                 .required_tables = {&VoiceProfile::Table()},
                 .plain_select = "SELECT id, name, sample_resource_id FROM voice_profiles",
                 .resource_column = "sample_resource_id"});
    v.push_back({.source_name = "shot_artifacts",
                 .kind = kKindShotArtifact,
                 .required_tables = {&ShotArtifact::Table()},
                 .plain_select =
                     "SELECT shot_artifacts.id, '' AS title, shot_artifacts.resource_id "
                     "FROM shot_artifacts",
                 .joined_tables = {&Shot::Table()},
                 .joined_select = "SELECT shot_artifacts.id, COALESCE(shots.title, '') AS title, "
                                  "shot_artifacts.resource_id FROM shot_artifacts LEFT JOIN shots "
                                  "ON shots.id = shot_artifacts.shot_id",
                 .resource_column = "shot_artifacts.resource_id"});
    v.push_back({.source_name = "zadavu_library", .reader = ZadavuLibraryResourceReferences});
    return v;
  }();
  return sources;
}

// Walks the direct sources in their order and returns references without merging them, so a
// resource used in several places appears several times. No ids means no queries and an empty
// result.
Result<std::vector<ResourceDirectReference>> CollectDirectResourceReferences(
    const Repository& repo, std::string_view user_id, std::string_view excluding_asset_id,
    const std::vector<std::string>& ids, bool include_history, bool first_only) {
  std::vector<ResourceDirectReference> out;
  if (ids.empty()) return out;
  const Value id_list = JsonTextArray(ids);
  const std::set<std::string_view> wanted(ids.begin(), ids.end());
  for (const DirectReferenceSource& source : DirectReferenceSources()) {
    if (source.history && !include_history) continue;
    ZX_ASSIGN_OR_RETURN(bool has, HasRequiredTables(repo, source.required_tables));
    if (!has) continue;
    // Readers do not know about first-only mode or the excluded asset: they return all they find,
    // so even a first-only call may give back more than one reference.
    if (source.reader != nullptr) {
      ZX_ASSIGN_OR_RETURN(auto refs, source.reader(repo, user_id, ids));
      for (auto& r : refs) out.push_back(std::move(r));
    } else {
      ZX_RETURN_IF_ERROR(ScanDirectReferenceSource(repo, source, user_id, excluding_asset_id,
                                                   id_list, wanted, first_only, out));
    }
    if (first_only && !out.empty()) return out;
  }
  return out;
}

// Adds entries and leaves existing ones alone. For ids t1, t1, "" and t2 with t2 already known,
// just t1 is queried. An id that has no row for this user stays absent from the map, which callers
// treat as an unfinished task.
Status PopulateMissingTaskStatusesByIDs(const Repository& repo, std::string_view user_id,
                                        TaskStatusMap& statuses,
                                        const std::vector<std::string>& task_ids) {
  std::vector<std::string> missing;
  std::set<std::string_view> seen;
  for (const auto& id : task_ids) {
    if (id.empty() || statuses.contains(id) || !seen.insert(id).second) continue;
    missing.push_back(id);
  }
  if (missing.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(bool has, Has(repo, model::Task::Table()));
  // Without a tasks table no status can be learned, so the ids stay unknown and what refers to
  // them keeps protecting.
  if (!has) return Ok();
  const Value args[] = {user_id, JsonTextArray(missing)};
  return repo.conn().Query(
      "SELECT id, status FROM tasks WHERE user_id = ? AND id IN (SELECT value FROM json_each(?))",
      args, [&](const sqldb::Stmt& st) -> Status {
        statuses[std::string(st.Text(0))] = std::string(st.Text(1));
        return Ok();
      });
}

// Chooses one of three ways to read a source: kept reference rows, one query over all rows, or
// windows of ids. targets and statuses are changed in place, so one scan must pass the same two
// objects for every source.
Status ScanReferenceDocumentSource(const Repository& repo, std::string_view user_id,
                                   std::string_view excluding_asset_id, locator::IDSet& targets,
                                   bool tolerate_finished_tasks, bool guard,
                                   std::vector<ResourceReferenceDocument>* out,
                                   TaskStatusMap& statuses, const ReferenceDocumentSource& source) {
  // A guard run drops out here, so the scans below need no second test before reporting.
  const ScanMode mode{user_id, excluding_asset_id, tolerate_finished_tasks, guard,
                      guard ? nullptr : out};
  bool done = false;
  // Comes before the batch test because the kept path does its own windowing; when there are no
  // kept rows the source falls through to the ordinary ways.
  if (source.reads_kept_references) {
    ZX_ASSIGN_OR_RETURN(bool kept, HasZadavuReferenceRows(repo));
    if (kept) return ScanKeptReferenceSource(repo, source, mode, targets, statuses);
  }
  if (source.batch_size <= 0) {
    std::vector<Value> args;
    std::string sql = SourceQuery(source, user_id, excluding_asset_id, nullptr, nullptr, args);
    return ScanSourceQuery(repo, source, mode, targets, statuses, sql, args, done);
  }
  std::vector<std::string> ids;
  // No join clauses are added here, so a source with a batch size must have its user column in its
  // own table. The exclusion and extra conditions are also left to the window queries, which may
  // therefore return fewer rows than their range has ids.
  std::string id_sql = "SELECT ";
  id_sql.append(source.id_column).append(" FROM ").append(source.from_table);
  // Ascending order makes each group of neighbouring ids a contiguous range; without it the bounds
  // of a window could miss or repeat rows.
  id_sql.append(" WHERE ").append(source.user_column).append(" = ? ORDER BY ");
  id_sql.append(source.id_column).append(" ASC");
  ZX_RETURN_IF_ERROR(
      repo.conn().Query(id_sql, {Value(user_id)}, [&](const sqldb::Stmt& st) -> Status {
        ids.emplace_back(st.Text(0));
        return Ok();
      }));
  const size_t n = static_cast<size_t>(source.batch_size);
  // 1200 tasks with a size of 500 give the index ranges 0-499, 500-999 and 1000-1199. The whole id
  // list is in memory, but documents are read one window at a time.
  for (size_t i = 0; i < ids.size() && !done; i += n) {
    if (targets.empty()) break;
    const std::string& first = ids[i];
    const std::string& last = ids[std::min(i + n, ids.size()) - 1];
    std::vector<Value> args;
    std::string sql = SourceQuery(source, user_id, excluding_asset_id, &first, &last, args);
    ZX_RETURN_IF_ERROR(ScanSourceQuery(repo, source, mode, targets, statuses, sql, args, done));
  }
  return Ok();
}

// After a successful collecting run, targets holds the ids for which no settling reference was
// found. A guard run reports through its status and leaves targets alone.
Status ScanReferenceDocuments(const Repository& repo, std::string_view user_id,
                              std::string_view excluding_asset_id, locator::IDSet& targets,
                              bool tolerate_finished_tasks, bool guard,
                              std::vector<ResourceReferenceDocument>* out) {
  if (targets.empty()) return Ok();
  // One map for the whole run, so the statuses recorded from tasks reach task_logs and results.
  TaskStatusMap statuses;
  for (const auto& source : ReferenceDocumentSources()) {
    if (targets.empty()) break;
    ZX_ASSIGN_OR_RETURN(bool has, HasRequiredTables(repo, source.required_tables));
    if (!has) continue;
    ZX_RETURN_IF_ERROR(ScanReferenceDocumentSource(repo, user_id, excluding_asset_id, targets,
                                                   tolerate_finished_tasks, guard, out, statuses,
                                                   source));
  }
  return Ok();
}

Status GuardReferenceDocuments(const Repository& repo, std::string_view user_id,
                               std::string_view excluding_asset_id,
                               const std::vector<std::string>& resource_ids,
                               bool tolerate_finished_tasks) {
  if (resource_ids.empty()) return Ok();
  // A set of its own: the scan takes targets by reference, and the caller's ids must stay as they
  // are.
  locator::IDSet targets(resource_ids.begin(), resource_ids.end());
  return ScanReferenceDocuments(repo, user_id, excluding_asset_id, targets, tolerate_finished_tasks,
                                true, nullptr);
}

// Asks whether something other than this asset still uses its resources. Direct references come
// first and can refuse before a document is read. Finished tasks are tolerated in the document
// scan, so their results and logs do not hold the resources back.
Status GuardAssetDeletionReferences(const Repository& repo, std::string_view user_id,
                                    std::string_view asset_id,
                                    const std::vector<std::string>& resource_ids) {
  if (resource_ids.empty()) return Ok();
  // The two flags leave canvas history out and stop early. History has its own check,
  // RequireNoZadavuHistoryReferences, with its own error.
  ZX_ASSIGN_OR_RETURN(auto refs, CollectDirectResourceReferences(repo, user_id, asset_id,
                                                                 resource_ids, false, true));
  if (!refs.empty()) return Fail(kErrResourceStillReferenced);
  return GuardReferenceDocuments(repo, user_id, asset_id, resource_ids, true);
}

// Looks for uses of the asset itself, not of its resources: project links, candidates resolved to
// it, and shots that use one of its versions. Tables are not tested for first, so all those named
// here must exist.
Status GuardAssetBusinessLinks(const Repository& repo, std::string_view asset_id) {
  static constexpr std::array<std::string_view, 3> kCounts = {
      "SELECT COUNT(*) FROM project_asset_links WHERE asset_id = ?",
      "SELECT COUNT(*) FROM project_asset_candidates WHERE resolved_asset_id = ?",
      "SELECT COUNT(*) FROM shot_asset_references JOIN asset_versions ON asset_versions.id = "
      "shot_asset_references.asset_version_id WHERE asset_versions.asset_id = ?"};
  for (auto sql : kCounts) {
    ZX_ASSIGN_OR_RETURN(auto v, repo.conn().QueryValue(sql, {Value(asset_id)}));
    if (v && v->AsInt() > 0) return Fail(kErrResourceStillReferenced);
  }
  return Ok();
}

// Matches by stored object as well as by id, since two resource rows can point to the same one. If
// r1 and r2 share endpoint, bucket and object_key and a snapshot holds r2, the answer for r1 is
// true.
Result<bool> ZadavuHistoryReferencesObject(const Repository& repo,
                                           const model::Resource& resource) {
  ZX_ASSIGN_OR_RETURN(auto n,
                      repo.conn().QueryValue(
                          "SELECT COUNT(*) FROM zadavu_snapshot_resources "
                          "WHERE resource_id = ? OR resource_id IN (SELECT id FROM "
                          "resources WHERE endpoint = ? AND bucket = ? AND object_key = ?)",
                          {resource.id, resource.endpoint, resource.bucket, resource.object_key}));
  return n && n->AsInt() > 0;
}

// Reports the canvas, not the snapshot. Three snapshots of z1 with the same title that hold r1
// collapse into one reference through DISTINCT; a snapshot with another title adds a second.
Result<std::vector<ResourceDirectReference>> ZadavuHistoryResourceReferences(
    const Repository& repo, const std::vector<std::string>& ids) {
  std::vector<ResourceDirectReference> out;
  if (ids.empty()) return out;
  const Value args[] = {JsonTextArray(ids)};
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT DISTINCT s.zadavu_id, s.title, r.resource_id FROM zadavu_snapshot_resources r "
      "JOIN zadavu_snapshots s ON s.id = r.snapshot_id WHERE r.resource_id IN (SELECT value "
      "FROM json_each(?))",
      args, [&](const sqldb::Stmt& st) -> Status {
        out.push_back({std::string(kReferenceKindCanvasHistory), std::string(st.Text(0)),
                       std::string(st.Text(1)), std::string(st.Text(2))});
        return Ok();
      }));
  return out;
}

// Uses an error of its own, so a caller can tell a resource held by canvas history from one held
// by anything else.
Status RequireNoZadavuHistoryReferences(const Repository& repo,
                                        const std::vector<std::string>& ids) {
  if (ids.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(auto refs, ZadavuHistoryResourceReferences(repo, ids));
  if (!refs.empty()) return Fail(kErrResourceReferencedByCanvasHistory);
  return Ok();
}

// Drawings and folders are read independently, each only if its table exists, so the absence of
// one does not hide references in the other. Rows marked as deleted do not count.
Result<std::vector<ResourceDirectReference>> ZadavuLibraryResourceReferences(
    const Repository& repo, std::string_view user_id, const std::vector<std::string>& ids) {
  std::vector<ResourceDirectReference> out;
  if (ids.empty()) return out;
  const Value args[] = {user_id, JsonTextArray(ids)};
  ZX_ASSIGN_OR_RETURN(bool drawings, HasTable(repo, model::ZadavuDrawing::kTableName));
  if (drawings) {
    // Numbered placeholders let the id list be bound once and used for both columns.
    ZX_RETURN_IF_ERROR(repo.conn().Query(
        "SELECT zadavu_id, drawing_id, preview_resource_id, render_resource_id "
        "FROM zadavu_drawings WHERE deleted_at IS NULL AND user_id = ?1 AND "
        "(preview_resource_id IN (SELECT value FROM json_each(?2)) OR render_resource_id IN "
        "(SELECT value FROM json_each(?2)))",
        args, [&](const sqldb::Stmt& st) -> Status {
          std::string zadavu(st.Text(0)), drawing(st.Text(1));
          std::string title = zadavu + "/" + drawing;
          // One drawing can yield two references, a preview and a render, told apart by kind.
          // Their shared title joins canvas and drawing id, such as "z1/d3".
          if (std::string preview(st.Text(2)); !preview.empty()) {
            out.push_back({std::string(kReferenceKindDrawingPreview), drawing, title, preview});
          }
          if (std::string render(st.Text(3)); !render.empty()) {
            out.push_back({std::string(kReferenceKindDrawingRender), drawing, title, render});
          }
          return Ok();
        }));
  }
  ZX_ASSIGN_OR_RETURN(bool folders, HasTable(repo, model::ZadavuLibraryFolder::kTableName));
  if (folders) {
    ZX_RETURN_IF_ERROR(repo.conn().Query(
        "SELECT id, name, cover_resource_id FROM zadavu_library_folders "
        "WHERE deleted_at IS NULL AND user_id = ? AND cover_resource_id IN (SELECT value FROM "
        "json_each(?))",
        args, [&](const sqldb::Stmt& st) -> Status {
          out.push_back({std::string(kReferenceKindLibraryFolderCover), std::string(st.Text(0)),
                         std::string(st.Text(1)), std::string(st.Text(2))});
          return Ok();
        }));
  }
  return out;
}

}  // namespace zolvex::repository
