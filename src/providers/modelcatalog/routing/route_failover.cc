/*
 * Checks a task's recorded route against the store and moves tasks between routes. The three
 * public paths share one shape: load the rows, verify that they still belong together, build a
 * RoutedModel, and only then change the task. Rewriting and sealing the input goes through a
 * single helper for both switching and retrying. A switch also writes to the store and records an
 * attempt, while a retry only fills in the caller's task. Errors come in two forms, plain ones and
 * ones carrying status 400.
 */
#include "providers/modelcatalog/routing/route_failover.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <set>
#include <unordered_map>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/modelcatalog/capability_spec.h"
#include "providers/modelcatalog/routing/product_spec.h"

namespace zolvex::modelcatalog {

namespace {

// Carries a message but no application status, in contrast to FailInvalid, whose errors
// FindAppError can recognise as a 400.
std::unexpected<Error> FailPlain(const char* message) {
  return std::unexpected(Error::New(message));
}

// Weight 0 takes a route out of service just as disabling it does, so both conditions are tested
// together wherever a route is accepted.
bool RouteCarriesTraffic(const model::LogicalModelRoute& r) { return r.enabled && r.weight > 0; }

// Rewrites the input for the routed channel, checks and seals it, and
// returns its stored text.
zolvex::Result<std::string> RewriteTaskInput(const TaskInputCodec& codec,
                                             boost::json::object& input,
                                             const RoutedModel& routed) {
  // Comes first because the check that follows must see the new channel's selection, not the one
  // the client sent or the previous route left. It edits the caller's object, so that object stays
  // changed even if a later step fails.
  ApplyRoutedProviderSelection(input, &routed);
  if (codec.ValidateCapability) ZX_RETURN_IF_ERROR(codec.ValidateCapability(input));
  // A copy, so sealing affects only the text to be stored. The caller's input keeps its rewritten
  // but unsealed values.
  boost::json::value doc(input);
  if (codec.ProtectSecrets) ZX_RETURN_IF_ERROR(codec.ProtectSecrets(doc));
  return boost::json::serialize(doc);
}

struct DecodedRevision {
  CapabilitySpec capability;
  LogicalDefaults defaults;
};

zolvex::Result<DecodedRevision> DecodeRevision(const model::LogicalModelRevision& revision) {
  ZX_ASSIGN_OR_RETURN(CapabilitySpec capability,
                      DecodeCapabilitySpec(revision.capability_spec_json));
  // The defaults are decoded against the capability, so the capability must be decoded first and
  // may be moved from only after this step.
  ZX_ASSIGN_OR_RETURN(LogicalDefaults defaults,
                      DecodeLogicalDefaults(revision.default_options_json, capability));
  return DecodedRevision{std::move(capability), std::move(defaults)};
}

std::unexpected<Error> FailInvalid(std::string message) {
  return Fail(NewAppError(400, std::move(message)));
}

}  // namespace

zolvex::Result<RoutedModel> Router::RoutedModelForTaskSelection(const RouteStore& store,
                                                                const model::Task& task) const {
  ZX_ASSIGN_OR_RETURN(model::LogicalModelRoute route, store.LogicalModelRoute(task.route_id));
  // The stored route must still carry traffic and still link the same revision and channel model
  // as the task. If the row was re-pointed after admission, the task is refused instead of
  // silently running on a different model.
  if (!RouteCarriesTraffic(route) ||
      route.logical_model_revision_id != task.logical_model_revision_id ||
      route.channel_model_id != task.channel_model_id) {
    return FailPlain(kMsgTaskRouteInvalid);
  }
  ZX_ASSIGN_OR_RETURN(model::ChannelModel channel_model, store.ChannelModel(task.channel_model_id));
  if (!channel_model.enabled) return FailPlain(kMsgTaskRouteInvalid);
  // Only the success of the lookup matters: it proves that the channel can still be used. The row
  // itself is not needed.
  ZX_ASSIGN_OR_RETURN(model::ModelChannel channel, store.SystemChannel(channel_model.channel_id));
  (void)channel;
  ZX_ASSIGN_OR_RETURN(model::LogicalModel logical, store.LogicalModel(task.logical_model_id));
  ZX_ASSIGN_OR_RETURN(model::LogicalModelRevision revision,
                      store.LogicalModelRevision(task.logical_model_revision_id));
  // Both ids come from the task and were looked up separately, so this is what proves that they
  // belong to each other.
  if (revision.logical_model_id != logical.id) return FailPlain(kMsgTaskRevisionMismatch);
  ZX_ASSIGN_OR_RETURN(DecodedRevision decoded, DecodeRevision(revision));
  auto spec = ChannelModelCapabilitySpec(channel_model);
  // The decoding error is replaced by a general "unavailable" message, so the caller does not see
  // the channel model's configuration problem.
  if (!spec) return FailPlain(kMsgRouteUnavailable);
  // Built only so that the blocked check can run on a store-read route. It copies route and
  // channel_model, which are moved into the result further down.
  CachedLogicalRoute cached{route, *spec, channel_model, {}, {}};
  if (LogicalRouteBlocked(cached)) return FailPlain(kMsgRouteUnavailable);

  RoutedModel routed;
  routed.logical_model = std::move(logical);
  routed.revision = std::move(revision);
  routed.route = std::move(route);
  routed.channel_model = std::move(channel_model);
  routed.defaults = std::move(decoded.defaults);
  return routed;
}

zolvex::Result<model::RouteAttempt> Router::SwitchTaskToNextRoute(
    const RouteStore& store, const TaskInputCodec& codec, model::Task& task,
    std::span<const model::RouteAttempt> attempts) const {
  // Decrypt is the one codec function that cannot be skipped here, since the stored text must be
  // readable before it can be rewritten.
  if (!codec.Decrypt) return FailInvalid(kMsgTaskInputInvalid);
  ZX_ASSIGN_OR_RETURN(std::string plain, codec.Decrypt(task.input_json));
  auto parsed = ParseJsonObject(plain);
  if (!parsed) return FailInvalid(kMsgTaskInputInvalid);
  boost::json::object input = std::move(*parsed);

  ZX_ASSIGN_OR_RETURN(model::LogicalModel logical, store.LogicalModel(task.logical_model_id));
  auto revision = store.LogicalModelRevision(task.logical_model_revision_id);
  // A failed lookup and a foreign revision give the same message. The test for failure comes
  // first, because the revision may be read only when the lookup succeeded.
  if (!revision || revision->logical_model_id != logical.id) {
    return FailPlain(kMsgSwitchRevisionInvalid);
  }
  ZX_ASSIGN_OR_RETURN(DecodedRevision decoded, DecodeRevision(*revision));
  // Defaults are merged in before matching, so the task is judged by the options it would really
  // run with, not only by those it states.
  const ModelRequestIntent intent = IntentWithLogicalDefaults(
      ModelRequestIntentFromTaskInput(input, task.type, task.operation), decoded.defaults);
  // Checked against the logical model before routes are loaded: if the model itself no longer
  // accepts the task, no route could help.
  CapabilityMatch match = MatchCapability(decoded.capability, intent);
  if (!match.accepted) {
    return FailInvalid(
        fmt::format("{}{}", kMsgSwitchCapabilityPrefix, fmt::join(match.reasons, "；")));
  }

  ZX_ASSIGN_OR_RETURN(std::vector<model::LogicalModelRoute> routes,
                      store.LogicalModelRoutes(revision->id, false));
  std::vector<std::string> channel_model_ids;
  for (const auto& r : routes) channel_model_ids.push_back(r.channel_model_id);
  ZX_ASSIGN_OR_RETURN(std::vector<model::ChannelModel> channel_models,
                      store.ChannelModelsByIDs(channel_model_ids));
  std::vector<std::string> channel_ids;
  for (const auto& cm : channel_models) channel_ids.push_back(cm.channel_id);
  ZX_ASSIGN_OR_RETURN(std::vector<model::ModelChannel> channels,
                      store.SystemChannelsByIDs(channel_ids, false));
  std::set<std::string, std::less<>> live_channels;
  for (const auto& ch : channels) live_channels.insert(ch.id);
  // Holds pointers into channel_models, so that vector must not grow or be reassigned while the
  // map is in use.
  std::unordered_map<std::string, const model::ChannelModel*> by_id;
  for (const auto& cm : channel_models) {
    if (cm.enabled && live_channels.contains(cm.channel_id)) by_id[cm.id] = &cm;
  }
  std::vector<CachedLogicalRoute> candidates;
  // A route is dropped without an error if it carries no traffic, its channel model is disabled or
  // off a live channel, or its capability cannot be decoded. One bad row therefore does not block
  // a switch to a good one.
  for (const auto& r : routes) {
    if (!RouteCarriesTraffic(r)) continue;
    auto it = by_id.find(r.channel_model_id);
    if (it == by_id.end()) continue;
    auto spec = ChannelModelCapabilitySpec(*it->second);
    if (!spec) continue;
    candidates.push_back(CachedLogicalRoute{r, std::move(*spec), *it->second, {}, {}});
  }

  std::set<std::string, std::less<>> tried;
  // Only the routes in attempts are excluded. The task's current route is not added separately, so
  // the caller must pass the attempt made on it or it can be chosen again.
  for (const auto& a : attempts) tried.insert(a.route_id);
  std::vector<const CachedLogicalRoute*> eligible =
      EligibleLogicalRoutes(candidates, &tried, intent);
  // eligible and chosen point into candidates, which must stay unchanged until the chosen route
  // has been copied. The null check below covers the case where no route is left.
  const CachedLogicalRoute* chosen = WeightedRoute(eligible, random_);
  if (chosen == nullptr) return FailInvalid(kNoEligibleRouteMessage);

  RoutedModel routed;
  routed.logical_model = std::move(logical);
  routed.revision = *revision;
  routed.route = chosen->route;
  routed.channel_model = chosen->channel_model;
  if (const model::ChannelModelVariant* v =
          ChannelModelVariantForIntent(intent, chosen->channel_model)) {
    routed.variant = *v;
  }
  routed.defaults = std::move(decoded.defaults);

  ZX_ASSIGN_OR_RETURN(std::string input_json, RewriteTaskInput(codec, input, routed));
  // The store is given the old route as well as the new one, and is written before the task object
  // changes. If it refuses, for example because the task is no longer running, the caller's task
  // still names its old route.
  ZX_RETURN_IF_ERROR(store.SwitchTaskLogicalRoute(task.id, task.route_id, routed.route.id,
                                                  input_json, routed.channel_model.id));
  task.route_id = routed.route.id;
  task.channel_model_id = routed.channel_model.id;
  task.input_json = std::move(input_json);
  // The old id named a job on the previous channel and would be meaningless on the new one.
  task.provider_request_id.clear();
  // Numbered from the attempts passed in: one earlier attempt gives number 2. This runs last, so
  // an error here comes after the task has already moved to the new route.
  return CreateRouteAttempt(store, task, routed, static_cast<int>(attempts.size()) + 1);
}

Status Router::PrepareLogicalTaskRetry(const RouteStore& store, const TaskInputCodec& codec,
                                       model::Task& task, boost::json::object& input) const {
  // A task without a logical model has nothing to route, so it succeeds with the task and input
  // left as they are.
  if (task.logical_model_id.empty()) return {};
  const ModelRequestIntent intent =
      ModelRequestIntentFromTaskInput(input, task.type, task.operation);
  ZX_ASSIGN_OR_RETURN(model::LogicalModel logical, store.LogicalModel(task.logical_model_id));
  // The archived path receives the task, and so its recorded route. The live path gets only the
  // model id and intent, so the retry may land on another revision or route.
  zolvex::Result<RoutedModel> routed = logical.archived_at
                                           ? ResolveArchivedTaskRoute(store, task, intent)
                                           : ResolveLogicalModel(logical.id, intent);
  if (!routed) return std::unexpected(routed.error());
  ZX_ASSIGN_OR_RETURN(std::string input_json, RewriteTaskInput(codec, input, *routed));
  // Everything that can fail lies above, so the task takes on the new selection completely or not
  // at all. The changes are made in memory only, and saving them is left to the caller.
  task.logical_model_revision_id = routed->revision.id;
  task.route_id = routed->route.id;
  task.channel_model_id = routed->channel_model.id;
  task.model = routed->logical_model.code;
  task.provider = kManagedProvider;
  task.input_json = std::move(input_json);
  return {};
}

zolvex::Result<RoutedModel> Router::ResolveArchivedTaskRoute(
    const RouteStore& store, const model::Task& task, const ModelRequestIntent& intent) const {
  // All four ids are required, because nothing here picks a replacement: a missing one would leave
  // a gap in the recorded route.
  if (task.logical_model_id.empty() || task.logical_model_revision_id.empty() ||
      task.route_id.empty() || task.channel_model_id.empty()) {
    return FailInvalid(kMsgArchivedSnapshotIncomplete);
  }
  ZX_ASSIGN_OR_RETURN(model::LogicalModel logical, store.LogicalModel(task.logical_model_id));
  // Callers can reach this method directly, so the archived state is checked again here. A live
  // model is refused because it should be selected anew.
  if (!logical.archived_at) return FailInvalid(kMsgArchivedModelLive);
  auto revision = store.LogicalModelRevision(task.logical_model_revision_id);
  if (!revision || revision->logical_model_id != logical.id) {
    return FailInvalid(kMsgArchivedRevisionInvalid);
  }
  auto route = store.LogicalModelRoute(task.route_id);
  // The checks run from revision to route, channel model and channel, and the first failure
  // decides the message. A disabled channel is thus reported as such only when the rows before it
  // are still good.
  if (!route || route->logical_model_revision_id != revision->id ||
      route->channel_model_id != task.channel_model_id || !RouteCarriesTraffic(*route)) {
    return FailInvalid(kMsgArchivedRouteInvalid);
  }
  auto channel_model = store.ChannelModel(task.channel_model_id);
  if (!channel_model || !channel_model->enabled) {
    return FailInvalid(kMsgArchivedChannelModelInvalid);
  }
  if (!store.SystemChannel(channel_model->channel_id)) {
    return FailInvalid(kMsgArchivedChannelInvalid);
  }
  ZX_ASSIGN_OR_RETURN(DecodedRevision decoded, DecodeRevision(*revision));
  CapabilityMatch match =
      MatchCapability(decoded.capability, IntentWithLogicalDefaults(intent, decoded.defaults));
  if (!match.accepted) {
    return FailInvalid(
        fmt::format("{}{}", kMsgArchivedCapabilityPrefix, fmt::join(match.reasons, "；")));
  }
  auto spec = ChannelModelCapabilitySpec(*channel_model);
  if (!spec) return FailInvalid(kMsgArchivedRouteUnavailable);
  CachedLogicalRoute cached{*route, *spec, *channel_model, {}, {}};
  if (LogicalRouteBlocked(cached)) return FailInvalid(kMsgArchivedRouteUnavailable);

  RoutedModel routed;
  routed.logical_model = std::move(logical);
  routed.revision = std::move(*revision);
  routed.route = std::move(*route);
  routed.channel_model = std::move(*channel_model);
  routed.defaults = std::move(decoded.defaults);
  return routed;
}

}  // namespace zolvex::modelcatalog
