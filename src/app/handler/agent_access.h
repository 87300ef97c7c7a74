// Who an agent request is, for the operations routes and the assistant
// routes after them: the caller resolution from credentials alone (the
// agent host token, a registered client's id and bearer token, the owner
// token, the trusted desktop page), the assistant's per-turn scope, and the
// two error replies of these routes. Nothing in a body or a query raises
// what a credential grants.
//
// Everything here reads the credential files, the registry and the turn
// ledger anew per request, so it is safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agentops/assistant_scope.h"
#include "agents/agentops/client_registry.h"
#include "agents/ops/registry.h"
#include "app/handler/services.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/http/handler.h"

namespace zolvex::handler {

// The data folder of the request's workspace, or empty.
std::filesystem::path CredentialDir(const http::Request& request);
// The client registry of the request's workspace.
agentops::ClientRegistry ClientRegistryFor(const http::Request& request);

// The trimmed X-Zolvex-Agent-Token is the agent host's token.
bool IsAssistantHostRequest(const http::Request& request);

// Marks the request's X-Zolvex-Owner as matched against the owner token of
// `data_dir` by the router in front of the routes: the caller's resolution
// below takes that check, made on the same request moments before, instead
// of checking the token file again. A mark for another folder counts for
// nothing.
void MarkOwnerTokenMatched(http::Request& request, const std::filesystem::path& data_dir);

struct ResolvedCaller {
  std::string label;
  ops::Caller caller;
};
// The caller the credentials show, or the refusal text (a 403).
// A named client is looked up in the workspace's client registry.
Result<ResolvedCaller> ResolveCaller(const http::Request& request);

struct AssistantRequestScope {
  std::shared_ptr<const agentops::AssistantScope> scope;  // none: no turn limits the request
  std::string turn_id;
};
// The agent host's turn scope (full access without a canvas when it names
// no turn), nothing for other callers; the refusal texts are 403s. The
// scope of a turn is the ledger's for the open turn, its pins the turn's,
// the active and the session's together; a pin must be installed in the
// skills library, a reference beyond the turn's must belong to its
// canvas's project.
Result<AssistantRequestScope> AssistantScopeForRequest(const http::Request& request,
                                                       const Services& services,
                                                       std::string_view user_id, bool host);

// The operations a caller is shown, as the list answer gives them, and the
// digest of that list: the agent host keeps the lists it has read by their
// digest, so equal lists share a digest and any change makes a new one.
boost::json::array OperationsList(const ops::Registry& registry, const ops::Caller& caller);
std::string OperationsListDigest(const boost::json::array& list);
// The digest of the list the agent host is shown for a turn in this
// permission mode, as the list route scopes it; empty without a registry.
std::string AssistantOperationsDigest(const Services& services, std::string_view mode);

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
