// The application's side of stopping a cancelled task's job at its
// provider: the provider control port the task service calls after a user
// cancel, and the reconciliation loop that asks the provider, every 5 s of
// the repository's clock, until the cancel is confirmed or found uncertain.
// Both reach the generation package's provider cancellation with this
// service's input opening, channel resolution, call metadata and task log.
//
// The managed media service's jobs (smart erase, upscale) have no control
// port in this build: their cancel is recorded uncertain.
//
// Any thread may call these; the port and the loop hold only the
// generation road, which outlives both, and the data folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/app/runtime.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/dependencies.h"

namespace zolvex::app {

class GenerationRoad;  // app/app/generation_road.h

// Sends the cancel of the task's accepted job once and records how far it
// got on the row; only store errors are returned.
Status RequestTaskProviderCancellation(const GenerationRoad& road,
                                       const std::filesystem::path& data_dir,
                                       const repository::Repository& repo, const Context& ctx,
                                       const model::Task& task);
// One check of a claimed cancellation: asks the provider whether the job
// stopped and records the answer.
Status ReconcileTaskProviderCancellation(const GenerationRoad& road,
                                         const std::filesystem::path& data_dir,
                                         const repository::Repository& repo, const Context& ctx,
                                         const model::Task& task);

// The task service's provider port over the road. Its RequestCancel fails, with
// the recorded reason, when the cancel ended uncertain (nothing was sent,
// or the provider's answer did not confirm it): the task service logs that
// as the failed upstream cancel while the row stays cancelled.
std::shared_ptr<const task::ProviderControl> NewTaskProviderControl(
    const GenerationRoad& road, std::filesystem::path data_dir, const repository::Repository& repo);

// The loop of slot kProviderCancellation: each tick is a counted pass of
// the worker, skipped while it drains or is paused.
LoopSpec ProviderCancellationLoop(const GenerationRoad& road, std::filesystem::path data_dir,
                                  std::string worker_id, const repository::Repository& repo);

}  // namespace zolvex::app
