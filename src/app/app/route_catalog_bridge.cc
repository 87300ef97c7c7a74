#include "app/app/plugin_bridges.h"
#include "app/app/service.h"
#include "providers/modelcatalog/routing/logical_model_routes.h"

namespace zolvex::app {

void Service::BuildLogicalModels() {
  modelcatalog::LogicalModelRoutes::Deps deps;
  deps.repo = options_.repo;
  deps.clock = clock_;
  deps.ttl = options_.route_catalog_ttl;
  deps.max_stale = options_.route_catalog_max_stale;
  deps.bump_version = options_.bump_route_catalog_version;
  if (!deps.bump_version) {
    deps.bump_version = [coordinator = coordinator_](const Context& ctx) {
      return coordinator->BumpRouteCatalogVersion(ctx);
    };
  }
  deps.frontend_models = [this] { return PlatformDomain().FeatureEnabled("frontendModels"); };
  if (IsLocalMode()) deps.local_model_config = [this] { return ReadLocalModelConfig(); };
  deps.workflow = PluginWorkflowLookup(plugin_runtime_);
  deps.log = options_.log.WithComponent("app");
  logical_models_ = std::make_unique<modelcatalog::LogicalModelRoutes>(std::move(deps));
}

zolvex::Result<PricingEstimateResponse> Service::EstimateServerPricing(
    const Context& ctx, const PricingEstimateRequest& request) {
  // A held credential alone has nowhere to send the estimate to.
  if (!options_.server_pricing) return Fail("zolvex connection unavailable");
  return options_.server_pricing(ctx, request);
}

}  // namespace zolvex::app
