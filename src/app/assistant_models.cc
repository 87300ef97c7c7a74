/*
 * Answers, from the local model configuration, which text provider and which generation model the
 * assistant uses. Both resolutions call `AssistantConfig` anew, which decodes the stored document
 * into a snapshot, and then leave the choice to `modelcatalog`. The provider path also fills in
 * the managed channel's blank name and supplies a lookup for the managed account's key; the
 * generation path uses the protocol registry instead. A document that cannot be read or decoded
 * ends either path with the not-configured error.
 */
#include "app/assistant_models.h"

#include <boost/json.hpp>
#include <string>
#include <utility>

#include "app/service.h"
#include "generation/managed.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "workspace/provider_config.h"

namespace zolvex::app {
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

zolvex::Result<modelcatalog::AssistantConfigSnapshot> Service::AssistantConfig() const {
  ZX_ASSIGN_OR_RETURN(workspace::ProviderConfig store,
                      workspace::ProviderConfig::New(options_.data_dir.string()));
  auto loaded = store.LoadEffectiveModelConfig();
  // The cause is left out on purpose: its text may quote the document,
  // and this error reaches the page and the log.
  if (!loaded) return Fail(NotConfigured("本地模型配置不可读").ToError());
  auto snapshot = modelcatalog::DecodeAssistantConfigDocument(
      boost::json::value(std::move(loaded->effective.config)));
  if (!snapshot) return Fail(NotConfigured("本地模型配置无法解析").ToError());
  // The revision comes from the store, not from the decoded document, and travels on into
  // `GenerationModelChoice`.
  snapshot->revision = loaded->effective.revision;
  return snapshot;
}

modelcatalog::AssistantCredentialLookup ManagedCredentialLookup(Service* service) {
  return [service](std::string_view channel_id, std::string_view credential_ref,
                   std::string_view base_url) -> std::optional<modelcatalog::AssistantCredential> {
    if (!generation::IsManagedChannel(channel_id, credential_ref, base_url)) return std::nullopt;
    auto credential = service->LookupZolvexCredential();
    // A failed lookup, an absent credential and a blank key all count as no credential, so the
    // resolver sees no error from here.
    if (!credential || !*credential || Trim((*credential)->api_key).empty()) return std::nullopt;
    return modelcatalog::AssistantCredential{(*credential)->api_key, (*credential)->base_url};
  };
}

zolvex::Result<modelcatalog::Provider> Service::ResolveAssistantProvider() {
  ZX_ASSIGN_OR_RETURN(modelcatalog::AssistantConfigSnapshot snapshot, AssistantConfig());
  NameManagedChannels(snapshot);
  return modelcatalog::ResolveAssistantProvider(ManagedCredentialLookup(this), snapshot);
}

zolvex::Result<GenerationModelChoice> Service::ResolveAssistantGenerationModel(
    std::string_view kind, std::string_view requested) {
  ZX_ASSIGN_OR_RETURN(modelcatalog::AssistantConfigSnapshot snapshot, AssistantConfig());
  // Held in a local so that the raw pointer passed below stays valid during the call.
  auto registry = ProtocolRegistry();
  modelcatalog::AssistantGenerationModel found =
      modelcatalog::ResolveAssistantGenerationModel(kind, requested, snapshot, registry.get());
  // A conflict is not an error here; callers must check the flag.
  return GenerationModelChoice{std::move(found.model), std::move(found.key), snapshot.revision,
                               found.conflict};
}

}  // namespace zolvex::app
