/*
 * Defines a table of tasks whose failure is still to be written back to a canvas, and builds the
 * SQL that keeps it up to date. Triggers on the tasks and on four tables that feed a task's
 * outcome put a task's row back, unclaimed, when a watched value changes, and remove it when the
 * task no longer qualifies. A separate pair of statements rebuilds the table from the stored
 * canvases. The functions return SQL text and run none of it; the same task condition is built
 * into both paths, so they agree on which tasks count.
 */
#include "store/model/failure_writeback_records.h"

#include "store/sqldb/record.h"

namespace zolvex::model {

using sqldb::Col;
using sqldb::Define;
using sqldb::kNoJson;
using sqldb::TableDef;

// The primary key allows one row per task, however many changes it has seen. The definition is
// built on the first call and lives until the program ends, so the reference stays valid.
const TableDef& ZadavuFailureOwed::Table() {
  using R = ZadavuFailureOwed;
  static const TableDef t =
      Define<R>(std::string(kZadavuFailureOwedTable),
                {
                    Col<&R::task_id>("task_id", kNoJson).PrimaryKey().NotNull(),
                    Col<&R::claimed>("claimed", kNoJson).NotNull().Default("0"),
                });
  return t;
}

// Builds the condition for any row name, such as NEW, OLD or the alias t; the name goes into the
// SQL as it is. A NULL project_id makes the condition NULL, which counts as not met. The outer
// parentheses keep it whole next to OR and NOT.
std::string ZadavuFailureTask(std::string_view row) {
  const std::string r(row);
  return "(" + r + ".status IN ('failed', 'cancelled') AND " + r +
         ".type IN ('zadavu_image', 'zadavu_video', 'zadavu_audio') AND " + r +
         ".project_id <> '')";
}

std::string ZadavuFailureOwedTriggerName(std::string_view table, std::string_view event) {
  return std::string(kZadavuFailureOwedTable) + "_" + std::string(table) + "_" + std::string(event);
}

const std::vector<std::pair<std::string_view, std::string_view>>& ZadavuFailureOwedTriggers() {
  static const std::vector<std::pair<std::string_view, std::string_view>> triggers = {
      {"tasks", "insert"},
      {"tasks", "update"},
      {"tasks", "delete"},
      {"route_attempts", "insert"},
      {"route_attempts", "update"},
      {"route_attempts", "delete"},
      {"image_submissions", "insert"},
      {"image_submissions", "update"},
      {"image_submissions", "delete"},
      {"managed_legacy_creates", "insert"},
      {"managed_legacy_creates", "update"},
      {"managed_legacy_creates", "delete"},
      {"api_call_logs", "insert"},
      {"api_call_logs", "update"},
      {"api_call_logs", "delete"},
  };
  return triggers;
}

namespace {

// The columns a write-back writes or a failed task's outcome is computed
// from, by table. A write of any other column (a lease, a poll time, a
// log's timing) leaves the rows as they are.
std::vector<std::string_view> WatchedColumns(std::string_view table) {
  // A table without a branch of its own gets the last list, the call log columns, so a new table
  // in the trigger list needs a branch here.
  if (table == "tasks") {
    return {"id",
            "user_id",
            "type",
            "status",
            "project_id",
            "error",
            "provider_cancel_status",
            "client_operation_id",
            "recovery_outcome",
            "failure_diagnostics",
            "nolt_usage_state",
            "nolt_billing_state",
            "nolt_reconcile_deadline",
            "stage",
            "provider_request_id",
            "route_run",
            "operation",
            "input_json"};
  }
  if (table == "route_attempts") {
    return {"id", "task_id", "route_run", "attempt_number", "dispatch_state", "channel_id"};
  }
  if (table == "image_submissions") {
    return {"attempt_id", "task_id", "user_id", "response_accepted"};
  }
  if (table == "managed_legacy_creates") return {"attempt_id", "task_id", "created_at"};
  return {"task_id", "user_id", "capability", "request_kind", "method"};
}

std::string Joined(const std::vector<std::string_view>& columns) {
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// UPDATE OF fires when a column is merely named in SET, even with the same value, so the values
// are compared as well. IS NOT also handles NULL: from NULL to 'x' is a change and from NULL to
// NULL is none, where <> would yield NULL both times. An empty list would give invalid SQL.
std::string AnyChanged(const std::vector<std::string_view>& columns) {
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += " OR ";
    out += "OLD." + std::string(c) + " IS NOT NEW." + std::string(c);
  }
  return "(" + out + ")";
}

// The provider call log rows the outcome reads: the image create receipt.
std::string Receipt(std::string_view row) {
  const std::string r(row);
  return "(" + r + ".capability = 'image' AND " + r + ".request_kind = 'create' AND " + r +
         ".method = 'POST')";
}

std::string Unowed(std::string_view task) {
  return "DELETE FROM " + std::string(kZadavuFailureOwedTable) +
         " WHERE task_id = " + std::string(task) + ";";
}

// Puts the row of task `task` (an SQL expression) back, unclaimed, when the
// task is one the write-back writes. The row is removed first, so the
// insert never meets a conflict: a writer's OR IGNORE would otherwise
// reach into the trigger and leave a claimed row claimed.
std::string Owed(std::string_view task) {
  // When the task is gone or does not qualify, the SELECT finds nothing and only the removal takes
  // effect.
  return Unowed(task) + " INSERT INTO " + std::string(kZadavuFailureOwedTable) +
         " (task_id, claimed) SELECT t.id, 0 FROM tasks t WHERE t.id = " + std::string(task) +
         " AND " + ZadavuFailureTask("t") + ";";
}

std::string NamesWrittenBackTask(std::string_view task) {
  return "EXISTS (SELECT 1 FROM tasks t WHERE t.id = " + std::string(task) + " AND " +
         ZadavuFailureTask("t") + ")";
}

}  // namespace

std::vector<std::string> ZadavuFailureOwedTriggerStatements() {
  std::vector<std::string> out;
  for (const auto& [table, event] : ZadavuFailureOwedTriggers()) {
    const std::vector<std::string_view> columns = WatchedColumns(table);
    std::string when, body;
    if (table == "tasks") {
      if (event == "insert") {
        when = ZadavuFailureTask("NEW");
        body = Owed("NEW.id");
      } else if (event == "update") {
        // OLD covers a task that leaves the condition. For a retry from 'failed' to 'running', OLD
        // matches, the row is removed and nothing is put back.
        when = "(" + ZadavuFailureTask("OLD") + " OR " + ZadavuFailureTask("NEW") + ") AND " +
               AnyChanged(columns);
        // id is itself a watched column, so the old id's row is removed separately in case the id
        // changed.
        body = Unowed("OLD.id") + " " + Owed("NEW.id");
      } else {
        when = ZadavuFailureTask("OLD");
        body = Unowed("OLD.id");
      }
    } else {
      const bool logs = table == "api_call_logs";
      auto named = [&](std::string_view row) {
        std::string c = NamesWrittenBackTask(std::string(row) + ".task_id");
        // For logs, the receipt test keeps other provider calls of the same task from putting its
        // row back.
        return logs ? "(" + Receipt(row) + " AND " + c + ")" : c;
      };
      if (event == "insert") {
        when = named("NEW");
        body = Owed("NEW.task_id");
      } else if (event == "update") {
        when = "(" + named("OLD") + " OR " + named("NEW") + ") AND " + AnyChanged(columns);
        // Both tasks are refreshed, since a row moved from one task to another alters the outcome
        // of each. When the ids are equal, the second pass ends in the same single row.
        body = Owed("OLD.task_id") + " " + Owed("NEW.task_id");
      } else {
        // Losing a source row can change the outcome too, so the task is owed again. If the task
        // was deleted first, the condition finds no task and nothing happens.
        when = named("OLD");
        body = Owed("OLD.task_id");
      }
    }
    const std::string on = event == "update"   ? "UPDATE OF " + Joined(columns)
                           : event == "insert" ? std::string("INSERT")
                                               : std::string("DELETE");
    // AFTER matters because the bodies read tasks itself and must see the new values. With IF NOT
    // EXISTS, a trigger already in the database keeps its old body, so edited text takes effect
    // only once the old trigger is dropped.
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + ZadavuFailureOwedTriggerName(table, event) +
                  " AFTER " + on + " ON " + std::string(table) + " WHEN " + when + " BEGIN " +
                  body + " END");
  }
  return out;
}

