/*
 * Serves the operation layer to callers on this machine: listing and running operations, managing
 * client registrations, showing orders and external writes, approving an order and undoing a
 * write. Handlers pass a request through gates that write their own refusal, so a handler must
 * return at once when a gate comes back empty or false. List and Run go through loopback, user,
 * caller and assistant scope, and the scope step changes the caller before the operation registry
 * sees it. Client management and approval check for the owner instead of resolving a caller. The
 * handlers share one constant object that holds only a pointer to the services.
 */
#include "app/handler/agent_ops_routes.h"

#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "agents/agentops/client_registry.h"
#include "agents/assistantturns/production.h"
#include "agents/ops/external_undo.h"
#include "agents/ops/generation_orders.h"
#include "agents/ops/write_records.h"
#include "app/handler/agent_access.h"
#include "app/handler/guards.h"
#include "app/handler/mcp_activity.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"
#include "workbench/canvas/host.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

constexpr char kOpsLocalOnly[] = "操作层只接受本机请求";
constexpr char kClientsLocalOnly[] = "客户端登记只接受本机请求";
// 68 MiB, or 71303168 bytes. Run takes the larger of this and the canvas limit, so a smaller
// configured limit does not reduce what an operation may receive.
constexpr int64_t kOpsBodyFloor = int64_t{68} << 20;
// 65536 bytes, for the small JSON bodies of client registration and undo.
constexpr int64_t kClientBodyLimit = 64 * 1024;

// False means that the 403 is already written, so the caller must return without writing anything
// more.
bool RequireLoopback(http::Request& r, http::ResponseWriter& w, std::string_view message) {
  if (IsLoopbackRequest(r)) return true;
  http::Fail(r, w, 403, message);
  return false;
}

// Caller resolution; nullopt once the 403 is written.
std::optional<ResolvedCaller> ResolveOrRefuse(http::Request& r, http::ResponseWriter& w) {
  auto resolved = ResolveCaller(r);
  if (!resolved) {
    http::Fail(r, w, 403, resolved.error().Text());
    return std::nullopt;
  }
  return std::move(*resolved);
}

// The assistant scope step: the scope becomes the caller's, read-only
// when its mode is. Returns the turn id, or nullopt once the 403 is
// written.
std::optional<std::string> ApplyAssistantScope(http::Request& r, http::ResponseWriter& w,
                                               const Services& services, std::string_view user_id,
                                               ops::Caller& caller) {
  auto scoped = AssistantScopeForRequest(r, services, user_id, IsAssistantHostRequest(r));
  if (!scoped) {
    http::Fail(r, w, 403, scoped.error().Text());
    return std::nullopt;
  }
  if (scoped->scope) {
    // This can only tighten: read_only is set but not cleared, so a caller that is already
    // read-only stays so under a read-write scope.
    if (scoped->scope->permission_mode == agentops::kPermissionReadOnly) caller.read_only = true;
    caller.scope = scoped->scope;
  }
  // Returned with or without a scope; without one the caller is left as it was.
  return scoped->turn_id;
}

// Unbuilt parts of the application answer their 503; the rest are
// operation errors.
void FailOpsPort(http::Request& r, http::ResponseWriter& w, const Error& e, bool details) {
  if (e.Is(kErrNotBuilt)) return http::FailService(r, w, e);
  FailAgentOps(r, w, e, details);
}

