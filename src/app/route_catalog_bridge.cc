#include <chrono>
#include <memory>
#include <mutex>

#include "app/plugin_bridges.h"
#include "app/service.h"
#include "generation/managed/managed_credentials.h"
#include "generation/protocols/channel_catalog_fetch.h"
#include "generation/protocols/protocol_transport_binding.h"
#include "kernel/text.h"
#include "modelcatalog/catalogues/channel_catalog.h"
#include "modelcatalog/catalogues/local_channel.h"
#include "modelcatalog/catalogues/public_catalog.h"
#include "modelcatalog/catalogues/system_catalog.h"
#include "modelcatalog/routing/route_catalog.h"
#include "modelcatalog/routing/route_selection.h"

namespace zolvex::app {
namespace {

constexpr Duration kDefaultRouteCatalogTTL = std::chrono::seconds(30);
constexpr Duration kDefaultRouteCatalogMaxStale = std::chrono::seconds(300);
// An invalidation must not hold its caller long when the shared
// coordinator is slow; the local cache is cleared either way.
constexpr std::chrono::seconds kRouteCatalogBumpTimeout(2);

Duration OrDefault(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

// A model list asked for a configured channel by its id and without a key
// (the settings page holds only the masked form) uses the key stored for
// that channel, and only while the address asked for keeps the stored
// scheme, host and port: a stored key never travels to another origin.
void UseStoredChannelKey(generation::ChannelModelsRequest& r, const Result<std::string>& config) {
  if (!Trim(r.api_key).empty() || Trim(r.channel_id).empty() || !Trim(r.credential_ref).empty()) {
    return;
  }
  if (!config) return;
  auto channel = modelcatalog::LocalChannelConfig(*config, Trim(r.channel_id));
  if (!channel || !*channel) return;
  const boost::json::value* base = (*channel)->if_contains("baseUrl");
  const boost::json::value* key = (*channel)->if_contains("apiKey");
  if (base == nullptr || !base->is_string() || key == nullptr || !key->is_string()) return;
  if (!generation::SameCredentialOrigin(std::string_view(base->get_string()), r.base_url)) return;
  r.api_key = std::string(key->get_string());
}

}  // namespace

modelcatalog::Router& Service::EnsureRouter() {
  std::lock_guard lock(router_mu_);
  if (!router_) {
    std::shared_ptr<const modelcatalog::CatalogLoader> loader;
    if (options_.repo) loader = std::make_shared<modelcatalog::RepoCatalogLoader>(*options_.repo);
    modelcatalog::RouterOptions router_options;
    router_options.ttl = OrDefault(options_.route_catalog_ttl, kDefaultRouteCatalogTTL);
    router_options.max_stale =
        OrDefault(options_.route_catalog_max_stale, kDefaultRouteCatalogMaxStale);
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
  Status bumped = options_.bump_route_catalog_version
                      ? options_.bump_route_catalog_version(bump_ctx)
                      : coordinator_->BumpRouteCatalogVersion(bump_ctx);
  if (!bumped) {
    WriteLog("logical model route catalog distributed invalidation failed: " +
             bumped.error().Text());
  }
  route_version_cache_.ClearAndCount();
}

zolvex::Result<std::vector<modelcatalog::ChannelModelCatalogItem>>
Service::FetchChannelModelCatalog(const Context& ctx, std::string_view user_id,
                                  generation::ChannelModelsRequest request) {
  generation::ChannelCatalogPorts ports;
  // No managed account is connected in this build: the managed channel
  // lists its models with the key its own configuration keeps.
  ports.resolve = [this](const Context&, generation::ChannelModelsRequest& r) -> Status {
    ZX_RETURN_IF_ERROR(generation::ResolveChannelModelsRequest(
        &r, nullptr, [this] { return ReadLocalModelConfig(); }));
    UseStoredChannelKey(r, ReadLocalModelConfig());
    return Ok();
  };
  ports.fetch =
      generation::ChannelCatalogBytesFetcher(generation::ProviderCatalogSender(), nullptr);
  // Discovery plug-ins and module providers come with the plug-in runtime;
  // until then no extra items are offered.
  return generation::FetchChannelModelCatalog(ctx, user_id, ports, std::move(request));
}

zolvex::Result<modelcatalog::CatalogResponse> Service::ModelCatalog(
    const modelcatalog::ModelRequestIntent* intent) {
  ZX_ASSIGN_OR_RETURN(bool frontend_models, PlatformDomain().FeatureEnabled("frontendModels"));
  std::optional<modelcatalog::ModelRequestIntent> wanted;
  if (intent != nullptr) wanted = *intent;
  modelcatalog::LogicalModelLoader logical =
      [this](const std::optional<modelcatalog::ModelRequestIntent>& i) {
        return EnsureRouter().PublicLogicalModels(i ? &*i : nullptr);
      };
  modelcatalog::SystemChannelLoader system =
      [this](const std::optional<modelcatalog::ModelRequestIntent>& i)
      -> zolvex::Result<std::vector<modelcatalog::PublicChannelCatalog>> {
    if (!options_.repo) return Fail(WorkspaceNotInitialized());
    return modelcatalog::PublicSystemChannelCatalogFromRepo(*options_.repo, i);
  };
  return modelcatalog::BuildModelCatalogResponse(frontend_models, logical, system, wanted);
}

zolvex::Result<modelcatalog::CatalogResponse> Service::AgentModelCatalog() {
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
