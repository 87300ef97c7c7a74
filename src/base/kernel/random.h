// Cryptographic randomness for identifiers and tokens, from OpenSSL's
// RAND_bytes. A failing source is an error; callers never substitute a
// constant. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/kernel/error.h"

namespace zolvex {

Status RandomBytes(std::span<uint8_t> out);
Result<std::string> RandomString(size_t n);  // n random bytes as a byte string
// n random bytes as 2n lower-case hexadecimal characters.
Result<std::string> RandomHex(size_t n);

// A random (version 4) UUID in its 36-character lower-case text form.
Result<std::string> RandomUUID();

std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

// 32 lower-case hexadecimal characters from 16 random bytes; when the random
// source fails, the current Unix time in nanoseconds as decimal digits (still
// unique per call site, unlike a constant). The bytes are cut from a
// per-thread block of RAND_bytes output (one call serves 32 ids), which a
// forked child never reuses.
std::string NewID();

}  // namespace zolvex
