/*
 * Collects bounded extracts of a user's turns, tasks, logs and media for diagnostics. The
 * time-based reads build their SQL and argument list side by side, so each appended condition must
 * be followed by its values in placeholder order. PartialRead supplies the select list and turns
 * the rows back into records. Task and log reads drop the time window when a task is named, while
 * assistant turns always keep it. Media are followed in steps, from task ids to representations
 * and from those to versions and resources.
 */
#include "store/repository/tasks/diagnostic_store.h"

#include <initializer_list>
#include <string_view>

#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {
namespace {

// Reads only the named columns of T; the rest of each record stays zero.
template <sqldb::Record T>
class PartialRead {
 public:
  // Builds list_ and columns_ in the same order, which Run depends on. A constructor cannot return
  // a Result, so an unknown name is remembered in missing_ and reported when Run is called.
  explicit PartialRead(std::vector<std::string_view> names) {
    const sqldb::TableDef& t = T::Table();
    for (std::string_view n : names) {
      int i = t.Find(n);
      if (i < 0) {
        missing_ = std::string(n);
        continue;
      }
      columns_.push_back(&t.columns()[i]);
      if (!list_.empty()) list_ += ", ";
      list_ += sqldb::QuoteIdent(n);
    }
  }

  const std::string& list() const { return list_; }

  // The statement must select list() first and unchanged, because result column i is read into
  // columns_[i] by position.
  Result<std::vector<T>> Run(const Repository& repo, const std::string& sql,
                             std::span<const sqldb::Value> args) const {
    if (!missing_.empty()) {
      return Fail("table " + T::Table().name() + " has no column " + missing_);
    }
    std::vector<T> out;
    ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
      T& rec = out.emplace_back();
      for (size_t i = 0; i < columns_.size(); ++i) {
        // A column that fails to read ends the whole query with that error; the records gathered
        // so far are not returned.
        ZX_RETURN_IF_ERROR(
            columns_[i]->ops->read(st, static_cast<int>(i), columns_[i]->Field(&rec)));
      }
      return Ok();
    }));
    return out;
  }

 private:
  // Points into T::Table() and runs parallel to the names in list_.
  std::vector<const sqldb::Column*> columns_;
  std::string list_;
  // Empty when every name was found; with several unknown names it holds the last one.
  std::string missing_;
};

// Every declared column of T except the named ones.
template <sqldb::Record T>
std::vector<std::string_view> ColumnsExcept(std::initializer_list<std::string_view> skip) {
  // Keeps the declared order. The result holds views of the table's own column names, not copies,
  // and a skipped name the table lacks has no effect.
  std::vector<std::string_view> out;
  for (const sqldb::Column& c : T::Table().columns()) {
    bool skipped = false;
    for (std::string_view s : skip) skipped = skipped || c.name == s;
    if (!skipped) out.push_back(c.name);
  }
  return out;
}

// A stored time is a text that begins with its local date ("YYYY-MM-DD",
// then the time in any offset julianday() reads, at most 14:59 away from
// UTC; older files kept local time). An instant inside [from, to] is
// stored on a date from the day before the window's first date to the day
// after its last, so the texts from the first of those dates up to the
// date after the last hold every row of the window: a range of the stored
// text that the (user_id, time) indexes serve. julianday() then decides
// exactly which of those lie inside the window.
struct DayRange {
  std::string first;  // a stored time in the window is at least this text
  std::string after;  // and less than this one
};

DayRange DaysAround(TimePoint from, TimePoint to) {
  using std::chrono::hours;
  // A window from noon on 2024-03-10 to noon on 2024-03-12 gives first 2024-03-09 and after
  // 2024-03-14. A bare date sorts before any longer text that starts with it, so times on the 9th
  // pass and times on the 14th do not.
  return {FormatDbTime(from - hours(24)).substr(0, 10), FormatDbTime(to + hours(48)).substr(0, 10)};
}

// `column` inside the window: the text range first, then the instants.
std::string InWindow(std::string_view column) {
  const std::string c(column);
  // Takes four values in the order first, after, from, to, which AddColumnWindow appends. A stored
  // text that julianday() cannot read yields NULL and so falls outside the window.
  return "(" + c + " >= ? AND " + c + " < ? AND julianday(" + c + ") BETWEEN julianday(?) AND " +
         "julianday(?))";
}

// Holds two column windows, so it needs the eight values of AddWindow. The text is built once and
// reused.
const std::string& CreatedOrUpdatedInWindow() {
  static const std::string sql =
      "(" + InWindow("created_at") + " OR " + InWindow("updated_at") + ")";
  return sql;
}

// SQLite's max() of two values is NULL when either is NULL, and NULL sorts last in descending
// order, so a row lacking a readable time in one column comes after the dated ones.
constexpr std::string_view kLatestChange = "max(julianday(created_at), julianday(updated_at))";

