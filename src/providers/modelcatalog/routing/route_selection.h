// Route selection and route health: the product spec of a logical model
// checks a request first, then the healthy routes that accept it are
// narrowed to the highest priority and one is drawn in proportion to the
// route weights. After some provider failures a channel or one channel
// model is kept out of selection for a while (the Router's health table).
// Also the front end's logical model list, the provider fields a chosen
// route writes into a task's configuration, and the failure code and
// rejection rule of a failed provider call.
//
// Selection touches no database: it reads the router's shared catalogue and
// takes only the health lock, once per considered route.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "providers/modelcatalog/catalogues/public_catalog.h"
#include "providers/modelcatalog/routing/route_catalog.h"

namespace zolvex::modelcatalog {

struct RoutedModel {
  model::LogicalModel logical_model;
  model::LogicalModelRevision revision;
  model::LogicalModelRoute route;
  model::ChannelModel channel_model;
  std::optional<model::ChannelModelVariant> variant;
  LogicalDefaults defaults;  // the revision's, not merged with the request
};

// What a failed provider call tells the router; all zero after a success or
// when the outcome of the submission is unknown.
struct FailureInfo {
  int status_code = 0;
  Duration retry_after{};
  std::string slot_code;
  bool image_throttle = false;
  bool image_recovery = false;
  bool preparation_failed = false;
  bool explicit_rejection = false;
  bool terminal_provider_failure = false;
  bool canceled = false;
};

// The longest block a failure can cause: a provider's Retry-After beyond it
// is cut to it, so no answer can shut a channel until the program restarts.
inline constexpr Duration kMaxRouteBlock = std::chrono::minutes(10);

// No healthy route of the model accepts the request.
inline constexpr char kNoEligibleRouteMessage[] = "当前模型暂时无法满足这组输入和参数";

// The intent with the defaults under its options (the intent's win).
ModelRequestIntent IntentWithLogicalDefaults(const ModelRequestIntent& intent,
                                             const LogicalDefaults& defaults);

// One of the routes, each with probability weight / sum of weights; the
// first when the weights sum to 0 or less or the random source fails;
// nullptr for an empty list.
const CachedLogicalRoute* WeightedRoute(std::span<const CachedLogicalRoute* const> routes,
                                        const RandomSource& random);

PublicLogicalModel ProjectPublicLogicalModel(const CachedLogicalModel& model, bool available);
// The specs of the enabled routes with weight above 0, in route order.
std::vector<CapabilitySpec> EnabledLogicalRouteSpecs(const std::vector<CachedLogicalRoute>& routes);
std::vector<CapabilitySpec> AvailableCachedRouteSpecs(
    const std::vector<CachedLogicalRoute>& routes);
bool LogicalModelCapabilityCovered(const CapabilitySpec& product,
                                   const std::vector<CapabilitySpec>& routes);

// Rewrites input["config"] for the routed channel: the client's provider
// fields and credentials are dropped, blank options are filled from the
// defaults, provider options of "capabilityOptions" win, and the channel,
// model and variant fields are set from the route. Without a route the
// input is left as it is.
void ApplyRoutedProviderSelection(boost::json::object& input, const RoutedModel* routed);
std::string ProviderConfigOptionValue(const boost::json::value& value);

std::string RouteFailureCode(const FailureInfo& failure);
// True when the failure proves that the provider holds no job.
bool SafeRouteRejection(const FailureInfo& failure);

}  // namespace zolvex::modelcatalog
