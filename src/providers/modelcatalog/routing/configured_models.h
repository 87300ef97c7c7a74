// The logical models of the local provider configuration: its member
// "logicalModels", a list of models the page offers, each served by routes
// on the configuration's own channels:
//
//   {"id", "code" (optional, the id when absent), "name", "capability",
//    "enabled" (optional, true), "routes": [{"channelId", "model",
//    "priority" (optional, 0), "weight" (optional, 1), "enabled" (optional,
//    true: false blocks the route)}]}
//
// The configuration file is what the user edits; route selection reads the
// database. `ValidateConfiguredLogicalModels` refuses a list that selection
// could not serve as written, before anything is saved, each refusal a 400
// "invalid_argument" whose details name the field ("field": a path such as
// "logicalModels.0.routes.1.weight"). `ApplyConfiguredLogicalModels` writes
// what selection reads: each routed channel as a system channel row (no
// address or key: those stay sealed in the configuration, and admission
// takes them from there by the channel's id), each routed model as a
// channel model, and each logical model with a new revision whenever its
// routes, product spec or own fields changed. Models gone from the list are
// archived, so tasks that name them keep their records.
//
// Threading contract: pure functions over the values given and the
// repository's connection; safe from any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::modelcatalog {

class Router;

// The owner written on the system channel rows made for routed channels:
// a row of the configuration, disabled once no route names it. Rows made
// otherwise are never touched.
inline constexpr char kConfiguredChannelOwner[] = "local-config";

inline constexpr int64_t kConfiguredRouteMaxWeight = 10000;
inline constexpr int64_t kConfiguredRoutePriorityLimit = 1000000;

// Refuses, at its field, a "logicalModels" member selection could not
// serve as written; checked against the configuration's channels (the
// effective configuration: the built-in presets merged in). An absent or
// null member is an empty list.
Status ValidateConfiguredLogicalModels(const boost::json::object& config);

// Brings the database in line with the configuration's logical models; the
// caller runs it inside its transaction when the file save must agree.
// A configuration that does not validate changes nothing and is refused.
Status ApplyConfiguredLogicalModels(const repository::Repository& repo,
                                    const boost::json::object& config);

// Each live logical model's active routes as selection sees them now:
// {"id", "routes": [{"id", "channelId", "model", "priority", "weight",
// "enabled", "usable", "blockedUntil", "blockedBy"}]} in route order, where
// "usable" says whether the channel and channel model can serve, and
// "blockedUntil" (RFC 3339, or null) and "blockedBy" ("channel",
// "channel_model" or "") tell a block the router put on it after a
// provider failure.
Result<boost::json::array> ConfiguredRouteHealth(const repository::Repository& repo,
                                                 const Router& router);

}  // namespace zolvex::modelcatalog
