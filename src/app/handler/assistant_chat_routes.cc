// The conversation routes of the built-in assistant.
//
// Chat checks the page's message (permission mode, attachments,
// references, selected nodes, skills), and only then stops the
// conversation's automatic continuations, opens a turn in the ledger and
// forwards the message to the agent host. The host answers with a stream
// of JSON lines that is relayed to the page line by line; the host's
// turn-end event of this turn gains the desktop's facts about the turn,
// and once the stream is over the turn is settled. In the detached
// observer mode the page gets one line at once and a background-worker
// job reads the stream and settles the turn.
//
// Steer widens the host's running turn of the session with the message's
// references and skills before the host sees it; cancel stops the
// canvas's (or the session's) skill scripts and continuations and tells
// the host.
#include <boost/json.hpp>
#include <stop_token>

#include "agents/assistantruntime/host.h"
#include "agents/assistantturns/error.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/turn_lifecycle.h"
#include "agents/assistantturns/turn_media.h"
#include "agents/skills/agent_skill_checks.h"
#include "agents/skills/service.h"
#include "app/handler/agent_access.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/root.h"
#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"
#include "workbench/canvas/service.h"

namespace zolvex::handler {
// Named apart: the unity build joins this file's helpers with its
// neighbours'.
namespace chat_routes {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr int64_t kChatBodyLimit = 65536;
constexpr size_t kReferenceLimit = 16;
constexpr size_t kSteerMessageLimit = 20000;
constexpr size_t kHostRefusalLimit = 8192;
constexpr auto kStreamHeaderWait = 600s;
constexpr auto kActiveTurnLimit = 30s;

constexpr char kAdmission[] = "X-Zolvex-Turn-Admission";
constexpr char kChatShape[] = "zadavuId 与 message 必填";
constexpr char kNotJSON[] = "请求体不是合法 JSON";
constexpr char kChatRefused[] = "内置创作助手宿主拒绝了这次对话";
constexpr char kObserverLine[] =
    "{\"type\":\"observer_error\",\"reason\":\"buffered_transport\"}\n";

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

std::string TextOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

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

void MissingHost(http::ResponseWriter& w) {
  WriteAgentRefusal(w, 503, "host_unreachable", kHostUnreachableMessage);
}

// The list under `key` when every entry passes `entry`; absent and null
// read as empty. False for any other shape.
bool ReadList(const bj::object& body, std::string_view key,
              const std::function<bool(const bj::value&)>& entry, bj::array* out) {
  const bj::value* v = body.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const bj::value& item : v->get_array()) {
    if (!entry(item)) return false;
  }
  *out = v->get_array();
  return true;
}

bool IsText(const bj::value& v) { return v.is_string(); }

// An object whose present (non-null) keys are texts, the `numbers` keys
// numbers.
bool IsObjectOf(const bj::value& v, std::initializer_list<std::string_view> texts,
                std::initializer_list<std::string_view> numbers = {}) {
  if (!v.is_object()) return false;
  const bj::object& o = v.get_object();
  for (std::string_view key : texts) {
    const bj::value* f = o.if_contains(key);
    if (f != nullptr && !f->is_null() && !f->is_string()) return false;
  }
  for (std::string_view key : numbers) {
    const bj::value* f = o.if_contains(key);
    if (f != nullptr && !f->is_null() && !f->is_number()) return false;
  }
  return true;
}

bool IsAttachment(const bj::value& v) {
  return IsObjectOf(v, {"resourceId", "kind", "name", "mimeType", "purpose", "nodeId", "assetId"},
                    {"bytes", "start", "end"});
}
bool IsReference(const bj::value& v) { return IsObjectOf(v, {"kind", "id"}); }
bool IsSkillPin(const bj::value& v) {
  return IsObjectOf(v, {"skillId", "versionId", "contentHash", "skillName", "version"});
}

// The message fields chat and steer share.
struct MessageFields {
  std::string zadavu_id;
  std::string session_id;
  std::string message;
  bj::array attachments;
  bj::array references;
  std::vector<skills::Pin> pins;
};

bool ReadMessageFields(const bj::object& body, MessageFields* out) {
  bj::array skills;
  if (!BodyTextField(body, "zadavuId", &out->zadavu_id) ||
      !BodyTextField(body, "sessionId", &out->session_id) ||
      !BodyTextField(body, "message", &out->message) ||
      !ReadList(body, "attachments", IsAttachment, &out->attachments) ||
      !ReadList(body, "references", IsReference, &out->references) ||
      !ReadList(body, "skills", IsSkillPin, &skills)) {
    return false;
  }
  for (const bj::value& v : skills) {
    const bj::object& o = v.get_object();
    out->pins.push_back({TextOf(o, "skillId"), TextOf(o, "versionId"), TextOf(o, "contentHash"),
                         TextOf(o, "skillName"), TextOf(o, "version")});
  }
  return true;
}

struct Reference {
  std::string kind;
  std::string id;
};

// At most 16 references of kind "asset" or "zadavu", each the user's,
// trimmed, repeated pairs dropped; the first refusal's text otherwise.
Result<std::vector<Reference>> NormalizeAssistantReferences(const canvas::Service* canvas,
                                                            const std::string& user_id,
                                                            const std::vector<Reference>& refs) {
  std::vector<Reference> out;
  if (refs.empty()) return out;
  if (refs.size() > kReferenceLimit) {
    return Fail(Error::New("一次对话最多引用 " + std::to_string(kReferenceLimit) + " 个资源"));
  }
  for (const Reference& ref : refs) {
    Reference r{Trim(ref.kind), Trim(ref.id)};
    if (r.id.empty()) return Fail(Error::New("引用缺少资源 id"));
    if (std::any_of(out.begin(), out.end(),
                    [&](const Reference& o) { return o.kind == r.kind && o.id == r.id; })) {
      continue;
    }
    if (r.kind == "asset") {
      if (canvas == nullptr || !canvas->UserAsset(user_id, r.id)) {
        return Fail(Error::New("引用的素材不存在或不属于当前工作区"));
      }
    } else if (r.kind == "zadavu") {
      if (canvas == nullptr || !canvas->UserZadavuProject(user_id, r.id)) {
        return Fail(Error::New("引用的画布不存在或不属于当前工作区"));
      }
    } else {
      return Fail(Error::New("不支持的引用类型: " + r.kind));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The checked attachments, their assets appended to the references, the
// references normalised; false once the 400 is written.
bool CheckMessageMedia(const AssistantFrame& frame, const Services& port, http::Request& r,
                       http::ResponseWriter& w, const MessageFields& fields,
                       std::vector<Reference>* normalised) {
  const std::string user = AgentUserID(r);
  if (Status checked = port.turn_media->ValidateAssistantAttachments(
          user, fields.zadavu_id, assistantturns::AttachmentsFromJson(fields.attachments));
      !checked) {
    http::Fail(r, w, 400, checked.error().Text());
    return false;
  }
  std::vector<Reference> refs;
  for (const bj::value& v : fields.references) {
    refs.push_back({TextOf(v.get_object(), "kind"), TextOf(v.get_object(), "id")});
  }
  for (const bj::value& v : fields.attachments) {
    std::string asset = TextOf(v.get_object(), "assetId");
    if (!asset.empty()) refs.push_back({"asset", std::move(asset)});
  }
  auto result = NormalizeAssistantReferences(frame.services()->canvas, user, refs);
  if (!result) {
    http::Fail(r, w, 400, result.error().Text());
    return false;
  }
  *normalised = std::move(*result);
  return true;
}

void AddReferenceIDs(const std::vector<Reference>& refs, assistantturns::Input* input) {
  for (const Reference& ref : refs) {
    (ref.kind == "asset" ? input->asset_ids : input->zadavu_ids).push_back(ref.id);
  }
}

// The forwarded chat body: the page's object with the turn's id and
// revision, the normalised references (none: no key), the effective mode,
// the digest of the operations list the turn is shown (none: no key; the
// host then reads the list), the session the turn was opened bound to
// (none: no key; the host then binds it) and no continuation id.
std::string ForwardedChatBody(bj::object body, const std::string& turn_id, int64_t revision,
                              const std::vector<Reference>& refs, const std::string& mode,
                              const std::string& ops_digest, const std::string& bound_session) {
  body["turnId"] = turn_id;
  body["revisionBefore"] = revision;
  if (refs.empty()) {
    body.erase("references");
  } else {
    bj::array list;
    for (const Reference& ref : refs)
      list.push_back(bj::object{{"kind", ref.kind}, {"id", ref.id}});
    body["references"] = std::move(list);
  }
  body["permissionMode"] = mode;
  if (ops_digest.empty()) {
    body.erase("opsDigest");
  } else {
    body["opsDigest"] = ops_digest;
  }
  if (bound_session.empty()) {
    body.erase("boundSessionId");
  } else {
    body["boundSessionId"] = bound_session;
  }
  body.erase("continuationId");
  return WriteJson(body);
}

// Whether the selected ids are nodes of the canvas document; false once
// the 400 or 500 is written.
bool CheckSelectedNodes(http::Request& r, http::ResponseWriter& w, const std::string& document,
                        const bj::array& selected) {
  if (selected.empty()) return true;
  auto doc = ParseJsonObject(document);
  std::set<std::string, std::less<>> nodes;
  bool parsed = static_cast<bool>(doc);
  if (parsed) {
    const bj::value* list = doc->if_contains("nodes");
    if (list != nullptr && !list->is_null()) {
      parsed = list->is_array();
      for (const bj::value& node : parsed ? list->get_array() : bj::array()) {
        if (node.is_null()) continue;
        if (!IsObjectOf(node, {"id"})) {
          parsed = false;
          break;
        }
        nodes.insert(TextOf(node.get_object(), "id"));
      }
    }
  }
  if (!parsed) {
    http::Fail(r, w, 500, "画布内容无法解析");
    return false;
  }
  for (const bj::value& id : selected) {
    if (!nodes.contains(id.get_string())) {
      http::Fail(r, w, 400, "选中的对象不属于当前画布: " + std::string(id.get_string()));
      return false;
    }
  }
  return true;
}

void SettleAssistantTurn(const Services& port, const std::string& turn_id) {
  if (Status settled = port.turn_lifecycle->FinalizeAssistantTurn(turn_id); !settled) {
    ProcessLogger("handler").Warn("assistant_turn_settle_failed turn=\"" + turn_id +
                                  "\" error_type=" + http::ErrorKindName(settled.error()) +
                                  " cause=" + http::ErrorCauseText(settled.error()));
  }
}

// Spares the turn from the idle-turn reaper while its stream is read.
class RelayHold {
 public:
  RelayHold(assistantturns::TurnLifecyclePort& lifecycle, std::string turn_id)
      : port_(lifecycle), turn_id_(std::move(turn_id)) {
    port_.HoldRelayedAssistantTurn(turn_id_);
  }
  ~RelayHold() { port_.ReleaseRelayedAssistantTurn(turn_id_); }
  RelayHold(const RelayHold&) = delete;
  RelayHold& operator=(const RelayHold&) = delete;

 private:
  assistantturns::TurnLifecyclePort& port_;
  std::string turn_id_;
};

// A line that holds neither "turn_end" nor an escape cannot decode to a
// turn-end event; only the others are parsed.
bool MayBeTurnEnd(std::string_view line) {
  return line.find("turn_end") != std::string_view::npos ||
         line.find('\\') != std::string_view::npos;
}

std::optional<bj::object> ParseTurnEnd(std::string_view line) {
  if (!MayBeTurnEnd(line)) return std::nullopt;
  auto parsed = ParseJsonObject(line);
  if (!parsed) return std::nullopt;
  const bj::value* type = parsed->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "turn_end") {
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::string RewriteTurnEnd(bj::object event, const Services& port, const std::string& user_id,
                           const std::string& zadavu_id, const std::string& turn_id,
                           std::string_view line) {
  event.erase("proposalsInvalidated");
  bj::array outputs;
  std::vector<skills::Pin> pins;
  const bj::value* id = event.if_contains("turnId");
  if (id != nullptr && id->is_string() && id->get_string() == turn_id) {
    if (auto read = AssistantTurnOutputsJson(port, user_id, zadavu_id, turn_id)) {
      outputs = std::move(*read);
    }
    if (auto state = port.turns->HistoryFacts(user_id, zadavu_id, turn_id); state && *state) {
      event["proposalsInvalidated"] = (*state)->continuation_invalidated;
      pins = (*state)->skill_pins;
    }
    if (auto proposals = TurnScriptProposalsJson(port, user_id, zadavu_id, turn_id);
        proposals && !proposals->empty()) {
      event["scriptProposals"] = std::move(*proposals);
    }
  }
  event["outputs"] = std::move(outputs);
  std::optional<std::vector<skills::Pin>> installed_pins;
  std::function<const std::vector<skills::Pin>&()> installed =
      [&]() -> const std::vector<skills::Pin>& {
    if (!installed_pins) {
      auto loaded = port.agent_skills->InstalledAgentPins(user_id);
      installed_pins = loaded ? std::move(*loaded) : std::vector<skills::Pin>{};
    }
    return *installed_pins;
  };
  LabelAssistantSkills(event, pins, &installed);
  std::string out;
  try {
    out = WriteJson(event);
  } catch (const std::exception&) {
    return std::string(line);
  }
  out.push_back('\n');
  return out;
}

// Splits the host's stream into lines with their line feeds; the last
// piece without one is a line too. A line longer than the parse limit is
// handed on piece by piece as `raw`, never kept whole. Ends at the end of
// the stream or at a read failure.
void ReadHostLines(localipc::EndpointStream& stream,
                   const std::function<void(std::string_view line)>& line,
                   const std::function<void(std::string_view piece)>& raw) {
  std::string pending;
  bool oversized = false;
  while (true) {
    auto piece = stream.Next();
    if (!piece || piece->empty()) break;
    std::string_view rest = *piece;
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      const std::string_view part = lf == std::string_view::npos ? rest : rest.substr(0, lf + 1);
      rest.remove_prefix(part.size());
      const bool ends = lf != std::string_view::npos;
      if (oversized) {
        raw(part);
        oversized = !ends;
        continue;
      }
      if (pending.empty() && ends && part.size() <= kRelayParseLimit + 1) {
        line(part);
        continue;
      }
      pending.append(part);
      const size_t content = pending.size() - (ends ? 1 : 0);
      if (content > kRelayParseLimit) {
        raw(pending);
        pending.clear();
        oversized = !ends;
      } else if (ends) {
        line(pending);
        pending.clear();
      }
    }
  }
  if (!pending.empty()) line(pending);
}

// The state of one chat turn's stream: where the host's sessions are
// noted, whether its first line and its end passed.
struct ChatTurn {
  const Services* port = nullptr;
  std::shared_ptr<HostSessions> sessions;
  std::string user_id;
  std::string zadavu_id;
  std::string turn_id;
  bool started = false;
  bool settled = false;
};

// The session a turn_start line of `turn_id` names; empty for any other
// line.
std::string StartedSession(std::string_view line, const std::string& turn_id) {
  if (line.find("turn_start") == std::string_view::npos) return "";
  auto event = ParseJsonObject(line);
  if (!event || TextOf(*event, "type") != "turn_start" || TextOf(*event, "turnId") != turn_id) {
    return "";
  }
  return TextOf(*event, "sessionId");
}

// Reads the whole stream; `write` gets each line to relay (none: nothing is
// relayed). The session the host starts the turn in is noted, and the turn
// is settled as soon as its end has been relayed: after it the host only
// keeps the turn in its session, and the page may send the next message
// meanwhile.
void ReadChatStream(localipc::EndpointStream& stream, ChatTurn& turn,
                    const std::function<void(std::string_view)>* write) {
  ReadHostLines(
      stream,
      [&](std::string_view line) {
        // The host's first line names the session it runs the turn in.
        if (!turn.started) {
          turn.started = true;
          if (std::string session = StartedSession(line, turn.turn_id);
              turn.sessions && assistantturns::IsDurableSessionID(session)) {
            turn.sessions->Note(turn.user_id, turn.zadavu_id, session);
          }
        }
        auto event = ParseTurnEnd(line);
        bool ends = false;
        if (event) {
          const bj::value* id = event->if_contains("turnId");
          ends = id != nullptr && id->is_string() && id->get_string() == turn.turn_id;
        }
        if (write != nullptr) {
          if (!event) {
            (*write)(line);
          } else {
            (*write)(RewriteTurnEnd(std::move(*event), *turn.port, turn.user_id, turn.zadavu_id,
                                    turn.turn_id, line));
          }
        }
        if (ends && !turn.settled) {
          turn.settled = true;
          SettleAssistantTurn(*turn.port, turn.turn_id);
        }
      },
      [&](std::string_view piece) {
        if (write != nullptr) (*write)(piece);
      });
}

void HandleChat(const Frame& frame, http::Request& r, http::ResponseWriter& w) {
  w.Header().Set(kAdmission, "rejected");
  if (!frame->RequireAssistantCaller(r, w, true)) return;
  const Services* port = frame->Assistant();
  if (port == nullptr) {
    return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
  }
  assistantruntime::Host* host = frame->Host();
  if (host == nullptr || host->Endpoint().empty()) return MissingHost(w);

  auto bytes = r.ReadBody(kChatBodyLimit);
  if (!bytes) {
    if (bytes.error().Is(http::kErrBodyTooLarge)) return http::Fail(r, w, 413, "请求体超过限制");
    return http::Fail(r, w, 400, "请求体读取失败");
  }
  auto parsed = ParseJsonObject(*bytes);
  if (!parsed) return http::Fail(r, w, 400, kChatShape);
  bj::object body = std::move(*parsed);
  MessageFields fields;
  std::string mode, request_id;
  bj::array selected;
  const bool has_request_id = body.contains("requestId") && !body.at("requestId").is_null();
  if (!ReadMessageFields(body, &fields) || !BodyTextField(body, "permissionMode", &mode) ||
      !BodyTextField(body, "requestId", &request_id) ||
      !ReadList(body, "selectedNodeIds", IsText, &selected) || Trim(fields.zadavu_id).empty() ||
      (Trim(fields.message).empty() && fields.attachments.empty())) {
    return http::Fail(r, w, 400, kChatShape);
  }
  if (has_request_id && !IsRequestWord(request_id, "")) {
    return http::Fail(r, w, 400, "requestId 无效");
  }
  // The document is read only when selected nodes are to be found in it;
  // the turn's opening reads it anyway, inside its transaction.
  std::optional<std::string> document;
  if (selected.empty()) {
    if (!frame->RequireWorkspaceZadavuStored(r, w, fields.zadavu_id)) return;
  } else {
    document = frame->RequireWorkspaceZadavu(r, w, fields.zadavu_id);
    if (!document) return;
  }

  // Everything the request names is checked before anything changes: a
  // refused message leaves the conversation's continuations as they are.
  if (mode.empty()) mode = "zadavu";
  if (mode != "zadavu" && mode != "read-only" && mode != "full-access") {
    return http::Fail(r, w, 400, "助手权限无效");
  }
  std::vector<Reference> refs;
  if (!CheckMessageMedia(*frame, *port, r, w, fields, &refs)) return;
  if (document && !CheckSelectedNodes(r, w, *document, selected)) return;
  const std::string user = AgentUserID(r);
  auto pins = port->agent_skills->ValidateAgentSkills(user, fields.pins);
  if (!pins) return http::FailService(r, w, pins.error());

  assistantturns::Input input;
  // A session the host already named for this canvas: the turn opens
  // bound to it, and the host is told so.
  if (assistantturns::IsDurableSessionID(fields.session_id) &&
      frame->HostNamedSessions()->Known(user, fields.zadavu_id, fields.session_id)) {
    input.durable_session_id = fields.session_id;
  }
  input.permission_mode = mode;
  for (const bj::value& id : selected) input.selected_node_ids.emplace_back(id.get_string());
  AddReferenceIDs(refs, &input);
  input.skill_pins = std::move(*pins);
  auto turn = std::make_shared<ChatTurn>();
  turn->port = port;
  turn->sessions = frame->HostNamedSessions();
  turn->user_id = user;
  turn->zadavu_id = fields.zadavu_id;
  turn->turn_id = NewTurnID(frame->clock());

  // The conversation's continuations are stopped before the turn opens;
  // with none running at the host both are one commit, otherwise the host
  // confirms each stop first and the turn opens after.
  w.Header().Set(kAdmission, "unknown");
  std::vector<assistantturns::ContinuationView> stopping;
  bool stop_failed = false;
  auto begun = port->turn_lifecycle->BeginAssistantTurnAfterStop(
      user, fields.zadavu_id, fields.session_id, turn->turn_id, input, &stopping, &stop_failed);
  if (!begun) {
    w.Header().Set(kAdmission, "rejected");
    if (stop_failed) return http::FailService(r, w, begun.error());
    return SkillContextFailure(r, w, begun.error());
  }
  std::optional<int64_t> revision = *begun;
  if (!revision) {
    w.Header().Set(kAdmission, "rejected");
    if (!frame->ConfirmContinuationStops(r, w, user, stopping)) return;
    w.Header().Set(kAdmission, "unknown");
    auto later =
        port->turn_lifecycle->BeginAssistantTurn(user, fields.zadavu_id, turn->turn_id, input);
    if (!later) {
      w.Header().Set(kAdmission, "rejected");
      return SkillContextFailure(r, w, later.error());
    }
    revision = *later;
  }
  w.Header().Set(kAdmission, "admitted");
  auto hold = std::make_shared<RelayHold>(*port->turn_lifecycle, turn->turn_id);

  std::string forwarded;
  try {
    forwarded = ForwardedChatBody(std::move(body), turn->turn_id, *revision, refs, mode,
                                  AssistantOperationsDigest(*port, mode), input.durable_session_id);
  } catch (const std::exception&) {
    SettleAssistantTurn(*port, turn->turn_id);
    return http::Fail(r, w, 400, kNotJSON);
  }
  auto request = host->NewChildRequest("POST", "/chat", std::move(forwarded));
  if (!request) {
    SettleAssistantTurn(*port, turn->turn_id);
    return MissingHost(w);
  }
  request->headers.emplace_back("Content-Type", "application/json");
  // The page going away neither aborts the host's turn nor its reading.
  const Context host_ctx = r.ctx.WithoutCancel().WithCancel();
  auto opened = host->StreamHTTPClient(kStreamHeaderWait).Open(host_ctx, *request);
  // No answer: the host may still run the turn, which stays open.
  if (!opened) return MissingHost(w);
  std::shared_ptr<localipc::EndpointStream> stream = std::move(*opened);

  if (!IsSuccess(stream->status())) {
    const int status = stream->status();
    std::string reason;
    if (auto answer = stream->ReadAll(kHostRefusalLimit)) {
      if (auto o = ParseJsonObject(*answer)) reason = Trim(TextOf(*o, "reason"));
    }
    stream.reset();
    if (status == 413 && reason == "body_too_large") w.Header().Set(kAdmission, "rejected");
    WriteAgentRefusal(w, status, reason.empty() ? "host_unreachable" : reason, kChatRefused);
    return SettleAssistantTurn(*port, turn->turn_id);
  }

  auto finish = [](localipc::EndpointStream& s, std::shared_ptr<localipc::EndpointStream> owner,
                   ChatTurn& t, const std::function<void(std::string_view)>* write) {
    ReadChatStream(s, t, write);
    owner.reset();
  };

  if (ToLowerAscii(Trim(r.Header("X-Zolvex-Observer-Mode"))) == "detach") {
    w.Header().Set("Content-Type", "application/x-ndjson; charset=utf-8");
    w.WriteHeader(stream->status());
    w.Write(kObserverLine);
    w.Flush();
    auto job = [stream, turn, hold, host_ctx, finish](const Context& worker) mutable {
      // A draining worker ends the host request, and with it the read.
      std::stop_callback stop(worker.StopToken(), [host_ctx] { host_ctx.Cancel(); });
      localipc::EndpointStream& s = *stream;
      finish(s, std::move(stream), *turn, nullptr);
      hold.reset();
    };
    // Without a worker taking jobs, this request reads the stream itself.
    if (!port->run_worker_job || !port->run_worker_job(job)) job(host_ctx);
    return;
  }

  const std::string content_type = stream->Header("Content-Type");
  if (!content_type.empty()) w.Header().Set("Content-Type", content_type);
  w.WriteHeader(stream->status());
  bool page_open = w.Flush();
  std::function<void(std::string_view)> write = [&](std::string_view out) {
    if (page_open) page_open = w.Write(out) && w.Flush();
  };
  localipc::EndpointStream& s = *stream;
  finish(s, std::move(stream), *turn, &write);
}

void HandleSteer(const Frame& frame, http::Request& r, http::ResponseWriter& w) {
  if (!frame->RequireAssistantCaller(r, w, true)) return;
  const Services* port = frame->Assistant();
  if (port == nullptr) {
    return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
  }
  auto body = ReadAssistantBodyLimit(r, w, kChatBodyLimit);
  if (!body) return;
  static constexpr std::string_view kSteerKeys[] = {
      "zadavuId", "sessionId", "message", "attachments", "references", "requestId", "skills"};
  for (const auto& [key, value] : body->object) {
    if (std::find(std::begin(kSteerKeys), std::end(kSteerKeys), key) == std::end(kSteerKeys)) {
      return http::Fail(r, w, 400, "补充消息包含不支持的信息");
    }
  }
  MessageFields fields;
  std::string request_id;
  if (!ReadMessageFields(body->object, &fields) ||
      !BodyTextField(body->object, "requestId", &request_id)) {
    return http::Fail(r, w, 400, kNotJSON);
  }
  if (Trim(fields.session_id).empty() ||
      (Trim(fields.message).empty() && fields.attachments.empty()) ||
      fields.message.size() > kSteerMessageLimit) {
    return http::Fail(r, w, 400, "sessionId 与 message 必填，补充消息不能超过 20000 字节");
  }
  if (!frame->RequireWorkspaceZadavuStored(r, w, fields.zadavu_id)) return;
  std::vector<Reference> refs;
  if (!CheckMessageMedia(*frame, *port, r, w, fields, &refs)) return;
  const std::string user = AgentUserID(r);
  auto pins = port->agent_skills->ValidateAgentSkills(user, fields.pins);
  if (!pins) return http::FailService(r, w, pins.error());

  if (!refs.empty() || !pins->empty()) {
    assistantruntime::Host* host = frame->Host();
    if (host == nullptr) return MissingHost(w);
    const std::string query = "zadavuId=" + QueryEscape(fields.zadavu_id) +
                              "&sessionId=" + QueryEscape(fields.session_id);
    auto request = host->NewChildRequest("GET", "/active?" + query, "");
    if (!request) return http::Fail(r, w, 503, "助手尚未就绪");
    request->body_limit = kHostRefusalLimit;
    auto answer = host->HTTPClient(kActiveTurnLimit).Do(r.ctx, *request);
    if (!answer) return http::Fail(r, w, 503, "无法确认正在执行的任务");
    std::optional<bj::object> active;
    if (answer->status == 200) {
      if (auto o = ParseJsonObject(answer->body)) active = std::move(*o);
    }
    const std::string running = active ? TextOf(*active, "turnId") : "";
    if (!active || TextOf(*active, "sessionId") != fields.session_id ||
        JsonBool(*active, "busy") != true || running.empty()) {
      return http::Fail(r, w, 409, "这一轮已经结束，请发送新消息");
    }
    assistantturns::Input input;
    AddReferenceIDs(refs, &input);
    input.skill_pins = std::move(*pins);
    if (Status extended = port->turns->Extend(user, fields.zadavu_id, running, input); !extended) {
      return SkillContextFailure(r, w, extended.error());
    }
  }
  frame->ForwardToAgentHost(r, w, "POST", "/steer", body->bytes);
}

void HandleCancel(const Frame& frame, http::Request& r, http::ResponseWriter& w) {
  if (!frame->RequireAssistantCaller(r, w, true)) return;
  const Services* port = frame->Assistant();
  if (port == nullptr) {
    return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
  }
  auto body = ReadAssistantBodyLimit(r, w);
  if (!body) return;
  std::string zadavu;
  if (!BodyTextField(body->object, "zadavuId", &zadavu)) {
    return http::Fail(r, w, 400, kNotJSON);
  }
  if (!frame->RequireWorkspaceZadavuStored(r, w, zadavu)) return;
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
  if (port->skills != nullptr) port->skills->CancelScriptRuns(zadavu, session, "");
  if (auto cancelled = port->turns->CancelContinuations(AgentUserID(r), zadavu, session, false);
      !cancelled) {
    return http::FailService(r, w, cancelled.error());
  }
  frame->ForwardToAgentHost(r, w, "POST", "/cancel", WriteJson(payload));
}

}  // namespace
}  // namespace chat_routes

std::string AssistantOutputsLine(std::string_view line, const Services& port,
                                 const std::string& user_id, const std::string& zadavu_id,
                                 const std::string& turn_id) {
  if (line.size() > kRelayParseLimit + 1) return std::string(line);
  auto event = chat_routes::ParseTurnEnd(line);
  if (!event) return std::string(line);
  return chat_routes::RewriteTurnEnd(std::move(*event), port, user_id, zadavu_id, turn_id, line);
}

void RegisterAssistantChatRoutes(http::Group& api, Frame frame) {
  api.Post("/assistant/chat", [frame](http::Request& r, http::ResponseWriter& w) {
    chat_routes::HandleChat(frame, r, w);
  });

  api.Post("/assistant/cancel", [frame](http::Request& r, http::ResponseWriter& w) {
    chat_routes::HandleCancel(frame, r, w);
  });

  api.Post("/assistant/steer", [frame](http::Request& r, http::ResponseWriter& w) {
    chat_routes::HandleSteer(frame, r, w);
  });
}

}  // namespace zolvex::handler
