/*
 * Adapts the workspace's provider config store to the interface the handlers use, passing calls
 * through and reshaping results where the two differ.
 */
#include <utility>

#include "app/handler/ports.h"

namespace zolvex::handler {
namespace {

class StoredConfig final : public VersionedProviderConfig {
 public:
  explicit StoredConfig(workspace::ProviderConfig store) : store_(std::move(store)) {}

  Result<std::string> ReadLocalModelConfig() override { return store_.ReadLocalModelConfig(); }
  Status SaveLocalModelConfig(std::string_view config) override {
    return store_.SaveLocalModelConfig(config);
  }
  Result<EffectiveModelConfig> LoadEffectiveModelConfig() override {
    // A failed load returns from here with its error; after that `loaded` is a local whose parts
    // can be moved out.
    ZX_ASSIGN_OR_RETURN(workspace::LoadedModelConfig loaded, store_.LoadEffectiveModelConfig());
    return EffectiveModelConfig{std::move(loaded.effective.config), loaded.effective.revision,
                                std::move(loaded.health)};
  }
  Result<int64_t> SaveLocalModelConfigRevision(std::string_view config,
                                               int64_t expected_revision) override {
    workspace::SaveOutcome saved = store_.SaveLocalModelConfigRevision(config, expected_revision);
    // The error is dereferenced only once ok() has said no; on success the caller gets the saved
    // revision.
    if (!saved.ok()) return Fail(std::move(*saved.error));
    return saved.revision;
  }

 private:
  workspace::ProviderConfig store_;
};

}  // namespace

// Takes the store by value and moves it in, so the shared object owns it.
std::shared_ptr<VersionedProviderConfig> StoredProviderConfig(workspace::ProviderConfig store) {
  return std::make_shared<StoredConfig>(std::move(store));
}

}  // namespace zolvex::handler
