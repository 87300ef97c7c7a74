// What a provider's failure text says, read safely: the provider fields of a
// JSON error object buried in a longer text, the mapping of provider codes to
// failure categories (a constant table of 160 codes and a few word rules),
// and the sanitisers that keep codes, ids and provider texts fit to show and
// store (no links, signed queries, credentials, prompt echoes or local
// paths).
//
// Pure functions over constant tables; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "failure/failure.h"

namespace zolvex::failure {

// The fields of one extraction; every text trimmed, an absent one empty.
struct ProviderFields {
  bool found = false;  // a JSON object was found and parsed
  std::string code;
  std::string type;
  std::string status;
  std::string message;
  std::string param;
  std::string request_id;
  std::string task_id;
};

// Texts longer than this many bytes are not searched for an error object.
inline constexpr size_t kMaxProviderFieldsText = 16384;

ProviderFields ExtractProviderFields(std::string_view text);

// The category of the first candidate code that maps, or nullopt.
std::optional<FailureCategory> CategoryFromProviderCode(
    const std::vector<std::string_view>& candidates);
// Codes that say nothing about the cause ("failed", "invalid_request", a
// bare three-digit status, ...).
bool GenericProviderCode(std::string_view code);
// Codes whose invalid-parameter meaning is not trusted on its own.
bool NonAuthoritativeInvalidParamsCode(std::string_view code);
// The HTTP failure status (400-599) written in a text, else 0.
int ExtractExplicitHTTPStatus(std::string_view text);
// Trimmed, lower-cased, "-" and blanks as "_".
std::string NormalizeCode(std::string_view code);

// The text without a trailing "(request id: …)" suffix, and the screened id
// of that suffix ("" when there is none or it is unfit).
std::pair<std::string, std::string> StripGatewayRequestIDSuffix(std::string_view text);
// A screened request id written inside a message ("request id: …").
std::string RequestIDFromMessage(std::string_view message);

// The code as given (trimmed) when it is fit to show and store, else "".
std::string SanitizeProviderCode(std::string_view code);
// One line of at most 240 characters fit to show, or "".
std::string SanitizeProviderText(std::string_view text);

// Local file paths in a text: file:// links, drive and share paths, and
// Unix paths under a well-known root; the system's own API routes after an
// HTTP method are not paths.
bool HasLocalPath(std::string_view text);
std::string RedactLocalPaths(std::string_view text, std::string_view placeholder);

}  // namespace zolvex::failure

namespace zolvex::failure {

// A one-line summary of a diagnostic text: "" when it begins with "[",
// otherwise SanitizeProviderText of it.
std::string DiagnosticSummary(std::string_view text);

// The category an HTTP status stands for when nothing else is known: 400,
// 409 and 422 invalid parameters, 401 authentication, 402 unknown quota, 403
// permission, 404, 405 and 501 a missing model, 408, 504 and 524 a time-out,
// 413 too large an input, 429 throttling, any other 5xx an unavailable
// provider, the rest unknown.
FailureCategory CategoryForHttpStatus(int status);

}  // namespace zolvex::failure
