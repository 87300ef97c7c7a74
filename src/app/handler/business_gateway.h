// Calls of outside agents that the business gateway admitted: the marker
// such a request carries (with its read-only flag), and the masking of the
// provider configuration for those callers. A gateway reader never sees a
// secret; a gateway writer gets the stored secrets kept where it sends the
// field back empty, except on a channel whose address origin, "apiFormat" or
// "protocol" it changes: such a channel never gets a stored secret back, so
// an agent cannot move a channel to its own host and collect the key.
//
// Pure functions over JSON values and request values; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "base/kernel/error.h"
#include "system/http/request.h"

namespace zolvex::handler {

struct ExternalBusinessPrincipal {
  bool read_only = false;
};

// Marks `request` as a gateway call.
void WithExternalBusinessPrincipal(http::Request& request, bool read_only);
// The marker, or nullopt for a request that did not come through the
// gateway.
std::optional<ExternalBusinessPrincipal> ExternalBusiness(const http::Request& request);

bool ExternalSecretField(std::string_view key);
// Every secret value emptied, at any depth.
boost::json::value RedactExternalConfig(const boost::json::value& config);
// "hasApiKey" / "hasSecretKey" on the masked channels whose stored
// counterpart holds a key.
void MarkExternalCredentialState(boost::json::value& masked, const boost::json::value& stored);
void StripExternalCredentialState(boost::json::value& value);
// Copies stored secrets back where the incoming value is missing, null or
// empty. Fails with the 400 "provider_config_unmatched_secret" AppError
// when a channel whose origin, format or protocol changed comes without
// its secret.
Status PreserveExternalConfigSecrets(boost::json::value& incoming,
                                     const boost::json::value& stored);

}  // namespace zolvex::handler
