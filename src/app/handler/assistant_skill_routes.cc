// The skills side of the built-in assistant: the page asks the agent host
// to read or change a conversation's pinned skills, the host reads and
// changes the session skill context with its own token, and the one
// assistant setting (whether proposed skill scripts run unasked) is read
// and written here. A confirmed script proposal runs on the request's own
// task (at most its time limit), then its result wakes the agent host
// (at most 15 s) so that the conversation goes on.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>

#include "agents/assistantruntime/host.h"
#include "agents/assistantturns/ledger.h"
#include "agents/ops/error.h"
#include "agents/ops/skill_scripts.h"
#include "agents/skills/agent_skill_checks.h"
#include "agents/skills/service.h"
#include "app/handler/agent_access.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Serves the skill context from two sides. The page routes check caller and canvas, rebuild the
// body from known fields and forward it to the agent host; the runtime routes admit the host
// itself and apply the change to the turn ledger. The script route confirms a proposal, checks the
// turn again after the run, wakes the host and reports both outcomes to the page. Handlers keep no
// state of their own: they capture the frame and reach ledger, repository and host through it. A
// refusing step ends the handler at once, and the caller is checked before a body is read.
constexpr size_t kSkillContextBodyLimit = 16384;
constexpr int64_t kSettingsBodyLimit = 4096;

constexpr char kHostOnly[] = "仅内置助手宿主可以管理技能状态";
constexpr char kBadSkillState[] = "技能状态参数无效";
constexpr char kBadSkillLoad[] = "技能加载参数无效";
constexpr char kZadavuMismatch[] = "画布不匹配";
constexpr char kBadSettings[] = "请填写有效的助手设置";
constexpr char kAgentCannotApprove[] = "Agent 自身的凭据不能批准脚本运行，请在 Zolvex 界面确认";
constexpr char kBadProposalID[] = "脚本运行提议标识无效";
constexpr size_t kWakeAnswerLimit = 8192;
constexpr std::chrono::seconds kWakeTimeout{15};

// The schema of one entry of "pins", nested into RuntimeChangeFields. PinsOf reads the same five
// members and the page's POST writes them out again, so a new pin member has to be added in all
// three places. The list is built on the first call and lives as long as the program, which is why
// a reference can be returned.
const std::vector<StrictField>& PinFields() {
  static const std::vector<StrictField> fields = {
      {"skillId", FieldKind::kText},     {"versionId", FieldKind::kText},
      {"contentHash", FieldKind::kText}, {"skillName", FieldKind::kText},
      {"version", FieldKind::kText},
  };
  return fields;
}

// What the host may send in a runtime change. The canvas id is not among the fields because it
// comes from the path. ChangeOf reads the first five; turnId, scopeId and origin are read by the
// POST handler, since they decide which ledger call is made.
const std::vector<StrictField>& RuntimeChangeFields() {
  static const std::vector<StrictField> fields = {
      {"sessionId", FieldKind::kText},
      {"action", FieldKind::kText},
      {"expectedRevision", FieldKind::kInteger},
      {"requestId", FieldKind::kText},
      {"pins", FieldKind::kObjectList, PinFields()},
      {"turnId", FieldKind::kText},
      {"scopeId", FieldKind::kText},
      {"origin", FieldKind::kText},
  };
  return fields;
}

// Lenient on purpose of reuse: a missing or non-array "pins" gives an empty list and entries that
// are no objects are skipped, so [{...}, 5, {...}] gives two pins. Order and duplicates are kept.
// A route that must refuse bad entries has to do so before calling this, as the page's POST does.
std::vector<skills::Pin> PinsOf(const bj::object& body) {
  std::vector<skills::Pin> pins;
  const bj::value* list = body.if_contains("pins");
  if (list == nullptr || !list->is_array()) return pins;
  for (const bj::value& entry : list->get_array()) {
    if (!entry.is_object()) continue;
    const bj::object& o = entry.get_object();
    // The values are positional and all come from the same kind of call, so two swapped lines
    // would not be noticed by the compiler; keep them in the order of skills::Pin.
    pins.push_back({TextMember(o, "skillId"), TextMember(o, "versionId"),
                    TextMember(o, "contentHash"), TextMember(o, "skillName"),
                    TextMember(o, "version")});
  }
  return pins;
}

// A missing member, null, text or a number with a fraction part such as 3.5 reads as 0. The page's
// POST lets a missing or null expectedRevision through, and so it reaches the host as 0.
int64_t IntegerOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  return 0;
}

