// Reading ZIP archives that come from outside: the central directory is
// read whole before any entry is opened, so a caller can judge every name,
// mode and declared size before it writes anything; an entry's bytes are
// then inflated on demand and checked against its declared size and CRC-32.
//
// The reader never yields more of an entry than its central directory
// declares: a stream that inflates to more fails kErrEntrySizeMismatch at
// the first byte past the declared size, one that ends early fails the same
// way, and a wrong checksum fails kErrEntryChecksum. Stored (0) and Deflate
// (8) entries are read; ZIP64 records are understood; encrypted entries are
// refused.
//
// A Reader and the EntryReaders it opens are used from one thread at a
// time; an EntryReader must not outlive its Reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "base/ziparchive/writer.h"  // kErrEntrySizeMismatch

namespace zolvex::ziparchive {

// The file is not a ZIP archive this reader can read: no end record, a
// central directory that does not fit the file, an entry header that does
// not match its directory record.
inline const Error kErrMalformedArchive = Error::New("zip archive is malformed");
// An entry's compression or encryption is not one this reader handles.
inline const Error kErrUnsupportedEntry = Error::New("zip entry uses an unsupported method");
// An entry's bytes do not match its recorded CRC-32.
inline const Error kErrEntryChecksum = Error::New("zip entry checksum does not match");

// One record of the central directory, as recorded.
struct ZipEntry {
  std::string name;              // the raw bytes of the recorded name
  uint16_t creator_version = 0;  // the high byte names the creating system (3: Unix)
  uint16_t flags = 0;            // the general-purpose bit flags
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t external_attributes = 0;  // a Unix mode in the upper 16 bits
  uint64_t local_header_offset = 0;

  bool FromUnix() const { return (creator_version >> 8) == 3; }
  // The Unix mode of a member made on Unix, else 0.
  uint32_t UnixMode() const { return FromUnix() ? external_attributes >> 16 : 0; }
};

class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Up to cap bytes into buf; 0 only at the end of the entry, after its
  // size and CRC-32 have been found right.
  virtual Result<size_t> Read(char* buf, size_t cap) = 0;
};

class Reader {
 public:
  static Result<std::unique_ptr<Reader>> Open(const std::filesystem::path& path);
  // An archive held in memory (an upload), read through an anonymous file
  // of its own so that no copy lands in a folder.
  static Result<std::unique_ptr<Reader>> OpenBytes(std::string_view bytes);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // In the order of the central directory.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The archive's comment from its end record.
  const std::string& comment() const { return comment_; }

  Result<std::unique_ptr<EntryReader>> OpenEntry(size_t index) const;

  // The whole entry, when its declared size is at most max_bytes (else
  // kErrEntrySizeMismatch without reading it).
  Result<std::string> ReadAll(size_t index, uint64_t max_bytes) const;

 private:
  Reader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  Status Load();

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t directory_offset_ = 0;
  std::vector<ZipEntry> entries_;
  std::string comment_;
};

}  // namespace zolvex::ziparchive
