// What a caller asks task admission for. The HTTP body of task creation
// uses the JSON keys named beside the fields; the correlation ids, the
// admission id and the prepare-only flag come from the caller, never from
// a body.
//
// A plain value; one thread at a time.
#pragma once

#include <string>

#include "providers/generation/json_map.h"

namespace zolvex::task {

struct CreateRequest {
  std::string project_id;        // "projectId": the canvas or project; stored unchanged
  std::string type;              // "type"
  std::string operation;         // "operation"; stored unchanged
  std::string prompt;            // "prompt"
  std::string provider;          // "provider"; stored unchanged
  std::string model;             // "model"
  std::string logical_model_id;  // "logicalModelId"
  generation::JsonMap input;     // "input": the generation parameters
  std::string trace_id;
  std::string request_id;
  // Becomes the task id when not blank.
  std::string admission_id;
  // Build and return the task without storing it.
  bool prepare_only = false;
};

}  // namespace zolvex::task
