// The authentication drivers that provider plug-ins name in their manifests,
// applied to each outgoing declared request with the channel's credentials,
// and the three request signers they can ask for: AWS Signature Version 4,
// Tencent Cloud TC3-HMAC-SHA256, Volcengine's V4 signature and a JWT HS256
// bearer token. The signers read the time from the injected Clock, once per
// call. No credential reaches an error text.
//
// No shared state; the request is changed in place and must not be in
// flight.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "providers/generation/transport/request.h"
#include "providers/generation/types.h"
#include "providers/protocol/types.h"

namespace zolvex::protocol {
class Adapter;
}

namespace zolvex::generation {

// The authentication `adapter` declares for fetching its media (a
// protocol::MediaAuthAdapter); nullopt when it declares none or is null.
std::optional<protocol::ManifestAuth> DeclaredMediaAuth(const protocol::Adapter* adapter);

// The driver the manifest names, matched trimmed and lower-cased; an empty
// one applies the channel's built-in authentication (ApplyAuth). On a
// request that fetches a finished video, every named driver first records
// the credential values in the request's context for the transport to
// strip off-origin.
Status ApplyProtocolAuth(ProviderRequest& request, const Config& config,
                         const protocol::ManifestAuth& auth, const Clock& clock);

// "secret", "secret_key" or "secretkey" (any case, trimmed) select the
// secret key; anything else the API key. Trimmed.
std::string ProtocolCredentialField(std::string_view field, const Config& config);
// The body the request will send (an in-memory body: never consumed).
std::string_view ProtocolRequestPayload(const outbound::HttpRequest& request);
Status SignProtocolAWSV4(outbound::HttpRequest& request, std::string_view access_key_id,
                         std::string_view secret_access_key, const protocol::ManifestAuth& auth,
                         const Clock& clock);
Status SignProtocolTC3(outbound::HttpRequest& request, std::string_view secret_id,
                       std::string_view secret_key, const protocol::ManifestAuth& auth,
                       const Clock& clock);
Status SignProtocolJWTHS256(outbound::HttpRequest& request, std::string_view access_key,
                            std::string_view secret_key, const protocol::ManifestAuth& auth,
                            const Clock& clock);
Status SignVolcengineV4(outbound::HttpRequest& request, std::string_view access_key_id,
                        std::string_view secret_access_key, std::string_view service,
                        std::string_view region, const Clock& clock);

// Pairs encoded with "%20" for blanks, sorted by name and then value: the
// canonical query of the AWS and Volcengine signatures.
std::string AWSV4CanonicalQuery(std::string_view raw_query);

}  // namespace zolvex::generation
