// Decoding of HTML character references.
#include "base/kernel/html_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/kernel/utf8.h"

namespace zolvex {
namespace {

struct NamedReference {
  std::string_view name;  // without the "&", with the ";" where it has one
  char32_t first;
  char32_t second;  // 0 when the reference stands for one code point
};

constexpr NamedReference kNamedReferences[] = {
#include "base/kernel/html_entities.inc"
};

// Names without ";" (the ones HTML still accepts unterminated) are at most
// this long.
constexpr size_t kLongestUnterminatedName = 6;

const NamedReference* FindNamed(std::string_view name) {
  const NamedReference* end = std::end(kNamedReferences);
  const NamedReference* it = std::lower_bound(
      std::begin(kNamedReferences), end, name,
      [](const NamedReference& ref, std::string_view key) { return ref.name < key; });
  return it != end && it->name == name ? it : nullptr;
}

// What a numeric reference to 0x80-0x9F stands for: the windows-1252
// character, or the code point itself where that code page has none.
constexpr std::array<char32_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the numeric reference at text[i] == '&', text[i + 1] == '#'.
// Returns the bytes it took, 0 when no digit follows.
size_t DecodeNumeric(std::string_view text, size_t i, std::string& out) {
  size_t k = i + 2;
  int base = 10;
  if (k < text.size() && (text[k] == 'x' || text[k] == 'X')) {
    base = 16;
    ++k;
  }
  const size_t digits_start = k;
  // Saturates just past the Unicode range, so very long digit runs stay
  // invalid instead of wrapping into a valid code point.
  uint32_t value = 0;
  for (; k < text.size(); ++k) {
    int d =
        base == 16 ? HexDigit(text[k]) : (text[k] >= '0' && text[k] <= '9' ? text[k] - '0' : -1);
    if (d < 0) break;
    value = std::min<uint32_t>(value * base + d, 0x110000);
  }
  if (k == digits_start) return 0;
  if (k < text.size() && text[k] == ';') ++k;
  if (value >= 0x80 && value <= 0x9F) {
    value = kWindows1252[value - 0x80];
  } else if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    value = 0xFFFD;
  }
  AppendRune(out, static_cast<int32_t>(value));
  return k - i;
}

// Decodes the named reference at text[i] == '&': the longest name in the
// list. Returns the bytes it took, 0 when no name matches.
size_t DecodeNamed(std::string_view text, size_t i, std::string& out) {
  size_t end = i + 1;
  while (end < text.size() && IsAsciiAlnum(text[end])) ++end;
  if (end == i + 1) return 0;
  const NamedReference* ref = nullptr;
  size_t taken = 0;
  if (end < text.size() && text[end] == ';') {
    ref = FindNamed(text.substr(i + 1, end + 1 - (i + 1)));
    taken = end + 1 - i;
  }
  for (size_t len = std::min(end - (i + 1), kLongestUnterminatedName); !ref && len >= 2; --len) {
    ref = FindNamed(text.substr(i + 1, len));
    taken = len + 1;
  }
  if (!ref) return 0;
  AppendRune(out, static_cast<int32_t>(ref->first));
  if (ref->second != 0) AppendRune(out, static_cast<int32_t>(ref->second));
  return taken;
}

}  // namespace

std::string UnescapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    size_t taken = amp + 1 < text.size() && text[amp + 1] == '#' ? DecodeNumeric(text, amp, out)
                                                                 : DecodeNamed(text, amp, out);
    if (taken == 0) {
      out.push_back('&');
      taken = 1;
    }
    i = amp + taken;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace zolvex
