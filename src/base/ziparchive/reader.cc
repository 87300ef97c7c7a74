/*
 * Finds the end record in the archive's tail, follows ZIP64 records where the short fields carry
 * their marker values, and turns the central directory into the entries that later calls index.
 * Open and OpenBytes hand out a Reader once Load has succeeded, so OpenEntry can build on the
 * offsets Load has checked. File reads go through pread with an explicit offset, so entry readers
 * can share the Reader's descriptor without disturbing one another's position. StreamReader pulls
 * one entry's bytes in pieces and compares size and CRC-32 when the data runs out.
 */
#include "base/ziparchive/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace zolvex::ziparchive {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndBytes = 22;
// The comment length is a 16-bit field, so with its 22 fixed bytes an end record starts at most
// 65557 bytes before the end of the file.
constexpr size_t kMaxComment = 65535;
constexpr size_t kInputChunk = 65536;

// Little-endian: the bytes 50 4B give 0x4B50. Going through unsigned char keeps a byte of 0x80 or
// more from being sign-extended into the high bits.
uint16_t U16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) |
                               (static_cast<unsigned char>(p[1]) << 8));
}
// The upper half is widened before the shift because a uint16_t promotes to int, where a value
// from 0x8000 up would be shifted into the sign bit.
uint32_t U32(const char* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
uint64_t U64(const char* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

// Puts the particular reason into the text but keeps the identity of kErrMalformedArchive, so a
// caller can test for that one error whatever the detail.
Error Malformed(std::string_view what) {
  return Error::WithIdentity(
      Error::Wrap(kErrMalformedArchive.Text(), Error::New(std::string(what))),
      kErrMalformedArchive);
}

// pread may return fewer bytes than asked, so the loop goes on from where it stopped. An n of 0
// succeeds without touching the file, as happens for the directory of an archive with no entries.
Status PreadExact(int fd, char* buf, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read zip archive"));
    }
    if (got == 0) return Fail(Malformed("unexpected end of file"));
    buf += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return Ok();
}

// Overrides the 32-bit fields marked 0xFFFFFFFF from a ZIP64 extra field.
Status ApplyZip64Extra(std::string_view extra, ZipEntry& e, bool need_size, bool need_compressed,
                       bool need_offset) {
  // Walks blocks of id, length and body. Blocks with another id are stepped over by their 4 header
  // bytes plus length, and up to 3 leftover bytes at the end are ignored.
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    uint16_t id = U16(extra.data() + at);
    uint16_t len = U16(extra.data() + at + 2);
    if (at + 4 + len > extra.size()) return Fail(Malformed("extra field overruns its record"));
    if (id == 0x0001) {
      const char* p = extra.data() + at + 4;
      size_t left = len;
      auto take = [&](uint64_t& out) -> Status {
        if (left < 8) return Fail(Malformed("short ZIP64 extra field"));
        out = U64(p);
        p += 8;
        left -= 8;
        return Ok();
      };
      // The body has no tags: values stand in this fixed order, and only for fields that carry the
      // marker. An entry with just its offset marked has the offset in the first 8 bytes, so
      // taking an unmarked size would shift the rest.
      if (need_size) ZX_RETURN_IF_ERROR(take(e.uncompressed_size));
      if (need_compressed) ZX_RETURN_IF_ERROR(take(e.compressed_size));
      if (need_offset) ZX_RETURN_IF_ERROR(take(e.local_header_offset));
      return Ok();
    }
    at += 4 + len;
  }
  // A marked field without a ZIP64 block has no true value, and 0xFFFFFFFF must not pass for a
  // real size or offset.
  if (need_size || need_compressed || need_offset) {
    return Fail(Malformed("missing ZIP64 extra field"));
  }
  return Ok();
}

// Streams one entry from a borrowed descriptor, which it does not close; the ZipEntry is its own
// copy. It must stay at one address after Init, since zlib's state refers back to z_ and
// z_.next_in points into input_.
class StreamReader final : public EntryReader {
 public:
  StreamReader(int fd, const ZipEntry& entry, uint64_t data_offset)
      : fd_(fd), entry_(entry), in_at_(data_offset), in_left_(entry.compressed_size) {}
  ~StreamReader() override {
    // For a stored entry, or after a failed Init, z_ holds no zlib state to release.
    if (inflating_) inflateEnd(&z_);
  }