// A missing key and a value that is not a string both give an empty string. A label of 5 is
// therefore treated like no label, and judging the empty value is left to the code that receives
// it.
std::string BodyText(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

class OpsRoutes {
 public:
  // The services are borrowed, not owned, and must outlive the router that holds the handlers.
  explicit OpsRoutes(const Services* services) : services_(services) {}

  // Loopback, then the current user.
  std::optional<model::User> Admit(http::Request& r, http::ResponseWriter& w,
                                   std::string_view local_only = kOpsLocalOnly) const {
    // Loopback is checked first, so a remote request is refused before a user is looked up.
    if (!RequireLoopback(r, w, local_only)) return std::nullopt;
    return ActingUser(r, w, *services_);
  }
  // Dereferenced without a check because RegisterAgentOpsRoutes creates this object only when
  // operations is set.
  const ops::Registry& Registry() const { return *services_->operations; }

  void List(http::Request& r, http::ResponseWriter& w) const {
    auto user = Admit(r, w);
    if (!user) return;
    auto resolved = ResolveOrRefuse(r, w);
    if (!resolved) return;
    // Has to come before the list is built, since the scope may turn the caller read-only and both
    // the list and the readOnly field are taken from the caller.
    if (!ApplyAssistantScope(r, w, *services_, user->id, resolved->caller)) return;
    bj::array list = OperationsList(Registry(), resolved->caller);
    bj::object data;
    // The digest is taken before the list is moved into the answer; after the move there would be
    // nothing left to hash.
    data["digest"] = OperationsListDigest(list);
    data["ops"] = std::move(list);
    data["readOnly"] = resolved->caller.read_only;
    data["client"] = resolved->label;
    data["caller"] = resolved->caller.kind;
    data["approvalMode"] = resolved->caller.EffectiveApprovalMode();
    http::Ok(r, w, std::move(data));
  }

  void RegisterClient(http::Request& r, http::ResponseWriter& w) const {
    auto user = Admit(r, w, kClientsLocalOnly);
    if (!user) return;
    if (!RequireOwner(r, w, CredentialDir(r))) return;
    auto body = r.ReadBody(kClientBodyLimit);
    // A failed read is carried on as a failed parse, so an oversized, unreadable or malformed
    // body, or one that isn't an object, ends in the same 400.
    auto parsed = body ? ParseJson(*body) : Result<bj::value>(Fail(body.error()));
    if (!parsed || !parsed->is_object()) return http::Fail(r, w, 400, "请求体无效");
    const bj::object& o = parsed->as_object();
    // The empty origin keeps these registrations apart from one-click ones, whose origin is of the
    // form one-click:codex. Only the mode is trimmed here; the other fields go on as sent.
    auto made = ClientRegistryFor(r).RegisterClientOrigin(BodyText(o, "kind"), BodyText(o, "label"),
                                                          "", Trim(BodyText(o, "mode")),
                                                          BodyText(o, "approvalMode"));
    if (!made) return FailAgentOps(r, w, made.error());
    const auto& reg = made->registration;
    bj::object client{{"id", reg.id},
                      {"label", reg.label},
                      {"kind", reg.kind},
                      {"mode", reg.mode},
                      {"approvalMode", reg.approval_mode}};
    http::Ok(r, w, bj::object{{"client", std::move(client)}, {"token", made->token}});
  }

  void ListClients(http::Request& r, http::ResponseWriter& w) const {
    if (!RequireLoopback(r, w, kClientsLocalOnly)) return;
    if (!RequireOwner(r, w, CredentialDir(r))) return;
    auto live = ClientRegistryFor(r).ListLive();
    bj::object data;
    if (!live) {
      // A registry that can't be read is answered with 200 and null, while a readable one without
      // clients gives an empty array. A reader of this answer must keep the two apart.
      data["clients"] = nullptr;
    } else {
      bj::array list;
      for (const auto& reg : *live) list.push_back(reg.ToJson());
      data["clients"] = std::move(list);
    }
    http::Ok(r, w, std::move(data));
  }

  void Orders(http::Request& r, http::ResponseWriter& w) const {
    auto user = Admit(r, w);
    if (!user) return;
    // Used only as a gate: the resolved caller is dropped, and the orders are selected by user and
    // zadavuId.
    if (!ResolveOrRefuse(r, w)) return;
    // Checked here because the routes are registered even without a repo; only this handler then
    // answers as not built.
    if (services_->repo == nullptr) return FailOpsPort(r, w, NotBuilt("生成单列表"), false);
    auto orders =
        ops::ListGenerationOrdersInDB(*services_->repo, user->id, r.Query("zadavuId").value_or(""));
    if (!orders) return FailOpsPort(r, w, orders.error(), false);
    bj::array list;
    for (const ops::GenerationOrder& order : *orders)
      list.push_back(ops::GenerationOrderToJson(order));
    http::Ok(r, w, bj::object{{"orders", std::move(list)}});
  }

  void Approve(http::Request& r, http::ResponseWriter& w) const {
    if (!RequireLoopback(r, w, kOpsLocalOnly)) return;
    // Comes before the owner checks, so a request that names a client is refused even if it also
    // carries a valid owner token. Trimming makes a blank header count as absent.
    if (!Trim(r.Header("X-Zolvex-Client")).empty() || IsAssistantHostRequest(r)) {
      return WriteAgentRefusal(
          w, 403, "agent_token_cannot_approve",
          "Agent 自身的凭据不能批准生成单，请使用工作区 owner 凭据或在 Zolvex 界面确认");
    }
    auto user = ActingUser(r, w, *services_);
    if (!user) return;
    std::string approver;
    // The approver is set by which check passed, not by anything the request claims. The owner
    // token is tried first, so a request that meets both conditions is put down as owner-cli.
    if (OwnerTokenMatches(CredentialDir(r), Trim(r.Header("X-Zolvex-Owner")))) {
      approver = "owner-cli";
    } else if (TrustedDesktopUI(r)) {
      approver = "ui";
    } else {
      return WriteAgentRefusal(w, 403, "owner_required",
                               "批准生成单需要工作区 owner 凭据或受信任的桌面界面");
    }
    if (services_->production == nullptr) {
      return FailOpsPort(r, w, NotBuilt("生成单批准"), true);
    }
    auto result =
        services_->production->ApproveGenerationOrder(user->id, r.Param("proposalId"), approver);
    if (!result) return FailOpsPort(r, w, result.error(), true);
    http::Ok(r, w, std::move(*result));
  }

  void ExternalWrites(http::Request& r, http::ResponseWriter& w) const {
    auto user = Admit(r, w);
    if (!user) return;
    if (!ResolveOrRefuse(r, w)) return;
    auto writes = ops::ListExternalZadavuWrites(Registry().store(), user->id,
                                                r.Query("zadavuId").value_or(""));
    if (!writes) return FailAgentOps(r, w, writes.error());
    bj::array list;
    for (const auto& write : *writes) list.push_back(write.PublicView());
    http::Ok(r, w, bj::object{{"writes", std::move(list)}});
  }

  void Undo(http::Request& r, http::ResponseWriter& w) const {
    auto user = Admit(r, w);
    if (!user) return;
    auto resolved = ResolveOrRefuse(r, w);
    if (!resolved) return;
    const ops::Caller& caller = resolved->caller;
    // Assistants are refused whatever their mode, which is why this handler has no assistant scope
    // step.
    if (caller.read_only || caller.kind == ops::kCallerAssistant) {
      return WriteAgentRefusal(w, 403, "permission_denied",
                               "撤销外部写入需要工作区读写权限或桌面界面");
    }
    std::string zadavu_id;
    // The body is optional: one that is missing, too large or malformed is passed over without an
    // error, and the id is then taken from the query.
    if (auto body = r.ReadBody(kClientBodyLimit)) {
      if (auto parsed = ParseJson(*body); parsed && parsed->is_object()) {
        zadavu_id = BodyText(parsed->as_object(), "zadavuId");
      }
    }
    // The body wins when it holds a non-blank id. With a body value of two spaces and zadavuId=a
    // in the query, the id becomes a.
    if (Trim(zadavu_id).empty()) zadavu_id = r.Query("zadavuId").value_or("");
    // An external caller hands on its own client id; other callers hand on an empty string.
    std::string expected = caller.kind == ops::kCallerExternal ? caller.client_id : "";
    const ops::Registry& registry = Registry();
    auto result = ops::UndoExternalZadavuWrite(registry.store(), r.ctx, registry.binder(), user->id,
                                               zadavu_id, r.Param("opId"), expected);
    if (!result) return FailAgentOps(r, w, result.error(), true);
    http::Ok(r, w, std::move(*result));
  }

  void Run(http::Request& r, http::ResponseWriter& w) const {
    const std::string op_name = r.Param("op");
    // Filled in before admission, so a call that is refused further down still carries its tool
    // and billing. An unknown operation name leaves both untouched.
    if (MCPActivity* activity = ActivityFor(r)) {
      if (const ops::Op* op = Registry().Find(op_name)) {
        activity->call.tool = op->id;
        if (op->submits_generation || op->id == "media.review") activity->call.billing = "unknown";
      }
    }
    auto user = Admit(r, w);
    if (!user) return;
    // With a canvas limit of 10 MiB the result is 68 MiB; with 100 MiB it is 100 MiB.
    const int64_t limit = std::max(canvas::EffectiveRequestMaxBodyBytes(), kOpsBodyFloor);
    auto body = r.ReadBody(limit);
    if (!body) {
      if (body.error().Is(http::kErrBodyTooLarge)) {
        return http::Fail(r, w, 413, "请求体超过容量上限");
      }
      return http::Fail(r, w, 400, "请求体读取失败");
    }
    std::string op_id;
    std::string params;
    // A blank body is allowed and leaves op_id and params empty.
    if (!Trim(*body).empty()) {
      // The body is read here and dropped: its value lives in this arena,
      // on the stack while it is small, not in a heap block per member.
      unsigned char room[2048];
      // The order of declaration matters: parsed is destroyed before the arena and the arena
      // before its buffer. What is needed after this block is copied out into op_id and params.
      boost::json::monotonic_resource arena(room, sizeof room);
      auto parsed = ParseJson(*body, {.storage = boost::json::storage_ptr(&arena)});
      if (!parsed || !parsed->is_object()) return http::Fail(r, w, 400, "请求体不是合法 JSON");
      const bj::object& o = parsed->as_object();
      const bj::value* id = o.if_contains("opId");
      // A null opId counts as absent, but a number such as 7 is refused, so a caller's id is not
      // silently dropped.
      if (id != nullptr && !id->is_null()) {
        if (!id->is_string()) return http::Fail(r, w, 400, "请求体不是合法 JSON");
        op_id = std::string(id->get_string());
      }
      // Params of any JSON type are written back to text and passed on; null is treated like a
      // missing member and leaves the text empty.
      if (const bj::value* p = o.if_contains("params"); p != nullptr && !p->is_null()) {
        params = WriteJson(*p);
      }
    }
    auto resolved = ResolveOrRefuse(r, w);
    if (!resolved) return;
    // Must run before the caller is copied into the request below, or the operation would run
    // without the assistant's scope and read-only limit.
    auto turn = ApplyAssistantScope(r, w, *services_, user->id, resolved->caller);
    if (!turn) return;
    ops::Request request;
    request.ctx = r.ctx;
    request.op_id = op_id;
    request.op = op_name;
    request.user_id = user->id;
    request.caller = resolved->caller;
    request.params = std::move(params);
    request.turn_id = *turn;
    // Asks for the result as text where possible; the code after Execute has to handle both a
    // filled and an empty result_text.
    request.result_as_text = true;
    auto result = Registry().Execute(request);
    if (!result) return FailAgentOps(r, w, result.error(), true);
    if (!result->result_text.empty()) {
      // A large read's answer goes out as the handler wrote it.
      return http::OkWritten(
          r, w,
          [&](std::string& out) {
            result->AppendJson(out);
            return Ok();
          },
          [&]() -> bj::value {
            // Works on a copy, because the other callback still reads the original text. Text that
            // does not parse turns into a null result instead of an error.
            ops::OpResult decoded = *result;
            auto value = ParseJson(decoded.result_text);
            decoded.result = value ? std::move(*value) : bj::value(nullptr);
            decoded.result_text.clear();
            return decoded.ToJson();
          },
          http::OkKind::kOperationResult);
    }
    http::Ok(r, w, result->ToJson(), http::OkKind::kOperationResult);
  }

 private:
  const Services* services_;
};

}  // namespace

