// The router's catalogue: every usable logical model with its active
// revision, product spec, default options and routes, built from the
// database and kept in memory. The Router refreshes it when it has aged past
// its time-to-live, runs one refresh at a time, keeps serving a slightly
// stale catalogue while a refresh fails and waits 2 s after a failure before
// it touches the database again. The same Router holds the route health
// table (blocked channels and channel models, see route_selection.h).
//
// Locks: refresh_mu_ before mu_; health_mu_ is never held with either. A
// RouteCatalog never changes once built, so readers share it without a
// lock and may keep one that has since been replaced.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/modelcatalog/capability_spec.h"
#include "providers/modelcatalog/routing/product_spec.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/core/repository.h"

namespace zolvex::modelcatalog {

struct RoutedModel;         // route_selection.h
struct PublicLogicalModel;  // public_catalog.h
struct FailureInfo;         // route_selection.h
struct TaskInputCodec;      // route_failover.h

struct CachedLogicalRoute {
  model::LogicalModelRoute route;
  CapabilitySpec capability_spec;  // of the route's channel model
  model::ChannelModel channel_model;
  // The route's keys in the health table, made once by the catalogue build
  // ("channel:" + channel id, "channel-model:" + channel model id); a route
  // without them has them made at each check.
  std::string channel_health_key;
  std::string channel_model_health_key;
};

struct CachedLogicalModel {
  model::LogicalModel model;
  model::LogicalModelRevision revision;  // the active one
  CapabilitySpec product_spec;           // completed with the usable routes' presets
  LogicalDefaults defaults;
  std::vector<CachedLogicalRoute> routes;  // priority descending, then creation; may be empty
};

struct RouteCatalog {
  TimePoint loaded_at{};
  int64_t catalog_version = 0;
  std::unordered_map<std::string, CachedLogicalModel> models;
  std::vector<std::string> ordered;  // sort order, then creation
};

// What one load returns: the live enabled models, their graphs by model id
// and the usable (enabled, system) channels.
struct CatalogData {
  std::vector<model::LogicalModel> models;
  std::unordered_map<std::string, repository::LogicalModelGraph> graphs;
  std::vector<model::ModelChannel> channels;
};

class CatalogLoader {
 public:
  virtual ~CatalogLoader() = default;
  virtual zolvex::Result<CatalogData> Load(const Context& ctx) const = 0;
};

using CatalogInvalidator = std::function<void(const Context& ctx)>;

// The loader over the repository: the enabled, not archived models, their
// graphs and the enabled system channels those graphs lead to. Repository
// errors pass through unchanged.
class RepoCatalogLoader final : public CatalogLoader {
 public:
  explicit RepoCatalogLoader(repository::Repository repo) : repo_(std::move(repo)) {}
  zolvex::Result<CatalogData> Load(const Context& ctx) const override;

