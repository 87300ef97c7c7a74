/*
 * Turns a gzip-compressed tar into files under a fresh temporary folder. One loop pulls 512-byte
 * headers from an inflating stream, checks each one, settles its name and size, and then either
 * skips the body or writes it below the root. Pax values read from one entry are held over for the
 * next, so the order of entries matters. The stream only moves forward: each branch must consume
 * an entry's body with its padding, or the next read would not start on a header. The first
 * failure ends the run.
 */
#include "providers/plugins/tar_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/files.h"
#include "base/kernel/text.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 512;

// Owns one descriptor and closes it on destruction; -1 means none. Move assignment swaps, so the
// descriptor held before is closed when the moved-from object dies.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The gzip members of the archive inflated on demand, the output counted
// against the cap.
class GzipStream {
 public:
  // Keeps only a view, so the input must outlive the stream. The zeroed z_stream makes zlib use
  // its default allocators and must be in place before inflateInit2.
  GzipStream(std::string_view input, int64_t cap) : input_(input), cap_(cap) {
    std::memset(&zs_, 0, sizeof(zs_));
  }
  ~GzipStream() {
    if (open_) inflateEnd(&zs_);
  }
  Status Open() {
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only; MAX_WBITS allows the
    // largest window.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start inflating");
    open_ = true;
    // The cast only satisfies zlib's pointer type; inflate does not write to its input.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data()));
    zs_.avail_in = static_cast<uInt>(input_.size());
    return Ok();
  }
  // Fills exactly n bytes; false at a clean end before any of them.
  Result<bool> ReadExact(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      // An end exactly between two reads is clean; an end after part of the n bytes means a cut
      // archive.
      if (ended_) {
        if (got == 0) return false;
        return Fail("gzip: unexpected end of archive");
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out + got);
      zs_.avail_out = static_cast<uInt>(n - got);
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      // avail_out is what inflate left unfilled: with 512 wanted, 200 already there and 100 left
      // over, this pass produced 212.
      const size_t produced = (n - got) - zs_.avail_out;
      got += produced;
      inflated_ += static_cast<int64_t>(produced);
      // Counted over the whole stream, skipped bodies and padding included, and checked after
      // every pass, so a small archive cannot inflate without end.
      if (inflated_ > cap_) {
        return Fail("压缩包解压后大小超过上限（" + std::to_string(cap_ >> 20) + " MB）");
      }
      if (rc == Z_STREAM_END) {
        // Another gzip member may follow (concatenated archives).
        if (zs_.avail_in > 0 && inflateReset(&zs_) == Z_OK) continue;
        ended_ = true;
        continue;
      }
      // No progress and no input left, yet no end marker seen: the archive was cut off.
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) {
        return Fail("gzip: unexpected end of archive");
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data"));
      }
    }
    return true;
  }
  // A compressed stream cannot seek, so skipped bytes are inflated into a scratch buffer and count
  // against the cap as well.
  Status Skip(int64_t n) {
    char buf[16384];
    while (n > 0) {
      const size_t chunk = static_cast<size_t>(std::min<int64_t>(n, sizeof(buf)));
      ZX_ASSIGN_OR_RETURN(bool more, ReadExact(buf, chunk));
      if (!more) return Fail("gzip: unexpected end of archive");
      n -= static_cast<int64_t>(chunk);
    }
    return Ok();
  }

 private:
  std::string_view input_;
  int64_t cap_;
  z_stream zs_;
  bool open_ = false;
  bool ended_ = false;
  int64_t inflated_ = 0;
};

// Text fields end at the first NUL or at their full length; a name that fills all 100 bytes has no
// NUL.
std::string Field(const char* block, size_t offset, size_t length) {
  const char* p = block + offset;
  size_t n = 0;
  while (n < length && p[n] != '\0') ++n;
  return std::string(p, n);
}

