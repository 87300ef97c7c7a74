/*
 * Implements the shared steps that the assistant's routes are built from. A request is first
 * admitted by RequireAssistantCaller, which stores the user id in the request context. The canvas
 * checks and EnrichHistory read that id back through AgentUserID, so they must run after it. Host
 * calls go through ForwardToAgentHost or ConfirmContinuationStops, and a successful history answer
 * gets ledger data added before it is written. A helper given a response writer has already
 * written the error when it reports failure, so its caller must return without writing again.
 * Apart from the mutex-guarded HostSessions, the frame changes none of its own members after
 * construction.
 */
#include "app/handler/agent_proxy_routes.h"

#include <algorithm>
#include <boost/json.hpp>
#include <ctime>
#include <map>

#include "agents/assistantruntime/host.h"
#include "agents/assistantturns/error.h"
#include "agents/assistantturns/record.h"
#include "agents/assistantturns/turn_outputs.h"
#include "agents/ops/skill_scripts.h"
#include "agents/skills/agent_skill_checks.h"
#include "app/handler/agent_access.h"
#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "app/handler/ui_sessions.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"
#include "workbench/canvas/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Wrapped in its own type because the request context looks values up by type, so no other string
// stored there can be taken for the user id.
struct AgentUserValue {
  std::string id;
};

constexpr char kHostRefused[] = "内置创作助手宿主拒绝了该请求";
constexpr char kHostNotJSON[] = "宿主返回的不是合法 JSON";

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::string AgentUserID(const http::Request& request) {
  const AgentUserValue* v = request.ctx.Value<AgentUserValue>();
  return v != nullptr ? v->id : std::string();
}

// The services pointer is borrowed and must outlive the frame; it may be null, which the methods
// check for. The session store is dereferenced for each admitted caller, so it must not be null.
AssistantFrame::AssistantFrame(const Services* services, std::shared_ptr<UISessionStore> sessions,
                               AssistantHostSource host, AssistantRouteOptions options)
    : services_(services),
      sessions_(std::move(sessions)),
      host_(std::move(host)),
      options_(options) {}

namespace {
// Joins the three ids with line feeds so that neighbouring ids cannot run together: "ab" and "c"
// give a different key from "a" and "bc". The 2 in the reserve is for the two separators.
std::string HostSessionKey(std::string_view user_id, std::string_view zadavu_id,
                           std::string_view session_id) {
  std::string key;
  key.reserve(user_id.size() + zadavu_id.size() + session_id.size() + 2);
  key.append(user_id).push_back('\n');
  key.append(zadavu_id).push_back('\n');
  key.append(session_id);
  return key;
}
}  // namespace

void HostSessions::Note(std::string_view user_id, std::string_view zadavu_id,
                        std::string_view session_id) {
  // The key is built before the lock is taken, which keeps the allocation outside the critical
  // section.
  std::string key = HostSessionKey(user_id, zadavu_id, session_id);
  std::lock_guard lock(mu_);
  // Only a key that is not yet known can trigger the clearing. With 4096 entries, noting a known
  // session changes nothing, while noting a new one empties the set and leaves just that one.
  if (known_.size() >= kHostSessionLimit && !known_.contains(key)) known_.clear();
  known_.insert(std::move(key));
}

bool HostSessions::Known(std::string_view user_id, std::string_view zadavu_id,
                         std::string_view session_id) const {
  const std::string key = HostSessionKey(user_id, zadavu_id, session_id);
  std::lock_guard lock(mu_);
  return known_.contains(key);
}

void HostSessions::Forget(std::string_view user_id, std::string_view zadavu_id,
                          std::string_view session_id) {
  const std::string key = HostSessionKey(user_id, zadavu_id, session_id);
  std::lock_guard lock(mu_);
  if (auto it = known_.find(key); it != known_.end()) known_.erase(it);
}

