/*
 * Serves two HTTP routes that attach a coding agent's command line to this program and detach it
 * again, and builds the status object both return. Connecting checks everything it can first, then
 * registers a client, writes its token file, changes the agent's configuration, saves a record,
 * and lastly retires older clients; a failure partway undoes the earlier steps. Disconnecting runs
 * from revocation outward to the configuration. The registry, the saved record and the token files
 * must agree, and the status view derives its retry flag by comparing them. One mutex per agent
 * kind, shared by both routes, keeps these sequences from interleaving.
 */
#include "app/handler/agent_integration_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>

#include "agents/ops/error.h"
#include "app/handler/agent_access.h"
#include "app/handler/guards.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ac = agentconnect;

// 64 * 1024 is 65536 bytes; it is the limit HandleConnect passes to ReadBody.
constexpr int64_t kBodyLimit = 64 * 1024;
constexpr char kUnsupportedMessage[] = "这里只能接入 Claude Code 或 Codex。";

// A refused request before it becomes a response: code selects the HTTP status, while reason and
// message go into the body unchanged.
struct Refusal {
  std::string code;  // an operation error code
  std::string reason;
  std::string message;
};

// The body's "code" field carries the numeric HTTP status, not the operation code string, so
// clients have to tell refusals apart by "reason".
void AnswerRefusal(http::Request&, http::ResponseWriter& w, const Refusal& r) {
  const int status = ops::HTTPStatus(r.code);
  bj::object body;
  body["code"] = status;
  body["reason"] = r.reason;
  body["msg"] = r.message;
  http::WriteJsonBody(w, status, body);
}

// Converts an arbitrary error to an operation error so that its code, reason and message can be
// answered like any other refusal. The mapped error stays in a local because op is a pointer
// obtained from it.
void RefuseError(http::Request& r, http::ResponseWriter& w, const Error& e) {
  const zolvex::Error mapped = ops::AsError(e);
  const ops::Error* op = ops::FindOpError(mapped);
  AnswerRefusal(r, w, {op->code, op->reason, op->message});
}

// Refusals built here share one code and therefore one HTTP status; the reason string is what
// distinguishes them.
Refusal Precondition(std::string reason, std::string message) {
  return {std::string(ops::kPreconditionFailed), std::move(reason), std::move(message)};
}

// Trims and lower-cases, so " Codex " becomes "codex". The result is also the lock key and the
// token file prefix, so both handlers must normalize before using a kind.
std::string NormalizeKind(std::string_view kind) { return ToLowerAscii(Trim(kind)); }

// Translates a Manager error into a refusal by its identity. An error that matches none of the
// three known identities falls through to agent_cli_failed, so the underlying error text does not
// reach the user.
Refusal IntegrationFailure(std::string_view kind, const Error& e) {
  const std::string name = ac::DisplayName(kind);
  if (e.Is(ac::kErrAgentNotFound)) {
    return Precondition("agent_not_found",
                        "没有检测到 " + name + " 的命令行。安装后打开一次，再回到这里接入。");
  }
  if (e.Is(ac::kErrUnsafeCLICommand)) {
    return Precondition(
        "agent_command_unsafe",
        "这台电脑上的 " + name + " 命令行无法安全调用，不能自动接入。请使用手动连接。");
  }
  if (e.Is(ac::kErrUnsupportedAgent)) return Precondition("unsupported_agent", kUnsupportedMessage);
  return Precondition("agent_cli_failed",
                      "没能通过 " + name + " 的命令行完成配置。请确认它已正确安装后重试。");
}

// Filters live clients by kind and by integration origin. The origin test matters because callers
// revoke what is returned here: a client of the same kind registered under another origin has to
// stay untouched. A registry read error is passed on rather than turned into an empty list.
Result<std::vector<ac::ClientEntry>> IntegrationClients(ac::Registry& registry,
                                                        std::string_view kind) {
  ZX_ASSIGN_OR_RETURN(std::vector<ac::ClientEntry> live, registry.ListLive());
  std::vector<ac::ClientEntry> out;
  for (ac::ClientEntry& c : live) {
    if (c.kind == kind && ac::IsIntegrationOrigin(kind, c.origin)) out.push_back(std::move(c));
  }
  return out;
}

