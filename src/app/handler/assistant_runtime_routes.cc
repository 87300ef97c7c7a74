// The routes the agent host calls back while it works on a turn: open the
// turn in the ledger, bind it to its durable session, re-admit media of an
// earlier turn of that session, read and close the turn. Only a loopback
// caller with the host token is admitted.
#include <boost/json.hpp>

#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/turn_lifecycle.h"
#include "agents/assistantturns/turn_media.h"
#include "app/handler/agent_access.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// The size limit handed to the reader for each body that DecodeRuntimeBody reads.
constexpr size_t kRuntimeBodyLimit = 8192;

// The nested key list for "source", shared by the bind-session and native-rehydrate routes so that
// both accept the same shape. It is built on first use and lives until the program ends, so the
// reference stays valid.
const std::vector<StrictField>& MediaSourceFields() {
  static const std::vector<StrictField> fields = {
      {"zadavuId", FieldKind::kText}, {"nodeId", FieldKind::kText},
      {"assetId", FieldKind::kText},  {"resourceId", FieldKind::kText},
      {"version", FieldKind::kText},  {"startMs", FieldKind::kInteger},
      {"endMs", FieldKind::kInteger}, {"timestampKind", FieldKind::kText},
  };
  return fields;
}

// An absent key, a null and a value that is not a string all read as empty text, so callers test
// for empty to find a missing field.
std::string RuntimeText(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The body's object when it has only these keys; nullopt otherwise.
std::optional<bj::object> DecodeRuntimeBody(http::Request& r,
                                            const std::vector<StrictField>& fields) {
  auto value = ReadFirstJSONValue(r, kRuntimeBodyLimit);
  if (!value || !MatchesStrictFields(*value, fields)) return std::nullopt;
  // A value that passes the check without being an object is treated as an object with no keys.
  // The route's own tests then decide: opening a turn, for instance, finds turnId empty and
  // answers 400.
  return value->is_object() ? std::move(value->get_object()) : bj::object();
}

// As with continuation views, the encoded text is parsed back for nesting, and an empty object
// stands in if that fails.
bj::value StateJSON(const assistantturns::RuntimeState& state) {
  auto parsed = ParseJson(assistantturns::EncodeRuntimeState(state));
  return parsed ? std::move(*parsed) : bj::value(bj::object());
}

}  // namespace

// Checks the caller's origin first, then the services, then the user, and writes the reply for
// whichever fails, so a handler that gets nullopt must return without writing. The refusal text is
// used only for the 403. The verify route of continuations uses this gate as well.
std::optional<RuntimeCall> AdmitAssistantHost(http::Request& r, http::ResponseWriter& w,
                                              const AssistantFrame& frame,
                                              std::string_view refusal) {
  if (!IsLoopbackRequest(r) || !IsAssistantHostRequest(r)) {
    http::Fail(r, w, 403, refusal);
    return std::nullopt;
  }
  const Services* services = frame.services();
  // This must come before CurrentUser, which needs the services by reference. Handlers also use
  // the port without a null test of their own, so an absent assistant is answered here with 503.
  if (services == nullptr || services->scope == nullptr || frame.Assistant() == nullptr) {
    http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    return std::nullopt;
  }
  // The ledger calls are made for this user, so being the host is not enough: the request must
  // also resolve to a user.
  auto user = CurrentUser(r, *services);
  if (!user) {
    http::FailService(r, w, user.error());
    return std::nullopt;
  }
  return RuntimeCall{user->id, frame.Assistant()};
}

