/*
 * Records what became of each follow-up effect of a task and selects the succeeded tasks whose
 * effects still have to be carried out. The mark functions fill a record and pass it to one upsert
 * keyed by the effect's identity, while failed attempts use a second statement that raises the
 * stored count and picks the next time itself. The paging queries read those rows back: a settled
 * row ends the work, and a pending one holds the task until its next attempt time. Statement text
 * and bound values are built in separate places, so placeholder order must be kept the same in
 * both.
 */
#include "store/repository/tasks/task_effect_store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/repository/tasks/task_rows.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {

namespace {

using model::TaskEffect;
using sqldb::Value;

// Counted in bytes, so text outside ASCII reaches the limit with fewer characters.
constexpr size_t kMaxLastErrorBytes = 512;
constexpr int kDefaultPageLimit = 64;

bool Blank(std::string_view s) { return Trim(s).empty(); }

// The text is built once and reused. Columns come from the table definition in the order
// BindRecord fills them. Id, user_id and created_at are absent from the update list, so a conflict
// keeps the stored ones. The last WHERE skips the update when the owners differ. That raises no
// SQL error, so callers must look at the change count to notice it.
const std::string& UpsertSql() {
  static const std::string sql = [] {
    const sqldb::TableDef& t = TaskEffect::Table();
    std::string s = "INSERT INTO task_effects (" + t.select_list() + ") VALUES (" +
                    Placeholders(t.columns().size()) +
                    ") ON CONFLICT (task_id, kind, node_id, output_index, conversation_id, "
                    "message_id) DO UPDATE SET zadavu_id = excluded.zadavu_id, status = "
                    "excluded.status, reason = excluded.reason, refused_revision = "
                    "excluded.refused_revision, attempts = excluded.attempts, next_attempt_at = "
                    "excluded.next_attempt_at, last_error = excluded.last_error, updated_at = "
                    "excluded.updated_at WHERE task_effects.user_id = excluded.user_id";
    return s;
  }();
  return sql;
}

// From this count on the delay stays at its longest.
constexpr int kAttemptsAtLongestDelay = 7;

// The failure count rises inside the statement, so concurrent failures of
// one effect each count (a read followed by a write would lose some). The
// next attempt time follows the new count: the values for counts 2 to 7
// and more are bound after the record's columns; a first failure takes the
// inserted row's own time.
const std::string& AttemptFailureSql() {
  // The stored count plus one, capped at 7, selects the time. A row with 1 failure gives 2 and
  // takes the first extra value, 30 s ahead. A row with 9 gives 10, capped to 7, and takes the
  // last, 900 s ahead. A stored count of 0 gives 1, matches no WHEN and falls to the ELSE, the 15
  // s time of the inserted row.
  static const std::string sql = [] {
    const sqldb::TableDef& t = TaskEffect::Table();
    std::string s = "INSERT INTO task_effects (" + t.select_list() + ") VALUES (" +
                    Placeholders(t.columns().size()) +
                    ") ON CONFLICT (task_id, kind, node_id, output_index, conversation_id, "
                    "message_id) DO UPDATE SET zadavu_id = excluded.zadavu_id, status = "
                    "excluded.status, reason = excluded.reason, refused_revision = "
                    "excluded.refused_revision, attempts = task_effects.attempts + 1, "
                    "next_attempt_at = CASE MIN(task_effects.attempts + 1, " +
                    std::to_string(kAttemptsAtLongestDelay) + ")";
    // Adds six placeholders, for counts 2 to 7. RecordTaskEffectAttemptFailure binds its times
    // with the same loop bounds, so a change here must be made there too.
    for (int attempts = 2; attempts <= kAttemptsAtLongestDelay; ++attempts) {
      s += " WHEN " + std::to_string(attempts) + " THEN ?";
    }
    s += " ELSE excluded.next_attempt_at END, last_error = excluded.last_error, updated_at = "
         "excluded.updated_at WHERE task_effects.user_id = excluded.user_id";
    return s;
  }();
  return sql;
}

// Drops the error of a file that has no effects table.
Status ToleratingMissingTable(Status st) {
  // Only the missing effects table becomes success. Other errors, including another missing table,
  // pass through unchanged.
  if (!st && IsMissingTaskEffectsTable(&st.error())) return Ok();
  return st;
}

// Gives 15, 30, 60, 120, 240 and 480 s for attempts 1 to 6. The seventh would be 15 << 6 = 960 and
// is cut to 900. Capping the doublings at 6 keeps the shift small however large the count grows.
std::chrono::seconds AttemptDelay(int attempts) {
  if (attempts <= 1) return std::chrono::seconds(15);
  int doublings = std::min(attempts - 1, 6);
  return std::min(std::chrono::seconds(15 << doublings), std::chrono::seconds(900));
}

// Matches by task and kind alone, so the rows for all nodes, outputs, conversations and messages
// of that kind go in one statement. Finding nothing to delete is still success.
Status ClearEffects(const Repository& repo, std::string_view task_id, std::string_view kind,
                    bool pending_only) {
  if (!repo.valid() || Blank(task_id) || Blank(kind)) return Ok();
  std::string_view sql =
      pending_only
          ? "DELETE FROM task_effects WHERE task_id = ? AND kind = ? AND status = 'pending'"
          : "DELETE FROM task_effects WHERE task_id = ? AND kind = ?";
  auto r = repo.conn().Exec(sql, {Trim(task_id), Trim(kind)});
  if (!r) return ToleratingMissingTable(Fail(std::move(r.error())));
  return Ok();
}

// The condition is pasted into the SQL text and not bound, so it must be a fixed literal, as it is
// in both callers. An invalid repository, a blank task id or kind, and a missing effects table all
// answer false, which a caller reads as "not done yet".
Result<bool> HasEffect(const Repository& repo, std::string_view status_condition,
                       const TaskEffectKey& key) {
  if (!repo.valid() || Blank(key.task_id) || Blank(key.kind)) return false;
  // Compares the full six-part identity that the upserts use as their conflict target. A key with
  // a part left out therefore looks for the row where that part is empty and does not match more
  // widely.
  std::string sql =
      "SELECT COUNT(*) FROM task_effects WHERE task_id = ? AND kind = ? AND node_id = ? AND "
      "output_index = ? AND conversation_id = ? AND message_id = ? AND ";
  sql += status_condition;
  auto v = repo.conn().QueryValue(
      sql, {Trim(key.task_id), Trim(key.kind), Trim(key.node_id), key.output_index,
            Trim(key.conversation_id), Trim(key.message_id)});
  if (!v) {
    if (IsMissingTaskEffectsTable(&v.error())) return false;
    return Fail(std::move(v.error()));
  }
  return *v && (*v)->AsInt() > 0;
}

// The error text is lowered before the search but the table name is not, so the name must itself
// be lower case to be found.
bool IsMissingOwedTable(const Error& err) {
  return ToLowerAscii(err.Text())
             .find("no such table: " + std::string(model::kTaskEffectOwedTable)) !=
         std::string::npos;
}

// The succeeded tasks with a result that may owe `owed_kind` and meet
// `owed_condition`, in id order. They are read from the rows the triggers
// keep of what is owed, so a pass costs what is owed, not the history; a
// file without those rows (or without effects at all) is walked whole.
Result<std::vector<model::Task>> PendingTasks(const Repository& repo, std::string_view owed_kind,
                                              std::string_view owed_condition, int owed_now_binds,
                                              std::string_view after_id, int limit) {
  if (limit <= 0) limit = kDefaultPageLimit;
  // The clock is read once, so each time comparison in the query, and in the fallback walk if it
  // runs, uses the same moment.
  const TimePoint now = repo.Now();
  const std::string after(after_id);
  // The values follow the placeholders from left to right: the owed kind, the current time as
  // often as owed_condition asks for it, the paging id twice, then the limit. The id is bound
  // twice because an empty one means "start at the beginning" and is tested apart from the
  // comparison.
  std::vector<Value> args;
  args.emplace_back(owed_kind);
  for (int i = 0; i < owed_now_binds; ++i) args.emplace_back(now);
  args.emplace_back(after);
  args.emplace_back(after);
  args.emplace_back(limit);
  // CROSS JOIN keeps the owed rows as the outer loop.
  std::string sql = "SELECT " + model::Task::Table().select_list() + " FROM " +
                    std::string(model::kTaskEffectOwedTable) +
                    " owed CROSS JOIN tasks ON tasks.id = owed.task_id WHERE owed.kind = ? AND "
                    "tasks.status = 'succeeded' AND tasks.result_json <> '' AND ";
  // The condition names columns of tasks, and its subqueries refer to tasks.id. That lets the same
  // text serve both this join and the plain walk below.
  sql += owed_condition;
  sql += " AND (? = '' OR owed.task_id > ?) ORDER BY owed.task_id LIMIT ?";
  auto rows = QueryRecords<model::Task>(repo, sql, args);
  // The walk is tried only when the owed table or the effects table is missing. Success and other
  // errors are returned as they are, so a real fault is not hidden behind a slower query.
  if (rows || !(IsMissingOwedTable(rows.error()) || IsMissingTaskEffectsTable(&rows.error()))) {
    return rows;
  }
  const std::string paging = " AND (? = '' OR id > ?) ORDER BY id LIMIT ?";
  std::string walk = TaskSelectSql() + "WHERE status = 'succeeded' AND result_json <> '' AND ";
  walk += owed_condition;
  walk += paging;
  // The walk has no owed kind placeholder. Dropping that first value moves the others into line
  // with its text.
  args.erase(args.begin());
  rows = QueryRecords<model::Task>(repo, walk, args);
  if (rows || !IsMissingTaskEffectsTable(&rows.error())) return rows;
  // Without an effects table the condition cannot be evaluated, so it is dropped whole, including
  // its test of the stage for deliveries. The current time values go with it, which is why only
  // the paging values are bound.
  std::string fallback =
      TaskSelectSql() + "WHERE status = 'succeeded' AND result_json <> ''" + paging;
  return QueryRecords<model::Task>(repo, fallback,
                                   std::vector<Value>{Value(after), Value(after), Value(limit)});
}

}  // namespace