// Builds the environment handed to the agent's server command. Validate and Connect both receive
// this shape, so a variable added here is covered by the preflight as well.
std::vector<ac::EnvVar> Entries(const std::string& data_dir, const std::string& client_id,
                                const std::string& token_file) {
  return {{kEnvZolvexDataDir, data_dir},
          {kEnvZolvexClientID, client_id},
          {kEnvZolvexClientTokenFile, token_file}};
}

// Used for validation and for the real connection, so the command that is checked is the command
// that gets configured.
const std::vector<std::string> kServeArgs = {"mcp", "serve"};

// Validate runs only if the agent was detected. No client exists at this point, so the id
// "preflight" and the default token path fill the environment.
bool IntegrationDetected(const ac::Manager& m, std::string_view kind, std::string_view command,
                         std::string_view data_dir) {
  return m.Detected(kind) &&
         m.Validate(kind, command, kServeArgs,
                    Entries(std::string(data_dir), "preflight", m.TokenPath(kind)))
             .has_value();
}

// Accepts both forms of the error: the agentconnect identity and an operation error with the
// matching reason. Callers treat it as success, since a client that is already gone needs no
// revoking.
bool NotFound(const Error& e) {
  if (e.Is(ac::kErrClientNotFound)) return true;
  const ops::Error* op = ops::FindOpError(e);
  return op != nullptr && op->reason == "client_not_found";
}

// The ids whose revocation failed for another reason than not found.
std::vector<std::string> RevokeOthers(ac::Registry& registry, std::string_view kind,
                                      std::string_view kept) {
  auto clients = IntegrationClients(registry, kind);
  // An unreadable registry yields a one-element list, because the caller only tests for emptiness
  // and an empty list would read as success.
  if (!clients) return {"registry_unreadable"};
  std::vector<std::string> failed;
  for (const ac::ClientEntry& c : *clients) {
    if (c.id == kept) continue;
    if (auto revoked = registry.Revoke(c.id); !revoked && !NotFound(revoked.error())) {
      failed.push_back(c.id);
    }
  }
  return failed;
}

// Attempts both the revocation and the file deletion before looking at either result, so a failure
// of one does not leave the other undone. One error is returned as it is, two are joined.
Status CleanupFailedConnect(const ac::Manager& m, ac::Registry& registry, std::string_view kind,
                            const std::string& id, const std::string& token_file) {
  auto revoked = registry.Revoke(id);
  auto deleted = m.DeleteTokenFile(kind, token_file);
  std::vector<Error> errors;
  if (!revoked && !NotFound(revoked.error())) errors.push_back(revoked.error());
  if (!deleted) errors.push_back(deleted.error());
  if (errors.empty()) return Ok();
  if (errors.size() == 1) return Fail(errors.front());
  return Fail(Error::Join(std::move(errors)));
}

// Presents the agentops registry through the interface the handlers use, reducing registrations to
// id, kind and origin and translating the not-found error.
class ClientRegistryAdapter final : public IntegrationClientRegistry {
 public:
  explicit ClientRegistryAdapter(agentops::ClientRegistry registry)
      : registry_(std::move(registry)) {}

  Result<std::vector<ac::ClientEntry>> ListLive() override {
    ZX_ASSIGN_OR_RETURN(std::vector<agentops::ClientRegistration> live, registry_.ListLive());
    std::vector<ac::ClientEntry> out;
    out.reserve(live.size());
    for (agentops::ClientRegistration& reg : live) out.push_back(Entry(std::move(reg)));
    return out;
  }
  Status Revoke(std::string_view id) override {
    Status revoked = registry_.Revoke(id);
    if (revoked) return revoked;
    const ops::Error* op = ops::FindOpError(revoked.error());
    if (op != nullptr && op->reason == "client_not_found") {
      // Attaches the identity that code written against agentconnect tests for, while building on
      // the original error. Other failures pass through unchanged.
      return Fail(Error::WithIdentity(revoked.error(), ac::kErrClientNotFound));
    }
    return revoked;
  }
  Result<std::pair<ac::ClientEntry, std::string>> RegisterClientOrigin(
      std::string_view kind, std::string_view label, std::string_view origin, std::string_view mode,
      std::string_view approval_mode) override {
    ZX_ASSIGN_OR_RETURN(agentops::NewClient made,
                        registry_.RegisterClientOrigin(kind, label, origin, mode, approval_mode));
    return std::make_pair(Entry(std::move(made.registration)), std::move(made.token));
  }

