// Test support: a network whose every name resolves to 127.0.0.1 (where the
// fake servers listen) with no proxy.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/env.h"
#include "system/outbound/client.h"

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

}  // namespace zolvex::generation
