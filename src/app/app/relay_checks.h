// The checks the custom relay routes run through the application before a
// front-end request is forwarded to a channel: the upstream address, the
// extra upstream headers a caller may pass, the HTTP client that never
// follows a redirect, and the mapping of the outbound policy's refusals to
// the answer the caller sees.
//
// Free functions over the outbound policy of the process; safe from any
// thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "system/outbound/client.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/url.h"

namespace zolvex::app {

// A refusal of the caller's making (the outbound policy's bad request)
// becomes a 400 "invalid_argument" AppError with its message; every other
// error comes back as it was.
Error MapOutboundError(const Error& err);

zolvex::Result<outbound::ParsedURL> ValidateCustomRelayURL(std::string_view url);
zolvex::Result<std::vector<outbound::OutboundHeader>> DecodeRelayOutboundHeaders(
    std::string_view header_value);
// A client for relayed requests over the relay transport: the overall
// timeout given, and every redirect refused ("自定义渠道中转不允许重定向").
outbound::HttpClient CustomRelayHTTPClient(Duration timeout);

}  // namespace zolvex::app
