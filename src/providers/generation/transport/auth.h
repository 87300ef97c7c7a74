// The built-in authentication of a channel: its one API key put on an
// outgoing request in the form the channel's API format expects.
//
// Pure apart from the request it changes, which must not be in flight.
#pragma once

#include "providers/generation/types.h"
#include "system/outbound/http.h"

namespace zolvex::generation {

// "claude": x-api-key and anthropic-version 2023-06-01; "gemini":
// x-goog-api-key; anything else (compared exactly): a Bearer Authorization.
// Each header replaces earlier values. A null request is left alone.
void ApplyAuth(outbound::HttpRequest* request, const Config& config);

}  // namespace zolvex::generation
