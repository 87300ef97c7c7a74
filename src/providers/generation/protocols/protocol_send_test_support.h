// Test support: a protocol send over the client of a loopback network
// (transport/loopback_test_support.h), standing in for the provider
// transport in tests of the declared calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "providers/generation/protocols/protocol_http.h"
#include "system/outbound/client.h"

namespace zolvex::generation {

// Sends a built request through the network's client and returns the
// whole reply (up to 1 MiB); `network` outlives the function.
inline std::function<zolvex::Result<ProtocolReply>(ProviderRequest, const StreamChunkConsumer*)>
LoopbackProtocolSend(const outbound::Network* network) {
  return [network](ProviderRequest request,
                   const StreamChunkConsumer*) -> zolvex::Result<ProtocolReply> {
    auto fetched = network->OutboundHTTPClient(std::chrono::seconds(30))
                       .Fetch(request.ctx, std::move(request.http), int64_t{1} << 20);
    if (!fetched) return Fail(fetched.error());
    return ProtocolReply{fetched->body, fetched->head.headers.Get("Content-Type")};
  };
}

// A sender of a test's own: each call runs the function the test set, and
// one left unset fails.
class TestProtocolSender final : public ProtocolSender {
 public:
  std::function<zolvex::Result<ProtocolReply>(ProviderRequest, const StreamChunkConsumer*)> send;
  std::function<zolvex::Result<ProtocolReply>(const Context&, const Config&, std::string_view)>
      get_binary;

  zolvex::Result<ProtocolReply> Send(ProviderRequest request,
                                     const StreamChunkConsumer* consumer) const override {
    if (!send) return Fail("the test set no send");
    return send(std::move(request), consumer);
  }
  zolvex::Result<ProtocolReply> GetBinary(const Context& ctx, const Config& config,
                                          std::string_view url) const override {
    if (!get_binary) return Fail("the test set no media download");
    return get_binary(ctx, config, url);
  }
};

}  // namespace zolvex::generation
