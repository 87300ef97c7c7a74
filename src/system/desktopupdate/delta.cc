/*
 * Builds the files of a new version from the installed one and a delta zip. The package is first
 * parsed into a manifest and an index of its members, and its structure is checked in full before
 * any output is written. A separate check hashes the installed files that the delta relies on and
 * writes nothing. Applying parses the package again, then takes the entries in manifest order,
 * making folders and producing each file by copying, patching or unpacking. All three ways end in
 * the same exclusive, size- and digest-checked write, and they share one copy buffer.
 */
#include "system/desktopupdate/delta.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "base/kernel/text.h"
#include "base/ziparchive/reader.h"
#include "system/desktopupdate/archive_rules.h"
#include "system/desktopupdate/delta_patch.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/feed.h"

namespace zolvex::desktopupdate {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Used where the package itself is malformed or doesn't fit the request; CorruptBecause is for
// bytes whose size or digest differs from what was promised.
Error BadDelta(std::string detail) { return InvalidArchiveBecause(Error::New(std::move(detail))); }

// The detail goes into the message while the error keeps the identity of kErrCorrupted, so callers
// can recognise it without reading the text.
Error CorruptBecause(std::string detail) {
  return Error::WithIdentity(Error::Wrap(kErrCorrupted.Text(), Error::New(std::move(detail))),
                             kErrCorrupted);
}

// Accepts upper and lower case, which is why digests are compared through SameDigest and not
// directly.
bool Hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // The cast is needed because isxdigit is undefined for negative values, which a plain char
    // above 127 can have.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool SameDigest(std::string_view got, std::string_view want) {
  return ToLowerAscii(got) == ToLowerAscii(want);
}

