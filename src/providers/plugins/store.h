// Store is everything the plug-in runtime and the plug-in service persist:
// the registry of installed plug-ins (the "plugin_registry" setting), each
// plug-in's platform availability and each user's switch. RepositoryStore
// is its one implementation, over the workspace repository; it adds the
// registry's JSON coding and nothing else, and opens no SQL of its own.
//
// A commit is all or nothing: the setting, the deleted states and the
// platform state change in one transaction.
//
// Threading contract: the store keeps no state and takes no lock; any
// thread may call it. Callers serialise registry commits themselves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/plugins/registry_record.h"
#include "store/model/catalogue_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::plugins {

inline constexpr std::string_view kRegistrySettingKey = "plugin_registry";
// Where a registry setting that cannot be read is kept once it is moved out
// of the runtime's way.
inline constexpr std::string_view kDamagedRegistrySettingKey = "plugin_registry_damaged";

// One atomic change of the persisted plug-in state.
struct RegistryCommit {
  std::vector<RegistryRecord> records;
  std::optional<model::PluginPlatformState> platform;
  std::string delete_plugin_id;  // empty for none
};

class Store {
 public:
  virtual ~Store() = default;
  virtual Status CommitPluginRegistry(const RegistryCommit& commit) = 0;
  virtual Status DeletePluginStates(std::string_view plugin_id) = 0;
  virtual Result<std::map<std::string, int64_t>> EnabledPluginUserCounts() = 0;
  // The stored records, or nullopt when the setting does not exist. A
  // setting that does not decode is an error, never "missing".
  virtual Result<std::optional<std::vector<RegistryRecord>>> LoadPluginRegistry() = 0;
  virtual Result<std::optional<model::PluginPlatformState>> PluginPlatformState(
      std::string_view plugin_id) = 0;
  virtual Status SavePluginPlatformState(const model::PluginPlatformState& state) = 0;
  virtual Status SaveUserPluginState(const model::UserPluginState& state) = 0;
  virtual Result<std::optional<model::UserPluginState>> UserPluginState(
      std::string_view user_id, std::string_view plugin_id) = 0;
};

class RepositoryStore final : public Store {
 public:
  explicit RepositoryStore(repository::Repository repo) : repo_(std::move(repo)) {}

  Status CommitPluginRegistry(const RegistryCommit& commit) override;
  Status DeletePluginStates(std::string_view plugin_id) override;
  Result<std::map<std::string, int64_t>> EnabledPluginUserCounts() override;
  Result<std::optional<std::vector<RegistryRecord>>> LoadPluginRegistry() override;
  Result<std::optional<model::PluginPlatformState>> PluginPlatformState(
      std::string_view plugin_id) override;
  Status SavePluginPlatformState(const model::PluginPlatformState& state) override;
  Status SaveUserPluginState(const model::UserPluginState& state) override;
  Result<std::optional<model::UserPluginState>> UserPluginState(
      std::string_view user_id, std::string_view plugin_id) override;

 private:
  repository::Repository repo_;
};

// A registry setting that does not decode (not JSON, not a list of records,
// over the size limit) would stop every start of the workspace. This moves
// it, in one transaction, to the next free set-aside key (every earlier
// damaged copy is kept) and answers the decoding error. While any copy is
// set aside the workspace runs without plug-ins, so that nothing the user
// installed is swept for want of its record, until the administrator's
// recovery rebuilds the registry. A missing or readable setting is left
// alone and answers nullopt; a database error is returned.
Result<std::optional<Error>> SetAsideDamagedPluginRegistry(const repository::Repository& repo,
                                                           TimePoint now);

// The key of the n-th set-aside copy (from 1): kDamagedRegistrySettingKey,
// then "plugin_registry_damaged_2", "plugin_registry_damaged_3", ...
std::string DamagedRegistryCopyKey(int n);
// Every set-aside copy, oldest first.
Result<std::vector<model::SystemSetting>> DamagedPluginRegistryCopies(
    const repository::Repository& repo);
// The records of a damaged value that still decode one by one: the good
// members of a list whose other members are damaged. None for a value that
// is not a JSON list.
std::vector<RegistryRecord> SalvageRegistryRecords(std::string_view value_json);
// In one transaction: writes `records` as the registry when there are any,
// and drops every set-aside copy.
Status ResolveDamagedPluginRegistry(const repository::Repository& repo,
                                    const std::vector<RegistryRecord>& records, TimePoint now);

}  // namespace zolvex::plugins
