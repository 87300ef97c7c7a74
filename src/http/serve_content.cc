/*
 * Serves a seekable body over HTTP, whole or as one byte range, and provides a file-backed reader
 * for it. ServeContent parses the Range header, settles status and headers, then copies the range
 * in blocks through ReadAt. Since the length is announced up front, a failure midway can only cut
 * the answer short.
 */
#include "http/serve_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "kernel/text.h"

namespace zolvex::http {
namespace {

// Below malloc's mmap threshold, so a block comes from the thread's arena
// and its release unmaps nothing (unmapping stalls every thread of the
// process while many answers run at once).
constexpr int64_t kServeBlock = 64 * 1024;

struct ByteRange {
  int64_t first = 0;
  int64_t length = 0;
};

// nullopt: no usable range header (serve whole). An empty range with
// length -1: unsatisfiable.
std::optional<ByteRange> ParseRange(std::string_view header, int64_t size) {
  std::string h = Trim(header);
  if (!h.starts_with("bytes=")) return std::nullopt;
  std::string spec = Trim(std::string_view(h).substr(6));
  // Several ranges in one header are not supported; the whole body is served instead.
  if (spec.find(',') != std::string::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = Trim(std::string_view(spec).substr(0, dash));
  std::string b = Trim(std::string_view(spec).substr(dash + 1));
  ByteRange bad{0, -1};
  // Suffix form, counting from the end: for size 1000, "bytes=-200" gives first 800 and length
  // 200, and "bytes=-5000" is cut to all 1000 bytes.
  if (a.empty()) {
    auto n = ParseDecimalInt(b);
    if (!n || *n < 0) return std::nullopt;
    if (*n == 0 || size == 0) return bad;
    int64_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  auto first = ParseDecimalInt(a);
  if (!first || *first < 0) return std::nullopt;
  // A start at or past the end is unsatisfiable, so any range on an empty body ends here or in the
  // suffix case above.
  if (*first >= size) return bad;
  int64_t last = size - 1;
  if (!b.empty()) {
    auto l = ParseDecimalInt(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  // Both ends are inclusive, hence the plus one: "bytes=0-99" is 100 bytes.
  return ByteRange{*first, last - *first + 1};
}

}  // namespace

void ServeContent(Request& request, ResponseWriter& writer, SeekableReader& body, int64_t size) {
  ByteRange range{0, size};
  int status = 200;
  if (auto r = ParseRange(request.Header("Range"), size)) {
    if (r->length < 0) {
      writer.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
      writer.WriteHeader(416);
      writer.Write("requested range not satisfiable\n");
      return;
    }
    range = *r;
    status = 206;
    writer.Header().Set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                             std::to_string(range.first + range.length - 1) + "/" +
                                             std::to_string(size));
  }
  writer.Header().Set("Content-Length", std::to_string(range.length));
  writer.WriteHeader(status);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (request.method == "HEAD") {
    writer.Flush();
    return;
  }
  // Left uninitialised: every byte sent is read into it first.
  const size_t block_size = static_cast<size_t>(std::min<int64_t>(range.length, kServeBlock));
  std::unique_ptr<char[]> block(new char[std::max<size_t>(block_size, 1)]);
  int64_t offset = range.first;
  int64_t left = range.length;
  while (left > 0 && !request.ctx.Done()) {
    // The last block may be shorter, and ReadAt may return less than asked; the loop advances by
    // what was actually read.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block_size)));
    auto n = body.ReadAt(std::span<char>(block.get(), want), offset);
    if (!n || *n == 0) return;  // the announced length makes the short answer visible
    if (!writer.Write(std::string_view(block.get(), *n))) return;
    offset += static_cast<int64_t>(*n);
    left -= static_cast<int64_t>(*n);
  }
}

// On success the reader owns the descriptor and its destructor closes it.
Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + path));
  return std::make_unique<FileReader>(fd);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::ReadAt(std::span<char> out, int64_t offset) {
  for (;;) {
    // pread takes the offset as an argument and leaves the descriptor's own position alone. A call
    // interrupted by a signal is retried; a result of 0 means end of file.
    ssize_t n = ::pread(fd_, out.data(), out.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::Errno("read"));
  }
}

Result<int64_t> FileReader::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(Error::Errno("stat"));
  return static_cast<int64_t>(st.st_size);
}

}  // namespace zolvex::http
