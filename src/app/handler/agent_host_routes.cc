// The agent host's lifecycle for the owner (launch configuration, start,
// stop), its status and restart for the page, and the page's sessions and
// history relayed to it.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "agents/assistant/provider.h"
#include "agents/assistantruntime/config.h"
#include "agents/assistantruntime/host.h"
#include "agents/ops/skill_scripts.h"
#include "agents/skills/service.h"
#include "app/handler/agent_access.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/ui_sessions.h"
#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr char kProviderNotReady[] = "助手模型或凭据还没准备好";
constexpr char kCommandMissing[] =
    "未配置 agent-host 启动命令：请先在设置的创作助手中配置（发行形态下由产品启动链提供）";
constexpr int64_t kHostConfigBodyLimit = 64 * 1024;
// A child that answers no probe this long after its launch is unreachable.
constexpr auto kLaunchGrace = 20s;

bool MissingAssistantHost(http::ResponseWriter& w, assistantruntime::Host* host) {
  if (host != nullptr) return false;
  WriteAgentRefusal(w, 503, "host_unreachable", kHostUnreachableMessage);
  return true;
}

assistantruntime::Host* HostOf(const AssistantHostSource& source) {
  return source.host ? source.host() : nullptr;
}

std::string DesktopToken(const http::Request& r) { return Trim(r.Header("X-Desktop-Token")); }

bj::object ConfigJSON(const assistantruntime::HostConfig& config) {
  bj::object o;
  o["model"] = config.model;
  o["hostCommand"] = config.host_command;
  if (config.host_args && !config.host_args->empty()) {
    bj::array args;
    for (const std::string& a : *config.host_args) args.emplace_back(a);
    o["hostArgs"] = std::move(args);
  }
  if (!config.updated_at.empty()) o["updatedAt"] = config.updated_at;
  return o;
}

// The four fields of a configuration body; nullopt when one has the wrong
// type.
std::optional<assistantruntime::HostConfig> DecodeHostConfig(const bj::value& body) {
  if (!body.is_object()) return std::nullopt;
  const bj::object& o = body.get_object();
  assistantruntime::HostConfig config;
  if (!BodyTextField(o, "model", &config.model) ||
      !BodyTextField(o, "hostCommand", &config.host_command) ||
      !BodyTextField(o, "updatedAt", &config.updated_at)) {
    return std::nullopt;
  }
  if (const bj::value* args = o.if_contains("hostArgs"); args != nullptr && !args->is_null()) {
    if (!args->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const bj::value& a : args->get_array()) {
      if (!a.is_string()) return std::nullopt;
      list.emplace_back(a.get_string());
    }
    if (!list.empty()) config.host_args = std::move(list);
  }
  return config;
}

