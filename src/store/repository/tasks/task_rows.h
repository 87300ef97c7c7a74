// Shared helpers of the task stores (queue, progress, completion, admission,
// cancellation and reads): the full-row SELECT of `tasks`, single-row and
// list loads over it, the stored form of failure diagnostics, and the lease
// guard that every leased write on `tasks` adds to its WHERE clause.
//
// Threading contract: pure functions over the repository they are given;
// safe from any thread the repository is.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"
#include "store/sqldb/value.h"

namespace zolvex::repository {

// "SELECT <every column of tasks> FROM \"tasks\" " (a trailing blank).
const std::string& TaskSelectSql();

// The first row of `TaskSelectSql() + tail`; nullopt when none matches.
Result<std::optional<model::Task>> FirstTask(const Repository& repo, std::string_view tail,
                                             std::span<const sqldb::Value> args);
// The row with the id (and the user, when user_id is given), or kErrNotFound.
Result<model::Task> LoadTaskByID(const Repository& repo, std::string_view id,
                                 std::optional<std::string_view> user_id = std::nullopt);

// The user's row with the id, or kErrNotFound, holding only what a task's
// state is made from: its id, user, project, type, status, stage, progress,
// operation, provider, model and logical model, provider request id, input,
// result, failure message and code, recovery outcome, attempts and times.
// Every other field keeps its default: a state read has no use for the
// lease, the cancel bookkeeping, the draft, the diagnostics or the billing
// columns, and skipping them is most of what one read of the row costs.
Result<model::Task> LoadTaskStateByID(const Repository& repo, std::string_view id,
                                      std::string_view user_id);

// The number of the user's queued and running tasks.
Result<int64_t> CountActiveTasks(const Repository& repo, std::string_view user_id);

// The stored JSON text of diagnostics, NULL when there are none.
sqldb::Value DiagnosticsValue(const std::optional<model::TaskFailureDiagnostics>& diagnostics);
// The first of a list of optional diagnostics, as the leased writers take it.
std::optional<model::TaskFailureDiagnostics> FirstDiagnostics(
    std::span<const std::optional<model::TaskFailureDiagnostics>> diagnostics);

// A condition over `tasks` and its bound values, in order.
struct SqlCondition {
  std::string_view sql;
  std::vector<sqldb::Value> args;
};

// The lease guard for a write by `owner`: an empty owner may write only an
// unleased row; in single-process mode the owner alone proves the right;
// otherwise the owner's lease must still be live at `now`.
SqlCondition TaskLeaseCondition(const Repository& repo, std::string_view owner, TimePoint now);

}  // namespace zolvex::repository