// SHA-256 over the bytes handed to it, as lower-case hexadecimal.
class DeltaDigest {
 public:
  // The context is owned by `md_` and freed with the object, so early returns between Add and Hex
  // leak nothing.
  DeltaDigest() : md_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  }
  void Add(const char* data, size_t n) { EVP_DigestUpdate(md_.get(), data, n); }
  // Finalises the hash, so call it once, after the last Add; the context takes no more data
  // without a new init.
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), d, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // Each byte gives two digits, high half first: 0xAF gives 10 and 15, so "af".
      out.push_back(kHex[d[i] >> 4]);
      out.push_back(kHex[d[i] & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
};

Status ReadEntry(const json::value& v, DeltaEntry& e) {
  // The mode is read into 64 bits and checked before it is narrowed. Without the check 4294967296
  // would wrap to 0 and pass for a valid mode.
  int64_t mode = 0;
  ZX_RETURN_IF_ERROR(ReadStrictObject(
      v,
      {{"path", [&](const json::value& x) { return ReadJsonString(x, e.path); }},
       {"mode", [&](const json::value& x) { return ReadJsonInt(x, mode); }},
       {"op", [&](const json::value& x) { return ReadJsonString(x, e.op); }},
       {"size", [&](const json::value& x) { return ReadJsonInt(x, e.size); }},
       {"sha256", [&](const json::value& x) { return ReadJsonString(x, e.sha256); }},
       {"fromSize", [&](const json::value& x) { return ReadJsonInt(x, e.from_size); }},
       {"fromSha256", [&](const json::value& x) { return ReadJsonString(x, e.from_sha256); }},
       {"patchSize", [&](const json::value& x) { return ReadJsonInt(x, e.patch_size); }},
       {"patchSha256", [&](const json::value& x) { return ReadJsonString(x, e.patch_sha256); }}}));
  if (mode < 0 || mode > int64_t{UINT32_MAX}) return Fail(Error::New("mode out of range"));
  e.mode = static_cast<uint32_t>(mode);
  return Ok();
}

Status ReadManifest(const json::value& v, DeltaManifest& m) {
  return ReadStrictObject(
      v, {{"schema", [&](const json::value& x) { return ReadJsonInt(x, m.schema); }},
          {"fromVersion", [&](const json::value& x) { return ReadJsonString(x, m.from_version); }},
          {"toVersion", [&](const json::value& x) { return ReadJsonString(x, m.to_version); }},
          {"platform", [&](const json::value& x) { return ReadJsonString(x, m.platform); }},
          {"toSha256", [&](const json::value& x) { return ReadJsonString(x, m.to_sha256); }},
          {"toSize", [&](const json::value& x) { return ReadJsonInt(x, m.to_size); }},
          {"entries", [&](const json::value& x) -> Status {
             // A null list is let through as empty here; ValidateEntries then refuses it for
             // having no entries.
             if (x.is_null()) return Ok();
             if (!x.is_array()) return Fail(Error::New("expected a list"));
             for (const json::value& item : x.get_array()) {
               DeltaEntry e;
               ZX_RETURN_IF_ERROR(ReadEntry(item, e));
               m.entries.push_back(std::move(e));
             }
             return Ok();
           }}});
}

// An entry "bin/z" has its patch at "patches/bin/z.patch" and its full content at "files/bin/z".
std::string PatchMember(const DeltaEntry& e) { return "patches/" + e.path + ".patch"; }
std::string FileMember(const DeltaEntry& e) { return "files/" + e.path; }

// Checks each entry by itself and against the zip's members, so that the apply step can rely on
// plain paths, known ops and bounded sizes. It runs after the member index is complete.
Status ValidateEntries(const DeltaPackage& pkg, const ziparchive::Reader& zip,
                       const ArchiveLimits& limits) {
  const DeltaManifest& m = pkg.manifest;
  if (m.entries.empty() || std::cmp_greater(m.entries.size(), limits.members)) {
    return Fail(BadDelta("entry count " + std::to_string(m.entries.size())));
  }
  // A missing member gives an empty optional, which compares unequal to any size. The tests below
  // thus catch "absent" and "wrong size" in one comparison.
  auto member_size = [&](const std::string& name) -> std::optional<uint64_t> {
    auto it = pkg.members.find(name);
    if (it == pkg.members.end()) return std::nullopt;
    return zip.entries()[it->second].uncompressed_size;
  };
  std::set<std::string> seen;
  int64_t total = 0;
  for (const DeltaEntry& e : m.entries) {
    auto clean = SanitizeZipName(e.path);
    // The path must already be in its cleaned form. It is refused instead of corrected, since
    // member names and destinations are built from the text as it stands.
    if (!clean || clean->folder || clean->clean != e.path) {
      return Fail(BadDelta("entry path " + QuoteText(e.path)));
    }
    // Paths are compared without regard to ASCII case, because "Bin/a" and "bin/A" would be the
    // same file on a case-insensitive file system.
    if (!seen.insert(ToLowerAscii(e.path)).second) {
      return Fail(BadDelta("repeated entry path " + QuoteText(e.path)));
    }
    // True when none of the fields that describe a base file or a patch is set; folder and copy
    // entries must be like this.
    const bool no_base =
        e.from_size == 0 && e.from_sha256.empty() && e.patch_size == 0 && e.patch_sha256.empty();
    if (e.op == "dir") {
      if (!no_base || e.size != 0 || !e.sha256.empty()) {
        return Fail(BadDelta("folder entry with file fields " + QuoteText(e.path)));
      }
      continue;
    }
    if (e.op != "copy" && e.op != "patch" && e.op != "replace") {
      return Fail(BadDelta("entry op " + QuoteText(e.op)));
    }
    // The order counts: a negative size is refused before it could lower the running total, and
    // the addition is checked for overflow before the total is compared with its limit. Folders
    // are skipped above and add nothing.
    if (e.size < 0 || e.size > limits.per_file || !Hex64(e.sha256) ||
        __builtin_add_overflow(total, e.size, &total) || total > limits.total) {
      return Fail(BadDelta("entry size or digest " + QuoteText(e.path)));
    }
    if (e.op == "copy" && !no_base) {
      return Fail(BadDelta("copy entry with patch fields " + QuoteText(e.path)));
    }
    if (e.op == "patch") {
      // Base and patch must each hold at least one byte. The per-file limit matters here because
      // ApplyAndVerifyPatchedFile loads both into memory whole.
      if (e.from_size < 1 || e.from_size > limits.per_file || !Hex64(e.from_sha256) ||
          e.patch_size < 1 || e.patch_size > limits.per_file || !Hex64(e.patch_sha256) ||
          member_size(PatchMember(e)) != static_cast<uint64_t>(e.patch_size)) {
        return Fail(BadDelta("patch entry " + QuoteText(e.path)));
      }
    }
    if (e.op == "replace" && member_size(FileMember(e)) != static_cast<uint64_t>(e.size)) {
      return Fail(BadDelta("replace entry " + QuoteText(e.path)));
    }
  }
  return Ok();
}

// The base file of an entry below the installed bundle.
Result<fs::path> BaseFile(const InstallContainer& where, const DeltaEntry& e) {
  // Joining an absolute path would discard the container, so the check is made on the joined
  // result and not on the entry's path.
  fs::path p = where.container / fs::path(e.path);
  if (!WithinRoot(where.install_root, p)) {
    return Fail(BadDelta("entry outside the installation " + QuoteText(e.path)));
  }
  return p;
}

// write may take only part of the data or be interrupted by a signal; the loop carries on from
// where it stopped.
Status WriteAllTo(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write"));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

using ChunkRead = std::function<Result<size_t>(char* buf, size_t cap)>;

// Creates the destination exclusively and fills it from `read` (at most
// size + 1 bytes); count and digest must be the expected ones.
Status WriteVerifiedReader(const Context& ctx, const ChunkRead& read, const fs::path& destination,
                           uint32_t mode, int64_t size, std::string_view sha256,
                           std::string& buffer) {
  ZX_ASSIGN_OR_RETURN(int fd, CreateExclusive(destination, mode));
  DeltaDigest digest;
  // The extra byte exposes a source that is too long without reading all of it. With size 10 and
  // 12 bytes on offer, at most 11 are read, and the count of 11 fails the comparison below.
  uint64_t allowance = static_cast<uint64_t>(size) + 1;
  int64_t count = 0;
  // Errors are kept and the loop is left, instead of returning at once, so that the descriptor is
  // closed on each path.
  std::optional<Error> copy_error;
  while (allowance > 0) {
    if (auto done = ctx.Err(); !done) {
      copy_error = done.error();
      break;
    }
    auto got = read(buffer.data(), std::min<uint64_t>(buffer.size(), allowance));
    if (!got) {
      copy_error = got.error();
      break;
    }
    if (*got == 0) break;
    if (auto w = WriteAllTo(fd, buffer.data(), *got); !w) {
      copy_error = w.error();
      break;
    }
    digest.Add(buffer.data(), *got);
    count += static_cast<int64_t>(*got);
    allowance -= *got;
  }
  // The result of close is checked because some file systems report a failed write only then. An
  // earlier copy error takes precedence over it.
  const bool closed = ::close(fd) == 0;
  if (copy_error) return Fail(*copy_error);
  if (!closed) return Fail(Error::Errno("close " + destination.string()));
  if (count != size || !SameDigest(digest.Hex(), sha256)) {
    return Fail(CorruptBecause("written file differs " + destination.filename().string()));
  }
  return Ok();
}

// An installed file opened for reading, never through a final link.
Result<int> OpenBase(const fs::path& path, int64_t expected_size, const Error& mismatch) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, ELOOP is what open gives for a final link, so a link in place of the file
    // counts as a mismatch and not as an input error.
    if (errno == ELOOP) return Fail(mismatch);
    return Fail(Error::Errno("open " + path.string()));
  }
  // The check is made on the open descriptor, so it concerns the very file that will be read, even
  // if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is built before close, which could overwrite errno.
    Error e = Error::Errno("stat " + path.string());
    ::close(fd);
    return Fail(e);
  }
  if (!S_ISREG(st.st_mode) || st.st_size != expected_size) {
    ::close(fd);
    return Fail(mismatch);
  }
  return fd;
}

