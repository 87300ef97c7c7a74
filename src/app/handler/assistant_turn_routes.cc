// The page's actions on an assistant turn (undo, the run check of a
// generation proposal, the production confirmation) and the generation
// orders: listed for the page, approved only by the owner or the page,
// never with an agent's own credentials.
#include <boost/json.hpp>

#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/production.h"
#include "agents/ops/generation_orders.h"
#include "agents/skills/service.h"
#include "app/handler/agent_access.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Lets the page act on a turn's proposals and lists or approves generation orders. Handlers run a
// chain of checks, each of which ends the request when it fails, and then make one call into the
// ledger, the production port or the order list. The two routes that commit to production refuse
// agent credentials first, before the general caller check. Proposal ids from the path must be 1
// to 80 letters, digits, "_" or "-" before they are handed on.
bool ValidProposalID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

// An outside client's header or the host token: neither may approve.
bool RefuseAgentCredentials(const http::Request& r, http::ResponseWriter& w) {
  // True means that the refusal is already written and the handler must return without answering
  // again. A header of blanks alone counts as absent.
  if (Trim(r.Header("X-Zolvex-Client")).empty() && !IsAssistantHostRequest(r)) return false;
  WriteAgentRefusal(w, 403, "agent_token_cannot_approve",
                    "Agent 自身的凭据不能批准生成单，请使用工作区 owner 凭据或在 Zolvex 界面确认");
  return true;
}

// The canvas id of a {"zadavuId"} body; nullopt once the refusal is
// written.
std::optional<std::string> ReadCanvasBody(http::Request& r, http::ResponseWriter& w) {
  // Whichever step fails, the answer is written by the time nullopt comes back, so callers just
  // return. The id is only read here; whether the canvas belongs to the workspace is for the
  // caller to check.
  auto body = ReadAssistantBodyLimit(r, w);
  if (!body) return std::nullopt;
  std::string zadavu;
  if (!BodyTextField(body->object, "zadavuId", &zadavu)) {
    http::Fail(r, w, 400, "请求体不是合法 JSON");
    return std::nullopt;
  }
  return zadavu;
}

// Missing, null and an empty list all pass; one entry that is no text, as in ["a", 3], fails the
// list.
bool IsTextList(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const bj::value& e : v->get_array()) {
    if (!e.is_string()) return false;
  }
  return true;
}

// The fields of a production confirmation have their kinds.
bool ValidConfirmation(const bj::object& o) {
  // Only the verdict of BodyTextField matters here, and the text is thrown away. This function
  // checks shapes alone; ProductionConfirmationFromJson reads the values later and can still
  // refuse them.
  std::string ignored;
  for (std::string_view key : {"zadavuId", "proposalId", "kind"}) {
    if (!BodyTextField(o, key, &ignored)) return false;
  }
  if (!IsTextList(o, "nodeIds")) return false;
  // The targets need only be objects at this point; their members are not looked at.
  if (const bj::value* t = o.if_contains("targets"); t != nullptr && !t->is_null()) {
    if (!t->is_array()) return false;
    for (const bj::value& e : t->get_array()) {
      if (!e.is_object()) return false;
    }
  }
  const bj::value* plan = o.if_contains("continuePlan");
  return plan == nullptr || plan->is_null() || plan->is_bool();
}

void TurnRoutesUnavailable(http::Request& r, http::ResponseWriter& w) {
  http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
}

}  // namespace

