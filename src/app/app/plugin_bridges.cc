// The workspace's plug-ins: the runtime opened when they are built, the
// listings and switches the routes call, the administrator gate, and the
// one mapping of plug-in access refusals to 403 "forbidden".
#include "app/app/plugin_bridges.h"

#include "app/app/protocol_registry.h"
#include "base/kernel/app_error.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "library/admin/call_log.h"
#include "providers/generation/registry.h"
#include "providers/pluginhost/host.h"
#include "providers/plugins/market_fetch.h"
#include "providers/plugins/service.h"
#include "providers/plugins/store.h"

namespace zolvex::app {
namespace {

// The runtime's reference port over the application's counts.
class ReferenceBridge final : public plugins::ReferenceSource {
 public:
  explicit ReferenceBridge(PluginReferences refs) : refs_(std::move(refs)) {}
  Result<std::map<std::string, plugins::ReferenceUsage>> ReferencedProviders() override {
    ZX_ASSIGN_OR_RETURN(ReferenceUsages usages, refs_.ReferencedProviders());
    std::map<std::string, plugins::ReferenceUsage> out;
    for (const auto& [id, u] : usages) out[id] = {u.configured, u.pending_tasks};
    return out;
  }

 private:
  PluginReferences refs_;
};

}  // namespace

plugins::ShippedPlaces ProgramShippedPlaces() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe.clear();
  plugins::ShippedPlaces places;
  // A program without its official folder (a build tree, a damaged
  // install) still opens the workspace, with no official plug-ins; a
  // folder named in ZADAVU_OFFICIAL_PLUGIN_DIR that is not one still fails.
  const EnvLookup env = ProcessEnv();
  Result<std::filesystem::path> found = generation::OfficialPluginPackageDir(env, exe);
  if (!found && Trim(env(kEnvZadavuOfficialPluginDir)).empty()) {
    ProcessLogger("plugins").Warn(found.error().Text() + "；本次启动不加载官方插件");
    found = std::filesystem::path();
  }
  places.official_dir = [found]() { return found; };
  pluginhost::HostConfig host = pluginhost::BundledConfig(exe, "linux");
  if (!host.host_args.empty()) places.agent_host_script = host.host_args.front();
  return places;
}

Error MapPluginAccessError(const Error& error) {
  const plugins::AccessError* access = plugins::FindAccessError(error);
  if (!access) return error;
  AppError e;
  e.status = e.code = 403;
  e.reason = "forbidden";
  e.message = access->message;
  return e.ToError();
}

Result<std::unique_ptr<plugins::Runtime>> NewPluginRuntimeWithReferences(
    const std::filesystem::path& data_dir, std::shared_ptr<plugins::Store> store,
    std::shared_ptr<plugins::ReferenceSource> references, const Clock& clock,
    plugins::ShippedPlaces places) {
  if (!store) return Fail(plugins::kErrPluginStateStoreMissing);
  return plugins::Runtime::NewRuntimeWithReferences(
      data_dir.string(), std::move(store), std::move(references), clock, std::move(places));
}

modelcatalog::WorkflowLookup PluginWorkflowLookup(std::shared_ptr<plugins::Runtime> runtime) {
  if (!runtime) return nullptr;
  return [runtime](std::string_view protocol, std::string_view capability,
                   std::string_view workflow) {
    return plugins::Service(runtime.get(), nullptr).LookupWorkflow(protocol, capability, workflow);
  };
}

WorkspacePlugins::WorkspacePlugins(Deps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &RealClock();
  // The plug-in runtime keeps its state in the database: without one the
  // workspace cannot open, and Validate says why.
  if (!deps_.repo) {
    err_ = Error::New("插件状态存储未初始化");
    return;
  }
  Open();
  // Official plug-ins are kept current by a job of the worker beside the
  // loops; it ends when the worker drains.
  if (runtime_ && deps_.official_updates) {
    deps_.runtime->AddStartJob("plugin official updates", [this](const Context& ctx) {
      Domain().RunOfficialUpdates(
          ctx, [this](std::string_view line) { deps_.log.WithComponent("plugins").Info(line); });
    });
  }
}

Status WorkspacePlugins::Validate() const {
  if (err_) return std::unexpected(*err_);
  return Ok();
}

