/*
 * Unpacks a zip in two passes over its entries. The first checks names, links and declared sizes
 * and builds a list of Planned records; the second follows that list, making folders, creating
 * each file exclusively and copying its bytes through a ContextReader. The destination is prepared
 * before planning because the containment check needs its absolute path, so a refusal during
 * planning can leave an empty folder behind. A last walk over the finished tree looks for links.
 * Cancellation is checked per member and per buffer.
 */
#include "system/desktopupdate/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/kernel/text.h"
#include "base/ziparchive/reader.h"
#include "system/desktopupdate/archive_rules.h"
#include "system/desktopupdate/errors.h"

namespace zolvex::desktopupdate {

namespace fs = std::filesystem;

namespace {

// One accepted member, carried from the planning pass to the writing pass. index points into
// zip.entries(), rel is the sanitized name, and size is the declared size that the copied bytes
// must match. mode matters for files only, since folders get 0755.
struct Planned {
  size_t index = 0;
  std::string rel;
  bool folder = false;
  uint32_t mode = 0644;
  int64_t size = 0;
};

// The host system that wrote the entry decides which attribute bits count: a Unix mode of 040755
// masks to S_IFDIR, while other hosts are judged by the DOS bit.
bool FolderFlag(const ziparchive::ZipEntry& e) {
  if (e.FromUnix()) return (e.UnixMode() & S_IFMT) == S_IFDIR;
  return (e.external_attributes & 0x10) != 0;  // the DOS folder attribute
}

// Only the owner may write; no set-id or sticky bit is ever carried over.
uint32_t FileMode(const ziparchive::ZipEntry& e) {
  uint32_t mode = e.UnixMode() & 0755;
  // A member without any of the kept bits, such as 0100000, would otherwise become a file nobody
  // can read.
  return mode == 0 ? 0644 : mode;
}

// write may take fewer bytes than asked, so the loop moves on by what was taken until n reaches 0.
// An EINTR failure wrote nothing and is simply tried again.
Status WriteAll(int fd, const char* data, size_t n) {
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

}  // namespace

// The wrapped text begins with the fixed error's text and goes on with the cause; the identity is
// what lets callers match it with Is().
Error InvalidArchiveBecause(const Error& cause) {
  return Error::WithIdentity(Error::Wrap(kErrInvalidArchive.Text(), cause), kErrInvalidArchive);
}

Error DamagedArchive(const char* text) {
  return Error::WithIdentity(Error::New(text), kErrInvalidArchive);
}

Result<size_t> ContextReader::Read(char* buf, size_t cap) {
  ZX_RETURN_IF_ERROR(ctx_.Err());
  return entry_.Read(buf, cap);
}

// Walks rel one component at a time, so "a/b" handles the keys "a" and "a/b" in that order. The
// keys are relative to root, so one set must serve one root only.
Status MakeFolders(const fs::path& root, const fs::path& rel, std::set<std::string>& made) {
  fs::path at = root;
  std::string key;
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    key = key.empty() ? part.string() : key + "/" + part.string();
    if (made.contains(key)) continue;
    if (::mkdir(at.c_str(), 0755) == 0) {
      // mkdir's mode is cut by the umask (077 would leave 0700), so the bits are set again
      // explicitly.
      if (::chmod(at.c_str(), 0755) != 0) return Fail(Error::Errno("chmod " + at.string()));
    } else {
      if (errno != EEXIST) return Fail(Error::Errno("mkdir " + at.string()));
      struct stat st {};
      // lstat looks at the entry itself; stat would follow a link to a folder and report a folder.
      if (::lstat(at.c_str(), &st) != 0) return Fail(Error::Errno("stat " + at.string()));
      if (S_ISLNK(st.st_mode)) return Fail(Error::New(kSymlinkText));
      if (!S_ISDIR(st.st_mode))
        return Fail(InvalidArchiveBecause(Error::New("not a folder: " + key)));
    }
    made.insert(key);
  }
  return Ok();
}

// The last component is made by a plain mkdir, apart from its parents, so that it alone gets 0700.
// A folder that already exists is accepted with its mode and contents unchanged.
Result<fs::path> PrepareDestination(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(Error::New("absolute path of " + path.string() + ": " + ec.message()));
  if (abs.has_parent_path()) {
    fs::create_directories(abs.parent_path(), ec);
    if (ec) return Fail(Error::New("create " + abs.parent_path().string() + ": " + ec.message()));
  }
  if (::mkdir(abs.c_str(), 0700) == 0) {
    if (::chmod(abs.c_str(), 0700) != 0) return Fail(Error::Errno("chmod " + abs.string()));
    return abs;
  }
  if (errno != EEXIST) return Fail(Error::Errno("mkdir " + abs.string()));
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return Fail(Error::Errno("stat " + abs.string()));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("not a folder: " + abs.string()));
  return abs;
}

// On success the caller owns the descriptor and must close it.
Result<int> CreateExclusive(const fs::path& path, uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::Errno("create " + path.string()));
  if (::fchmod(fd, mode) != 0) {
    // The error is captured before close, which may overwrite errno.
    Error e = Error::Errno("chmod " + path.string());
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

Status RefuseLinks(const fs::path& root) {
  std::error_code ec;
  // Without the follow option the iterator reports a linked folder as an entry and does not
  // descend into it.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto status = it->symlink_status(ec);
    if (ec) return Fail(Error::New("stat " + it->path().string() + ": " + ec.message()));
    if (fs::is_symlink(status)) return Fail(Error::New(kSymlinkText));
  }
  // A failed step also ends the loop, so ec tells a broken walk from a complete one.
  if (ec) return Fail(Error::New("walk " + root.string() + ": " + ec.message()));
  return Ok();
}

