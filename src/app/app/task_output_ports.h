// What a task-output bind may learn from the store, read through the
// handle of the operation that binds (so its reads see the operation's own
// earlier writes): the outputs a task delivered, whether the resource or
// asset an output names is the user's and ready, and the facts of the task
// a canvas bind trusts, always read from the stored task and never taken
// from the caller. Refusals are binding errors (AppError with a status),
// which the operations map by status.
//
// Pure over the given repository; safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/canonical_output.h"
#include "workbench/canvas/task_output_bind.h"

namespace zolvex::taskbinding {
struct NodePatch;
}  // namespace zolvex::taskbinding

namespace zolvex::app {

// The task's delivered outputs in result order; empty without a
// repository; 412 "delivery_unreadable" when any row fails to decode.
Result<std::vector<task::CanonicalOutput>> GenerationOutputs(const repository::Repository* repo,
                                                             std::string_view task_id);
// The user's resource when it is ready; 412 "resource_missing",
// 412 "resource_not_ready" or 403 "resource_foreign" otherwise.
Result<model::Resource> OwnedReadyResource(const repository::Repository* repo,
                                           std::string_view user_id, std::string_view resource_id);
// The user's asset; 403 "asset_foreign" for another user's, else 412
// "output_not_ready" (a missing asset reads as not yet ready).
Result<model::Asset> OwnedAsset(const repository::Repository* repo, std::string_view user_id,
                                std::string_view asset_id);

struct PreparedNodeBind {
  canvas::TaskOutputBind bind;
  model::Task task;
};
// The bind with the eight trusted fields cleared and refilled from the
// user's stored task; the task store's error unchanged when it cannot be
// read.
Result<PreparedNodeBind> PrepareZadavuNodeBind(const repository::Repository& repo,
                                               std::string_view user_id,
                                               canvas::TaskOutputBind bind);

// The canvas's refusal of a node bind as a binding refusal of the same
// status, reason and message; its details (the canvas revision the refusal
// was seen at) travel under "zadavuBinding", where the delivery's recovery
// pass looks for them. Errors that are no AppError pass unchanged.
Error CanvasRefusalAsBinding(const Error& err);

// The canvas write a node patch asks for; the task's own facts (type,
// prompt, model) stay empty for the caller to fill from the stored task.
canvas::TaskOutputBind TaskOutputBindFromPatch(const taskbinding::NodePatch& p);

}  // namespace zolvex::app