void RegisterAssistantRuntimeRoutes(http::Group& api, Frame frame) {
  RegisterAssistantRuntimeSkillContextRoutes(api, frame);
  api.Post("/assistant/runtime/turns/:turnId/bind-session",
           [frame](http::Request& r, http::ResponseWriter& w) {
             auto call = AdmitAssistantHost(r, w, *frame, "仅内置助手宿主可以绑定会话");
             if (!call) return;
             static const std::vector<StrictField> fields = {
                 {"sessionId", FieldKind::kText},
                 {"historical", FieldKind::kBool},
                 {"currentTurnId", FieldKind::kText},
                 {"source", FieldKind::kObject, MediaSourceFields()},
             };
             auto body = DecodeRuntimeBody(r, fields);
             if (!body) return http::Fail(r, w, 400, "会话绑定参数无效");
             const std::string turn = r.Param("turnId");
             const std::string session = RuntimeText(*body, "sessionId");
             // An absent flag means the binding is not historical.
             const bool historical = JsonBool(*body, "historical").value_or(false);
             // Binding comes before the source is registered and is not undone here if that later
             // step fails, so an error reply can follow a binding that took effect.
             if (auto bound = call->port->turns->BindDurableSession(call->user_id, turn, session,
                                                                    historical);
                 !bound) {
               return SkillContextFailure(r, w, bound.error());
             }
             // The source is optional: when it is absent or null the route only binds the session.
             if (const bj::value* source = body->if_contains("source");
                 source != nullptr && source->is_object()) {
               // Two turns are named here: currentTurnId from the body and the turn of the path,
               // which was just bound. Swapping them would still compile, as both are strings.
               if (auto registered = call->port->turn_media->RegisterAssistantNativeSource(
                       r.ctx, call->user_id, RuntimeText(*body, "currentTurnId"), turn, session,
                       assistantturns::MediaSourceFromJson(source->get_object()));
                   !registered) {
                 return SkillContextFailure(r, w, registered.error());
               }
             }
             http::Ok(r, w, bj::object{{"bound", true}});
           });

  api.Post("/assistant/runtime/turns/:turnId/native-rehydrate", [frame](http::Request& r,
                                                                        http::ResponseWriter& w) {
    auto call = AdmitAssistantHost(r, w, *frame, "仅内置助手宿主可以恢复历史素材");
    if (!call) return;
    static const std::vector<StrictField> fields = {
        {"sessionId", FieldKind::kText},
        {"originTurnId", FieldKind::kText},
        {"source", FieldKind::kObject, MediaSourceFields()},
    };
    auto body = DecodeRuntimeBody(r, fields);
    // Points into body, so body has to stay alive and unchanged until the source was converted
    // below. A refused body gives null here, which lets one condition cover both a bad body and a
    // missing source.
    const bj::value* source = body ? body->if_contains("source") : nullptr;
    if (source == nullptr || !source->is_object() ||
        RuntimeText(source->get_object(), "version").empty() ||
        RuntimeText(source->get_object(), "resourceId").empty()) {
      return http::Fail(r, w, 400, "历史素材参数无效");
    }
    // The path names the turn that asks for the media, and originTurnId the earlier turn it came
    // from.
    auto result = call->port->turn_media->RevalidateAssistantNativeSource(
        r.ctx, call->user_id, r.Param("turnId"), RuntimeText(*body, "originTurnId"),
        RuntimeText(*body, "sessionId"), assistantturns::MediaSourceFromJson(source->get_object()));
    if (!result) return SkillContextFailure(r, w, result.error());
    http::Ok(r, w, bj::value(mediaread::ToJson(*result)));
  });

  api.Post("/assistant/runtime/turns", [frame](http::Request& r, http::ResponseWriter& w) {
    auto call = AdmitAssistantHost(r, w, *frame, "仅内置助手宿主可以开启任务");
    if (!call) return;
    static const std::vector<StrictField> fields = {
        {"turnId", FieldKind::kText},
        {"zadavuId", FieldKind::kText},
        {"permissionMode", FieldKind::kText},
        {"sessionId", FieldKind::kText},
    };
    auto body = DecodeRuntimeBody(r, fields);
    // A refused body leaves both ids empty, so the single test below covers it along with missing
    // ids. Past that test body is known to hold a value and may be dereferenced.
    const std::string turn = body ? RuntimeText(*body, "turnId") : "";
    const std::string zadavu = body ? RuntimeText(*body, "zadavuId") : "";
    if (turn.empty() || zadavu.empty()) return http::Fail(r, w, 400, "任务启动参数无效");
    assistantturns::Input input;
    input.permission_mode = RuntimeText(*body, "permissionMode");
    // A missing or empty mode falls back to this one before the turn is opened.
    if (input.permission_mode.empty()) input.permission_mode = "zadavu";
    // The turn is opened first because the binding and the state read below refer to it by its id.
    if (auto begun =
            call->port->turn_lifecycle->BeginAssistantTurn(call->user_id, zadavu, turn, input);
        !begun) {
      return SkillContextFailure(r, w, begun.error());
    }
    const assistantturns::Service& ledger = *call->port->turns;
    // A refused binding leaves the turn open without a session.
    if (const std::string session = RuntimeText(*body, "sessionId"); !session.empty()) {
      if (auto bound = ledger.BindDurableSession(call->user_id, turn, session, false); !bound) {
        return SkillContextFailure(r, w, bound.error());
      }
    }
    // Read after the binding, so the reply shows the turn as these steps left it.
    auto state = ledger.TurnRuntimeState(call->user_id, turn);
    if (!state) return SkillContextFailure(r, w, state.error());
    http::Ok(r, w, StateJSON(*state));
  });

  // One handler serves both routes below: a GET reports the state, and a POST closes the turn
  // before reporting it.
  auto resume = [frame](http::Request& r, http::ResponseWriter& w) {
    auto call = AdmitAssistantHost(r, w, *frame, "仅内置助手宿主可以恢复或结束任务");
    if (!call) return;
    // FinalizeAssistantTurn takes a turn id and no user, so this lookup under the caller's id is
    // what ties the turn to its owner. It must stay ahead of the closing step.
    auto state = call->port->turns->TurnRuntimeState(call->user_id, r.Param("turnId"));
    // Another user's turn and a missing one look the same.
    if (!state) return http::Fail(r, w, 403, "任务不可恢复");
    if (r.method == "POST") {
      if (auto settled = call->port->turn_lifecycle->FinalizeAssistantTurn(state->turn_id);
          !settled) {
        return SkillContextFailure(r, w, settled.error());
      }
      // The state was read before the turn was closed and is not read again, so the flag is set by
      // hand. The other fields still show the turn as it was before closing.
      state->open = false;
    }
    http::Ok(r, w, StateJSON(*state));
  };
  api.Get("/assistant/runtime/turns/:turnId", resume);
  api.Post("/assistant/runtime/turns/:turnId/complete", resume);
}

}  // namespace zolvex::handler
