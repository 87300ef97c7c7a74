// Turning a step's recipe into the task request it submits, and keeping
// the channel credentials of recipes current: in local mode a request
// takes its channel's settings as they are now, so an edited key takes
// effect and a removed channel or model is refused with what to do about
// it. A failed step may be retried with refreshed credentials; after an
// authentication failure only once they changed. Also the channel of a
// source task and the request of an image description step.
//
// Functions over the compile port; no state, safe from any thread. None
// writes to storage; every refusal is a 400 "invalid_argument" AppError.
// Requests carry credentials in clear and never reach a log or an error.
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "store/model/project_records.h"
#include "store/model/task_records.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/recipe.h"
#include "workbench/canvasworkflow/run_state.h"
#include "workbench/canvasworkflow/source_capture.h"

namespace zolvex::canvasworkflow {

using StepsByID = std::map<std::string, Step, std::less<>>;

// The managed channel as a recipe names it.
inline constexpr char kManagedRecipeChannel[] = "@zolvex";

// A value's text form, trimmed; missing or null is empty.
std::string ConfigText(const boost::json::value* v);

// The request of a generation step from its recipe and the run's finished
// steps. The recipe is not changed.
Result<RecipeRequest> Materialize(const CompileHost& host, std::string_view user_id,
                                  std::string_view client_operation_id, const NodesByID& nodes,
                                  const StepsByID& steps, const Recipe& recipe);
// In local mode, the input's connection settings become its channel's.
Status RefreshCredentials(const CompileHost& host, boost::json::object& input,
                          std::string_view channel_id);
// The connection settings of an input's config as compact sorted JSON.
std::string CredentialFingerprint(const boost::json::object& input);
// The input to retry a failed step's task with, or empty to retry it with
// its stored input.
Result<std::string> PrepareRetryCredentials(const CompileHost& host, std::string_view node_id,
                                            const model::Task* task,
                                            const model::ZadavuWorkflowRun& run);
// The channel a source task's request used; empty when it is routed by
// the route catalogue (or outside local mode).
Result<std::string> ChannelID(const CompileHost& host, const boost::json::object& input,
                              std::string_view logical_model_id);
// The enabled text models of the configuration that can read an image, the
// default text model first.
std::vector<modelcatalog::LocalChannelModel> DescribeModels(const boost::json::object& config);
Result<RecipeRequest> DescribeRequest(const CompileHost& host, std::string_view resource_id,
                                      std::string_view client_operation_id, const Node& node);

}  // namespace zolvex::canvasworkflow
