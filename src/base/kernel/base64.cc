/*
 * Converts between bytes and base64 text in the standard or the URL alphabet. Encoding writes no
 * padding, and Base64Decode is its strict inverse. Base64DecodePadded reads the other common form,
 * with "=" padding and line breaks. Both decoders look characters up in reverse tables built at
 * compile time from the same alphabets the encoder uses.
 */
#include "base/kernel/base64.h"

#include <array>

namespace zolvex {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or -1 when it is outside the alphabet. "=" is one of those,
// so Base64Decode refuses padded text.
constexpr std::array<int8_t, 256> ReverseOf(const char* alphabet) {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}

constexpr auto kStdReverse = ReverseOf(kStd);
constexpr auto kUrlReverse = ReverseOf(kUrl);

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  const char* table = alphabet == Base64Alphabet::kUrl ? kUrl : kStd;
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() - whole * 3;
  // One left-over byte needs two characters and two need three: 4 bytes give 4 + 2 = 6.
  const size_t length = whole * 4 + (rest == 0 ? 0 : rest + 1);
  // Without the unsigned char step, bytes from 0x80 up could sign-extend and spoil the
  // neighbouring bits.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::string out;
  // Written in place: encoded request bodies run to tens of megabytes, and a
  // character at a time through push_back costs several times the copy.
  out.resize_and_overwrite(length, [&](char* p, size_t) {
    size_t i = 0;
    for (size_t g = 0; g < whole; ++g, i += 3) {
      // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
      const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
      *p++ = table[v >> 18 & 63];
      *p++ = table[v >> 12 & 63];
      *p++ = table[v >> 6 & 63];
      *p++ = table[v & 63];
    }
    if (rest == 1) {
      const uint32_t v = at(i) << 16;
      *p++ = table[v >> 18 & 63];
      *p++ = table[v >> 12 & 63];
    } else if (rest == 2) {
      const uint32_t v = at(i) << 16 | at(i + 1) << 8;
      *p++ = table[v >> 18 & 63];
      *p++ = table[v >> 12 & 63];
      *p++ = table[v >> 6 & 63];
    }
    // Must equal the number of characters written above, as it becomes the string's size.
    return length;
  });
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  const auto& rev = alphabet == Base64Alphabet::kUrl ? kUrlReverse : kStdReverse;
  // A single character past a full group carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    // Old bits shift out at the top harmlessly; at most 12 are pending at once.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // Bits left after the last byte must be zero, so each byte string has one spelling: "TQ" decodes
  // to "M", but "TR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail("illegal base64 data: non-zero trailing bits");
  }
  return out;
}

Result<std::string> Base64DecodePadded(std::string_view text, Base64Alphabet alphabet) {
  const auto& rev = alphabet == Base64Alphabet::kUrl ? kUrlReverse : kStdReverse;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int filled = 0;   // characters of the current group, padding included
  int padding = 0;  // "=" seen in the current group
  bool ended = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // After a padded group only line breaks may follow.
    if (ended) return Fail("illegal base64 data at input byte " + std::to_string(i));
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (filled < 2) return Fail("illegal base64 data at input byte " + std::to_string(i));
      ++padding;
    } else {
      int8_t v = rev[static_cast<unsigned char>(c)];
      if (v < 0 || padding > 0) {
        return Fail("illegal base64 data at input byte " + std::to_string(i));
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    if (++filled < 4) continue;
    // Shifts in zeros for the padded places so that the bytes sit at fixed positions: "TQ==" gives
    // 0x4D0, then 0x4D0000, and one byte, 0x4D, is taken.
    group <<= 6 * padding;
    int bytes = 3 - padding;
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(group >> (16 - 8 * k) & 0xff));
    ended = padding > 0;
    group = 0;
    filled = 0;
    padding = 0;
  }
  // Padding is required here, so "TQ" alone fails.
  if (filled != 0) return Fail("illegal base64 data: incomplete final group");
  return out;
}

}  // namespace zolvex