  Status Init() {
    if (entry_.method == 8) {
      // Negative window bits select raw Deflate, as ZIP holds it, without zlib header or trailer;
      // the checksum is therefore kept by Read.
      if (inflateInit2(&z_, -15) != Z_OK) return Fail(Error::New("zlib inflate init failed"));
      inflating_ = true;
      input_.resize(kInputChunk);
    }
    return Ok();
  }

  Result<size_t> Read(char* buf, size_t cap) override {
    // A failure sticks: later calls return the same error, so a caller who reads on cannot arrive
    // at a successful end.
    if (failed_) return Fail(*failed_);
    auto got = entry_.method == 8 ? Inflate(buf, cap) : Stored(buf, cap);
    if (!got) {
      failed_ = got.error();
      return got;
    }
    // These bytes go out before the CRC-32 of the whole is known, so a caller must not rely on
    // them until a later Read returns 0.
    if (*got > 0) {
      produced_ += *got;
      crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), *got);
      return got;
    }
    // With no room in the buffer a 0 says nothing about the end, so size and checksum wait for a
    // later call.
    if (cap == 0) return got;
    if (produced_ != entry_.uncompressed_size) return Fail(Remember(kErrEntrySizeMismatch));
    if (static_cast<uint32_t>(crc_) != entry_.crc32) return Fail(Remember(kErrEntryChecksum));
    return size_t{0};
  }

 private:
  Error Remember(const Error& e) {
    failed_ = e;
    return e;
  }

  // How much the caller may be given without passing the declared size;
  // one byte more is asked for so that a longer stream is caught.
  size_t Allowance(size_t cap) const {
    // Stored and Inflate fail before Read counts an excess, so produced_ stays within the declared
    // size and the subtraction cannot wrap. With 10 bytes declared and 4 produced, a cap of 4096
    // becomes 7.
    uint64_t left = entry_.uncompressed_size - produced_;
    return static_cast<size_t>(std::min<uint64_t>(cap, left + 1));
  }

  Result<size_t> Stored(char* buf, size_t cap) {
    // OpenEntry has required both sizes of a stored entry to be equal, so in_left_ cuts off the
    // extra byte that Allowance asks for.
    size_t want = static_cast<size_t>(std::min<uint64_t>(Allowance(cap), in_left_));
    if (want == 0) return size_t{0};
    ZX_RETURN_IF_ERROR(PreadExact(fd_, buf, want, in_at_));
    in_at_ += want;
    in_left_ -= want;
    if (produced_ + want > entry_.uncompressed_size) return Fail(kErrEntrySizeMismatch);
    return want;
  }

  Result<size_t> Inflate(char* buf, size_t cap) {
    if (ended_) {
      // An earlier call may have returned the last bytes together with the end of the stream; a
      // shortfall then comes to light here.
      if (produced_ < entry_.uncompressed_size) return Fail(kErrEntrySizeMismatch);
      return size_t{0};
    }
    const size_t want = Allowance(cap);
    if (want == 0) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // zlib counts the output space in a 32-bit uInt, so a larger request is served in part.
    const size_t asked = std::min<size_t>(want, UINT32_MAX);
    z_.avail_out = static_cast<uInt>(asked);
    // Runs until the buffer is full or the stream ends: zlib may take input without giving output,
    // and a 0 returned early would look like the end of the entry.
    while (z_.avail_out > 0 && !ended_) {
      if (z_.avail_in == 0) {
        if (in_left_ == 0) return Fail(Error::New("zip entry data is truncated"));
        size_t n = static_cast<size_t>(std::min<uint64_t>(input_.size(), in_left_));
        ZX_RETURN_IF_ERROR(PreadExact(fd_, input_.data(), n, in_at_));
        in_at_ += n;
        in_left_ -= n;
        z_.next_in = reinterpret_cast<Bytef*>(input_.data());
        z_.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK) {
        return Fail(Error::New("zip entry data is corrupt"));
      }
    }
    const size_t got = asked - z_.avail_out;
    // With 10 bytes declared and 100000 in the stream, Allowance asks for 11, inflate fills them,
    // and 0 + 11 > 10 fails before Read reports a single byte.
    if (produced_ + got > entry_.uncompressed_size) return Fail(kErrEntrySizeMismatch);
    if (got == 0 && ended_ && produced_ < entry_.uncompressed_size) {
      return Fail(kErrEntrySizeMismatch);
    }
    return got;
  }

  int fd_;
  ZipEntry entry_;
  uint64_t in_at_;
  uint64_t in_left_;
  z_stream z_{};
  bool inflating_ = false;
  bool ended_ = false;
  std::string input_;
  uint64_t produced_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
  std::optional<Error> failed_;
};

}  // namespace

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Reader>> Reader::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Taken before close, which may change errno.
    Error e = Error::Errno("stat " + path.string());
    ::close(fd);
    return Fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Malformed("not a regular file"));
  }
  // The Reader owns fd from here, so a failing Load closes it through the destructor; the returns
  // above have to close it by hand.
  std::unique_ptr<Reader> r(new Reader(fd, static_cast<uint64_t>(st.st_size)));
  ZX_RETURN_IF_ERROR(r->Load());
  return r;
}

