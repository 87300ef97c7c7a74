// The workspace's plug-ins: the runtime opened when they are built, the
// listings and switches the routes call, the administrator gate, and the
// one mapping of plug-in access refusals to 403 "forbidden".
#include "app/app/workspace_plugins.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "app/app/protocol_registry.h"
#include "base/kernel/app_error.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "library/admin/call_log.h"
#include "providers/generation/registry.h"
#include "providers/pluginhost/host.h"
#include "providers/plugins/market_fetch.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/service.h"
#include "providers/plugins/store.h"
#include "providers/protocol/plugin_package.h"
#include "store/repository/catalogue/settings_store.h"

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

Result<std::unique_ptr<plugins::PluginRuntime>> NewPluginRuntimeWithReferences(
    const std::filesystem::path& data_dir, std::shared_ptr<plugins::Store> store,
    std::shared_ptr<plugins::ReferenceSource> references, const Clock& clock,
    plugins::ShippedPlaces places) {
  if (!store) return Fail(plugins::kErrPluginStateStoreMissing);
  return plugins::PluginRuntime::NewRuntimeWithReferences(
      data_dir.string(), std::move(store), std::move(references), clock, std::move(places));
}

modelcatalog::WorkflowLookup PluginWorkflowLookup(std::shared_ptr<plugins::PluginRuntime> runtime) {
  if (!runtime) return nullptr;
  return [runtime](std::string_view protocol, std::string_view capability,
                   std::string_view workflow) {
    return plugins::Service(runtime.get(), nullptr).LookupWorkflow(protocol, capability, workflow);
  };
}