 private:
  // The values are positional, so their order must match the fields of ac::ClientEntry.
  static ac::ClientEntry Entry(agentops::ClientRegistration reg) {
    return {std::move(reg.id), std::move(reg.kind), std::move(reg.origin)};
  }
  agentops::ClientRegistry registry_;
};

// Hands out one mutex per kind, created on first use. Entries are not erased, so a returned
// reference stays valid as long as this object lives. mu_ guards just the map and is released
// before the caller locks the kind, so work on one kind does not block another.
class KindLocks {
 public:
  std::mutex& ForKind(const std::string& kind) {
    std::lock_guard lock(mu_);
    auto& slot = by_kind_[kind];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> by_kind_;
};

// State captured by both route handlers. Each accessor prefers the override in options and
// otherwise falls back to the default implementation.
struct Shared {
  AgentIntegrationOptions options;
  KindLocks locks;

  ac::Manager NewManager(std::string_view dir) const {
    return options.new_manager ? options.new_manager(dir) : ac::NewDefault(dir);
  }
  CLIProgram Program() const {
    return options.cli_program ? options.cli_program() : DesktopCLIProgram();
  }
  const Clock& TheClock() const { return options.clock != nullptr ? *options.clock : RealClock(); }
  std::string DataDir(const http::Request& r) const {
    return options.data_dir ? options.data_dir() : CredentialDir(r).string();
  }
  std::shared_ptr<IntegrationClientRegistry> RegistryFor(const http::Request& r) const {
    return options.registry ? options.registry : NewIntegrationClientRegistry(ClientRegistryFor(r));
  }
};

// Produces the folder path that is written into the agent's environment. It must be absolute
// because the agent may start the command from another working directory. For example
// "/srv/x/../data/" normalizes to "/srv/data/" and then loses its trailing slash, while "/" is
// kept by the size check. Symbolic links are not resolved, and a blank setting is an error.
Result<std::string> AbsoluteDataDir(const Shared& s, const http::Request& r) {
  std::string dir = Trim(s.DataDir(r));
  if (dir.empty()) return Fail("no data folder");
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "absolute path of " + dir));
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Runs the connect sequence. Steps up to the registry read create no client, so they can refuse
// without cleanup; from registration on, each failure path has to undo what came before it.
void HandleConnect(const Shared& s, KindLocks& locks, http::Request& r, http::ResponseWriter& w) {
  if (!RequireDesktopUITrust(r, w, s.DataDir(r), s.options.desktop_trust)) return;
  const Refusal invalid{std::string(ops::kInvalidArgument), "invalid_request", "请求体无效"};
  auto body = r.ReadBody(kBodyLimit);
  if (!body || Trim(*body).empty()) return AnswerRefusal(r, w, invalid);
  auto parsed = ParseJsonObject(*body);
  if (!parsed) return AnswerRefusal(r, w, invalid);
  std::string raw_kind;
  // A missing "kind" leaves the string empty and goes on to the SupportedKind check, whereas a
  // value of another type is an invalid request.
  if (const bj::value* k = parsed->if_contains("kind")) {
    if (!k->is_string()) return AnswerRefusal(r, w, invalid);
    raw_kind = std::string(k->get_string());
  }
  const std::string kind = NormalizeKind(raw_kind);
  if (!ac::SupportedKind(kind)) {
    return AnswerRefusal(
        r, w, {std::string(ops::kInvalidArgument), "unsupported_agent", kUnsupportedMessage});
  }
  // Taken after the kind is validated, so arbitrary request strings do not add mutexes to the map.
  // It is held until the response is written, which keeps a disconnect of the same kind from
  // running between registration and the saved record.
  std::lock_guard kind_lock(locks.ForKind(kind));
  const std::string name = ac::DisplayName(kind);

  const CLIProgram program = s.Program();
  if (!program.usable) {
    return AnswerRefusal(
        r, w,
        Precondition("cli_unavailable",
                     "安装文件不完整，无法连接外部工具。请重新下载并完整解压 Zolvex。"));
  }
  auto dir = AbsoluteDataDir(s, r);
  if (!dir) return http::FailInternal(r, w, 500, &dir.error());
  const ac::Manager m = s.NewManager(*dir);
  if (!m.Available()) {
    return AnswerRefusal(r, w,
                         Precondition("home_unavailable", "找不到当前用户目录，无法写入配置。"));
  }
  // Checks the command and environment before registering, so an agent that cannot be configured
  // leaves no client behind.
  if (auto pre =
          m.Validate(kind, program.path, kServeArgs, Entries(*dir, "preflight", m.TokenPath(kind)));
      !pre) {
    return AnswerRefusal(r, w, IntegrationFailure(kind, pre.error()));
  }
  const std::shared_ptr<IntegrationClientRegistry> registry_ref = s.RegistryFor(r);
  IntegrationClientRegistry& registry = *registry_ref;
  const Refusal unreadable =
      Precondition("registry_unreadable", "没能读取 Zolvex 的连接记录，暂时无法确认 " + name +
                                              " 的连接状态。请稍后重试。");
  // Confirms that the registry can be read before a client is added, since the older clients must
  // be listed later in order to revoke them.
  if (!IntegrationClients(registry, kind)) return AnswerRefusal(r, w, unreadable);

  auto registered = registry.RegisterClientOrigin(kind, name, ac::IntegrationOrigin(kind),
                                                  "read-write", "caller");
  if (!registered) return RefuseError(r, w, registered.error());
  const std::string id = registered->first.id;

  // Each client has a token file of its own, so a failed reconnect never
  // touches the file the working connection reads.
  auto token_file = m.WriteToken(kind, id, registered->second);
  if (!token_file) {
    // The client was registered but its token could not be stored, so it is revoked. The answer
    // differs when that revocation fails too, because a live client then remains.
    if (auto revoked = registry.Revoke(id); !revoked && !NotFound(revoked.error())) {
      return AnswerRefusal(
          r, w,
          Precondition("connect_cleanup_failed",
                       "没能保存连接凭据，也没能撤销刚生成的连接。请重启 Zolvex 后重试。"));
    }
    return AnswerRefusal(r, w, IntegrationFailure(kind, token_file.error()));
  }
  if (auto connected = m.Connect(kind, program.path, kServeArgs, Entries(*dir, id, *token_file));
      !connected) {
    if (!CleanupFailedConnect(m, registry, kind, id, *token_file)) {
      return AnswerRefusal(
          r, w,
          Precondition(
              "connect_cleanup_failed",
              "没能写入 " + name + " 配置，也没能撤销刚生成的连接。请重启 Zolvex 后重试。"));
    }
    return AnswerRefusal(r, w, IntegrationFailure(kind, connected.error()));
  }
  // Saved after Connect succeeds, so a record names a client whose configuration was written.
  ac::IntegrationRecord record{kind, id, *token_file, s.TheClock().Now()};
  // Connect has already changed the agent here, so the rollback covers the configuration and skill
  // besides the client and token file. Its results are ignored because the request is refused
  // either way.
  if (!m.SaveRecord(record)) {
    (void)CleanupFailedConnect(m, registry, kind, id, *token_file);
    (void)m.RemoveConfig(kind);
    (void)m.RemoveSkill(kind);
    return AnswerRefusal(r, w, Precondition("state_write_failed", "没能保存连接状态。请重试。"));
  }
  // Older clients are revoked only once the new one is configured and recorded. If this fails the
  // new connection stays in place; a retry registers another client and revokes the rest,
  // including this one.
  if (!RevokeOthers(registry, kind, id).empty()) {
    return AnswerRefusal(
        r, w,
        Precondition("revoke_failed",
                     "已接入 " + name + "，但没能清理旧连接。再点一次接入即可重试。"));
  }
  // Token files of the clients just revoked go too; the live one stays.
  {
    std::error_code ec;
    // With the error code overload, a folder that cannot be opened gives an end iterator, so the
    // sweep is skipped without failing the connect.
    for (const auto& entry : fs::directory_iterator(m.StateDir(), ec)) {
      const std::string path = entry.path().string();
      const std::string file = entry.path().filename().string();
      // For kind "codex", "codex-client-7.token" matches while "claude-client-7.token" does not.
      // The live file is recognized by comparing path text, so *token_file must be spelled the way
      // StateDir() entries are.
      if (path != *token_file && file.starts_with(kind + "-client-") && file.ends_with(".token")) {
        (void)m.DeleteTokenFile(kind, path);
      }
    }
  }
  bj::object data;
  data["integration"] = IntegrationView(m, registry, kind, program.path, *dir);
  http::Ok(r, w, data);
}

