/*
 * Wraps a configuration store so that a save also updates the database rows of the logical models.
 * The incoming text is turned into its effective form, validated, and applied to the rows inside a
 * transaction whose last step is the store's own save; the change hook runs after that transaction
 * succeeds. Reads pass straight through. A separate function applies an already stored
 * configuration to the rows without saving anything.
 */
#include "app/bootstrap/routed_provider_config.h"

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/kernel/json.h"
#include "providers/modelcatalog/routing/configured_models.h"
#include "providers/workspace/effective_config.h"

namespace zolvex::bootstrap {
namespace {

namespace bj = boost::json;

// The effective form of a configuration about to be saved: the object
// itself, or the "config" of a versioned document, with the built-in
// presets merged in. None when the text is no configuration; the store's
// save then gives its own refusal.
std::optional<bj::object> IncomingEffective(std::string_view text) {
  auto parsed = ParseJsonObject(text);
  if (!parsed) return std::nullopt;
  bj::object config = std::move(*parsed);
  // The key's presence alone marks a versioned document; one whose "config" is absent or no object
  // yields none.
  if (config.contains("schemaVersion")) {
    const bj::value* inner = config.if_contains("config");
    if (inner == nullptr || !inner->is_object()) return std::nullopt;
    // inner points into config, so the nested object is copied out before config is overwritten.
    bj::object copy = inner->get_object();
    config = std::move(copy);
  }
  auto merged = workspace::MergeBuiltinProviderPresets(config);
  if (!merged) return std::nullopt;
  return std::move(*merged);
}

class Routed final : public handler::VersionedProviderConfig {
 public:
  Routed(std::shared_ptr<handler::VersionedProviderConfig> store, repository::Repository repo,
         std::function<void()> changed)
      : store_(std::move(store)), repo_(std::move(repo)), changed_(std::move(changed)) {}

  Result<std::string> ReadLocalModelConfig() override { return store_->ReadLocalModelConfig(); }
  Result<handler::EffectiveModelConfig> LoadEffectiveModelConfig() override {
    return store_->LoadEffectiveModelConfig();
  }
  Status SaveLocalModelConfig(std::string_view config) override {
    // Without an expected revision Save leaves its result at 0, which is no real revision, so it
    // is dropped here.
    ZX_ASSIGN_OR_RETURN(int64_t revision, Save(config, std::nullopt));
    (void)revision;
    return Ok();
  }
  Result<int64_t> SaveLocalModelConfigRevision(std::string_view config,
                                               int64_t expected_revision) override {
    return Save(config, expected_revision);
  }

 private:
  // Both kinds of save meet here; `expected` decides which of the store's methods runs. The store
  // receives the text as it was sent, never the merged form, so the presets added for validation
  // are not passed on to it.
  Result<int64_t> Save(std::string_view text, std::optional<int64_t> expected) {
    const std::optional<bj::object> effective = IncomingEffective(text);
    // Validation precedes the transaction, so a bad list costs no write. Text that gave no
    // effective form skips this and the row update, and goes to the store alone.
    if (effective) ZX_RETURN_IF_ERROR(modelcatalog::ValidateConfiguredLogicalModels(*effective));
    int64_t revision = 0;
    Status saved = repo_.Transaction([&](const repository::Repository& tx) -> Status {
      // Rows first, file last: when the store refuses, the lambda returns its error and the
      // transaction undoes the rows. In the other order, a failed row update would leave a file
      // already written.
      if (effective) ZX_RETURN_IF_ERROR(modelcatalog::ApplyConfiguredLogicalModels(tx, *effective));
      if (expected) {
        ZX_ASSIGN_OR_RETURN(revision, store_->SaveLocalModelConfigRevision(text, *expected));
        return Ok();
      }
      return store_->SaveLocalModelConfig(text);
    });
    if (!saved) return Fail(saved.error());
    // Reached only after success, so a refused save keeps the cached routes. The hook may be
    // empty.
    if (changed_) changed_();
    return revision;
  }

  std::shared_ptr<handler::VersionedProviderConfig> store_;
  repository::Repository repo_;
  std::function<void()> changed_;
};

}  // namespace

std::shared_ptr<handler::VersionedProviderConfig> RoutedProviderConfig(
    std::shared_ptr<handler::VersionedProviderConfig> store, repository::Repository repo,
    std::function<void()> routes_changed) {
  return std::make_shared<Routed>(std::move(store), std::move(repo), std::move(routes_changed));
}

void SyncConfiguredLogicalModels(const workspace::ProviderConfig& store,
                                 const repository::Repository& repo, const Logger& log) {
  // The loaded configuration is used as it comes, without IncomingEffective. Either failure ends
  // in a warning, since the caller gets no status to act on.
  auto loaded = store.LoadEffectiveModelConfig();
  if (!loaded) {
    log.Warn("逻辑模型未能同步：读取模型配置失败：" + loaded.error().Text());
    return;
  }
  if (Status applied = modelcatalog::ApplyConfiguredLogicalModels(repo, loaded->effective.config);
      !applied) {
    log.Warn("逻辑模型未能同步：" + applied.error().Text());
  }
}

}  // namespace zolvex::bootstrap
