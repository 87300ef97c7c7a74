/*
 * Draws bytes from OpenSSL's generator and turns them into raw strings, hex text and ids.
 * RandomBytes is the source for the string functions, and its failure travels up through
 * RandomString and RandomHex to NewID, which alone replaces it with another value.
 */
#include "kernel/random.h"

#include <openssl/rand.h>

#include <chrono>
#include <climits>

#include "kernel/clock.h"

namespace zolvex {

Status RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so a request above INT_MAX is filled in several chunks.
    int chunk = static_cast<int>(std::min<size_t>(out.size() - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      return Fail("cryptographic random source failed");
    }
    done += static_cast<size_t>(chunk);
  }
  return Ok();
}

Result<std::string> RandomString(size_t n) {
  std::string s(n, '\0');
  ZX_RETURN_IF_ERROR(RandomBytes({reinterpret_cast<uint8_t*>(s.data()), s.size()}));
  return s;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("invalid hex length");
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hex character");
    // For "af" this gives 10 << 4 | 15, which is 175.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  ZX_ASSIGN_OR_RETURN(std::string raw, RandomString(n));
  return HexEncode(raw);
}

std::string NewID() {
  auto hex = RandomHex(16);
  if (hex) return *hex;
  // Without random bytes the id is the clock's nanosecond count in decimal, so callers can't rely
  // on 32 hex digits.
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(RealClock().Now().time_since_epoch());
  return std::to_string(ns.count());
}

}  // namespace zolvex
