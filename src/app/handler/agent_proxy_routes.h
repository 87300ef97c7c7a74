// The routes of the built-in assistant under "/api/assistant". The page
// never talks to the agent host itself: these routes admit the page (a UI
// session) or a registered client, check the canvas a request names, read
// its body within a limit and forward it to the agent host child over the
// host's transport, adding the desktop's turn ledger data to history
// answers. The agent host calls back through the runtime routes with its
// host token to open, bind, read and close turns.
//
// RegisterAgentProxyRoutes builds the frame once and registers every
// assistant family in a fixed order: the runtime routes, the host status
// and restart, the sessions and history, then the turn actions and the
// generation orders, the skill context, settings, script run,
// continuation, chat, cancel and steer routes.
// RegisterAgentHostLifecycleRoutes gives the owner the host's launch configuration, start and stop.
//
// Nothing here keeps state between requests; the host object guards its
// own, the ledger runs each change in one transaction. Every function is
// safe from any request thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/assistantturns/continuations.h"
#include "agents/assistantturns/ledger.h"
#include "agents/ops/skill_scripts.h"
#include "agents/skills/agent.h"
#include "app/handler/services.h"
#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/http/router.h"

namespace zolvex::assistantruntime {
class Host;
}

namespace zolvex::handler {

class UISessionStore;

// The outputs of the user's turn on the canvas, as the history shows them
// (assistantturns::TurnOutputs over the services' ledger and repository).
Result<boost::json::array> AssistantTurnOutputsJson(const Services& services,
                                                    const std::string& user_id,
                                                    const std::string& zadavu_id,
                                                    const std::string& turn_id);
// The turn's skill script proposals, as the history shows them.
Result<boost::json::array> TurnScriptProposalsJson(const Services& services,
                                                   const std::string& user_id,
                                                   const std::string& zadavu_id,
                                                   const std::string& turn_id);

// Where the routes find the agent host: the runtime makes it once it
// listens, so each request asks. `host` answers nullptr while there is
// none; `api_base_url` is the local server's own API address
// ("http://127.0.0.1:<port>/api"), handed to every start.
struct AssistantHostSource {
  std::function<assistantruntime::Host*()> host;
  std::function<std::string()> api_base_url;
};

struct AssistantRouteOptions {
  // The limit of one forwarded call.
  std::chrono::milliseconds forward_timeout{std::chrono::seconds(30)};
  // The limit of all host calls of one continuation stop.
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(30)};
};

inline constexpr int64_t kAssistantBodyLimit = 64 * 1024;
inline constexpr int64_t kAssistantProductionBodyLimit = 1024 * 1024;
inline constexpr size_t kAgentHostAnswerLimit = size_t{4} << 20;

inline constexpr char kHostUnreachableMessage[] = "内置创作助手宿主未运行";

// The conversations the agent host named as its own for a canvas (the
// session of a chat's turn_start), so that a later chat naming one opens
// its turn already bound to it and the host makes no binding call. A
// session the page names that the host never named here is bound by the
// host as before. Forgetting one costs a binding call, no more: past
// kHostSessionLimit entries all are forgotten.
class HostSessions {
 public:
  static constexpr size_t kHostSessionLimit = 4096;
  void Note(std::string_view user_id, std::string_view zadavu_id, std::string_view session_id);
  bool Known(std::string_view user_id, std::string_view zadavu_id,
             std::string_view session_id) const;
  void Forget(std::string_view user_id, std::string_view zadavu_id, std::string_view session_id);

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> known_;  // guarded by mu_
};

// The building blocks every "/assistant" route of the page uses.
class AssistantFrame {
 public:
  AssistantFrame(const Services* services, std::shared_ptr<UISessionStore> sessions,
                 AssistantHostSource host, AssistantRouteOptions options);

