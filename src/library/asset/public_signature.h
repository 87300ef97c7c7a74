// Signatures of public resource links: HMAC-SHA256 over the resource id, a
// line feed and the expiry text, as unpadded URL-safe base64 (43
// characters). The signing key is never the workspace key itself but a key
// derived from it for this one purpose, so a leaked link key opens nothing
// else. Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::asset {

// Returns the key bytes, or why there are none.
using SigningKeySource = std::function<Result<std::string>()>;

// The link key: HKDF-SHA256 of the workspace key with this purpose's own
// info text.
SigningKeySource LinkSigningKeySource(SigningKeySource workspace_key);

Result<std::string> SignPublic(std::string_view resource_id, std::string_view expires,
                               const SigningKeySource& key_source);
// True when signature is the one of id and expires, compared in constant
// time.
bool VerifyPublicSignature(std::string_view resource_id, std::string_view expires,
                           std::string_view signature, const SigningKeySource& key_source);

}  // namespace zolvex::asset
