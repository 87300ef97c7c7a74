// Resolution of a request's provider configuration: a reference to a system
// channel becomes the channel's real address, credentials, headers,
// protocol and provider model, after checking that the request may use
// that model of the channel. A direct configuration only has its address
// checked and its headers normalised.
//
// Reads through the repository; safe from any thread. Only the copy of the
// configuration it is given is changed.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/generation/types.h"
#include "providers/modelcatalog/catalogues/system_catalog.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"
#include "system/outbound/target_policy.h"

namespace zolvex::generation {

// A stored channel whose keys this workspace cannot open (its key file
// replaced or gone since the channel was saved); the text is the user's.
inline const Error kErrChannelKeyUnopened = Error::New(modelcatalog::kChannelKeyUnopened);

// The stored system channel of an id. A failure that reaches
// kErrChannelKeyUnopened is shown as it is; any other counts as a missing
// or disabled channel.
class ChannelLookup {
 public:
  virtual ~ChannelLookup() = default;
  virtual Result<model::ModelChannel> Find(std::string_view channel_id) const = 0;
};

struct ConfigResolution {
  bool local_mode = false;
  // Held by reference; null: no system channel resolves.
  const ChannelLookup* lookup = nullptr;
  // Checks the channel and direct addresses.
  const outbound::TargetPolicy* policy = nullptr;  // null: the default policy
};

Result<Config> ResolveProviderConfig(const repository::Repository& repo,
                                     const ConfigResolution& resolution, Config config);

// The requested model and provider model are each blank, the model key, or
// the channel's provider model.
bool TrustedSystemModelIdentity(std::string_view model_key, std::string_view requested_model,
                                std::string_view requested_provider_model,
                                std::string_view channel_provider_model);

}  // namespace zolvex::generation