// Blank, or an absolute path of an executable regular file.
bool AcceptableHostCommand(const std::string& command) {
  if (Trim(command).empty()) return true;
  std::filesystem::path path(command);
  if (!path.is_absolute()) return false;
  struct stat st {};
  if (::stat(command.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(command.c_str(), X_OK) == 0;
}

// The served model as the page shows it.
bj::object ModelObject(const assistant::Provider& provider) {
  return bj::object{{"id", provider.model},
                    {"channelId", provider.channel_id},
                    {"channelName", provider.channel_name}};
}

bj::object Availability(bool available, std::string_view reason,
                        const bj::object* model = nullptr) {
  bj::object o;
  o["available"] = available;
  if (!reason.empty()) o["reason"] = reason;
  if (model != nullptr) o["model"] = *model;
  return o;
}

// Whether the caller shows a credential of this workspace: a UI session
// of the user, the owner token or the trusted desktop page. Only such a
// caller may make the status poll start a child.
bool MayStartHost(const http::Request& r, const Services* services,
                  const std::shared_ptr<UISessionStore>& sessions) {
  if (OwnerTokenMatches(CredentialDir(r), Trim(r.Header("X-Zolvex-Owner")))) return true;
  if (TrustedDesktopUI(r)) return true;
  if (services == nullptr || services->scope == nullptr || sessions == nullptr) return false;
  auto user = CurrentUser(r, *services);
  return user && sessions->Verify(r.Header("X-Zolvex-Ui-Session"), user->id).has_value();
}

bj::object HostStatus(http::Request& r, const AssistantFrame& frame, bool may_start) {
  assistantruntime::Host* host = frame.Host();
  if (host == nullptr) return Availability(false, "host_unreachable");
  auto [provider, reason] = host->ResolveProvider();
  if (!reason.empty()) {
    StopAssistantHostWithoutModel(host);
    return Availability(false, reason);
  }
  const bj::object model = ModelObject(provider);
  if (host->GetState().starting) return Availability(false, "host_starting", &model);
  assistantruntime::HostHealth health = host->Probe(r.ctx);
  assistantruntime::State state = host->GetState();
  const std::string api = frame.APIBaseURL();
  const std::string token = DesktopToken(r);
  if (health.ok) {
    if (!state.fingerprint.empty() && state.fingerprint != assistant::Fingerprint(provider)) {
      if (health.busy) {
        bj::object reported{{"id", health.model}};
        return Availability(false, "host_busy", &reported);
      }
      if (!may_start) return Availability(false, "host_unreachable", &model);
      if (!host->RestartAsync(api, token, provider))
        return Availability(false, "host_start_failed");
      return Availability(false, "host_starting", &model);
    }
    return Availability(true, "", &model);
  }
  if (state.starting) return Availability(false, "host_starting", &model);
  if (state.running) {
    const bool overdue = frame.clock().Now() - state.launched_at >= kLaunchGrace;
    return Availability(false, overdue ? "host_unreachable" : "host_starting", &model);
  }
  if (!may_start) return Availability(false, "host_unreachable", &model);
  auto ensured = host->EnsureAsync(api, token, provider);
  if (!ensured) return Availability(false, "host_start_failed", &model);
  return Availability(false, *ensured ? "host_starting" : "host_unreachable", &model);
}

bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// The text fields of a session body; false once the 400 is written.
bool BodyFields(http::Request& r, http::ResponseWriter& w, const bj::object& body,
                std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  for (const auto& [key, out] : fields) {
    if (!BodyTextField(body, key, out)) {
      http::Fail(r, w, 400, "请求体不是合法 JSON");
      return false;
    }
  }
  return true;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

void RegisterAgentHostLifecycleRoutes(http::Group& api, AssistantHostSource source) {
  api.Get("/assistant/host/config", [source](http::Request& r, http::ResponseWriter& w) {
    if (!RequireOwner(r, w, CredentialDir(r))) return;
    assistantruntime::Host* host = HostOf(source);
    if (MissingAssistantHost(w, host)) return;
    auto [config, configured] = host->EffectiveConfig();
    auto [provider, reason] = host->ResolveProvider();
    bj::object data;
    data["config"] = ConfigJSON(config);
    data["configured"] = configured;
    data["supervisorRunning"] = host->Running();
    data["provider"] = bj::object{{"model", provider.model},
                                  {"channelId", provider.channel_id},
                                  {"protocol", provider.protocol},
                                  {"baseUrl", provider.base_url},
                                  {"hasKey", !provider.api_key.empty()},
                                  {"reason", reason}};
    http::Ok(r, w, std::move(data));
  });

  api.Put("/assistant/host/config", [source](http::Request& r, http::ResponseWriter& w) {
    if (!RequireOwner(r, w, CredentialDir(r))) return;
    assistantruntime::Host* host = HostOf(source);
    if (MissingAssistantHost(w, host)) return;
    auto bytes = r.ReadBody(kHostConfigBodyLimit);
    std::optional<assistantruntime::HostConfig> config;
    if (bytes) {
      if (auto value = ParseJson(*bytes)) config = DecodeHostConfig(*value);
    }
    // Only a program the owner can name by its full path is ever started.
    if (!config || !AcceptableHostCommand(config->host_command)) {
      return http::Fail(r, w, 400, "请求体无效");
    }
    if (!host->WriteConfig(config->model, config->host_command, config->host_args,
                           config->updated_at)) {
      return http::Fail(r, w, 500, "配置写入失败");
    }
    // The arguments may hold secrets; only the program is logged.
    ProcessLogger("handler").Info("assistant host command set: " + (config->host_command.empty()
                                                                        ? std::string("<default>")
                                                                        : config->host_command));
    http::Ok(r, w, bj::object{{"config", ConfigJSON(*config)}});
  });

  api.Post("/assistant/host/start", [source](http::Request& r, http::ResponseWriter& w) {
    if (!RequireOwner(r, w, CredentialDir(r))) return;
    assistantruntime::Host* host = HostOf(source);
    if (MissingAssistantHost(w, host)) return;
    auto [config, configured] = host->EffectiveConfig();
    if (!configured || Trim(config.host_command).empty()) {
      return WriteAgentRefusal(w, 503, "host_command_missing", kCommandMissing);
    }
    auto [provider, reason] = host->ResolveProvider();
    if (!reason.empty()) return WriteAgentRefusal(w, 503, reason, kProviderNotReady);
    // The host calls back this server's own address, never one a request
    // named in its Host header.
    const std::string api_url = source.api_base_url ? source.api_base_url() : "";
    if (auto launched = host->Launch(api_url, DesktopToken(r), provider); !launched) {
      return WriteAgentRefusal(w, 503, "host_start_failed", launched.error().Text());
    }
    http::Ok(r, w, bj::object{{"started", true}, {"pid", std::to_string(host->PID())}});
  });

  api.Post("/assistant/host/stop", [source](http::Request& r, http::ResponseWriter& w) {
    if (!RequireOwner(r, w, CredentialDir(r))) return;
    assistantruntime::Host* host = HostOf(source);
    if (MissingAssistantHost(w, host)) return;
    if (auto stopped = host->Stop(); !stopped) {
      return WriteAgentRefusal(w, 500, "host_stop_failed", stopped.error().Text());
    }
    http::Ok(r, w, bj::object{{"stopped", true}});
  });
}

void RegisterAssistantHostStatusRoutes(http::Group& api, Frame frame) {
  auto status = [frame](http::Request& r, http::ResponseWriter& w) {
    if (!IsLoopbackRequest(r)) {
      return http::WriteJsonBody(w, 403, bj::object{{"code", 403}, {"reason", "forbidden"}});
    }
    const bool may_start = MayStartHost(r, frame->services(), frame->Sessions());
    http::Ok(r, w, HostStatus(r, *frame, may_start));
  };
  api.Get("/assistant/status", status);
  api.Get("/assistant/health", status);

  api.Post("/assistant/host/restart", [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, true)) return;
    assistantruntime::Host* host = frame->Host();
    if (MissingAssistantHost(w, host)) return;
    auto [provider, reason] = host->ResolveProvider();
    if (!reason.empty()) return WriteAgentRefusal(w, 503, reason, kProviderNotReady);
    if (auto restarted = host->Restart(frame->APIBaseURL(), DesktopToken(r), provider);
        !restarted) {
      return WriteAgentRefusal(w, 503, "host_start_failed", restarted.error().Text());
    }
    http::Ok(r, w, bj::object{{"restarted", true}});
  });
}

void RegisterAssistantSessionRoutes(http::Group& api, Frame frame) {
  api.Get("/assistant/sessions", [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, false)) return;
    const std::string zadavu = Trim(r.Query("zadavuId").value_or(""));
    if (!frame->RequireWorkspaceZadavu(r, w, zadavu)) return;
    frame->ForwardToAgentHost(r, w, "GET", "/sessions?zadavuId=" + QueryEscape(zadavu),
                              std::nullopt);
  });

  api.Post("/assistant/sessions", [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, true)) return;
    auto body = ReadAssistantBodyLimit(r, w);
    if (!body) return;
    std::string zadavu;
    if (!BodyFields(r, w, body->object, {{"zadavuId", &zadavu}})) return;
    if (!frame->RequireWorkspaceZadavu(r, w, zadavu)) return;
    if (!frame->StopContinuationsForIntent(r, w, AgentUserID(r), zadavu, "")) return;
    frame->ForwardToAgentHost(r, w, "POST", "/sessions", std::move(body->bytes));
  });

  api.Post("/assistant/sessions/activate", [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, true)) return;
    auto body = ReadAssistantBodyLimit(r, w);
    if (!body) return;
    std::string zadavu, session;
    if (!BodyFields(r, w, body->object, {{"zadavuId", &zadavu}, {"sessionId", &session}})) return;
    if (!frame->RequireWorkspaceZadavu(r, w, zadavu)) return;
    // Activating one conversation stops the automatic work of all of them.
    if (!frame->StopContinuationsForIntent(r, w, AgentUserID(r), zadavu, "")) return;
    frame->ForwardToAgentHost(r, w, "POST", "/sessions/activate", std::move(body->bytes));
  });

  api.Delete("/assistant/sessions/:sessionId", [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, true)) return;
    std::string zadavu = Trim(r.Query("zadavuId").value_or(""));
    if (zadavu.empty()) {
      auto body = ReadAssistantBodyLimit(r, w);
      if (!body) return;
      if (!BodyFields(r, w, body->object, {{"zadavuId", &zadavu}})) return;
      zadavu = Trim(zadavu);
    }
    const std::string session = Trim(r.Param("sessionId"));
    if (!ValidSessionID(session)) return http::Fail(r, w, 400, "sessionId 无效");
    if (!frame->RequireWorkspaceZadavu(r, w, zadavu)) return;
    const std::string user = AgentUserID(r);
    if (!frame->StopContinuationsForIntent(r, w, user, zadavu, session)) return;
    frame->HostNamedSessions()->Forget(user, zadavu, session);
    const Services* port = frame->Assistant();
    // A standing permission that cannot be withdrawn now dies with the
    // session on the host's side; the deletion goes on.
    (void)ops::RevokeSessionScriptAllows(*port->repo, user, zadavu, session);
    if (port->skills != nullptr) port->skills->CancelScriptRuns(zadavu, session, "");
    frame->ForwardToAgentHost(r, w, "DELETE", "/sessions",
                              WriteJson(bj::object{{"zadavuId", zadavu}, {"sessionId", session}}));
  });

  api.Get("/assistant/history", [frame](http::Request& r, http::ResponseWriter& w) {
    if (!frame->RequireAssistantCaller(r, w, false)) return;
    const std::string zadavu = Trim(r.Query("zadavuId").value_or(""));
    if (!frame->RequireWorkspaceZadavu(r, w, zadavu)) return;
    const std::string session = Trim(r.Query("sessionId").value_or(""));
    std::string path = "/history?zadavuId=" + QueryEscape(zadavu);
    if (!session.empty()) path += "&sessionId=" + QueryEscape(session);
    frame->ForwardToAgentHost(r, w, "GET", path, std::nullopt);
  });
}

void StopAssistantHostWithoutModel(assistantruntime::Host* host) {
  if (host == nullptr || !host->Running()) return;
  if (host->ResolveProvider().second.empty()) return;
  if (auto stopped = host->Stop(); !stopped) {
    ProcessLogger("assistant").Error("停止没有可用模型的助手进程失败: " + stopped.error().Text());
  }
}

}  // namespace zolvex::handler