// Gives the services back only when every part used by the assistant is present, so a caller that
// got a non-null answer may use the ledger, its lifecycle, the media, the skill checks and the
// repository without testing each. The canvas, scope and clock are not covered and need their own
// checks.
const Services* AssistantFrame::Assistant() const {
  if (services_ == nullptr || services_->turns == nullptr || services_->turn_lifecycle == nullptr ||
      services_->turn_media == nullptr || services_->agent_skills == nullptr ||
      services_->repo == nullptr) {
    return nullptr;
  }
  return services_;
}

Result<bj::array> AssistantTurnOutputsJson(const Services& services, const std::string& user_id,
                                           const std::string& zadavu_id,
                                           const std::string& turn_id) {
  if (services.turns == nullptr || services.repo == nullptr) return Fail(NotBuilt("助手回合"));
  ZX_ASSIGN_OR_RETURN(
      std::vector<assistantturns::TurnOutput> outputs,
      assistantturns::TurnOutputs(*services.turns, *services.repo, user_id, zadavu_id, turn_id));
  return assistantturns::TurnOutputsToJson(outputs);
}

Result<bj::array> TurnScriptProposalsJson(const Services& services, const std::string& user_id,
                                          const std::string& zadavu_id,
                                          const std::string& turn_id) {
  if (services.repo == nullptr) return Fail(NotBuilt("技能脚本提议"));
  ZX_ASSIGN_OR_RETURN(
      std::vector<ops::SkillScriptProposal> proposals,
      ops::ListTurnSkillScriptProposals(*services.repo, user_id, zadavu_id, turn_id));
  bj::array out;
  for (const ops::SkillScriptProposal& p : proposals)
    out.push_back(ops::SkillScriptProposalToJson(p));
  return out;
}

// Falls back to the real clock when there are no services or they carry no clock, so callers
// always get a usable reference.
const Clock& AssistantFrame::clock() const {
  return services_ != nullptr && services_->clock != nullptr ? *services_->clock : RealClock();
}

// The checks run from the cheapest to the most specific, and the first that fails writes the
// answer. The user has to be resolved before the capability, because the capability is worked out
// for that user's id.
bool AssistantFrame::RequireAssistantCaller(http::Request& r, http::ResponseWriter& w,
                                            bool write) const {
  if (!IsLoopbackRequest(r)) {
    WriteAgentRefusal(w, 403, "forbidden", "内置助手入口只接受本机同源请求");
    return false;
  }
  if (services_ == nullptr || services_->scope == nullptr) {
    Unavailable(r, w);
    return false;
  }
  auto user = CurrentUser(r, *services_);
  if (!user) {
    http::FailService(r, w, user.error());
    return false;
  }
  // The context is replaced by one carrying the id, which is why the request is taken by non-const
  // reference. This happens before the capability check, so a stored id alone does not show that
  // the caller was admitted; only a true result does.
  r.ctx = r.ctx.WithValue(AgentUserValue{user->id});
  AgentCapability capability = ResolveAgentCapability(r, *sessions_, user->id);
  if (!capability.admitted) {
    WriteAgentRefusal(w, 403, "unauthenticated", capability.refusal);
    return false;
  }
  // A read-only client passes for routes that ask with write false and is stopped only here, so a
  // route that changes something must pass true.
  if (write && capability.read_only) {
    WriteAgentRefusal(w, 403, "read_only_client", "只读客户端不能通过内置助手发起写操作");
    return false;
  }
  return true;
}

std::optional<std::string> AssistantFrame::RequireWorkspaceZadavu(
    http::Request& r, http::ResponseWriter& w, std::string_view zadavu_id) const {
  if (Trim(zadavu_id).empty()) {
    http::Fail(r, w, 400, "zadavuId 必填");
    return std::nullopt;
  }
  const canvas::Service* canvas = services_ != nullptr ? services_->canvas : nullptr;
  // A missing canvas service is turned into an error result so that it takes the same path as a
  // failed lookup. Every failure then gets the same 404, and the page cannot tell a canvas that
  // does not exist from one that belongs to another user.
  Result<std::string> doc = canvas != nullptr
                                ? canvas->UserZadavuProject(AgentUserID(r), zadavu_id)
                                : Result<std::string>(Fail(Error::New("no canvas store")));
  if (!doc) {
    http::Fail(r, w, 404, "画布不存在或不属于当前工作区");
    return std::nullopt;
  }
  return std::move(*doc);
}

