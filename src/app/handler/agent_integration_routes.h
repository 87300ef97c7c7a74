// One-click connection of Codex and Claude Code from the desktop page:
// POST "/agent-clients/integrations" registers a dedicated client, writes
// its token file, registers the command-line program in the tool, records
// the connection and revokes the tool's older one-click clients, rolling
// back what it made when a step fails; DELETE
// "/agent-clients/integrations/:kind" undoes a connection. The per-tool
// status object is shared with the client listing.
//
// Connects and disconnects of one kind run one at a time (a mutex per
// kind, held across the tool runs); different kinds run in parallel.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agents/agentconnect/manager.h"
#include "agents/agentops/client_registry.h"
#include "base/kernel/clock.h"
#include "system/http/router.h"

namespace zolvex::handler {

// The client registry as the integration routes use it. Failures are
// operation errors (code, reason, message); Revoke of an id that is not
// live also matches agentconnect::kErrClientNotFound.
class IntegrationClientRegistry : public agentconnect::Registry {
 public:
  // The new registration and its token, shown once.
  virtual Result<std::pair<agentconnect::ClientEntry, std::string>> RegisterClientOrigin(
      std::string_view kind, std::string_view label, std::string_view origin, std::string_view mode,
      std::string_view approval_mode) = 0;
};

// The workspace's client registry (agent_clients.json) in the shape above:
// a revocation of an id that is not live is marked with
// agentconnect::kErrClientNotFound besides its operation error.
std::shared_ptr<IntegrationClientRegistry> NewIntegrationClientRegistry(
    agentops::ClientRegistry registry);

// The command-line program beside the desktop program ("cli/zolvex") and
// whether it is usable (a non-empty regular file, not a link). In an
// installed version (R/versions/<name>/Zolvex-linux) the path goes through
// the link R/current, so it stays right after the next install or update.
struct CLIProgram {
  std::string path;
  bool usable = false;
};
// `program_dir` empty: the folder of the running program.
CLIProgram LocateCLIProgram(const std::filesystem::path& program_dir);
CLIProgram DesktopCLIProgram();

struct AgentIntegrationOptions {
  // Unset: the data folder of the request's workspace.
  std::function<std::string()> data_dir;
  // Unset: the client registry of the request's workspace.
  std::shared_ptr<IntegrationClientRegistry> registry;
  std::function<bool(const http::Request&)> desktop_trust;
  // Unset: DesktopCLIProgram.
  std::function<CLIProgram()> cli_program;
  // Unset: agentconnect::NewDefault.
  std::function<agentconnect::Manager(std::string_view data_dir)> new_manager;
  const Clock* clock = nullptr;  // unset: the real clock
};

// Registers the two routes on the API group; without a desktop trust check
// (outside the desktop program) they are not registered.
void RegisterAgentIntegrationRoutes(http::Group& api, AgentIntegrationOptions options);

// {"kind","name","detected","connected","skillInstalled","needsRetry"}.
boost::json::object IntegrationView(const agentconnect::Manager& manager,
                                    agentconnect::Registry& registry, std::string_view kind,
                                    std::string_view command, std::string_view data_dir);
// The views of "claude", then "codex".
boost::json::array IntegrationViews(const agentconnect::Manager& manager,
                                    agentconnect::Registry& registry, std::string_view command,
                                    std::string_view data_dir);

}  // namespace zolvex::handler
