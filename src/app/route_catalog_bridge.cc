/*
 * Builds the model catalogues that callers read and keeps the router behind them. The router is
 * made on first use under a lock and reports back through RouteCatalogSideEffects, which raises
 * the shared catalogue version and then clears the local version cache. ModelCatalog hands two
 * loaders to the response builder, one over the router and one over the repository.
 * AgentModelCatalog uses that same path except in local mode, where it reads the local model
 * configuration. Price estimates are passed on to a configured function.
 */
#include <chrono>
#include <memory>
#include <mutex>

#include "app/plugin_bridges.h"
#include "app/service.h"
#include "modelcatalog/catalogues/local_channel.h"
#include "modelcatalog/catalogues/public_catalog.h"
#include "modelcatalog/catalogues/system_catalog.h"
#include "modelcatalog/routing/route_catalog.h"
#include "modelcatalog/routing/route_selection.h"

namespace zolvex::app {
namespace {

// Stand in when the options give no positive duration.
constexpr Duration kDefaultRouteCatalogTTL = std::chrono::seconds(30);
constexpr Duration kDefaultRouteCatalogMaxStale = std::chrono::seconds(300);
// An invalidation must not hold its caller long when the shared
// coordinator is slow; the local cache is cleared either way.
constexpr std::chrono::seconds kRouteCatalogBumpTimeout(2);

// Zero and negative values both mean "not set": 0s with a fallback of 30s gives 30s, while 5s
// stays 5s. Zero therefore cannot be used to turn caching off.
Duration OrDefault(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

}  // namespace

// The options are read only when the router is built, so later changes to them have no effect on
// it. Without a repository it is built with a null loader.
modelcatalog::Router& Service::EnsureRouter() {
  std::lock_guard lock(router_mu_);
  if (!router_) {
    std::shared_ptr<const modelcatalog::CatalogLoader> loader;
    if (options_.repo) loader = std::make_shared<modelcatalog::RepoCatalogLoader>(*options_.repo);
    modelcatalog::RouterOptions router_options;
    router_options.ttl = OrDefault(options_.route_catalog_ttl, kDefaultRouteCatalogTTL);
    router_options.max_stale =
        OrDefault(options_.route_catalog_max_stale, kDefaultRouteCatalogMaxStale);
    // The callback holds a plain pointer to this service, so it must not run after the service is
    // gone.
    router_ = modelcatalog::NewRouter(
        std::move(loader), *clock_, [this](const Context& ctx) { RouteCatalogSideEffects(ctx); },
        std::move(router_options));
  }
  return *router_;
}

void Service::RouteCatalogSideEffects(const Context&) {
  // A fresh context: the caller's cancellation must not keep the other
  // processes from learning that the catalogue changed.
  Context bump_ctx = Context::Background().WithTimeout(kRouteCatalogBumpTimeout);
  // A function in the options takes the place of the coordinator; both get the two-second limit.
  Status bumped = options_.bump_route_catalog_version
                      ? options_.bump_route_catalog_version(bump_ctx)
                      : coordinator_->BumpRouteCatalogVersion(bump_ctx);
  // Logged and not returned, so the clearing below happens after a failed bump as well.
  if (!bumped) {
    WriteLog("logical model route catalog distributed invalidation failed: " +
             bumped.error().Text());
  }
  route_version_cache_.ClearAndCount();
}

zolvex::Result<modelcatalog::CatalogResponse> Service::ModelCatalog(
    const modelcatalog::ModelRequestIntent* intent) {
  ZX_ASSIGN_OR_RETURN(bool frontend_models, PlatformDomain().FeatureEnabled("frontendModels"));
  std::optional<modelcatalog::ModelRequestIntent> wanted;
  if (intent != nullptr) wanted = *intent;
  // Runs only when the builder calls it, so the router need not exist before then.
  modelcatalog::LogicalModelLoader logical =
      [this](const std::optional<modelcatalog::ModelRequestIntent>& i) {
        return EnsureRouter().PublicLogicalModels(i ? &*i : nullptr);
      };
  modelcatalog::SystemChannelLoader system =
      [this](const std::optional<modelcatalog::ModelRequestIntent>& i)
      -> zolvex::Result<std::vector<modelcatalog::PublicChannelCatalog>> {
    // A missing repository is an error of this loader alone, raised when it is called and not at
    // the start of the method.
    if (!options_.repo) return Fail(WorkspaceNotInitialized());
    return modelcatalog::PublicSystemChannelCatalogFromRepo(*options_.repo, i);
  };
  return modelcatalog::BuildModelCatalogResponse(frontend_models, logical, system, wanted);
}

zolvex::Result<modelcatalog::CatalogResponse> Service::AgentModelCatalog() {
  // Outside local mode the agent gets the common catalogue with no intent to narrow it.
  if (!IsLocalMode()) return ModelCatalog(nullptr);
  ZX_ASSIGN_OR_RETURN(std::string document, ReadLocalModelConfig());
  return modelcatalog::PublicCatalogFromLocalSnapshot(document,
                                                      PluginWorkflowLookup(plugin_runtime_));
}

zolvex::Result<PricingEstimateResponse> Service::EstimateServerPricing(
    const Context& ctx, const PricingEstimateRequest& request) {
  // A held credential alone has nowhere to send the estimate to.
  if (!options_.server_pricing) return Fail("zolvex connection unavailable");
  return options_.server_pricing(ctx, request);
}

}  // namespace zolvex::app
