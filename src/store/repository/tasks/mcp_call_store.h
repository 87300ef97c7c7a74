// History of the tool calls outside agents make through the tool server:
// recording a finished call (completed from the tasks it started) with the
// user's history kept short, and the newest calls with their cost in yuan
// where the settled quota of their tasks tells it.
//
// Threading contract: free functions over a Repository; safe from any thread
// the repository allows.
#pragma once

#include <string>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/assistant_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Rows of mcp_calls kept per user.
inline constexpr int kMCPCallHistoryLimit = 200;
// Rows of the recent list.
inline constexpr int kMCPRecentLimit = 10;

// Fills the call's tasks, model names and billing from the user's tasks
// among task_ids, inserts it and prunes the user's history beyond the newest
// 200, in one transaction. On success call.id holds the new row id.
Status RecordMCPCall(const Repository& repo, model::MCPCall& call,
                     const std::vector<std::string>& task_ids);

// The user's ten newest calls, newest first, with amount_cny set on "tasks"
// calls whose every task run is finished and fully settled.
Result<std::vector<model::MCPCall>> RecentMCPCalls(const Repository& repo,
                                                   const std::string& user_id);

}  // namespace zolvex::repository
