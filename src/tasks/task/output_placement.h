// Where a task's outputs are placed: the target binding a task input names
// in its metadata, whether a canvas workflow step started the task, and
// the node ids of multi-image canvas tasks. A Seedream image task places
// its first image into the node it was asked from and images 1 to 99 into
// nodes named after the task; any other image task may freeze its output
// nodes as a list at admission.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/model/task_records.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::task {

// The number of images a Seedream task may place (indexes 0 to 99).
inline constexpr int64_t kSeedreamMaxOutputs = 100;

// "source", "nodeId", "conversationId" and "messageId" of the input's
// "metadata" object (strings only, trimmed). Blank or unreadable input
// gives an empty binding.
TargetBinding TargetBindingFromInput(std::string_view input_json);
// A non-blank "workflowStepId" at the top of the input or in its metadata.
bool HasWorkflowOutputIntent(std::string_view input_json);

// The node of the first image of a canvas image task that places several
// images from one node: a Seedream task, or any whose configuration asks
// for a "count" above 1 (its further images get nodes of their own beside
// the root). "" when the task is none.
std::string SeedreamOutputRoot(const model::Task& task);
// "" without a root or for an index outside 0..99; the root for 0;
// "image-output-<task id>-<index>" for the rest.
std::string SeedreamOutputNodeID(int64_t output_index, const model::Task& task);
// The input's binding, its node replaced by the Seedream node of the index
// for a Seedream task.
TargetBinding OutputBinding(int64_t output_index, const model::Task& task);
// The same with the input's binding already read (TargetBindingFromInput of
// the task's input).
TargetBinding OutputBinding(int64_t output_index, const model::Task& task,
                            TargetBinding input_binding);
// The "outputNodeIds" a non-Seedream canvas image task froze, as stored.
std::vector<std::string> FrozenOutputNodeIDs(const model::Task& task);
// The node an output is bound into: the frozen entry of its index (none
// past the list's end), else node_id; trimmed.
std::string ZadavuBindNodeID(int64_t output_index, std::string_view node_id,
                             const model::Task& task);

}  // namespace zolvex::task