// Borrows the descriptor: the reader must not be used after the caller closes it.
ChunkRead FdRead(int fd) {
  return [fd](char* buf, size_t cap) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(Error::Errno("read"));
    }
  };
}

// Reads exactly `size` bytes into memory and fails if the file turns out longer or shorter than
// when it was opened.
Result<std::string> ReadWhole(int fd, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  size_t have = 0;
  char probe;
  auto read = FdRead(fd);
  for (;;) {
    // Once the buffer is full, one more byte is asked for, into `probe`. For size 3, a read of 0
    // after three bytes confirms the end, while a read of 1 makes `have` 4 and shows that the file
    // grew.
    char* into = have < out.size() ? out.data() + have : &probe;
    size_t cap = have < out.size() ? out.size() - have : 1;
    ZX_ASSIGN_OR_RETURN(size_t got, read(into, cap));
    if (got == 0) break;
    have += got;
    if (have > out.size()) return Fail(CorruptBecause("base file grew while read"));
  }
  if (have != out.size()) return Fail(CorruptBecause("base file shrank while read"));
  return out;
}

Status CopyAndVerifyStreamFile(const Context& ctx, const fs::path& source,
                               const fs::path& destination, uint32_t mode, const DeltaEntry& e,
                               std::string& buffer) {
  // A copied file is the same in both versions, so the size and digest of the new file also
  // describe the installed one.
  ZX_ASSIGN_OR_RETURN(int fd,
                      OpenBase(source, e.size, CorruptBecause("installed file differs " + e.path)));
  Status s = WriteVerifiedReader(ctx, FdRead(fd), destination, mode, e.size, e.sha256, buffer);
  ::close(fd);
  return s;
}

