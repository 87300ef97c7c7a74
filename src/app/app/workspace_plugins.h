// The workspace's plug-ins as the composition root builds them: the
// plug-in runtime opened over the repository's plug-in store (the program's
// one plug-in host keeping its home in the workspace; a damaged registry
// setting moved aside, and that start runs with the plug-ins the program
// carries alone, the user's paused), the protocol
// registry every generation resolves protocols in, and the operations the
// plug-in routes call: listings and switches behind the feature switch and
// the administrator gate, with plug-in access refusals mapped to 403
// "forbidden". The official plug-ins are kept current by a start job of
// the runtime.
//
// Threading contract: built once by its owner thread; every member may then
// be called from any thread. The runtime and the platform must outlive it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app/runtime.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "base/platform/service.h"
#include "providers/modelcatalog/catalogues/capability_draft.h"
#include "providers/plugins/retention.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/service.h"
#include "providers/plugins/shipped.h"
#include "providers/plugins/store.h"
#include "providers/plugins/view.h"
#include "providers/protocol/registry.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::app {

class WorkspacePlugins {
 public:
  struct Deps {
    WorkspaceRuntime* runtime = nullptr;
    // Without one the workspace cannot open (Validate says so) and no
    // runtime is opened.
    std::optional<repository::Repository> repo;
    std::filesystem::path data_dir;
    const Clock* clock = nullptr;  // the real clock when null
    // "systemPluginsVisibleToUsers" is read through it.
    platform::Service* platform = nullptr;
    // Where the shipped plug-ins lie; unset, the official package folder
    // and the agent host beside the running program.
    std::optional<plugins::ShippedPlaces> places;
    // Whether the runtime's worker also keeps the official plug-ins current.
    bool official_updates = true;
    Logger log;
  };

  explicit WorkspacePlugins(Deps deps);
  WorkspacePlugins(const WorkspacePlugins&) = delete;
  WorkspacePlugins& operator=(const WorkspacePlugins&) = delete;

  // Why the workspace cannot run: "插件状态存储未初始化" without a
  // repository, else the runtime's opening error.
  Status Validate() const;
  // The runtime; null when its opening failed or there is no repository.
  // While the registry cannot be read, one of the shipped plug-ins alone.
  std::shared_ptr<plugins::PluginRuntime> SharedRuntime() const { return runtime_; }
  // A plug-in service over the runtime and the repository's store.
  plugins::Service Domain() const;
  // Why this start runs without plug-ins, for the plug-ins page, in the
  // user's words: which plug-ins are off and how to bring them back; empty
  // when they opened.
  std::string RegistryNotice() const;
  // Whether set-aside copies of a damaged registry setting keep the
  // plug-ins off (the page offers the recovery then).
  bool RecoveryOffered() const;
  // The administrator's way back from a damaged registry setting: the
  // records that still read from the set-aside copies become the registry,
  // every uploaded package file that no record names is installed again
  // from the file (each kept in "plugin-packages-kept" until then), and the
  // copies are dropped. The plug-ins run from the next start; the text
  // says so and names them. Safe to repeat after a crash at any step.
  Result<std::string> RecoverDamagedRegistry(const model::User* user);
  // The registry every generation resolves protocols in: the runtime's
  // live registry with the official packages kept beside the program
  // filling the ids it leaves free (merged once per published pair), or
  // those alone without a runtime; empty when they could not be read
  // either.
  std::shared_ptr<const protocol::Registry> ProtocolRegistry() const;

  // Administrators, and everyone while "systemPluginsVisibleToUsers" is on,
  // see the system plug-ins too.
  Result<std::vector<plugins::View>> ForUser(const model::User* user);
  Result<plugins::StateView> SetUserEnabled(const model::User* user, std::string_view plugin_id,
                                            bool enabled);
  Result<plugins::AdminStateView> SetPlatformAvailability(const model::User* user,
                                                          std::string_view plugin_id,
                                                          bool available);
  Status RequireForUser(std::string_view user_id, std::string_view plugin_id);
  Result<plugins::View> InstallForAdmin(const model::User* user, std::string_view package,
                                        std::string_view file_name);
  Status UninstallForAdmin(const model::User* user, std::string_view plugin_id);

 private:
  void Open();
  // While the registry cannot be read: the plug-ins the program carries,
  // alone (`kept` is what still reads of the registry); no runtime when
  // even they cannot be opened.
  void OpenShippedOnly(const std::vector<plugins::RegistryRecord>& kept);

  // What the off plug-ins were, for the notice: the ids that still read
  // from the set-aside copies and the names in the uploaded package files.
  std::vector<std::string> OffPluginNames() const;

  Deps deps_;
  std::optional<Error> err_;
  // Set while opening when set-aside copies keep the plug-ins off, and by
  // the recovery; guarded by notice_mu_.
  mutable std::mutex notice_mu_;
  std::string notice_;
  std::optional<Error> off_;
  bool recovery_offered_ = false;
  // One recovery at a time.
  std::mutex recover_mu_;
  std::shared_ptr<plugins::PluginRuntime> runtime_;
  // The last merge of the runtime's registry over the official one.
  mutable std::mutex merge_mu_;
  mutable std::shared_ptr<const protocol::Registry> merged_live_;
  mutable std::shared_ptr<const protocol::Registry> merged_official_;
  mutable std::shared_ptr<const protocol::Registry> merged_;
};

// A plug-in access refusal anywhere along the chain becomes 403
// "forbidden" with its message; any other error is returned as it is.
Error MapPluginAccessError(const Error& error);

// Fails "插件状态存储未初始化" without a store.
Result<std::unique_ptr<plugins::PluginRuntime>> NewPluginRuntimeWithReferences(
    const std::filesystem::path& data_dir, std::shared_ptr<plugins::Store> store,
    std::shared_ptr<plugins::ReferenceSource> references, const Clock& clock,
    plugins::ShippedPlaces places);

// The shipped plug-ins of the running program: the official package
// folder and the agent host beside its executable.
plugins::ShippedPlaces ProgramShippedPlaces();

// The model catalogues' look-up of a plug-in workflow (protocol,
// capability, workflow id) over the runtime's listing; empty without a
// runtime.
modelcatalog::WorkflowLookup PluginWorkflowLookup(std::shared_ptr<plugins::PluginRuntime> runtime);

}  // namespace zolvex::app
