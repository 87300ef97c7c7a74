// The conversation routes of the built-in assistant. Cancel stops the
// canvas's (or the session's) running skill scripts and continuations and
// tells the agent host. The chat relay and the steer of a running turn
// are not offered yet and answer 503 "unavailable".
#include <boost/json.hpp>

#include "assistantturns/ledger.h"
#include "handler/agent_proxy_routes.h"
#include "http/envelope.h"
#include "kernel/json.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// 1 to 128 characters of letters, digits, "_", "-" and those of `extra`.
bool IsRequestWord(std::string_view text, std::string_view extra) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || extra.find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

}  // namespace

void RegisterAssistantChatRoutes(http::Group& api, Frame frame) {
  api.Post("/assistant/cancel", [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, true)) return;
    AssistantPort* port = frame->Port();
    if (port == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    auto body = ReadAssistantBodyLimit(r, w);
    if (!body) return;
    std::string zadavu;
    if (!BodyTextField(body->object, "zadavuId", &zadavu)) {
      return http::Fail(r, w, 400, "请求体不是合法 JSON");
    }
    if (!frame->RequireWorkspaceZadavu(r, w, zadavu)) return;
    bj::object payload{{"zadavuId", zadavu}};
    const bj::value* session_value = body->object.if_contains("sessionId");
    const bj::value* request_value = body->object.if_contains("requestId");
    std::string session;
    if (session_value != nullptr || request_value != nullptr) {
      const bool valid = session_value != nullptr && request_value != nullptr &&
                         session_value->is_string() && request_value->is_string() &&
                         IsRequestWord(session_value->get_string(), ":") &&
                         IsRequestWord(request_value->get_string(), "");
      if (!valid) return http::Fail(r, w, 400, "sessionId 与 requestId 无效");
      session = std::string(session_value->get_string());
      payload["sessionId"] = session;
      payload["requestId"] = request_value->get_string();
    }
    port->CancelScriptRuns(zadavu, session, "");
    if (auto cancelled =
            port->AssistantTurns().CancelContinuations(AgentUserID(r), zadavu, session, false);
        !cancelled) {
      return http::FailService(r, w, cancelled.error());
    }
    frame->ForwardToAgentHost(r, w, "POST", "/cancel", WriteJson(payload));
  });
}

}  // namespace zolvex::handler
