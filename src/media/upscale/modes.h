// Upscaling runs only on the managed service. This package describes what a
// user may choose (modes by media type and kind, each with its models,
// scales and output formats) and turns an upscale request into the model id
// the service expects, refusing requests that do not fit.
//
// No state: every function is pure and safe from any thread. Refusals are
// plain errors whose text is the user's message.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::upscale {

struct ModelOption {
  std::string id;               // "id": the service's model id
  std::string label;            // "label"
  std::string billing_mode;     // "billingMode", left out when empty
  std::string billing_summary;  // "billingSummary", left out when empty
};

struct Mode {
  std::string media_type;                   // "mediaType": image or video
  std::string mode;                         // "mode": precision or generative
  std::vector<std::string> models;          // "models"
  std::vector<ModelOption> model_options;   // "modelOptions", left out when empty
  std::vector<int> scales;                  // "scales"
  std::vector<std::string> output_formats;  // "outputFormats"
  int fixed_scale = 0;                      // "fixedScale", left out when 0
};

// One entry of the service's upscale model list.
struct UpstreamModel {
  std::string id;
  std::string label;
  std::string media_type;
  std::string mode;
  std::string billing_mode;
  std::string billing_summary;
};

struct Request {
  std::string resource_id;           // "resourceId"
  std::string channel_id;            // "channelId": must be "zolvex"
  std::string mode;                  // "mode"
  std::string model;                 // "model": id, label or name
  double scale = 0;                  // "scale"
  std::string output_format;         // "outputFormat", left out when empty
  std::string enhancement_strength;  // "enhancementStrength", left out when empty
  std::string client_operation_id;   // "clientOperationId", left out when empty
  std::string project_id;            // "projectId", left out when empty
  std::string node_id;               // "nodeId", left out when empty
};

// The four built-in modes, a fresh copy on every call.
std::vector<Mode> Modes();
// The modes the service's list offers; the built-in modes for an empty list.
std::vector<Mode> ModesFromUpstream(const std::vector<UpstreamModel>& upstream);
// The service's model id for the request, or the refusal. No list means the
// built-in modes; an empty list means no modes.
Result<std::string> ResolveModelID(std::string_view media_type,
                                   const std::optional<std::vector<Mode>>& modes,
                                   const Request& request);
// The refusal of the request under the built-in modes, if any.
Status Validate(std::string_view media_type, const Request& request);
// The service's id of a model name; any other name is its own id.
std::string ModelID(std::string_view name);

boost::json::value ModeToJson(const Mode& mode);
boost::json::value RequestToJson(const Request& request);
// Reads a request body; keys match without regard to letter case.
Result<Request> DecodeRequest(const boost::json::value& value);

}  // namespace zolvex::upscale