void AddColumnWindow(std::vector<sqldb::Value>& args, TimePoint from, TimePoint to) {
  DayRange days = DaysAround(from, to);
  args.insert(args.end(), {std::move(days.first), std::move(days.after), from, to});
}

void AddWindow(std::vector<sqldb::Value>& args, TimePoint from, TimePoint to) {
  // The same four values go in twice, once for created_at and once for updated_at.
  AddColumnWindow(args, from, to);
  AddColumnWindow(args, from, to);
}

// A broken or non-array list counts as empty.
constexpr std::string_view kHasTask =
    " AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(associated_task_ids) THEN"
    " CASE WHEN json_type(associated_task_ids) = 'array' THEN associated_task_ids ELSE '[]' END"
    " ELSE '[]' END) WHERE value = ?)";

template <sqldb::Record T>
Result<std::vector<T>> LogRead(const Repository& repo, const PartialRead<T>& read,
                               std::string_view table, int limit, const std::string& user_id,
                               TimePoint from, TimePoint to, const std::string& task_id,
                               const std::string& project_id) {
  std::string task = Trim(task_id);
  std::string project = Trim(project_id);
  std::string sql = "SELECT " + read.list() + " FROM " + std::string(table) + " WHERE user_id = ?";
  std::vector<sqldb::Value> args{user_id};
  // A named task is looked up across all times, and the project is then ignored. Blank ids count
  // as not given.
  if (!task.empty()) {
    sql += " AND task_id = ?";
    args.emplace_back(task);
  } else {
    sql += " AND " + InWindow("created_at");
    AddColumnWindow(args, from, to);
    if (!project.empty()) {
      // The log is filtered through the tasks table here, so the user id is bound a second time.
      // The full order is user, first, after, from, to, user, project, limit.
      sql += " AND task_id IN (SELECT id FROM tasks WHERE user_id = ? AND project_id = ?)";
      args.insert(args.end(), {user_id, project});
    }
  }
  // Sorted by instant because texts with different offsets do not sort by time:
  // 2024-03-10T01:00+08:00 is earlier than 2024-03-09T20:00Z, though its text is greater. The id
  // settles ties, so the cut at the limit is repeatable.
  sql += " ORDER BY julianday(created_at) DESC, id DESC LIMIT ?";
  args.emplace_back(limit);
  return read.Run(repo, sql, args);
}

}  // namespace

Result<std::vector<model::AssistantTurn>> DiagnosticAssistantTurns(const Repository& repo,
                                                                   const std::string& user_id,
                                                                   TimePoint from, TimePoint to,
                                                                   const std::string& canvas_id,
                                                                   const std::string& task_id) {
  static const PartialRead<model::AssistantTurn> read(
      {"turn_id", "durable_session_id", "zadavu_id", "state", "revision_before", "created_at",
       "updated_at", "undone", "continuation_invalidated"});
  std::string sql = "SELECT " + read.list() + " FROM assistant_turns WHERE user_id = ? AND " +
                    CreatedOrUpdatedInWindow();
  std::vector<sqldb::Value> args{user_id};
  // The window applies even when a task is named, and the canvas and task conditions narrow it
  // further. Both ids are compared as given, without trimming.
  AddWindow(args, from, to);
  if (!canvas_id.empty()) {
    sql += " AND zadavu_id = ?";
    args.emplace_back(canvas_id);
  }
  if (!task_id.empty()) {
    // Compares whole list elements, so looking for t1 does not find a turn that lists t10.
    sql += kHasTask;
    args.emplace_back(task_id);
  }
  sql += " ORDER BY " + std::string(kLatestChange) + " DESC, turn_id DESC LIMIT ?";
  args.emplace_back(kDiagnosticTurnRows);
  return read.Run(repo, sql, args);
}

Result<std::vector<model::Task>> DiagnosticTasks(const Repository& repo, const std::string& user_id,
                                                 TimePoint from, TimePoint to,
                                                 const std::string& task_id,
                                                 const std::string& project_id) {
  static const PartialRead<model::Task> read({"id",
                                              "user_id",
                                              "trace_id",
                                              "request_id",
                                              "project_id",
                                              "type",
                                              "status",
                                              "stage",
                                              "progress",
                                              "operation",
                                              "provider",
                                              "model",
                                              "logical_model_id",
                                              "provider_request_id",
                                              "error",
                                              "attempts",
                                              "client_operation_id",
                                              "input_json",
                                              "failure_diagnostics",
                                              "started_at",
                                              "completed_at",
                                              "created_at",
                                              "updated_at"});
  std::string task = Trim(task_id);
  std::string project = Trim(project_id);
  std::string sql = "SELECT " + read.list() + " FROM tasks WHERE user_id = ?";
  std::vector<sqldb::Value> args{user_id};
  // With a task id its age does not matter and the project is not checked; without one, a task
  // counts if it was created or last changed inside the window.
  if (!task.empty()) {
    sql += " AND id = ?";
    args.emplace_back(task);
  } else {
    sql += " AND " + CreatedOrUpdatedInWindow();
    AddWindow(args, from, to);
    if (!project.empty()) {
      sql += " AND project_id = ?";
      args.emplace_back(project);
    }
  }
  sql += " ORDER BY " + std::string(kLatestChange) + " DESC, id DESC LIMIT ?";
  // Bound last, because LIMIT is the final placeholder in either branch.
  args.emplace_back(kDiagnosticTaskRows);
  return read.Run(repo, sql, args);
}

