/*
 * Adapts repository reads to two platform interfaces: each call binds the held repository to the
 * caller's context, runs one lookup and returns a platform value or the read's error. The classes
 * stay in the unnamed namespace, so callers reach them only as shared pointers to const interfaces
 * from the two factories at the end.
 */
#include "store/platformstore/repository_ports.h"

#include "store/repository/catalogue/plugin_state_store.h"
#include "store/repository/catalogue/settings_store.h"

namespace zolvex::platformstore {
namespace {

class ConfigHost final : public platform::Host {
 public:
  explicit ConfigHost(HostConfig config) : config_(std::move(config)) {}

  Result<int> ChannelConcurrencyLimit(const Context& ctx,
                                      std::string_view channel_id) const override {
    // Checked before any query, so a default HostConfig gives 0 even for an unknown id, which with
    // a valid repository is an error.
    if (!config_.repo.valid()) return 0;
    ZX_ASSIGN_OR_RETURN(model::ModelChannel channel,
                        repository::SystemChannel(config_.repo.WithContext(ctx), channel_id));
    return channel.concurrency_limit;
  }

 private:
  HostConfig config_;
};

class RepositorySettingsReader final : public platform::SettingsReader {
 public:
  explicit RepositorySettingsReader(repository::Repository repo) : repo_(std::move(repo)) {}

  Result<std::optional<platform::StoredSetting>> SystemSetting(
      const Context& ctx, std::string_view key) const override {
    ZX_ASSIGN_OR_RETURN(std::optional<model::SystemSetting> row,
                        repository::LookupSystemSetting(repo_.WithContext(ctx), key));
    // An absent row is a success holding nullopt; a failed read has already returned above, so
    // callers can tell them apart.
    if (!row) return std::optional<platform::StoredSetting>();
    return std::optional<platform::StoredSetting>(
        platform::StoredSetting{row->value_json, row->updated_by, row->updated_at});
  }

 private:
  repository::Repository repo_;
};

}  // namespace

std::shared_ptr<const platform::Host> NewConfigHost(HostConfig config) {
  return std::make_shared<ConfigHost>(std::move(config));
}

std::shared_ptr<const platform::SettingsReader> NewRepositorySettingsReader(
    repository::Repository repo) {
  return std::make_shared<RepositorySettingsReader>(std::move(repo));
}

}  // namespace zolvex::platformstore
