/*
 * Serves a body from memory by shrinking a view from the front, and collects any reader's body up
 * to a limit.
 */
#include "base/platform/payload_reader.h"

#include <algorithm>
#include <cstring>

namespace zolvex::platform {

Result<size_t> StringPayloadReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Result<std::string> ReadAtMost(PayloadReader& reader, size_t limit, size_t expected) {
  std::string out;
  if (expected > 0) out.reserve(std::min(expected, limit) + 1);
  char buf[64 * 1024];
  while (out.size() <= limit) {
    // Asking for one byte past the limit reveals an oversized body: with limit 10, an 11th byte
    // ends the loop.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ZX_ASSIGN_OR_RETURN(size_t n, reader.Read(buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace zolvex::platform