bool AssistantFrame::RequireWorkspaceZadavuStored(http::Request& r, http::ResponseWriter& w,
                                                  std::string_view zadavu_id) const {
  if (Trim(zadavu_id).empty()) {
    http::Fail(r, w, 400, "zadavuId 必填");
    return false;
  }
  const canvas::Service* canvas = services_ != nullptr ? services_->canvas : nullptr;
  // Only success or failure of the revision lookup matters here; the revision itself is dropped.
  // The answers match those of RequireWorkspaceZadavu, so a route can switch between the two
  // without the page noticing.
  if (canvas == nullptr || !canvas->UserZadavuProjectRevision(AgentUserID(r), zadavu_id)) {
    http::Fail(r, w, 404, "画布不存在或不属于当前工作区");
    return false;
  }
  return true;
}

// Relays one call and writes exactly one answer on every path. Having no host, failing to build
// the request and failing to get an answer all read as 503 "host_unreachable"; an answer that is
// too long or not JSON is a 502.
void AssistantFrame::ForwardToAgentHost(http::Request& r, http::ResponseWriter& w,
                                        std::string_view method, std::string_view path,
                                        std::optional<std::string> body) const {
  assistantruntime::Host* host = Host();
  if (host == nullptr) {
    return WriteAgentRefusal(w, 503, "host_unreachable", kHostUnreachableMessage);
  }
  auto request = host->NewChildRequest(method, path, body.value_or(""));
  if (!request) return WriteAgentRefusal(w, 503, "host_unreachable", kHostUnreachableMessage);
  request->headers.emplace_back("Content-Type", "application/json");
  // One byte more than the allowed size is let through so that the size check below can tell a cut
  // answer from one that fits: an answer of exactly 4 MiB passes, one of 4 MiB plus a byte is
  // refused.
  request->body_limit = kAgentHostAnswerLimit + 1;
  auto answer = host->HTTPClient(options_.forward_timeout).Do(r.ctx, *request);
  if (!answer) return WriteAgentRefusal(w, 503, "host_unreachable", kHostUnreachableMessage);
  // A longer answer was cut: what was read is no value of the host's.
  if (answer->body.size() > kAgentHostAnswerLimit) return http::Fail(r, w, 502, kHostNotJSON);
  auto value = ParseJson(answer->body);
  if (!value) return http::Fail(r, w, 502, kHostNotJSON);
  // The host's own status and reason are passed on with a fixed message. A 409 with
  // {"reason":"busy"} reaches the page as 409 "busy"; without a text reason it becomes 409
  // "host_unreachable". The body is parsed before this point, so a refusal that is not JSON ends
  // as a 502 instead.
  if (!IsSuccess(answer->status)) {
    std::string reason;
    if (value->is_object()) reason = TextMember(value->get_object(), "reason");
    if (reason.empty()) reason = "host_unreachable";
    return WriteAgentRefusal(w, answer->status, reason, kHostRefused);
  }
  // The match includes the question mark, so only a history path with a query is enriched. On
  // failure EnrichHistory has already written the error, and going on to Ok would write a second
  // answer.
  if (path.starts_with("/history?") && value->is_object()) {
    bool failed = false;
    EnrichHistory(r, w, value->get_object(), &failed);
    if (failed) return;
  }
  http::Ok(r, w, std::move(*value));
}

