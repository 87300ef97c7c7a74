// The key that verifies the signed manifest of the depth runtime download:
// one Ed25519 public key, fixed in the build as 44 characters of Base64
// (the ZOLVEX_DEPTH_MANIFEST_KEY build setting). The matching private key
// stays with whoever signs the manifests; none is in this tree. A build
// without the setting verifies nothing: every manifest is refused.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::app {

// The build's key text; "" when none was set.
std::string_view DepthManifestKey();

// The 32 key bytes of a 44-character padded Base64 text.
zolvex::Result<std::string> ParseDepthManifestKey(std::string_view base64);

// Checks a detached Ed25519 signature of the manifest bytes with the key.
Status VerifyDepthManifest(std::string_view key_base64, std::string_view manifest,
                           std::string_view signature);

}  // namespace zolvex::app
