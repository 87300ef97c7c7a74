/*
 * Thin wrappers over the outbound policy; the two that can fail pass their error through
 * MapOutboundError before returning it.
 */
#include "app/app/relay_checks.h"

#include "base/kernel/app_error.h"
#include "system/outbound/errors.h"
#include "system/outbound/target_policy.h"

namespace zolvex::app {

Error MapOutboundError(const Error& err) {
  // As gives null for other error types, which then fall through unchanged.
  if (const auto* bad = err.As<outbound::BadRequestError>()) {
    return zolvex::BadAuthRequest(bad->message).ToError();
  }
  return err;
}

zolvex::Result<outbound::ParsedURL> ValidateCustomRelayURL(std::string_view url) {
  // The outbound qualifier is needed: without it the name would resolve to this function and
  // recurse.
  auto parsed = outbound::ValidateCustomRelayURL(url);
  if (!parsed) return Fail(MapOutboundError(parsed.error()));
  return parsed;
}

zolvex::Result<std::vector<outbound::OutboundHeader>> DecodeRelayOutboundHeaders(
    std::string_view header_value) {
  auto headers = outbound::DecodeRelayOutboundHeaders(header_value);
  if (!headers) return Fail(MapOutboundError(headers.error()));
  return headers;
}

outbound::HttpClient CustomRelayHTTPClient(Duration timeout) {
  return outbound::CustomRelayHTTPClient(timeout);
}

}  // namespace zolvex::app
