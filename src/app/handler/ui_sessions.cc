/*
 * Issues and checks the in-memory tokens of the built-in interface and decides what an assistant
 * caller may do. The POST route checks the caller in a fixed order and then asks the store for a
 * session; later requests present that token, which the store matches against its expiry and its
 * user. A request that names a registered client takes a separate path and does not fall back to a
 * session.
 */
#include "app/handler/ui_sessions.h"

#include <boost/json.hpp>
#include <vector>

#include "agents/agentops/credentials.h"
#include "app/handler/agent_access.h"
#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

}  // namespace

UISession UISessionStore::Issue(std::string_view user_id) {
  // Drawn before the lock is taken, so other threads do not wait on the random source.
  auto token = RandomHex(24);
  if (!token) return {};
  UISession session{std::move(*token), std::string(user_id), clock_->Now() + lifetime_};
  std::lock_guard lock(mu_);
  const TimePoint now = clock_->Now();
  // An entry that expires exactly now is removed, which matches Verify, where the current time
  // must be strictly before the expiry.
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expires_at <= now; });
  sessions_[session.token] = session;
  return session;
}

std::optional<UISession> UISessionStore::Verify(std::string_view token_in,
                                                std::string_view user_id) const {
  std::string token = Trim(token_in);
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  // An expired entry is refused but stays in the map, as this method is const; the next Issue
  // removes it.
  if (!(clock_->Now() < it->second.expires_at)) return std::nullopt;
  if (!agentops::ConstantTimeEqual(it->second.user_id, user_id)) return std::nullopt;
  return it->second;
}

AgentCapability ResolveAgentCapability(const http::Request& request, const UISessionStore& store,
                                       std::string_view user_id) {
  AgentCapability out;
  if (!Trim(request.Header("X-Zolvex-Client")).empty()) {
    auto resolved = ResolveCaller(request);
    if (!resolved) {
      // The result keeps its defaults of read-only and not admitted, and returning here stops a
      // failed client from being tried as a UI session.
      out.refusal = resolved.error().Text();
      return out;
    }
    out.read_only = resolved->caller.read_only;
    out.identity = resolved->label;
    out.admitted = true;
    return out;
  }
  if (store.Verify(request.Header("X-Zolvex-Ui-Session"), user_id)) {
    out.read_only = false;
    out.identity = "ui-session";
    out.admitted = true;
    return out;
  }
  out.refusal = "缺少内置 UI 会话凭据或已登记客户端凭据";
  return out;
}

// The handler copies the shared pointer, which keeps the store alive, but holds services as a
// plain pointer that must outlive the route.
void RegisterAgentUISessionRoutes(http::Group& api, const Services* services,
                                  std::function<bool(const http::Request&)> desktop_trust,
                                  std::shared_ptr<UISessionStore> store) {
  api.Post("/assistant/ui-session", [services, desktop_trust, store](http::Request& r,
                                                                     http::ResponseWriter& w) {
    if (!Trim(r.Header("X-Zolvex-Client")).empty()) {
      return http::Fail(r, w, 403, "外部客户端不能签发界面会话");
    }
    if (!IsLoopbackRequest(r)) return http::Fail(r, w, 403, "只接受本机同源请求");
    if (services == nullptr || services->scope == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    auto user = ActingUser(r, w, *services);
    if (!user) return;
    const bool owner = OwnerTokenMatches(CredentialDir(r), Trim(r.Header("X-Zolvex-Owner")));
    // An empty function would throw when called, so it is tested first and then counts as no
    // trust.
    const bool shell = desktop_trust && desktop_trust(r);
    if (!owner && !shell) {
      return http::Fail(r, w, 403, "签发内置 UI 会话需要 owner 凭据或显式本地引导");
    }
    UISession session = store->Issue(user->id);
    // An empty token is the store's only sign that the random source failed.
    if (session.token.empty()) return http::Fail(r, w, 500, "无法签发 UI 会话");
    bj::object data;
    data["token"] = session.token;
    data["expiresAt"] = FormatRfc3339(session.expires_at);
    data["scope"] = "workspace:read-write";
    data["bootstrap"] =
        bj::object{{"ownerToken", owner}, {"devBootstrap", false}, {"desktopShell", shell}};
    http::Ok(r, w, std::move(data));
  });
}

}  // namespace zolvex::handler