namespace {
std::string JoinNames(const std::vector<std::string>& names, std::string_view sep);
std::vector<plugins::RegistryRecord> SalvagedRecords(
    const std::vector<model::SystemSetting>& copies);
}  // namespace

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
  // loops; it ends when the worker drains. While the registry cannot be
  // read there is nothing to keep current: an update is a registry change.
  if (runtime_ && !runtime_->shipped_only() && deps_.official_updates) {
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
  // aside, numbered, and while any copy is aside the plug-ins it records
  // are paused: a runtime opened without the records would sweep the
  // uploaded package files they name. The plug-ins the program carries are
  // not the user's data and run on, in a runtime of their own that never
  // touches the registry or those files. A database error here leaves the
  // opening below to say so.
  auto damaged = plugins::SetAsideDamagedPluginRegistry(*deps_.repo, deps_.clock->Now());
  if (damaged && *damaged) {
    deps_.log.WithComponent("app").Warn("插件设置无法读取，已另存并停用插件：" +
                                        (*damaged)->Text());
  }
  // A copy that cannot be looked for counts as one: opening without the
  // records would sweep what they name.
  if (auto copies = plugins::DamagedPluginRegistryCopies(*deps_.repo);
      !copies || !copies->empty()) {
    OpenShippedOnly(copies ? SalvagedRecords(*copies) : std::vector<plugins::RegistryRecord>{});
    std::string names = JoinNames(OffPluginNames(), "、");
    std::lock_guard lock(notice_mu_);
    notice_ =
        "插件设置无法读取，为避免误删已安装的插件，已安装的插件暂停使用，已上传的插件文件都已保留" +
        std::string(runtime_ ? "；程序自带的官方插件照常使用" : "") + "。" +
        (names.empty() ? std::string() : "暂停的插件：" + names + "。") +
        "管理员点击“恢复插件”即可重新登记它们，重启 Zolvex 后恢复使用。";
    AppError off;
    off.status = off.code = 503;
    off.reason = "plugins_off";
    off.message =
        "插件已暂停使用：插件设置无法读取。管理员可在插件页点击“恢复插件”，重启 Zolvex 后恢复使用";
    off_ = Error::WithIdentity(off.ToError(), plugins::kErrPluginRuntimeMissing);
    recovery_offered_ = true;
    deps_.log.WithComponent("app").Warn(notice_);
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

void WorkspacePlugins::OpenShippedOnly(const std::vector<plugins::RegistryRecord>& kept) {
  auto store = std::make_shared<plugins::RepositoryStore>(*deps_.repo);
  auto refs = std::make_shared<ReferenceBridge>(PluginReferences(deps_.data_dir, *deps_.repo));
  auto rt = plugins::PluginRuntime::NewShippedOnlyRuntime(
      deps_.data_dir.string(), std::move(store), std::move(refs), *deps_.clock,
      deps_.places ? *deps_.places : ProgramShippedPlaces(), kept);
  if (!rt) {
    deps_.log.WithComponent("app").Warn("程序自带的官方插件未能打开：" + rt.error().Text());
    return;
  }
  runtime_ = std::move(*rt);
  // The market's lists are still read; nothing is installed meanwhile.
  runtime_->SetMarketNetwork(plugins::MarketNetworkFromEnv(ProcessEnv()));
}

plugins::Service WorkspacePlugins::Domain() const {
  std::shared_ptr<plugins::Store> store;
  if (!runtime_ && deps_.repo) {
    store = std::make_shared<plugins::RepositoryStore>(*deps_.repo);
  }
  plugins::Service service(runtime_.get(), std::move(store), *deps_.clock);
  std::lock_guard lock(notice_mu_);
  if (off_) service.SetOffReason(*off_);
  return service;
}

std::string WorkspacePlugins::RegistryNotice() const {
  std::lock_guard lock(notice_mu_);
  return notice_;
}

bool WorkspacePlugins::RecoveryOffered() const {
  std::lock_guard lock(notice_mu_);
  return recovery_offered_;
}

namespace {

constexpr char kKeptPackagesDir[] = "plugin-packages-kept";

std::string JoinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// The content-addressed package files of a folder, by name.
std::vector<std::string> PackageBlobs(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (plugins::IsContentAddressedBlob(name) && it->is_regular_file(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The salvaged records of every copy, the newest copy's record of an id
// first.
std::vector<plugins::RegistryRecord> SalvagedRecords(
    const std::vector<model::SystemSetting>& copies) {
  std::vector<plugins::RegistryRecord> out;
  std::set<std::string> seen;
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    for (plugins::RegistryRecord& r : plugins::SalvageRegistryRecords(it->value_json)) {
      if (seen.insert(r.id).second) out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> WorkspacePlugins::OffPluginNames() const {
  std::vector<std::string> names;
  // The plug-ins the program carries run on: they are not named.
  std::set<std::string> seen;
  if (runtime_) {
    for (const plugins::View& v : runtime_->List()) seen.insert(v.manifest.id);
  }
  auto add = [&](const std::string& id, std::string name) {
    if (!id.empty() && seen.insert(id).second) names.push_back(std::move(name));
  };
  if (auto copies = plugins::DamagedPluginRegistryCopies(*deps_.repo)) {
    for (const plugins::RegistryRecord& r : SalvagedRecords(*copies)) add(r.id, r.id);
  }
  for (const std::filesystem::path& dir :
       {deps_.data_dir / "plugin-packages", deps_.data_dir / kKeptPackagesDir}) {
    for (const std::string& blob : PackageBlobs(dir)) {
      auto bytes = ReadFileLimited(dir / blob, protocol::kPluginPackageMaxBytes);
      if (!bytes) continue;
      auto parsed = protocol::ParsePluginPackage(*bytes);
      if (!parsed) continue;
      const auto& meta = parsed->manifest.metadata;
      add(meta.id, Trim(meta.name).empty() || meta.name == meta.id
                       ? meta.id
                       : meta.name + "（" + meta.id + "）");
    }
  }
  return names;
}

Result<std::string> WorkspacePlugins::RecoverDamagedRegistry(const model::User* user) {
  ZX_RETURN_IF_ERROR(admin::RequireAdmin(user));
  if (!deps_.repo) return Fail(Error::New("插件状态存储未初始化"));
  std::unique_lock recovering(recover_mu_, std::try_to_lock);
  if (!recovering.owns_lock()) return Fail(NewAppError(409, "插件正在恢复，请稍候"));
  ZX_ASSIGN_OR_RETURN(std::vector<model::SystemSetting> copies,
                      plugins::DamagedPluginRegistryCopies(*deps_.repo));
  if (copies.empty() && !RecoveryOffered()) {
    return Fail(NewAppError(409, "插件设置完好，没有需要恢复的插件"));
  }
  const std::vector<plugins::RegistryRecord> salvaged = SalvagedRecords(copies);
  std::set<std::string> named;
  for (const plugins::RegistryRecord& r : salvaged) named.insert(plugins::BlobName(r.package_path));

  // Every package file no salvaged record names is held apart first: the
  // opening below sweeps unreferenced package files.
  const std::filesystem::path packages = deps_.data_dir / "plugin-packages";
  const std::filesystem::path kept = deps_.data_dir / kKeptPackagesDir;
  ZX_RETURN_IF_ERROR(MakeDirs(kept, 0700));
  for (const std::string& blob : PackageBlobs(packages)) {
    if (named.contains(blob) || PathExists(kept / blob)) continue;
    ZX_ASSIGN_OR_RETURN(std::string bytes,
                        ReadFileLimited(packages / blob, protocol::kPluginPackageMaxBytes));
    ZX_RETURN_IF_ERROR(WriteFileAtomic(kept / blob, bytes, {.mode = 0600}));
  }
  if (!salvaged.empty()) {
    // The registry first; the copies stay until every package is back.
    model::SystemSetting registry;
    registry.key = std::string(plugins::kRegistrySettingKey);
    registry.value_json = plugins::EncodeRegistryJSON(salvaged);
    registry.created_at = registry.updated_at = deps_.clock->Now();
    registry.updated_by = user->id;
    ZX_RETURN_IF_ERROR(repository::SaveSystemSetting(*deps_.repo, registry));
  }
  auto store = std::make_shared<plugins::RepositoryStore>(*deps_.repo);
  auto refs = std::make_shared<ReferenceBridge>(PluginReferences(deps_.data_dir, *deps_.repo));
  ZX_ASSIGN_OR_RETURN(
      std::unique_ptr<plugins::PluginRuntime> side,
      NewPluginRuntimeWithReferences(deps_.data_dir, store, std::move(refs), *deps_.clock,
                                     deps_.places ? *deps_.places : ProgramShippedPlaces()));
  std::vector<std::string> back;
  for (const plugins::RegistryRecord& r : salvaged) back.push_back(r.id);
  plugins::Service service(side.get(), nullptr, *deps_.clock);
  // The shipped plug-ins came back with the opening's reconciliation.
  std::set<std::string> present;
  for (const plugins::View& v : service.List()) present.insert(v.manifest.id);
  for (const std::string& blob : PackageBlobs(kept)) {
    ZX_ASSIGN_OR_RETURN(std::string bytes,
                        ReadFileLimited(kept / blob, protocol::kPluginPackageMaxBytes));
    auto parsed = protocol::ParsePluginPackage(bytes);
    if (!parsed) {
      // Not a package this program can install: it stays where it is.
      deps_.log.WithComponent("app").Warn("恢复插件时跳过无法读取的插件文件 " + blob + "：" +
                                          parsed.error().Text());
      continue;
    }
    const std::string id = parsed->manifest.metadata.id;
    if (present.contains(id)) {
      (void)::unlink((kept / blob).c_str());
      continue;
    }
    auto before = store->PluginPlatformState(id);
    auto installed = service.InstallUploaded(user->id, bytes, id + ".zip");
    if (!installed) return Fail(Error::Wrap("恢复插件 " + id + " 失败", installed.error()));
    // The administrator's switch of the plug-in survives its return.
    if (before && *before) ZX_RETURN_IF_ERROR(store->SavePluginPlatformState(**before));
    back.push_back(id);
    (void)::unlink((kept / blob).c_str());
  }
  side.reset();
  ZX_RETURN_IF_ERROR(plugins::ResolveDamagedPluginRegistry(*deps_.repo, {}, deps_.clock->Now()));
  std::error_code ec;
  std::filesystem::remove(kept, ec);
  std::string text = "插件设置已恢复" +
                     (back.empty() ? std::string("") : "：" + JoinNames(back, "、")) +
                     "。重启 Zolvex 后插件恢复使用。";
  std::lock_guard lock(notice_mu_);
  notice_ = text;
  recovery_offered_ = false;
  if (off_) {
    AppError off;
    off.status = off.code = 503;
    off.reason = "plugins_off";
    off.message = "插件设置已恢复，重启 Zolvex 后插件恢复使用";
    off_ = Error::WithIdentity(off.ToError(), plugins::kErrPluginRuntimeMissing);
  }
  deps_.log.WithComponent("app").Info(text);
  return text;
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
  plugins::Service service(runtime_.get(), nullptr, *deps_.clock);
  {
    std::lock_guard lock(notice_mu_);
    if (off_) service.SetOffReason(*off_);
  }
  auto st = service.UninstallUploaded(plugin_id);
  if (!st) return Fail(MapPluginAccessError(st.error()));
  return Ok();
}

}  // namespace zolvex::app
