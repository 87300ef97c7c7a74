/*
 * Reads bytes from memory, from an open file or from a range of one. FileBody and RangeBody each
 * track their own position and read through ReadAt, which leaves the descriptor's offset alone.
 * ReadAll drains a body until a read returns zero.
 */
#include "asset/body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zolvex::asset {

Result<size_t> BytesBody::Read(std::span<char> out) {
  size_t n = std::min(out.size(), data_.size() - pos_);
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> FileBody::Read(std::span<char> out) {
  ZX_ASSIGN_OR_RETURN(size_t n, ReadAt(out, pos_));
  pos_ += static_cast<int64_t>(n);
  return n;
}

Status FileBody::Rewind() {
  if (fd_ < 0) return Fail("file is closed");
  pos_ = 0;
  return Ok();
}

void FileBody::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<int64_t> FileBody::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(Error::Errno("stat local resource"));
  return static_cast<int64_t>(st.st_size);
}

Result<size_t> FileBody::ReadAt(std::span<char> out, int64_t offset) const {
  if (fd_ < 0) return Fail("file is closed");
  while (true) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    // A signal can interrupt the read before any byte arrives; that is retried, not reported.
    if (errno != EINTR) return Fail(Error::Errno("read local resource"));
  }
}

// The path names this process's descriptor, so it is usable only while the file stays open.
std::string FileBody::ProcPath() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

Result<size_t> RangeBody::Read(std::span<char> out) {
  if (left_ <= 0 || !file_) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(out.size())));
  ZX_ASSIGN_OR_RETURN(size_t n, file_->ReadAt(out.first(want), next_));
  // A file shorter than its range must not pass as complete: with 10 bytes left and 4 in the file,
  // one read can return 4 and the next fails.
  if (n == 0) return Fail("local resource ended before its range");
  next_ += static_cast<int64_t>(n);
  left_ -= static_cast<int64_t>(n);
  return n;
}

Result<std::string> ReadAll(Body& body, size_t limit) {
  std::string out;
  char buf[64 << 10];
  while (true) {
    ZX_ASSIGN_OR_RETURN(size_t n, body.Read(buf));
    if (n == 0) return out;
    // Checked before appending, so a body of exactly limit bytes passes and one byte more fails.
    if (out.size() + n > limit) return Fail("body exceeds its limit");
    out.append(buf, n);
  }
}

}  // namespace zolvex::asset