// Shared by the page's and the host's POST. It leaves bound_turn_id alone: the runtime handler
// sets that only after the turn has been looked up and its canvas compared.
assistantturns::SkillContextChange ChangeOf(const bj::object& body) {
  assistantturns::SkillContextChange change;
  change.session_id = TextMember(body, "sessionId");
  change.action = TextMember(body, "action");
  change.expected_revision = IntegerOf(body, "expectedRevision");
  change.request_id = TextMember(body, "requestId");
  change.pins = PinsOf(body);
  return change;
}

// The ledger encodes the context as text, which is parsed back here so that it sits in the
// envelope as JSON and not as a quoted string. If the text does not parse, the answer is still a
// success, with an empty object.
void AnswerContext(http::Request& r, http::ResponseWriter& w,
                   const assistantturns::SkillContext& context) {
  auto value = ParseJson(assistantturns::EncodeSkillContext(context));
  http::Ok(r, w, value ? std::move(*value) : bj::value(bj::object()));
}

// The host's runtime routes: a loopback request with the host token only.
void RegisterRuntimeSkillContextRoutes(http::Group& api, Frame frame) {
  const char* path = "/assistant/runtime/canvases/:zadavuId/skill-context";
  api.Get(path, [frame](http::Request& r, http::ResponseWriter& w) {
    // The call carries the user id and the services used below. When it is empty the handler
    // writes nothing more, so AdmitAssistantHost is relied on to have answered.
    auto call = AdmitAssistantHost(r, w, *frame, kHostOnly);
    if (!call) return;
    const std::string zadavu = r.Param("zadavuId");
    const std::string session = r.Query("sessionId").value_or("");
    const std::string turn = r.Query("turnId").value_or("");
    const assistantturns::Service& ledger = *call->port->turns;
    // Without a turnId the ledger looks the context up by canvas and session. With one it goes by
    // turn and session, and the canvas of the path is not part of that lookup.
    Result<assistantturns::SkillContext> context =
        turn.empty() ? ledger.SkillContext(call->user_id, zadavu, session)
                     : ledger.BoundSkillContext(call->user_id, turn, session);
    if (!context) return SkillContextFailure(r, w, context.error());
    // Needed because the bound lookup never saw the path's canvas: a turn of canvas A asked for
    // under the path of canvas B would otherwise be answered with A's context.
    if (!turn.empty() && context->zadavu_id != zadavu) {
      return http::Fail(r, w, 403, kZadavuMismatch);
    }
    AnswerContext(r, w, *context);
  });
  api.Post(path, [frame](http::Request& r, http::ResponseWriter& w) {
    auto call = AdmitAssistantHost(r, w, *frame, kHostOnly);
    if (!call) return;
    // One and the same 400 covers every way the strict read can fail, so the host learns that the
    // body was refused but not which field was at fault.
    auto body = ReadStrictJSONBody(r, kSkillContextBodyLimit, RuntimeChangeFields());
    if (!body) return http::Fail(r, w, 400, kBadSkillState);
    const std::string zadavu = r.Param("zadavuId");
    const std::string origin = TextMember(*body, "origin");
    const std::string turn = TextMember(*body, "turnId");
    assistantturns::SkillContextChange change = ChangeOf(*body);
    // An origin is optional, but if given it must be "skill_load", name a turn and activate. For
    // example, "skill_load" with turn "t1" and action "ack_reset" is a 400. The choice of ledger
    // call below relies on this: a load has a turn there, and cannot also be an ack_reset.
    if (!origin.empty() &&
        (origin != "skill_load" || turn.empty() || change.action != "activate")) {
      return http::Fail(r, w, 400, kBadSkillLoad);
    }
    const assistantturns::Service& ledger = *call->port->turns;
    // A named turn must belong to this user and session according to the ledger, and to the canvas
    // of the path. Only then is it written into the change, so a refused turn never gets as far as
    // a ledger write.
    if (!turn.empty()) {
      auto bound = ledger.BoundSkillContext(call->user_id, turn, change.session_id);
      if (!bound) return SkillContextFailure(r, w, bound.error());
      if (bound->zadavu_id != zadavu) return http::Fail(r, w, 403, kZadavuMismatch);
      change.bound_turn_id = turn;
    }
    // Three ways to change the context. "ack_reset" takes only the scope id and the expected
    // revision, with no pins and no validator. A skill load passes its turn as an argument of its
    // own. The rest, including a change with a turnId but no origin, takes the general call, where
    // the turn travels as bound_turn_id. The last two hand the ledger a validator made for this
    // user.
    Result<assistantturns::SkillContext> context =
        change.action == "ack_reset"
            ? ledger.AcknowledgeSkillScope(call->user_id, zadavu, change.session_id,
                                           TextMember(*body, "scopeId"), change.expected_revision)
        : origin == "skill_load" ? ledger.LoadTurnSkillContextValidated(
                                       call->user_id, zadavu, turn, change,
                                       call->port->agent_skills->ContextValidator(call->user_id))
                                 : ledger.ChangeSkillContextValidated(
                                       call->user_id, zadavu, change,
                                       call->port->agent_skills->ContextValidator(call->user_id));
    if (!context) return SkillContextFailure(r, w, context.error());
    AnswerContext(r, w, *context);
  });
}

