#include "base/kernel/secret_redaction.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace zolvex {
namespace {

constexpr std::string_view kSecretRedacted = "[REDACTED]";

// Header names: their value is the rest of the line.
constexpr size_t kHeaderMarkers = 5;
constexpr std::array<std::string_view, 20> kSecretMarkers = {"authorization",
                                                             "cookie",
                                                             "set-cookie",
                                                             "x-goog-api-key",
                                                             "x-canvas-upstream-headers",
                                                             "api_key",
                                                             "api-key",
                                                             "apikey",
                                                             "access_key",
                                                             "access-key",
                                                             "secret_key",
                                                             "secret-key",
                                                             "password",
                                                             "token=",
                                                             "bearer",
                                                             "access_token",
                                                             "refresh_token",
                                                             "client_secret",
                                                             "x-api-key",
                                                             "\"token\""};

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// `needle` is one of the rule's markers, in lower case.
size_t FindMarkerNoCase(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty() || from > text.size()) return std::string_view::npos;
  auto it = std::search(text.begin() + static_cast<ptrdiff_t>(from), text.end(), needle.begin(),
                        needle.end(), [](char a, char b) { return LowerAscii(a) == b; });
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

// The characters a key is made of; any other byte ends or starts one.
bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

size_t KeyRun(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && KeyChar(s[j])) ++j;
  return j - i;
}

// The length of the key shape that starts at `t`, 0 for none: "sk-" or
// "sk_" and 16 or more key characters, "AIza" and 35 of them, or a JSON
// web token, "eyJ" and three runs of them joined by dots. Runs are taken
// whole, as far as they go.
size_t KeyShapeAt(std::string_view s, size_t t) {
  std::string_view rest = s.substr(t);
  if (rest.starts_with("sk-") || rest.starts_with("sk_")) {
    const size_t run = KeyRun(s, t + 3);
    return run >= 16 ? 3 + run : 0;
  }
  if (rest.starts_with("AIza")) return KeyRun(s, t + 4) >= 35 ? 4 + 35 : 0;
  if (rest.starts_with("eyJ")) {
    size_t i = t + 3;
    for (int part = 0; part < 3; ++part) {
      const size_t run = KeyRun(s, i);
      if (run == 0) return 0;
      i += run;
      if (part < 2) {
        if (i >= s.size() || s[i] != '.') return 0;
        ++i;
      }
    }
    return i - t;
  }
  return 0;
}

// Past a quote at `i`, plain or escaped by a run of backslashes; `i` when
// there is none.
size_t SkipQuote(std::string_view s, size_t i, std::string_view quotes) {
  size_t j = i;
  while (j < s.size() && s[j] == '\\') ++j;
  return j < s.size() && quotes.find(s[j]) != std::string_view::npos ? j + 1 : i;
}

// Where a value that starts at `i` ends: at a separator, or at the escaped
// quote that closes it in JSON held as JSON text. Backslashes that escape
// no quote belong to the value.
size_t ValueEnd(std::string_view s, size_t i) {
  constexpr std::string_view kEnds("\t\r\n \"',;<>]}", 13);
  for (size_t j = i; j < s.size(); ++j) {
    if (kEnds.find(s[j]) != std::string_view::npos) return j;
    if (s[j] != '\\') continue;
    if (SkipQuote(s, j, "\"'") != j) return j;
    // One look at each run of backslashes, however long.
    while (j + 1 < s.size() && s[j + 1] == '\\') ++j;
  }
  return std::string_view::npos;
}

}  // namespace

