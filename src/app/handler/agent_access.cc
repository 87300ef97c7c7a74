#include "app/handler/agent_access.h"

#include <algorithm>
#include <boost/json.hpp>

#include "agents/agentops/credentials.h"
#include "agents/assistantturns/error.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/record.h"
#include "agents/ops/canonical_json.h"
#include "agents/ops/error.h"
#include "agents/project/project_search.h"
#include "agents/project/service.h"
#include "agents/skills/service.h"
#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

constexpr char kUnknownClient[] = "未登记或凭据无效的 Agent 客户端";
constexpr char kNoIdentity[] = "缺少可信身份：需要已登记的客户端凭据、owner 凭据或受信任的桌面界面";

void WriteDirect(http::ResponseWriter& w, int status, std::string_view reason, std::string_view msg,
                 const bj::value* details) {
  bj::object body;
  body["code"] = status;
  body["reason"] = reason;
  body["msg"] = msg;
  if (details != nullptr) body["details"] = *details;
  http::WriteJsonBody(w, status, body);
}

// The router in front matched the request's owner token against this
// folder's.
struct OwnerTokenMatched {
  std::filesystem::path data_dir;
};

}  // namespace

void MarkOwnerTokenMatched(http::Request& request, const std::filesystem::path& data_dir) {
  request.ctx = request.ctx.WithValue(OwnerTokenMatched{data_dir});
}

std::filesystem::path CredentialDir(const http::Request& request) {
  auto workspace = CurrentWorkspace(request);
  if (!workspace) return {};
  return workspace->data_dir;
}

agentops::ClientRegistry ClientRegistryFor(const http::Request& request) {
  std::filesystem::path dir = CredentialDir(request);
  return agentops::ClientRegistry(dir.empty() ? std::filesystem::path()
                                              : dir / agentops::kClientRegistryFile);
}

bool IsAssistantHostRequest(const http::Request& request) {
  return agentops::HostTokenMatches(CredentialDir(request),
                                    Trim(request.Header("X-Zolvex-Agent-Token")));
}

Result<ResolvedCaller> ResolveCaller(const http::Request& request) {
  ResolvedCaller out;
  ops::Caller& c = out.caller;
  if (IsAssistantHostRequest(request)) {
    c.kind = ops::kCallerAssistant;
    c.client_label = "assistant-host";
    c.approval_mode = "ask";
    out.label = "assistant-host";
    return out;
  }
  std::string client_id = Trim(request.Header("X-Zolvex-Client"));
  if (!client_id.empty()) {
    std::string auth = request.Header("Authorization");
    if (auth.size() >= 7 && auth.starts_with("Bearer ")) auth.erase(0, 7);
    // The registry is looked at only for a request that names a client.
    const agentops::ClientRegistry clients = ClientRegistryFor(request);
    auto reg = clients.path().empty() ? std::nullopt : clients.Lookup(client_id, Trim(auth));
    if (!reg) return Fail(Error::New(kUnknownClient));
    c.kind = ops::kCallerExternal;
    c.read_only = reg->ReadOnly();
    c.client_id = reg->id;
    c.client_label = reg->label;
    c.approval_mode = reg->approval_mode;
    out.label = reg->label;
    return out;
  }
  c.kind = ops::kCallerManual;
  const std::filesystem::path dir = CredentialDir(request);
  const auto* matched = request.ctx.Value<OwnerTokenMatched>();
  if ((matched != nullptr && !dir.empty() && matched->data_dir == dir) ||
      OwnerTokenMatches(dir, Trim(request.Header("X-Zolvex-Owner")))) {
    c.client_label = out.label = "owner";
    c.client_id = std::string(ops::kOwnerTokenClient);
    return out;
  }
  if (TrustedDesktopUI(request)) {
    c.client_label = out.label = "desktop-ui";
    return out;
  }
  return Fail(Error::New(kNoIdentity));
}

boost::json::array OperationsList(const ops::Registry& registry, const ops::Caller& caller) {
  boost::json::array list;
  for (const auto& d : registry.List(caller)) list.push_back(d.ToJson());
  return list;
}

std::string OperationsListDigest(const boost::json::array& list) {
  // Keys sorted, so the digest does not hang on the order members are set in.
  return ops::PayloadHash("ops.list", WriteJson(list, {.sort_keys = true}));
}

std::string AssistantOperationsDigest(const Services& services, std::string_view mode) {
  if (services.operations == nullptr) return "";
  // The list hangs on the registry and the mode alone, so it is built and
  // hashed once a mode, not for every turn forwarded.
  return services.operations->Derived("assistant-list:" + std::string(mode), [&] {
    // The caller the list route resolves for the host's turn in this mode.
    auto scope = std::make_shared<agentops::AssistantScope>(services.operations);
    scope->permission_mode = std::string(mode);
    ops::Caller caller;
    caller.kind = ops::kCallerAssistant;
    caller.read_only = mode == agentops::kPermissionReadOnly;
    caller.scope = std::move(scope);
    return OperationsListDigest(OperationsList(*services.operations, caller));
  });
}

