// Test support: a protocol send over the client of a loopback network
// (transport/loopback_test_support.h), standing in for the provider
// transport in tests of the declared calls.
#pragma once

#include <chrono>
#include <cstdint>

#include "providers/generation/protocols/protocol_http.h"
#include "system/outbound/client.h"

namespace zolvex::generation {

// Sends a built request through the network's client and returns the
// whole reply (up to 1 MiB); `network` outlives the function.
inline decltype(ProtocolTransport::send) LoopbackProtocolSend(const outbound::Network* network) {
  return [network](ProviderRequest request,
                   const StreamChunkConsumer*) -> zolvex::Result<ProtocolReply> {
    auto fetched = network->OutboundHTTPClient(std::chrono::seconds(30))
                       .Fetch(request.ctx, std::move(request.http), int64_t{1} << 20);
    if (!fetched) return Fail(fetched.error());
    return ProtocolReply{fetched->body, fetched->head.headers.Get("Content-Type")};
  };
}

}  // namespace zolvex::generation
