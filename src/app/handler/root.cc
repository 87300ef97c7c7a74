/*
 * Wires the local API together at startup: two middlewares go on the group first, then the route
 * groups register one after another, and last comes a 503 fallback for groups whose service is
 * absent. A null services pointer is handled throughout, so the tree can be built without a
 * workspace; single services are then handed on as null. Handlers run later, per request, and the
 * features route looks at its captured services pointer only then. One UI session store is shared
 * by the session routes and the agent proxy routes.
 */
#include "app/handler/root.h"

#include <boost/json.hpp>

#include "app/handler/account_connection_routes.h"
#include "app/handler/agent_ops_routes.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/appearance_routes.h"
#include "app/handler/canvas_document_routes.h"
#include "app/handler/channel_model_routes.h"
#include "app/handler/creation_conversation_routes.h"
#include "app/handler/creation_routes.h"
#include "app/handler/custom_relay.h"
#include "app/handler/node_type_routes.h"
#include "app/handler/plugin_routes.h"
#include "app/handler/project_routes.h"
#include "app/handler/prompt_routes.h"
#include "app/handler/resource_derive_routes.h"
#include "app/handler/resource_routes.h"
#include "app/handler/settings_model_config_routes.h"
#include "app/handler/skill_routes.h"
#include "app/handler/task_routes.h"
#include "app/handler/text_replay_routes.h"
#include "app/handler/ui_sessions.h"
#include "app/handler/user_data_routes.h"
#include "app/handler/workspace_routes.h"
#include "system/http/envelope.h"
#include "system/outbound/client.h"

namespace zolvex::handler {
namespace {

// Puts one handler on everything below `path`, whatever the method. The handler captures nothing,
// so it depends on neither the services nor the lifetime of `path`.
void RegisterUnavailable(http::Group& api, const char* path) {
  api.AnyBelow(path, [](http::Request& r, http::ResponseWriter& w) {
    http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
  });
}

// The groups whose routes are registered only with their service: in a
// program without it, every path below them answers "unavailable". Every
// other group registers its paths always (each answering "unavailable"
// itself while its service is missing), so an unknown path below a group
// answers 404 like any unknown path.
void RegisterUnbuiltGroups(http::Group& api, const Services* services) {
  // Each flag tests `services` before the member, so with null services all four are false and
  // every path in the table gets the fallback. They are taken once, at registration: a service set
  // later doesn't lift the fallback.
  const bool canvas = services != nullptr && services->canvas != nullptr;
  const bool prompts = services != nullptr && services->prompts != nullptr;
  const bool assets = services != nullptr && services->assets != nullptr;
  const bool projects = services != nullptr && services->projects != nullptr;
  struct Group {
    const char* path;
    bool built;
  };
  // Pairs each path with the service its routes depend on, which the path's name doesn't always
  // suggest: "/assets" and "/user-data" hang on canvas, while the assets service stands behind
  // "/resources". If only assets is null, "/resources" alone answers 503; if only projects is
  // null, the three paths of projects, project folders and voice profiles do. A new group that
  // registers nothing without its service needs a row here, or its paths answer 404.
  const Group groups[] = {
      {"/zadavu-folders", canvas},   {"/zadavu-projects", canvas},
      {"/assets", canvas},           {"/asset-folders", canvas},
      {"/user-data", canvas},        {"/settings/prompt-templates", prompts},
      {"/style-profiles", prompts},  {"/resources", assets},
      {"/projects", projects},       {"/project-folders", projects},
      {"/voice-profiles", projects},
  };
  // Built groups are skipped, so the catch-all is never laid over paths that have real routes.
  for (const Group& g : groups) {
    if (!g.built) RegisterUnavailable(api, g.path);
  }
}

}  // namespace

// Has the handler signature, so it can be registered as a route directly or called from within
// one. It writes the same status, code and message as the fallback above, so a client can't tell a
// missing group from a missing service.
void Unavailable(http::Request& r, http::ResponseWriter& w) {
  http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
}

// Takes no services and checks no user, so the description is served even when the workspace is
// absent. The body is the raw YAML, not the JSON envelope used by the other answers here.
void RegisterOpenAPIRoutes(http::Group& api) {
  api.Get("/openapi.yaml", [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/yaml; charset=utf-8");
    w.WriteHeader(200);
    w.Write(OpenAPIDocument());
  });
}

// Registered even without services: the check sits inside the handler, so the path then answers
// 503 rather than 404. The lambda keeps the raw pointer, which is why the services must outlive
// the router.
void RegisterDesktopFeatureAvailabilityRoutes(http::Group& api, const Services* services) {
  api.Get("/features", [services](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr || services->scope == nullptr) {
      http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
      return;
    }
    // ActingUser gets the writer as well as the request; when it yields no user the handler stops
    // without writing an answer of its own. The user only gates the route, as the feature list
    // isn't filtered by it.
    auto user = ActingUser(r, w, *services);
    if (!user) return;
    auto features = services->scope->FeatureAvailability();
    if (!features) return http::FailService(r, w, features.error());
    boost::json::object data;
    data["features"] = boost::json::value_from(*features);
    http::Ok(r, w, data);
  });
}

