// The route tree root of the local API. The composition root opens the
// group "/api" and calls RegisterLocalApi once, before serving, with the
// workspace's services (nullptr when there are none), the composition
// root's ready-made collaborators among them. The root adds the services
// and support trace middleware
// to the group and registers the route groups in their fixed order, each
// with the services it calls. Groups whose service is not part of this
// program yet answer 503 "unavailable" below their paths and stay out of
// the business catalogue.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/handler/ports.h"
#include "app/handler/request_context.h"
#include "app/handler/services.h"
#include "system/http/router.h"

namespace zolvex::outbound {
class Network;
}

namespace zolvex::handler {

class UISessionStore;

struct RootOptions {
  // The network of the custom relay; the process default when null.
  const outbound::Network* network = nullptr;
  // The built-in interface's sessions; a store on the services' clock when
  // null.
  std::shared_ptr<UISessionStore> ui_sessions;
  // The folder holding "cli/zolvex"; the running program's when empty.
  std::filesystem::path program_dir;
  // The limit of one call the assistant routes forward to the agent host.
  std::chrono::milliseconds assistant_forward_timeout{std::chrono::seconds(30)};
};

// `services` outlives the router.
void RegisterLocalApi(http::Group& api, const Services* services, RootOptions options = {});

// GET "/openapi.yaml": the embedded description of the API.
void RegisterOpenAPIRoutes(http::Group& api);
// GET "/features".
void RegisterDesktopFeatureAvailabilityRoutes(http::Group& api, const Services* services);

// The embedded OpenAPI document.
std::string_view OpenAPIDocument();

inline constexpr char kUnavailableMessage[] = "服务暂时不可用，请稍后重试";

// The 503 "unavailable" answer of a route whose service is not running.
void Unavailable(http::Request& r, http::ResponseWriter& w);

}  // namespace zolvex::handler