Status WriteAndVerifyZipFile(const Context& ctx, const ziparchive::Reader& zip,
                             const DeltaPackage& pkg, const DeltaEntry& e,
                             const fs::path& destination, uint32_t mode, std::string& buffer) {
  // The size is known from the zip's directory, so a wrong member is refused before the
  // destination is created.
  auto it = pkg.members.find(FileMember(e));
  if (it == pkg.members.end() ||
      zip.entries()[it->second].uncompressed_size != static_cast<uint64_t>(e.size)) {
    return Fail(BadDelta("replace member " + QuoteText(e.path)));
  }
  auto member = zip.OpenEntry(it->second);
  if (!member) return Fail(InvalidArchiveBecause(member.error()));
  ContextReader reader(ctx, **member);
  ChunkRead read = [&](char* buf, size_t cap) -> Result<size_t> {
    auto got = reader.Read(buf, cap);
    // When the context has ended, the error is passed on as it is, so that a cancelled update
    // isn't reported as a damaged archive.
    if (!got && !ctx.Done()) return Fail(InvalidArchiveBecause(got.error()));
    return got;
  };
  return WriteVerifiedReader(ctx, read, destination, mode, e.size, e.sha256, buffer);
}

// Holds the base, the patch and the result in memory. Each is verified by size and digest before
// the next step uses it, and the destination is created only after all three have passed.
Status ApplyAndVerifyPatchedFile(const Context& ctx, const fs::path& source,
                                 const ziparchive::Reader& zip, const DeltaPackage& pkg,
                                 const fs::path& destination, uint32_t mode, const DeltaEntry& e,
                                 std::string& buffer) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  const Error base_differs = CorruptBecause("installed file differs " + e.path);
  ZX_ASSIGN_OR_RETURN(int fd, OpenBase(source, e.from_size, base_differs));
  auto base = ReadWhole(fd, e.from_size);
  ::close(fd);
  // Trouble while reading the base, including a file that grew or shrank, is reported as the same
  // mismatch as a wrong digest.
  if (!base) return Fail(base_differs);
  {
    DeltaDigest d;
    d.Add(base->data(), base->size());
    if (!SameDigest(d.Hex(), e.from_sha256)) return Fail(base_differs);
  }
  auto it = pkg.members.find(PatchMember(e));
  if (it == pkg.members.end() ||
      zip.entries()[it->second].uncompressed_size != static_cast<uint64_t>(e.patch_size)) {
    return Fail(BadDelta("patch member " + QuoteText(e.path)));
  }
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto patch = zip.ReadAll(it->second, static_cast<uint64_t>(e.patch_size));
  if (!patch) {
    // Cancellation is asked about first, so that it isn't mistaken for a broken archive.
    return Fail(ctx.Done() ? ctx.Err().error() : InvalidArchiveBecause(patch.error()));
  }
  {
    DeltaDigest d;
    d.Add(patch->data(), patch->size());
    if (!SameDigest(d.Hex(), e.patch_sha256))
      return Fail(CorruptBecause("patch differs " + e.path));
  }
  ZX_ASSIGN_OR_RETURN(std::string result, ApplyBinaryPatch(*base, *patch));
  // Base and patch are no longer needed; releasing their memory now leaves only the result held
  // during the write.
  base->clear();
  base->shrink_to_fit();
  patch->clear();
  patch->shrink_to_fit();
  {
    DeltaDigest d;
    d.Add(result.data(), result.size());
    if (std::cmp_not_equal(result.size(), e.size) || !SameDigest(d.Hex(), e.sha256)) {
      return Fail(CorruptBecause("patched file differs " + e.path));
    }
  }
  size_t at = 0;
  // Hands the result out in pieces and returns 0 once `at` reaches its end. `result` and `at` are
  // captured by reference, so they have to outlive the write below.
  ChunkRead read = [&](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, result.size() - at);
    std::memcpy(buf, result.data() + at, n);
    at += n;
    return n;
  };
  return WriteVerifiedReader(ctx, read, destination, mode, e.size, e.sha256, buffer);
}

