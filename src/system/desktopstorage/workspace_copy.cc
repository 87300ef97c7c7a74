/*
 * Copies a closed workspace into a new folder, with the checks before it and the hashes that later
 * show whether a folder has changed. `CopyClosedWorkspace` first lets `Validate` resolve the
 * target, create it and test it for overlap, content, write access and space. It then copies into
 * a staging folder, reading each file back, and puts that folder in the target's place with a
 * single rename, so a half-filled target is not seen under the final name. Measuring, hashing and
 * copying share one recursive walk, in which visitors choose what to skip. The source is left in
 * place.
 */
#include "system/desktopstorage/workspace_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/kernel/fail_point.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/desktopstorage/interrupted_move.h"

namespace zolvex::desktopstorage {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Also the step at which a copy notices cancellation and reports progress: a 1 MiB file read in
// full chunks gives four reports.
constexpr size_t kBufferSize = 256 * 1024;

// `kSkip` keeps the walk out of a folder and changes nothing for other entries. Neither value ends
// the walk; only an error from the visitor does.
enum class Visit { kContinue, kSkip };
// relative path ("" for the root), full path, lstat of the entry.
using VisitFn = std::function<Result<Visit>(const std::string& rel, const std::string& full,
                                            const struct stat&)>;

// Reads the whole listing and closes the folder before returning, so a deep walk does not hold one
// open descriptor per level. Sorting makes the visiting order independent of the file system.
Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::Errno("open folder " + dir));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
  }
  // Saved first because closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno(err, "read folder " + dir));
  std::sort(names.begin(), names.end());
  return names;
}

// A folder is visited before its content, which lets the copy create it before anything goes
// inside. lstat reports a link as a link, so the walk does not follow one, not even at the root.
Status WalkEntry(const std::string& rel, const std::string& full, const VisitFn& fn) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return Fail(Error::Errno("stat " + full));
  ZX_ASSIGN_OR_RETURN(Visit v, fn(rel, full, st));
  if (v == Visit::kSkip || !S_ISDIR(st.st_mode)) return Ok();
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNames(full));
  for (const std::string& name : names) {
    // The root's own name is left out of `rel`: below "/w" the entries are "cache" and then
    // "cache/tmp", never "/cache".
    ZX_RETURN_IF_ERROR(WalkEntry(rel.empty() ? name : rel + "/" + name, full + "/" + name, fn));
  }
  return Ok();
}

Status Walk(const std::string& root, const VisitFn& fn) { return WalkEntry("", root, fn); }

bool IsScratch(const std::string& rel, const struct stat& st) {
  // Only folders at exactly these two paths count. A regular file called "cache/tmp", or a folder
  // "x/cache/tmp", is treated as data.
  return S_ISDIR(st.st_mode) && (rel == "cache/tmp" || rel == "cache/previews");
}

// What a move writes at the top of a folder that is also the storage root:
// its record, and the temporaries an atomic write of the record or of the
// pointer may leave behind.
bool IsMoveBookkeeping(const std::string& rel) {
  static const std::string kRecordTemp = std::string(".") + kMoveRecordFile + ".tmp-";
  // `rel` starts at the walk's root, so a name such as "sub/.storage-location-1" does not match
  // and is kept as data.
  return rel == kMoveRecordFile || rel == kMoveMarkerFile || rel.starts_with(kRecordTemp) ||
         rel.starts_with(".storage-location-");
}

// An incremental SHA-256 that owns its OpenSSL context. Copying is disabled because two owners
// would free the same context.
struct Digest {
  Digest() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Add(const char* data, size_t n) { EVP_DigestUpdate(ctx, data, n); }
  // Finalises the context, so call it once and add nothing afterwards.
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < len; ++i) {
      // High half first, then low: byte 0xAF gives 10 and 15, hence "af".
      s.push_back(kHex[out[i] >> 4]);
      s.push_back(kHex[out[i] & 15]);
    }
    return s;
  }
  EVP_MD_CTX* ctx;
};

// Owns a descriptor. `Close` exists beside the destructor so that callers can see a failing close.
struct Fd {
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Close() {
    int r = 0;
    if (fd >= 0) r = ::close(fd);
    // Forgotten even when close fails. A second close could otherwise hit an unrelated file that
    // was given the same number.
    fd = -1;
    return r;
  }
  int fd;
};

// Files cannot be locked against reading on Linux, so one attempt is all.
Result<int> OpenMigrationFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path element has become a link since the walk
  // looked at it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::Errno("open " + path));
  return fd;
}

// Zero means end of file. A read interrupted by a signal is repeated rather than reported.
Result<ssize_t> ReadSome(int fd, char* buf, size_t n, const std::string& path) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return r;
    if (errno != EINTR) return Fail(Error::Errno("read " + path));
  }
}

