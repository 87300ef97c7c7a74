// The settings page's capability draft: what the front end knows of a model
// (capability words, protocol, model name, channel and base address) and
// the sections the user edited, turned into the complete capability
// document the channel model will store: the defaults for the protocol and
// model, the drafted sections merged onto them, the family rules, the
// managed service's hosted contracts and a plug-in workflow's declared
// video capability.
//
// Pure; a normaliser keeps no state and may serve any number of requests at
// once, provided its workflow lookup may be called concurrently.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/protocol/manifest.h"

namespace zolvex::modelcatalog {

struct ModelCapabilityDraft {
  std::string capability;      // "capability"
  std::string category;        // "category", the last choice of capability word
  std::string type;            // "type", the second choice
  std::string protocol;        // "protocol"
  std::string interface_type;  // "interfaceType", the second choice of protocol
  std::string model;           // "model"
  std::string base_url;        // "baseUrl"
  std::string channel_id;      // "channelId"
  std::optional<std::string> video_capabilities_version;   // "videoCapabilitiesVersion"
  std::optional<ModelCapabilityConfig> capability_config;  // "capabilityConfig"
};

// Reads a draft from its request body (keys without regard to letter
// case, null as absent); a member of the wrong type is an error.
Result<ModelCapabilityDraft> DecodeModelCapabilityDraft(const boost::json::object& body);

// The plug-in workflow a protocol declares for a capability and model, if
// any.
using WorkflowLookup = std::function<std::optional<protocol::ManifestWorkflow>(
    std::string_view protocol, std::string_view capability, std::string_view model)>;

// The local application's capability service, as the HTTP layer reaches it.
class ModelCapabilityPort {
 public:
  virtual ~ModelCapabilityPort() = default;
  virtual Result<std::optional<ModelCapabilityConfig>> NormalizeModelCapabilityDraft(
      const ModelCapabilityDraft& draft) = 0;
};

class CapabilityNormalizer final : public ModelCapabilityPort {
 public:
  CapabilityNormalizer() = default;
  explicit CapabilityNormalizer(WorkflowLookup workflow) : workflow_(std::move(workflow)) {}
  Result<std::optional<ModelCapabilityConfig>> NormalizeModelCapabilityDraft(
      const ModelCapabilityDraft& draft) override;

 private:
  WorkflowLookup workflow_;
};

// The same pipeline with an optional lookup. Refusals are 400
// "invalid_argument" AppErrors.
Result<std::optional<ModelCapabilityConfig>> NormalizeModelCapabilityDraft(
    const ModelCapabilityDraft& draft, const WorkflowLookup& workflow = nullptr);

}  // namespace zolvex::modelcatalog