Status ExtractSecureZipWithProgress(const Context& ctx, const fs::path& archive,
                                    const fs::path& destination, const ArchiveLimits& given,
                                    const ExtractProgress& progress) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  const ArchiveLimits limits = given.Effective();
  auto opened = ziparchive::Reader::Open(archive);
  if (!opened) return Fail(InvalidArchiveBecause(opened.error()));
  const ziparchive::Reader& zip = **opened;
  const auto& entries = zip.entries();
  // cmp_greater compares the unsigned count with the signed limit by value. Both refusals come
  // before the destination is created.
  if (entries.empty() || std::cmp_greater(entries.size(), limits.members)) {
    return Fail(
        InvalidArchiveBecause(Error::New("member count " + std::to_string(entries.size()))));
  }
  ZX_ASSIGN_OR_RETURN(fs::path dest, PrepareDestination(destination));

  // The whole plan before the first byte is written.
  std::vector<Planned> plan;
  plan.reserve(entries.size());
  std::set<std::string> seen;
  int64_t declared_total = 0;
  int64_t files = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    const ziparchive::ZipEntry& e = entries[i];
    ZX_ASSIGN_OR_RETURN(ZipName name, SanitizeZipName(e.name));
    // Paths differing only in ASCII case count as repeats, because they would be one file on a
    // case-insensitive file system. "a" and "a/" also collide, as the cleaned name drops the
    // slash.
    if (!seen.insert(ToLowerAscii(name.clean)).second)
      return Fail(DamagedArchive(kDuplicatePathText));
    if (IsZipSymlink(e.creator_version, e.external_attributes)) {
      return Fail(DamagedArchive(kSymlinkText));
    }
    Planned p{.index = i, .rel = name.clean, .folder = name.folder || FolderFlag(e)};
    if (!name.folder) {
      // The unsigned comparison comes first, so the cast below only sees values within per_file.
      // With limits of 100 per file and 150 in total, 101 bytes fail here, and 100 followed by 60
      // fails on the sum of 160.
      if (e.uncompressed_size > static_cast<uint64_t>(limits.per_file) ||
          __builtin_add_overflow(declared_total, static_cast<int64_t>(e.uncompressed_size),
                                 &declared_total) ||
          declared_total > limits.total) {
        return Fail(InvalidArchiveBecause(Error::New("member size over the limit: " + name.clean)));
      }
    }
    if (!WithinRoot(dest, dest / fs::path(name.clean))) {
      return Fail(
          InvalidArchiveBecause(Error::New("member outside the destination: " + name.clean)));
    }
    p.size = static_cast<int64_t>(e.uncompressed_size);
    p.mode = FileMode(e);
    if (!p.folder) ++files;
    plan.push_back(std::move(p));
  }
  // The first report comes only once the whole plan has passed.
  if (progress) progress(0, files);

  std::set<std::string> made;
  std::string buf(kCopyBufferBytes, '\0');
  int64_t written_total = 0;
  int64_t done = 0;
  for (const Planned& p : plan) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    const fs::path rel(p.rel);
    if (p.folder) {
      ZX_RETURN_IF_ERROR(MakeFolders(dest, rel, made));
      continue;
    }
    // An archive need not list the parent folders of its files.
    ZX_RETURN_IF_ERROR(MakeFolders(dest, rel.parent_path(), made));
    auto entry = zip.OpenEntry(p.index);
    if (!entry) return Fail(InvalidArchiveBecause(entry.error()));
    ZX_ASSIGN_OR_RETURN(int fd, CreateExclusive(dest / rel, p.mode));
    ContextReader reader(ctx, **entry);
    // One byte beyond the declared size is allowed so that an overrun shows: a member declared as
    // 10 gets 11, and an eleventh byte makes count differ from p.size. It also forces one more
    // read after the last expected byte, so the reader reaches its end.
    uint64_t allowance = std::min<uint64_t>(limits.per_file, p.size) + 1;
    int64_t count = 0;
    std::optional<Error> copy_error;
    while (allowance > 0) {
      auto got = reader.Read(buf.data(), std::min<uint64_t>(buf.size(), allowance));
      if (!got) {
        // A cancellation keeps the context's own error instead of being reported as a bad archive.
        copy_error = ctx.Done() ? got.error() : InvalidArchiveBecause(got.error());
        break;
      }
      if (*got == 0) break;
      if (auto w = WriteAll(fd, buf.data(), *got); !w) {
        copy_error = w.error();
        break;
      }
      count += static_cast<int64_t>(*got);
      allowance -= *got;
    }
    // Closed before any error is returned, so no path out of the copy leaks the descriptor. A
    // failing close counts too, since it can report a delayed write error.
    const bool closed = ::close(fd) == 0;
    if (copy_error) return Fail(*copy_error);
    if (!closed) return Fail(Error::Errno("close " + (dest / rel).string()));
    // Catches short members as well: three bytes against a declared 10 are refused.
    if (count != p.size || count > limits.per_file ||
        __builtin_add_overflow(written_total, count, &written_total) ||
        written_total > limits.total) {
      return Fail(InvalidArchiveBecause(Error::New("member bytes differ from its size: " + p.rel)));
    }
    ++done;
    if (progress) progress(done, files);
  }
  return RefuseLinks(dest);
}

}  // namespace zolvex::desktopupdate