Result<std::string> HashFile(const std::string& path) {
  ZX_ASSIGN_OR_RETURN(int raw, OpenMigrationFile(path));
  Fd f(raw);
  Digest d;
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  for (;;) {
    ZX_ASSIGN_OR_RETURN(ssize_t n, ReadSome(f.fd, buf.get(), kBufferSize, path));
    if (n == 0) break;
    d.Add(buf.get(), static_cast<size_t>(n));
  }
  if (f.Close() != 0) return Fail(Error::Errno("close " + path));
  return d.Hex();
}

Status WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    // A write may take fewer bytes than asked: if 60 of 100 go out, the next round sends 40 from
    // offset 60.
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(Error::Errno("write " + path));
    done += static_cast<size_t>(w);
  }
  return Ok();
}

// Hashes the bytes on their way through, then reopens the finished file and hashes it again; the
// two must agree. On failure a partial `dst` stays behind, and the caller's removal of the staging
// folder disposes of it.
Status CopyVerified(const Context& ctx, const std::string& src, const std::string& dst, mode_t mode,
                    const std::function<void(int64_t)>& on_bytes,
                    const std::function<void()>& before_read_back) {
  ZX_ASSIGN_OR_RETURN(int raw_in, OpenMigrationFile(src));
  Fd in(raw_in);
  // O_EXCL refuses an existing file, so a copy cannot overwrite anything.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (out.fd < 0) return Fail(Error::Errno("create " + dst));
  // The umask may have narrowed the bits; the copy keeps the source's.
  if (::fchmod(out.fd, mode) != 0) return Fail(Error::Errno("chmod " + dst));
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  Digest written;
  for (;;) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    ZX_ASSIGN_OR_RETURN(ssize_t n, ReadSome(in.fd, buf.get(), kBufferSize, src));
    if (n == 0) break;
    written.Add(buf.get(), static_cast<size_t>(n));
    ZX_RETURN_IF_ERROR(WriteAll(out.fd, buf.get(), static_cast<size_t>(n), dst));
    if (on_bytes) on_bytes(n);
  }
  if (::fsync(out.fd) != 0) return Fail(Error::Errno("fsync " + dst));
  // Closed explicitly because a write error can surface as late as close, and the destructor would
  // drop it.
  if (out.Close() != 0) return Fail(Error::Errno("close " + dst));
  if (before_read_back) before_read_back();
  ZX_ASSIGN_OR_RETURN(std::string back, HashFile(dst));
  if (back != written.Hex()) return Fail(kVerifyFailed);
  return Ok();
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "remove " + path));
  return Ok();
}

// Whether the folder exists and holds anything; not-found is empty.
Result<bool> HoldsEntries(const std::string& dir) {
  auto names = ListNames(dir);
  if (!names) {
    // Only absence counts as empty. A folder that cannot be read, or a path that is no folder,
    // stays an error, so it is not mistaken for a free target.
    if (names.error().HasErrno(ENOENT)) return false;
    return Fail(names.error());
  }
  return !names->empty();
}

bool ContainsPath(const std::string& parent, const std::string& child) {
  // The added separator keeps "/d/AB" from counting as inside "/d/A".
  return parent == child || child.starts_with(parent + "/");
}

}  // namespace

std::string UsageJson(const Usage& u) {
  json::object o;
  o["dataDir"] = u.data_dir;
  o["usedBytes"] = u.used_bytes;
  o["freeBytes"] = u.free_bytes;
  // The two `previous` members are written only when set, so a reader must take their absence as
  // "none" and zero.
  if (!u.previous_dir.empty()) o["previousDir"] = u.previous_dir;
  if (u.previous_bytes != 0) o["previousBytes"] = u.previous_bytes;
  return WriteJson(o);
}

std::string ProgressJson(const Progress& p) {
  json::object o;
  o["phase"] = p.phase;
  o["detail"] = p.detail;
  o["loadedBytes"] = p.loaded_bytes;
  o["totalBytes"] = p.total_bytes;
  o["completedFiles"] = p.completed_files;
  o["totalFiles"] = p.total_files;
  return WriteJson(o);
}

Result<Usage> InspectFolder(std::string_view folder_in, bool skip_scratch) {
  std::string folder(folder_in);
  Usage u;
  u.data_dir = folder;
  ZX_RETURN_IF_ERROR(
      Walk(folder,
           [&](const std::string& rel, const std::string&, const struct stat& st) -> Result<Visit> {
             // `Validate` skips scratch because the copy does not carry it; `Inspect` counts it,
             // as it does occupy the disk.
             if (skip_scratch && IsScratch(rel, st)) return Visit::kSkip;
             // Sums file lengths, not allocated blocks. Links, folders and special files add
             // nothing.
             if (S_ISREG(st.st_mode)) u.used_bytes += st.st_size;
             return Visit::kContinue;
           }));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Fail(Error::Errno("stat " + folder));
  ZX_ASSIGN_OR_RETURN(u.free_bytes, FreeBytes(folder));
  return u;
}