Result<std::unique_ptr<ziparchive::Reader>> OpenDelta(const fs::path& path) {
  auto zip = ziparchive::Reader::Open(path);
  if (!zip) return Fail(InvalidArchiveBecause(zip.error()));
  return zip;
}

}  // namespace

// An empty `from_version` or `to_version` turns off the comparison with that version; the platform
// is compared in any case.
Result<DeltaPackage> ParseAndValidateDelta(const ziparchive::Reader& zip, std::string_view platform,
                                           std::string_view from_version,
                                           std::string_view to_version,
                                           const ArchiveLimits& given) {
  // Use the effective limits from here on, not `given`.
  const ArchiveLimits limits = given.Effective();
  const auto& entries = zip.entries();
  if (entries.empty() || std::cmp_greater(entries.size(), limits.members)) {
    return Fail(BadDelta("member count " + std::to_string(entries.size())));
  }
  DeltaPackage pkg;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ziparchive::ZipEntry& e = entries[i];
    auto name = SanitizeZipName(e.name);
    if (!name || name->folder) return Fail(BadDelta("member name " + QuoteText(e.name)));
    if (IsZipSymlink(e.creator_version, e.external_attributes)) {
      return Fail(BadDelta("link member " + QuoteText(e.name)));
    }
    // Names are compared after cleaning, so two spellings of one path count as repeated. The index
    // stored is the member's position in the zip, valid for this reader only.
    if (!pkg.members.emplace(name->clean, i).second) {
      return Fail(BadDelta("repeated member " + QuoteText(e.name)));
    }
  }
  auto at = pkg.members.find(kDeltaManifestName);
  if (at == pkg.members.end()) return Fail(BadDelta("no delta manifest"));
  // The cap bounds how much a hostile or broken manifest can make the reader unpack.
  auto bytes = zip.ReadAll(at->second, kMaxDeltaManifestBytes);
  if (!bytes) return Fail(InvalidArchiveBecause(bytes.error()));
  DeltaManifest& m = pkg.manifest;
  if (auto read =
          DecodeJSONStrict(*bytes, [&](const json::value& v) { return ReadManifest(v, m); });
      !read) {
    return Fail(InvalidArchiveBecause(read.error()));
  }
  if (m.schema != 1) return Fail(BadDelta("schema " + std::to_string(m.schema)));
  if (m.platform != platform) return Fail(BadDelta("platform " + QuoteText(m.platform)));
  if (!from_version.empty() && m.from_version != from_version) {
    return Fail(BadDelta("from version " + QuoteText(m.from_version)));
  }
  if (!to_version.empty() && m.to_version != to_version) {
    return Fail(BadDelta("to version " + QuoteText(m.to_version)));
  }
  auto order = CompareStable(m.from_version, m.to_version);
  // The target must be strictly newer: 1.4.2 to 1.4.2 compares as 0 and is refused, as is a step
  // back or a version that can't be compared.
  if (!order || *order >= 0) return Fail(BadDelta("versions do not rise"));
  if (!Hex64(m.to_sha256) || m.to_size <= 0) return Fail(BadDelta("target digest or size"));
  ZX_RETURN_IF_ERROR(ValidateEntries(pkg, zip, limits));
  return pkg;
}

