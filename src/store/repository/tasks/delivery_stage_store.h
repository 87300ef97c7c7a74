// The stage of a succeeded task while its outputs are being fetched: the
// pause, time-out and resume of its delivery write it, guarded by owner and
// status, so a task that stopped being succeeded is never touched.
//
// Free functions over a repository or a transaction of it; any thread.
#pragma once

#include <string_view>

#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Sets the stage of the user's succeeded task; kErrTaskStateChanged when no
// such row exists.
Status SetSucceededTaskStage(const Repository& repo, std::string_view user_id,
                             std::string_view task_id, std::string_view stage);

}  // namespace zolvex::repository
