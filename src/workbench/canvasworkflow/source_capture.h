// What the compiler reads of a source task and a step's node: the sealed
// copy of a finished canvas generation task's complete request (the input
// stored with a finished task can be reduced), the node's model choice
// laid onto a recipe, and the mentions of workflow nodes in a step's
// prompt turned into bindings.
//
// Plain functions over the compile port; safe from any thread (the mention
// pattern is compiled once and only read). Every refusal is a 400
// "invalid_argument" AppError.
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/recipe.h"

namespace zolvex::canvasworkflow {

using NodesByID = std::map<std::string, Node, std::less<>>;

// The sealed copy to store with the finished task; empty when the task has
// nothing usable to capture. A task that holds a copy keeps it.
Result<std::string> CaptureSource(const CompileHost& host, const model::Task& task);
// The complete request input of a source task, credentials in clear; it
// only ever travels inside a recipe.
Result<boost::json::object> SourceInput(const CompileHost& host, const model::Task& task);
// Pins the recipe to the node's "modelOption" model and, when it is
// another model than the recipe's, rebuilds the request's config for it.
// Answers whether the request changed.
Result<bool> SelectModel(const CompileHost& host, Recipe& recipe, const Node& node);
// The bindings of the "@[node:<id>]" mentions in the prompt, in prompt
// order; `edge_bindings` are the step's bindings made from its edges.
Result<std::vector<Binding>> NodePromptBindings(std::string_view prompt,
                                                const std::vector<Binding>& edge_bindings,
                                                const NodesByID& nodes,
                                                const std::vector<Edge>& edges,
                                                std::string_view step_id);

}  // namespace zolvex::canvasworkflow
