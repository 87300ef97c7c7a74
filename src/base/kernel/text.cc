/*
 * Cleans, compares, parses and quotes text, and tells credential names by their spelling. Blank
 * checks go through TrimSpace, which yields a view, and a string is built only for what is
 * returned. Case folding changes ASCII letters alone, so the bytes of multi-byte UTF-8 characters
 * pass through unchanged, while truncation and quoting work on whole code points through the UTF-8
 * helpers. The functions share only constants, so calls need no order.
 */
#include "base/kernel/text.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/kernel/utf8.h"

namespace zolvex {

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::vector<std::string> UniqueNonEmpty(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  // The views point into the strings of `values`, which stay put during the call; views into `out`
  // would dangle when it grows and moves its short strings.
  std::unordered_set<std::string_view> seen;
  for (const std::string& v : values) {
    std::string_view t = TrimSpace(v);
    if (t.empty() || seen.contains(t)) continue;
    seen.insert(t);
    out.emplace_back(t);
  }
  return out;
}

std::string DefaultString(std::string_view value, std::string_view fallback) {
  return TrimSpace(value).empty() ? std::string(fallback) : std::string(value);
}

// A negative limit counts as 0. The dots come on top of the limit, so a cut text has limit + 3
// code points; a text that fits is returned byte for byte.
std::string TruncateRunes(std::string_view text, int64_t limit) {
  if (limit < 0) limit = 0;
  if (RuneCount(text) <= static_cast<size_t>(limit)) return std::string(text);
  return FirstRunes(text, static_cast<size_t>(limit)) + "...";
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  ToLowerAsciiInPlace(out);
  return out;
}

// Unequal lengths can be refused at once because folding never changes a byte count. Bytes outside
// A-Z must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

void ToLowerAsciiInPlace(std::string& s, size_t from) {
  // Clamping `from` makes a start past the end an empty range instead of an iterator out of
  // bounds.
  const auto first = s.begin() + static_cast<std::ptrdiff_t>(std::min(from, s.size()));
  std::transform(first, s.end(), first,
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  return out;
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::optional<int64_t> ParseDecimalInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, so the step below cannot overflow. With value -922337203685477580,
    // digit 8 gives the bound -922337203685477580 and passes, landing on the minimum; digit 9
    // gives -922337203685477579 and is refused.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart in int64, so "9223372036854775808" without a minus
    // ends here.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

namespace {

// Every range ends at or below 0xfeff, so QuoteText can write these code points with four hex
// digits; a larger one added here would lose its top bits there.
bool InvisibleRune(int32_t r) {
  return (r >= 0x80 && r <= 0x9f) || r == 0xad || (r >= 0x200b && r <= 0x200f) ||
         (r >= 0x2028 && r <= 0x202e) || (r >= 0x2060 && r <= 0x2064) || r == 0xfeff ||
         (r >= 0xd800 && r <= 0xdfff);
}

}  // namespace

std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len;
    int32_t r = DecodeRune(s, i, len);
    // Only the byte `c` is written while `i` moves on by `len`, so this relies on a failed decode
    // reporting a length of 1.
    if (r < 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (InvisibleRune(r)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {

// Entries must be lower case without "_" or "-", or they could never match a normalised name.
constexpr std::string_view kCredentialNameParts[] = {
    "apikey",       "accesstoken", "authorization", "password",      "secret",
    "refreshtoken", "idtoken",     "sessiontoken",  "securitytoken", "privatekey",
};

}  // namespace

bool IsNormalisedCredentialName(std::string_view normalised) {
  for (std::string_view part : kCredentialNameParts) {
    if (normalised.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// "X-Api-Key" becomes "xapikey", which contains "apikey" and so counts; the match may sit anywhere
// in the name.
bool IsCredentialName(std::string_view name) {
  std::string normalised;
  normalised.reserve(name.size());
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    normalised.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  }
  return IsNormalisedCredentialName(normalised);
}

}  // namespace zolvex
