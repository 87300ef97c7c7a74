// Who an agent request is, for the operations routes and the assistant
// routes after them: the caller resolution from credentials alone (the
// agent host token, a registered client's id and bearer token, the owner
// token, the trusted desktop page), the assistant's per-turn scope, and the
// two error replies of these routes. Nothing in a body or a query raises
// what a credential grants.
//
// The port is the application's; everything here reads the credential
// files and the registry anew per request, so it is safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentops/assistant_scope.h"
#include "agentops/client_registry.h"
#include "http/handler.h"
#include "kernel/context.h"
#include "kernel/error.h"
#include "ops/registry.h"

namespace zolvex::handler {

// What the turn ledger fixes for an open assistant turn.
struct AssistantTurnScope {
  std::string permission_mode;
  std::string zadavu_id;
  std::vector<std::string> asset_ids;
  std::vector<std::string> zadavu_ids;
  std::vector<std::string> task_ids;
  // The turn's, the active and the session's pins together.
  std::vector<agentops::SkillPin> skill_pins;
};

// What the operations routes ask of the application.
class AgentOpsPort {
 public:
  virtual ~AgentOpsPort() = default;
  // The registry filled with the default table, over the workspace's
  // journal and domain.
  virtual const ops::Registry& OperationRegistry() = 0;
  // Approves an outside generation order as `approver` ("owner-cli", "ui").
  virtual Result<boost::json::value> ApproveGenerationOrder(const Context& ctx,
                                                            std::string_view user_id,
                                                            std::string_view proposal_id,
                                                            std::string_view approver) = 0;
  // At most 100 orders of the user, of one canvas when not blank.
  virtual Result<boost::json::value> ListGenerationOrders(std::string_view user_id,
                                                          std::string_view zadavu_id) = 0;
  // The scope of the user's open turn; nullopt when there is none.
  virtual Result<std::optional<AssistantTurnScope>> ScopeForHost(std::string_view user_id,
                                                                 std::string_view turn_id) = 0;
  // Ok when the turn on `zadavu_id` references the asset or canvas through
  // its project.
  virtual Status ValidateAgentProjectReference(std::string_view user_id, std::string_view zadavu_id,
                                               std::string_view kind, std::string_view id) = 0;
  // The pin is among the user's installed skill versions.
  virtual bool AssistantSkillInstalled(std::string_view user_id, const agentops::SkillPin& pin) = 0;
};

// The data folder of the request's workspace, or empty.
std::filesystem::path CredentialDir(const http::Request& request);
// The client registry of the request's workspace.
agentops::ClientRegistry ClientRegistryFor(const http::Request& request);

// The trimmed X-Zolvex-Agent-Token is the agent host's token.
bool IsAssistantHostRequest(const http::Request& request);

struct ResolvedCaller {
  std::string label;
  ops::Caller caller;
};
// The caller the credentials show, or the refusal text (a 403).
Result<ResolvedCaller> ResolveCaller(const http::Request& request,
                                     const agentops::ClientRegistry& clients);

struct AssistantRequestScope {
  std::shared_ptr<const agentops::AssistantScope> scope;  // none: no turn limits the request
  std::string turn_id;
};
// The agent host's turn scope (full access without a canvas when it names
// no turn), nothing for other callers; the refusal texts are 403s.
Result<AssistantRequestScope> AssistantScopeForRequest(const http::Request& request,
                                                       AgentOpsPort& port, std::string_view user_id,
                                                       bool host);

// A fixed refusal {"code": status, "reason", "msg"}, without "data".
void WriteAgentRefusal(http::ResponseWriter& writer, int status, std::string_view reason,
                       std::string_view message);
// An operation error as {"code": status, "reason", "msg"} (and "details",
// the error's or null, when `with_details`).
void FailAgentOps(http::Request& request, http::ResponseWriter& writer, const Error& error,
                  bool with_details = false);
// A turn ledger refusal (404 "turn_not_found", else 409), an operation
// error through FailAgentOps, anything else through FailService.
void FailAssistantProposal(http::Request& request, http::ResponseWriter& writer,
                           const Error& error);

}  // namespace zolvex::handler
