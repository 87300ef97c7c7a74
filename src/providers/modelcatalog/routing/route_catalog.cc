/*
 * Turns the stored models, routes and channels into one immutable in-memory catalogue and hands
 * out shared pointers to it. A Snapshot that finds no fresh catalogue goes through Router::Load,
 * which asks the loader for rows and passes them to BuildRouteCatalog, then installs the result
 * under the router's lock. A version number ties a catalogue to the last invalidation, so a
 * catalogue built for an earlier version is not served. The route store here is a plain forwarding
 * layer over the repository and shares no state with the router.
 */
#include "providers/modelcatalog/routing/route_catalog.h"

#include <fmt/format.h>

#include "base/kernel/app_error.h"
#include "base/kernel/logger.h"
#include "base/kernel/random.h"
#include "store/repository/catalogue/channel_models.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/core/id_sequence.h"
#include "store/repository/tasks/task_progress.h"

namespace zolvex::modelcatalog {

namespace {

constexpr Duration kDefaultCatalogTtl = std::chrono::seconds(30);
constexpr Duration kDefaultCatalogMaxStale = std::chrono::seconds(300);
// Counted from the end of a failed load, not from its start.
constexpr Duration kRefreshCoolDown = std::chrono::seconds(2);

}  // namespace

// The prefix keeps channels and channel models apart in the one health map: a channel and a
// channel model that both have the id "7" give "channel:7" and "channel-model:7".
// BuildRouteCatalog stores these strings in the cached routes, so blocks and checks must use the
// same format.
std::string ChannelHealthKey(std::string_view channel_id) {
  return "channel:" + std::string(channel_id);
}
std::string ChannelModelHealthKey(std::string_view channel_model_id) {
  return "channel-model:" + std::string(channel_model_id);
}

Error ModelUnavailableError() { return BadAuthRequest("所选模型不可用").ToError(); }

// ---- Loader

zolvex::Result<CatalogData> RepoCatalogLoader::Load(const Context& ctx) const {
  if (!repo_.valid()) return Fail("repository unavailable");
  // The three reads below go through the repository bound to ctx, which carries the deadline
  // Router::Load sets.
  const repository::Repository repo = repo_.WithContext(ctx);
  CatalogData data;
  ZX_ASSIGN_OR_RETURN(data.models, repository::LogicalModels(repo, false));
  // Needs the models read just above. An error in one read ends the load, so a partly filled
  // CatalogData is not returned.
  ZX_ASSIGN_OR_RETURN(data.graphs, repository::LogicalModelGraphs(repo, data.models, false));
  std::vector<std::string> channel_ids;
  for (const auto& [id, graph] : data.graphs) {
    // Ids can repeat here: two channel models on one channel add its id twice.
    for (const model::ChannelModel& cm : graph.channel_models) channel_ids.push_back(cm.channel_id);
  }
  ZX_ASSIGN_OR_RETURN(data.channels, repository::SystemChannelsByIDs(repo, channel_ids, false));
  return data;
}

// ---- Route store

zolvex::Result<std::string> RepoRouteStore::NextPrefixedID(std::string_view prefix) const {
  return repository::NextPrefixedID(repo_, prefix);
}
// The caller's own object is passed on, not a copy, so whatever the store function writes into it
// is visible to the caller.
Status RepoRouteStore::CreateRouteAttempt(model::RouteAttempt& attempt) const {
  return repository::CreateRouteAttempt(repo_, attempt);
}
Status RepoRouteStore::SaveRouteAttempt(model::RouteAttempt& attempt) const {
  return repository::SaveRouteAttempt(repo_, attempt);
}
Status RepoRouteStore::MarkRouteAttemptDispatching(std::string_view attempt_id) const {
  return repository::MarkRouteAttemptDispatching(repo_, attempt_id);
}
zolvex::Result<std::vector<model::RouteAttempt>> RepoRouteStore::RouteAttempts(
    std::string_view task_id, int route_run) const {
  return repository::RouteAttempts(repo_, task_id, route_run);
}
zolvex::Result<model::ChannelModel> RepoRouteStore::ChannelModelByID(
    std::string_view channel_id, std::string_view channel_model_id) const {
  // Both ids are string views, so swapping them would still compile; the channel id comes first.
  return repository::ChannelModelByID(repo_, channel_id, channel_model_id);
}
zolvex::Result<model::ChannelModel> RepoRouteStore::ChannelModel(std::string_view id) const {
  return repository::ChannelModel(repo_, id);
}
zolvex::Result<model::LogicalModel> RepoRouteStore::LogicalModel(std::string_view id) const {
  return repository::LogicalModel(repo_, id);
}
zolvex::Result<model::LogicalModelRevision> RepoRouteStore::LogicalModelRevision(
    std::string_view id) const {
  return repository::LogicalModelRevision(repo_, id);
}
zolvex::Result<model::LogicalModelRoute> RepoRouteStore::LogicalModelRoute(
    std::string_view id) const {
  return repository::LogicalModelRoute(repo_, id);
}
zolvex::Result<std::vector<model::LogicalModelRoute>> RepoRouteStore::LogicalModelRoutes(
    std::string_view revision_id, bool include_disabled) const {
  return repository::LogicalModelRoutes(repo_, revision_id, include_disabled);
}
zolvex::Result<std::vector<model::ChannelModel>> RepoRouteStore::ChannelModelsByIDs(
    const std::vector<std::string>& ids) const {
  return repository::ChannelModelsByIDs(repo_, ids);
}
zolvex::Result<model::ModelChannel> RepoRouteStore::SystemChannel(std::string_view id) const {
  return repository::SystemChannel(repo_, id);
}
zolvex::Result<std::vector<model::ModelChannel>> RepoRouteStore::SystemChannelsByIDs(
    const std::vector<std::string>& ids, bool include_disabled) const {
  return repository::SystemChannelsByIDs(repo_, ids, include_disabled);
}
Status RepoRouteStore::SwitchTaskLogicalRoute(std::string_view task_id,
                                              std::string_view current_route_id,
                                              std::string_view next_route_id,
                                              std::string_view input_json,
                                              std::string_view channel_model_id) const {
  // Five arguments of one type: task, current route, next route, input, channel model. The
  // compiler does not catch a wrong order.
  return repository::SwitchTaskLogicalRoute(repo_, task_id, current_route_id, next_route_id,
                                            input_json, channel_model_id);
}
Status RepoRouteStore::UpdateTaskProviderState(std::string_view task_id,
                                               std::string_view provider_request_id,
                                               std::string_view poll_stage,
                                               std::optional<TimePoint> next_poll_at) const {
  return repository::UpdateTaskProviderState(repo_, task_id, provider_request_id, poll_stage,
                                             next_poll_at);
}

// ---- Build

std::shared_ptr<const RouteCatalog> BuildRouteCatalog(
    TimePoint loaded_at, int64_t version, const std::vector<model::LogicalModel>& models,
    const std::unordered_map<std::string, repository::LogicalModelGraph>& graphs,
    const std::set<std::string, std::less<>>& usable_channel_ids) {
  auto catalog = std::make_shared<RouteCatalog>();
  catalog->loaded_at = loaded_at;
  catalog->catalog_version = version;
  for (const model::LogicalModel& m : models) {
    auto graph_it = graphs.find(m.id);
    // A model without a graph or an active revision is skipped alone; the rest of the catalogue is
    // still built.
    if (graph_it == graphs.end() || !graph_it->second.revision) {
      ProcessLogger("routing").Warn(
          fmt::format("logical model omitted from route catalog id={}: graph unavailable", m.id));
      continue;
    }
    const repository::LogicalModelGraph& graph = graph_it->second;
    auto product = DecodeCapabilitySpec(graph.revision->capability_spec_json);
    if (!product) {
      ProcessLogger("routing").Warn(fmt::format(
          "logical model omitted from route catalog id={}: invalid product capability: {}", m.id,
          product.error().Text()));
      continue;
    }
    std::unordered_map<std::string_view, const model::ChannelModel*> channel_models;
    // The map holds views and pointers into the graph, valid because the graph is const and
    // outlives this iteration. The first of two equal ids wins.
    for (const model::ChannelModel& cm : graph.channel_models) channel_models.emplace(cm.id, &cm);

    CachedLogicalModel cached;
    for (const model::LogicalModelRoute& route : graph.routes) {
      auto cm_it = channel_models.find(route.channel_model_id);
      // A route whose channel model is not in the graph is dropped without a log line, as is one
      // whose channel model or channel is unusable.
      if (cm_it == channel_models.end()) continue;
      const model::ChannelModel& cm = *cm_it->second;
      // The route's own enabled flag is not tested here, so a disabled route stays in the cached
      // list and later code must check it.
      if (!cm.enabled || !usable_channel_ids.contains(cm.channel_id)) continue;
      auto spec = ChannelModelCapabilitySpec(cm);
      if (!spec) {
        ProcessLogger("routing").Warn(fmt::format(
            "logical route omitted from catalog route_id={} channel_model_id={}: invalid "
            "capability: {}",
            route.id, cm.id, spec.error().Text()));
        continue;
      }
      // Route and channel model are copied, so the catalogue does not depend on the loaded rows
      // once it is built.
      cached.routes.push_back(CachedLogicalRoute{route, std::move(*spec), cm,
                                                 ChannelHealthKey(cm.channel_id),
                                                 ChannelModelHealthKey(cm.id)});
    }
    std::vector<CapabilitySpec> usable_specs;
    for (const CachedLogicalRoute& r : cached.routes) {
      // Disabled or zero-weight routes add no presets to the product spec. With weights 10 and 0,
      // both enabled, two routes are cached but the first alone contributes.
      if (r.route.enabled && r.route.weight > 0) usable_specs.push_back(r.capability_spec);
    }
    cached.product_spec = CapabilitySpecWithRoutePresets(*product, usable_specs);
    // Must follow the completion of product_spec, since the defaults are decoded against the
    // completed spec.
    auto defaults =
        DecodeLogicalDefaults(graph.revision->default_options_json, cached.product_spec);
    if (!defaults) {
      ProcessLogger("routing").Warn(
          fmt::format("logical model omitted from route catalog id={}: invalid defaults: {}", m.id,
                      defaults.error().Text()));
      continue;
    }
    cached.defaults = std::move(*defaults);
    cached.model = m;
    cached.revision = *graph.revision;
    // A repeated id keeps its first place in the order and its first entry.
    if (catalog->models.emplace(m.id, std::move(cached)).second) catalog->ordered.push_back(m.id);
  }
  return catalog;
}

// ---- Router

Router::Router(std::shared_ptr<const CatalogLoader> loader, const Clock& clock,
               CatalogInvalidator invalidator, RouterOptions options)
    : loader_(std::move(loader)),
      clock_(clock),
      invalidator_(std::move(invalidator)),
      ttl_(options.ttl > Duration::zero() ? options.ttl : kDefaultCatalogTtl),
      max_stale_(options.max_stale > Duration::zero() ? options.max_stale
                                                      : kDefaultCatalogMaxStale),
      load_timeout_(options.load_timeout),
      random_(options.random ? std::move(options.random) : RandomSource(RandomBytes)) {}

std::unique_ptr<Router> NewRouter(std::shared_ptr<const CatalogLoader> loader, const Clock& clock,
                                  CatalogInvalidator invalidator, RouterOptions options) {
  return std::make_unique<Router>(std::move(loader), clock, std::move(invalidator),
                                  std::move(options));
}

// Takes mu_ itself, so it must not be called with mu_ held: a shared_mutex is not recursive.
int64_t Router::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

// A catalogue of the current version whose age is at most `limit`.
bool Router::Usable(const std::shared_ptr<const RouteCatalog>& catalog, TimePoint now,
                    int64_t version, Duration limit) const {
  // The caller holds mu_ when passing catalog_, which arrives by reference. The limit is
  // inclusive: with 300 s, an age of exactly 300 s still passes, whereas the freshness test in
  // Snapshot rejects an age equal to the TTL.
  return catalog && catalog->catalog_version == version && now - catalog->loaded_at <= limit;
}

// Tries a fresh catalogue, then a stale one during the cool-down, then a load, and after a failed
// load a stale one again. The returned pointer keeps its catalogue alive even after a later
// replacement.
zolvex::Result<std::shared_ptr<const RouteCatalog>> Router::Snapshot() const {
  if (!loader_) return Fail(ModelUnavailableError());
  auto fresh = [this]() -> std::shared_ptr<const RouteCatalog> {
    // Read before the lock, so a catalogue installed in between can be newer than now; its
    // negative age counts as fresh.
    const TimePoint now = clock_.Now();
    std::shared_lock lock(mu_);
    if (catalog_ && catalog_->catalog_version == version_ && now - catalog_->loaded_at < ttl_) {
      return catalog_;
    }
    return nullptr;
  };
  if (auto c = fresh()) return c;

  std::lock_guard refresh(refresh_mu_);
  // Checked again because another caller may have refreshed while this one waited. If ten callers
  // meet an expired catalogue, one loads and the other nine normally return here.
  if (auto c = fresh()) return c;

  // A stale catalogue of the current version, served while refreshes fail.
  auto stale = [this]() -> std::shared_ptr<const RouteCatalog> {
    const TimePoint now = clock_.Now();
    std::shared_lock lock(mu_);
    return Usable(catalog_, now, version_, max_stale_) ? catalog_ : nullptr;
  };
  // Within the cool-down the database is left alone; callers get the stale catalogue or the
  // remembered error.
  if (refresh_err_ && clock_.Now() < retry_at_) {
    if (auto c = stale()) return c;
    return Fail(*refresh_err_);
  }

  // The version cannot change during the load, because Invalidate also needs refresh_mu_, held
  // here until return.
  const int64_t version = Version();
  auto loaded = Load(version);
  if (loaded) {
    refresh_err_.reset();
    retry_at_ = TimePoint{};
    // mu_ is taken for the pointer swap alone, not during the load, so a slow database does not
    // block Version.
    std::unique_lock lock(mu_);
    catalog_ = *loaded;
    return *loaded;
  }
  refresh_err_ = loaded.error();
  // The clock is read again after the load: one that fails after 5 s allows the next try about 7 s
  // after it began.
  retry_at_ = clock_.Now() + kRefreshCoolDown;
  ProcessLogger("routing").Warn(fmt::format(
      "logical model route catalog refresh failed; retry cooled down: {}", loaded.error().Text()));
  // The failure leaves loaded_at untouched, so the age keeps growing. With the default limits, a
  // catalogue 40 s old is served here, and one 301 s old gives way to the error.
  if (auto c = stale()) return c;
  return Fail(loaded.error());
}

zolvex::Result<std::shared_ptr<const RouteCatalog>> Router::Load(int64_t version) const {
  // The load runs under a deadline of its own: a caller giving up must not
  // abandon the refresh that others queue behind, and a hung database must
  // not hold them for ever.
  const Context ctx = Context::Background().WithTimeout(load_timeout_);
  ZX_ASSIGN_OR_RETURN(CatalogData data, loader_->Load(ctx));
  std::set<std::string, std::less<>> usable;
  // BuildRouteCatalog tests membership in this set, so a channel absent from the load takes its
  // routes out of the catalogue.
  for (const model::ModelChannel& c : data.channels) usable.insert(c.id);
  // Age counts from the end of the load, so a 4 s load yields a catalogue of age zero.
  return BuildRouteCatalog(clock_.Now(), version, data.models, data.graphs, usable);
}

void Router::Invalidate(const Context& ctx) {
  {
    // Waits for a running refresh to finish; the catalogue it installs is then dropped below.
    std::lock_guard refresh(refresh_mu_);
    std::unique_lock lock(mu_);
    catalog_.reset();
    ++version_;
    // Clearing the cool-down lets the next Snapshot load at once, even right after a failure.
    retry_at_ = TimePoint{};
    refresh_err_.reset();
  }
  // Called after both locks are released, so the callback can use Snapshot or Version on this
  // router without deadlocking.
  if (invalidator_) invalidator_(ctx);
}

}  // namespace zolvex::modelcatalog