// Changes the host's answer in place. Facts come from the ledger under the admitted user and the
// canvas named in the page's own query, while the host's answer supplies only the turn ids to look
// up. Any ledger error drops the whole history answer, even if earlier turns were already filled
// in.
void AssistantFrame::EnrichHistory(http::Request& r, http::ResponseWriter& w, bj::object& answer,
                                   bool* failed) const {
  const Services* port = Assistant();
  if (port == nullptr) {
    *failed = true;
    return Unavailable(r, w);
  }
  const std::string user = AgentUserID(r);
  const std::string zadavu = Trim(r.Query("zadavuId").value_or(""));
  // The user's installed skills, read once and only when a label needs
  // them; a failed read labels nothing more.
  std::optional<std::vector<skills::Pin>> installed_pins;
  // Shared by all the turns and the active entry, so one history answer reads the installed skills
  // at most once. A failed read is remembered as an empty list and is not tried again for the next
  // turn.
  std::function<const std::vector<skills::Pin>&()> installed =
      [&]() -> const std::vector<skills::Pin>& {
    if (!installed_pins) {
      auto loaded = port->agent_skills->InstalledAgentPins(user);
      installed_pins = loaded ? std::move(*loaded) : std::vector<skills::Pin>{};
    }
    return *installed_pins;
  };
  auto fail = [&](const Error& e) {
    *failed = true;
    http::FailService(r, w, e);
  };

  if (bj::value* turns = answer.if_contains("turns"); turns != nullptr && turns->is_array()) {
    for (bj::value& entry : turns->get_array()) {
      if (!entry.is_object()) continue;
      bj::object& turn = entry.get_object();
      // Removed before the ledger is asked, so a value sent by the host cannot survive for a turn
      // that the ledger has no state for.
      turn.erase("proposalsInvalidated");
      const std::string turn_id = TextMember(turn, "turnId");
      auto outputs = AssistantTurnOutputsJson(*port, user, zadavu, turn_id);
      if (!outputs) return fail(outputs.error());
      turn["outputs"] = std::move(*outputs);
      auto state = port->turns->History(user, zadavu, turn_id);
      if (!state) return fail(state.error());
      std::vector<skills::Pin> pins;
      if (*state) {
        const assistantturns::HistoryState& s = **state;
        turn["proposalsInvalidated"] = s.continuation_invalidated;
        turn["undone"] = s.undone;
        // A turn without a recorded change gets an explicit null, so the key is present for every
        // turn that the ledger knows. An existing change goes through its text encoding and is
        // parsed back into a JSON value.
        bj::value change = nullptr;
        if (s.change) {
          auto text = assistantturns::EncodeChange(*s.change);
          if (!text) return fail(text.error());
          auto parsed = ParseJson(*text);
          if (!parsed) return fail(parsed.error());
          change = std::move(*parsed);
        }
        turn["change"] = std::move(change);
        turn["permissionMode"] = s.permission_mode;
        pins = s.skill_pins;
      }
      auto proposals = TurnScriptProposalsJson(*port, user, zadavu, turn_id);
      // Script proposals are optional extras: a failed read or an empty list just leaves the key
      // out, unlike outputs and state, whose errors end the answer.
      if (proposals && !proposals->empty()) turn["scriptProposals"] = std::move(*proposals);
      LabelAssistantSkills(turn, pins, &installed);
    }
  }
  if (bj::value* active = answer.if_contains("active"); active != nullptr && active->is_object()) {
    bj::object& object = active->get_object();
    // The active turn needs only its skill pins for labelling, so no outputs, change or proposals
    // are added to it.
    auto state = port->turns->HistoryFacts(user, zadavu, TextMember(object, "turnId"));
    if (!state) return fail(state.error());
    std::vector<skills::Pin> pins;
    if (*state) pins = (*state)->skill_pins;
    LabelAssistantSkills(object, pins, &installed);
  }
}

bool AssistantFrame::StopContinuationsForIntent(http::Request& r, http::ResponseWriter& w,
                                                const std::string& user_id,
                                                const std::string& zadavu_id,
                                                const std::string& session_id) const {
  const Services* port = Assistant();
  if (port == nullptr) {
    Unavailable(r, w);
    return false;
  }
  // The ledger names the continuations that have to stop; they count as stopped only after the
  // host confirms each one below.
  auto stopping = port->turns->StopContinuationsForIntent(user_id, zadavu_id, session_id);
  if (!stopping) {
    http::FailService(r, w, stopping.error());
    return false;
  }
  return ConfirmContinuationStops(r, w, user_id, *stopping);
}

