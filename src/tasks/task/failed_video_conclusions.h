// What a query of a failed video, upscale or erase job that brought no
// result concludes: ask again later (the empty outcome), "no_result" (the
// job has none and never will) or "unrecoverable" (the result can no longer
// be fetched), and the two windows that bound recovery: 24 hours in which
// an ordinary provider keeps a result, and 7 days in which the managed
// service, which bills its own jobs, keeps the right to conclude one.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"

namespace zolvex::task {

inline constexpr Duration kVideoResultRetention = std::chrono::hours(24);
inline constexpr Duration kManagedVideoConclusionWindow = std::chrono::hours(24 * 7);

// When the job began: its start, else its creation; nullopt when neither
// is known, so its age cannot be told.
std::optional<TimePoint> VideoTaskReferenceTime(const model::Task& task);
// The managed service still decides the outcome of the task's job.
bool ZolvexOwnsVideoConclusion(TimePoint now, const model::Task& task);
// The job's result can no longer be fetched because of its age.
bool VideoTaskPastRetentionWindow(TimePoint now, const model::Task& task);
// The outcome of a query that answered `provider_status` and `err` (either
// may be empty) at `now`.
std::string ClassifyFailedVideoQueryOutcome(std::string_view provider_status,
                                            const std::optional<Error>& err, TimePoint now,
                                            const model::Task& task);

}  // namespace zolvex::task
