/*
 * Keeps the plug-in registry as one JSON document in a system setting and hands platform and user
 * states on to the repository functions. When the document does not decode,
 * SetAsideDamagedPluginRegistry moves it to a numbered key, SalvageRegistryRecords reads what is
 * still good in such a value, and ResolveDamagedPluginRegistry writes the recovered list and drops
 * the copies. The numbering has to stay without gaps, because the copies are found by counting up
 * from 1.
 */
#include "providers/plugins/store.h"

#include "base/kernel/json.h"
#include "store/repository/catalogue/plugin_state_store.h"
#include "store/repository/catalogue/settings_store.h"

namespace zolvex::plugins {

Status RepositoryStore::CommitPluginRegistry(const RegistryCommit& commit) {
  const std::string document = EncodeRegistryJSON(commit.records);
  // The platform state goes as a pointer into the commit, null when there is none to write.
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
  // The repository function is given a copy, so the caller's state keeps its values.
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

namespace {

// Set-aside copies beyond this many are not looked for.
constexpr int kMaxDamagedCopies = 1000;

}  // namespace

std::string DamagedRegistryCopyKey(int n) {
  std::string key(kDamagedRegistrySettingKey);
  // Zero and negative numbers give the bare key too, the same as 1.
  return n <= 1 ? key : key + "_" + std::to_string(n);
}

Result<std::vector<model::SystemSetting>> DamagedPluginRegistryCopies(
    const repository::Repository& repo) {
  std::vector<model::SystemSetting> copies;
  for (int n = 1; n <= kMaxDamagedCopies; ++n) {
    ZX_ASSIGN_OR_RETURN(auto setting,
                        repository::LookupSystemSetting(repo, DamagedRegistryCopyKey(n)));
    // The first missing number ends the search. A copy stored behind a gap would not be found, so
    // copies are removed together and not singly.
    if (!setting) break;
    copies.push_back(std::move(*setting));
  }
  return copies;
}

std::vector<RegistryRecord> SalvageRegistryRecords(std::string_view value_json) {
  std::vector<RegistryRecord> out;
  // The bound is wider than the registry's own limit, so a list that was set aside for its size
  // can still be salvaged up to four times that limit.
  if (value_json.size() > 4 * kRegistryMaxBytes) return out;
  auto parsed = ParseJson(value_json);
  if (!parsed || !parsed->is_array()) return out;
  for (const boost::json::value& member : parsed->as_array()) {
    // Each member is decoded as a list of its own, so a bad one fails alone. A list of one good
    // record, {"id":3} and "x" takes three decodings and yields one record.
    auto one = DecodeRegistryJSON("[" + WriteJson(member) + "]");
    if (one && one->size() == 1) out.push_back(std::move(one->front()));
  }
  return out;
}

Result<std::optional<Error>> SetAsideDamagedPluginRegistry(const repository::Repository& repo,
                                                           TimePoint now) {
  ZX_ASSIGN_OR_RETURN(auto setting, repository::LookupSystemSetting(repo, kRegistrySettingKey));
  if (!setting) return std::optional<Error>{};
  // The error kept here is the function's answer, so the decoding must come before the value is
  // moved out below.
  auto decoded = DecodeRegistryJSON(setting->value_json);
  if (decoded) return std::optional<Error>{};
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(std::vector<model::SystemSetting> copies, DamagedPluginRegistryCopies(tx));
    // The next copy would get number 1001, which the search never reaches. Refusing leaves the
    // registry setting where it is.
    if (copies.size() >= static_cast<size_t>(kMaxDamagedCopies)) {
      return Fail("插件设置的损坏副本过多，请先恢复插件");
    }
    model::SystemSetting aside;
    // With two copies present the new one gets number 3.
    aside.key = DamagedRegistryCopyKey(static_cast<int>(copies.size()) + 1);
    aside.value_json = std::move(setting->value_json);
    aside.updated_by = setting->updated_by;
    aside.created_at = now;
    aside.updated_at = now;
    ZX_RETURN_IF_ERROR(repository::SaveSystemSetting(tx, aside));
    // Saving the copy and deleting the original share the transaction, so the text cannot be lost
    // between the two steps.
    return repository::DeleteSystemSetting(tx, kRegistrySettingKey);
  }));
  return std::optional<Error>(decoded.error());
}

Status ResolveDamagedPluginRegistry(const repository::Repository& repo,
                                    const std::vector<RegistryRecord>& records, TimePoint now) {
  return repo.Transaction([&](const repository::Repository& tx) -> Status {
    // An empty list neither writes nor deletes the registry setting; the copies are dropped all
    // the same.
    if (!records.empty()) {
      model::SystemSetting registry;
      registry.key = std::string(kRegistrySettingKey);
      registry.value_json = EncodeRegistryJSON(records);
      registry.created_at = now;
      registry.updated_at = now;
      ZX_RETURN_IF_ERROR(repository::SaveSystemSetting(tx, registry));
    }
    ZX_ASSIGN_OR_RETURN(std::vector<model::SystemSetting> copies, DamagedPluginRegistryCopies(tx));
    // A failed deletion returns its error from the transaction, so the new registry is not kept
    // without the copies being gone.
    for (const model::SystemSetting& copy : copies) {
      ZX_RETURN_IF_ERROR(repository::DeleteSystemSetting(tx, copy.key));
    }
    return Ok();
  });
}

}  // namespace zolvex::plugins
