// What admission asks of the catalogue for a new task, and its answer: the
// task input as the chosen model shapes it and the route a routed model
// binds the task to. Admission's Catalog port and the catalog selection
// share these records.
#pragma once

#include <optional>
#include <string>

#include "providers/generation/json_map.h"

namespace zolvex::task {

// The route a routed selection bound the task to.
struct RouteBinding {
  std::string logical_model_id{};
  std::string logical_model_revision_id{};
  std::string route_id{};
  std::string channel_model_id{};
  std::string model{};
  std::string provider{};
};

struct SelectRequest {
  generation::JsonMap input;
  std::string model;
  std::string logical_model_id;
  std::string type;
  std::string operation;
};
struct SelectResult {
  // Replaces the task input when present.
  generation::JsonMap input;
  // Present when the task runs through a logical model's route.
  std::optional<RouteBinding> binding;
};

}  // namespace zolvex::task
