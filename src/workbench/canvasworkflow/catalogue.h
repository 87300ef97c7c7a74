// The operations an "operation" node of a workflow may name: generation,
// video editing, the local media operations, the image steps, AI upscaling
// and character replacement, with their ports and configuration fields.
// The list is built from constants on every call (callers may change what
// they get); the two internal character replacement steps are found by id
// but never listed.
//
// ValidateOperation checks one node against its entry; UpscaleRequest turns
// an upscale node into the upscale service's request; Normalize rewrites a
// stored definition into catalogue terms for the editor.
//
// No state; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "media/upscale/modes.h"
#include "workbench/canvasworkflow/definition.h"

namespace zolvex::canvasworkflow {

struct InputPort {
  std::string id;          // "id"
  std::string label;       // "label"
  std::string media_type;  // "mediaType"
  bool required = false;   // "required"
  bool multiple = false;   // "multiple"
};

struct FieldOption {
  std::string label;                               // "label"
  std::string value;                               // "value"
  std::optional<boost::json::value> capabilities;  // "capabilities", left out when absent
};

struct Field {
  std::string key;                                  // "key"
  std::string label;                                // "label"
  std::string type;                                 // "type": select, textarea, string, number
  std::optional<double> min;                        // "min"
  std::optional<double> max;                        // "max"
  std::optional<std::vector<FieldOption>> options;  // "options", left out when absent
};

struct Operation {
  std::string unavailable_reason;  // "unavailableReason", left out when empty
  std::string id;                  // "id"
  int64_t version = 0;             // "version"
  std::string name;                // "name"
  std::string output_type;         // "outputType"
  std::vector<InputPort> inputs;   // "inputs"
  // "fields": an absent list is written as null, an empty one as [].
  std::optional<std::vector<Field>> fields;

  // The field with that key, or null.
  const Field* FieldByKey(std::string_view key) const;
};

boost::json::value OperationToJson(const Operation& operation);

// The listed catalogue, in display order.
std::vector<Operation> Operations();
// "image.select", "image.describe" and the image and video upscale entries.
std::vector<Operation> ImageWorkflowOperations();
// The first entry with that id, the internal replacement steps included;
// an empty entry (empty id, version 0) when there is none.
Operation OperationByID(std::string_view id);

Status ValidateOperation(const Node& node);
// The request of an upscale node (an id ending in ".ai-upscale") with the
// upscale service's refusal, if any. The resource id is a placeholder the
// run replaces.
std::pair<upscale::Request, Status> UpscaleRequest(const Node& node);
// Legacy roles as catalogue operations and empty edge ports filled in.
Definition Normalize(const Definition& definition);

}  // namespace zolvex::canvasworkflow
