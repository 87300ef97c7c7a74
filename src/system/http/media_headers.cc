/*
 * Turns a stored file's declared type, kind and name into response header values.
 * SetStoredMediaHeaders asks ServesInline for the disposition, while ContentDisposition stands
 * apart and builds both forms of the name in one pass over it. No state is kept between calls.
 */
#include "system/http/media_headers.h"

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::http {

bool ServesInline(std::string_view mime_type, std::string_view kind) {
  if (ToLowerAscii(Trim(kind)) == "file") return false;
  // Parameters are cut first, then blanks and case: "Image/PNG ; q=1" becomes "image/png". Without
  // a ";" the whole string stays.
  std::string type = ToLowerAscii(Trim(mime_type.substr(0, mime_type.find(';'))));
  static constexpr std::string_view kInlineImages[] = {"image/png", "image/jpeg", "image/gif",
                                                       "image/webp"};
  for (std::string_view t : kInlineImages) {
    if (type == t) return true;
  }
  // The size test demands a subtype: "video/mp4" passes, a bare "video/" does not.
  auto below = [&](std::string_view top) {
    return type.size() > top.size() && type.starts_with(top);
  };
  return below("video/") || below("audio/");
}

void SetStoredMediaHeaders(Headers& headers, std::string_view mime_type, std::string_view kind) {
  headers.Set("X-Content-Type-Options", "nosniff");
  headers.Set("Content-Security-Policy", "sandbox");
  headers.Set("Content-Disposition", ServesInline(mime_type, kind) ? "inline" : "attachment");
}

std::string ContentDisposition(std::string_view type, std::string_view file_name) {
  std::string ascii;
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto is_attr_char = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (size_t i = 0; i < file_name.size();) {
    size_t len = 1;
    int32_t rune = DecodeRune(file_name, i, len);
    // An undecodable byte gives a negative rune; without the rune >= 0 test it would count as
    // below 0x20 and be dropped instead of replaced.
    if (rune >= 0 && (rune < 0x20 || rune == 0x7f || (rune >= 0x80 && rune < 0xa0))) {
      i += len;
      continue;
    }
    std::string utf8;
    if (rune < 0) {
      AppendRune(utf8, 0xFFFD);
    } else {
      utf8.assign(file_name.substr(i, len));
    }
    if (rune >= 0 && rune < 0x80) {
      if (rune != '"' && rune != '\\') ascii.push_back(static_cast<char>(rune));
    } else {
      ascii.push_back('_');
    }
    for (unsigned char c : utf8) {
      if (is_attr_char(c)) {
        encoded.push_back(static_cast<char>(c));
      } else {
        // The unsigned loop variable keeps c >> 4 within 0 to 15, so 0xE7 gives "%E7". A literal
        // "%" is no attr char and becomes "%25".
        encoded.push_back('%');
        encoded.push_back(kHex[c >> 4]);
        encoded.push_back(kHex[c & 15]);
      }
    }
    i += len;
  }
  std::string out(type);
  out += "; filename=\"";
  out += ascii;
  out += "\"; filename*=UTF-8''";
  out += encoded;
  return out;
}

}  // namespace zolvex::http
