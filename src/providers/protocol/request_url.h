// The address of a declared protocol's request: the channel's base address
// joined with the request's path (under its default path prefix, "/v1" when
// it names none), or for a request on the origin's own path the base's
// origin with that path; the request's query is then appended.
//
// Pure; only joins text, sends nothing. Safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/protocol/types.h"

namespace zolvex::protocol {

zolvex::Result<std::string> ProtocolRequestURL(std::string_view base_url, const RequestSpec& spec);
// The URL's query with the spec's values appended, names sorted.
zolvex::Result<std::string> AppendProtocolQuery(
    std::string_view url, const std::map<std::string, std::vector<std::string>>& query);

}  // namespace zolvex::protocol
