// The routes of assistant continuations: the page arms a continuation for
// a confirmed generation proposal, lists a conversation's pending ones,
// records which submissions belong to it and cancels them; the agent host
// verifies a continuation before it runs its follow-up turn.
#include <boost/json.hpp>

#include "agents/assistantruntime/host.h"
#include "agents/assistantruntime/host_error.h"
#include "agents/assistantturns/continuations.h"
#include "agents/assistantturns/ledger.h"
#include "app/handler/agent_access.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/guards.h"
#include "base/kernel/json.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Also the answer when the body did parse but a field has the wrong shape, such as a number inside
// nodeIds.
constexpr char kNotJSON[] = "请求体不是合法 JSON";

// An absent or null key counts as an empty list: the call succeeds and leaves out untouched. Items
// are appended as they are checked, so ["a", 5] returns false with "a" already in out; callers
// must drop the target on false, as the routes below do by answering 400.
bool ReadTextList(const bj::object& body, std::string_view key, std::vector<std::string>* out) {
  const bj::value* v = body.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const bj::value& item : v->get_array()) {
    if (!item.is_string()) return false;
    out->emplace_back(item.get_string());
  }
  return true;
}

// The encoder yields text, which is parsed back so that it can be nested in a reply. Text that
// fails to parse becomes an empty object, so a list keeps one entry per view.
bj::value ViewJSON(const assistantturns::ContinuationView& view) {
  auto parsed = ParseJson(assistantturns::EncodeContinuationView(view));
  return parsed ? std::move(*parsed) : bj::value(bj::object());
}

// The assistant's services once the caller is admitted; null once the
// refusal is written.
const Services* Admit(const AssistantFrame& frame, http::Request& r, http::ResponseWriter& w,
                      bool write) {
  if (!frame.RequireAssistantCaller(r, w, write)) return nullptr;
  const Services* port = frame.Assistant();
  if (port == nullptr) http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
  return port;
}

}  // namespace

