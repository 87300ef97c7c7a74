// The view of one task that continuations, production and the release of
// generation nodes decide on, read inside the caller's transaction: the
// task's canonical outputs with their stored resources and library assets,
// whether its failure may be retried, and the delivery projection the task
// routes show. InspectTaskTargetsInTx compares that view with the canvas
// nodes that should receive the outputs and answers one word:
// "ready", "waiting", "failed" or "target_changed".
//
// Threading contract: no state; every read runs on the given transaction,
// on the thread that holds it.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/canonical_output.h"
#include "tasks/taskdelivery/projection.h"

namespace zolvex::assistantturns {

inline constexpr std::string_view kTargetsReady = "ready";
inline constexpr std::string_view kTargetsWaiting = "waiting";
inline constexpr std::string_view kTargetsFailed = "failed";
inline constexpr std::string_view kTargetsChanged = "target_changed";

// A projection asked for without a transaction.
inline const zolvex::Error kErrProjectionNeedsDatabase =
    zolvex::Error::New("task projection requires a database connection");

struct TaskProjection {
  taskdelivery::Projection projection;
  // The adjusted outputs by output index.
  std::map<int64_t, task::CanonicalOutput> outputs;
  // The resource ids found ready for the user.
  std::set<std::string> ready_resource_ids;
};

// The projection of the user's task on `tx` (nullptr, or an absent
// repository, is kErrProjectionNeedsDatabase). Two outputs of one index
// are the refusal "continuation_task_mismatch".
Result<TaskProjection> ProjectTaskInTx(const repository::Repository* tx, const std::string& user_id,
                                       model::Task task);

// The metadata object of a canvas node, or nullopt when the node is gone.
using NodeMetadataLookup =
    std::function<std::optional<boost::json::object>(const std::string& node_id)>;

struct TargetInspection {
  taskdelivery::Projection projection;
  std::string state;  // one of the kTargets words
};

// `kind` is the media the outputs should be ("image", "video", "audio");
// `generating_node_id` the node whose request made the task; `targets` the
// nodes that receive outputs 0, 1, ... in order. Targets that no longer
// point at the task answer "target_changed" before anything is read.
Result<TargetInspection> InspectTaskTargetsInTx(const repository::Repository* tx,
                                                const std::string& user_id, std::string_view kind,
                                                const std::string& generating_node_id,
                                                const NodeMetadataLookup& node_metadata,
                                                const model::Task& task,
                                                const std::vector<std::string>& targets);

}  // namespace zolvex::assistantturns
