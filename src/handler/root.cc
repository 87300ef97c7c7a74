/*
 * Builds the local API's route tree: RegisterLocalApi installs the middleware, registers one group
 * of routes after another on the same http::Group, and ends with catch-all handlers that answer
 * 503. One service object backs most groups, either directly or through narrower ports found by
 * dynamic_cast, and a port set in the options takes precedence. The handlers written here keep raw
 * pointers, so the service must outlive the group they are registered on.
 */
#include "handler/root.h"

#include <boost/json.hpp>

#include "handler/appearance_routes.h"
#include "handler/channel_model_routes.h"
#include "handler/custom_relay.h"
#include "handler/prompt_routes.h"
#include "handler/resource_derive_routes.h"
#include "handler/resource_routes.h"
#include "handler/user_data_routes.h"
#include "handler/workspace_routes.h"
#include "handler/zadavu_document_routes.h"
#include "http/envelope.h"
#include "outbound/client.h"

namespace zolvex::handler {
namespace {

// The groups that their own services will bring, with the message their
// paths answer meanwhile.
struct LaterGroup {
  const char* path;
  const char* message;
};
// Each path is a prefix handed to AnyBelow. A prefix may also have real routes registered by
// RegisterLocalApi, so an entry here does not mean that the whole group is unavailable.
constexpr LaterGroup kLaterGroups[] = {
    {"/creation-runs", kUnavailableMessage},
    {"/creation-conversations", "创作对话存储不可用"},
    {"/media-upscale", kUnavailableMessage},
    {"/video-subtitle-erase", kUnavailableMessage},
    {"/tasks", kUnavailableMessage},
    {"/timeline", kUnavailableMessage},
    {"/depth-captures", kUnavailableMessage},
    {"/skills", kUnavailableMessage},
    {"/zadavu-folders", kUnavailableMessage},
    {"/zadavu-projects", kUnavailableMessage},
    {"/zadavu-workflow-operations", kUnavailableMessage},
    {"/zadavu-workflows", kUnavailableMessage},
    {"/zadavu-workflow-runs", kUnavailableMessage},
    {"/assets", kUnavailableMessage},
    {"/asset-folders", kUnavailableMessage},
    {"/settings/prompt-templates", kUnavailableMessage},
    {"/resources", kUnavailableMessage},
    {"/user-data", kUnavailableMessage},
    {"/ops", kUnavailableMessage},
    {"/assistant", kUnavailableMessage},
    {"/agent-clients", kUnavailableMessage},
    {"/plugins", kUnavailableMessage},
    {"/style-profiles", kUnavailableMessage},
    {"/projects", kUnavailableMessage},
    {"/project-folders", kUnavailableMessage},
    {"/voice-profiles", kUnavailableMessage},
};

void RegisterLaterGroups(http::Group& api) {
  for (const auto& g : kLaterGroups) {
    // The closure owns its copy of the text, because it runs on requests long after this loop has
    // ended.
    std::string message = g.message;
    api.AnyBelow(g.path, [message](http::Request& r, http::ResponseWriter& w) {
      http::WriteFailure(r, w, 503, 503, "unavailable", message);
    });
  }
}

}  // namespace

void RegisterOpenAPIRoutes(http::Group& api) {
  api.Get("/openapi.yaml", [](http::Request&, http::ResponseWriter& w) {
    // The content type has to be set before WriteHeader, which sends the status and headers ahead
    // of the document.
    w.Header().Set("Content-Type", "application/yaml; charset=utf-8");
    w.WriteHeader(200);
    w.Write(OpenAPIDocument());
  });
}

// Registers the route even when `gates` is null, so the path then answers 503 instead of being
// unknown. The pointer is captured as it is and is used on each request.
void RegisterDesktopFeatureAvailabilityRoutes(http::Group& api, FeatureGates* gates) {
  api.Get("/features", [gates](http::Request& r, http::ResponseWriter& w) {
    if (gates == nullptr) {
      http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
      return;
    }
    // The user is resolved only to turn away requests without a valid one; the value itself is not
    // used in the answer. Keep this ahead of the lookup, so that a failed user check ends the
    // request before the feature list is read.
    auto user = CurrentUser(r, *gates);
    if (!user) return http::FailService(r, w, user.error());
    auto features = gates->FeatureAvailability();
    if (!features) return http::FailService(r, w, features.error());
    boost::json::object data;
    data["features"] = boost::json::value_from(*features);
    http::Ok(r, w, data);
  });
}

void RegisterLocalApi(http::Group& api, ZadavuAPIService* service, const RuntimeDependencies& deps,
                      RootOptions options) {
  // A shared copy lets the middleware keep the dependencies without relying on the caller's `deps`
  // reference after this function returns.
  auto shared = std::make_shared<const RuntimeDependencies>(deps);
  api.Use(RuntimeDependenciesMiddleware(shared));
  api.Use(SupportTracingMiddleware(service));
  // Refers to the caller's network or the default one, not to `options`, which is a by-value
  // parameter and is gone when registration ends.
  const outbound::Network& network =
      options.network != nullptr ? *options.network : outbound::Network::Default();

  RegisterOpenAPIRoutes(api);
  RegisterWorkspaceRoutes(api, service);
  RegisterDesktopAppearanceRoutes(api, service);
  RegisterDesktopFeatureAvailabilityRoutes(api, service);
  RegisterChannelModelRoutes(api, service);
  RegisterCustomRelayRoutes(api, service, network);
  RegisterDiagnosticsRoutes(api, service);
  // The content groups whose port the service offers; the rest of their
  // paths answer "unavailable" below.
  auto* user_data = options.user_data != nullptr ? options.user_data
                                                 : dynamic_cast<UserDataRouteService*>(service);
  // `user_data` may be null here: the cast yields nullptr when the service is null or does not
  // implement the port. The null is passed on to the registration function, and the same pointer
  // serves the asset library routes further down.
  RegisterZadavuLibraryRoutes(api, user_data);
  auto* prompt_routes =
      options.prompts != nullptr ? options.prompts : dynamic_cast<PromptRouteService*>(service);
  RegisterPromptTemplateRoutes(api, prompt_routes);
  RegisterZadavuDocumentRoutes(api, options.documents != nullptr
                                        ? options.documents
                                        : dynamic_cast<ZadavuDocumentRouteService*>(service));
  auto* resources = options.resources != nullptr ? options.resources
                                                 : dynamic_cast<ResourceRouteService*>(service);
  RegisterChunkedUploadRoutes(api, options.uploads != nullptr
                                       ? options.uploads
                                       : dynamic_cast<ChunkedUploadService*>(service));
  RegisterResourceDeriveRoutes(api, resources);
  RegisterResourceRoutes(api, resources);
  RegisterResourceAssetRoutes(api, resources);
  RegisterResourceFileRoute(api, resources);
  RegisterAssetLibraryRoutes(api, user_data);
  RegisterStyleProfileRoutes(api, prompt_routes);
  // Comes last, after the groups whose prefixes it partly shares.
  RegisterLaterGroups(api);
}

}  // namespace zolvex::handler
