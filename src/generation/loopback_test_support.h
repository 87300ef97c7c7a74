// Test support: a network whose every name resolves to 127.0.0.1 (where the
// fake servers listen) with no proxy, and a protocol send over its client,
// standing in for the provider transport in tests of the declared calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "generation/protocol_http.h"
#include "kernel/env.h"
#include "outbound/client.h"

namespace zolvex::generation {

// `ca_file`, when given, is the test authority the client trusts for TLS.
inline std::unique_ptr<outbound::Network> LoopbackNetwork(outbound::OwnPorts* ports,
                                                          std::string ca_file = "") {
  outbound::NetworkOptions o;
  o.policy = std::make_shared<const outbound::TargetPolicy>(
      FixedEnv({}),
      [](const Context&, std::string_view) -> zolvex::Result<std::vector<outbound::IpAddress>> {
        return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("127.0.0.1")};
      });
  o.proxy.env = FixedEnv({});
  o.own_ports = ports;
  o.test_ca_file = std::move(ca_file);
  return std::make_unique<outbound::Network>(std::move(o));
}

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
