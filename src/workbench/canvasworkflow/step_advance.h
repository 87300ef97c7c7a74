// What the scheduler makes of a step between submitting its task and
// taking over its result: the images an image selection step offers, the
// text of a finished text task, and the timeline project that renders a
// trim or a merge of stored videos. The scheduler itself is part of Runs
// (runs.h).
//
// Pure functions over values; the resolver of TimelineProject is the
// caller's and may read the database.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "media/editing/timeline.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/run_state.h"

namespace zolvex::canvasworkflow {

// The steps of a run by node id; the pointers are into the run's list.
using StepPointers = std::map<std::string, Step*, std::less<>>;

using ResourceResolver = std::function<Result<model::Resource>(std::string_view resource_id)>;

// Seconds of a JSON number as whole milliseconds (halves away from zero),
// within 0 to 12 hours; plain errors otherwise.
Result<int64_t> Seconds(const boost::json::value* v);

// The project and options rendering a "video.trim" or "video.merge" node
// over its finished upstream steps; a broken rule is the user's 400.
Result<std::pair<editing::Project, editing::Options>> TimelineProject(
    const ResourceResolver& resolve, const std::vector<Edge>& edges, const StepPointers& steps,
    const Node& node);

// The images an image selection node offers, each resource once, in edge
// order.
std::vector<Value> ImageCandidates(const StepPointers& steps, const Node& node,
                                   const Definition& definition);

// The text of a finished text task: its result's "text", "content" or
// "output", else its draft.
std::string TextOutput(const model::Task& task);

}  // namespace zolvex::canvasworkflow
