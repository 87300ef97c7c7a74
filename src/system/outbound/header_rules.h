// Custom request headers of provider channels and of the custom-channel
// relay, and the system's default User-Agent.
//
// Users may attach headers to a channel (stored with it as a JSON array of
// {"name", "value"} objects) and the front end may pass headers to the relay
// (one request header holding that JSON as base64). These rules decide which
// headers are acceptable and in which form they are kept, so that nobody
// overrides what the system or the HTTP layer manages: authentication,
// framing, cookies, proxy and forwarding headers and the system's own
// headers.
//
// All functions are pure and safe from any thread; the Apply functions
// change the request they are given, which must not be in flight.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "system/outbound/http.h"

namespace zolvex::outbound {

struct OutboundHeader {
  std::string name;
  std::string value;
  bool operator==(const OutboundHeader&) const = default;
};

inline constexpr char kDefaultUserAgent[] = "Zolvex/1.0 (+https://zolvex.app)";

// Checks and normalises a header list: at most 32 entries, entries with an
// empty name and value dropped, names canonical, no reserved names, no
// repeats, no control characters, length limits. Refusals are
// BadRequestErrors naming the header; the first one ends the call.
Result<std::vector<OutboundHeader>> NormalizeOutboundHeaders(
    const std::vector<OutboundHeader>& headers);
// The stored JSON form of a channel's headers. Damaged JSON is a plain
// error ("渠道自定义请求头配置损坏"), since the stored data is at fault.
Result<std::vector<OutboundHeader>> ParseOutboundHeadersJSON(std::string_view text);
// The relay's base64 form (standard alphabet, padded).
Result<std::vector<OutboundHeader>> DecodeRelayOutboundHeaders(std::string_view text);

// Sets each header on the request under its canonical name, replacing any
// values it had. A null request is left alone.
void ApplyOutboundHeaders(HttpRequest* request, const std::vector<OutboundHeader>& headers);
// Sets the default User-Agent unless the request has a non-blank one.
void ApplyDefaultOutboundHeaders(HttpRequest* request);

}  // namespace zolvex::outbound