// Matches on the message text, lowered first so that its case does not matter. A null error
// answers false, so the check can be made without testing the pointer beforehand.
bool IsMissingTaskEffectsTable(const Error* err) {
  if (!err) return false;
  static constexpr std::string_view kMissing = "no such table: task_effects";
  const std::string text = ToLowerAscii(err->Text());
  // The search goes on after a rejected hit, since a text could name a longer table first and the
  // wanted one later. The character after the name decides: a letter, digit or underscore means a
  // different table. It is cast to unsigned char because isalnum is undefined for negative values.
  for (size_t at = text.find(kMissing); at != std::string::npos; at = text.find(kMissing, at + 1)) {
    const size_t end = at + kMissing.size();
    // "task_effects_archive" is another table.
    if (end == text.size() ||
        !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
      return true;
    }
  }
  return false;
}

// Takes the effect by value so that the missing fields can be filled in without touching the
// caller's record. Texts are stored as given here. The mark functions trim theirs before calling.
Status UpsertTaskEffect(const Repository& repo, TaskEffect effect) {
  if (!repo.valid() || Blank(effect.task_id) || Blank(effect.kind)) return Ok();
  const TimePoint now = repo.Now();
  // A new id is made even when the row may exist already. On a conflict it is discarded, since the
  // update leaves the stored id in place.
  if (Blank(effect.id)) {
    ZX_ASSIGN_OR_RETURN(effect.id, NewRepositoryID());
  }
  // A default TimePoint stands for "not set". An effect without a next attempt time gets the
  // current one and is therefore due at once.
  if (effect.next_attempt_at == TimePoint{}) effect.next_attempt_at = now;
  if (effect.created_at == TimePoint{}) effect.created_at = now;
  effect.updated_at = now;
  if (effect.status.empty()) effect.status = std::string(model::kTaskEffectPending);

  // Statement and change count must use the same session, because the count belongs to the
  // connection that ran the statement. On another one it could describe someone else's write.
  auto session = repo.conn().Acquire();
  if (!session) return ToleratingMissingTable(Fail(std::move(session.error())));
  auto stmt = session->Prepare(UpsertSql());
  if (!stmt) return ToleratingMissingTable(Fail(std::move(stmt.error())));
  sqldb::BindRecord(*stmt, TaskEffect::Table(), &effect);
  ZX_RETURN_IF_ERROR(ToleratingMissingTable(stmt->Run()));
  // Zero changes means the identity exists under another owner and the
  // guarded update left it alone.
  if (session->Changes() == 0) return Fail(kErrTaskEffectOwnerMismatch);
  return Ok();
}