  // Admits a page or client caller and stores the workspace user's id in
  // the request; false once the refusal is written.
  bool RequireAssistantCaller(http::Request& r, http::ResponseWriter& w, bool write) const;
  // The canvas document of the user stored by RequireAssistantCaller;
  // nullopt once the 400 or 404 is written.
  std::optional<std::string> RequireWorkspaceZadavu(http::Request& r, http::ResponseWriter& w,
                                                    std::string_view zadavu_id) const;
  // The same check of the canvas's row alone, for a route that needs no
  // document: a canvas of megabytes is then not read and parsed to learn
  // that it exists.
  bool RequireWorkspaceZadavuStored(http::Request& r, http::ResponseWriter& w,
                                    std::string_view zadavu_id) const;
  // Sends one request to the running agent host and writes its answer.
  void ForwardToAgentHost(http::Request& r, http::ResponseWriter& w, std::string_view method,
                          std::string_view path, std::optional<std::string> body) const;
  // The continuation stop before a new intent of the user on the canvas
  // (every session for an empty id); false once the refusal is written.
  bool StopContinuationsForIntent(http::Request& r, http::ResponseWriter& w,
                                  const std::string& user_id, const std::string& zadavu_id,
                                  const std::string& session_id) const;
  // The agent host told to stop each of `stopping`, and each stop
  // acknowledged in the ledger once the host has confirmed it; false once
  // the refusal is written.
  bool ConfirmContinuationStops(
      http::Request& r, http::ResponseWriter& w, const std::string& user_id,
      const std::vector<assistantturns::ContinuationView>& stopping) const;

  assistantruntime::Host* Host() const { return host_.host ? host_.host() : nullptr; }
  std::string APIBaseURL() const { return host_.api_base_url ? host_.api_base_url() : ""; }
  // The services when they hold what the assistant routes need (the turn
  // ledger, its lifecycle and media, the skill checks, the repository);
  // null when the workspace has no assistant.
  const Services* Assistant() const;
  const Services* services() const { return services_; }
  const std::shared_ptr<UISessionStore>& Sessions() const { return sessions_; }
  const std::shared_ptr<HostSessions>& HostNamedSessions() const { return host_sessions_; }
  const Clock& clock() const;

 private:
  void EnrichHistory(http::Request& r, http::ResponseWriter& w, boost::json::object& answer,
                     bool* failed) const;

  const Services* services_;
  std::shared_ptr<UISessionStore> sessions_;
  AssistantHostSource host_;
  AssistantRouteOptions options_;
  std::shared_ptr<HostSessions> host_sessions_ = std::make_shared<HostSessions>();
};

// The id RequireAssistantCaller stored; empty before it ran.
std::string AgentUserID(const http::Request& request);

// Reads at most `limit` bytes and decodes them as one JSON value: an empty
// body reads as {}; nullopt once the 400 or 413 is written. The object
// answered is empty for a JSON null.
struct AssistantBody {
  std::string bytes;
  boost::json::object object;
};
std::optional<AssistantBody> ReadAssistantBodyLimit(http::Request& r, http::ResponseWriter& w,
                                                    int64_t limit = kAssistantBodyLimit);
// The text under `key`; false when present and not a text (or null).
bool BodyTextField(const boost::json::object& body, std::string_view key, std::string* out);

// The first JSON value of the body, read from at most `limit` bytes; the
// bytes after it are not read. Nullopt for a read error, a value cut off
// by the limit or one that does not parse.
std::optional<boost::json::value> ReadFirstJSONValue(http::Request& r, size_t limit);
// The kinds a strictly decoded body's keys may hold; null counts as absent.
enum class FieldKind { kText, kBool, kInteger, kObject, kObjectList };
struct StrictField {
  std::string_view key;
  FieldKind kind;
  // The keys of a nested object (kObject) or of each object of a list
  // (kObjectList), checked the same way.
  std::vector<StrictField> nested = {};
};
// True when `value` is an object (or null) holding no key but these, each
// of its kind.
bool MatchesStrictFields(const boost::json::value& value, const std::vector<StrictField>& fields);
// The body as one object (or null, read as {}) holding only these keys,
// read from at most `limit` bytes, with nothing but white space after it;
// nullopt for anything else, a longer body included.
std::optional<boost::json::object> ReadStrictJSONBody(http::Request& r, size_t limit,
                                                      const std::vector<StrictField>& fields);

// The query-component form of a text: a space becomes "+", every byte
// outside the unreserved set "%XX".
std::string QueryEscape(std::string_view text);

