/*
 * Saves single resources, byte strings and zip archives at a path the user chose. Each public
 * writer checks its input and destination, wraps the content in a ContentWriter and gives it to
 * one of two publishers: WriteOwnedFileWith replaces an existing file, WriteOwnedFileExclusive
 * refuses a taken name. Both fill a temporary file beside the destination, flush and close it, and
 * only then give it the final name. The content writers hold borrowed descriptors, views and
 * references, so they must run before the function that built them returns.
 */
#include "app/bootstrap/owned_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "app/bootstrap/save_names.h"
#include "base/kernel/app_error.h"
#include "base/kernel/utf8.h"
#include "base/ziparchive/writer.h"

namespace zolvex::bootstrap {

namespace {

// 1 GiB for one resource and 2 GiB for all content of an archive. The checks use "greater than",
// so two resources of exactly 1 GiB still fit.
constexpr int64_t kMaxResourceEntryBytes = int64_t{1} << 30;
constexpr int64_t kMaxArchiveBytes = int64_t{2} << 30;
constexpr size_t kMaxResourceIdBytes = 128;
constexpr size_t kMaxArchiveNameBytes = 1024;
constexpr size_t kArchiveBufferBytes = 4096;
// mkostemp replaces the six X characters in place and needs them at the end.
constexpr char kTempPattern[] = ".zolvex-save-XXXXXX";
constexpr std::string_view kStatusReady = "ready";
constexpr std::string_view kProviderLocal = "local";

Error NotReady() { return NewAppError(503, "本地后端尚未就绪"); }
// One answer for a malformed id, an unknown resource, and a record that is not local or not ready;
// the caller cannot tell these apart.
Error NoLocalFile() { return NewAppError(404, "没有可导出的本机文件"); }
Error SameFile() { return NewAppError(409, "不能覆盖正在导出的原文件"); }
Error TooLarge() { return NewAppError(413, "导出文件超过大小限制"); }
Error Incomplete() { return NewAppError(500, "导出文件读取不完整"); }
Error CannotWriteLocation(Error cause) {
  return WrapAppError(500, "无法写入所选位置", std::move(cause));
}
Error CannotWriteFile(Error cause) { return WrapAppError(500, "无法写出文件", std::move(cause)); }
Error CannotSave(Error cause) { return WrapAppError(500, "无法保存到所选位置", std::move(cause)); }

// A failed content write; `own` errors are the content's own verdict and
// reach the caller as they are, the rest are I/O failures.
struct ContentFailure {
  Error error;
  bool own = false;
};
using ContentResult = std::expected<void, ContentFailure>;
using ContentWriter = std::function<ContentResult(int fd)>;

std::unexpected<ContentFailure> IoFailure(Error e) {
  return std::unexpected(ContentFailure{std::move(e), false});
}
std::unexpected<ContentFailure> OwnFailure(Error e) {
  return std::unexpected(ContentFailure{std::move(e), true});
}

// Owns one descriptor, with -1 for none. A move leaves -1 behind and copying is not possible, so
// the number has one owner that closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep nothing.
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // close(2)'s own result, so a failed close of a written file is seen.
  int Close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }
  // Drops the result of close and may be called twice. A written file has to go through Close
  // before it is published.
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// "/home/u/a.zip" gives "/home/u", "/a.zip" gives "/", and a bare "a.zip" gives ".".
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct TempFile {
  Fd fd;
  std::string path;
};

// mkostemp gives 0600 already; the explicit fchmod keeps that true under
// any libc, and its failure changes nothing the caller could act on.
Result<TempFile> CreateSaveTemp(const std::string& destination) {
  // The temporary file must lie in the destination's own folder, because neither rename nor link
  // works across file systems.
  std::string pattern = ParentOf(destination) + "/" + kTempPattern;
  // Writes the chosen name into pattern, which then becomes the path to publish or remove.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Fail(CannotWriteLocation(Error::Errno("create temporary file")));
  (void)::fchmod(fd, 0600);
  return TempFile{Fd(fd), std::move(pattern)};
}

// How much of a file is written before its disk writes are started.
constexpr int64_t kWritebackStep = int64_t{8} << 20;

// Starts the disk writes of what a content writer wrote so far, every
// kWritebackStep bytes, without waiting for them: the flush before the
// rename then overlaps the copy instead of following it (a 1 GiB copy
// otherwise waits for the whole flush after its last byte).
class Writeback {
 public:
  explicit Writeback(int fd) : fd_(fd) {}
  // Offsets come from the running sum alone, so each successful write must be reported, starting
  // with the first byte of the file.
  void Wrote(int64_t n) {
    written_ += n;
    // With writes of 1 MiB the eighth call reaches 8 MiB and starts the range from 0 to 8 MiB; the
    // next range begins there. A shorter rest at the end is left to fsync.
    if (written_ - started_ < kWritebackStep) return;
    (void)::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }

 private:
  int fd_;
  int64_t written_ = 0;
  int64_t started_ = 0;
};

// Loops because write may take fewer bytes than offered. Empty input succeeds without a system
// call.
Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Copies the source from its first byte, at most `limit` bytes; the count.
// copy_file_range lets the kernel (or the file system, by reflink) move the
// bytes; pread and write serve where it cannot.
Result<int64_t> CopyFrom(int src, int dst, int64_t limit) {
  int64_t copied = 0;
  bool kernel_copy = true;
  Writeback writeback(dst);
  std::unique_ptr<char[]> buf;
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - copied, 1 << 20));
    if (kernel_copy) {
      // The source is read at an explicit offset while the destination moves its own position. The
      // fallback can therefore take over midway at the same byte, and the source descriptor's
      // position does not matter.
      loff_t off = copied;
      ssize_t n = ::copy_file_range(src, &off, dst, nullptr, want, 0);
      if (n > 0) {
        copied += n;
        writeback.Wrote(n);
        continue;
      }
      // End of the source. Fewer bytes than the limit is a success; the count tells the caller.
      if (n == 0) return copied;
      if (errno == EINTR) continue;
      // These codes mean the kernel cannot copy between this pair of files. Others, such as ENOSPC
      // or EIO, are real failures that a second method would not cure.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return Fail(Error::Errno("copy"));
      }
      // Stays off for the rest of this copy, and the buffer is allocated only when it is needed.
      kernel_copy = false;
      buf = std::make_unique<char[]>(1 << 20);
    }
    ssize_t n = ::pread(src, buf.get(), want, copied);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read"));
    }
    if (n == 0) return copied;
    if (auto st = WriteAll(dst, std::string_view(buf.get(), static_cast<size_t>(n))); !st) {
      return Fail(st.error());
    }
    copied += n;
    writeback.Wrote(n);
  }
  return copied;
}

// Refuses a destination that is the source itself, by device and inode, so
// another spelling of the path or a hard link is caught too.
Status RejectSameFile(int source_fd, const std::string& destination) {
  // A negative descriptor stands for content without a single source file, such as bytes or an
  // archive.
  if (source_fd < 0) return Ok();
  struct stat dst {};
  // stat follows symbolic links, so a link that points at the source counts as the source. A
  // destination that does not exist cannot be the same file.
  if (::stat(destination.c_str(), &dst) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(CannotWriteLocation(Error::Errno("stat destination")));
  }
  struct stat src {};
  if (::fstat(source_fd, &src) != 0) return Fail(NoLocalFile());
  if (src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) return Fail(SameFile());
  return Ok();
}

// The flush comes before the rename so that the final name does not point at content the disk has
// not received. The result of close counts too, since some file systems report a failed write only
// there.
ContentResult FlushAndClose(TempFile& tmp) {
  if (::fsync(tmp.fd.get()) != 0) return IoFailure(Error::Errno("fsync"));
  if (tmp.fd.Close() != 0) return IoFailure(Error::Errno("close"));
  return {};
}