Result<std::vector<model::TaskLog>> DiagnosticTaskLogs(const Repository& repo,
                                                       const std::string& user_id, TimePoint from,
                                                       TimePoint to, const std::string& task_id,
                                                       const std::string& project_id) {
  // An empty skip list means every declared column, so a column added to the record is read here
  // as well.
  static const PartialRead<model::TaskLog> read(ColumnsExcept<model::TaskLog>({}));
  return LogRead(repo, read, "task_logs", kDiagnosticTaskLogRows, user_id, from, to, task_id,
                 project_id);
}

Result<std::vector<model::ApiCallLog>> DiagnosticAPICallLogs(const Repository& repo,
                                                             const std::string& user_id,
                                                             TimePoint from, TimePoint to,
                                                             const std::string& task_id,
                                                             const std::string& project_id) {
  // Both bodies stay empty in these records, so an empty body here does not mean that none was
  // stored.
  static const PartialRead<model::ApiCallLog> read(
      ColumnsExcept<model::ApiCallLog>({"request_body", "response_body"}));
  return LogRead(repo, read, "api_call_logs", kDiagnosticAPICallRows, user_id, from, to, task_id,
                 project_id);
}

// The error is returned beside the media instead of replacing them, so a failure in the last step
// still hands over what was found before it. The caller has to look at both.
DiagnosticMediaResult DiagnosticResources(const Repository& repo, const std::string& user_id,
                                          const std::vector<std::string>& task_ids) {
  DiagnosticMediaResult out;
  if (task_ids.empty()) return out;
  static const PartialRead<model::AssetRepresentation> reps(
      {"id", "task_id", "resource_id", "asset_version_id"});
  // The row limit also bounds the later reads, since their ids come from these rows. Ordering by
  // id makes the same rows survive the cut each time.
  const sqldb::Value args[] = {JsonTextArray(task_ids), kDiagnosticRepresentationRows};
  auto r = reps.Run(repo,
                    "SELECT " + reps.list() +
                        " FROM asset_representations WHERE task_id IN (SELECT value FROM "
                        "json_each(?)) ORDER BY id ASC LIMIT ?",
                    args);
  if (!r) {
    out.error = r.error();
    return out;
  }
  // Without representations there are no ids to follow, so the result is empty and carries no
  // error.
  if (r->empty()) return out;

  // Ids may repeat, as when two representations share a resource; IN tests membership, so that
  // resource still comes back once.
  std::vector<std::string> version_ids;
  std::vector<std::string> resource_ids;
  for (const model::AssetRepresentation& rep : *r) {
    version_ids.push_back(rep.asset_version_id);
    resource_ids.push_back(rep.resource_id);
  }
  static const PartialRead<model::AssetVersion> versions({"id", "asset_id"});
  const sqldb::Value version_args[] = {JsonTextArray(version_ids)};
  auto v = versions.Run(repo,
                        "SELECT " + versions.list() +
                            " FROM asset_versions WHERE id IN (SELECT value FROM json_each(?))",
                        version_args);
  // The representations have not been moved into the result yet, so a failure here returns the
  // error with empty media.
  if (!v) {
    out.error = v.error();
    return out;
  }
  static const PartialRead<model::Resource> resources(
      {"id", "provider", "object_key", "kind", "status", "size", "playback_status"});
  // Found by id, the owner then checked on each: the user's own index (the
  // unary plus keeps it out) would walk every resource the user has.
  const sqldb::Value resource_args[] = {user_id, JsonTextArray(resource_ids)};
  auto res = resources.Run(repo,
                           "SELECT " + resources.list() +
                               " FROM resources WHERE +user_id = ? AND id IN (SELECT value FROM "
                               "json_each(?))",
                           resource_args);
  // Moved before the resource read is checked, so that its failure keeps the representations and
  // versions.
  out.media.representations = std::move(*r);
  out.media.versions = std::move(*v);
  if (!res) {
    out.error = res.error();
    return out;
  }
  out.media.resources = std::move(*res);
  return out;
}

}  // namespace zolvex::repository
