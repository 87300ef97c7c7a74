// What a caller inside the program asks the application service for when it
// creates a generation task: the fields of the task service's create
// request that a body may carry, and the correlation ids of the request
// that asked. The admission id stays empty and the request is always
// stored, never only prepared.
//
// A plain value; one thread at a time.
#pragma once

// providers/generation/json_map.h needs the complete object type before it.
#include <boost/json/object.hpp>
#include <string>

#include "providers/generation/json_map.h"

namespace zolvex::app {

struct CreateTaskRequest {
  std::string project_id;        // "projectId"
  std::string type;              // "type"
  std::string operation;         // "operation"
  std::string prompt;            // "prompt"
  std::string provider;          // "provider"
  std::string model;             // "model"
  std::string logical_model_id;  // "logicalModelId"
  generation::JsonMap input;     // "input"
  std::string trace_id;          // not in JSON
  std::string request_id;        // not in JSON
};

}  // namespace zolvex::app