 private:
  repository::Repository repo_;
};

// The persistence the route selection and route attempts need.
class RouteStore {
 public:
  virtual ~RouteStore() = default;
  virtual zolvex::Result<std::string> NextPrefixedID(std::string_view prefix) const = 0;
  virtual Status CreateRouteAttempt(model::RouteAttempt& attempt) const = 0;
  virtual Status SaveRouteAttempt(model::RouteAttempt& attempt) const = 0;
  virtual Status MarkRouteAttemptDispatching(std::string_view attempt_id) const = 0;
  virtual zolvex::Result<std::vector<model::RouteAttempt>> RouteAttempts(std::string_view task_id,
                                                                         int route_run) const = 0;
  virtual zolvex::Result<model::ChannelModel> ChannelModelByID(
      std::string_view channel_id, std::string_view channel_model_id) const = 0;
  virtual zolvex::Result<model::ChannelModel> ChannelModel(std::string_view id) const = 0;
  virtual zolvex::Result<model::LogicalModel> LogicalModel(std::string_view id) const = 0;
  virtual zolvex::Result<model::LogicalModelRevision> LogicalModelRevision(
      std::string_view id) const = 0;
  virtual zolvex::Result<model::LogicalModelRoute> LogicalModelRoute(std::string_view id) const = 0;
  virtual zolvex::Result<std::vector<model::LogicalModelRoute>> LogicalModelRoutes(
      std::string_view revision_id, bool include_disabled) const = 0;
  virtual zolvex::Result<std::vector<model::ChannelModel>> ChannelModelsByIDs(
      const std::vector<std::string>& ids) const = 0;
  virtual zolvex::Result<model::ModelChannel> SystemChannel(std::string_view id) const = 0;
  virtual zolvex::Result<std::vector<model::ModelChannel>> SystemChannelsByIDs(
      const std::vector<std::string>& ids, bool include_disabled) const = 0;
  virtual Status SwitchTaskLogicalRoute(std::string_view task_id, std::string_view current_route_id,
                                        std::string_view next_route_id, std::string_view input_json,
                                        std::string_view channel_model_id) const = 0;
  virtual Status UpdateTaskProviderState(std::string_view task_id,
                                         std::string_view provider_request_id,
                                         std::string_view poll_stage,
                                         std::optional<TimePoint> next_poll_at) const = 0;
};

// The route store over the repository: each operation forwards to the store
// function of the same name, errors unchanged.
class RepoRouteStore final : public RouteStore {
 public:
  explicit RepoRouteStore(repository::Repository repo) : repo_(std::move(repo)) {}
  zolvex::Result<std::string> NextPrefixedID(std::string_view prefix) const override;
  Status CreateRouteAttempt(model::RouteAttempt& attempt) const override;
  Status SaveRouteAttempt(model::RouteAttempt& attempt) const override;
  Status MarkRouteAttemptDispatching(std::string_view attempt_id) const override;
  zolvex::Result<std::vector<model::RouteAttempt>> RouteAttempts(std::string_view task_id,
                                                                 int route_run) const override;
  zolvex::Result<model::ChannelModel> ChannelModelByID(
      std::string_view channel_id, std::string_view channel_model_id) const override;
  zolvex::Result<model::ChannelModel> ChannelModel(std::string_view id) const override;
  zolvex::Result<model::LogicalModel> LogicalModel(std::string_view id) const override;
  zolvex::Result<model::LogicalModelRevision> LogicalModelRevision(
      std::string_view id) const override;
  zolvex::Result<model::LogicalModelRoute> LogicalModelRoute(std::string_view id) const override;
  zolvex::Result<std::vector<model::LogicalModelRoute>> LogicalModelRoutes(
      std::string_view revision_id, bool include_disabled) const override;
  zolvex::Result<std::vector<model::ChannelModel>> ChannelModelsByIDs(
      const std::vector<std::string>& ids) const override;
  zolvex::Result<model::ModelChannel> SystemChannel(std::string_view id) const override;
  zolvex::Result<std::vector<model::ModelChannel>> SystemChannelsByIDs(
      const std::vector<std::string>& ids, bool include_disabled) const override;
  Status SwitchTaskLogicalRoute(std::string_view task_id, std::string_view current_route_id,
                                std::string_view next_route_id, std::string_view input_json,
                                std::string_view channel_model_id) const override;
  Status UpdateTaskProviderState(std::string_view task_id, std::string_view provider_request_id,
                                 std::string_view poll_stage,
                                 std::optional<TimePoint> next_poll_at) const override;

 private:
  repository::Repository repo_;
};

// Builds a catalogue from one load. Models and routes with bad data are left
// out with a line in the process log; nothing else happens.
std::shared_ptr<const RouteCatalog> BuildRouteCatalog(
    TimePoint loaded_at, int64_t version, const std::vector<model::LogicalModel>& models,
    const std::unordered_map<std::string, repository::LogicalModelGraph>& graphs,
    const std::set<std::string, std::less<>>& usable_channel_ids);

// Fills out with 8 random bytes or fails.
using RandomSource = std::function<Status(std::span<uint8_t> out)>;

struct RouterOptions {
  Duration ttl = std::chrono::seconds(30);         // 0 or less: 30 s
  Duration max_stale = std::chrono::seconds(300);  // 0 or less: 300 s
  Duration load_timeout = std::chrono::seconds(5);
  RandomSource random;  // empty: RandomBytes
};

class Router {
 public:
  // A router without a loader serves no catalogue. The clock must outlive
  // the router.
  Router(std::shared_ptr<const CatalogLoader> loader, const Clock& clock,
         CatalogInvalidator invalidator, RouterOptions options = {});
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The current catalogue, refreshed when needed; a 400 "invalid_argument"
  // "所选模型不可用" without a loader, else the refresh error once no
  // catalogue may be served.
  zolvex::Result<std::shared_ptr<const RouteCatalog>> Snapshot() const;
  int64_t Version() const;
  // Drops the catalogue and raises the version; the next Snapshot loads.
  void Invalidate(const Context& ctx);

  const Clock& clock() const { return clock_; }
  Duration ttl() const { return ttl_; }
  Duration max_stale() const { return max_stale_; }

  // ---- Selection and route health (route_selection.h)