// The page's routes, forwarded to the agent host.
void RegisterPageSkillContextRoutes(http::Group& api, Frame frame) {
  const char* path = "/assistant/canvases/:zadavuId/skill-context";
  api.Get(path, [frame](http::Request& r, http::ResponseWriter& w) {
    // The last argument is false on the GET routes and true on the others; a new route that
    // changes something should pass true.
    if (!frame->RequireAssistantCaller(r, w, false)) return;
    const std::string zadavu = r.Param("zadavuId");
    if (!frame->RequireWorkspaceZadavu(r, w, zadavu)) return;
    // Both ids are escaped, so that an "&" inside a session id stays part of its value and does
    // not begin another parameter. A missing sessionId is forwarded as an empty one.
    frame->ForwardToAgentHost(r, w, "GET",
                              "/skill-context?zadavuId=" + QueryEscape(zadavu) +
                                  "&sessionId=" + QueryEscape(r.Query("sessionId").value_or("")),
                              std::nullopt);
  });
  api.Post(path, [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, true)) return;
    const std::string zadavu = r.Param("zadavuId");
    if (!frame->RequireWorkspaceZadavu(r, w, zadavu)) return;
    auto body = ReadAssistantBodyLimit(r, w);
    if (!body) return;
    const bj::object& in = body->object;
    std::string session, action, request;
    const bj::value* revision = in.if_contains("expectedRevision");
    const bj::value* pins = in.if_contains("pins");
    // "pins" may be missing, null or a list of objects. One entry of another kind spoils the whole
    // request, and pins_ok stays false from then on; without this loop PinsOf would quietly drop
    // the entry and a shorter list would be forwarded.
    bool pins_ok = pins == nullptr || pins->is_null() || pins->is_array();
    if (pins_ok && pins != nullptr && pins->is_array()) {
      for (const bj::value& pin : pins->get_array()) {
        pins_ok = pins_ok && pin.is_object();
      }
    }
    // The kinds are checked before ChangeOf runs, because IntegerOf turns what it cannot read into
    // 0: an expectedRevision of "3" or 3.5 is a 400 here and does not become revision 0.
    if (!BodyTextField(in, "sessionId", &session) || !BodyTextField(in, "action", &action) ||
        !BodyTextField(in, "requestId", &request) || !pins_ok ||
        (revision != nullptr && !revision->is_null() && !revision->is_int64() &&
         !revision->is_uint64())) {
      return http::Fail(r, w, 400, "请求体不是合法 JSON");
    }
    assistantturns::SkillContextChange change = ChangeOf(in);
    // The body is built anew instead of being passed on. Members not copied here are dropped,
    // among them turnId, scopeId and origin, so the page cannot bind a turn or ask for a skill
    // load through this route. The canvas id is the one from the path that was checked above.
    bj::object forward;
    forward["zadavuId"] = zadavu;
    forward["sessionId"] = change.session_id;
    forward["action"] = change.action;
    forward["expectedRevision"] = change.expected_revision;
    forward["requestId"] = change.request_id;
    // An empty list is left out, so to the host "pins": [], null and a missing member look the
    // same.
    if (!change.pins.empty()) {
      bj::array list;
      for (const skills::Pin& pin : change.pins) {
        list.push_back(bj::object{{"skillId", pin.skill_id},
                                  {"versionId", pin.version_id},
                                  {"contentHash", pin.content_hash},
                                  {"skillName", pin.skill_name},
                                  {"version", pin.version}});
      }
      forward["pins"] = std::move(list);
    }
    frame->ForwardToAgentHost(r, w, "POST", "/skill-context", WriteJson(forward));
  });
}

