// Byte streams that carry a resource's content: what a store reads from
// (an upload part, a download held in memory, a file) and what a read hands
// back (a whole file or one range of it).
//
// A Body is read by one thread at a time. Closing happens when the value is
// destroyed; Close() is there for callers that want the descriptor gone
// before that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/error.h"

namespace zolvex::asset {

class FileBody;

class Body {
 public:
  virtual ~Body() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<char> out) = 0;
  // Moves back to the start; bodies that cannot seek say so.
  virtual Status Rewind() { return Fail("body cannot seek"); }
  virtual void Close() {}
  // The whole open file behind the body, for readers that serve ranges
  // and validators from it; nullptr for any other body.
  virtual FileBody* File() { return nullptr; }
  // Appends the rest of the body to the open file `fd` (at its offset)
  // without passing it through the caller's memory, for a store writing
  // the body into a file; what is copied counts as read. False when the
  // body cannot, and the caller reads it instead.
  virtual Result<bool> CopyTo(int /*fd*/) { return false; }
  // Renames the file behind an unread body to `name` in the folder `dir`
  // (a name that must not exist yet), for a store that would otherwise
  // copy a file its producer gives up; the whole body then counts as read.
  // False when the body cannot, and nothing moved: the caller copies it.
  virtual Result<bool> MoveTo(int /*dir*/, const std::string& /*name*/) { return false; }
};

// Copies `want` bytes (all that is left when negative) of the file `in`
// from *offset on to the file `out` at its own offset, inside the kernel
// (copy_file_range) where the file systems allow it and through a buffer
// where they do not, and moves *offset on. Answers the bytes copied,
// fewer than asked only at the end of `in`.
Result<int64_t> CopyFileBytes(int in, int64_t* offset, int out, int64_t want);

// A body over bytes it owns.
class BytesBody final : public Body {
 public:
  explicit BytesBody(std::string data) : owned_(std::move(data)), data_(owned_) {}
  BytesBody(const BytesBody&) = delete;
  BytesBody& operator=(const BytesBody&) = delete;
  Result<size_t> Read(std::span<char> out) override;
  Status Rewind() override {
    pos_ = 0;
    return Ok();
  }

 private:
  std::string owned_;
  std::string_view data_;
  size_t pos_ = 0;
};

// An open read-only file: the descriptor is this value's own.
class FileBody final : public Body {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  // A file whose name at `handed_over` its producer gives up with the
  // body: MoveTo may take the file away under another name instead of
  // having its bytes copied. The name must be the descriptor's own file.
  FileBody(int fd, std::string handed_over) : fd_(fd), handed_over_(std::move(handed_over)) {}
  ~FileBody() override { Close(); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  Result<size_t> Read(std::span<char> out) override;
  Status Rewind() override;
  void Close() override;
  FileBody* File() override { return this; }
  Result<bool> CopyTo(int fd) override;
  Result<bool> MoveTo(int dir, const std::string& name) override;

  int fd() const { return fd_; }
  Result<int64_t> Size() const;
  // Bytes at offset without moving the position.
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) const;
  // A path another process can open to reach this very file.
  std::string ProcPath() const;

 private:
  int fd_ = -1;
  int64_t pos_ = 0;
  std::string handed_over_;  // empty once moved, or when never given
};

// length bytes of a file from first on; reads only those bytes.
class RangeBody final : public Body {
 public:
  RangeBody(std::unique_ptr<FileBody> file, int64_t first, int64_t length)
      : file_(std::move(file)), next_(first), left_(length) {}
  Result<size_t> Read(std::span<char> out) override;
  void Close() override {
    if (file_) file_->Close();
  }

 private:
  std::unique_ptr<FileBody> file_;
  int64_t next_;
  int64_t left_;
};

// Nothing to read, nothing to close.
class EmptyBody final : public Body {
 public:
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

// Reads a body to its end, at most limit bytes (a longer body fails).
Result<std::string> ReadAll(Body& body, size_t limit);

}  // namespace zolvex::asset
