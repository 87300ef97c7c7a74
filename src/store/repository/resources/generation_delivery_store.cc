/*
 * Stores the outputs of generation tasks and tracks what is still to be done for a finished task.
 * A delivery item passes through CommitOwnedGenerationDelivery, which writes the library rows and
 * then the result, and UpsertGenerationDelivery does this for a batch in one transaction. Failure
 * write-backs take two calls: one claims owed rows and returns their tasks, and
 * SettleZadavuFailureWriteBacks later deletes only claimed rows. Updates of a task check owner and
 * status in the WHERE clause, so a stale caller changes nothing.
 */
#include "store/repository/resources/generation_delivery_store.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "store/model/failure_writeback_records.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {

namespace {

using model::Task;
using sqldb::Value;

constexpr int kDefaultPageLimit = 64;

// Inserts first and looks at the owner only after a conflict, so a repeated delivery succeeds and
// leaves the stored asset as it is. The asset is taken by value: filling in missing times does not
// alter the caller's item.
Status InsertOwnedAsset(const Repository& repo, model::Asset asset) {
  const TimePoint now = repo.Now();
  if (asset.created_at == TimePoint{}) asset.created_at = now;
  if (asset.updated_at == TimePoint{}) asset.updated_at = now;
  Status st = sqldb::Insert(repo.conn(), asset);
  if (st) return Ok();
  // Only a unique conflict can mean the asset was already delivered; other errors go back
  // unchanged.
  if (!IsUniqueConstraint(&st.error())) return st;
  ZX_ASSIGN_OR_RETURN(
      auto owner, repo.conn().QueryValue(
                      "SELECT user_id FROM assets WHERE id = ? ORDER BY id LIMIT 1", {asset.id}));
  // The conflict was reported but no row has this id, so there is no owner to compare.
  if (!owner) return Fail(kErrNotFound);
  if (owner->AsText() != asset.user_id) return Fail(kErrAssetOwnedByOtherUser);
  return Ok();
}

// For records that are written once: when the row exists it is kept unchanged and the call
// succeeds, which lets a delivery be repeated.
template <sqldb::Record T>
Status InsertIgnoringConflict(const Repository& repo, const T& rec) {
  Status st = sqldb::Insert(repo.conn(), rec);
  if (!st && IsUniqueConstraint(&st.error())) return Ok();
  return st;
}

// The result by id: the delivered columns take the new values, created_at
// keeps its first one, and a row of another user is never rewritten.
Status UpsertResult(const Repository& repo, const model::Result& result) {
  // `excluded` is the row that was offered. When the stored row belongs to someone else, the final
  // WHERE skips the update without an error, so the change count has to reveal it.
  static const std::string sql = [] {
    const sqldb::TableDef& t = model::Result::Table();
    return "INSERT INTO results (" + t.select_list() + ") VALUES (" +
           Placeholders(t.columns().size()) +
           ") ON CONFLICT (id) DO UPDATE SET user_id = excluded.user_id, task_id = "
           "excluded.task_id, kind = excluded.kind, url = excluded.url, payload = "
           "excluded.payload WHERE results.user_id = excluded.user_id";
  }();
  // One session is held for both the statement and Changes(), since SQLite keeps the change count
  // per connection. An insert or an update counts 1, a skipped update 0.
  ZX_ASSIGN_OR_RETURN(auto session, repo.conn().Acquire());
  ZX_ASSIGN_OR_RETURN(auto stmt, session.Prepare(sql));
  sqldb::BindRecord(stmt, model::Result::Table(), &result);
  ZX_RETURN_IF_ERROR(stmt.Run());
  if (session.Changes() == 0) return Fail(kErrResultOwnedByOtherUser);
  return Ok();
}

// The text ends in "WHERE ", so a caller must append a condition.
const std::string& TaskSelect() {
  static const std::string s = "SELECT " + Task::Table().select_list() + " FROM tasks WHERE ";
  return s;
}

// Pages by key: the caller passes the last id it got, and an empty `after_id` starts at the
// beginning. With ids a, b, c and a limit of 2, the first page is a, b and the page after b is c.
// `condition` becomes part of the SQL, so it must be fixed text, and a top-level OR in it would
// need parentheses because more terms follow with AND.
zolvex::Result<std::vector<Task>> PageTasks(const Repository& repo, std::string_view condition,
                                            std::string_view after_id, int limit) {
  if (limit <= 0) limit = kDefaultPageLimit;
  std::string sql = TaskSelect();
  sql += condition;
  sql += " AND (? = '' OR id > ?) ORDER BY id LIMIT ?";
  std::vector<Value> args{after_id, after_id, limit};
  return QueryRecords<Task>(repo, sql, args);
}

// For updates that name one task by id: no matching row means its owner, status or another checked
// column differs from what the caller expected.
Status ExpectOneChange(zolvex::Result<sqldb::ExecResult> r) {
  if (!r) return Fail(std::move(r.error()));
  if (r->changes != 1) return Fail(kErrTaskStateChanged);
  return Ok();
}

}  // namespace