void RegisterAgentOpsRoutes(http::Group& api, const Services* services) {
  // Without these services the whole /ops branch answers 503, including the client routes, and the
  // early return keeps the real handlers from being registered.
  if (services == nullptr || services->operations == nullptr || services->scope == nullptr) {
    api.AnyBelow("/ops", [](http::Request& r, http::ResponseWriter& w) {
      http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    });
    return;
  }
  // Each bound handler holds a share of this object, which keeps it alive after this function
  // returns. That does not extend to the services it points to.
  auto routes = std::make_shared<const OpsRoutes>(services);
  auto bind = [routes](void (OpsRoutes::*method)(http::Request&, http::ResponseWriter&) const) {
    return
        [routes, method](http::Request& r, http::ResponseWriter& w) { ((*routes).*method)(r, w); };
  };
  api.Get("/ops", bind(&OpsRoutes::List));
  api.Post("/ops/clients", bind(&OpsRoutes::RegisterClient));
  api.Get("/ops/clients", bind(&OpsRoutes::ListClients));
  api.Get("/ops/orders", bind(&OpsRoutes::Orders));
  api.Post("/ops/orders/:proposalId/approve", bind(&OpsRoutes::Approve));
  api.Get("/ops/external-writes", bind(&OpsRoutes::ExternalWrites));
  api.Post("/ops/external-writes/:opId/undo", bind(&OpsRoutes::Undo));
  // The pattern also fits POST /ops/clients, so an operation with the id clients would share its
  // path with client registration.
  api.Post("/ops/:op", bind(&OpsRoutes::Run));
}

}  // namespace zolvex::handler
