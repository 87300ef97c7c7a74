// Small text and size helpers used throughout the backend. All are pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex {

// The first value that is not blank after trimming, trimmed; "" when none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);
template <class... S>
std::string FirstNonEmptyOf(const S&... values) {
  return FirstNonEmpty({std::string_view(values)...});
}
// Trimmed values without blanks and without repeats, in first-seen order.
std::vector<std::string> UniqueNonEmpty(const std::vector<std::string>& values);
// value unchanged when it has a non-space character, else fallback.
std::string DefaultString(std::string_view value, std::string_view fallback);
// The first limit code points followed by "..." when text is longer.
std::string TruncateRunes(std::string_view text, int64_t limit);

constexpr int64_t Megabytes(int64_t n) { return n * 1048576; }
constexpr int64_t Gigabytes(int64_t n) { return n * 1073741824; }

std::string ToLowerAscii(std::string_view s);
// Lowers the ASCII letters of `s` from `from` on, where they stand.
void ToLowerAsciiInPlace(std::string& s, size_t from = 0);
std::string ToUpperAscii(std::string_view s);
// Whether `a` and `b` are equal with their ASCII letters folded to one case;
// no copy is made.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Trims ASCII and Unicode white space (the same as TrimSpace, as a string).
std::string Trim(std::string_view s);
// A decimal integer: an optional "+" or "-" and ASCII digits, nothing else
// (no blanks). nullopt for anything else and for a value outside int64.
std::optional<int64_t> ParseDecimalInt(std::string_view s);

// The text in double quotes with its special characters escaped, the form
// error messages use to show a value that may hold anything: \" \\ and the
// named escapes \a \b \f \n \r \t \v; other ASCII control bytes and bytes
// that are not UTF-8 as \xNN; invisible or formatting code points (C1
// controls, line and paragraph separators, zero-width and direction marks,
// the byte order mark) as \uNNNN. Printable Unicode is kept as it is.
std::string QuoteText(std::string_view s);

// The name of a field, header or parameter that carries a credential: with
// "_" and "-" removed and ASCII lower-cased it contains "apikey",
// "accesstoken", "authorization", "password", "secret", "refreshtoken",
// "idtoken", "sessiontoken", "securitytoken" or "privatekey". A bare
// "token" is not enough, so "max_tokens" stays an ordinary name. The log
// redaction hides such values and the outbound client keeps such headers
// from other hosts, so both go by this one rule.
bool IsCredentialName(std::string_view name);
// The same for a name already normalised ("_" and "-" removed, lower case).
bool IsNormalisedCredentialName(std::string_view normalised);

}  // namespace zolvex