// The asset goes first, so a foreign owner stops the item before its other rows are written. There
// is no transaction here: called outside one, a failure at the result leaves the earlier rows in
// place.
Status CommitOwnedGenerationDelivery(const Repository& repo, const GenerationDeliveryItem& item) {
  if (item.asset) ZX_RETURN_IF_ERROR(InsertOwnedAsset(repo, *item.asset));
  if (item.version) ZX_RETURN_IF_ERROR(InsertIgnoringConflict(repo, *item.version));
  if (item.representation) ZX_RETURN_IF_ERROR(InsertIgnoringConflict(repo, *item.representation));
  return UpsertResult(repo, item.result);
}

Status UpsertGenerationDelivery(const Repository& repo,
                                const std::vector<GenerationDeliveryItem>& items) {
  if (items.empty()) return Ok();
  // One failing item undoes the whole batch, including items already written.
  return repo.Transaction([&](const Repository& tx) -> Status {
    for (const GenerationDeliveryItem& item : items) {
      ZX_RETURN_IF_ERROR(CommitOwnedGenerationDelivery(tx, item));
    }
    return Ok();
  });
}

// A task has a few outputs, and every view of a task reads them: they are
// sorted here, by their text keys as SQLite's binary order would, rather
// than by an ORDER BY, which opens a temporary table on every run.
zolvex::Result<std::vector<model::Result>> GenerationOutputResults(const Repository& repo,
                                                                   std::string_view task_id) {
  static const std::string sql = "SELECT " + model::Result::Table().select_list() +
                                 " FROM results WHERE task_id = ? AND kind = "
                                 "'generation_output'";
  std::vector<Value> args{task_id};
  ZX_ASSIGN_OR_RETURN(std::vector<model::Result> rows,
                      QueryRecords<model::Result>(repo, sql, args));
  std::sort(rows.begin(), rows.end(),
            [](const model::Result& a, const model::Result& b) { return a.id < b.id; });
  return rows;
}

zolvex::Result<std::vector<model::Result>> GenerationOutputResultsForTasks(
    const Repository& repo, const std::vector<std::string>& task_ids) {
  if (task_ids.empty()) return std::vector<model::Result>{};
  // The ids are walked as a join, each once: an IN over the list would copy
  // it into a temporary b-tree first, on every list a client reads.
  std::vector<std::string> ids = task_ids;
  std::sort(ids.begin(), ids.end());
  // unique() removes only neighbours, hence the sort before it. A repeated id would join twice and
  // return each of its results twice.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // In SQLite, CROSS JOIN fixes the order of the loops: the listed ids are the outer one, and
  // results are looked up for each id.
  static const std::string sql =
      "SELECT " + model::Result::Table().select_list() +
      " FROM (SELECT value AS listed_task_id FROM json_each(?)) CROSS JOIN results ON "
      "results.task_id = listed_task_id WHERE kind = 'generation_output'";
  const Value args[] = {JsonTextArray(ids)};
  ZX_ASSIGN_OR_RETURN(std::vector<model::Result> rows,
                      QueryRecords<model::Result>(repo, sql, args));
  std::sort(rows.begin(), rows.end(), [](const model::Result& a, const model::Result& b) {
    // Results of one task end up next to each other, in id order within the task.
    return std::tie(a.task_id, a.id) < std::tie(b.task_id, b.id);
  });
  return rows;
}

zolvex::Result<std::vector<Task>> SucceededTasksForDelivery(const Repository& repo,
                                                            std::string_view after_id, int limit) {
  return PageTasks(repo, "status = 'succeeded' AND result_json <> ''", after_id, limit);
}

