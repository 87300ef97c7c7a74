/*
 * Reads raw query strings into pairs and writes pairs in form encoding. ParseQuery cuts the text
 * first and unescapes each half afterwards, so an escaped "&" or "=" stays part of its value:
 * "a=1%262" gives the value "1&2".
 */
#include "providers/protocol/form_query.h"

#include <algorithm>

#include "providers/protocol/url_escape.h"

namespace zolvex::protocol {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // Two hex digits make one byte: "%2F" is 2 * 16 + 15 = 47, a slash.
      out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryPairs ParseQuery(std::string_view raw) {
  QueryPairs pairs;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view piece = raw.substr(start, end - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      // Only the first "=" splits, so "a=b=c" gives the value "b=c". Without one, eq is npos, the
      // whole piece is the name and the value is empty.
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
      pairs.emplace_back(QueryUnescape(key), QueryUnescape(value));
    }
    start = end + 1;
  }
  return pairs;
}

std::string FormEncode(QueryPairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace zolvex::protocol
