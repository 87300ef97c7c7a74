// Serves a seekable body the way a standard HTTP file server does: the
// conditional headers (If-Match, If-Unmodified-Since, If-None-Match with
// weak comparison, If-Modified-Since), byte ranges with If-Range, one
// range as 206 with Content-Range, several as multipart/byteranges, a range
// that cannot be met as 416, HEAD with the headers and length only. The
// body is read in blocks at their offsets and streamed, never held whole.
//
// The caller sets Content-Type (and the other headers of its answer)
// before the call; the validators given in ContentFacts are written here.
// A Range header that does not parse is ignored (the whole body, 200), as
// is one whose numbers do not fit 64 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "system/http/handler.h"

namespace zolvex::http {

class SeekableReader {
 public:
  virtual ~SeekableReader() = default;
  virtual Result<size_t> ReadAt(std::span<char> out, int64_t offset) = 0;
  // An open file holding the body's bytes at the same offsets, which a
  // writer may hand to its socket without copying them through memory; -1
  // when the body has none. The reader keeps owning it.
  virtual int FileDescriptor() const { return -1; }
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
  int FileDescriptor() const override { return fd_; }

 private:
  int fd_;
};

struct ContentFacts {
  int64_t size = 0;
  // The entity tag as sent, quotes included ("\"abc\"" or "W/\"abc\"");
  // empty for none.
  std::string etag;
  // Sent as Last-Modified and compared at whole seconds; none for unknown.
  std::optional<TimePoint> last_modified;
};

void ServeContent(Request& request, ResponseWriter& writer, SeekableReader& body,
                  const ContentFacts& facts);
// Without validators: only the range headers count.
void ServeContent(Request& request, ResponseWriter& writer, SeekableReader& body, int64_t size);

// Sends `length` bytes of the body from `first` on, in blocks read at their
// offsets, until the request ends; false when the peer left or the body
// ended early.
bool SendBodyRange(Request& request, ResponseWriter& writer, SeekableReader& body, int64_t first,
                   int64_t length);

// One satisfiable range, last byte included.
struct ByteSpan {
  int64_t first = 0;
  int64_t last = 0;
};
struct RangeRequest {
  enum class Kind { kNone, kRanges, kUnsatisfiable };
  Kind kind = Kind::kNone;
  std::vector<ByteSpan> spans;  // kRanges: in the order asked
};
// A "bytes=" header against a body of `size` bytes: kNone when it is
// absent or does not parse, kUnsatisfiable when no range fits.
RangeRequest ParseRangeHeader(std::string_view header, int64_t size);

// Whether an If-None-Match list names the tag (weak comparison; "*"
// matches anything).
bool IfNoneMatchFinds(std::string_view header, std::string_view etag);

}  // namespace zolvex::http
