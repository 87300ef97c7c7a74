// Which image requests take the durable, replay-safe submission path: a
// POST of an image generation or edit to an https address whose endpoint
// announced that it replays a repeated request by its idempotency key. The
// mark travels in the request's context.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kernel/context.h"
#include "outbound/http.h"

namespace zolvex::generation {

inline constexpr char kImageReplayProtocol[] = "idempotency-key-v1";

// A child of ctx naming the replay protocol the endpoint announced.
Context WithImageReplayProtocol(const Context& ctx, std::string protocol);
// The protocol ctx names, or "".
std::string ImageReplayProtocol(const Context& ctx);

// A POST to an https address with a host, without user information, query
// or fragment, whose path ends in "/images/generations" or "/images/edits".
bool imageSubmissionURL(const outbound::HttpRequest& request);
// An image submission whose context names "idempotency-key-v1".
bool RecoverableImageEndpoint(const Context& ctx, const outbound::HttpRequest& request);

}  // namespace zolvex::generation
