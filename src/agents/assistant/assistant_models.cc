/*
 * Loads the model configuration of a data folder into a snapshot and hands it to the modelcatalog
 * resolvers, which choose the text provider, the generation model or the media review provider. A
 * configuration that cannot be loaded or decoded becomes a "not configured" error with a fixed
 * text. Both provider resolvers also get CredentialLookup, through which the managed account's key
 * reaches them; the generation model is resolved without it.
 */
#include "agents/assistant/assistant_models.h"

#include <boost/json.hpp>
#include <string>
#include <utility>

#include "base/kernel/text.h"
#include "providers/generation/managed.h"
#include "providers/protocol/registry.h"
#include "providers/workspace/provider_config.h"

namespace zolvex::assistant {
namespace {

constexpr char kManagedChannelName[] = "Zolvex";

modelcatalog::UnavailableError NotConfigured(std::string message) {
  return {modelcatalog::kAssistantModelNotConfigured, std::move(message)};
}

}  // namespace

void NameManagedChannels(modelcatalog::AssistantConfigSnapshot& snapshot) {
  for (auto& channel : snapshot.channels) {
    if (channel.id == "zolvex" && Trim(channel.name).empty()) channel.name = kManagedChannelName;
  }
}

Result<modelcatalog::AssistantConfigSnapshot> AssistantModels::AssistantConfig() const {
  ZX_ASSIGN_OR_RETURN(workspace::ProviderConfig store,
                      workspace::ProviderConfig::New(deps_.data_dir.string()));
  auto loaded = store.LoadEffectiveModelConfig();
  // The cause is left out on purpose: its text may quote the document,
  // and this error reaches the page and the log.
  if (!loaded) return Fail(NotConfigured("本地模型配置不可读").ToError());
  auto snapshot = modelcatalog::DecodeAssistantConfigDocument(
      boost::json::value(std::move(loaded->effective.config)));
  if (!snapshot) return Fail(NotConfigured("本地模型配置无法解析").ToError());
  // The decoder gets only the document, so the revision held beside it is carried over here.
  snapshot->revision = loaded->effective.revision;
  return snapshot;
}

modelcatalog::AssistantCredentialLookup AssistantModels::CredentialLookup() const {
  // Captures a copy of the callback and not `this`, so the lookup may outlive the AssistantModels
  // that made it.
  return [credential = deps_.managed_credential](
             std::string_view channel_id, std::string_view credential_ref,
             std::string_view base_url) -> std::optional<modelcatalog::AssistantCredential> {
    if (!credential || !generation::IsManagedChannel(channel_id, credential_ref, base_url)) {
      return std::nullopt;
    }
    auto held = credential();
    // An error, no credential and a blank key all end as nullopt; the error's cause is not passed
    // on.
    if (!held || !*held || Trim((*held)->api_key).empty()) return std::nullopt;
    return **held;
  };
}

Result<modelcatalog::Provider> AssistantModels::ResolveAssistantProvider() const {
  ZX_ASSIGN_OR_RETURN(modelcatalog::AssistantConfigSnapshot snapshot, AssistantConfig());
  // Must come before resolving, so that the provider can carry the filled-in name.
  NameManagedChannels(snapshot);
  return modelcatalog::ResolveAssistantProvider(CredentialLookup(), snapshot);
}

Result<GenerationModelChoice> AssistantModels::ResolveAssistantGenerationModel(
    std::string_view kind, std::string_view requested) const {
  ZX_ASSIGN_OR_RETURN(modelcatalog::AssistantConfigSnapshot snapshot, AssistantConfig());
  // The resolver gets a bare pointer, so this shared_ptr has to hold the registry until the call
  // returns.
  std::shared_ptr<const protocol::Registry> registry =
      deps_.protocols ? deps_.protocols() : nullptr;
  modelcatalog::AssistantGenerationModel found =
      modelcatalog::ResolveAssistantGenerationModel(kind, requested, snapshot, registry.get());
  return GenerationModelChoice{std::move(found.model), std::move(found.key), snapshot.revision,
                               found.conflict};
}

std::pair<modelcatalog::Provider, std::string> AssistantModels::MediaReviewProvider(
    const modelcatalog::AssistantConfigSnapshot& snapshot) const {
  // Uses the caller's snapshot as it stands: nothing is loaded and blank managed names are not
  // filled in.
  return modelcatalog::ResolveMediaReviewProvider(CredentialLookup(), snapshot);
}

}  // namespace zolvex::assistant
