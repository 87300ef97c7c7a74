// The managed service's credential written into what is about to be sent:
// task payloads at admission, model-list requests of the channel settings
// and the custom relay's key. The connected account's credential wins; a
// workspace set up before the account connection may still keep the key as
// a local channel "zolvex", which serves when no connected credential
// exists. Having no credential at all is no error here.
//
// No state of its own; safe from any thread (the account guards itself).
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/generation/managed/managed_account.h"
#include "providers/generation/protocols/channel_models_request.h"
#include "system/outbound/header_rules.h"

namespace zolvex::generation {

// The bytes of the local provider configuration.
using LocalConfigBytes = std::function<zolvex::Result<std::string>()>;

struct ZolvexCredential {
  std::string api_key;
  std::string base_url;
  std::string account_id;
  std::string token_id;
};

// Either input may be null. A resolve failure is an AppError (400
// "invalid_argument" unless it is one already).
zolvex::Result<ZolvexCredential> LookupZolvexCredential(const ManagedAccount* account,
                                                        const LocalConfigBytes& config);
bool HasLegacyZolvexKey(std::string_view channel_id, std::string_view base_url,
                        const ManagedAccount* account, const LocalConfigBytes& config);

// Replaces the "config" of a managed task payload with one that carries the
// current managed key, base address and account and token ids.
Status ResolveManagedZolvexSecrets(boost::json::object* payload, const ManagedAccount* account,
                                   const LocalConfigBytes& config);

// Fills a model-list request of the managed channel with the managed key.
Status ResolveChannelModelsRequest(ChannelModelsRequest* request, const ManagedAccount* account,
                                   const LocalConfigBytes& config);

// The caller's key when given; else the managed key when the target is on
// the managed credential's origin; else the caller's blank key.
zolvex::Result<std::string> ResolveCustomRelayKey(std::string_view target, std::string_view api_key,
                                                  const ManagedAccount* account,
                                                  const LocalConfigBytes& config);

// Same http(s) scheme and host with port, ignoring case; false when either
// does not parse or carries user information.
bool SameCredentialOrigin(std::string_view a, std::string_view b);
// null/absent "", a string itself, other scalars their JSON text.
std::string StringAnyValue(const boost::json::value* value);

}  // namespace zolvex::generation
