// Serves a seekable body with byte ranges: one range of "Range: bytes=..."
// answers 206 with Content-Range, a range that cannot be met answers 416,
// a list of several ranges is served whole (200), HEAD sends the headers
// and the length only. The body is streamed in blocks, never held whole.
// Conditional headers are not evaluated. The caller sets Content-Type.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "http/handler.h"

namespace zolvex::http {

class SeekableReader {
 public:
  virtual ~SeekableReader() = default;
  virtual Result<size_t> ReadAt(std::span<char> out, int64_t offset) = 0;
};

// A reader over an open file descriptor, which it owns and closes. pread
// keeps no position, so readers of one file share nothing.
class FileReader final : public SeekableReader {
 public:
  // Opens `path` read-only.
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override;
  // The file's current size.
  Result<int64_t> Size() const;

 private:
  int fd_;
};

void ServeContent(Request& request, ResponseWriter& writer, SeekableReader& body, int64_t size);

}  // namespace zolvex::http
