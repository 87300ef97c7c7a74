// Streamed text of text tasks: the deltas of `task_text_deltas`, appended in
// sequence under per-task and per-user quotas, read back after a sequence
// number, folded into the task's draft and removed once expired; and the
// guarded completion of a task whose whole text arrived as deltas.
//
// The quota check of an append reads running totals per task and per user
// (`task_text_delta_totals`) instead of summing every stored delta, so an
// append costs the same after 100,000 deltas as on a fresh task. The totals
// change with the deltas in one transaction; a task or user without a row
// yet is summed once and stored.
//
// Threading contract. Free functions over a Repository. The append, the
// compaction, the cleanup and the user deletion each run in one transaction
// of their own (a savepoint inside the caller's), so concurrent appends to
// one task never share a sequence number. Safe from any thread as the
// Repository is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "base/kernel/json.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrTextReplayTaskClosed = Error::New("text replay task is closed");
inline const Error kErrTextReplayQuotaExceeded = Error::New("text replay quota exceeded");

// Largest totals, the new delta included; reaching one exactly is allowed.
struct TextReplayLimits {
  int64_t max_task_bytes = 0;
  int64_t max_user_bytes = 0;
  int64_t max_task_events = 0;
};

struct TextReplayStats {
  int64_t event_count = 0;
  int64_t task_count = 0;
  int64_t byte_count = 0;
  std::optional<TimePoint> oldest_at;
};
// {"eventCount", "taskCount", "byteCount", "oldestAt" (left out when absent)}.
json::object TextReplayStatsJson(const struct TextReplayStats& stats);

// Stores content as the task's next delta. A missing task or another user's
// is kErrNotFound; an ended task kErrTextReplayTaskClosed; a broken limit
// kErrTextReplayQuotaExceeded. No delta is stored on error (totals summed
// for the check are kept).
zolvex::Result<model::TaskTextDelta> AppendTaskTextDelta(
    const Repository& repo, std::string_view user_id, std::string_view task_id,
    std::string_view content, TimePoint expires_at, const TextReplayLimits& limits);
// Deltas after `after_sequence`, ascending, at most `limit` (1..1000, else
// 1000).
zolvex::Result<std::vector<model::TaskTextDelta>> TaskTextDeltas(const Repository& repo,
                                                                 std::string_view user_id,
                                                                 std::string_view task_id,
                                                                 int64_t after_sequence, int limit);
// Moves the task from "text_replay" to "succeeded" with its result; false
// when it is missing, another user's or no longer in text replay.
zolvex::Result<bool> CompleteTextReplayTask(const Repository& repo, std::string_view user_id,
                                            std::string_view task_id, std::string_view result_json,
                                            TimePoint completed_at);
// Sets every delta of the task to expire at `expires_at`; with keep_draft,
// an empty draft first becomes the text of the deltas.
Status CompactTaskTextDeltas(const Repository& repo, std::string_view task_id, TimePoint expires_at,
                             bool keep_draft);
// Deletes the deltas expired by `cutoff` and those of deleted tasks, keeping
// the text of failed, cancelled and uncompleted "text_replay" tasks as their
// empty draft. Returns the count.
zolvex::Result<int64_t> CleanupTaskTextDeltas(const Repository& repo, TimePoint cutoff);
Status DeleteUserTaskTextDeltas(const Repository& repo, std::string_view user_id);
// Deletes the deltas matching `condition` (constant SQL over the columns of
// `task_text_deltas`, with its values in args) and takes them off the
// running totals; the count deleted. Every deletion of deltas goes through
// here, inside the caller's transaction, so the totals stay right.
zolvex::Result<int64_t> DeleteTaskTextDeltasWhere(const Repository& tx, std::string_view condition,
                                                  std::span<const sqldb::Value> args);
zolvex::Result<struct TextReplayStats> TextReplayStats(const Repository& repo);

}  // namespace zolvex::repository
