// Ensure brings the depth runtime and model to an installed, verified state
// inside the data folder and returns the paths the depth worker needs. It
// checks the confirmed plan and the free space before downloading, unpacks
// the runtime archive into a stage folder beside the runtime folder with
// strict path, link, count and size checks, checks the interpreter, and
// only then publishes the runtime folder in one rename (through a backup
// folder, so the old runtime comes back when the new one cannot take its
// place). Each step starts from what the files on disk show, so an
// interrupted installation continues where it stopped.
//
// Threads: one non-offline Ensure runs per process at a time (the install
// slot); a second caller waits, cancellable by its context. Offline Ensure,
// Inspect and DownloadPlan take no slot.
#pragma once

#include <filesystem>

#include "tasks/depthruntime/download.h"
#include "tasks/depthruntime/plan.h"

namespace zolvex::depthruntime {

inline constexpr int64_t kMaxArchiveEntries = 50000;
inline constexpr int64_t kSignedExtractLimit = 12884901888;  // 12 GiB
inline constexpr int64_t kMacExtractLimit = 3221225472;      // 3 GiB

Status ValidateArchiveShape(int64_t entries, int64_t total, int64_t limit, const Artifact& runtime);

Status ExtractRuntimeArchiveContext(const Context& ctx, const std::filesystem::path& archive,
                                    const std::filesystem::path& stage, int64_t limit,
                                    const Artifact& runtime);

Result<Installation> Ensure(const Context& ctx, const Env& env, const EnsureOptions& options,
                            const TransferLimits& limits = {});

}  // namespace zolvex::depthruntime