bool AssistantFrame::ConfirmContinuationStops(
    http::Request& r, http::ResponseWriter& w, const std::string& user_id,
    const std::vector<assistantturns::ContinuationView>& stopping) const {
  // With nothing to stop the result is true before the host is looked up, so a new intent does not
  // fail merely because no host is running.
  if (stopping.empty()) return true;
  const Services* port = Assistant();
  if (port == nullptr) {
    Unavailable(r, w);
    return false;
  }
  auto unconfirmed = [&] {
    WriteAgentRefusal(w, 503, "continuation_stop_unconfirmed", "未能确认已停止自动继续，请重试。");
    return false;
  };
  assistantruntime::Host* host = Host();
  if (host == nullptr) return unconfirmed();
  // One deadline covers the whole loop, not each call. With the default 30 seconds, a first stop
  // that takes 20 leaves 10 for all the others.
  Context budget = r.ctx.WithTimeout(options_.stop_timeout);
  assistantruntime::ChildClient client = host->HTTPClient(options_.stop_timeout);
  for (const assistantturns::ContinuationView& view : stopping) {
    bj::object stop{{"zadavuId", view.row.zadavu_id},
                    {"sessionId", view.row.session_id},
                    {"requestId", view.row.request_id}};
    auto request = host->NewChildRequest("POST", "/cancel", WriteJson(stop));
    if (!request) return unconfirmed();
    request->headers.emplace_back("Content-Type", "application/json");
    request->body_limit = 16384;
    auto answer = client.Do(budget, *request);
    if (!answer || !IsSuccess(answer->status)) return unconfirmed();
    auto parsed = ParseJsonObject(answer->body);
    if (!parsed) return unconfirmed();
    const std::string state = TextMember(*parsed, "state");
    // The host must both accept the stop and name one of three states. "pending" is enough, so
    // true does not mean that each continuation has already ended. A missing or different state
    // counts as unconfirmed.
    if (JsonBool(*parsed, "accepted") != true ||
        (state != "stopped" && state != "finished" && state != "pending")) {
      return unconfirmed();
    }
    // Acknowledged only after the host's confirmation, one row at a time. If the second of three
    // fails, the first stays acknowledged and the other two do not, so the caller must treat false
    // as partly done, not as undone.
    if (auto acked = port->turns->AcknowledgeContinuationStop(user_id, view.row.id); !acked) {
      http::FailService(r, w, acked.error());
      return false;
    }
  }
  return true;
}

std::optional<AssistantBody> ReadAssistantBodyLimit(http::Request& r, http::ResponseWriter& w,
                                                    int64_t limit) {
  auto bytes = r.ReadBody(limit);
  if (!bytes) {
    if (bytes.error().Is(http::kErrBodyTooLarge)) {
      http::Fail(r, w, 413, "请求体超过限制");
    } else {
      http::Fail(r, w, 400, "请求体读取失败");
    }
    return std::nullopt;
  }
  AssistantBody out;
  out.bytes = std::move(*bytes);
  // A blank body is rewritten as {} in the bytes too, so a route that passes the bytes on sends
  // valid JSON. A body of null keeps its text and only leaves the object empty; an array, number
  // or text is refused with 400.
  if (Trim(out.bytes).empty()) out.bytes = "{}";
  auto value = ParseJson(out.bytes);
  if (!value || !(value->is_object() || value->is_null())) {
    http::Fail(r, w, 400, "请求体不是合法 JSON");
    return std::nullopt;
  }
  if (value->is_object()) out.object = std::move(value->get_object());
  return out;
}

bool BodyTextField(const bj::object& body, std::string_view key, std::string* out) {
  const bj::value* v = body.if_contains(key);
  // An absent or null key returns true and leaves the output untouched, so the caller's initial
  // value acts as the default.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->get_string());
  return true;
}