void RegisterAssistantContinuationRoutes(http::Group& api, Frame frame) {
  // The handler runs after this function has returned, so it captures its own copy of frame rather
  // than a reference.
  api.Post("/assistant/continuations", [frame](http::Request& r, http::ResponseWriter& w) {
    const Services* port = Admit(*frame, r, w, true);
    if (port == nullptr) return;
    auto body = ReadAssistantBodyLimit(r, w);
    if (!body) return;
    assistantturns::ContinuationInput in;
    // The chain stops at the first field that fails to read. The partly filled input is then
    // dropped and the ledger is not called.
    if (!BodyTextField(body->object, "zadavuId", &in.zadavu_id) ||
        !BodyTextField(body->object, "sessionId", &in.session_id) ||
        !BodyTextField(body->object, "sourceTurnId", &in.source_turn_id) ||
        !BodyTextField(body->object, "proposalId", &in.proposal_id) ||
        !BodyTextField(body->object, "kind", &in.kind) ||
        !ReadTextList(body->object, "nodeIds", &in.node_ids)) {
      return http::Fail(r, w, 400, kNotJSON);
    }
    // The user id is taken from the request and not from the body, so a body cannot name another
    // owner. Empty fields are not refused here but passed on as they are.
    auto view = port->turns->ArmContinuation(AgentUserID(r), in);
    if (!view) return SkillContextFailure(r, w, view.error());
    http::Ok(r, w, ViewJSON(*view));
  });

  api.Get("/assistant/continuations", [frame](http::Request& r, http::ResponseWriter& w) {
    const Services* port = Admit(*frame, r, w, false);
    if (port == nullptr) return;
    // A missing query parameter reaches the ledger as an empty string, whereas the cancel route
    // refuses empty ids itself.
    auto views = port->turns->ListContinuations(AgentUserID(r), r.Query("zadavuId").value_or(""),
                                                r.Query("sessionId").value_or(""));
    if (!views) return SkillContextFailure(r, w, views.error());
    // With no pending continuation the reply is an empty array, not null.
    bj::array out;
    for (const assistantturns::ContinuationView& view : *views) out.push_back(ViewJSON(view));
    http::Ok(r, w, std::move(out));
  });

  api.Post("/assistant/continuations/cancel", [frame](http::Request& r, http::ResponseWriter& w) {
    const Services* port = Admit(*frame, r, w, true);
    if (port == nullptr) return;
    auto body = ReadAssistantBodyLimit(r, w);
    if (!body) return;
    std::string zadavu, session;
    if (!BodyTextField(body->object, "zadavuId", &zadavu) ||
        !BodyTextField(body->object, "sessionId", &session)) {
      return http::Fail(r, w, 400, kNotJSON);
    }
    // Ids that were read but are still empty get their own message, and the refusal comes before
    // anything is cancelled.
    if (zadavu.empty() || session.empty()) {
      return http::Fail(r, w, 400, "zadavuId 与 sessionId 必填");
    }
    if (auto cancelled = port->turns->CancelContinuations(AgentUserID(r), zadavu, session, false);
        !cancelled) {
      return SkillContextFailure(r, w, cancelled.error());
    }
    http::Ok(r, w, bj::object{{"cancelled", true}});
  });

  api.Post(
      "/assistant/continuations/:id/manifest", [frame](http::Request& r, http::ResponseWriter& w) {
        const Services* port = Admit(*frame, r, w, true);
        if (port == nullptr) return;
        auto body = ReadAssistantBodyLimit(r, w);
        if (!body) return;
        assistantturns::ContinuationManifest manifest;
        // This flag gathers the verdict on the whole body. Nothing is registered until every part
        // was read, so a manifest is recorded entire or not at all.
        bool ok = BodyTextField(body->object, "sourceNodeId", &manifest.source_node_id);
        const bj::value* list = body->object.if_contains("submissions");
        // An absent or null submissions key is accepted and registers a manifest with an empty
        // list.
        if (ok && list != nullptr && !list->is_null()) {
          ok = list->is_array();
          // When submissions is not an array the loop runs over an empty one, since get_array may
          // only be used on an array. For [{...}, 5] the first entry is read, the second clears
          // the flag and ends the loop, and the request gets a 400.
          for (const bj::value& entry : ok ? list->get_array() : bj::array()) {
            if (!entry.is_object()) {
              ok = false;
              break;
            }
            assistantturns::ContinuationSubmission s;
            // Testing the flag first keeps a later good entry from setting it back to true. After
            // a failure, entries are still pushed but their fields are no longer read; the check
            // after the loop discards them all.
            ok = ok && BodyTextField(entry.get_object(), "operationId", &s.operation_id) &&
                 ReadTextList(entry.get_object(), "outputNodeIds", &s.output_node_ids);
            manifest.submissions.push_back(std::move(s));
          }
        }
        if (!ok) return http::Fail(r, w, 400, kNotJSON);
        if (auto recorded =
                port->turns->RegisterContinuationManifest(AgentUserID(r), r.Param("id"), manifest);
            !recorded) {
          return SkillContextFailure(r, w, recorded.error());
        }
        http::Ok(r, w, bj::object{{"accepted", true}});
      });

  api.Post("/assistant/runtime/continuations/:id/verify",
           [frame](http::Request& r, http::ResponseWriter& w) {
             // AdmitAssistantHost makes the same test, but it would answer through http::Fail.
             // Testing here first sends this refusal out through WriteAgentRefusal with the code
             // "forbidden"; the call below then adds the service and user checks.
             if (!IsLoopbackRequest(r) || !IsAssistantHostRequest(r)) {
               return WriteAgentRefusal(w, 403, "forbidden", "需要内置助手宿主身份");
             }
             auto call = AdmitAssistantHost(r, w, *frame, "需要内置助手宿主身份");
             if (!call) return;
             auto body = ReadAssistantBodyLimit(r, w);
             if (!body) return;
             std::string turn, session;
             if (!BodyTextField(body->object, "turnId", &turn) ||
                 !BodyTextField(body->object, "sessionId", &session)) {
               return http::Fail(r, w, 400, kNotJSON);
             }
             // The continuation id comes from the path, the turn and session from the body, and
             // the user from the admission. The host gets "allowed" only if the ledger accepts
             // this combination.
             if (auto verified = call->port->turns->VerifyContinuation(call->user_id, r.Param("id"),
                                                                       turn, session);
                 !verified) {
               return SkillContextFailure(r, w, verified.error());
             }
             http::Ok(r, w, bj::object{{"allowed", true}});
           });
}

}  // namespace zolvex::handler