// The lstat gives separate errors for a wrong file type and a wrong size. OpenBase then repeats
// both tests on the open file, which covers a change in between.
Result<FileDigest> HashRegularFile(const fs::path& path, int64_t expected_size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno("stat " + path.string()));
  if (!S_ISREG(st.st_mode)) return Fail(BadDelta("not a regular file " + path.string()));
  if (st.st_size != expected_size) {
    return Fail(CorruptBecause("size " + std::to_string(st.st_size)));
  }
  ZX_ASSIGN_OR_RETURN(
      int fd, OpenBase(path, expected_size, BadDelta("not a regular file " + path.string())));
  DeltaDigest digest;
  std::string buf(kCopyBufferBytes, '\0');
  // One byte over the expected size is allowed, so that a file growing during the read is noticed
  // by the final count.
  uint64_t allowance = static_cast<uint64_t>(expected_size) + 1;
  FileDigest out;
  auto read = FdRead(fd);
  while (allowance > 0) {
    auto got = read(buf.data(), std::min<uint64_t>(buf.size(), allowance));
    if (!got) {
      ::close(fd);
      return Fail(CorruptBecause(got.error().Text()));
    }
    if (*got == 0) break;
    digest.Add(buf.data(), *got);
    out.bytes += static_cast<int64_t>(*got);
    allowance -= *got;
  }
  ::close(fd);
  if (out.bytes != expected_size) return Fail(CorruptBecause("read " + std::to_string(out.bytes)));
  out.sha256 = digest.Hex();
  return out;
}

// Checks without writing that the delta fits the installed version. It stops at the first base
// file that differs, and it looks at the context between files, not while one is being hashed.
Status VerifyDeltaAgainstTarget(const Context& ctx, const fs::path& delta,
                                const fs::path& target_path, std::string_view platform,
                                std::string_view current_version,
                                std::string_view offered_version) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_ASSIGN_OR_RETURN(InstallContainer where, TargetInstallContainer(target_path, platform));
  ZX_ASSIGN_OR_RETURN(auto zip, OpenDelta(delta));
  ZX_ASSIGN_OR_RETURN(DeltaPackage pkg, ParseAndValidateDelta(*zip, platform, current_version,
                                                              offered_version, ArchiveLimits{}));
  for (const DeltaEntry& e : pkg.manifest.entries) {
    // Folder and replace entries take nothing from the installation, so there is no base to
    // compare.
    if (e.op != "copy" && e.op != "patch") continue;
    ZX_RETURN_IF_ERROR(ctx.Err());
    ZX_ASSIGN_OR_RETURN(fs::path base, BaseFile(where, e));
    const bool copy = e.op == "copy";
    // A copy entry has no separate base fields, as ValidateEntries demands, so its own size and
    // digest describe the installed file; a patch entry carries them as fromSize and fromSha256.
    const int64_t size = copy ? e.size : e.from_size;
    const std::string& sha = copy ? e.sha256 : e.from_sha256;
    auto got = HashRegularFile(base, size);
    // Whatever the cause, whether missing, unreadable or different, the caller gets one message
    // that names the entry.
    if (!got || got->bytes != size || !SameDigest(got->sha256, sha)) {
      return Fail(Error::New("local base file mismatch for " + e.path));
    }
  }
  return Ok();
}

