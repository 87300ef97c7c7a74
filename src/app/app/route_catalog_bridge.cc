#include "app/app/application.h"
#include "app/app/workspace_plugins.h"
#include "providers/modelcatalog/routing/logical_model_routes.h"

namespace zolvex::app {

zolvex::Result<PricingEstimateResponse> Application::EstimateServerPricing(
    const Context& ctx, const PricingEstimateRequest& request) {
  // A held credential alone has nowhere to send the estimate to.
  if (!options_.server_pricing) return Fail("zolvex connection unavailable");
  return options_.server_pricing(ctx, request);
}

}  // namespace zolvex::app