// Fields not set here go out with the record's defaults, and the upsert copies them over the
// stored reason, attempts and last error. Settling an effect thus replaces what earlier failures
// had left in the row.
Status MarkTaskEffectSettled(const Repository& repo, std::string_view user_id,
                             const TaskEffectKey& key, std::string_view zadavu_id) {
  TaskEffect e;
  e.user_id = Trim(user_id);
  e.task_id = Trim(key.task_id);
  e.kind = Trim(key.kind);
  e.zadavu_id = Trim(zadavu_id);
  e.node_id = Trim(key.node_id);
  e.output_index = key.output_index;
  e.conversation_id = Trim(key.conversation_id);
  e.message_id = Trim(key.message_id);
  e.status = std::string(model::kTaskEffectSettled);
  return UpsertTaskEffect(repo, std::move(e));
}

// The reason and revision decide later whether the task is tried again. If a zadavu_bind was
// refused for node_deleted at revision 5, PendingZadavuBindTasks lets go of that hold once the
// project reaches revision 6. A revision of 0 never releases it.
Status MarkTaskEffectRefused(const Repository& repo, std::string_view user_id,
                             const TaskEffectKey& key, std::string_view zadavu_id,
                             std::string_view reason, int64_t refused_revision) {
  TaskEffect e;
  e.user_id = Trim(user_id);
  e.task_id = Trim(key.task_id);
  e.kind = Trim(key.kind);
  e.zadavu_id = Trim(zadavu_id);
  e.node_id = Trim(key.node_id);
  e.output_index = key.output_index;
  e.conversation_id = Trim(key.conversation_id);
  e.message_id = Trim(key.message_id);
  e.status = std::string(model::kTaskEffectRefused);
  e.reason = Trim(reason);
  e.refused_revision = refused_revision;
  return UpsertTaskEffect(repo, std::move(e));
}