zolvex::Result<std::vector<Task>> FailedZadavuGenerationTasks(const Repository& repo,
                                                              std::string_view after_id,
                                                              int limit) {
  if (!repo.valid()) return Fail(kErrInvalidDB);
  // The limit counts owed rows before the filter on tasks, so fewer tasks than `limit` may come
  // back while more rows are owed.
  if (limit <= 0) limit = kDefaultPageLimit;
  const std::string owed(model::kZadavuFailureOwedTable);
  std::vector<std::string> ids;
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT task_id FROM " + owed + " WHERE task_id > ? ORDER BY task_id LIMIT ?",
      {after_id, limit}, [&](const sqldb::Stmt& st) -> Status {
        ids.emplace_back(st.Text(0));
        return Ok();
      }));
  if (ids.empty()) return std::vector<Task>{};
  const Value listed[] = {JsonTextArray(ids)};
  // The claim covers each id just read, also those whose task the next query filters out. It
  // precedes the reading of the tasks, so the rows are already marked when a caller gets its list.
  auto claimed = repo.conn().Exec(
      "UPDATE " + owed + " SET claimed = 1 WHERE task_id IN (SELECT value FROM json_each(?))",
      listed);
  if (!claimed) return Fail(std::move(claimed.error()));
  // The unary pluses keep the status, type and project indexes out: the
  // listed ids are the few rows to read, by the primary key.
  static const std::string sql =
      TaskSelect() +
      "id IN (SELECT value FROM json_each(?)) AND +status IN ('failed', 'cancelled') AND +type IN "
      "('zadavu_image', 'zadavu_video', 'zadavu_audio') AND +project_id <> '' ORDER BY id";
  return QueryRecords<Task>(repo, sql, listed);
}

Status SettleZadavuFailureWriteBacks(const Repository& repo,
                                     const std::vector<std::string>& task_ids) {
  if (!repo.valid()) return Fail(kErrInvalidDB);
  if (task_ids.empty()) return Ok();
  const Value listed[] = {JsonTextArray(task_ids)};
  // Rows not claimed at this moment stay owed, even when their id is listed. Deleting nothing is a
  // success, so settling the same ids twice does no harm.
  auto r =
      repo.conn().Exec("DELETE FROM " + std::string(model::kZadavuFailureOwedTable) +
                           " WHERE claimed = 1 AND task_id IN (SELECT value FROM json_each(?))",
                       listed);
  if (!r) return Fail(std::move(r.error()));
  return Ok();
}

Status UpdateZadavuBindRecovery(const Repository& repo, std::string_view user_id,
                                std::string_view task_id,
                                const std::optional<std::string>& outcome) {
  if (!repo.valid()) return Fail(kErrInvalidDB);
  // Only an unset or empty outcome, or one that starts with the 12-character prefix, may be
  // replaced; an outcome written for another purpose stays. The change count is not checked, so a
  // task that does not match still gives Ok.
  auto r = repo.conn().Exec(
      "UPDATE tasks SET recovery_outcome = ? WHERE id = ? AND user_id = ? AND status = "
      "'succeeded' AND (recovery_outcome IS NULL OR recovery_outcome = '' OR "
      "substr(recovery_outcome, 1, 12) = 'zadavu_bind:')",
      {Value(outcome), task_id, user_id});
  if (!r) return Fail(std::move(r.error()));
  return Ok();
}

Status SetGenerationDeliveryStage(const Repository& repo, std::string_view user_id,
                                  std::string_view task_id, std::string_view stage) {
  // Unlike the recovery update above, a task that is not the user's or has not succeeded is
  // reported as kErrTaskStateChanged.
  return ExpectOneChange(repo.conn().Exec(
      "UPDATE tasks SET stage = ?, updated_at = ? WHERE id = ? AND user_id = ? AND status = "
      "'succeeded'",
      {stage, repo.Now(), task_id, user_id}));
}

// Works as a compare-and-swap on input_json: if the row holds {"a":2} while the caller expected
// {"a":1}, nothing is written and kErrTaskStateChanged comes back. The comparison is of text, so
// pass the string exactly as it was read, not serialized again. Stage and input change in one
// statement, so no reader sees one without the other.
Status FinishGenerationDelivery(const Repository& repo, std::string_view user_id,
                                std::string_view task_id, std::string_view expected_input_json,
                                std::string_view new_input_json) {
  return ExpectOneChange(repo.conn().Exec(
      "UPDATE tasks SET stage = '生成完成', input_json = ?, updated_at = ? WHERE id = ? AND "
      "user_id = ? AND status = 'succeeded' AND input_json = ?",
      {new_input_json, repo.Now(), task_id, user_id, expected_input_json}));
}

}  // namespace zolvex::repository