// One to 80 ASCII letters, digits, "_" or "-": "run_12-a" passes, "a.b" and an 81-character id do
// not. The empty id needs its own test, since all_of is true for an empty range. The spelled-out
// ranges do not depend on the locale.
bool ValidScriptProposalID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The canvas document's top-level revision, its integer part; 0 when it is
// no number.
int64_t DocumentRevision(std::string_view document) {
  auto doc = ParseJsonObject(document);
  if (!doc) return 0;
  const bj::value* v = doc->if_contains("revision");
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  // The bound lies just below the largest int64 (about 9.223e18), because converting a double that
  // does not fit is undefined. So 12.9 gives 12, -2.7 gives -2 and 1e19 gives 0.
  if (v->is_double() && std::isfinite(v->get_double()) && std::fabs(v->get_double()) < 9.2e18) {
    return static_cast<int64_t>(v->get_double());
  }
  return 0;
}

// Hands a confirmed run's result to the running agent host so that the
// conversation goes on; whether the host took it. A page that leaves while
// the event is on its way does not abort it.
bool WakeHostWithScriptResult(const Context& ctx, assistantruntime::Host* host,
                              const std::string& zadavu_id,
                              const ops::SkillScriptProposal& proposal, const std::string& message,
                              std::string_view document) {
  // No running host is not an error for the caller: the script has run already, and its result is
  // answered with "woken" false.
  if (host == nullptr || !host->Running()) return false;
  bj::object event;
  event["zadavuId"] = zadavu_id;
  event["sessionId"] = proposal.session_id;
  // Derived from the proposal alone, so the same proposal gives the same request id each time:
  // "p7" becomes "script-run-p7".
  event["requestId"] = "script-run-" + proposal.proposal_id;
  event["kind"] = "skill_script_completed";
  event["userText"] = "已确认运行技能脚本：" + proposal.script_path;
  event["message"] = message;
  // The caller loaded this document before it confirmed the script, so the number is the revision
  // from before the run even if the canvas has changed since.
  event["revisionBefore"] = DocumentRevision(document);
  auto request = host->NewChildRequest("POST", "/events", WriteJson(event));
  if (!request) return false;
  request->headers.emplace_back("Content-Type", "application/json");
  request->body_limit = kWakeAnswerLimit;
  // With the page's cancellation taken off the context, the client's timeout is what bounds this
  // call; keep the two together.
  auto answer = host->HTTPClient(kWakeTimeout).Do(ctx.WithoutCancel(), *request);
  if (!answer || answer->status < 200 || answer->status > 299) return false;
  auto decoded = ParseJsonObject(answer->body);
  if (!decoded) return false;
  // Either flag is enough: {"woken": false, "accepted": true} counts as taken. A successful status
  // with neither flag true does not.
  return JsonBool(*decoded, "woken") == true || JsonBool(*decoded, "accepted") == true;
}

void RegisterScriptRunRoute(http::Group& api, Frame frame) {
  api.Post("/assistant/turns/:turnId/script-proposals/:proposalId/run",
           [frame](http::Request& r, http::ResponseWriter& w) {
             // Neither an outside agent nor the agent host may approve its
             // own script.
             if (!Trim(r.Header("X-Zolvex-Client")).empty() || IsAssistantHostRequest(r)) {
               return WriteAgentRefusal(w, 403, "agent_token_cannot_approve", kAgentCannotApprove);
             }
             if (!frame->RequireAssistantCaller(r, w, true)) return;
             auto body = ReadAssistantBodyLimit(r, w);
             if (!body) return;
             std::string zadavu;
             // Missing and null both mean no. Any other value that is not a boolean, such as the
             // text "true", is refused and not taken as consent.
             const bj::value* remember = body->object.if_contains("alwaysAllowSession");
             if (!BodyTextField(body->object, "zadavuId", &zadavu) ||
                 (remember != nullptr && !remember->is_null() && !remember->is_bool())) {
               return http::Fail(r, w, 400, "请求体不是合法 JSON");
             }
             const std::string proposal_id = r.Param("proposalId");
             if (!ValidScriptProposalID(proposal_id)) {
               return http::Fail(r, w, 400, kBadProposalID);
             }
             // The document is kept, not just tested: its revision goes into the wake event after
             // the run.
             auto document = frame->RequireWorkspaceZadavu(r, w, zadavu);
             if (!document) return;
             const Services* port = frame->Assistant();
             if (port == nullptr)
               return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
             const std::string user = AgentUserID(r);
             const std::string turn = r.Param("turnId");
             const assistantturns::Service& ledger = *port->turns;
             // Asked before the confirmation, so that a turn that can no longer go on starts no
             // script.
             if (auto runnable = ledger.CheckProposalRunnable(user, zadavu, turn); !runnable) {
               return FailAssistantProposal(r, w, runnable.error());
             }
             // On the workspace's own skills library, so that the run can be
             // cancelled with the conversation; without one nothing runs.
             auto confirmed =
                 port->skills == nullptr
                     ? Result<ops::SkillScriptConfirmation>(Fail(
                           ops::Unsupported("skill_unavailable", "当前工作区无法运行技能脚本")))
                     : ops::ConfirmSkillScriptProposal(
                           r.ctx, *port->repo, port->skills, user, turn,
                           remember != nullptr && remember->is_bool() && remember->get_bool(),
                           proposal_id, zadavu);
             if (!confirmed) return FailAssistantProposal(r, w, confirmed.error());

             // The host hears of a run that ended on its own, while the
             // page still waits for it and the turn may still go on.
             bool woken = false;
             std::string message;
             // A reference into confirmed, which therefore has to stay in place until the answer
             // is built.
             const ops::SkillScriptProposal& proposal = confirmed->proposal;
             // The ledger is asked a second time because the turn may have been undone while the
             // script ran. If any of these tests fails, the message stays empty and woken stays
             // false, but the page still gets its answer.
             if (confirmed->result && !confirmed->result->cancelled &&
                 proposal.status != ops::kScriptCancelled && !r.ctx.Done() &&
                 ledger.CheckProposalRunnable(user, zadavu, turn)) {
               message = ops::FormatSkillScriptContinuationMessage(proposal, *confirmed->result);
               woken = WakeHostWithScriptResult(r.ctx, frame->Host(), zadavu, proposal, message,
                                                *document);
             }
             // The two last members tell the cases apart: a message with woken false means that
             // the host should have gone on but did not take the event, while an empty message
             // means that no wake was tried. "result" is null when the confirmation brought none.
             bj::object answer;
             answer["proposal"] = ops::SkillScriptProposalToJson(proposal.PublicView());
             answer["result"] = confirmed->result
                                    ? bj::value(ops::ScriptRunResultToJson(*confirmed->result))
                                    : bj::value(nullptr);
             answer["woken"] = woken;
             answer["continuationMessage"] = message;
             http::Ok(r, w, std::move(answer));
           });
}

}  // namespace