// Atomic replace. The destination's folder is not flushed: the user sees
// the file at once, and a crash right after the rename costs at most this
// one saved copy.
Status WriteOwnedFileWith(const std::string& destination, int source_fd,
                          const ContentWriter& content) {
  // Done before the temporary file exists, so a refusal leaves nothing to remove.
  if (auto st = RejectSameFile(source_fd, destination); !st) return st;
  auto tmp = CreateSaveTemp(destination);
  if (!tmp) return Fail(tmp.error());
  ContentResult wrote = content(tmp->fd.get());
  if (wrote) wrote = FlushAndClose(*tmp);
  if (!wrote) {
    tmp->fd.Reset();
    ::unlink(tmp->path.c_str());
    // An own error such as 413 keeps its status and text; an I/O error is wrapped as 500 with its
    // cause.
    if (wrote.error().own) return Fail(wrote.error().error);
    return Fail(CannotWriteFile(wrote.error().error));
  }
  // Replaces an existing destination in one step; a program that has the old file open keeps
  // reading the old content.
  if (::rename(tmp->path.c_str(), destination.c_str()) != 0) {
    Error cause = Error::Errno("rename");
    ::unlink(tmp->path.c_str());
    return Fail(CannotSave(std::move(cause)));
  }
  return Ok();
}

// Returns 0 or the errno value, the same contract as the link function a caller may pass in.
int LinkByName(const char* from, const char* to) {
  return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0) == 0 ? 0 : errno;
}

// The fallback for volumes without hard links: claim the name with a new
// empty file first, so a file that appeared meanwhile is never replaced.
Status PublishTempToExclusiveDest(const std::string& tmp, const std::string& destination) {
  int fd = ::open(destination.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Left unwrapped, so a taken name can be told from a folder that cannot be written.
    if (errno == EEXIST) return Fail(Error::FromErrno(EEXIST, destination));
    return Fail(CannotWriteLocation(Error::Errno("create destination")));
  }
  if (::close(fd) != 0) {
    Error cause = Error::Errno("close destination");
    ::unlink(destination.c_str());
    return Fail(CannotWriteLocation(std::move(cause)));
  }
  // Puts the full file over the empty one claimed above. If that fails, the claim is removed so
  // that no empty file stays behind.
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    Error cause = Error::Errno("rename");
    ::unlink(destination.c_str());
    return Fail(CannotSave(std::move(cause)));
  }
  return Ok();
}

// Needs no same-file check: a destination that is the source exists already and is refused as
// taken.
Status WriteOwnedFileExclusive(const std::string& destination, const ContentWriter& content,
                               const OwnedPublishLink& link) {
  auto tmp = CreateSaveTemp(destination);
  if (!tmp) return Fail(tmp.error());
  // Runs on every return below. After a link the content lives on under the destination's name;
  // after the fallback's rename the temporary name is gone and unlink just fails.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{tmp->path};
  ContentResult wrote = content(tmp->fd.get());
  if (wrote) wrote = FlushAndClose(*tmp);
  if (!wrote) {
    tmp->fd.Reset();
    if (wrote.error().own) return Fail(wrote.error().error);
    return Fail(CannotWriteFile(wrote.error().error));
  }
  // A hard link fails when the name exists, so publishing and the test for a taken name are one
  // step.
  const int err = link ? link(tmp->path.c_str(), destination.c_str())
                       : LinkByName(tmp->path.c_str(), destination.c_str());
  if (err == 0) return Ok();
  if (err == EEXIST) return Fail(Error::FromErrno(EEXIST, destination));
  // Any error but EEXIST leads here, not only missing link support; the fallback then reports its
  // own failure.
  return PublishTempToExclusiveDest(tmp->path, destination);
}

// Captures only the number, so the owner must keep the descriptor open until the writer has run.
// INT64_MAX means no size limit for a single copy.
ContentWriter CopyOf(int source_fd) {
  return [source_fd](int fd) -> ContentResult {
    auto copied = CopyFrom(source_fd, fd, INT64_MAX);
    if (!copied) return IoFailure(copied.error());
    return {};
  };
}

// Holds a view; the bytes must outlive the returned writer.
ContentWriter BytesOf(std::string_view bytes) {
  return [bytes](int fd) -> ContentResult {
    if (auto st = WriteAll(fd, bytes); !st) return IoFailure(st.error());
    return {};
  };
}

bool LocalAndReady(const OwnedResourceRecord& r) {
  return r.provider == kProviderLocal && r.status == kStatusReady;
}