std::vector<std::string> RefillZadavuFailureOwedStatements() {
  // Each canvas is parsed once; its nodes that name a task are joined to
  // the tasks. A node's metadata is an object, or in older documents the
  // text of one.
  const std::string meta =
      "(CASE json_type(n.value, '$.metadata') WHEN 'object' THEN json_extract(n.value, "
      "'$.metadata') WHEN 'text' THEN CASE WHEN json_valid(json_extract(n.value, '$.metadata')) "
      "THEN json_extract(n.value, '$.metadata') END END)";
  // True when a node already shows this failure. A blank provider cancel status asks nothing of
  // the node; ' done ' needs 'done' there. COALESCE turns missing node fields into '', because a
  // NULL here would stay NULL under NOT and drop the task from the refill.
  const std::string shown =
      "(COALESCE(json_extract(w.meta, '$.status'), '') = 'error' AND "
      "COALESCE(json_extract(w.meta, '$.taskStatus'), '') = t.status AND "
      "COALESCE(json_type(w.meta, '$.taskOutcome'), '') = 'object' AND "
      "(trim(COALESCE(t.provider_cancel_status, "
      "'')) = '' OR COALESCE(json_extract(w.meta, '$.taskProviderCancelStatus'), '') = "
      "trim(t.provider_cancel_status)))";
  // Run in this order: the DELETE clears old claims, so that every row starts unclaimed. DISTINCT
  // covers a task named by several nodes, and one node that does not show the failure is enough to
  // list it. Invalid payload text is read as '{}', which has no nodes. SQLite keeps the table
  // order of a CROSS JOIN, so canvases are read first and tasks looked up from them.
  return {
      "DELETE FROM " + std::string(kZadavuFailureOwedTable),
      "INSERT OR IGNORE INTO " + std::string(kZadavuFailureOwedTable) +
          " (task_id, claimed) SELECT DISTINCT t.id, 0 FROM (SELECT p.user_id AS user_id, p.id "
          "AS zadavu_id, " +
          meta +
          " AS meta FROM zadavu_projects p, json_each(CASE WHEN json_valid(p.payload_json) THEN "
          "p.payload_json ELSE '{}' END, '$.nodes') n) w CROSS JOIN tasks t ON t.id = "
          "trim(json_extract(w.meta, '$.taskId')) AND t.user_id = w.user_id AND t.project_id = "
          "w.zadavu_id WHERE json_type(w.meta, '$.taskId') = 'text' AND " +
          ZadavuFailureTask("t") + " AND NOT " + shown,
  };
}

}  // namespace zolvex::model
