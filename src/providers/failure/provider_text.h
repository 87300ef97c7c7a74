// What a provider's failure text says, read safely: the provider fields of a
// JSON error object buried in a longer text, the HTTP status a text names,
// the gateway's request id suffix, and the sanitisers that keep ids and
// provider texts fit to show and store (no links, signed queries,
// credentials, prompt echoes or local paths). The provider codes those
// fields carry, their categories and their sanitiser are in
// provider_codes.h, included here for the callers of both.
//
// Pure functions over constant tables; safe from any thread. The overloads
// over a prepared or folded text (prepared.h, patterns.h) are internal to
// the failure package; one that takes a `CodeBook` uses it as its caller's
// thread does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "providers/failure/failure.h"
#include "providers/failure/provider_codes.h"

namespace zolvex::failure {

class CodeBook;
class FoldedText;
class PreparedText;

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

// The HTTP failure status (400-599) written in a text, else 0.
int ExtractExplicitHTTPStatus(std::string_view text);

// The text without a trailing "(request id: …)" suffix, and the screened id
// of that suffix ("" when there is none or it is unfit).
std::pair<std::string, std::string> StripGatewayRequestIDSuffix(std::string_view text);
// A screened request id written inside a message ("request id: …").
std::string RequestIDFromMessage(std::string_view message);

// One line of at most 240 characters fit to show, or "".
std::string SanitizeProviderText(std::string_view text);

// Local file paths in a text: file:// links, drive and share paths, and
// Unix paths under a well-known root; the system's own API routes after an
// HTTP method are not paths.
bool HasLocalPath(std::string_view text);
std::string RedactLocalPaths(std::string_view text, std::string_view placeholder);

// ExtractProviderFields of the prepared text, its codes looked up in `book`.
ProviderFields ExtractProviderFields(const PreparedText& text, CodeBook& book);

// The provider text readers over a folded text.
std::string SanitizeProviderText(const FoldedText& text);
// The same, telling in `untouched` whether the text came through the steps
// that remove or hide spans as it was. Each of those steps changes any
// text it matches, so then none of their patterns (address, signed query,
// credential header, secret, prompt echo, local path) matches the text.
std::string SanitizeProviderText(const FoldedText& text, bool* untouched);
std::string RequestIDFromMessage(const FoldedText& message);
int ExtractExplicitHTTPStatus(const FoldedText& text);
bool HasLocalPath(const FoldedText& text);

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
