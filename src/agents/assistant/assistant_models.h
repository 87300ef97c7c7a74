// The assistant's view of the local model configuration of a data folder:
// the snapshot it reads afresh on every call, the text provider the agent
// host talks to, the generation model it proposes for a kind and the model
// a media review runs on. The managed channel takes the managed account's
// key and address while the account holds one.
//
// Keys stay in memory: nothing here logs. AssistantModels holds only its
// ports and is safe from any thread when they are.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/error.h"
#include "providers/modelcatalog/admission/assistant_model.h"

namespace zolvex::protocol {
class Registry;
}

namespace zolvex::assistant {

// The managed service's channel ("zolvex") gets the product's name when its
// own is blank; every other name stays.
void NameManagedChannels(modelcatalog::AssistantConfigSnapshot& snapshot);

// The generation model the assistant proposes for one kind: the model's
// display name and key (empty when none fits), the revision of the local
// model configuration it was read from, and whether the request named a
// model of another kind.
struct GenerationModelChoice {
  std::string display;
  std::string model_key;
  int64_t revision = 0;
  bool kind_mismatch = false;
};

class AssistantModels {
 public:
  struct Deps {
    // Where the local model configuration is kept.
    std::filesystem::path data_dir;
    // The managed account's key and address; none while it holds no key,
    // an error when it holds one that cannot be opened. Unset, the managed
    // channel keeps the key its own configuration holds.
    std::function<Result<std::optional<modelcatalog::AssistantCredential>>()> managed_credential;
    // The registry generation resolves protocols in, which gives a profile
    // that declares only a protocol its kind; may be unset or answer null.
    std::function<std::shared_ptr<const protocol::Registry>()> protocols;
  };
  explicit AssistantModels(Deps deps) : deps_(std::move(deps)) {}

  // The snapshot of the effective configuration; "model_not_configured"
  // when it cannot be read or decoded (the cause left out: its text may
  // quote the document).
  Result<modelcatalog::AssistantConfigSnapshot> AssistantConfig() const;
  // The assistant's text provider.
  Result<modelcatalog::Provider> ResolveAssistantProvider() const;
  // The generation model of `kind`, or the requested one when it is of
  // that kind.
  Result<GenerationModelChoice> ResolveAssistantGenerationModel(std::string_view kind,
                                                                std::string_view requested) const;
  // The provider of media review, or why none can be used (the provider is
  // then empty).
  std::pair<modelcatalog::Provider, std::string> MediaReviewProvider(
      const modelcatalog::AssistantConfigSnapshot& snapshot) const;
  // The credential lookup of the assistant's models: the managed account's
  // key and address for the managed channel, nothing for any other.
  modelcatalog::AssistantCredentialLookup CredentialLookup() const;

 private:
  Deps deps_;
};

}  // namespace zolvex::assistant
