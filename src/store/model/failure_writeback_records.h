// The failed and cancelled canvas media tasks whose failure has still to be
// written into their canvas, found without walking the failed history.
//
// One row for each such task (status "failed" or "cancelled", a canvas
// image, video or audio, a canvas named) that has changed since its failure
// was last written back: SQLite triggers on tasks and on the tables of its
// dispatch evidence (route_attempts, image_submissions,
// managed_legacy_creates, api_call_logs) put the row back, unclaimed,
// inside every statement that changes what the write-back writes or what
// the task's outcome is computed from, whoever writes; a task that leaves
// that state loses its row. The write-back claims the rows of a page
// before it reads their tasks and removes only rows still claimed after
// its canvas write, so a change made while it wrote leaves the row owed,
// and a program killed before the removal writes the task again at its
// next start.
//
// Pure declarations and SQL text; no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sqldb/record.h"

namespace zolvex::model {

struct ZadavuFailureOwed {
  std::string task_id;
  // Set by the write-back when it takes the row up; a trigger that puts
  // the row back clears it.
  int64_t claimed = 0;
  static const sqldb::TableDef& Table();
};
inline constexpr std::string_view kZadavuFailureOwedTable = "zadavu_failure_owed";

// An SQL condition over a tasks row named `row` ("NEW", "OLD", "t"): the
// task is one whose failure the write-back puts into its canvas.
std::string ZadavuFailureTask(std::string_view row);

// The name of the trigger that keeps the rows on `event` ("insert",
// "update" or "delete") of `table`.
std::string ZadavuFailureOwedTriggerName(std::string_view table, std::string_view event);
// Every (table, event) pair that has a trigger.
const std::vector<std::pair<std::string_view, std::string_view>>& ZadavuFailureOwedTriggers();
// The CREATE TRIGGER IF NOT EXISTS statements of those triggers.
std::vector<std::string> ZadavuFailureOwedTriggerStatements();
// Replaces every row with the tasks whose failure no canvas shows yet: a
// node of the task's canvas names the task and does not show its status,
// an outcome and its provider cancel status. A failure with no node
// waiting for it owes nothing.
std::vector<std::string> RefillZadavuFailureOwedStatements();

}  // namespace zolvex::model