Status ApplyDeltaZipWithProgress(const Context& ctx, const fs::path& delta,
                                 const fs::path& target_path, std::string_view platform,
                                 const ExtractProgress& progress, const fs::path& output,
                                 const ArchiveLimits& given) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  const ArchiveLimits limits = given.Effective();
  ZX_ASSIGN_OR_RETURN(InstallContainer where, TargetInstallContainer(target_path, platform));
  ZX_ASSIGN_OR_RETURN(auto zip, OpenDelta(delta));
  // The versions are left empty, so only their rising order is checked here; comparing them with
  // the installed and the offered version is the job of VerifyDeltaAgainstTarget.
  ZX_ASSIGN_OR_RETURN(DeltaPackage pkg, ParseAndValidateDelta(*zip, platform, "", "", limits));
  ZX_ASSIGN_OR_RETURN(fs::path out, PrepareDestination(output));
  // Only files count towards progress: two folders and three files are reported as 0 of 3 up to 3
  // of 3.
  int64_t total = 0;
  for (const DeltaEntry& e : pkg.manifest.entries) {
    if (e.op != "dir") ++total;
  }
  if (progress) progress(0, total);
  // Shared by all MakeFolders calls of this run, as is `buffer` by the file writes.
  std::set<std::string> made;
  std::string buffer(kCopyBufferBytes, '\0');
  int64_t done = 0;
  for (const DeltaEntry& e : pkg.manifest.entries) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    const fs::path rel(e.path);
    const fs::path destination = out / rel;
    if (!WithinRoot(out, destination)) return Fail(BadDelta("entry outside " + QuoteText(e.path)));
    if (e.op == "dir") {
      ZX_RETURN_IF_ERROR(MakeFolders(out, rel, made));
      continue;
    }
    // Parent folders are made here as well, so a file does not depend on a folder entry coming
    // before it in the manifest.
    ZX_RETURN_IF_ERROR(MakeFolders(out, rel.parent_path(), made));
    // Only the owner may write; no set-id or sticky bit is carried over.
    const uint32_t low = e.mode & 0777;
    // 04775 is first cut to 0775 and then to 0755, and 0666 becomes 0644. A mode without
    // permission bits gets 0644, as the file would otherwise be unreadable.
    const uint32_t mode = low == 0 ? 0644 : (low & 0755);
    if (e.op == "replace") {
      ZX_RETURN_IF_ERROR(WriteAndVerifyZipFile(ctx, *zip, pkg, e, destination, mode, buffer));
    } else {
      // Copy and patch both need the installed file; replace is handled above and works even if
      // that file is missing.
      ZX_ASSIGN_OR_RETURN(fs::path source, BaseFile(where, e));
      if (e.op == "copy") {
        ZX_RETURN_IF_ERROR(CopyAndVerifyStreamFile(ctx, source, destination, mode, e, buffer));
      } else {
        ZX_RETURN_IF_ERROR(
            ApplyAndVerifyPatchedFile(ctx, source, *zip, pkg, destination, mode, e, buffer));
      }
    }
    ++done;
    if (progress) progress(done, total);
  }
  // The finished tree must still pass RefuseLinks, so a run in which each file was written can
  // fail at this point.
  return RefuseLinks(out);
}

}  // namespace zolvex::desktopupdate
