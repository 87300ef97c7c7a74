// Redaction of provider payloads before they reach the provider call log.
// Credentials become "[REDACTED]", inline media and encoded data become a
// short description, uploaded files shrink to their name, type and size,
// signed URLs lose their secret query values and long bodies are cut to
// 128 KiB. The result is text for people to read; nothing here fails, so
// logging never stops a provider call.
//
// A member is hidden whole when its key, with "_" and "-" removed and
// lower-cased, contains "apikey", "accesstoken", "authorization",
// "password", "secret", "refreshtoken", "idtoken", "sessiontoken",
// "securitytoken" or "privatekey". A bare "token" is not enough, so
// "max_tokens" stays readable.
//
// Pure functions; safe from any thread (a reader passed in is used only by
// the calling thread).
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "base/platform/payload_reader.h"

namespace zolvex::platform {

inline constexpr size_t kLargePayloadBytes = 1048576;
inline constexpr size_t kLogCutBytes = 131072;

// What the logger sees of an outgoing request: its Content-Type header and
// a way to read its body afresh (empty when the body cannot be re-read).
struct LoggedRequest {
  std::string content_type;
  std::function<Result<std::unique_ptr<PayloadReader>>()> reopen_body;
};

// The text to log for a body with the given Content-Type ("" when unknown;
// the type is then sniffed from the body).
std::string SanitizeAPICallPayload(std::string_view body, std::string_view content_type);
// The text to log for an outgoing request's body; "" without a request or
// without a body that can be re-read.
std::string RequestPayloadForLog(const LoggedRequest* request);
// A multipart form as an object from part name to value: text fields
// redacted like JSON strings under their name, files as
// {"fileName", "contentType", "size"}.
std::string SanitizeMultipartPayload(PayloadReader& body, std::string_view boundary);
// The value with every credential, inline datum and signed URL under it
// redacted; `key` is the key the value sits under.
boost::json::value SanitizeAPICallJSON(boost::json::value value, std::string_view key);
// The URL with its secret query values replaced and its query re-encoded
// (sorted); false when the text is not an http(s) URL with a host.
bool SanitizeAPICallURL(std::string_view text, std::string& out);
// The text cut to 128 KiB with a notice of its full length.
std::string CutForLog(std::string text);

}  // namespace zolvex::platform