// Sets no canvas id and no revision, so this refusal cannot be released by a project moving on.
Status MarkMessageEffectRefused(const Repository& repo, std::string_view user_id,
                                std::string_view task_id, std::string_view conversation_id,
                                std::string_view message_id, int output_index,
                                std::string_view reason) {
  TaskEffect e;
  e.user_id = Trim(user_id);
  e.task_id = Trim(task_id);
  e.kind = std::string(model::kTaskEffectMessageAttach);
  e.conversation_id = Trim(conversation_id);
  e.message_id = Trim(message_id);
  e.output_index = output_index;
  e.status = std::string(model::kTaskEffectRefused);
  e.reason = Trim(reason);
  return UpsertTaskEffect(repo, std::move(e));
}

// Leaves node, output, conversation and message at their defaults, so repeated failures of one
// kind for one task meet in a single row. Failures at the same moment each add one to that row,
// and the delay follows the count reached: 15 s, then 30 s, then 60 s.
Status RecordTaskEffectAttemptFailure(const Repository& repo, std::string_view user_id,
                                      std::string_view task_id, std::string_view kind,
                                      std::string_view zadavu_id, std::string_view error_text) {
  if (!repo.valid() || Blank(task_id) || Blank(kind)) return Ok();
  TaskEffect e;
  e.user_id = Trim(user_id);
  e.task_id = Trim(task_id);
  e.kind = Trim(kind);
  e.zadavu_id = Trim(zadavu_id);
  e.status = std::string(model::kTaskEffectPending);
  // Used only when the row is new. On a conflict the statement ignores this value and adds one to
  // the stored count.
  e.attempts = 1;
  const TimePoint now = repo.Now();
  e.next_attempt_at = now + AttemptDelay(1);
  // Trimming comes first so that leading blanks do not use up the byte limit.
  e.last_error = std::string(CutUtf8(Trim(error_text), kMaxLastErrorBytes));
  ZX_ASSIGN_OR_RETURN(e.id, NewRepositoryID());
  e.created_at = now;
  e.updated_at = now;

  auto session = repo.conn().Acquire();
  if (!session) return ToleratingMissingTable(Fail(std::move(session.error())));
  auto stmt = session->Prepare(AttemptFailureSql());
  if (!stmt) return ToleratingMissingTable(Fail(std::move(stmt.error())));
  const sqldb::TableDef& table = TaskEffect::Table();
  sqldb::BindRecord(*stmt, table, &e);
  // Parameters are numbered from 1 and the record takes one per column, so with n columns the
  // extra times start at n + 1 and end at n + 6.
  int index = static_cast<int>(table.columns().size()) + 1;
  for (int attempts = 2; attempts <= kAttemptsAtLongestDelay; ++attempts) {
    // All six possible times are bound as absolute values because the new count is known only
    // inside the statement, which then picks one of them.
    stmt->Bind(index++, Value(now + AttemptDelay(attempts)));
  }
  ZX_RETURN_IF_ERROR(ToleratingMissingTable(stmt->Run()));
  if (session->Changes() == 0) return Fail(kErrTaskEffectOwnerMismatch);
  return Ok();
}

// Also removes settled and refused rows, after which IsTaskEffectTerminal answers false for that
// kind and the effect can be owed again.
Status ClearTaskEffectsByKind(const Repository& repo, std::string_view task_id,
                              std::string_view kind) {
  return ClearEffects(repo, task_id, kind, false);
}

