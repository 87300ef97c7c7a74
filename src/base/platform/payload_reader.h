// PayloadReader is a body read in pieces: the outgoing request bodies that
// the provider call log describes, and the parts of a multipart form. The
// reader is closed when it is destroyed.
//
// A reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::platform {

class PayloadReader {
 public:
  virtual ~PayloadReader() = default;
  // Up to n bytes into buf; 0 only at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A reader over bytes held in memory (which must outlive it).
class StringPayloadReader final : public PayloadReader {
 public:
  explicit StringPayloadReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Reads until the end or until more than `limit` bytes have arrived (then
// limit + 1 bytes are returned, so the caller can tell). `expected`, when
// the caller knows the size, is reserved up front (at most limit + 1), so
// a large body is not copied while the buffer grows.
Result<std::string> ReadAtMost(PayloadReader& reader, size_t limit, size_t expected = 0);

}  // namespace zolvex::platform
