// The request of a channel's model list: what the catalogue fetch sends and
// what the managed credentials fill in for the managed channel.
#pragma once

#include <string>
#include <vector>

#include "system/outbound/header_rules.h"

namespace zolvex::generation {

struct ChannelModelsRequest {
  std::string base_url;
  std::string api_key;
  std::string api_format;
  std::vector<outbound::OutboundHeader> headers;
  std::string channel_id;
  std::string credential_ref;
  std::string protocol;
};

}  // namespace zolvex::generation
