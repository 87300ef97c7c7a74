#include "base/kernel/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/kernel/clock.h"

namespace zolvex {

Status RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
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
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  ZX_ASSIGN_OR_RETURN(std::string raw, RandomString(n));
  return HexEncode(raw);
}

Result<std::string> RandomUUID() {
  uint8_t b[16];
  ZX_RETURN_IF_ERROR(RandomBytes(b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

namespace {

// RAND_bytes costs the same few microseconds for 16 bytes as for 512 (its
// fixed part is the walk to the thread's generator and its locks), and ids
// are made on hot paths (every slot lease takes one). So ids are cut from a
// per-thread block of generator output, refilled when used up. A forked
// child refills before its first id, so parent and child never share one.
constexpr size_t kIdBytes = 16;
constexpr size_t kIdBlock = 32 * kIdBytes;

std::atomic<uint64_t> g_forks{0};
void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct IdBlock {
  uint8_t bytes[kIdBlock];
  size_t used = kIdBlock;
  uint64_t forks = 0;
  ~IdBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }
};
thread_local IdBlock t_ids;

bool TakeIdBytes(uint8_t* out) {
  static const bool watching = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (t_ids.used == kIdBlock || t_ids.forks != forks || !watching) {
    if (RAND_bytes(t_ids.bytes, static_cast<int>(kIdBlock)) != 1) return false;
    t_ids.used = 0;
    t_ids.forks = forks;
  }
  std::memcpy(out, t_ids.bytes + t_ids.used, kIdBytes);
  OPENSSL_cleanse(t_ids.bytes + t_ids.used, kIdBytes);
  t_ids.used += kIdBytes;
  return true;
}

}  // namespace

std::string NewID() {
  uint8_t raw[kIdBytes];
  if (TakeIdBytes(raw)) {
    return HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  }
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(RealClock().Now().time_since_epoch());
  return std::to_string(ns.count());
}

}  // namespace zolvex
