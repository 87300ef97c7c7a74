// The application's plug-in bridges: the runtime opened at construction,
// the listings and switches the routes call, the administrator gate, and
// the one mapping of plug-in access refusals to 403 "forbidden".
#include "app/plugin_bridges.h"

#include "app/protocol_registry.h"
#include "app/service.h"
#include "generation/registry.h"
#include "kernel/app_error.h"
#include "kernel/logger.h"
#include "kernel/text.h"
#include "pluginhost/host.h"
#include "plugins/market_fetch.h"
#include "plugins/service.h"
#include "plugins/store.h"

namespace zolvex::app {
namespace {

// The runtime's reference port over the application's counts.
class ReferenceBridge final : public plugins::ReferenceSource {
 public:
  // The bridge owns its reference counter by value, moved in here, so the runtime can go on asking
  // after the function that opened it has returned.
  explicit ReferenceBridge(PluginReferences refs) : refs_(std::move(refs)) {}
  Result<std::map<std::string, plugins::ReferenceUsage>> ReferencedProviders() override {
    // A failed count goes back as the error before any map exists, so it cannot be mistaken for an
    // empty map, which would say that nothing is referenced.
    ZX_ASSIGN_OR_RETURN(ReferenceUsages usages, refs_.ReferencedProviders());
    std::map<std::string, plugins::ReferenceUsage> out;
    // The braces fill ReferenceUsage by position: the configured count must stay first and the
    // pending tasks second.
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
  // The error-code overload reports a failed read without throwing. Both look-ups below then work
  // from an empty program path.
  if (ec) exe.clear();
  plugins::ShippedPlaces places;
  // A program without its official folder (a build tree, a damaged
  // install) still opens the workspace, with no official plug-ins; a
  // folder named in ZADAVU_OFFICIAL_PLUGIN_DIR that is not one still fails.
  const EnvLookup env = ProcessEnv();
  Result<std::filesystem::path> found = generation::OfficialPluginPackageDir(env, exe);
  // The fallback applies only when the variable is unset or blank. When it names a folder, the
  // failure stays in `found` and reaches the runtime through official_dir.
  if (!found && Trim(env("ZADAVU_OFFICIAL_PLUGIN_DIR")).empty()) {
    ProcessLogger("plugins").Warn(found.error().Text() + "；本次启动不加载官方插件");
    found = std::filesystem::path();
  }
  // The look-up result is captured by value, so the folder is resolved once and each call gives
  // the same answer, be it a path, an empty path or the error.
  places.official_dir = [found]() { return found; };
  pluginhost::HostConfig host = pluginhost::BundledConfig(exe, "linux");
  if (!host.host_args.empty()) places.agent_host_script = host.host_args.front();
  return places;
}

Error MapPluginAccessError(const Error& error) {
  // A null result means the chain holds no access refusal. Callers can therefore pass in whatever
  // failure they have without sorting it first.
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
  // Checked before the store is moved into the runtime. The references get no such check here.
  if (!store) return Fail(plugins::kErrPluginStateStoreMissing);
  return plugins::Runtime::NewRuntimeWithReferences(
      data_dir.string(), std::move(store), std::move(references), clock, std::move(places));
}

modelcatalog::WorkflowLookup PluginWorkflowLookup(std::shared_ptr<plugins::Runtime> runtime) {
  if (!runtime) return nullptr;
  // The closure shares ownership of the runtime, so a look-up kept by a catalogue keeps it alive.
  // The plug-in service around it is built afresh for each call and needs no store.
  return [runtime](std::string_view protocol, std::string_view capability,
                   std::string_view workflow) {
    return plugins::Service(runtime.get(), nullptr).LookupWorkflow(protocol, capability, workflow);
  };
}

void Service::OpenPluginRuntime() {
  // The program's one plug-in host keeps its home in this workspace.
  pluginhost::ConfigureProgramHost(pluginhost::WorkspaceHostOptions(DataDir(), options_.log));
  // A registry setting that cannot be read would stop every start; it goes
  // aside and this start runs without plug-ins, generation on the official
  // providers. A database error here leaves the opening below to say so.
  if (auto damaged = plugins::SetAsideDamagedPluginRegistry(*options_.repo, clock_->Now());
      damaged && *damaged) {
    // The kept notice names the key the damaged setting was saved under; the error's own text is
    // added only to the log line.
    plugin_registry_notice_ = "插件 registry 已损坏，已另存为 " +
                              std::string(plugins::kDamagedRegistrySettingKey) +
                              "；本次启动不加载插件";
    options_.log.WithComponent("app").Warn(plugin_registry_notice_ + "：" + (*damaged)->Text());
    // Leaves both plugin_runtime_ and runtime_err_ untouched, which keeps this case apart from a
    // failed opening.
    return;
  }
  auto store = std::make_shared<plugins::RepositoryStore>(*options_.repo);
  auto refs = std::make_shared<ReferenceBridge>(PluginReferences(DataDir(), *options_.repo));
  // Places given in the options replace the program's own entirely: ProgramShippedPlaces is then
  // not called, so neither its environment read nor its warning happens.
  auto rt = NewPluginRuntimeWithReferences(
      DataDir(), std::move(store), std::move(refs), *clock_,
      options_.plugin_places ? *options_.plugin_places : ProgramShippedPlaces());
  if (!rt) {
    runtime_err_ = rt.error();
    options_.log.WithComponent("app").Warn("插件运行时打开失败：" + rt.error().Text());
    return;
  }
  plugin_runtime_ = std::move(*rt);
  // Package installs run npm: the shipped Node runtime's own npm when the
  // program carries one, else npm on the search path.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> npm;
  pluginhost::HostConfig host =
      pluginhost::BundledConfig(ec ? std::filesystem::path() : exe, "linux");
  if (!host.host_command.empty()) {
    // The path follows the layout of a Node install: a host command /opt/node/bin/node leads to
    // /opt/node/bin/../lib/node_modules/npm/bin/npm-cli.js.
    const std::filesystem::path cli = std::filesystem::path(host.host_command).parent_path() /
                                      ".." / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
    // The script is run by the host's own Node, hence the two-part command. If the file is not
    // there, the command stays empty and npm is looked for on the search path.
    if (std::filesystem::is_regular_file(cli, ec)) npm = {host.host_command, cli.string()};
  }
  plugin_runtime_->SetPackageFetcher(plugins::NpmPackageFetcher(std::move(npm)));
  plugin_runtime_->SetMarketNetwork(plugins::MarketNetworkFromEnv(ProcessEnv()));
}

plugins::Service Service::PluginDomain() const {
  std::shared_ptr<plugins::Store> store;
  // The store is built only as a stand-by for a workspace whose runtime did not open. With neither
  // runtime nor repository, the service gets two null pointers.
  if (!plugin_runtime_ && options_.repo) {
    store = std::make_shared<plugins::RepositoryStore>(*options_.repo);
  }
  return plugins::Service(plugin_runtime_.get(), std::move(store), *clock_);
}

Result<std::vector<plugins::View>> Service::PluginsForUser(const model::User* user) {
  // An administrator skips the feature read, so a failure of that read cannot stop their listing.
  // A null user counts as an ordinary one.
  bool show_system = user && user->role == "admin";
  if (!show_system) {
    ZX_ASSIGN_OR_RETURN(show_system,
                        PlatformDomain().FeatureEnabled("systemPluginsVisibleToUsers"));
  }
  return PluginDomain().ForUser(user, show_system);
}

Result<plugins::StateView> Service::SetUserPluginEnabled(const model::User* user,
                                                         std::string_view plugin_id, bool enabled) {
  auto r = PluginDomain().SetUserEnabled(user, plugin_id, enabled);
  if (!r) return Fail(MapPluginAccessError(r.error()));
  return r;
}

Result<std::map<std::string, plugins::AdminStateView>> Service::AdminPluginStates(
    const model::User* user) {
  // The gate comes before the read, so a refusal returns without touching the plug-in service.
  ZX_RETURN_IF_ERROR(admin::RequireAdmin(user));
  return PluginDomain().AdminStates(user);
}

Result<plugins::AdminStateView> Service::SetPluginPlatformAvailability(const model::User* user,
                                                                       std::string_view plugin_id,
                                                                       bool available) {
  ZX_RETURN_IF_ERROR(admin::RequireAdmin(user));
  if (auto r = PluginDomain().SetPlatformAvailability(user, plugin_id, available); !r) {
    return Fail(MapPluginAccessError(r.error()));
  }
  // The change's own result is dropped and the whole table read again, so the answer shows the
  // state after the write. A failed read here returns an error although the switch has already
  // been made.
  ZX_ASSIGN_OR_RETURN(auto states, AdminPluginStates(user));
  auto it = states.find(std::string(plugin_id));
  // An id missing from the table gives a default view, not an error.
  return it == states.end() ? plugins::AdminStateView{} : it->second;
}

Status Service::RequirePluginForUser(std::string_view user_id, std::string_view plugin_id) {
  if (auto st = PluginDomain().RequireForUser(user_id, plugin_id); !st) {
    return Fail(MapPluginAccessError(st.error()));
  }
  return Ok();
}

Result<plugins::View> Service::InstallPluginForAdmin(const model::User* user,
                                                     std::string_view package,
                                                     std::string_view file_name) {
  // Must stay ahead of the install: a refused caller's package never reaches it, and user->id is
  // read right after.
  ZX_RETURN_IF_ERROR(admin::RequireAdmin(user));
  auto v = PluginDomain().InstallUploaded(user->id, package, file_name);
  if (!v) return Fail(MapPluginAccessError(v.error()));
  return v;
}

Status Service::UninstallPluginForAdmin(const model::User* user, std::string_view plugin_id) {
  ZX_RETURN_IF_ERROR(admin::RequireAdmin(user));
  // Built directly instead of through PluginDomain, so without a runtime no repository store steps
  // in for it.
  auto st = plugins::Service(plugin_runtime_.get(), nullptr, *clock_).UninstallUploaded(plugin_id);
  if (!st) return Fail(MapPluginAccessError(st.error()));
  return Ok();
}

}  // namespace zolvex::app