// An octal number field, or GNU's base-256 form.
std::optional<int64_t> Number(const char* block, size_t offset, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(block + offset);
  // A set high bit marks the base-256 form. Only a first byte of exactly 0x80 is taken, and the
  // bytes after it are read as a big-endian number.
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return std::nullopt;  // negative or too large
    int64_t v = 0;
    for (size_t i = 1; i < length; ++i) {
      if (v > (INT64_MAX >> 8)) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return v;
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < length && (p[i] == ' ' || p[i] == '\0')) ++i;
  bool any = false;
  for (; i < length && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Tested before the multiplication, so the value can never pass INT64_MAX. As an example,
    // "0000644" followed by a NUL gives 420.
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  // After the digits only spaces and NULs may follow; a field such as "12x" or "18" is refused
  // rather than cut short.
  for (; i < length; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  }
  // A field of nothing but blanks reads as 0, not as an error.
  if (!any) return 0;
  return v;
}

// The sum runs over the whole header with the checksum field itself, bytes 148 to 155, taken as
// eight spaces. Some old tar writers added the bytes as signed chars, so either sum is accepted;
// the two differ only when a byte is above 127.
bool ChecksumMatches(const char* block) {
  auto stored = Number(block, 148, 8);
  if (!stored) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(block[i]);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

bool AllZero(const char* block) {
  for (size_t i = 0; i < kBlock; ++i) {
    if (block[i] != 0) return false;
  }
  return true;
}

// The pax records "<len> <key>=<value>\n" that matter here.
struct PaxValues {
  // Unset means the header's own value applies; a size of 0 given here is a real value.
  std::optional<std::string> path;
  std::optional<int64_t> size;
};
// The length counts the whole record, its own digits, the space and the newline included. In "12
// path=a/b\n" the space is at 2, so the record text is the 9 bytes from offset 3. The lower bound
// on the length keeps that subtraction from wrapping, and the upper bound keeps the record inside
// the data. Unknown keys are passed over, and a repeated key takes its last value.
Result<PaxValues> ParsePax(std::string_view data) {
  PaxValues out;
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos) return Fail("压缩包扩展头格式无效");
    auto len = ParseDecimalInt(data.substr(0, space));
    if (!len || *len <= static_cast<int64_t>(space) + 1 ||
        *len > static_cast<int64_t>(data.size())) {
      return Fail("压缩包扩展头格式无效");
    }
    std::string_view record = data.substr(space + 1, static_cast<size_t>(*len) - space - 1);
    data.remove_prefix(static_cast<size_t>(*len));
    if (record.empty() || record.back() != '\n') return Fail("压缩包扩展头格式无效");
    record.remove_suffix(1);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return Fail("压缩包扩展头格式无效");
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") out.path = std::string(value);
    if (key == "size") {
      auto n = ParseDecimalInt(value);
      if (!n || *n < 0) return Fail("压缩包扩展头格式无效");
      out.size = *n;
    }
  }
  return out;
}

// path.Clean over "/"-separated names.
std::string CleanRootedSlashPath(std::string_view p) {
  // Works on the text alone, never on the disk. "a/./b/../c" gives "a/c", an empty name gives ".",
  // and "../x" keeps its leading ".." so that the caller can see the escape. Only a rooted path
  // drops a ".." at the top.
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string part(p.substr(start, slash - start));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

// Shows a printable type as itself and others in hex, so byte 7 appears as '\x07' and cannot
// garble the message.
std::string TypeText(char flag) {
  const auto c = static_cast<unsigned char>(flag);
  if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') return std::string("'") + flag + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
}

// Opens (making it when missing) each folder of `rel` beneath `root`,
// never following a link.
Result<Fd> OpenParent(int root, const std::vector<std::string>& folders) {
  // Starts from a duplicate because the caller keeps its own root descriptor; with no folders that
  // duplicate is the answer.
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.fd < 0) return Fail(Error::Errno("dup"));
  for (const std::string& name : folders) {
    // An existing name is fine, since earlier entries may have made the folder. If it is a file or
    // a link, the openat below refuses it.
    if (::mkdirat(current.fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::Errno("mkdir " + name));
    }
    Fd next(::openat(current.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return Fail(Error::Errno("open " + name));
    // The parent's descriptor moves into next and is closed at the end of this pass, so a deep
    // path does not pile up descriptors.
    current = std::move(next);
  }
  return current;
}

// write may take only part of the data, so the rest is offered again; an interrupted call is
// simply repeated.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Links are not followed here, so a linked package.json or folder does not count. Counting stops
// at the second entry, because only "exactly one" matters.
fs::path ResultRoot(const fs::path& root) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(root / "package.json", ec))) return root;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
    if (entries.size() > 1) break;
  }
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0].path(), ec))) {
    return entries[0].path();
  }
  return root;
}

}  // namespace