Result<Fd> OpenLocalOwnedResourceFile(OwnedResources* resources,
                                      const OwnedResourceRecord& record) {
  if (!LocalAndReady(record)) return Fail(NoLocalFile());
  auto fd = resources->OpenObject(record.object_key);
  if (!fd) return Fail(fd.error());
  return Fd(*fd);
}

// The id is checked before the store is asked. A failed record lookup of any kind becomes the 404,
// while errors from the owner lookup and from opening keep their own form.
Result<Fd> OpenOwnedResource(OwnedResources* resources, std::string_view resource_id) {
  if (!resources) return Fail(NotReady());
  auto id = SanitizeOwnedResourceId(resource_id);
  if (!id) return Fail(id.error());
  auto owner = resources->LocalOwner(Context::Background());
  if (!owner) return Fail(owner.error());
  auto record = resources->Resource(*owner, *id);
  if (!record) return Fail(NoLocalFile());
  return OpenLocalOwnedResourceFile(resources, *record);
}

Status CheckArtifact(std::string_view bytes) {
  if (bytes.empty()) return Fail(NewAppError(400, "没有可导出的文件"));
  // Exactly kMaxOwnedArtifactBytes still passes.
  if (static_cast<int64_t>(bytes.size()) > kMaxOwnedArtifactBytes) {
    return Fail(NewAppError(413, "导出包太大，请减少所选内容后再导出"));
  }
  return Ok();
}

// The archive's bytes go to the temporary file through a small buffer, so
// libarchive's many short writes become few system calls.
class BufferedFdSink {
 public:
  explicit BufferedFdSink(int fd) : fd_(fd), writeback_(fd) { buf_.reserve(kArchiveBufferBytes); }
  Status Write(std::string_view bytes) {
    // With 4000 bytes held and 200 arriving, 4200 exceeds 4096: the 4000 are written and the 200
    // kept. A piece of 4096 bytes or more goes straight to the file, after the flush so that the
    // order holds.
    if (buf_.size() + bytes.size() > kArchiveBufferBytes) {
      if (auto st = Flush(); !st) return st;
      if (bytes.size() >= kArchiveBufferBytes) return Written(WriteAll(fd_, bytes), bytes.size());
    }
    buf_.append(bytes);
    return Ok();
  }
  // Must be called after the last Write, since nothing writes the remaining bytes on destruction.
  Status Flush() {
    Status st = Written(WriteAll(fd_, buf_), buf_.size());
    buf_.clear();
    return st;
  }

 private:
  Status Written(Status st, size_t n) {
    if (st) writeback_.Wrote(static_cast<int64_t>(n));
    return st;
  }

  int fd_;
  Writeback writeback_;
  std::string buf_;
};

struct ArchivePlan {
  OwnedResources* resources;
  std::string owner;
  std::string destination;
};

// Adds one stored resource to the archive and raises total only once the entry is complete.
// Refusals are own failures; failed system calls and archive writes are I/O failures.
ContentResult WriteResourceEntry(const ArchivePlan& plan, ziparchive::Writer& zip,
                                 const OwnedArchiveEntry& entry, int64_t& total) {
  auto id = SanitizeOwnedResourceId(entry.resource_id);
  if (!id) return OwnFailure(id.error());
  auto record = plan.resources->Resource(plan.owner, *id);
  if (!record) return OwnFailure(NoLocalFile());
  // Judged from the record before the file is opened: with 1.5 GiB already in, a resource of 0.6
  // GiB is refused.
  if (record->size > kMaxResourceEntryBytes || total + record->size > kMaxArchiveBytes) {
    return OwnFailure(TooLarge());
  }
  if (!LocalAndReady(*record)) return OwnFailure(NoLocalFile());
  auto opened = plan.resources->OpenObject(record->object_key);
  if (!opened) return IoFailure(opened.error());
  Fd file(*opened);
  // The publisher gets -1 as its source for an archive, so each resource is compared with the
  // destination here.
  if (auto st = RejectSameFile(file.get(), plan.destination); !st) {
    return OwnFailure(st.error());
  }
  // The entry's size is declared before its bytes; the file's own size is
  // the one the copy can meet, checked against the record.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return IoFailure(Error::Errno("stat resource"));
  const int64_t size = st.st_size;
  // Repeated on the real size, because the record may give a smaller one or none.
  if (size > kMaxResourceEntryBytes) return OwnFailure(TooLarge());
  // A record size of 0 leaves only the file to go by. A record of 500 bytes with a file of 480 is
  // refused, and so is an empty file.
  if (size == 0 || (record->size > 0 && record->size != size)) return OwnFailure(Incomplete());
  int64_t offset = 0;
  Status added = zip.AddStream(entry.name, size,
                               [&](char* buf, size_t cap) -> Result<size_t> {
                                 // Reads at its own offset and returns 0 at the end of the file;
                                 // only an interrupted read is retried.
                                 for (;;) {
                                   ssize_t n = ::pread(file.get(), buf, cap, offset);
                                   if (n < 0 && errno == EINTR) continue;
                                   if (n < 0) return Fail(Error::Errno("read resource"));
                                   offset += n;
                                   return static_cast<size_t>(n);
                                 }
                               },
                               {.method = ziparchive::Method::kStore});
  if (!added) {
    // Reached when the file yields a different number of bytes than fstat promised, for example
    // because it shrank meanwhile.
    if (added.error().Is(ziparchive::kErrEntrySizeMismatch)) return OwnFailure(Incomplete());
    return IoFailure(added.error());
  }
  total += size;
  return {};
}

