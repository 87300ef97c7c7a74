// The routing catalogue's storage: logical models, their immutable
// revisions and the routes of each revision, the channel models and system
// channels behind them, each task's route attempts, the route switch of a
// running task and the liveness check that task creation makes.
//
// The bulk read LogicalModelGraphs reads revisions, routes and channel
// models with one statement each (plus one for the channel models'
// variants), whatever the number of models, because the route cache
// reloads the whole catalogue on every refresh.
//
// Threading contract: free functions over a Repository; safe from any
// thread on the root repository, and from the owning thread on one bound to
// a transaction. Competing writers are separated by guards inside their
// updates, never by locks held here.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/tasks/logical_model_guard.h"

namespace zolvex::repository {

// One model with its active revision, that revision's routes in route order
// and the distinct channel models the routes lead to.
struct LogicalModelGraph {
  model::LogicalModel model;
  std::optional<model::LogicalModelRevision> revision;
  std::vector<model::LogicalModelRoute> routes;
  std::vector<model::ChannelModel> channel_models;
};

// ---- Reads

// Live (not archived) models by sort order then creation; only enabled ones
// unless include_disabled.
Result<std::vector<model::LogicalModel>> LogicalModels(const Repository& repo,
                                                       bool include_disabled);
// The model with that id whatever its state; kErrNotFound when none.
Result<model::LogicalModel> LogicalModel(const Repository& repo, std::string_view id);
Result<std::vector<model::LogicalModel>> LogicalModelsBySourceChannelModelID(
    const Repository& repo, std::string_view channel_model_id);
// Live models whose active revision has exactly one route (in any state),
// leading to channel_model_id.
Result<std::vector<model::LogicalModel>> LogicalModelsByOnlyActiveChannelModelID(
    const Repository& repo, std::string_view channel_model_id);
Result<model::LogicalModelRevision> LogicalModelRevision(const Repository& repo,
                                                         std::string_view id);
// Highest version first.
Result<std::vector<model::LogicalModelRevision>> LogicalModelRevisions(
    const Repository& repo, std::string_view logical_model_id);
// Priority descending then creation; only eligible routes (enabled, weight
// above 0) unless include_disabled.
Result<std::vector<model::LogicalModelRoute>> LogicalModelRoutes(const Repository& repo,
                                                                 std::string_view revision_id,
                                                                 bool include_disabled);
Result<model::LogicalModelRoute> LogicalModelRoute(const Repository& repo, std::string_view id);
// Channel models not marked deleted, with their live variants; no fixed
// order. An empty list reads nothing.
Result<std::vector<model::ChannelModel>> ChannelModelsByIDs(const Repository& repo,
                                                            const std::vector<std::string>& ids);
Result<model::ChannelModel> ChannelModel(const Repository& repo, std::string_view id);
// System channels among ids (blank ids and repeats dropped); only enabled
// ones unless include_disabled.
Result<std::vector<model::ModelChannel>> SystemChannelsByIDs(const Repository& repo,
                                                             const std::vector<std::string>& ids,
                                                             bool include_disabled);
// kErrNotFound for a missing model, and for a disabled one unless
// include_disabled.
Result<LogicalModelGraph> LogicalModelGraphOf(const Repository& repo, std::string_view id,
                                              bool include_disabled);
// The graphs of many models keyed by model id; a repeated id keeps the
// later copy.
Result<std::unordered_map<std::string, LogicalModelGraph>> LogicalModelGraphs(
    const Repository& repo, const std::vector<model::LogicalModel>& models, bool include_disabled);
// Highest route run, then highest attempt number; kErrNotFound when none.
Result<model::RouteAttempt> LatestRouteAttempt(const Repository& repo, std::string_view task_id);
// By attempt number ascending.
Result<std::vector<model::RouteAttempt>> RouteAttempts(const Repository& repo,
                                                       std::string_view task_id, int route_run);

// ---- Writes

Status CreateLogicalModel(const Repository& repo, model::LogicalModel& m);
Status SaveLogicalModel(const Repository& repo, model::LogicalModel& m);
Status CreateLogicalModelRevision(const Repository& repo, model::LogicalModelRevision& r);
Status SaveLogicalModelRevision(const Repository& repo, model::LogicalModelRevision& r);
Status CreateLogicalModelRoute(const Repository& repo, model::LogicalModelRoute& r);
Status SaveLogicalModelRoute(const Repository& repo, model::LogicalModelRoute& r);
Status CreateRouteAttempt(const Repository& repo, model::RouteAttempt& a);
Status SaveRouteAttempt(const Repository& repo, model::RouteAttempt& a);

// Moves an attempt from "not_sent" to "dispatching"/"submission_unknown";
// kErrCreationStateChanged unless exactly this call moved it.
Status MarkRouteAttemptDispatching(const Repository& repo, std::string_view attempt_id);
// Moves a running task from current_route_id to next_route_id;
// kErrTaskStateChanged when it is no longer running on current_route_id.
Status SwitchTaskLogicalRoute(const Repository& repo, std::string_view task_id,
                              std::string_view current_route_id, std::string_view next_route_id,
                              std::string_view input_json, std::string_view channel_model_id);
// In one transaction: inserts (is_new) or updates the model, takes the next
// revision number, inserts the revision and its routes and activates it. On
// success m carries the new active revision id and sequence, and revision
// and routes their stored values.
Status SaveLogicalModelBundle(const Repository& repo, model::LogicalModel& m,
                              model::LogicalModelRevision& revision,
                              std::vector<model::LogicalModelRoute>& routes, bool is_new);
// Disables the route for good (enabled false, weight 0); no such route is no
// error.
Status DeleteLogicalModelRoute(const Repository& repo, std::string_view id);

}  // namespace zolvex::repository
