// The one routine every provider call leaves the process through, and the
// small rules that travel with it.
//
// DoBinaryWithAdmission admits a call (the generated-file byte cap, the
// channel's circuit, a channel concurrency slot), checks the address
// against the outbound policy, sends it with the right time-out and
// redirect rule, reads the reply under the cap, turns a failed reply into a
// typed error, records the channel's outcome and reports one
// TransportObservation per call to the receipt port. Admission, channel
// results and the report need the call's CallRuntime in the context; without
// one the call is capped at 64 MiB and nothing is recorded.
//
// A video delivery (WithVideoDelivery) also gets an idle timer on the
// injected clock: a body that stalls longer than the idle limit ends the
// call with the plain deadline error while the caller's context is alive.
//
// Only the chunks of a 2xx reply reach the consumer, so an error page
// served as an event stream never becomes streamed text; it is still read
// for the HTTPError.
//
// All state is per call; any number of threads may call at once. The
// consumer and the download observer run on the calling thread, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/outbound/client.h"
#include "system/outbound/http.h"

namespace zolvex::generation {

inline constexpr Duration kHTTPTimeout = std::chrono::seconds(300);
inline constexpr Duration kShortGetTimeout = std::chrono::seconds(45);
inline constexpr Duration kSlotLeaseExtra = std::chrono::seconds(60);
inline constexpr int64_t kMaxResponseBytes = int64_t{64} << 20;
inline constexpr size_t kResponseChunkBytes = 32 * 1024;
inline constexpr Duration kVideoPollTimeout = std::chrono::hours(1);

struct BinaryReply {
  std::string body;
  std::string content_type;
};

// Called with (content type, chunk) for each chunk of a 2xx reply.
using ChunkConsumer = std::function<void(std::string_view, std::string_view)>;
// Runs on the calling thread once the connection is ready and before the
// first byte of the request is written; an error stops the call with
// nothing sent, and is the call's error as it stands.
using DispatchHook = std::function<Status()>;
// Progress of a successful download: bytes so far and the declared length
// (-1 when none).
using DownloadObserver = std::function<void(int64_t, int64_t)>;

// The network and clock provider calls use. Without one in the context:
// outbound::Network::Default() and the real clock. Both must outlive the
// calls.
struct ProviderTransportEnv {
  const outbound::Network* network = nullptr;
  const Clock* clock = nullptr;
};
Context WithProviderTransportEnv(const Context& ctx, ProviderTransportEnv env);
const outbound::Network& ProviderNetwork(const Context& ctx);
const Clock& ProviderClock(const Context& ctx);

// A provider result download: a redirect to another origin sends only the
// default headers, so neither credentials nor channel headers follow.
Context WithProviderDownload(const Context& ctx);
bool IsProviderDownload(const Context& ctx);
// Redirects are not followed; the redirect answer is the response.
Context WithBinaryNoRedirect(const Context& ctx);
bool IsBinaryNoRedirect(const Context& ctx);
Context WithDownloadObserver(const Context& ctx, DownloadObserver observer);
// The observer WithDownloadObserver stored; empty when none.
DownloadObserver DownloadObserverFromContext(const Context& ctx);

// The record that a request which may start a provider job is about to
// leave. The transport calls `claim` for every such request (a create, as
// the call log would file it) made under the returned context, right
// before its first byte is written and before the call's own hook; a claim
// that fails stops the request unsent. A call that fails earlier (the name
// does not resolve, the connection or the handshake fails, admission
// refuses) never reaches the claim. `claim` may be called from every
// thread that calls out under the context, more than once; it must be
// safe for that.
Context WithSendClaim(const Context& ctx, DispatchHook claim);
// Runs the context's send claim, as the transport does before writing a
// job-creating request; Ok when the context carries none.
Status ClaimSend(const Context& ctx);

zolvex::Result<BinaryReply> DoBinaryWithAdmission(const Context& ctx, outbound::HttpRequest request,
                                                  const ChunkConsumer& consumer,
                                                  const DispatchHook& hook);

// The time left to the context's deadline (or 300 s); GET at most 300 s,
// and at most 45 s for a non-download provider call whose path does not end
// in "/content".
Duration GenerationRequestTimeout(const Context& ctx, const outbound::HttpRequest& request);
// Whole seconds above 0, or an HTTP date after `now`; anything else 0.
Duration ParseRetryAfter(std::string_view value, TimePoint now);
// The context's deadline, or now + one hour.
Context::MonoTime PollingDeadline(const Context& ctx);
// The limits port's generated-file cap, or 64 MiB without one.
zolvex::Result<int64_t> GeneratedFileLimit(const Context& ctx);
// "64MB", "1GB", "1536MB"; whole GiB as GB, else whole MiB.
std::string FormatStorageLimit(int64_t bytes);
// The query of `url` without the pairs whose value is one of `values`.
std::string StripVideoCredentialQuery(std::string_view url, const std::vector<std::string>& values);

// The managed service's refusal of an image generation or edit whose
// reference it could not take in: a POST to its images route answered by
// itself (after any redirect) with 503 and a small body whose error says
// code "image_reference_upload_failed" and submission state
// "not_submitted". No image was started, so the call is a preparation
// failure rather than a failed reply of unknown effect.
bool GatewayReferenceNotSubmitted(std::string_view method, std::string_view request_url,
                                  std::string_view reply_url, int status, std::string_view body);

}  // namespace zolvex::generation
