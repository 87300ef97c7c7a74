/*
 * Escapes text byte by byte through one shared character test and one shared percent writer; the
 * two public functions differ in the extra characters they let through and in how they treat a
 * blank.
 */
#include "providers/protocol/url_escape.h"

namespace zolvex::protocol {
namespace {

// Bytes from 0x80 up fail each range, so every byte of a multi-byte UTF-8 character gets escaped.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte has to be unsigned, as a negative one would index outside kHex. "/" is 0x2F: digits 2
  // and F, so "%2F".
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string PathSegmentEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c) ||
        std::string_view("$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

}  // namespace zolvex::protocol
