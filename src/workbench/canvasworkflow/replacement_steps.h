// The run steps of a character replacement: the client operation id of the
// sub-task a step needs next (prepare, one generation per segment, finish),
// the progress shown while it works, and the generation request of one
// segment with its reference clip and character image. Runs drives the
// step one sub-task per tick (runs.h).
//
// Functions over values and the compile port; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/recipe.h"
#include "workbench/canvasworkflow/replacement_plan.h"
#include "workbench/canvasworkflow/run_state.h"

namespace zolvex::canvasworkflow {

// The instruction sent with every segment.
extern const char kReplacementInstruction[];

// "<base>:prepare", "<base>:part:<i>" of the first segment without output,
// or "<base>:finish".
std::string ReplacementNextOperation(std::string_view base,
                                     const std::optional<ReplacementProgress>& progress);
// The step's percent and stage text while the sub-task runs.
std::pair<int64_t, std::string> ReplacementTaskProgress(const ReplacementProgress& progress,
                                                        const model::Task& task);
// The nearest known output ratio of a width x height picture.
std::string ReplacementRatio(int64_t width, int64_t height);

// The limits of the model a node's recipe names, or the defaults.
ReplacementLimits ReplacementLimitsForRecipes(const CompileHost* host, std::string_view blob,
                                              std::string_view node_id);
// The reference object of one stored medium of the user.
Result<boost::json::object> ReplacementReference(const CompileHost& host, std::string_view user_id,
                                                 std::string_view resource_id,
                                                 std::string_view kind);
// The generation request of segment `index`: the recipe's request with the
// current credentials, the segment's clip, the character image and the
// fixed instruction, checked against the model's limits.
Result<RecipeRequest> ReplacementRequest(const CompileHost& host, std::string_view user_id,
                                         std::string_view client_operation_id, size_t index,
                                         std::string_view character_id, const Node& node,
                                         const Recipe& recipe, const ReplacementPlan& plan);

}  // namespace zolvex::canvasworkflow
