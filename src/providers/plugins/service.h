// Service is the face of the plug-in runtime toward the application and the
// plug-in routes. It passes listings and changes to the runtime and owns the
// two switches that decide whether a user may use a plug-in: the
// workspace-wide platform availability (a PluginPlatformState row, set by an
// administrator) and the per-user switch (a UserPluginState row, which
// counts only for plug-ins activated per user). From both, the listed status
// and the management class it derives one StateView per plug-in and user.
// It also answers the provider catalogue, the workflow look-up and the
// listing a user may see.
//
// A Service is a small value made on demand over the one runtime and store
// of the workspace; it keeps no state. Threading contract: any thread may
// call any operation. SetUserEnabled, SetPlatformAvailability and
// InstallUploaded hold the runtime's mutation lock from their first read to
// their last write; the reads take no mutation lock and may see a change
// that commits meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/store.h"
#include "providers/plugins/view.h"
#include "providers/protocol/manifest.h"
#include "store/model/workspace_records.h"

namespace zolvex::plugins {

inline const Error kErrPluginStateStoreMissing = Error::New("插件状态存储未初始化");
// The identity of a refusal for an id that is neither installed nor known:
// a 404 "plugin_not_found" application error whose chain reaches this.
inline const Error kErrPluginNotFound = Error::New("plugin not found");

// A refusal that concerns the user's rights; the application answers it
// with 403 "forbidden" and the message.
struct AccessError {
  std::string message;
};
Error NewAccessError(std::string message);
// The access error along the chain, or nullptr.
const AccessError* FindAccessError(const Error& e);

// A download failure of the package fetchers or a refused package: an
// application error whose status and code are `status`.
Error PackageError(int status, std::string reason, std::string message);
// 400 "plugin_package_invalid" for a package the parser refused: the
// refusal in the user's words, the parser's own text as its cause.
Error InvalidPackage(const Error& parsed);
// 404 "plugin_not_found" "插件 %q 不存在" (the id as asked for), Is kErrPluginNotFound.
Error PluginNotFound(std::string_view plugin_id);

struct StateView {
  std::string plugin_id;
  bool platform_available = false;
  bool user_enabled = false;
  bool user_configured = false;
  bool effective_enabled = false;
  bool can_toggle = false;
  bool can_configure = false;
  std::string blocked_reason;
};

struct AdminStateView {
  StateView state;
  int64_t enabled_user_count = 0;
};

std::string StateViewToJson(const StateView& s);
std::string AdminStateViewToJson(const AdminStateView& s);

struct ProviderCatalogItem {
  std::string id;
  std::vector<std::string> aliases;
  std::vector<protocol::ManifestPreset> presets;
  std::string version;
  std::string name;
  std::string vendor;
  std::vector<std::string> categories;
  std::vector<std::string> scopes;
  std::string create;
  std::string poll;
  std::string content_type;
  std::string base_url;
  std::string auth_type;
  bool enabled = false;
  std::string unavailable_reason;
  std::vector<protocol::ManifestWorkflow> workflows;
  bool retired = false;
  std::string retired_reason;
  bool module = false;
};

// A JSON array (never null).
std::string ProviderCatalogToJson(const std::vector<ProviderCatalogItem>& items);

// "POST /api/{model}/jobs" for post and "/api/{{model}}/jobs".
std::string OperationSummary(const protocol::ManifestOperation& op);
// The provider's trimmed id or one of its trimmed aliases equals the
// identifier without regard to case.
bool MatchesProviderIdentifier(std::string_view identifier,
                               const protocol::ManifestProvider& provider);

struct MarketPluginItem;
struct UpdateCheck;
struct PartnerCatalogResult;

class Service {
 public:
  // Either may be absent; the runtime's own store serves when there is a
  // runtime.
  Service(PluginRuntime* runtime, std::shared_ptr<Store> store, const Clock& clock = RealClock())
      : runtime_(runtime), store_(std::move(store)), clock_(&clock) {}

  PluginRuntime* GetRuntime() const { return runtime_; }
  // Why the plug-ins of the stored registry are paused (it cannot be read):
  // every change of the installed set, and of a switch kept in the
  // registry, is refused with it, as is any call that needs a runtime
  // without one (it should carry kErrPluginRuntimeMissing's identity); an
  // id that is not listed is answered with it rather than as unknown. The
  // runtime, when there is one, holds the shipped plug-ins alone; their
  // per-user switches and those kept beside the registry still change.
  void SetOffReason(Error reason) { off_ = std::move(reason); }
  const std::optional<Error>& OffReason() const { return off_; }
  std::vector<View> List() const;
  std::shared_ptr<const protocol::Registry> Registry() const;

  Result<View> Install(std::string_view package, std::string_view file_name);
  Result<View> InstallUploaded(std::string_view uploader_id, std::string_view package,
                               std::string_view file_name);
  Result<View> SetEnabled(std::string_view plugin_id, bool enabled);
  Result<View> SetLoadError(std::string_view plugin_id, std::string_view message,
                            std::string_view stage = {});
  Result<View> SetLoadErrorAtRevision(std::string_view plugin_id, std::string_view message,
                                      std::string_view stage, std::string_view revision);
  Status Uninstall(std::string_view plugin_id);
  Status UninstallUploaded(std::string_view plugin_id);
  Result<PluginPackageFile> Package(std::string_view plugin_id);