ContentWriter ArchiveOf(const ArchivePlan& plan, const Context& ctx,
                        const std::vector<OwnedArchiveEntry>& entries) {
  // Captures by reference; plan, ctx and entries must live until the writer has run.
  return [&plan, &ctx, &entries](int fd) -> ContentResult {
    BufferedFdSink sink(fd);
    auto zip = ziparchive::Writer::Open([&sink](std::string_view b) { return sink.Write(b); },
                                        {.zero_dos_time = true});
    if (!zip) return IoFailure(zip.error());
    int64_t total = 0;
    for (const OwnedArchiveEntry& entry : entries) {
      // Cancellation is noticed between entries and once more before closing, not inside an entry.
      if (auto done = ctx.Err(); !done) return OwnFailure(done.error());
      if (!entry.data.empty()) {
        Status added = (*zip)->Add(entry.name, entry.data, {.method = ziparchive::Method::kStore});
        if (!added) return IoFailure(added.error());
        total += static_cast<int64_t>(entry.data.size());
      } else if (auto wrote = WriteResourceEntry(plan, **zip, entry, total); !wrote) {
        return wrote;
      }
      // Counts inline data as well, which has no check of its own against this limit before it is
      // added.
      if (total > kMaxArchiveBytes) return OwnFailure(TooLarge());
    }
    if (auto done = ctx.Err(); !done) return OwnFailure(done.error());
    // Closing the archive still writes through the sink, so the sink may be flushed only
    // afterwards.
    if (auto closed = (*zip)->Close(); !closed) return IoFailure(closed.error());
    if (auto flushed = sink.Flush(); !flushed) return IoFailure(flushed.error());
    return {};
  };
}

}  // namespace

// " r1 " becomes "r1"; "a b", "a/b", "a..b" and ids over 128 bytes after trimming are refused, all
// with the same 404.
Result<std::string> SanitizeOwnedResourceId(std::string_view id) {
  std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty() || trimmed.size() > kMaxResourceIdBytes ||
      trimmed.find_first_of("/\\:") != std::string_view::npos ||
      trimmed.find("..") != std::string_view::npos) {
    return Fail(NoLocalFile());
  }
  for (char c : trimmed) {
    // Covers bytes from 0x80 up whether char is signed or not: they are either negative or above
    // '~'.
    if (c < '!' || c > '~') return Fail(NoLocalFile());
  }
  return std::string(trimmed);
}

