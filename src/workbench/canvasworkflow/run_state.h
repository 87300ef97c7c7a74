// The state of a workflow run: its steps (one per node, in execution
// order) and outputs, stored as a run row's `state_json` and returned by
// the run routes; the start request with its idempotency hash; the step
// key that makes every submission of a step find its task again; and the
// functions on resources that all workflow code shares.
//
// Values and functions; safe from any thread. ReadyResource reads the
// database through the repository given.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/replacement_plan.h"

namespace zolvex::canvasworkflow {

inline constexpr char kRunQueued[] = "queued";
inline constexpr char kRunRunning[] = "running";
inline constexpr char kRunSucceeded[] = "succeeded";
inline constexpr char kRunFailed[] = "failed";
inline constexpr char kRunCancelled[] = "cancelled";
inline constexpr char kStepPending[] = "pending";
inline constexpr char kStepRunning[] = "running";
inline constexpr char kStepWaitingSelection[] = "waiting_selection";
inline constexpr char kStepSucceeded[] = "succeeded";
inline constexpr char kStepFailed[] = "failed";
inline constexpr char kStepCancelled[] = "cancelled";

// Each member left out when empty.
struct ReplacementProgress {
  std::string prepare_task_id;          // "prepareTaskId"
  std::optional<ReplacementPlan> plan;  // "plan"
  std::string finish_task_id;           // "finishTaskId"
};

struct Step {
  int64_t progress = 0;                            // "progress", left out when 0
  std::string stage;                               // "stage", left out when empty
  std::optional<ReplacementProgress> replacement;  // "replacement", left out when absent
  bool review_required = false;                    // "reviewRequired", left out when false
  std::string node_id;                             // "nodeId"
  std::string title;                               // "title"
  std::string status;                              // "status"
  std::string task_id;                             // "taskId", left out when empty
  std::string error;                               // "error", left out when empty
  std::string resource_id;                         // "resourceId", left out when empty
  std::string text;                                // "text", left out when empty
  std::vector<Value> candidates;                   // "candidates", left out when empty
};

struct Run {
  int64_t template_revision = 0;        // "templateRevision"
  std::string id;                       // "id"
  std::string template_id;              // "templateId"
  std::string template_name;            // "templateName"
  std::string status;                   // "status"
  std::string error;                    // "error", left out when empty
  std::vector<Step> steps;              // "steps", [] when empty
  std::vector<Output> outputs;          // "outputs", [] when empty
  std::optional<TimePoint> created_at;  // "createdAt"; absent is the zero time
  std::optional<TimePoint> updated_at;  // "updatedAt"
};

// One output of a finished task as the run port reports it; memory only.
struct TaskOutput {
  int64_t output_index = 0;
  std::string media_type;
  std::string resource_id;
};

struct RunRequest {
  int64_t template_revision = 0;                       // "templateRevision"
  std::string client_operation_id;                     // "clientOperationId"
  std::optional<std::map<std::string, Value>> inputs;  // "inputs", absent when not sent
};

boost::json::value StepToJson(const Step& step);
boost::json::value RunToJson(const Run& run);
Result<Run> RunFromJson(const boost::json::value& v);
Result<RunRequest> RunRequestFromJson(const boost::json::value& v);

// The run view of a row: the state's steps, outputs and error with the
// row's columns for the rest. On an unreadable state the error comes with
// the run filled as far as it could be read.
std::pair<Run, Status> RunFromRow(const model::ZadavuWorkflowRun& row);

// The request hash of a start, and the earlier form without the revision
// that stored runs may hold. Inputs absent and inputs empty differ.
std::string RunRequestHash(std::string_view template_id,
                           const std::optional<std::map<std::string, Value>>& inputs,
                           int64_t revision);
std::string LegacyRunRequestHash(std::string_view template_id,
                                 const std::optional<std::map<std::string, Value>>& inputs);

// "zadavu-workflow:" and the SHA-256 hex of "<run id>:<node id>".
std::string StepOperation(std::string_view run_id, std::string_view node_id);

// A stored, ready resource of the user, of the media type when one is
// given; otherwise the user's 400.
Result<model::Resource> ReadyResource(const repository::Repository& repo, std::string_view user_id,
                                      std::string_view resource_id, std::string_view media_type);
// The resource id one JSON object names, or empty.
std::string ReferenceID(const boost::json::value& v);
// Every resource id named anywhere inside the value.
std::set<std::string> ReferenceIDs(const boost::json::value& v);
// The first resource id of a task result's JSON text, or empty.
std::string OutputResource(std::string_view result_json);

}  // namespace zolvex::canvasworkflow
