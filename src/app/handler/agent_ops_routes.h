// The operations interface of the local API ("/api/ops"): list and run the
// workspace's operations, register and list outside clients for the owner,
// list and approve generation orders, list and undo the canvas writes of
// outside callers. Callers are told apart by their credentials alone
// (agent_access.h); every route applies the loopback rule itself.
//
// The owner's client routes ("/api/agent-clients") manage the same
// registry from the desktop page: list, register with ready-made setup
// text, revoke.
#pragma once

#include <filesystem>
#include <functional>

#include "app/handler/services.h"
#include "system/http/router.h"

namespace zolvex::handler {

// Without the port "/ops" answers 503 "unavailable".
void RegisterAgentOpsRoutes(http::Group& api, const Services* services);

struct AgentClientRouteOptions {
  // The folder of the running program (the command-line program is
  // "cli/zolvex" in it); empty: found from /proc/self/exe.
  std::filesystem::path program_dir;
};
void RegisterAgentClientRoutes(http::Group& api,
                               std::function<bool(const http::Request&)> desktop_trust,
                               AgentClientRouteOptions options = {});

}  // namespace zolvex::handler