void RegisterAssistantSettingsRoutes(http::Group& api, Frame frame) {
  api.Get("/assistant/settings", [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, false)) return;
    const Services* port = frame->Assistant();
    if (port == nullptr)
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    http::Ok(r, w, bj::object{{"skillScriptAutoRun", ops::SkillScriptAutoRunEnabled(*port->repo)}});
  });
  api.Handle("PATCH", "/assistant/settings", [frame](http::Request& r, http::ResponseWriter& w) {
    // Turning the switch on lets scripts run unconfirmed, so only the
    // user's own page may change it: never an outside agent or the host.
    if (!Trim(r.Header("X-Zolvex-Client")).empty() || IsAssistantHostRequest(r)) {
      return WriteAgentRefusal(w, 403, "agent_token_cannot_approve", kAgentCannotApprove);
    }
    if (!frame->RequireAssistantCaller(r, w, true)) return;
    const Services* port = frame->Assistant();
    if (port == nullptr)
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    // The body is read only after the credentials, the caller and the services have been checked.
    // Members other than the switch are ignored.
    auto bytes = r.ReadBody(kSettingsBodyLimit);
    if (!bytes) return http::Fail(r, w, 400, kBadSettings);
    auto value = ParseJson(*bytes);
    if (!value || !value->is_object()) return http::Fail(r, w, 400, kBadSettings);
    const bj::value* v = value->get_object().if_contains("skillScriptAutoRun");
    // The switch must be there as a real boolean. Null, 1 or "true" is a 400, so a malformed
    // request can neither turn it on nor off.
    if (v == nullptr || !v->is_bool()) return http::Fail(r, w, 400, kBadSettings);
    if (auto stored = ops::SetSkillScriptAutoRun(*port->repo, v->get_bool()); !stored) {
      return http::FailService(r, w, stored.error());
    }
    // Answers the value just stored, without reading the setting again. v points into value, which
    // has to outlive this line.
    http::Ok(r, w, bj::object{{"skillScriptAutoRun", v->get_bool()}});
  });
}

void RegisterAssistantSkillRoutes(http::Group& api, Frame frame) {
  RegisterPageSkillContextRoutes(api, frame);
  RegisterScriptRunRoute(api, frame);
}

// Kept apart from the page's routes, so that the caller can choose the group for the host's routes
// on its own.
void RegisterAssistantRuntimeSkillContextRoutes(http::Group& api, Frame frame) {
  RegisterRuntimeSkillContextRoutes(api, std::move(frame));
}

}  // namespace zolvex::handler
