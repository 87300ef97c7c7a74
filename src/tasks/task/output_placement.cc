/*
 * Reads a task's input JSON to decide which node and conversation an output belongs to.
 * SeedreamOutputRoot makes the central choice: a non-empty root means further images get node
 * names built from the task id, and an empty one leaves the frozen list or the input's own node in
 * force. OutputBinding and FrozenOutputNodeIDs both ask it, so a task follows one of these schemes
 * and not both. Unreadable input ends in empty results, not in an error. The one state kept
 * between calls is a per-thread store of parsed node fields.
 */
#include "tasks/task/output_placement.h"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <optional>

#include "base/kernel/json.h"
#include "base/kernel/kept_readings.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/seedream.h"

namespace zolvex::task {
namespace {

// Gives nullopt for blank text, text that does not parse and JSON whose top value is not an
// object. The returned object still uses the given storage, so that storage must outlive it.
std::optional<json::object> PlacementInput(std::string_view input_json,
                                           json::storage_ptr storage = {}) {
  if (Trim(input_json).empty()) return std::nullopt;
  auto parsed = ParseJson(input_json, {.storage = std::move(storage)});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

const json::object* PlacementMetadata(const json::object& input) {
  const json::value* m = JsonFind(input, "metadata");
  return m && m->is_object() ? &m->get_object() : nullptr;
}

// The node fields of a canvas image input's metadata; nullopt when they
// do not read as a text and a list of texts.
struct OutputNodes {
  std::string node_id;
  std::vector<std::string> output_node_ids;
  // The pictures the input's configuration asks for ("count"); 1 unless
  // it reads as a whole number.
  int64_t count = 1;
};

int64_t ConfiguredCount(const json::object& input) {
  const json::value* config = JsonFind(input, "config");
  if (config == nullptr || !config->is_object()) return 1;
  const json::value* count = JsonFind(config->get_object(), "count");
  if (count == nullptr) return 1;
  // An integer is taken as it stands, even zero or below; SeedreamOutputRoot only asks whether it
  // is above 1. A fractional number such as 2.5 falls through to 1.
  if (count->is_int64()) return count->get_int64();
  if (!count->is_string()) return 1;
  const std::string text = Trim(count->get_string());
  // Only one to three plain digits count, which also keeps std::stoll from overflowing: " 2 "
  // gives 2, while "-2" and "1000" give 1.
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return 1;
  }
  return std::stoll(text);
}
// A field of the wrong type rejects the whole reading, the count included, whereas a missing or
// null field keeps its default. The count is read before the metadata, so an input without
// metadata still reports it.
std::optional<OutputNodes> ParseOutputNodes(std::string_view input_json) {
  auto input = PlacementInput(input_json);
  if (!input) return std::nullopt;
  OutputNodes nodes;
  nodes.count = ConfiguredCount(*input);
  const json::value* m = JsonFind(*input, "metadata");
  if (m == nullptr || m->is_null()) return nodes;
  if (!m->is_object()) return std::nullopt;
  const json::object& meta = m->get_object();
  if (const json::value* n = JsonFind(meta, "nodeId"); n && !n->is_null()) {
    if (!n->is_string()) return std::nullopt;
    nodes.node_id = std::string(n->get_string());
  }
  if (const json::value* list = JsonFind(meta, "outputNodeIds"); list && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    for (const json::value& entry : list->get_array()) {
      if (!entry.is_string()) return std::nullopt;
      nodes.output_node_ids.emplace_back(entry.get_string());
    }
  }
  return nodes;
}

// The same, kept for the inputs this thread read lately: every output of a
// canvas image in a list asks it of the task's input.
std::optional<OutputNodes> ReadOutputNodes(std::string_view input_json) {
  // Each thread has its own store, so no lock is needed here. The result is returned by value,
  // which lets FrozenOutputNodeIDs move the list out of its copy.
  thread_local KeptReadings<std::optional<OutputNodes>> kept;
  return kept.FindOrRead(input_json, ParseOutputNodes);
}

std::string ModelAfterProviderPrefix(std::string_view model) {
  // The search runs from the end, so only what follows the last "::" remains: "a::b::c" gives "c",
  // and a name without "::" is returned unchanged.
  size_t at = model.rfind("::");
  return std::string(at == std::string_view::npos ? model : model.substr(at + 2));
}

}  // namespace

TargetBinding TargetBindingFromInput(std::string_view input_json) {
  TargetBinding b;
  // Each output of every listed task is bound through here: the input's
  // values live in a small arena and are dropped together.
  unsigned char scratch[4096];
  // Must be declared before the parsed input: locals are destroyed in reverse order, so the values
  // go before their memory. The binding holds strings of its own and does not point into the
  // arena.
  json::monotonic_resource arena(scratch, sizeof scratch);
  auto input = PlacementInput(input_json, json::storage_ptr(&arena));
  if (!input) return b;
  const json::object* meta = PlacementMetadata(*input);
  if (meta == nullptr) return b;
  auto text = [&](std::string_view key) {
    auto v = JsonString(*meta, key);
    return v ? Trim(*v) : std::string();
  };
  b.source = text("source");
  b.node_id = text("nodeId");
  b.conversation_id = text("conversationId");
  b.message_id = text("messageId");
  return b;
}

bool HasWorkflowOutputIntent(std::string_view input_json) {
  auto input = PlacementInput(input_json);
  if (!input) return false;
  if (!Trim(StringValue(JsonFind(*input, "workflowStepId"))).empty()) return true;
  const json::object* meta = PlacementMetadata(*input);
  return meta != nullptr && !Trim(StringValue(JsonFind(*meta, "workflowStepId"))).empty();
}

// Two or more listed nodes give "" whatever the model, since such a task binds by its list.
// Otherwise a Seedream model qualifies even with a count of 1, and a different model needs a count
// above 1. A single listed node wins over "nodeId".
std::string SeedreamOutputRoot(const model::Task& task) {
  if (task.type != model::kTaskTypeCanvasImage) return {};
  auto nodes = ReadOutputNodes(task.input_json);
  if (!nodes || nodes->output_node_ids.size() > 1) return {};
  if (providerpreset::SeedreamFamily(ModelAfterProviderPrefix(task.model)).empty() &&
      nodes->count <= 1) {
    return {};
  }
  if (nodes->output_node_ids.size() == 1) return Trim(nodes->output_node_ids.front());
  return Trim(nodes->node_id);
}

std::string SeedreamOutputNodeID(int64_t output_index, const model::Task& task) {
  if (output_index < 0 || output_index >= kSeedreamMaxOutputs) return {};
  std::string root = SeedreamOutputRoot(task);
  // Index 0 shares this return with the no-root case, so a generated name is reached only when a
  // root exists.
  if (root.empty() || output_index == 0) return root;
  return "image-output-" + task.id + "-" + std::to_string(output_index);
}

TargetBinding OutputBinding(int64_t output_index, const model::Task& task) {
  return OutputBinding(output_index, task, TargetBindingFromInput(task.input_json));
}

TargetBinding OutputBinding(int64_t output_index, const model::Task& task,
                            TargetBinding input_binding) {
  // With a root, the node is replaced even when the index is out of range: index 100 clears it
  // instead of leaving the input's node.
  if (!SeedreamOutputRoot(task).empty()) {
    input_binding.node_id = SeedreamOutputNodeID(output_index, task);
  }
  return input_binding;
}

std::vector<std::string> FrozenOutputNodeIDs(const model::Task& task) {
  if (task.type != model::kTaskTypeCanvasImage || !SeedreamOutputRoot(task).empty()) return {};
  auto nodes = ReadOutputNodes(task.input_json);
  if (!nodes) return {};
  return std::move(nodes->output_node_ids);
}

std::string ZadavuBindNodeID(int64_t output_index, std::string_view node_id,
                             const model::Task& task) {
  std::vector<std::string> frozen = FrozenOutputNodeIDs(task);
  if (frozen.empty()) return Trim(node_id);
  // The range is checked before the cast, because a negative index would become a huge size_t. An
  // index past the list gives "", not node_id, so a surplus output does not land in the input's
  // node.
  if (output_index < 0 || output_index >= static_cast<int64_t>(frozen.size())) return {};
  return Trim(frozen[static_cast<size_t>(output_index)]);
}

}  // namespace zolvex::task