Result<Usage> Inspect(std::string_view folder) { return InspectFolder(folder, false); }

// Returns the resolved target, which exists and is empty on success. It changes the disk: the
// folder is created here and stays, even if a later check fails.
Result<std::string> Validate(std::string_view current, std::string_view target,
                             const FreeBytesFn& free_bytes) {
  ZX_ASSIGN_OR_RETURN(std::string cur, Canonical(current));
  ZX_ASSIGN_OR_RETURN(std::string dst, Canonical(target));
  // Checked both ways on resolved paths, so a link cannot hide that one folder lies in the other.
  // A target inside the source would otherwise become part of what is being copied.
  if (ContainsPath(cur, dst) || ContainsPath(dst, cur)) return Fail(kOverlap);
  ZX_ASSIGN_OR_RETURN(bool busy, HoldsEntries(dst));
  if (busy) return Fail(NotEmptyRefusal(dst));
  if (auto made = MakeDirs(dst, 0700); !made) {
    return Fail(Error::Wrap("新目录无法写入", made.error()));
  }
  // Creating a real file shows whether writing works, which permission bits alone do not, for
  // example on a read-only mount.
  auto probe = CreateTempFile(dst, ".zolvex-write-check-*", 0600);
  if (!probe) return Fail(Error::Wrap("新目录无法写入", probe.error()));
  int closed = ::close(probe->fd);
  // Kept before unlink, which may change errno.
  int close_err = errno;
  (void)::unlink(probe->path.c_str());
  if (closed != 0) return Fail(Error::FromErrno(close_err, "close " + probe->path.string()));
  ZX_ASSIGN_OR_RETURN(Usage used, InspectFolder(cur, true));
  Result<uint64_t> free = free_bytes ? free_bytes(dst) : FreeBytes(dst);
  if (!free) return Fail(free.error());
  // Enough means the source's size plus a fixed reserve; exactly that much passes.
  if (*free < static_cast<uint64_t>(used.used_bytes) + kSpareBytes) return Fail(kNoSpace);
  return dst;
}

// Maps each regular file to its hash. Empty folders leave no trace, so adding or removing one does
// not count as a change.
Result<FileHashes> Snapshot(std::string_view folder_in) {
  std::string folder(folder_in);
  FileHashes out;
  ZX_RETURN_IF_ERROR(Walk(
      folder,
      [&](const std::string& rel, const std::string& full, const struct stat& st) -> Result<Visit> {
        if (IsScratch(rel, st)) return Visit::kSkip;
        if (S_ISDIR(st.st_mode)) return Visit::kContinue;
        // The pointer and the move's own files can change without the workspace changing, so they
        // stay out of the comparison.
        if (rel == kPointerFile || IsMoveBookkeeping(rel)) return Visit::kContinue;
        // Refused rather than ignored, since a snapshot without the entry would claim to describe
        // the whole folder.
        if (!S_ISREG(st.st_mode)) return Fail(kLinkOrSpecial);
        ZX_ASSIGN_OR_RETURN(std::string hex, HashFile(full));
        out[rel] = std::move(hex);
        return Visit::kContinue;
      }));
  return out;
}

// Gives the first path that differs, or no value when all agree. New and changed files are looked
// for first, in byte order, then missing ones. With `allow_missing`, a folder already partly
// removed still matches.
Result<std::optional<std::string>> SnapshotDifference(std::string_view folder,
                                                      const FileHashes& recorded,
                                                      bool allow_missing) {
  ZX_ASSIGN_OR_RETURN(FileHashes now, Snapshot(folder));
  for (const auto& [rel, hex] : now) {
    auto it = recorded.find(rel);
    if (it == recorded.end() || it->second != hex) return std::optional<std::string>(rel);
  }
  if (!allow_missing) {
    for (const auto& [rel, hex] : recorded) {
      if (!now.contains(rel)) return std::optional<std::string>(rel);
    }
  }
  return std::optional<std::string>();
}

Status VerifySnapshot(std::string_view folder, const FileHashes& recorded, bool allow_missing) {
  ZX_ASSIGN_OR_RETURN(FileHashes now, Snapshot(folder));
  for (const auto& [rel, hex] : now) {
    auto it = recorded.find(rel);
    if (it == recorded.end() || it->second != hex) return Fail(kChangedPrevious);
  }
  // Every present file was found in `recorded` above, so equal counts prove equal sets. Three
  // recorded and two present means one is gone.
  if (!allow_missing && now.size() != recorded.size()) return Fail(kCountMismatch);
  return Ok();
}