Result<AssistantRequestScope> AssistantScopeForRequest(const http::Request& request,
                                                       const Services& services,
                                                       std::string_view user_id, bool host) {
  std::string turn = Trim(request.Header("X-Zolvex-Agent-Turn"));
  AssistantRequestScope out;
  if (!host) {
    if (turn.empty()) return out;
    return Fail(Error::New("回合归属只能由内置助手宿主出示"));
  }
  const ops::Registry* registry = services.operations;
  if (turn.empty()) {
    auto scope = std::make_shared<agentops::AssistantScope>(registry);
    scope->permission_mode = agentops::kPermissionFullAccess;
    out.scope = std::move(scope);
    return out;
  }
  if (assistantturns::NormalizeTurnID(turn).empty()) return Fail(Error::New("回合标识非法"));
  if (services.turns == nullptr) return Fail(NotBuilt("助手回合"));
  ZX_ASSIGN_OR_RETURN(std::optional<assistantturns::Scope> found,
                      services.turns->ScopeForHost(std::string(user_id), turn));
  if (!found) return Fail(Error::New("这一轮对话不存在、不属于当前工作区或已经结束"));
  auto scope = std::make_shared<agentops::AssistantScope>(registry);
  scope->permission_mode = found->permission_mode;
  scope->zadavu_id = found->zadavu_id;
  scope->asset_ids.insert(found->asset_ids.begin(), found->asset_ids.end());
  scope->zadavu_ids.insert(found->zadavu_ids.begin(), found->zadavu_ids.end());
  scope->task_ids.insert(found->task_ids.begin(), found->task_ids.end());
  for (const auto* pins :
       {&found->skill_pins, &found->active_skill_pins, &found->session_skill_pins}) {
    for (const skills::Pin& pin : *pins) {
      scope->skill_pins.insert({pin.skill_id, pin.version_id, pin.content_hash});
    }
  }
  std::string user(user_id);
  // Installed means the version the user's catalogue offers now: an older
  // version of a skill the user has since updated stays out of reach.
  scope->skill_installed = [library = services.skills, user](const agentops::SkillPin& pin) {
    if (library == nullptr) return false;
    auto catalog = library->AgentCatalog(user);
    if (!catalog) return false;
    return std::any_of(catalog->begin(), catalog->end(), [&](const skills::AgentCatalogItem& i) {
      return i.pin.skill_id == pin.skill_id && i.pin.version_id == pin.version_id &&
             i.pin.content_hash == pin.content_hash;
    });
  };
  scope->project_reference = [repo = services.repo, projects = services.projects, user,
                              zadavu = found->zadavu_id](std::string_view kind,
                                                         std::string_view id) -> Status {
    if (repo == nullptr) return Fail(NotBuilt("项目引用检查"));
    project::ProjectSearchPorts ports;
    if (projects != nullptr) {
      ports.active_project = [projects](std::string_view u, std::string_view p) -> Status {
        ZX_RETURN_IF_ERROR(projects->Active(u, p));
        return Ok();
      };
    }
    return project::ValidateProjectReference(*repo, ports, user, zadavu, kind, id);
  };
  out.scope = std::move(scope);
  out.turn_id = turn;
  return out;
}

void WriteAgentRefusal(http::ResponseWriter& writer, int status, std::string_view reason,
                       std::string_view message) {
  WriteDirect(writer, status, reason, message, nullptr);
}

void FailAgentOps(http::Request&, http::ResponseWriter& writer, const Error& error,
                  bool with_details) {
  Error converted = ops::AsError(error);
  const ops::Error* op = ops::FindOpError(converted);
  std::string code = op != nullptr ? op->code : std::string(ops::kInternal);
  std::string reason = op != nullptr ? op->reason : "operation_failed";
  std::string message = op != nullptr ? op->message : converted.Text();
  int status = ops::HTTPStatus(code);
  bj::value details;
  if (op != nullptr && !op->details.empty()) details = op->details;
  WriteDirect(writer, status, reason, message, with_details ? &details : nullptr);
}

void FailAssistantProposal(http::Request& request, http::ResponseWriter& writer,
                           const Error& error) {
  if (const assistantturns::Error* turn = assistantturns::FindTurnError(error)) {
    int status = turn->reason == "turn_not_found" ? 404 : 409;
    WriteDirect(writer, status, turn->reason, turn->Text(), nullptr);
    return;
  }
  if (ops::FindOpError(error) != nullptr) return FailAgentOps(request, writer, error);
  http::FailService(request, writer, error);
}

}  // namespace zolvex::handler
