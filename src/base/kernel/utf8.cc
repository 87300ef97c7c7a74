/*
 * Decodes, encodes, checks, cuts and trims UTF-8 text. The scans rest on DecodeRune, which reports
 * how many bytes to step over; because that is at least one even for invalid input, each loop
 * moves forward. Functions that rebuild text put U+FFFD in place of each invalid byte, while those
 * returning a view leave the bytes as they are.
 */
#include "base/kernel/utf8.h"

namespace zolvex {

// The caller must pass i < s.size(), since the first byte is read unchecked.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Set before any return, so every failure below consumes exactly one byte and the next call
  // starts at the byte after it.
  len = 1;
  if (c < 0x80) return c;
  size_t need;
  int32_t rune;
  int32_t min;
  // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes, and F5 upwards
  // would exceed U+10FFFF; all of them fall to the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, rune = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, rune = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, rune = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -1;
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    rune = rune << 6 | (cc & 0x3F);
  }
  // Refuses what the lead byte alone cannot rule out: E0 80 80 is overlong (0 is below 0x800), ED
  // A0 80 is the surrogate 0xD800, and F4 90 80 80 is 0x110000.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return -1;
  len = need + 1;
  return rune;
}

void AppendRune(std::string& out, int32_t r) {
  // Values with no UTF-8 form, DecodeRune's -1 among them, are written as U+FFFD.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++n) DecodeRune(s, i, len);
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    // Lists check every name they write: plain ASCII is stepped over here.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      len = 1;
      continue;
    }
    if (DecodeRune(s, i, len) < 0) return false;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  // U+FFFD takes three bytes in place of one, so the spare eight cover four replacements before
  // the string has to grow.
  out.reserve(s.size() + 8);
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
  }
  return out;
}

std::string_view CutUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The character the cut falls in starts at most three bytes back.
  size_t start = max_bytes;
  // s[max_bytes] is the first byte dropped; if it is not a continuation byte, the cut already lies
  // between characters.
  while (start > 0 && max_bytes - start < 3 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  if (start == max_bytes) return s.substr(0, max_bytes);
  size_t len = 0;
  // Cutting 61 E2 82 AC at 3 steps back to 1, where a three-byte character ends at 4, past the
  // cut, so only "a" is kept. Invalid bytes do not move the cut.
  if (DecodeRune(s, start, len) >= 0 && start + len > max_bytes) return s.substr(0, start);
  return s.substr(0, max_bytes);
}

std::string FirstRunes(std::string_view s, size_t limit) {
  std::string out;
  size_t n = 0;
  for (size_t i = 0, len = 0; i < s.size() && n < limit; i += len, ++n) {
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
  }
  return out;
}

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Most texts begin and end with a visible ASCII character: nothing to cut.
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (s.empty() || (visible(s.front()) && visible(s.back()))) return s;
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    int32_t r = DecodeRune(s, start, len);
    // An invalid byte decodes to -1, which is no space, so trimming stops there and keeps it.
    if (!IsUnicodeSpace(r)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    size_t len;
    int32_t r = DecodeRune(s, k, len);
    // The decoded character must end exactly at `end`; for a blank followed by a stray 80, the
    // step back finds the blank with length 1, and the stray byte is kept.
    if (k + len != end || !IsUnicodeSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace zolvex