// Revokes first, so access ends even if a later step fails. Stopping early leaves the record in
// place, and IntegrationView reports a record without clients as needing a retry. Each step can be
// repeated by a second request, since clients already gone are no longer listed.
void HandleDisconnect(const Shared& s, KindLocks& locks, http::Request& r,
                      http::ResponseWriter& w) {
  if (!RequireDesktopUITrust(r, w, s.DataDir(r), s.options.desktop_trust)) return;
  const std::string kind = NormalizeKind(r.Param("kind"));
  if (!ac::SupportedKind(kind)) {
    return AnswerRefusal(
        r, w, {std::string(ops::kInvalidArgument), "unsupported_agent", kUnsupportedMessage});
  }
  std::lock_guard kind_lock(locks.ForKind(kind));
  const std::string name = ac::DisplayName(kind);
  auto dir = AbsoluteDataDir(s, r);
  if (!dir) return http::FailInternal(r, w, 500, &dir.error());
  const ac::Manager m = s.NewManager(*dir);
  const std::shared_ptr<IntegrationClientRegistry> registry_ref = s.RegistryFor(r);
  ac::Registry& registry = *registry_ref;
  auto clients = IntegrationClients(registry, kind);
  if (!clients) {
    return AnswerRefusal(
        r, w,
        Precondition("registry_unreadable", "没能读取 Zolvex 的连接记录，暂时无法确认 " + name +
                                                " 的连接状态。请稍后重试。"));
  }
  // The loop carries on after a failure so that as many clients as possible lose access before the
  // request is refused.
  bool failed = false;
  for (const ac::ClientEntry& c : *clients) {
    if (auto revoked = registry.Revoke(c.id); !revoked && !NotFound(revoked.error())) {
      failed = true;
    }
  }
  if (failed)
    return AnswerRefusal(r, w,
                         Precondition("revoke_failed", "没能断开 " + name + "。请再试一次。"));
  if (!m.DeleteTokens(kind)) {
    return AnswerRefusal(r, w,
                         Precondition("token_delete_failed", "没能删除连接凭据。请再试一次。"));
  }
  if (!m.DeleteRecord(kind)) {
    return AnswerRefusal(r, w,
                         Precondition("state_write_failed", "没能保存断开状态。请再试一次。"));
  }
  // Failing to edit the agent's configuration is a warning, not a refusal: the clients are revoked
  // and the tokens deleted by now, so the leftover entry no longer grants access.
  std::string warning;
  if (!m.RemoveConfig(kind)) {
    warning = "Zolvex 已停止接受 " + name + " 的访问。" + name +
              " 里的 Zolvex 连接没能自动移除，可以在它的 MCP 设置里手动删除。";
  }
  (void)m.RemoveSkill(kind);
  bj::object data;
  data["integration"] = IntegrationView(m, registry, kind, s.Program().path, *dir);
  if (!warning.empty()) data["warning"] = warning;
  http::Ok(r, w, data);
}

}  // namespace

