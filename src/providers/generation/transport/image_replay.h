// Which image requests take the durable, replay-safe submission path: a
// POST of an image generation or edit to an https address whose endpoint
// announced that it replays a repeated request by its idempotency key. The
// mark travels in the request's context.
//
// Before an image submission is sent, NegotiateImageReplay asks its
// endpoint: a GET of the sibling "/models" address with the submission's
// own headers (credentials included, idempotency keys and body headers
// left out), no redirect followed. A 2xx answer whose
// "X-Image-Submission-Protocol" is exactly "idempotency-key-v1" marks the
// request; any other answer leaves it as it was. Probes that fail for a
// passing reason (a time-out, a connection that ended early) are tried up
// to three times in a row; a failed negotiation is a preparation error
// around a not-sent error, since nothing of the submission left.
//
// Nothing is stored; every call of an unmarked submission asks again. Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/transport/request.h"
#include "system/outbound/client.h"
#include "system/outbound/http.h"

namespace zolvex::generation {

inline constexpr char kImageReplayProtocol[] = "idempotency-key-v1";

// A child of ctx naming the replay protocol the endpoint announced.
Context WithImageReplayProtocol(const Context& ctx, std::string protocol);
// The protocol ctx names, or "".
std::string ImageReplayProtocol(const Context& ctx);

// A POST to an https address with a host, without user information, query
// or fragment, whose path ends in "/images/generations" or "/images/edits".
bool ImageSubmissionURL(const outbound::HttpRequest& request);
// An image submission whose context names "idempotency-key-v1".
bool RecoverableImageEndpoint(const Context& ctx, const outbound::HttpRequest& request);

inline constexpr char kImageReplayProtocolHeader[] = "X-Image-Submission-Protocol";
inline constexpr int kImageReplayProbeAttempts = 3;
inline const Duration kImageReplayProbeTimeout = std::chrono::seconds(10);
// A replayable submission that no durable submission path took over.
inline const Error kErrImageReplayOwnerMissing = Error::New("图片请求缺少恢复所有者");

// One probe with `client` (its redirects are never followed). The request
// back is the submission unchanged, or a copy whose context carries the
// mark; the error is the probe's failure (the context's own error once the
// submission's context has ended).
zolvex::Result<ProviderRequest> ProbeImageReplay(const outbound::HttpClient& client,
                                                 const ProviderRequest& request);
// Up to three probes; see the top of this file.
zolvex::Result<ProviderRequest> NegotiateImageReplay(const outbound::HttpClient& client,
                                                     ProviderRequest request);
// NegotiateImageReplay with the outbound client of the provider network
// (transport.h) and a 10 s time-out.
zolvex::Result<ProviderRequest> NegotiateImageReplay(ProviderRequest request);

}  // namespace zolvex::generation