  Result<std::map<std::string, StateView>> StatesForUser(const model::User* user) const;
  Result<StateView> SetUserEnabled(const model::User* user, std::string_view plugin_id,
                                   bool enabled);
  Result<std::map<std::string, AdminStateView>> AdminStates(const model::User* user) const;
  Result<std::pair<AdminStateView, ManagementView>> SetPlatformAvailability(
      const model::User* user, std::string_view plugin_id, bool available);
  Status RequireForUser(std::string_view user_id, std::string_view plugin_id) const;

  std::vector<ProviderCatalogItem> ProviderCatalog(std::string_view scope,
                                                   std::string_view capability,
                                                   bool include_all) const;
  std::optional<protocol::ManifestWorkflow> LookupWorkflow(std::string_view provider_id,
                                                           std::string_view capability,
                                                           std::string_view workflow_id) const;
  std::vector<View> ForUser(const model::User* user, bool include_all) const;

  std::vector<EnabledPackageView> EnabledPackages() const;
  void SetSkillSyncHook(SkillSyncHook hook);

  // Package plug-ins (see install.h); local sources only with
  // `allow_local`, which the routes set for the trusted page's owner.
  Result<View> InstallPackageContext(const Context& ctx, std::string_view source,
                                     std::string_view registry, bool allow_local = false);
  // An uploaded .tgz installed as a local archive.
  Result<View> InstallPackageArchive(std::string_view archive, std::string_view registry);
  // Reinstalls the plug-in from where it came from.
  Result<View> UpdatePackage(std::string_view plugin_id, std::string_view registry);
  Result<std::pair<std::string, std::string>> ResolvePackageFile(std::string_view plugin_id,
                                                                 std::string_view path);
  Result<OpenedPackageFile> OpenPackageFile(std::string_view plugin_id, std::string_view path);
  // The curated market list (curated.h); `cached` stays off the network.
  // Never fails: no runtime or no registry copy gives no rows.
  std::vector<MarketPluginItem> CuratedMarket(const Context& ctx, std::string_view registry,
                                              bool cached) const;
  // The market search (market_search.h): curated rows, then the npm
  // registry's plug-in packages, then installed package plug-ins, each id
  // once. Never fails; no runtime gives no rows.
  std::vector<MarketPluginItem> SearchMarket(const Context& ctx, std::string_view query,
                                             std::string_view registry) const;
  // 400 "plugin_id_required" for a blank id, 404 "plugin_readme_not_found"
  // when no source has one.
  Result<std::string> FetchMarketReadme(const Context& ctx, std::string_view id,
                                        std::string_view registry);
  // Which installed plug-ins have newer versions (updates.h). Never fails;
  // no runtime gives two empty lists.
  UpdateCheck CheckUpdates(const Context& ctx, std::string_view registry) const;
  // The official update loop, until `ctx` ends: 5 s after the start, then
  // at 60 s and every 30 minutes on this service's clock (earlier, one
  // second after the next window edge of a built-in), installs the missing
  // live built-ins and applies the official updates of a check at most
  // every six hours, each logged.
  void RunOfficialUpdates(const Context& ctx, const std::function<void(std::string_view)>& log);
  // A cached partner logo (partner_icons.h) by its digest, or by the
  // index's digest when `version` is blank: (file path, MIME type), else
  // 404 "partner_icon_not_found".
  Result<std::pair<std::string, std::string>> ResolvePartnerIconFile(
      std::string_view plugin_id, std::string_view version) const;
  // The partner logo's local address for the id, the logo's address and
  // the registry stamp (empty when nothing usable is cached), and whether a
  // fetch is wanted. Reads index.json; no request.
  std::pair<std::string, bool> CachedPartnerIconState(std::string_view id, std::string_view address,
                                                      std::string_view stamp, TimePoint now) const;
  // Fetches the logo when the cache wants it (one fetch per id, address
  // and stamp at a time; the failures back off), and answers the local
  // address of what is cached then. Failures are counted in the index,
  // never reported.
  std::string RefreshPartnerIcon(const Context& ctx, std::string_view id, std::string_view address,
                                 std::string_view stamp) const;

  // Partner plug-ins (partners.h). The catalogue for the partner page:
  // partner rows in registry order, then installed partners the registry
  // no longer names (only when the registry was read fresh).
  PartnerCatalogResult PartnerCatalogSnapshot(const Context& ctx, std::string_view registry) const;
  PartnerCatalogResult PartnerCatalogSnapshotAt(const Context& ctx, std::string_view registry,
                                                TimePoint now) const;
  // Installs the live built-ins that are missing and repairs unhealthy
  // ones, one after another; answers the failures by plug-in id. A failed
  // install is told to `log` (the process log when empty).
  std::map<std::string, std::string> InstallMissingLiveBuiltins(
      const Context& ctx, std::string_view registry,
      const std::function<void(std::string_view)>& log = {});
  // One second after the next window edge of a built-in entry (never
  // within 5 s), at most `maximum`; reads memory and local files only.
  Duration NextPartnerSyncDelay(Duration maximum, TimePoint now) const;

 private:
  Store* StateStore() const;
  // The runtime for a change (of `plugin_id` when given), or why there is
  // none to be made.
  Result<PluginRuntime*> ForChange(std::string_view plugin_id = {}) const;
  // The refusal of a change while paused: for a plug-in that runs (one the
  // program carries) that it waits for the recovery, else the pause itself.
  Error PausedFor(std::string_view plugin_id) const;
  Result<StateView> StateForUser(const model::User* user, std::string_view plugin_id,
                                 const std::vector<View>& views) const;

  std::optional<Error> off_;
  PluginRuntime* runtime_ = nullptr;
  std::shared_ptr<Store> store_;
  const Clock* clock_;
};

}  // namespace zolvex::plugins
