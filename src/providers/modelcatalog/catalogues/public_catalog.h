// The public catalogues the front end, the operations and the assistant
// read: channel models projected into public model entries grouped by
// channel (from the local channel snapshot or from stored channel models),
// the front end's logical model entries, and the catalogue response that
// carries one or the other.
//
// Pure functions of their arguments; the workflow lookup and the loaders
// run on the caller's thread. Results are new values owned by the caller.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "providers/modelcatalog/audio_options.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_spec.h"
#include "providers/modelcatalog/catalogues/capability_draft.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "providers/pricing/table.h"

namespace zolvex::model {
struct ChannelModel;
}

namespace zolvex::modelcatalog {

struct PublicChannelModel {
  std::string id;                                        // "id"
  std::string model_key;                                 // "modelKey"
  std::string display_name;                              // "displayName"
  int64_t sort_order = 0;                                // "sortOrder"
  std::string icon;                                      // "icon"
  std::string capability;                                // "capability"
  std::string protocol;                                  // "protocol"
  std::optional<boost::json::object> capability_config;  // "capabilityConfig", left out when absent
  std::optional<boost::json::object> video_pricing;      // "videoPricing", left out when absent
  std::optional<pricing::Table> pricing;                 // "pricing", left out when absent
  std::optional<AudioGenerationOptions> audio_options;   // "audioOptions", left out when absent
  bool available = false;                                // "available"
  // In-process flags, never written: the capability was declared (by a
  // versioned list, a system channel or the user); the model routes to the
  // managed service.
  std::optional<bool> capability_declared;
  std::optional<bool> managed_zolvex;
};

struct PublicChannelCatalog {
  std::string id;                          // "id"
  std::string name;                        // "name"
  std::string display_name;                // "displayName"
  int64_t sort_order = 0;                  // "sortOrder"
  std::vector<PublicChannelModel> models;  // "models", never null
};

// One entry of the front end's logical model catalogue; no key is left out.
struct PublicLogicalModel {
  std::string id;                                   // "id"
  std::string code;                                 // "code"
  std::string name;                                 // "name"
  std::string icon;                                 // "icon"
  std::string description;                          // "description"
  std::string capability;                           // "capability"
  int64_t sort_order = 0;                           // "sortOrder"
  std::vector<std::string> legacy_model_ids;        // "legacyModelIds"
  CapabilitySpec capability_spec;                   // "capabilitySpec"
  std::vector<CapabilitySpec> capability_profiles;  // "capabilityProfiles"
  boost::json::object default_options;              // "defaultOptions"
  bool available = false;                           // "available"
};

inline constexpr char kCatalogSourceSystem[] = "system";
inline constexpr char kCatalogSourceFrontend[] = "frontend";

struct CatalogResponse {
  std::string source;                          // "source"
  std::vector<PublicLogicalModel> models;      // "models", [] when empty
  std::vector<PublicChannelCatalog> channels;  // "channels", [] when empty
};

boost::json::value PublicChannelModelToJson(const PublicChannelModel& model);
boost::json::value PublicChannelCatalogToJson(const PublicChannelCatalog& channel);
boost::json::value PublicLogicalModelToJson(const PublicLogicalModel& model);
boost::json::value CatalogResponseToJson(const CatalogResponse& response);

struct PublicPriceSet {
  std::optional<boost::json::object> video_pricing;
  std::optional<pricing::Table> pricing;
};
// The video prices of a video model and the price table of a model of the
// managed channel, each normalised or absent.
PublicPriceSet PublicPrices(const LocalChannelModel& model);

// The channel catalogue of the effective configuration document: enabled
// channels' named models, with their capability document chosen from the
// profile, a plug-in workflow or the defaults, and the hosted video
// contract laid over it. The decoding error of a non-empty unreadable
// document; a model that cannot be projected is left out.
Result<CatalogResponse> PublicCatalogFromLocalSnapshot(std::string_view document,
                                                       const WorkflowLookup& workflow = nullptr);

// The public entry of a stored channel model, its capability document
// normalised for the model; "渠道模型为空" for a null model.
Result<PublicChannelModel> SanitizeChannelModel(const model::ChannelModel* channel_model);

// The document as a generic object; nothing for no document.
Result<std::optional<boost::json::object>> ModelCapabilityConfigToMap(
    const std::optional<ModelCapabilityConfig>& config);

// "system" takes the channels, "frontend" the logical models; any other
// source gives both lists empty.
CatalogResponse NewCatalogResponse(std::string_view source, std::vector<PublicLogicalModel> models,
                                   std::vector<PublicChannelCatalog> channels);

using LogicalModelLoader = std::function<Result<std::vector<PublicLogicalModel>>(
    const std::optional<ModelRequestIntent>& intent)>;
using SystemChannelLoader = std::function<Result<std::vector<PublicChannelCatalog>>(
    const std::optional<ModelRequestIntent>& intent)>;
// The front end's logical models when the flag is set, else the system
// channels; only the chosen loader is called and its error is returned.
Result<CatalogResponse> BuildModelCatalogResponse(
    bool frontend_models, const LogicalModelLoader& logical_models,
    const SystemChannelLoader& system_channels,
    const std::optional<ModelRequestIntent>& intent = {});

}  // namespace zolvex::modelcatalog