std::string RedactMarker(std::string_view text, std::string_view marker) {
  const bool header = std::find(kSecretMarkers.begin(), kSecretMarkers.begin() + kHeaderMarkers,
                                marker) != kSecretMarkers.begin() + kHeaderMarkers;
  // A marker written in quotes is a JSON name only: "token" must not hide
  // the words of a sentence or the value of "max_tokens".
  const bool json_name = marker.size() > 2 && marker.front() == '"' && marker.back() == '"';
  const std::string_view name = json_name ? marker.substr(1, marker.size() - 2) : marker;
  std::string out(text);
  size_t pos = 0;
  while (true) {
    size_t at = FindMarkerNoCase(out, name, pos);
    if (at == std::string::npos) break;
    size_t i = at + name.size();
    if (json_name) {
      size_t after = SkipQuote(out, i, "\"");
      while (after < out.size() && (out[after] == ' ' || out[after] == '\t')) ++after;
      if (at == 0 || out[at - 1] != '"' || after == i || after >= out.size() || out[after] != ':') {
        pos = at + 1;
        continue;
      }
    }
    // A quoted key ("api_key": "v") has its closing and the value's opening
    // quote around the separators; inside JSON held as JSON text they come
    // escaped (\" and deeper, \\\").
    i = SkipQuote(out, i, "\"'");
    while (i < out.size() && (out[i] == '\t' || out[i] == ' ' || out[i] == ':' || out[i] == '=')) {
      ++i;
    }
    i = SkipQuote(out, i, "\"'");
    size_t end = header ? out.find_first_of("\r\n", i) : ValueEnd(out, i);
    if (end == std::string::npos) end = out.size();
    if (end == i) {
      pos = i;
      continue;
    }
    // An earlier marker may have hidden the value already (api-key inside
    // x-api-key); hiding it again would leave a stray "]".
    if (out.compare(i, kSecretRedacted.size(), kSecretRedacted) == 0 &&
        end <= i + kSecretRedacted.size()) {
      pos = i + kSecretRedacted.size();
      continue;
    }
    out.replace(i, end - i, kSecretRedacted);
    pos = i + kSecretRedacted.size();
  }
  return out;
}

std::string RedactKeyShapes(std::string_view text) {
  // A key starts the text or follows a byte that is no key character, one
  // at or after the end of the key before it.
  std::string out;
  size_t pos = 0;
  for (size_t t = 0; t < text.size(); ++t) {
    if (t == 0 ? pos != 0 : t - 1 < pos || KeyChar(text[t - 1])) continue;
    const size_t n = KeyShapeAt(text, t);
    if (n == 0) continue;
    out.append(text.substr(pos, t - pos));
    out.append(kSecretRedacted);
    pos = t + n;
    t = pos - 1;
  }
  if (pos == 0) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

std::string RedactURLs(std::string_view text) {
  std::string out(text);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t a = out.find("http://", pos);
    size_t b = out.find("https://", pos);
    size_t start = std::min(a, b);
    if (start == std::string::npos) break;
    size_t end = out.find_first_of(" \t\r\n\"'<>", start);
    if (end == std::string::npos) end = out.size();
    pos = end;
    auto parsed = boost::urls::parse_uri(std::string_view(out).substr(start, end - start));
    if (!parsed) continue;
    boost::urls::url u(*parsed);
    u.remove_query();
    u.remove_fragment();
    u.remove_userinfo();
    std::string clean(u.buffer());
    out.replace(start, end - start, clean);
    pos = start + clean.size();
  }
  return out;
}

std::string RedactSecrets(std::string_view text) {
  std::string s(text);
  // Most texts hold no marker at all: each is looked for in one lower-case
  // copy, and only a text that holds it goes through its step.
  std::string lower = LowerAscii(s);
  for (std::string_view marker : kSecretMarkers) {
    const bool json_name = marker.size() > 2 && marker.front() == '"' && marker.back() == '"';
    const std::string_view name = json_name ? marker.substr(1, marker.size() - 2) : marker;
    if (lower.find(name) == std::string::npos) continue;
    std::string redacted = RedactMarker(s, marker);
    if (redacted == s) continue;
    s = std::move(redacted);
    lower = LowerAscii(s);
  }
  s = RedactKeyShapes(s);
  if (s.find("http") == std::string::npos) return s;
  return RedactURLs(s);
}

}  // namespace zolvex