// 24 lower-case hex characters from the random source; when it fails, the
// clock's UTC time "YYYYMMDDhhmmss.nnnnnnnnn" written as hex (48).
std::string NewTurnID(const Clock& clock);

// Writes trusted names into the "skills" entries (and those of each
// "supplementInputs" entry) of a host answer: from the turn's own pins,
// else from `installed`, asked at most once and only when needed.
void LabelAssistantSkills(boost::json::object& answer, const std::vector<skills::Pin>& pins,
                          const std::function<const std::vector<skills::Pin>&()>* installed);

// A ledger refusal answered directly: 404 "turn_not_found", 409 otherwise;
// every other error through FailService.
void FailTurnLedger(http::Request& r, http::ResponseWriter& w, const Error& error);
// A ledger refusal of the runtime, skill context and continuation routes
// answered directly: 404 "turn_not_found", 409 for the skill context
// conflicts, 400 for every other reason; other errors through FailService.
void SkillContextFailure(http::Request& r, http::ResponseWriter& w, const Error& error);

void RegisterAgentProxyRoutes(http::Group& api, const Services* services,
                              std::shared_ptr<UISessionStore> sessions, AssistantHostSource host,
                              AssistantRouteOptions options = {});

// GET and PUT "/assistant/host/config", POST "/assistant/host/start" and
// "/assistant/host/stop", for the owner.
void RegisterAgentHostLifecycleRoutes(http::Group& api, AssistantHostSource host);

// The families RegisterAgentProxyRoutes calls, in their files.
using Frame = std::shared_ptr<const AssistantFrame>;
void RegisterAssistantRuntimeRoutes(http::Group& api, Frame frame);
void RegisterAssistantHostStatusRoutes(http::Group& api, Frame frame);
void RegisterAssistantSessionRoutes(http::Group& api, Frame frame);
void RegisterAssistantTurnRoutes(http::Group& api, Frame frame);
// The page's skill context routes and the script run route.
void RegisterAssistantSkillRoutes(http::Group& api, Frame frame);
// GET and PATCH "/assistant/settings".
void RegisterAssistantSettingsRoutes(http::Group& api, Frame frame);
// POST "/assistant/chat", "/assistant/steer" and "/assistant/cancel".
void RegisterAssistantChatRoutes(http::Group& api, Frame frame);
// One line of the host's chat stream as the page gets it: every line but a
// "turn_end" event byte for byte; a turn end loses a host-sent
// "proposalsInvalidated" and gains "outputs" (and, for `turn_id`'s own
// end, the ledger's facts and script proposals), skill names labelled,
// written again with one line feed.
std::string AssistantOutputsLine(std::string_view line, const Services& services,
                                 const std::string& user_id, const std::string& zadavu_id,
                                 const std::string& turn_id);
// Arm, list, describe and cancel continuations; the host's verify.
void RegisterAssistantContinuationRoutes(http::Group& api, Frame frame);
// A relayed line is parsed only up to this size; a longer one passes
// unparsed.
inline constexpr size_t kRelayParseLimit = size_t{4} << 20;
// Starts a claimed continuation's follow-up turn on the agent host and
// settles it (`finalize` of its turn id) once the host's stream reports
// the turn's end; the stream ending first is an error and leaves the turn
// open. One host connection per call, its headers awaited up to 600 s,
// under the caller's context. Safe from several threads.
using ContinuationSubmit =
    std::function<Status(const Context& ctx, const assistantturns::ContinuationView& view)>;
ContinuationSubmit AssistantContinuationSubmitter(
    std::function<Status(const std::string&)> finalize, assistantruntime::Host* host);
// The host's skill context routes, first among its runtime routes.
void RegisterAssistantRuntimeSkillContextRoutes(http::Group& api, Frame frame);

// The agent host's callers: a loopback request with the host token, the
// workspace user resolved; nullopt once the 403 `refusal` (or the
// failure) is written.
struct RuntimeCall {
  std::string user_id;
  const Services* port = nullptr;
};
std::optional<RuntimeCall> AdmitAssistantHost(http::Request& r, http::ResponseWriter& w,
                                              const AssistantFrame& frame,
                                              std::string_view refusal);

}  // namespace zolvex::handler
