// Node state kept in step with tasks that did not deliver: a failed task's
// outcome and error text written into the nodes waiting for it, so the page
// shows the failure and offers regeneration; and the reset of a node's
// previous output before it is regenerated in place.
//
// Pure functions over decoded nodes, and the canvas Service's write-back
// (service.h); safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <string>

#include "store/model/task_records.h"

namespace zolvex::canvas {

struct TaskFailure {
  std::string task_id;  // trimmed
  std::string task_status;
  std::string provider_cancel_status;
  std::string message;
  model::TaskOutcome outcome;
};

// Writes the failure's task state, "error" status and outcome into the
// metadata; an error text already there is kept. Removes nothing, so the
// output of an earlier success stays. True when a value changed.
bool ApplyTaskFailureMetadata(boost::json::object& metadata, const TaskFailure& failure);

// Files an image node's current image into its history, then removes every
// key of the previous output from the node and its metadata object. Status,
// task keys and history stay. True when anything changed.
bool ClearInPlaceGenerationOutput(boost::json::object& node);

}  // namespace zolvex::canvas