Result<std::unique_ptr<Reader>> Reader::OpenBytes(std::string_view bytes) {
  int fd = ::memfd_create("zip-archive", MFD_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("create in-memory zip file"));
  // Takes fd before the first write so that the error returns below release it.
  std::unique_ptr<Reader> r(new Reader(fd, static_cast<uint64_t>(bytes.size())));
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write in-memory zip file"));
    }
    at += static_cast<size_t>(put);
  }
  ZX_RETURN_IF_ERROR(r->Load());
  return r;
}

Status Reader::Load() {
  if (size_ < kEndBytes) return Fail(Malformed("too short for an end record"));
  const uint64_t tail_len = std::min<uint64_t>(size_, kEndBytes + kMaxComment);
  std::string tail(tail_len, '\0');
  ZX_RETURN_IF_ERROR(PreadExact(fd_, tail.data(), tail.size(), size_ - tail_len));
  // The last end record whose comment reaches exactly to the end of file.
  std::optional<size_t> end_at;
  // The first i tested is tail.size() - 22, the last place a whole end record fits; a 22-byte file
  // gives just i = 0. Requiring the comment to end with the file rejects a signature that merely
  // occurs inside a comment or entry data.
  for (size_t i = tail.size() - kEndBytes + 1; i-- > 0;) {
    if (U32(tail.data() + i) == kEndSignature &&
        i + kEndBytes + U16(tail.data() + i + 20) == tail.size()) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return Fail(Malformed("no end record"));
  const char* end = tail.data() + *end_at;
  const uint64_t end_offset = size_ - tail_len + *end_at;
  comment_.assign(end + kEndBytes, U16(end + 20));
  uint64_t count = U16(end + 10);
  uint64_t cd_size = U32(end + 12);
  uint64_t cd_offset = U32(end + 16);

  // One marker is enough to send all three values to the ZIP64 record. Its 20-byte locator stands
  // directly before the end record and holds the record's offset at byte 8.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    if (end_offset < 20) return Fail(Malformed("no ZIP64 locator"));
    char loc[20];
    ZX_RETURN_IF_ERROR(PreadExact(fd_, loc, sizeof loc, end_offset - 20));
    if (U32(loc) != kEnd64LocatorSignature) return Fail(Malformed("no ZIP64 locator"));
    uint64_t at = U64(loc + 8);
    char rec[56];
    // Comparing by subtraction, after at > size_ is ruled out, avoids the wrap that at + 56 could
    // have with a huge offset. The directory check below has the same form.
    if (at > size_ || size_ - at < sizeof rec) return Fail(Malformed("ZIP64 end record outside"));
    ZX_RETURN_IF_ERROR(PreadExact(fd_, rec, sizeof rec, at));
    if (U32(rec) != kEnd64Signature) return Fail(Malformed("bad ZIP64 end record"));
    count = U64(rec + 32);
    cd_size = U64(rec + 40);
    cd_offset = U64(rec + 48);
  }
  if (cd_offset > end_offset || cd_size > end_offset - cd_offset) {
    return Fail(Malformed("central directory outside the file"));
  }
  // Each record takes at least 46 bytes, so a count the directory cannot
  // hold is refused before anything is reserved for it.
  if (count > cd_size / 46) return Fail(Malformed("entry count exceeds the central directory"));
  directory_offset_ = cd_offset;
  std::string cd(cd_size, '\0');
  ZX_RETURN_IF_ERROR(PreadExact(fd_, cd.data(), cd.size(), cd_offset));
  entries_.reserve(count);
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (cd.size() - at < 46) return Fail(Malformed("short central directory record"));
    const char* p = cd.data() + at;
    if (U32(p) != kCentralSignature) return Fail(Malformed("bad central directory record"));
    ZipEntry e;
    e.creator_version = U16(p + 4);
    e.flags = U16(p + 8);
    e.method = U16(p + 10);
    e.crc32 = U32(p + 16);
    e.compressed_size = U32(p + 20);
    e.uncompressed_size = U32(p + 24);
    const size_t name_len = U16(p + 28);
    const size_t extra_len = U16(p + 30);
    const size_t comment_len = U16(p + 32);
    e.external_attributes = U32(p + 38);
    e.local_header_offset = U32(p + 42);
    const size_t record = 46 + name_len + extra_len + comment_len;
    if (cd.size() - at < record) return Fail(Malformed("central directory record overruns"));
    e.name.assign(p + 46, name_len);
    ZX_RETURN_IF_ERROR(ApplyZip64Extra(
        std::string_view(p + 46 + name_len, extra_len), e, e.uncompressed_size == 0xFFFFFFFF,
        e.compressed_size == 0xFFFFFFFF, e.local_header_offset == 0xFFFFFFFF));
    // OpenEntry subtracts this offset from directory_offset_ and needs it to be the smaller of the
    // two.
    if (e.local_header_offset >= cd_offset) return Fail(Malformed("entry outside the archive"));
    entries_.push_back(std::move(e));
    at += record;
  }
  return Ok();
}

