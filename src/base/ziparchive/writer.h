// ZIP archives written with libarchive: the project export and the
// diagnostic bundle hand these to people and to other programs, so entries
// are plain Deflate (or stored), names are UTF-8 and marked so, every entry
// carries the same fixed time (two exports of the same content are the same
// bytes), and an entry or an archive past 4 GiB gets ZIP64 records.
//
// A Writer is used from one thread at a time. Bytes go only to the sink given
// to Open, in order; the archive is whole once Close has succeeded. A Writer
// dropped without Close leaves the sink with a partial archive, which the
// caller discards (a temporary file, usually).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::ziparchive {

// Receives the archive's bytes; an error stops the writer.
using SinkFunc = std::function<Status(std::string_view bytes)>;
// Fills up to cap bytes of buf and returns how many; 0 means the end.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t cap)>;

enum class Method { kDeflate, kStore };

struct EntryOptions {
  Method method = Method::kDeflate;
};

// An entry name that is empty, absolute, holds a "." or ".." segment, an
// empty segment, a backslash, a NUL or bytes that are not UTF-8.
inline const Error kErrInvalidEntryName = Error::New("zip entry name is invalid");
// A streamed entry whose reader gave more or fewer bytes than declared.
inline const Error kErrEntrySizeMismatch = Error::New("zip entry size does not match its bytes");

bool ValidEntryName(std::string_view name);

struct WriterOptions {
  // Every entry's DOS date and time fields 0, in the local and the central
  // headers, as archives for other programs are expected to carry "no
  // time" (the fixed time is otherwise 1980-01-01 00:00).
  bool zero_dos_time = false;
};

class Writer {
 public:
  static Result<std::unique_ptr<Writer>> Open(SinkFunc sink, WriterOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Status Add(std::string_view name, std::string_view bytes, const EntryOptions& options = {});
  // An entry of exactly size bytes, pulled from read in pieces, so a large
  // file is never held in memory.
  Status AddStream(std::string_view name, int64_t size, const ReadFunc& read,
                   const EntryOptions& options = {});
  // Writes the central directory. Nothing may be added afterwards.
  Status Close();

  // Bytes handed to the sink so far.
  int64_t BytesWritten() const;

  // The writer's insides, opaque to callers.
  struct State;

 private:
  explicit Writer(std::unique_ptr<State> state);
  Status Begin(std::string_view name, int64_t size, const EntryOptions& options);
  std::unique_ptr<State> state_;
};

// The archive bytes of a Writer that wrote into a string.
Result<std::unique_ptr<Writer>> OpenInMemory(std::string* out);

// How many bytes this writer's Deflate makes of bytes (the entry's data
// alone, without headers). For callers that must fit an archive under a cap
// and want each entry's cost once.
Result<int64_t> DeflatedSize(std::string_view bytes);

}  // namespace zolvex::ziparchive
