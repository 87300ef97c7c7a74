// The model provider one agent host child talks to. The provider itself
// and the reason the workspace can offer none are the model catalogue's
// types; this package adds the fingerprint by which the host tells whether
// a running child still serves the provider now selected.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "providers/modelcatalog/admission/assistant_model.h"

namespace zolvex::assistant {

using Provider = modelcatalog::Provider;
using UnavailableError = modelcatalog::UnavailableError;

// SHA-256 of the channel, model, address, protocol, the key's digest and
// the two limits, NUL-separated, as 64 lowercase hex digits. The channel's
// display name and the model key take no part; the key enters only as its
// digest.
std::string Fingerprint(const Provider& provider);

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string DigestHex(std::string_view bytes);

}  // namespace zolvex::assistant