// Leaves settled and refused rows in place, so finished decisions survive while a waiting retry
// and its count are dropped.
Status ClearPendingTaskEffectsByKind(const Repository& repo, std::string_view task_id,
                                     std::string_view kind) {
  return ClearEffects(repo, task_id, kind, true);
}

Result<bool> IsTaskEffectSettled(const Repository& repo, const TaskEffectKey& key) {
  return HasEffect(repo, "status = 'settled'", key);
}

// A pending row does not count, whatever its number of attempts. Only the two final states do.
Result<bool> IsTaskEffectTerminal(const Repository& repo, const TaskEffectKey& key) {
  return HasEffect(repo, "status IN ('settled', 'refused')", key);
}

Result<std::vector<model::Task>> PendingDeliveryTasks(const Repository& repo,
                                                      std::string_view after_id, int limit) {
  // The stage is wrapped in COALESCE because NULL NOT IN (...) is NULL, which would drop tasks
  // without a stage. A delivery that failed at second 0 is due at second 15: at second 10 the
  // pending row still hides the task, and at second 15 it is listed, as the comparison is strict.
  // A refused delivery row does not hide it.
  static constexpr std::string_view kOwed =
      "COALESCE(stage, '') NOT IN ('delivery_paused', 'delivery_timed_out') AND NOT EXISTS "
      "(SELECT 1 FROM task_effects e WHERE e.task_id = tasks.id AND e.kind = 'delivery_settled' "
      "AND (e.status = 'settled' OR (e.status = 'pending' AND e.next_attempt_at > ?)))";
  // The 1 is the number of time placeholders in the condition. A wrong count would shift the
  // paging values behind it.
  return PendingTasks(repo, model::kTaskEffectDeliverySettled, kOwed, 1, after_id, limit);
}

Result<std::vector<model::Task>> PendingZadavuBindTasks(const Repository& repo,
                                                        std::string_view after_id, int limit) {
  // Three holds are combined, and a task is listed when none applies. For example, a refused
  // zadavu_bind alone hides it, but adding a pending task_bind_settled row whose time has come
  // lifts the refusal hold and passes the backoff test too. For missing canvases, one that now
  // exists is enough, even if others are still absent. Projects are matched by owner as well, so
  // another user's project with the same id releases nothing.
  static constexpr std::string_view kOwed =
      // The whole binding is neither done nor backing off.
      "NOT EXISTS (SELECT 1 FROM task_effects e WHERE e.task_id = tasks.id AND "
      "e.kind = 'task_bind_settled' AND (e.status = 'settled' OR (e.status = 'pending' AND "
      "e.next_attempt_at > ?)))"
      // Not waiting for canvases none of which exists yet.
      " AND NOT (EXISTS (SELECT 1 FROM task_effects e WHERE e.task_id = tasks.id AND "
      "e.kind = 'zadavu_missing' AND e.status = 'pending') AND NOT EXISTS (SELECT 1 FROM "
      "task_effects e JOIN zadavu_projects p ON p.id = e.zadavu_id AND p.user_id = tasks.user_id "
      "WHERE e.task_id = tasks.id AND e.kind = 'zadavu_missing' AND e.status = 'pending'))"
      // Not held by a refusal, unless a retry fell due or the refused canvas moved on.
      " AND NOT (EXISTS (SELECT 1 FROM task_effects e WHERE e.task_id = tasks.id AND "
      "e.kind IN ('zadavu_bind', 'message_attach') AND e.status = 'refused') AND NOT EXISTS "
      "(SELECT 1 FROM task_effects e WHERE e.task_id = tasks.id AND e.kind = "
      "'task_bind_settled' AND e.status = 'pending' AND e.next_attempt_at <= ?) AND NOT EXISTS "
      "(SELECT 1 FROM task_effects e JOIN zadavu_projects p ON p.id = e.zadavu_id AND "
      "p.user_id = tasks.user_id WHERE e.task_id = tasks.id AND e.kind = 'zadavu_bind' AND "
      "e.status = 'refused' AND e.reason IN ('node_deleted', 'node_task_mismatch') AND "
      "e.refused_revision > 0 AND p.revision > e.refused_revision))";
  // Two time placeholders here: the first tests that the backoff has not yet ended, the second
  // that a retry is due. Both get the same moment, so one row cannot be waiting and due at once.
  return PendingTasks(repo, model::kTaskEffectTaskBindSettled, kOwed, 2, after_id, limit);
}

}  // namespace zolvex::repository
