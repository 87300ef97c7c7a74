// The optional capabilities a task store may offer the task list: paged
// reads of the active candidates and of the ended tasks, whether the
// dispatch evidence can be read at all, and the provider request ids of a
// page in one read. A store answers them through Store::Listing; an empty
// function is a capability the store lacks, and the list then takes the
// slower road the store does offer.
//
// Plain function values; each is safe to call from any thread the store
// allows.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"

namespace zolvex::task {

// One page of the user's tasks (of one project when project_id is not
// blank), newest first, after the (created_at, id) cursor of the previous
// page's last row; no cursor time gives the first page.
using TaskPageFunc = std::function<Result<std::vector<model::Task>>(
    std::string_view user_id, std::string_view project_id,
    std::optional<TimePoint> cursor_created_at, std::string_view cursor_id, int limit)>;

struct ListingCapabilities {
  // Tasks that may still need the user's attention: not cancelled, not
  // failed with a final recovery outcome, not finished text tasks.
  TaskPageFunc active_candidates_after;
  // Failed and cancelled tasks.
  TaskPageFunc terminal_for_unreadable_evidence_after;
  // False when the dispatch evidence of ended tasks cannot be read.
  std::function<bool()> evidence_readable;
  // The newest provider request id of each task's provider call log; tasks
  // without one have no entry.
  std::function<Result<std::map<std::string, std::string>>(const std::vector<std::string>& ids)>
      latest_provider_request_ids;
};

}  // namespace zolvex::task