Status CopyClosedWorkspace(const Context& ctx, std::string_view source_in,
                           std::string_view target_in, const ProgressFn& progress,
                           const FreeBytesFn& free_bytes, std::string_view record_root) {
  Progress p{"preparing", "正在统计待迁移文件", 0, 0, 0, 0};
  auto report = [&] {
    if (progress) progress(p);
  };
  // Sent before `Validate`, whose walk over the source can take a while.
  report();
  ZX_ASSIGN_OR_RETURN(std::string target, Validate(source_in, target_in, free_bytes));
  std::string source = CleanPath(source_in);
  // The totals serve the progress report alone, so the extra walk is saved without a listener. It
  // skips what the copy skips, so that the loaded bytes can reach the total.
  if (progress) {
    ZX_RETURN_IF_ERROR(Walk(
        source,
        [&](const std::string& rel, const std::string&, const struct stat& st) -> Result<Visit> {
          ZX_RETURN_IF_ERROR(ctx.Err());
          if (IsScratch(rel, st)) return Visit::kSkip;
          if (IsMoveBookkeeping(rel)) return Visit::kContinue;
          if (S_ISREG(st.st_mode)) {
            p.total_bytes += st.st_size;
            ++p.total_files;
          }
          return Visit::kContinue;
        }));
  }

  // Staging beside the target keeps both on one file system, which rename requires.
  std::string parent = fs::path(target).parent_path().string();
  std::string staging;
  if (!record_root.empty()) {
    ZX_ASSIGN_OR_RETURN(staging, BeginRecordedCopy(record_root, source, target));
  } else {
    std::string tmpl = parent + "/" + kMoveCopyPrefix + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    // mkdtemp writes the chosen name into its argument, so it needs a writable buffer ending in a
    // null byte.
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return Fail(Error::Errno("create folder in " + parent));
    staging = name.data();
  }
  bool renamed = false;
  // Removes the staging folder on every early return below. It holds references, so `staging` and
  // `renamed` must be declared before it to outlive it.
  struct Cleanup {
    const std::string& dir;
    const bool& done;
    ~Cleanup() {
      if (!done) (void)RemoveTree(dir);
    }
  } cleanup{staging, renamed};

  ZX_RETURN_IF_ERROR(Walk(
      source,
      [&](const std::string& rel, const std::string& full, const struct stat& st) -> Result<Visit> {
        if (IsScratch(rel, st)) return Visit::kSkip;
        // The record of this move, when the source is the storage root, and
        // a marker of an earlier move into the source are no workspace data;
        // the copy carries its own marker.
        if (IsMoveBookkeeping(rel)) return Visit::kContinue;
        ZX_RETURN_IF_ERROR(ctx.Err());
        std::string dst = rel.empty() ? staging : staging + "/" + rel;
        mode_t mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) return Fail("数据目录包含链接，请先处理后再迁移：" + rel);
        if (S_ISDIR(st.st_mode)) {
          // The staging root already exists, so only folders below it are created.
          if (!rel.empty() && ::mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST) {
            return Fail(Error::Errno("create folder " + dst));
          }
          // The owner's bits are added because files must still be created inside: a source folder
          // with mode 0500 becomes 0700 in the copy.
          if (::chmod(dst.c_str(), mode | S_IRWXU) != 0) return Fail(Error::Errno("chmod " + dst));
          return Visit::kContinue;
        }
        if (!S_ISREG(st.st_mode)) return Fail("无法迁移特殊文件：" + rel);
        // Set again for each file, because checking the previous one left the phase at
        // "processing".
        p.phase = "transferring";
        p.detail = "正在复制文件";
        report();
        ZX_RETURN_IF_ERROR(CopyVerified(
            ctx, full, dst, mode,
            [&](int64_t n) {
              p.loaded_bytes += n;
              report();
            },
            [&] {
              p.phase = "processing";
              p.detail = "正在校验已复制的文件";
              report();
            }));
        ++p.completed_files;
        report();
        FailPoint("storage.move_file_copied");
        return Visit::kContinue;
      }));

  // The copy may have run for a long time since `Validate` found the target empty, so it is looked
  // at again before being replaced.
  ZX_ASSIGN_OR_RETURN(bool busy, HoldsEntries(target));
  if (busy) return Fail(kTargetChanged);
  // Works only on an empty folder, so anything added after the check above makes the move fail
  // instead of being deleted.
  if (::rmdir(target.c_str()) != 0) return Fail(Error::Errno("remove " + target));
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    return Fail(Error::Errno("rename " + staging));
  }
  // The data now stands under its final name, so a failed folder sync after this is not reported
  // as a failed move.
  renamed = true;
  (void)SyncDir(parent);
  FailPoint("storage.move_renamed");
  return Ok();
}

}  // namespace zolvex::desktopstorage
