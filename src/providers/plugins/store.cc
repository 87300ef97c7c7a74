#include "providers/plugins/store.h"

#include "store/repository/catalogue/plugin_state_store.h"
#include "store/repository/catalogue/settings_store.h"

namespace zolvex::plugins {

Status RepositoryStore::CommitPluginRegistry(const RegistryCommit& commit) {
  const std::string document = EncodeRegistryJSON(commit.records);
  return repository::CommitPluginRegistry(repo_, kRegistrySettingKey, document,
                                          commit.platform ? &*commit.platform : nullptr,
                                          commit.delete_plugin_id);
}

Status RepositoryStore::DeletePluginStates(std::string_view plugin_id) {
  return repository::DeletePluginStates(repo_, plugin_id);
}

Result<std::map<std::string, int64_t>> RepositoryStore::EnabledPluginUserCounts() {
  return repository::EnabledPluginUserCounts(repo_);
}

Result<std::optional<std::vector<RegistryRecord>>> RepositoryStore::LoadPluginRegistry() {
  ZX_ASSIGN_OR_RETURN(auto setting, repository::LookupSystemSetting(repo_, kRegistrySettingKey));
  if (!setting) return std::optional<std::vector<RegistryRecord>>{};
  ZX_ASSIGN_OR_RETURN(auto records, DecodeRegistryJSON(setting->value_json));
  return std::optional<std::vector<RegistryRecord>>(std::move(records));
}

Result<std::optional<model::PluginPlatformState>> RepositoryStore::PluginPlatformState(
    std::string_view plugin_id) {
  return repository::PluginPlatformState(repo_, plugin_id);
}

Status RepositoryStore::SavePluginPlatformState(const model::PluginPlatformState& state) {
  model::PluginPlatformState copy = state;
  return repository::SavePluginPlatformState(repo_, copy);
}

Status RepositoryStore::SaveUserPluginState(const model::UserPluginState& state) {
  model::UserPluginState copy = state;
  return repository::SaveUserPluginState(repo_, copy);
}

Result<std::optional<model::UserPluginState>> RepositoryStore::UserPluginState(
    std::string_view user_id, std::string_view plugin_id) {
  return repository::UserPluginState(repo_, user_id, plugin_id);
}

Result<std::optional<Error>> SetAsideDamagedPluginRegistry(const repository::Repository& repo,
                                                           TimePoint now) {
  ZX_ASSIGN_OR_RETURN(auto setting, repository::LookupSystemSetting(repo, kRegistrySettingKey));
  if (!setting) return std::optional<Error>{};
  auto decoded = DecodeRegistryJSON(setting->value_json);
  if (decoded) return std::optional<Error>{};
  model::SystemSetting aside;
  aside.key = std::string(kDamagedRegistrySettingKey);
  aside.value_json = std::move(setting->value_json);
  aside.updated_by = setting->updated_by;
  aside.created_at = now;
  aside.updated_at = now;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const repository::Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(repository::DeleteSystemSetting(tx, kDamagedRegistrySettingKey));
    ZX_RETURN_IF_ERROR(repository::SaveSystemSetting(tx, aside));
    return repository::DeleteSystemSetting(tx, kRegistrySettingKey);
  }));
  return std::optional<Error>(decoded.error());
}

}  // namespace zolvex::plugins
