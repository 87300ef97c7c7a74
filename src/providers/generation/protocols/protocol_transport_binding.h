// The send ports of declared protocols, text streams and the channel model
// catalogue, filled with the provider transport's calls. Every send made
// through them is admitted, checked against the outbound policy, capped and
// reported exactly like the built-in provider calls, and a reply outside
// 2xx comes back as the transport's failure::HTTPError.
//
// The returned ports hold no state; any number of threads may use them.
#pragma once

#include "base/kernel/clock.h"
#include "providers/generation/protocols/channel_catalog_fetch.h"
#include "providers/generation/protocols/protocol_http.h"
#include "providers/generation/replies/text_stream.h"

namespace zolvex::generation {

// Sends built requests through DoBinary (with the consumer, when given,
// through DoBinaryWithConsumer) and fetches media addresses with
// GetProviderExternalBinary. `clock` must outlive the port.
ProtocolTransport ProviderProtocolTransport(const Clock& clock = RealClock());
// Posts through PostStreamingJSONText; the poster lives as long as the
// program.
const StreamingBinaryPoster& ProviderStreamingPoster();
// Sends the catalogue request through the admission transport and returns
// the reply body.
CatalogRequestSender ProviderCatalogSender();

}  // namespace zolvex::generation
