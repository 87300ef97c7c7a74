// The provider cancellation queue: when a user cancels a task whose job
// already runs at a provider, the provider must be told, which may take
// several tries. The work is kept on the cancelled task's own row (its
// provider_cancel_* columns) and claimed under the row's lease by the
// reconciliation loop; only rows in cancellation status "requested" and
// task status "cancelled" are queued.
//
// Threading contract: each call is one statement, or one immediate
// transaction for the claim of the next row; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrTaskProviderCancellationClaimed =
    Error::New("task provider cancellation is already claimed");

// Marks the user's cancelled task "requested" (attempt 1, first check 15 s
// after the request); kErrTaskProviderCancellationClaimed when a
// cancellation was requested before or the task is not such a task.
Status ClaimTaskProviderCancellation(const Repository& repo, std::string_view user_id,
                                     std::string_view task_id, TimePoint requested_at);
// Moves the cancellation from `expected` to `status` and ends whatever
// lease the row holds; the provider's cancelled time is written only when
// given, the next check time always (none clears it).
Status UpdateTaskProviderCancellation(const Repository& repo, std::string_view task_id,
                                      std::string_view expected, std::string_view status,
                                      std::string_view error,
                                      std::optional<TimePoint> next_check_at,
                                      std::optional<TimePoint> cancelled_at);
// Takes the earliest requested, due and unleased cancellation under a lease
// (one more attempt); nullopt when there is none or it was taken meanwhile.
Result<std::optional<model::Task>> ClaimNextTaskProviderCancellation(const Repository& repo,
                                                                     std::string_view owner,
                                                                     Duration lease);

}  // namespace zolvex::repository