namespace zolvex::handler {

// Returns a function that posts one continuation to the agent host, reads the streamed reply until
// that turn ends, and then returns the status of finalize. It blocks its caller until then. The
// host is kept as a plain pointer and used on each call, so it must outlive the returned function.
ContinuationSubmit AssistantContinuationSubmitter(
    std::function<Status(const std::string&)> finalize, assistantruntime::Host* host) {
  // Without a host the result is still callable; each call fails with the unreachable error, so
  // callers need no null test.
  if (host == nullptr) {
    return [](const Context&, const assistantturns::ContinuationView&) -> Status {
      return Fail(assistantruntime::NewHostError(assistantruntime::kHostUnreachable));
    };
  }
  // The client is made once and held by shared pointer, so copies of the returned function use the
  // same one.
  auto client = std::make_shared<const assistantruntime::ChildClient>(
      host->StreamHTTPClient(std::chrono::seconds(600)));
  return [client, host, finalize = std::move(finalize)](
             const Context& ctx, const assistantturns::ContinuationView& view) -> Status {
    const model::AssistantContinuation& row = view.row;
    bj::array nodes;
    for (const std::string& id : view.node_ids) nodes.emplace_back(id);
    bj::object chat{{"zadavuId", row.zadavu_id},
                    {"sessionId", row.session_id},
                    {"continuationId", row.id},
                    {"turnId", row.turn_id},
                    {"requestId", row.request_id},
                    {"revisionBefore", row.revision_before},
                    {"permissionMode", row.permission_mode},
                    {"message", assistantturns::kContinuationInstruction},
                    {"selectedNodeIds", std::move(nodes)}};
    ZX_ASSIGN_OR_RETURN(localipc::EndpointRequest request,
                        host->NewChildRequest("POST", "/chat", WriteJson(chat)));
    request.headers.emplace_back("Content-Type", "application/json");
    ZX_ASSIGN_OR_RETURN(std::unique_ptr<localipc::EndpointStream> stream,
                        client->Open(ctx, request));
    // Any status outside 200 to 299 means the turn was not admitted. At most 8192 bytes of the
    // reply are read and dropped, the error carries only the status, and finalize is not run.
    if (stream->status() < 200 || stream->status() > 299) {
      (void)stream->ReadAll(8192);
      return Fail(
          Error::New("assistant continuation admission HTTP " + std::to_string(stream->status())));
    }
    // Lines longer than the parse limit cannot be the turn's end: they are
    // skipped up to their line feed without being kept.
    std::string line;
    // Kept outside the read loop, like the line buffer, because one line may span several pieces.
    bool skipping = false;
    while (true) {
      ZX_ASSIGN_OR_RETURN(std::string piece, stream->Next());
      // An empty piece marks the end of the stream. Reaching it is a failure even if the last line
      // held the turn's end, because a line is examined only once its line feed arrives.
      if (piece.empty()) return Fail(Error::New("assistant continuation stream ended early"));
      size_t start = 0;
      while (start < piece.size()) {
        const size_t lf = piece.find('\n', start);
        const size_t end = lf == std::string::npos ? piece.size() : lf;
        // A piece may hold part of a line or several lines. For "ab" followed by "c\nd", the first
        // adds "ab", the second completes "abc", which is examined, and "d" waits for the next
        // piece.
        if (!skipping) line.append(piece, start, end - start);
        // Checked after each append, so the buffer exceeds the limit by at most one piece. A line
        // of exactly the limit is still parsed.
        if (line.size() > kRelayParseLimit) {
          line.clear();
          skipping = true;
        }
        // The rest of the piece is already buffered or skipped. Without this break start would not
        // advance and the loop would not end.
        if (lf == std::string::npos) break;
        if (!skipping) {
          // Lines that are not JSON objects and other events are passed over. The turn id must
          // match too, so the end of a different turn does not finish this one.
          if (auto event = ParseJsonObject(line); event &&
                                                  JsonString(*event, "type") == "turn_end" &&
                                                  JsonString(*event, "turnId") == row.turn_id) {
            return finalize(row.turn_id);
          }
        }
        // The line feed closes the line whether it was examined or skipped, so the next one starts
        // with an empty buffer and is read normally.
        line.clear();
        skipping = false;
        start = lf + 1;
      }
    }
  };
}

}  // namespace zolvex::handler
