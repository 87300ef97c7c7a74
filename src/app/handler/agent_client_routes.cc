#include <sys/stat.h>

#include <boost/json.hpp>

#include "agents/agentops/client_registry.h"
#include "agents/ops/error.h"
#include "app/handler/agent_access.h"
#include "app/handler/agent_integration_routes.h"
#include "app/handler/agent_ops_routes.h"
#include "app/handler/guards.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

constexpr int64_t kAgentClientBodyLimit = 64 * 1024;

// A value for a POSIX shell: single quotes, each inner one as '\''.
std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string CliInstallCommand(const std::string& path) {
  return "mkdir -p ~/.local/bin && ln -sf " + ShellQuote(path) + " ~/.local/bin/zolvex";
}

bool IsOneClickRegistration(std::string_view kind, std::string_view origin) {
  std::string o = Trim(origin);
  return (kind == "codex" && o == "one-click:codex") ||
         (kind == "claude" && o == "one-click:claude");
}

bj::object ClientView(const agentops::ClientRegistration& reg) {
  bj::object v;
  std::string kind = agentops::NormalizeClientKind(reg.kind);
  v["id"] = reg.id;
  v["label"] = reg.label;
  v["kind"] = kind;
  v["mode"] = reg.mode;
  v["approvalMode"] = agentops::NormalizeClientApprovalMode(reg.approval_mode).value_or("caller");
  v["createdAt"] = FormatRfc3339Seconds(reg.created_at);
  if (reg.last_used_at) {
    v["lastUsedAt"] = FormatRfc3339Seconds(*reg.last_used_at);
  } else {
    v["lastUsedAt"] = nullptr;
  }
  if (IsOneClickRegistration(kind, reg.origin)) v["desktopIntegration"] = true;
  return v;
}

