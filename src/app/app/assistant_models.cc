// The assistant's models of this workspace: the data folder's model
// configuration, the managed account's credential and the protocols of the
// plug-in runtime.
#include "agents/assistant/assistant_models.h"

#include "app/app/service.h"

namespace zolvex::app {

void Service::BuildAssistantModels() {
  assistant::AssistantModels::Deps deps;
  deps.data_dir = options_.data_dir;
  deps.managed_credential =
      [this]() -> zolvex::Result<std::optional<modelcatalog::AssistantCredential>> {
    ZX_ASSIGN_OR_RETURN(std::optional<ManagedCredential> held, LookupZolvexCredential());
    if (!held) return std::optional<modelcatalog::AssistantCredential>();
    return std::optional<modelcatalog::AssistantCredential>(
        modelcatalog::AssistantCredential{held->api_key, held->base_url});
  };
  deps.protocols = [this] { return ProtocolRegistry(); };
  assistant_models_ = std::make_unique<assistant::AssistantModels>(std::move(deps));
}

}  // namespace zolvex::app