bool SafeOwnedArchiveName(std::string_view name) {
  if (name.empty() || name.size() > kMaxArchiveNameBytes) return false;
  // The explicit length 3 is needed, as a plain literal would end at its leading NUL.
  if (name.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  size_t start = 0;
  // "Less or equal" lets a trailing slash produce an empty last part: for "a/" start becomes 2,
  // equal to the size, and the name is refused. For "a/b.png" it ends at 8, past the size of 7.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

Status CopyOwnedResourceTo(OwnedResources* resources, std::string_view resource_id,
                           std::string_view destination) {
  auto dest = SanitizeSaveDestination(destination);
  if (!dest) return Fail(dest.error());
  auto file = OpenOwnedResource(resources, resource_id);
  if (!file) return Fail(file.error());
  // file stays open in this scope until the copy is published, as both the same-file check and the
  // writer use its number.
  return WriteOwnedFileWith(*dest, file->get(), CopyOf(file->get()));
}

Status CopyOwnedResourceExclusive(OwnedResources* resources, std::string_view resource_id,
                                  std::string_view destination, const OwnedPublishLink& link) {
  auto dest = SanitizeSaveDestination(destination);
  if (!dest) return Fail(dest.error());
  auto file = OpenOwnedResource(resources, resource_id);
  if (!file) return Fail(file.error());
  return WriteOwnedFileExclusive(*dest, CopyOf(file->get()), link);
}

// Borrows the descriptor: it stays open, and the copy starts at the first byte wherever its
// position is.
Status CopyOpenFileTo(int source_fd, std::string_view destination) {
  auto dest = SanitizeSaveDestination(destination);
  if (!dest) return Fail(dest.error());
  return WriteOwnedFileWith(*dest, source_fd, CopyOf(source_fd));
}

Status WriteOwnedArtifact(std::string_view destination, std::string_view bytes) {
  if (auto st = CheckArtifact(bytes); !st) return st;
  auto dest = SanitizeSaveDestination(destination);
  if (!dest) return Fail(dest.error());
  return WriteOwnedFileWith(*dest, -1, BytesOf(bytes));
}

Status WriteOwnedArtifactExclusive(std::string_view destination, std::string_view bytes,
                                   const OwnedPublishLink& link) {
  if (auto st = CheckArtifact(bytes); !st) return st;
  auto dest = SanitizeSaveDestination(destination);
  if (!dest) return Fail(dest.error());
  return WriteOwnedFileExclusive(*dest, BytesOf(bytes), link);
}

// Checks the whole list before a temporary file is created, so an invalid entry costs no disk
// work. Sizes of stored resources are checked later, while the archive is written.
Status WriteOwnedArchiveTo(OwnedResources* resources, const Context& ctx,
                           const std::vector<OwnedArchiveEntry>& entries,
                           std::string_view destination) {
  if (!resources) return Fail(NotReady());
  if (entries.empty() || entries.size() > kMaxOwnedArchiveEntries) {
    return Fail(NewAppError(400, "导出文件数量无效"));
  }
  auto dest = SanitizeSaveDestination(destination);
  if (!dest) return Fail(dest.error());
  auto owner = resources->LocalOwner(ctx);
  if (!owner) return Fail(owner.error());
  // Views into entries, which outlives the set. Names are compared byte for byte, so "A.png" and
  // "a.png" count as two.
  std::unordered_set<std::string_view> names;
  int64_t inline_bytes = 0;
  for (const OwnedArchiveEntry& entry : entries) {
    if (!SafeOwnedArchiveName(entry.name) || !names.insert(entry.name).second) {
      return Fail(NewAppError(400, "导出文件名无效或重复"));
    }
    // An entry names a resource or carries bytes, exactly one of them; ArchiveOf relies on this
    // when it picks the source by data alone.
    const bool has_id = !entry.resource_id.empty();
    const bool has_data = !entry.data.empty();
    if (has_id && has_data) return Fail(NewAppError(400, "导出文件来源无效"));
    if (!has_id && !has_data) return Fail(NewAppError(400, "导出文件没有内容"));
    inline_bytes += static_cast<int64_t>(entry.data.size());
    // The limit holds for the inline bytes of all entries together, not for each one.
    if (inline_bytes > kMaxOwnedArtifactBytes) {
      return Fail(NewAppError(413, "本地附加文件过大，请先保存素材后再导出"));
    }
  }
  const ArchivePlan plan{resources, *owner, *dest};
  // Runs the writer before it returns, so the references to plan, ctx and entries stay valid.
  return WriteOwnedFileWith(*dest, -1, ArchiveOf(plan, ctx, entries));
}

}  // namespace zolvex::bootstrap
