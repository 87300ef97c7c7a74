// Test support for the router's tests: an enabled text channel model with
// the default capability document of its protocol, so the catalogue build
// keeps its routes.
#pragma once

#include <string>

#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "store/model/catalogue_records.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {

inline model::ChannelModel RouteTestChannelModel(const std::string& id,
                                                 const std::string& channel) {
  model::ChannelModel cm;
  cm.id = id;
  cm.channel_id = channel;
  cm.model_key = id + "-key";
  cm.capability = "text";
  cm.protocol = "openai";
  cm.enabled = true;
  cm.capability_config_json =
      EncodeModelCapabilityConfig(DefaultModelCapabilityConfigForModel(cm.protocol, cm.model_key));
  return cm;
}

// An enabled route of weight 1.
inline model::LogicalModelRoute RouteTestRoute(std::string id, std::string channel_model,
                                               int priority) {
  model::LogicalModelRoute r;
  r.id = std::move(id);
  r.channel_model_id = std::move(channel_model);
  r.enabled = true;
  r.priority = priority;
  r.weight = 1;
  return r;
}

}  // namespace zolvex::modelcatalog