std::optional<bj::value> ReadFirstJSONValue(http::Request& r, size_t limit) {
  std::string bytes;
  if (r.body != nullptr) {
    char buf[4096];
    // Reading stops at the limit without an error. A longer body is therefore accepted when its
    // first value is complete within the bytes read, which differs from ReadStrictJSONBody.
    while (bytes.size() < limit) {
      auto n = r.body->Read(buf, std::min(sizeof buf, limit - bytes.size()));
      if (!n) return std::nullopt;
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
  }
  bj::stream_parser parser;
  boost::system::error_code ec;
  // The parser stops after one complete value and does not object to what follows: {"a":1} xyz
  // gives the object. A value that is cut off, or an empty body, leaves the parser not done and
  // yields nullopt.
  parser.write_some(bytes.data(), bytes.size(), ec);
  if (ec || !parser.done()) return std::nullopt;
  return parser.release();
}

// Recurses through nested objects and lists, so an unknown key at any described depth refuses the
// whole value. No key is required: an empty object always matches, and callers must check for
// missing fields themselves.
bool MatchesStrictFields(const bj::value& value, const std::vector<StrictField>& fields) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& [key, v] : value.get_object()) {
    auto field = std::find_if(fields.begin(), fields.end(),
                              [&](const StrictField& f) { return f.key == key; });
    if (field == fields.end()) return false;
    if (v.is_null()) continue;
    switch (field->kind) {
      case FieldKind::kText:
        if (!v.is_string()) return false;
        break;
      case FieldKind::kBool:
        if (!v.is_bool()) return false;
        break;
      case FieldKind::kInteger:
        if (!v.is_int64() && !v.is_uint64()) return false;
        // Numbers must fit a signed 64-bit integer, so 9223372036854775807 passes and
        // 9223372036854775808 does not. A number written as 1.0 is parsed as a double and is
        // refused by the line above.
        if (v.is_uint64() && v.get_uint64() > uint64_t(INT64_MAX)) return false;
        break;
      case FieldKind::kObject:
        if (!MatchesStrictFields(v, field->nested)) return false;
        break;
      case FieldKind::kObjectList:
        if (!v.is_array()) return false;
        for (const bj::value& item : v.get_array()) {
          // The object test is needed here because the recursive call accepts null: a null list is
          // skipped as absent, but a null item inside a list is refused.
          if (!item.is_object() || !MatchesStrictFields(item, field->nested)) return false;
        }
        break;
    }
  }
  return true;
}

