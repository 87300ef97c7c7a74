// Short-lived sessions of the built-in interface: the desktop page (or a
// holder of the owner token) exchanges its credentials for a token of 48
// hexadecimal characters that the assistant routes accept in
// X-Zolvex-Ui-Session for 30 minutes. Sessions live only in memory, are
// never extended and are pruned when a new one is issued.
//
// The store serialises on one mutex; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agentops/client_registry.h"
#include "app/handler/services.h"
#include "base/kernel/clock.h"
#include "system/http/router.h"

namespace zolvex::handler {

struct UISession {
  std::string token;
  std::string user_id;
  TimePoint expires_at{};
};

class UISessionStore {
 public:
  explicit UISessionStore(const Clock& clock = RealClock(),
                          Duration lifetime = std::chrono::minutes(30))
      : clock_(&clock), lifetime_(lifetime) {}

  // A new session for the user; its token is empty when the random source
  // fails (nothing is stored then).
  UISession Issue(std::string_view user_id);
  // The session of the token while it has not expired and belongs to the
  // user; a blank token is refused without looking.
  std::optional<UISession> Verify(std::string_view token, std::string_view user_id) const;

 private:
  const Clock* clock_;
  Duration lifetime_;
  mutable std::mutex mu_;
  std::map<std::string, UISession, std::less<>> sessions_;
};

struct AgentCapability {
  bool read_only = true;
  std::string identity;  // the caller's label, "ui-session", or ""
  bool admitted = false;
  std::string refusal;
};
// Who an assistant-route caller is: a registered client (judged as a
// client only, whatever else it carries), else a valid UI session.
AgentCapability ResolveAgentCapability(const http::Request& request, const UISessionStore& store,
                                       std::string_view user_id);

// POST "/assistant/ui-session".
void RegisterAgentUISessionRoutes(http::Group& api, const Services* services,
                                  std::function<bool(const http::Request&)> desktop_trust,
                                  std::shared_ptr<UISessionStore> store);

}  // namespace zolvex::handler
