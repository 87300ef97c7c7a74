/*
 * Feeds content to a store or reader from memory, a whole file or one range of a file. File bodies
 * keep their position in the object and read with explicit offsets, so the descriptor's own offset
 * plays no part. A store can try MoveTo, then CopyTo, then plain Read: an answer of false has
 * consumed nothing, so the next way starts from the same position.
 */
#include "library/asset/body.h"

#include <fcntl.h>
#include <stdio.h>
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

// A failed ReadAt returns before the position moves, so the same bytes can be asked for again.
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

// The -1 makes a second Close, including the destructor's, do nothing, and keeps later reads off a
// descriptor number the system may have given to another file.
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
    if (errno != EINTR) return Fail(Error::Errno("read local resource"));
  }
}

Result<bool> FileBody::CopyTo(int fd) {
  if (fd_ < 0) return Fail("file is closed");
  ZX_ASSIGN_OR_RETURN(int64_t copied, CopyFileBytes(fd_, &pos_, fd, -1));
  (void)copied;
  return true;
}

namespace {

// Inode numbers repeat across file systems, so the device must match as well.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<bool> FileBody::MoveTo(int dir, const std::string& name) {
  if (fd_ < 0) return Fail("file is closed");
  // A rename hands over the whole file. With 10 of 100 bytes already read the caller is owed 90,
  // which only a copy can give.
  if (handed_over_.empty() || pos_ != 0) return false;
  // Only the descriptor's own file, with no second name that would still
  // reach it once it is stored, is taken; anything else is copied.
  struct stat own {
  }, named{};
  // lstat does not follow links, so a symbolic link under the handed-over name has its own inode
  // and is not taken.
  if (::fstat(fd_, &own) != 0 || !S_ISREG(own.st_mode) || own.st_nlink != 1 ||
      ::lstat(handed_over_.c_str(), &named) != 0 || !SameFile(own, named)) {
    return false;
  }
  // Another file system (EXDEV) or any other refusal leaves both names as
  // they were.
  if (::renameat2(AT_FDCWD, handed_over_.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
    return false;
  }
  struct stat moved {};
  if (::fstatat(dir, name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(own, moved)) {
    // Replaced between the look and the rename: the stranger goes back.
    (void)::renameat2(dir, name.c_str(), AT_FDCWD, handed_over_.c_str(), RENAME_NOREPLACE);
    return false;
  }
  // With the name cleared, a second MoveTo after a Rewind answers false; the position at the
  // file's size makes the next Read return 0.
  handed_over_.clear();
  pos_ = static_cast<int64_t>(own.st_size);
  return true;
}

Result<int64_t> CopyFileBytes(int in, int64_t* offset, int out, int64_t want) {
  int64_t copied = 0;
  auto more = [&] { return want < 0 || copied < want; };
  // Caps a request at what is still wanted: want 1000 with 400 copied asks for 600. A negative
  // want asks for the full cap until a call returns 0.
  auto ask = [&](int64_t cap) { return want < 0 ? cap : std::min(cap, want - copied); };
  // In the kernel first; a file system that cannot (another file system,
  // no support) says so at once, and one that copies nothing leaves the
  // rest to the buffer below, which also tells the real end of `in`.
  while (more()) {
    loff_t from = *offset;
    ssize_t n =
        ::copy_file_range(in, &from, out, nullptr, static_cast<size_t>(ask(int64_t{1} << 30)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == ETXTBSY)
        break;
      return Fail(Error::Errno("copy local resource"));
    }
    if (n == 0) break;
    *offset = from;
    copied += n;
  }
  std::string buf;
  while (more()) {
    // Allocated only when this loop runs. A negative want does get here even after the kernel
    // copied everything, for the one read that confirms the end.
    if (buf.empty()) buf.resize(size_t{1} << 20);
    ssize_t n = ::pread(in, buf.data(), static_cast<size_t>(ask(static_cast<int64_t>(buf.size()))),
                        *offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno("read local resource"));
    if (n == 0) break;
    // write may take fewer bytes than given, so the rest of the chunk is offered again.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Error::Errno("write local resource"));
      done += w;
    }
    *offset += n;
    copied += n;
  }
  return copied;
}

// Uses the process id because /proc/self would mean the other process once it opens the path. The
// path works only while this descriptor is open.
std::string FileBody::ProcPath() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

Result<size_t> RangeBody::Read(std::span<char> out) {
  if (left_ <= 0 || !file_) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(out.size())));
  ZX_ASSIGN_OR_RETURN(size_t n, file_->ReadAt(out.first(want), next_));
  // The range's length was promised, so an early end is an error, not a short body.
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
    if (out.size() + n > limit) return Fail("body exceeds its limit");
    out.append(buf, n);
  }
}

}  // namespace zolvex::asset