void WorkspacePlugins::Open() {
  // The program's one plug-in host keeps its home in this workspace.
  pluginhost::ConfigureProgramHost(pluginhost::WorkspaceHostOptions(deps_.data_dir, deps_.log));
  // A registry setting that cannot be read would stop every start; it goes
  // aside and this start runs without plug-ins, generation on the official
  // providers. A database error here leaves the opening below to say so.
  if (auto damaged = plugins::SetAsideDamagedPluginRegistry(*deps_.repo, deps_.clock->Now());
      damaged && *damaged) {
    notice_ = "插件 registry 已损坏，已另存为 " + std::string(plugins::kDamagedRegistrySettingKey) +
              "；本次启动不加载插件";
    deps_.log.WithComponent("app").Warn(notice_ + "：" + (*damaged)->Text());
    return;
  }
  auto store = std::make_shared<plugins::RepositoryStore>(*deps_.repo);
  auto refs = std::make_shared<ReferenceBridge>(PluginReferences(deps_.data_dir, *deps_.repo));
  auto rt = NewPluginRuntimeWithReferences(deps_.data_dir, std::move(store), std::move(refs),
                                           *deps_.clock,
                                           deps_.places ? *deps_.places : ProgramShippedPlaces());
  if (!rt) {
    err_ = rt.error();
    deps_.log.WithComponent("app").Warn("插件运行时打开失败：" + rt.error().Text());
    return;
  }
  runtime_ = std::move(*rt);
  // Package installs run npm: the shipped Node runtime's own npm when the
  // program carries one, else npm on the search path.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> npm;
  pluginhost::HostConfig host =
      pluginhost::BundledConfig(ec ? std::filesystem::path() : exe, "linux");
  if (!host.host_command.empty()) {
    const std::filesystem::path cli = std::filesystem::path(host.host_command).parent_path() /
                                      ".." / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
    if (std::filesystem::is_regular_file(cli, ec)) npm = {host.host_command, cli.string()};
  }
  runtime_->SetPackageFetcher(plugins::NpmPackageFetcher(std::move(npm)));
  runtime_->SetMarketNetwork(plugins::MarketNetworkFromEnv(ProcessEnv()));
}

plugins::Service WorkspacePlugins::Domain() const {
  std::shared_ptr<plugins::Store> store;
  if (!runtime_ && deps_.repo) {
    store = std::make_shared<plugins::RepositoryStore>(*deps_.repo);
  }
  return plugins::Service(runtime_.get(), std::move(store), *deps_.clock);
}

Result<std::vector<plugins::View>> WorkspacePlugins::ForUser(const model::User* user) {
  bool show_system = user && user->role == "admin";
  if (!show_system) {
    ZX_ASSIGN_OR_RETURN(show_system, deps_.platform->FeatureEnabled("systemPluginsVisibleToUsers"));
  }
  return Domain().ForUser(user, show_system);
}

Result<plugins::StateView> WorkspacePlugins::SetUserEnabled(const model::User* user,
                                                            std::string_view plugin_id,
                                                            bool enabled) {
  auto r = Domain().SetUserEnabled(user, plugin_id, enabled);
  if (!r) return Fail(MapPluginAccessError(r.error()));
  return r;
}

Result<plugins::AdminStateView> WorkspacePlugins::SetPlatformAvailability(
    const model::User* user, std::string_view plugin_id, bool available) {
  ZX_RETURN_IF_ERROR(admin::RequireAdmin(user));
  if (auto r = Domain().SetPlatformAvailability(user, plugin_id, available); !r) {
    return Fail(MapPluginAccessError(r.error()));
  }
  ZX_ASSIGN_OR_RETURN(auto states, Domain().AdminStates(user));
  auto it = states.find(std::string(plugin_id));
  return it == states.end() ? plugins::AdminStateView{} : it->second;
}

Status WorkspacePlugins::RequireForUser(std::string_view user_id, std::string_view plugin_id) {
  if (auto st = Domain().RequireForUser(user_id, plugin_id); !st) {
    return Fail(MapPluginAccessError(st.error()));
  }
  return Ok();
}

Result<plugins::View> WorkspacePlugins::InstallForAdmin(const model::User* user,
                                                        std::string_view package,
                                                        std::string_view file_name) {
  ZX_RETURN_IF_ERROR(admin::RequireAdmin(user));
  auto v = Domain().InstallUploaded(user->id, package, file_name);
  if (!v) return Fail(MapPluginAccessError(v.error()));
  return v;
}

Status WorkspacePlugins::UninstallForAdmin(const model::User* user, std::string_view plugin_id) {
  ZX_RETURN_IF_ERROR(admin::RequireAdmin(user));
  auto st = plugins::Service(runtime_.get(), nullptr, *deps_.clock).UninstallUploaded(plugin_id);
  if (!st) return Fail(MapPluginAccessError(st.error()));
  return Ok();
}

}  // namespace zolvex::app