std::string McpServersJson(const std::string& program, const std::vector<std::string>& args,
                           const std::string& data_dir, const std::string& id,
                           const std::string& token) {
  bj::array arr;
  for (const auto& a : args) arr.emplace_back(a);
  // Keys in alphabetical order, as the tools' own files keep them.
  bj::object env{
      {kEnvZolvexClientID, id}, {kEnvZolvexClientToken, token}, {kEnvZolvexDataDir, data_dir}};
  bj::object server{{"args", std::move(arr)}, {"command", program}, {"env", std::move(env)}};
  bj::object doc{{"mcpServers", bj::object{{"zolvex", std::move(server)}}}};
  std::string out = WriteJson(doc, {.indent = 2});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bj::object ClientSetup(const std::string& kind, const std::string& program,
                       const std::string& data_dir, const std::string& token,
                       const agentops::ClientRegistration& reg) {
  std::vector<std::string> args{"mcp", "serve"};
  if (reg.mode == agentops::kModeReadOnly) args.emplace_back("--read-only");
  std::string arg_line;
  for (const auto& a : args) arg_line += (arg_line.empty() ? "" : " ") + a;
  bj::object setup;
  setup["kind"] = kind;
  auto command = [&](std::string tool_prefix, std::string flag) {
    return tool_prefix + flag + kEnvZolvexDataDir + "=" + ShellQuote(data_dir) + flag +
           kEnvZolvexClientID + "=" + ShellQuote(reg.id) + flag + kEnvZolvexClientToken + "=" +
           ShellQuote(token) + " -- " + ShellQuote(program) + " " + arg_line;
  };
  if (kind == "codex") {
    setup["title"] = "在 Codex 里加上 Zolvex";
    setup["command"] = command("codex mcp add zolvex", " --env ");
    return setup;
  }
  if (kind == "claude") {
    setup["title"] = "在 Claude Code 里加上 Zolvex";
    setup["command"] = command("claude mcp add zolvex --scope user", " -e ");
    return setup;
  }
  if (kind == "cursor") {
    setup["title"] = "把这段写进 ~/.cursor/mcp.json";
  } else if (kind == "claude-desktop") {
    setup["title"] = "在 Claude Desktop 的开发者设置中编辑配置";
  } else {
    setup["title"] = "把这段写进该客户端的 MCP 配置";
  }
  setup["json"] = McpServersJson(program, args, data_dir, reg.id, token);
  return setup;
}

std::string BodyString(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

void RegisterAgentClientRoutes(http::Group& api,
                               std::function<bool(const http::Request&)> desktop_trust,
                               AgentClientRouteOptions options) {
  auto guard = [desktop_trust](http::Request& r, http::ResponseWriter& w) {
    return RequireDesktopUITrust(r, w, CredentialDir(r), desktop_trust);
  };
  std::filesystem::path program_dir = options.program_dir;
  const bool desktop = static_cast<bool>(desktop_trust);
  api.Get(
      "/agent-clients", [guard, program_dir, desktop](http::Request& r, http::ResponseWriter& w) {
        if (!guard(r, w)) return;
        CLIProgram cli = LocateCLIProgram(program_dir);
        const agentops::ClientRegistry registry = ClientRegistryFor(r);
        bj::array clients;
        for (const auto& reg : registry.List()) clients.push_back(ClientView(reg));
        bj::object data;
        data["clients"] = std::move(clients);
        data["cli"] = bj::object{{"path", cli.path},
                                 {"available", cli.usable},
                                 {"installCommand", cli.usable ? CliInstallCommand(cli.path) : ""}};
        if (desktop) {
          const std::string dir = CredentialDir(r).string();
          auto integration_registry = NewIntegrationClientRegistry(registry);
          data["integrations"] =
              IntegrationViews(agentconnect::NewDefault(dir), *integration_registry, cli.path, dir);
        }
        http::Ok(r, w, std::move(data));
      });
  api.Post("/agent-clients", [guard, program_dir](http::Request& r, http::ResponseWriter& w) {
    if (!guard(r, w)) return;
    auto body = r.ReadBody(kAgentClientBodyLimit);
    auto parsed = body ? ParseJsonObject(*body) : Result<bj::object>(Fail(body.error()));
    if (!parsed) return http::Fail(r, w, 400, "请求体无效");
    std::string kind = agentops::NormalizeClientKind(BodyString(*parsed, "kind"));
    CLIProgram cli = LocateCLIProgram(program_dir);
    if (!cli.usable) {
      return FailAgentOps(r, w,
                          ops::MakeError(ops::kPreconditionFailed, "cli_unavailable",
                                         "安装文件不完整，无法连接外部工具。请重新下载并完整解压 "
                                         "Zolvex。"));
    }
    std::error_code ec;
    std::filesystem::path data_dir = std::filesystem::absolute(CredentialDir(r), ec);
    if (ec || CredentialDir(r).empty()) {
      const Error e =
          ec ? Error::FromErrno(ec.value(), "data folder") : Error::New("no data folder");
      return http::FailInternal(r, w, 500, &e);
    }
    auto made = ClientRegistryFor(r).RegisterClient(kind, BodyString(*parsed, "label"),
                                                    Trim(BodyString(*parsed, "mode")),
                                                    BodyString(*parsed, "approvalMode"));
    if (!made) return FailAgentOps(r, w, made.error());
    bj::object data;
    data["client"] = ClientView(made->registration);
    data["token"] = made->token;
    data["setup"] = ClientSetup(kind, cli.path, data_dir.string(), made->token, made->registration);
    http::Ok(r, w, std::move(data));
  });
  api.Delete("/agent-clients/:id", [guard](http::Request& r, http::ResponseWriter& w) {
    if (!guard(r, w)) return;
    if (auto st = ClientRegistryFor(r).Revoke(r.Param("id")); !st) {
      return FailAgentOps(r, w, st.error());
    }
    http::Ok(r, w, bj::object{{"revoked", true}});
  });
  if (desktop) {
    AgentIntegrationOptions integration;
    integration.desktop_trust = desktop_trust;
    integration.cli_program = [program_dir] { return LocateCLIProgram(program_dir); };
    RegisterAgentIntegrationRoutes(api, std::move(integration));
  }
}

}  // namespace zolvex::handler
