// The one rule that keeps secrets out of texts people read: every process
// log line passes it, and the diagnostic records build their text rule on
// it. A value after a credential marker (a header name such as
// "Authorization" loses the rest of its line; "api_key", "password",
// "bearer" and the like lose one value, plain, quoted or inside JSON held
// as JSON text), a key-shaped token ("sk-...", "AIza...", a JSON web
// token) and the query, fragment and user information of an http(s)
// address become "[REDACTED]" or go. Everything else is kept as it is:
// the text is neither trimmed nor cut, and local paths stay.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvex {

// The whole rule: every marker, then key shapes, then addresses.
std::string RedactSecrets(std::string_view text);

// The steps of the rule. `marker` is one of the rule's markers (lower
// case); a marker in double quotes ("\"token\"") matches a JSON name only.
std::string RedactMarker(std::string_view text, std::string_view marker);
std::string RedactKeyShapes(std::string_view text);
std::string RedactURLs(std::string_view text);

}  // namespace zolvex