Result<fs::path> UnpackTarballToDir(const fs::path& archive, const fs::path& parent,
                                    const UnpackLimits& limits) {
  // The one extra byte makes an archive just over the limit visible to the check below, while one
  // of exactly the limit still passes.
  auto bytes = ReadFileLimited(archive, static_cast<size_t>(limits.max_archive_bytes) + 1);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > static_cast<size_t>(limits.max_archive_bytes)) {
    return Fail("插件安装包超过大小限制（" + std::to_string(limits.max_archive_bytes >> 20) +
                " MB）");
  }
  return UnpackTarballBytes(*bytes, parent, limits);
}

Result<fs::path> UnpackTarballBytes(std::string_view archive, const fs::path& parent,
                                    const UnpackLimits& limits) {
  GzipStream gz(archive, limits.max_inflated_bytes);
  ZX_RETURN_IF_ERROR(gz.Open());
  std::string pattern = (parent / ".unpacked-XXXXXX").string();
  // mkdtemp replaces the X's in place, so root may be built from pattern only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::Errno("mkdtemp " + pattern));
  const fs::path root(pattern);
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.fd < 0) return Fail(Error::Errno("open " + root.string()));

  size_t count = 0;
  int64_t total = 0;
  PaxValues pending;
  char block[kBlock];
  while (true) {
    ZX_ASSIGN_OR_RETURN(bool more, gz.ReadExact(block, kBlock));
    // A single zero block ends the archive, and nothing behind it is read. A stream that ends on a
    // block boundary without one is accepted too.
    if (!more || AllZero(block)) break;
    if (!ChecksumMatches(block)) return Fail("压缩包格式无效：条目头校验和不一致");
    // Counts every header, pax headers and folders included, not just files.
    if (++count > limits.max_entries) {
      return Fail("压缩包条目数超过上限（" + std::to_string(limits.max_entries) + "）");
    }
    const char flag = block[156];
    auto header_size = Number(block, 124, 12);
    if (!header_size) return Fail("压缩包格式无效：条目大小无效");
    int64_t size = pending.size.value_or(*header_size);
    std::string stored = Field(block, 0, 100);
    const std::string magic = Field(block, 257, 6);
    // A long ustar name is split at a slash between the prefix and name fields. Headers without
    // that magic give bytes 345 onward no such meaning.
    if (magic.starts_with("ustar")) {
      const std::string prefix = Field(block, 345, 155);
      if (!prefix.empty()) stored = prefix + "/" + stored;
    }
    if (pending.path) stored = *pending.path;
    const int64_t padded = (size + static_cast<int64_t>(kBlock) - 1) / kBlock * kBlock;

    if (flag == 'x' || flag == 'g') {
      // The header's own size is used because a pending pax size belongs to the next file, not to
      // this extension header. The limit must be checked before the buffer is allocated.
      if (*header_size > limits.max_pax_header_bytes) {
        return Fail("压缩包扩展头超过大小上限（" +
                    std::to_string(limits.max_pax_header_bytes >> 20) + " MB）");
      }
      // Bodies fill whole blocks: 513 bytes occupy 1024. The padding is read along with the data
      // and cut off afterwards.
      const int64_t pax_padded = (*header_size + kBlock - 1) / kBlock * kBlock;
      std::string data(static_cast<size_t>(pax_padded), '\0');
      if (pax_padded > 0) {
        ZX_ASSIGN_OR_RETURN(bool got, gz.ReadExact(data.data(), data.size()));
        if (!got) return Fail("gzip: unexpected end of archive");
      }
      data.resize(static_cast<size_t>(*header_size));
      // Values of an 'x' header replace any pending ones. A 'g' header is read to keep the stream
      // in step, but its values are dropped.
      if (flag == 'x') {
        ZX_ASSIGN_OR_RETURN(pending, ParsePax(data));
      }
      continue;
    }
    // Pax values apply to one entry only. They are already in size and stored by now, so clearing
    // them keeps them off the next entry.
    pending = {};
    if (flag == '5') {
      ZX_RETURN_IF_ERROR(gz.Skip(padded));
      continue;
    }
    // '0' and the older NUL both mean a regular file; any other type refuses the whole archive.
    if (flag != '0' && flag != '\0') {
      return Fail("压缩包包含不支持的条目类型 " + TypeText(flag) + " (" + stored + ")");
    }
    std::string name = Trim(stored);
    if (name.starts_with("./")) name.erase(0, 2);
    if (name.empty() || name.find('\\') != std::string::npos || name.front() == '/') {
      return Fail("压缩包包含非法路径 " + QuoteText(stored));
    }
    const std::string clean = CleanRootedSlashPath(name);
    // Tested after cleaning, so "bin/../bin/run" passes as "bin/run" while "r/../../x" becomes
    // "../x" and fails. The last test also refuses names that merely contain two dots, such as
    // "a..b".
    if (clean == "." || clean == ".." || clean.starts_with("../") ||
        clean.find("..") != std::string::npos) {
      return Fail("压缩包路径越界 " + QuoteText(stored));
    }
    // Both size limits come before the buffer for the content, so a header cannot force a huge
    // allocation.
    if (size > limits.max_file_bytes) {
      return Fail("压缩包单文件 " + QuoteText(stored) + " 超过大小上限（" +
                  std::to_string(limits.max_file_bytes >> 20) + " MB）");
    }
    total += size;
    if (total > limits.max_total_bytes) {
      return Fail("压缩包解压总大小超过上限（" + std::to_string(limits.max_total_bytes >> 20) +
                  " MB）");
    }
    std::string content(static_cast<size_t>(padded), '\0');
    if (padded > 0) {
      ZX_ASSIGN_OR_RETURN(bool got, gz.ReadExact(content.data(), content.size()));
      if (!got) return Fail("gzip: unexpected end of archive");
    }
    content.resize(static_cast<size_t>(size));

    std::vector<std::string> folders;
    for (size_t start = 0;;) {
      const size_t slash = clean.find('/', start);
      if (slash == std::string::npos) break;
      folders.push_back(clean.substr(start, slash - start));
      start = slash + 1;
    }
    const std::string file =
        clean.substr(clean.rfind('/') == std::string::npos ? 0 : clean.rfind('/') + 1);
    ZX_ASSIGN_OR_RETURN(Fd dir, OpenParent(root_fd.fd, folders));
    // Only the execute bits matter: any of them gives 0755, otherwise 0644. Setuid and the like
    // are dropped, and an unreadable mode counts as 0644.
    auto mode = Number(block, 100, 8).value_or(0644);
    const mode_t perm = (mode & 0111) != 0 ? 0755 : 0644;
    // There is no O_EXCL, so a later entry with the same path overwrites the earlier one.
    Fd out(::openat(dir.fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    perm));
    if (out.fd < 0) return Fail(Error::Errno("create " + clean));
    ZX_RETURN_IF_ERROR(WriteAll(out.fd, content));
    // The umask may have narrowed the mode given to openat, and a file that already existed keeps
    // its old one, so the mode is set explicitly.
    if (::fchmod(out.fd, perm) != 0) return Fail(Error::Errno("chmod " + clean));
  }
  return ResultRoot(root);
}

}  // namespace zolvex::plugins