// `options` is taken by value, but its network is only a pointer whose target is passed on by
// reference to the custom relay routes.
void RegisterLocalApi(http::Group& api, const Services* services, RootOptions options) {
  api.Use(ServicesMiddleware(services));
  api.Use(SupportTracingMiddleware(services));
  const outbound::Network& network =
      options.network != nullptr ? *options.network : outbound::Network::Default();

  RegisterOpenAPIRoutes(api);
  RegisterWorkspaceRoutes(api, services);
  RegisterSettingsModelConfigRoutes(api, services);
  RegisterDesktopAppearanceRoutes(api, services);
  RegisterDesktopFeatureAvailabilityRoutes(api, services);
  RegisterChannelModelRoutes(api, services);
  RegisterCustomRelayRoutes(api, services, network);
  RegisterDiagnosticsRoutes(api, services);
  // The content groups; without their service their paths answer
  // "unavailable" below.
  RegisterZadavuLibraryRoutes(api, services);
  RegisterPromptTemplateRoutes(api, services);
  RegisterCanvasDocumentRoutes(api, services);
  RegisterNodeTypeRoutes(api);
  RegisterChunkedUploadRoutes(api, services);
  RegisterResourceDeriveRoutes(api, services);
  RegisterResourceRoutes(api, services);
  RegisterResourceAssetRoutes(api, services);
  RegisterResourceFileRoute(api, services);
  RegisterAssetLibraryRoutes(api, services);
  RegisterZadavuWorkflowRoutes(api, services);
  RegisterStyleProfileRoutes(api, services);
  RegisterProjectRoutes(api, services);
  RegisterTaskRoutes(api, services);
  RegisterTaskTextReplayRoutes(api, services);
  // Here and below, a single service is picked out with a null check on `services`, so a missing
  // workspace and a missing service both reach the group as a null pointer.
  RegisterCreationConversationRoutes(api, services, services ? services->conversations : nullptr);
  RegisterCreationRoutes(api, services, services ? services->creation_runs : nullptr);
  RegisterZolvexConnectionRoutes(api);
  RegisterAgentOpsRoutes(api, services);
  RegisterAgentClientRoutes(api, services ? services->desktop_trust : nullptr,
                            {.program_dir = options.program_dir});
  // Settled before either user of it registers: the session routes and the proxy routes must hold
  // the same store, or a session opened through one would be unknown to the other.
  auto ui_sessions = options.ui_sessions;
  if (!ui_sessions) {
    // The clock is dereferenced unchecked, so non-null services must carry one whenever the caller
    // supplies no store. Without services the store runs on the real clock.
    ui_sessions =
        std::make_shared<UISessionStore>(services != nullptr ? *services->clock : RealClock());
  }
  RegisterAgentUISessionRoutes(api, services, services ? services->desktop_trust : nullptr,
                               ui_sessions);
  RegisterPluginRoutes(api, services, services ? services->plugin_center : nullptr,
                       services ? services->eagle : nullptr);
  RegisterDesktopSkillRoutes(api, services, services ? services->skills : nullptr,
                             services ? services->skill_publishing : nullptr);
  // Stays default-constructed without services; the lifecycle and proxy routes both receive this
  // same value.
  AssistantHostSource assistant_host;
  if (services != nullptr) assistant_host = {services->assistant_host, services->api_base_url};
  RegisterAgentHostLifecycleRoutes(api, assistant_host);
  RegisterAgentProxyRoutes(api, services, ui_sessions, assistant_host,
                           {.forward_timeout = options.assistant_forward_timeout});
  RegisterUnbuiltGroups(api, services);
}

}  // namespace zolvex::handler