void RegisterAssistantTurnRoutes(http::Group& api, Frame frame) {
  api.Post("/assistant/turns/:turnId/undo", [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, true)) return;
    auto zadavu = ReadCanvasBody(r, w);
    if (!zadavu || !frame->RequireWorkspaceZadavu(r, w, *zadavu)) return;
    const Services* port = frame->Assistant();
    if (port == nullptr) return TurnRoutesUnavailable(r, w);
    const std::string turn = r.Param("turnId");
    // The undo comes first and the script runs of the turn are cancelled only once it has
    // succeeded, so a refused undo leaves a running script alone. A workspace without a skills
    // library can still undo.
    auto revision = port->turns->Undo(AgentUserID(r), *zadavu, turn);
    if (!revision) return FailTurnLedger(r, w, revision.error());
    if (port->skills != nullptr) port->skills->CancelScriptRuns(*zadavu, "", turn);
    http::Ok(r, w, bj::object{{"revision", *revision}});
  });

  api.Post("/assistant/turns/:turnId/proposals/:proposalId/run",
           [frame](http::Request& r, http::ResponseWriter& w) {
             // This route starts nothing: it only asks the ledger whether the turn's proposal may
             // run. It therefore does not refuse agent credentials the way the production route
             // below does.
             if (!frame->RequireAssistantCaller(r, w, true)) return;
             auto zadavu = ReadCanvasBody(r, w);
             if (!zadavu) return;
             if (!ValidProposalID(r.Param("proposalId"))) {
               return http::Fail(r, w, 400, "生成建议标识无效");
             }
             if (!frame->RequireWorkspaceZadavu(r, w, *zadavu)) return;
             const Services* port = frame->Assistant();
             if (port == nullptr) return TurnRoutesUnavailable(r, w);
             if (auto runnable =
                     port->turns->CheckProposalRunnable(AgentUserID(r), *zadavu, r.Param("turnId"));
                 !runnable) {
               // A turn that may not run is answered as the ledger's error, so "runnable" is never
               // sent as false.
               return FailTurnLedger(r, w, runnable.error());
             }
             http::Ok(r, w, bj::object{{"runnable", true}});
           });

  api.Post("/assistant/turns/:turnId/proposals/:proposalId/production",
           [frame](http::Request& r, http::ResponseWriter& w) {
             if (RefuseAgentCredentials(r, w)) return;
             if (!frame->RequireAssistantCaller(r, w, true)) return;
             // A confirmation has a body limit of its own, since it can carry lists of nodes and
             // targets.
             auto body = ReadAssistantBodyLimit(r, w, kAssistantProductionBodyLimit);
             if (!body) return;
             if (!ValidConfirmation(body->object)) {
               return http::Fail(r, w, 400, "请求体不是合法 JSON");
             }
             std::string zadavu;
             // The result can be ignored because ValidConfirmation has just made the same call on
             // the same member and passed it.
             BodyTextField(body->object, "zadavuId", &zadavu);
             if (!frame->RequireWorkspaceZadavu(r, w, zadavu)) return;
             const std::string proposal = r.Param("proposalId");
             if (!ValidProposalID(proposal)) return http::Fail(r, w, 400, "生成建议标识无效");
             const assistantturns::ProductionPort* production = frame->services()->production;
             // The assistant services are only tested for presence; the work itself goes through
             // the production port, and both must be there.
             if (frame->Assistant() == nullptr || production == nullptr) {
               return TurnRoutesUnavailable(r, w);
             }
             // The proposal id of the path is handed over next to the body, which may name a
             // proposalId as well.
             auto confirmation =
                 assistantturns::ProductionConfirmationFromJson(body->object, proposal);
             if (!confirmation) return FailAssistantProposal(r, w, confirmation.error());
             // Both production calls in this file pass "ui", and both are reached only after
             // RefuseAgentCredentials has let the request through. A route open to agents should
             // not reuse that label.
             auto result = production->ConfirmAssistantProduction(AgentUserID(r), r.Param("turnId"),
                                                                  *confirmation, "ui");
             if (!result) return FailAssistantProposal(r, w, result.error());
             http::Ok(r, w, std::move(*result));
           });

  api.Get("/assistant/generation-orders", [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, false)) return;
    // The canvas is optional here. A missing or blank id skips the workspace check and goes to the
    // listing as an empty text; a given one must pass the check first.
    const std::string zadavu = Trim(r.Query("zadavuId").value_or(""));
    if (!zadavu.empty() && !frame->RequireWorkspaceZadavu(r, w, zadavu)) return;
    const repository::Repository* repo = frame->services()->repo;
    if (repo == nullptr) return TurnRoutesUnavailable(r, w);
    auto orders = ops::ListGenerationOrdersInDB(*repo, AgentUserID(r), zadavu);
    if (!orders) return FailAssistantProposal(r, w, orders.error());
    // Starts as an empty array, so without orders the page gets "orders": [] and not null.
    bj::array list;
    for (const ops::GenerationOrder& order : *orders)
      list.push_back(ops::GenerationOrderToJson(order));
    http::Ok(r, w, bj::object{{"orders", std::move(list)}});
  });

  api.Post("/assistant/generation-orders/:proposalId/approve",
           [frame](http::Request& r, http::ResponseWriter& w) {
             if (RefuseAgentCredentials(r, w)) return;
             if (!frame->RequireAssistantCaller(r, w, true)) return;
             // No body is read and no canvas is checked on this route: the user id and the
             // proposal id are all that the approval gets to find the order and decide whether
             // this user may approve it.
             const std::string proposal = r.Param("proposalId");
             if (!ValidProposalID(proposal)) return http::Fail(r, w, 400, "生成单标识无效");
             const assistantturns::ProductionPort* production = frame->services()->production;
             if (production == nullptr) return TurnRoutesUnavailable(r, w);
             auto result = production->ApproveGenerationOrder(AgentUserID(r), proposal, "ui");
             if (!result) return FailAssistantProposal(r, w, result.error());
             http::Ok(r, w, std::move(*result));
           });
}

}  // namespace zolvex::handler