std::shared_ptr<IntegrationClientRegistry> NewIntegrationClientRegistry(
    agentops::ClientRegistry registry) {
  return std::make_shared<ClientRegistryAdapter>(std::move(registry));
}

// Finds the command line program next to the running executable, or under program_dir when one is
// given. The path is filled in even if the file fails the final check, so callers must test usable
// before handing it out.
CLIProgram LocateCLIProgram(const fs::path& program_dir) {
  fs::path dir = program_dir;
  std::error_code ec;
  if (dir.empty()) {
    fs::path self = fs::canonical("/proc/self/exe", ec);
    // canonical needs the target to exist, so it fails if the executable was removed while
    // running; reading the link itself still gives a path.
    if (ec) self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return {};
    dir = self.parent_path();
  }
  // An installed bundle R/versions/<name>/Zolvex-linux is named through
  // R/current, which every install and update moves to the version in use:
  // a command handed to an outside agent outlives this version's folder.
  const fs::path versions = dir.parent_path().parent_path();
  // For /opt/R/versions/5/Zolvex-linux, two parent steps give /opt/R/versions, and the stable
  // route becomes /opt/R/current/Zolvex-linux.
  if (dir.filename() == "Zolvex-linux" && versions.filename() == "versions") {
    const fs::path current = versions.parent_path() / "current";
    const fs::path through = current / "Zolvex-linux";
    struct stat st {};
    // The switch happens only if "current" is a symbolic link and the program can be reached
    // through it as a regular file; otherwise the versioned folder is kept.
    if (fs::is_symlink(current, ec) && ::stat((through / "cli" / "zolvex").c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      dir = through;
    }
  }
  CLIProgram out;
  out.path = (dir / "cli" / "zolvex").string();
  struct stat st {};
  // lstat does not follow the last path component, so a program that is itself a symbolic link is
  // rejected, while a linked folder such as "current" is still followed. An empty file is unusable
  // too.
  out.usable = ::lstat(out.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  return out;
}

CLIProgram DesktopCLIProgram() { return LocateCLIProgram({}); }

// Compares the registry, the saved record and the token file to describe one integration. Read
// failures do not make it fail; they surface as needsRetry. "connected" depends on the registry
// alone, so it can be true together with needsRetry.
bj::object IntegrationView(const ac::Manager& m, ac::Registry& registry, std::string_view kind,
                           std::string_view command, std::string_view data_dir) {
  auto clients = IntegrationClients(registry, kind);
  auto record = m.Record(kind);
  const bool set_aside = m.StateSetAside();
  // A failed read and an absent record both become nullopt here; the code below looks at record
  // itself to tell them apart.
  const std::optional<ac::IntegrationRecord> rec =
      record ? *record : std::optional<ac::IntegrationRecord>();
  const bool connected = clients && !clients->empty();
  bool needs_retry;
  if (!connected) {
    // Being disconnected needs no retry only when both reads succeeded and no record is left over.
    needs_retry = rec.has_value() || !clients || !record;
  } else if (!rec || rec->client_id.empty()) {
    needs_retry = true;
  } else {
    // The recorded client must be among the live ones; otherwise the agent is set up with an id
    // that is no longer accepted.
    bool listed = false;
    for (const ac::ClientEntry& c : *clients) listed = listed || c.id == rec->client_id;
    if (!listed) {
      needs_retry = true;
    } else {
      // A record without a token path falls back to the default path for the kind.
      const std::string file = rec->token_file.empty() ? m.TokenPath(kind) : rec->token_file;
      // More than one live client means an older one was not retired. After a connect that ended
      // in revoke_failed with two clients left, this gives connected true and needsRetry true.
      needs_retry = !ac::TokenFilePresent(file) || clients->size() > 1;
    }
  }
  if (set_aside) needs_retry = true;
  bj::object o;
  o["kind"] = std::string(kind);
  o["name"] = ac::DisplayName(kind);
  o["detected"] = IntegrationDetected(m, kind, command, data_dir);
  o["connected"] = connected;
  o["skillInstalled"] = m.SkillInstalled(kind);
  o["needsRetry"] = needs_retry;
  return o;
}

// The kinds are listed by hand, in the order they appear in the result; a new kind has to be added
// here to show up.
bj::array IntegrationViews(const ac::Manager& m, ac::Registry& registry, std::string_view command,
                           std::string_view data_dir) {
  bj::array out;
  for (const char* kind : {"claude", "codex"}) {
    out.push_back(IntegrationView(m, registry, kind, command, data_dir));
  }
  return out;
}

void RegisterAgentIntegrationRoutes(http::Group& api, AgentIntegrationOptions options) {
  // Without a desktop trust object the routes are not registered at all, since both handlers
  // depend on it. The test has to come before options is moved from.
  if (!options.desktop_trust) return;
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  // Both lambdas hold the same shared state, which keeps it alive with the routes and makes
  // connect and disconnect use the same set of locks.
  api.Post("/agent-clients/integrations", [shared](http::Request& r, http::ResponseWriter& w) {
    HandleConnect(*shared, shared->locks, r, w);
  });
  api.Delete("/agent-clients/integrations/:kind",
             [shared](http::Request& r, http::ResponseWriter& w) {
               HandleDisconnect(*shared, shared->locks, r, w);
             });
}

}  // namespace zolvex::handler