std::optional<bj::object> ReadStrictJSONBody(http::Request& r, size_t limit,
                                             const std::vector<StrictField>& fields) {
  std::string bytes;
  if (r.body != nullptr) {
    char buf[4096];
    // One byte past the limit tells a longer body from one that fits.
    while (bytes.size() <= limit) {
      // With a limit of 10, a body of 10 bytes leads to one more read of at most 1 byte, which
      // reports the end; a body of 11 fills that byte and is refused after the loop.
      auto n = r.body->Read(buf, std::min(sizeof buf, limit + 1 - bytes.size()));
      if (!n) return std::nullopt;
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
  }
  if (bytes.size() > limit) return std::nullopt;
  if (Trim(bytes).empty()) return bj::object();
  boost::system::error_code ec;
  bj::value value = bj::parse(bytes, ec);
  if (ec || !MatchesStrictFields(value, fields)) return std::nullopt;
  return value.is_object() ? std::move(value.get_object()) : bj::object();
}

std::string NewTurnID(const Clock& clock) {
  // The clock is used only when the random source fails. Ids from that path are told apart by time
  // alone, so they depend on the clock's resolution to differ.
  if (auto hex = RandomHex(12)) return *hex;
  const TimePoint now = clock.Now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // The fraction is what is left after removing the whole seconds, padded to nine digits so that
  // the text keeps a fixed length.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         now - std::chrono::system_clock::from_time_t(seconds))
                         .count();
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%09lld", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(nanos));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each character becomes two hex digits, high half first: "2" is 0x32 and gives "32", "." is
  // 0x2e and gives "2e". The 24 characters of the time text make 48, so the id contains only hex
  // digits on both paths.
  for (const char* c = text; *c != '\0'; ++c) {
    out.push_back(kHex[static_cast<unsigned char>(*c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(*c) & 0xf]);
  }
  return out;
}

void LabelAssistantSkills(bj::object& answer, const std::vector<skills::Pin>& pins,
                          const std::function<const std::vector<skills::Pin>&()>* installed) {
  // Holds pointers into the caller's pins, valid for the duration of this call. If a skill is
  // pinned twice, the later pin wins.
  std::map<std::string, const skills::Pin*, std::less<>> by_skill;
  for (const skills::Pin& pin : pins) by_skill[pin.skill_id] = &pin;
  auto label = [&](bj::object& entry) {
    // Any name and version sent by the host are dropped first, so an entry that matches no pin
    // ends up without a label instead of with the host's own.
    entry.erase("skillName");
    entry.erase("version");
    const std::string skill = TextMember(entry, "skillId");
    const std::string version = TextMember(entry, "versionId");
    const skills::Pin* source = nullptr;
    // Both the skill and the version must match. If the turn pinned version v1 of a skill and the
    // entry names v2, the pin is passed over and the installed skills are searched for v2. A pin
    // without a name is passed over as well.
    if (auto it = by_skill.find(skill); it != by_skill.end() && it->second->version_id == version &&
                                        !it->second->skill_name.empty()) {
      source = it->second;
    } else if (installed != nullptr && *installed) {
      for (const skills::Pin& pin : (*installed)()) {
        if (pin.skill_id == skill && pin.version_id == version && !pin.skill_name.empty()) {
          source = &pin;
          break;
        }
      }
    }
    if (source == nullptr) return;
    entry["skillName"] = source->skill_name;
    if (!source->version.empty()) entry["version"] = source->version;
  };
  auto visit = [&](bj::object& holder) {
    bj::value* list = holder.if_contains("skills");
    if (list == nullptr || !list->is_array()) return;
    for (bj::value& entry : list->get_array()) {
      if (entry.is_object()) label(entry.get_object());
    }
  };
  visit(answer);
  if (bj::value* inputs = answer.if_contains("supplementInputs");
      inputs != nullptr && inputs->is_array()) {
    for (bj::value& input : inputs->get_array()) {
      if (input.is_object()) visit(input.get_object());
    }
  }
}

void FailTurnLedger(http::Request& r, http::ResponseWriter& w, const Error& error) {
  if (const assistantturns::Error* turn = assistantturns::FindTurnError(error)) {
    // Only "turn_not_found" is a 404; every other ledger reason counts as a conflict with the
    // turn's current state and gives 409.
    return WriteAgentRefusal(w, turn->reason == "turn_not_found" ? 404 : 409, turn->reason,
                             turn->Text());
  }
  http::FailService(r, w, error);
}

void SkillContextFailure(http::Request& r, http::ResponseWriter& w, const Error& error) {
  if (const assistantturns::Error* turn = assistantturns::FindTurnError(error)) {
    // The default is the opposite of FailTurnLedger's: an unlisted reason is a bad request here
    // and a conflict there. A new conflict reason has to be added to the list below to be answered
    // with 409.
    int status = 400;
    if (turn->reason == "turn_not_found") {
      status = 404;
    } else if (turn->reason == "skill_scope_reset_pending" ||
               turn->reason == "skill_context_request_conflict" ||
               turn->reason == "skill_context_revision_conflict") {
      status = 409;
    }
    return WriteAgentRefusal(w, status, turn->reason, turn->Text());
  }
  http::FailService(r, w, error);
}

void RegisterAgentProxyRoutes(http::Group& api, const Services* services,
                              std::shared_ptr<UISessionStore> sessions, AssistantHostSource host,
                              AssistantRouteOptions options) {
  // All families receive the same frame, so a session that one of them notes in HostNamedSessions
  // is visible to the others. The frame is const, yet that shared set can still be changed through
  // its pointer.
  auto frame = std::make_shared<const AssistantFrame>(services, std::move(sessions),
                                                      std::move(host), options);
  RegisterAssistantRuntimeRoutes(api, frame);
  RegisterAssistantHostStatusRoutes(api, frame);
  RegisterAssistantSessionRoutes(api, frame);
  RegisterAssistantTurnRoutes(api, frame);
  RegisterAssistantSettingsRoutes(api, frame);
  RegisterAssistantSkillRoutes(api, frame);
  RegisterAssistantContinuationRoutes(api, frame);
  RegisterAssistantChatRoutes(api, frame);
}

}  // namespace zolvex::handler