  // One route of the logical model for the request: the product spec must
  // accept it, then a weighted draw among the healthy capable routes of the
  // top priority.
  zolvex::Result<RoutedModel> ResolveLogicalModel(std::string_view logical_model_id,
                                                  const ModelRequestIntent& intent) const;
  // The usable routes of the highest priority that accept the intent, in the
  // given order; they point into `routes`.
  std::vector<const CachedLogicalRoute*> EligibleLogicalRoutes(
      const std::vector<CachedLogicalRoute>& routes,
      const std::set<std::string, std::less<>>* excluded, const ModelRequestIntent& intent) const;
  // The front end's model list in catalogue order, with availability.
  zolvex::Result<std::vector<PublicLogicalModel>> PublicLogicalModels(
      const ModelRequestIntent* intent) const;
  bool HasHealthyCachedRoute(const std::vector<CachedLogicalRoute>& routes) const;
  // True while the route's channel or channel model is blocked; an expired
  // entry met on the way is removed.
  bool LogicalRouteBlocked(const CachedLogicalRoute& route) const;
  // The instant until which a health key (ChannelHealthKey,
  // ChannelModelHealthKey) is blocked, or none when it is not blocked now.
  std::optional<TimePoint> BlockedUntil(std::string_view key) const;
  // Blocks the attempt's channel or channel model after its failure code.
  void BlockLogicalRouteForFailure(const model::RouteAttempt& attempt,
                                   const FailureInfo& failure) const;

  const RandomSource& random() const { return random_; }

  // ---- Route attempts (route_attempt.h)

  // A new "selected" / "not_sent" attempt of the task on the routed model,
  // with the given number, started now. The channel model is read again
  // and must still exist under its channel; store errors come back
  // unchanged and nothing is created.
  zolvex::Result<model::RouteAttempt> CreateRouteAttempt(const RouteStore& store,
                                                         const model::Task& task,
                                                         const RoutedModel& routed,
                                                         int attempt_number) const;

  // ---- Route failover and retry preparation (route_failover.h)

  // The task's recorded route as the store holds it now.
  zolvex::Result<RoutedModel> RoutedModelForTaskSelection(const RouteStore& store,
                                                          const model::Task& task) const;
  // Moves the running task to the next untried route of its revision and
  // creates the next attempt on it.
  zolvex::Result<model::RouteAttempt> SwitchTaskToNextRoute(
      const RouteStore& store, const TaskInputCodec& codec, model::Task& task,
      std::span<const model::RouteAttempt> attempts) const;
  // Routes a task again for a retry; changes the task and input in memory.
  Status PrepareLogicalTaskRetry(const RouteStore& store, const TaskInputCodec& codec,
                                 model::Task& task, boost::json::object& input) const;
  // The recorded route of a task whose logical model was archived.
  zolvex::Result<RoutedModel> ResolveArchivedTaskRoute(const RouteStore& store,
                                                       const model::Task& task,
                                                       const ModelRequestIntent& intent) const;

 private:
  bool Usable(const std::shared_ptr<const RouteCatalog>& catalog, TimePoint now, int64_t version,
              Duration limit) const;
  zolvex::Result<std::shared_ptr<const RouteCatalog>> Load(int64_t version) const;

  std::shared_ptr<const CatalogLoader> loader_;
  const Clock& clock_;
  CatalogInvalidator invalidator_;
  Duration ttl_;
  Duration max_stale_;
  Duration load_timeout_;
  RandomSource random_;

  mutable std::shared_mutex mu_;  // guards catalog_ and version_
  mutable std::shared_ptr<const RouteCatalog> catalog_;
  int64_t version_ = 0;

  mutable std::mutex refresh_mu_;  // one refresh at a time; guards retry_at_, refresh_err_
  mutable TimePoint retry_at_{};
  mutable std::optional<Error> refresh_err_;

  // Guards health_blocked_ alone; checks share it, blocks and the removal
  // of expired entries take it alone.
  mutable std::shared_mutex health_mu_;
  mutable std::map<std::string, TimePoint, std::less<>> health_blocked_;
};

std::unique_ptr<Router> NewRouter(std::shared_ptr<const CatalogLoader> loader, const Clock& clock,
                                  CatalogInvalidator invalidator, RouterOptions options = {});

// The keys of the route health table.
std::string ChannelHealthKey(std::string_view channel_id);
std::string ChannelModelHealthKey(std::string_view channel_model_id);

// The 400 "invalid_argument" "所选模型不可用".
Error ModelUnavailableError();

}  // namespace zolvex::modelcatalog