Result<std::unique_ptr<EntryReader>> Reader::OpenEntry(size_t index) const {
  if (index >= entries_.size()) return Fail(Error::New("zip entry index out of range"));
  const ZipEntry& e = entries_[index];
  if ((e.flags & 0x0001) != 0 || (e.method != 0 && e.method != 8)) {
    return Fail(kErrUnsupportedEntry);
  }
  char local[30];
  if (directory_offset_ - e.local_header_offset < sizeof local) {
    return Fail(Malformed("local header outside the archive"));
  }
  ZX_RETURN_IF_ERROR(PreadExact(fd_, local, sizeof local, e.local_header_offset));
  if (U32(local) != kLocalSignature) return Fail(Malformed("bad local header"));
  // The name and extra lengths come from the local header, since its extra field may differ in
  // length from the one in the directory. Sizes and CRC-32 still come from the directory.
  const uint64_t data_at = e.local_header_offset + 30 + U16(local + 26) + U16(local + 28);
  if (data_at > directory_offset_ || e.compressed_size > directory_offset_ - data_at) {
    return Fail(Malformed("entry data outside the archive"));
  }
  if (e.method == 0 && e.compressed_size != e.uncompressed_size) {
    return Fail(kErrEntrySizeMismatch);
  }
  auto reader = std::make_unique<StreamReader>(fd_, e, data_at);
  ZX_RETURN_IF_ERROR(reader->Init());
  return std::unique_ptr<EntryReader>(std::move(reader));
}

Result<std::string> Reader::ReadAll(size_t index, uint64_t max_bytes) const {
  if (index >= entries_.size()) return Fail(Error::New("zip entry index out of range"));
  const uint64_t size = entries_[index].uncompressed_size;
  // Checked before the string is allocated, so max_bytes bounds the memory a declared size can
  // claim.
  if (size > max_bytes) return Fail(kErrEntrySizeMismatch);
  ZX_ASSIGN_OR_RETURN(auto entry, OpenEntry(index));
  std::string out(static_cast<size_t>(size), '\0');
  size_t have = 0;
  for (;;) {
    // Once out is full, reading goes on into this one byte, because Read checks size and CRC-32
    // only when it reaches the end. For "hello" the first call gives 5 bytes and the second
    // returns 0 after the checks.
    char probe;
    char* into = have < out.size() ? out.data() + have : &probe;
    size_t cap = have < out.size() ? out.size() - have : 1;
    ZX_ASSIGN_OR_RETURN(size_t got, entry->Read(into, cap));
    if (got == 0) break;
    have += got;
  }
  return out;
}

}  // namespace zolvex::ziparchive
