// Signed public links: an address under the public base address
// (ZADAVU_PUBLIC_BASE_URL, read on every call) through which an outside
// service can fetch one local resource until a given time:
//   <base path>/api/public/resources/<id>/file/<id><ext>?expires=<unix s>&signature=<sig>
// The signature is the asset package's (HMAC-SHA256 under the link key);
// the key never leaves the process. Links are secrets: never log them.
//
// Stateless apart from the key source and the environment; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "library/asset/public_signature.h"
#include "store/model/resource_records.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/url.h"

namespace zolvex::resource {

// Where the base address and its check come from; the process environment
// and the default target policy when left empty.
struct LinkEnvironment {
  EnvLookup env;
  const outbound::TargetPolicy* policy = nullptr;
};

// The outbound policy's check; its refusal becomes a 400 with its message.
Result<outbound::ParsedURL> ValidateOutboundAddress(std::string_view address,
                                                    const outbound::TargetPolicy& policy);
Result<outbound::ParsedURL> ValidatePublicBaseURL(std::string_view address,
                                                  const LinkEnvironment& where = {});
Result<outbound::ParsedURL> PublicBaseURL(const LinkEnvironment& where = {});

Result<std::string> SignPublic(std::string_view resource_id, std::string_view expires,
                               const asset::SigningKeySource& key_source);
// A link of any resource.
Result<std::string> SignedPublicURL(const model::Resource* resource, TimePoint expiry,
                                    const asset::SigningKeySource& key_source,
                                    const LinkEnvironment& where = {});
// Only of a ready local resource.
Result<std::string> DirectURL(const model::Resource* resource, TimePoint expiry,
                              const asset::SigningKeySource& key_source,
                              const LinkEnvironment& where = {});
// Only under an https base address.
Result<std::string> SignedHTTPSPublicURL(const model::Resource* resource, TimePoint expiry,
                                         const asset::SigningKeySource& key_source,
                                         const LinkEnvironment& where = {});

// Percent-escapes everything outside the unreserved characters.
std::string EscapePathSegment(std::string_view segment);

}  // namespace zolvex::resource
