/*
 * Decides which folder holds the data and keeps that choice in a JSON pointer file in the storage
 * root. Resolve reads the pointer and answers with the root itself when there is none.
 * SaveLocation, which serves Save and SaveMigration, puts a new pointer in place by a rename,
 * reads it back through Resolve and restores the old bytes if that fails. Paths are compared as
 * text after CleanPath and, where links matter, after Canonical. The pointer functions take no
 * lock, so callers must not let two saves overlap; LockFile and FreeBytes are separate helpers.
 */
#include "system/desktopstorage/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::desktopstorage {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr char kChooseFolder[] = "请选择磁盘中的文件夹，例如 D:\\Zolvex";
constexpr char kInvalid[] = "存储目录设置无效";
constexpr char kUnreachable[] = "存储目录无法访问，请连接对应磁盘后重试：";

bool IsFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder is accepted as a data folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string EncodeLocation(const Location& loc) {
  // Keys in their fixed order; std::map keeps the file keys in byte order.
  json::object o;
  // Only dataDir is written in every case. Save passes no previous folder and no files, so its
  // pointer has this one key.
  o["dataDir"] = loc.data_dir;
  if (!loc.previous_dir.empty()) o["previousDir"] = loc.previous_dir;
  if (!loc.previous_files.empty()) {
    json::object files;
    for (const auto& [k, v] : loc.previous_files) files[k] = v;
    o["previousFiles"] = std::move(files);
  }
  return WriteJson(o);
}

Result<Location> DecodeLocation(std::string_view bytes) {
  // Some editors put a UTF-8 byte order mark in front of the text; it is no part of the JSON and
  // is dropped before parsing.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(bytes));
  Location loc;
  // An absent key and a null both leave the field empty, while a value of another type makes the
  // whole pointer invalid. An empty dataDir passes here and is refused later, by UsableFolder in
  // Resolve.
  auto text = [&](std::string_view key, std::string& out) -> Status {
    const json::value* v = JsonFind(o, key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) return Fail(std::string("\"") + std::string(key) + "\" is not a string");
    out = std::string(v->as_string());
    return Ok();
  };
  ZX_RETURN_IF_ERROR(text("dataDir", loc.data_dir));
  ZX_RETURN_IF_ERROR(text("previousDir", loc.previous_dir));
  if (const json::value* files = JsonFind(o, "previousFiles"); files && !files->is_null()) {
    if (!files->is_object()) return Fail("\"previousFiles\" is not an object");
    for (const auto& [k, v] : files->as_object()) {
      if (!v.is_string()) return Fail("\"previousFiles\" holds a value that is not a string");
      loc.previous_files[std::string(k)] = std::string(v.as_string());
    }
  }
  return loc;
}

// The pointer's bytes; the not-found error of the system when missing.
Result<std::string> ReadPointer(const std::string& root) {
  // The pointer grows with the number of recorded files, one digest for each, hence a limit of 16
  // MiB for so simple a file.
  return ReadFileLimited(fs::path(root) / kPointerFile, 16 * 1024 * 1024);
}

bool IsNotFound(const Error& e) { return e.HasErrno(ENOENT); }

Status RemoveIfPresent(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Errno("remove " + p.string()));
  return Ok();
}

// Writes `bytes` to a new temporary file of `pattern` in `root`, flushed
// and closed; the path of the finished file.
Result<fs::path> WriteTemp(const std::string& root, std::string_view pattern,
                           std::string_view bytes) {
  // Made in root itself, because rename cannot move a file to another filesystem.
  ZX_ASSIGN_OR_RETURN(CreatedTempFile tmp, CreateTempFile(root, pattern, 0600));
  // Holds the first failure. Later steps are then skipped, but the descriptor is closed in any
  // case, and an error of the close counts only when nothing failed before it.
  std::optional<Error> failure;
  if (::fchmod(tmp.fd, 0600) != 0) failure = Error::Errno("chmod " + tmp.path.string());
  size_t done = 0;
  while (!failure && done < bytes.size()) {
    ssize_t n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      failure = Error::Errno("write " + tmp.path.string());
    else
      done += static_cast<size_t>(n);
  }
  // Flushed before the caller renames it, so that after a power cut the pointer's name does not
  // stand for a file whose bytes never reached the disk.
  if (!failure && ::fsync(tmp.fd) != 0) failure = Error::Errno("fsync " + tmp.path.string());
  if (::close(tmp.fd) != 0 && !failure) failure = Error::Errno("close " + tmp.path.string());
  if (failure) {
    (void)RemoveIfPresent(tmp.path);
    return Fail(*failure);
  }
  return tmp.path;
}

Status Replace(const fs::path& tmp, const fs::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return Fail(Error::Errno("rename " + tmp.string()));
  }
  return Ok();
}

Status Rollback(const std::string& root, const std::optional<std::string>& old_bytes) {
  fs::path pointer = fs::path(root) / kPointerFile;
  // No old bytes means there was no pointer before the save; deleting the new one makes Resolve
  // answer with the root again.
  if (!old_bytes) return RemoveIfPresent(pointer);
  ZX_ASSIGN_OR_RETURN(fs::path tmp, WriteTemp(root, ".storage-location-rollback-*", *old_bytes));
  if (auto r = Replace(tmp, pointer); !r) {
    (void)RemoveIfPresent(tmp);
    return r;
  }
  return SyncDir(root);
}

Error WithRollback(const std::string& root, const std::optional<std::string>& old_bytes,
                   Error primary) {
  // When the old pointer is back, the caller sees just the first error. Otherwise the text reads
  // "primary (rollback)" and both errors are joined as its identity, with
  // kErrPointerRollbackFailed marking that the pointer may not be the old one.
  auto rolled = Rollback(root, old_bytes);
  if (rolled) return primary;
  Error rollback = Error::Wrap(kErrPointerRollbackFailed.Text(), rolled.error());
  return Error::WithIdentity(
      Error::New(primary.Text() + " (" + rollback.Text() + ")"),
      Error::Join({primary, Error::WithIdentity(rollback, kErrPointerRollbackFailed)}));
}

Status SaveLocation(std::string_view root_in, std::string_view data_dir,
                    std::string_view previous_dir, const FileHashes& files) {
  Location loc;
  loc.data_dir = CleanPath(data_dir);
  if (!Trim(previous_dir).empty()) loc.previous_dir = CleanPath(previous_dir);
  loc.previous_files = files;
  std::string root = CleanPath(root_in);
  // Both checks come before MakeDirs, so a bad or missing data folder is refused without creating
  // a root.
  if (!UsableFolder(root) || !UsableFolder(loc.data_dir)) return Fail(kInvalid);
  if (!IsFolder(loc.data_dir)) return Fail(kUnreachable + loc.data_dir);

  std::string encoded = EncodeLocation(loc);
  // A round trip in memory: a path that does not survive the encoding is refused while the old
  // pointer is still untouched.
  auto back = DecodeLocation(encoded);
  if (!back || !SameLocation(back->data_dir, loc.data_dir)) return Fail("存储目录设置校验失败");

  ZX_RETURN_IF_ERROR(MakeDirs(root, 0700));
  // Kept as raw bytes and not decoded, so even a damaged pointer can be replaced and, on failure,
  // put back. A read error other than a missing file ends the save, since there would be nothing
  // to restore.
  std::optional<std::string> old_bytes;
  if (auto old = ReadPointer(root)) {
    old_bytes = std::move(*old);
  } else if (!IsNotFound(old.error())) {
    return Fail(Error::Wrap("读取既有存储目录设置失败", old.error()));
  }

  ZX_ASSIGN_OR_RETURN(fs::path tmp, WriteTemp(root, ".storage-location-*", encoded));
  if (auto r = Replace(tmp, fs::path(root) / kPointerFile); !r) {
    (void)RemoveIfPresent(tmp);
    return r;
  }
  // The rename has made the new pointer live. Failures before it could simply return; from here on
  // each one has to go through WithRollback.
  if (auto r = SyncDir(root); !r) return Fail(WithRollback(root, old_bytes, r.error()));
  // Resolve checks again that the folder exists, so a disk that vanished during the save also
  // brings the old pointer back.
  auto resolved = Resolve(root);
  if (!resolved) {
    return Fail(
        WithRollback(root, old_bytes, Error::Wrap("校验存储目录设置失败", resolved.error())));
  }
  if (!SameLocation(*resolved, loc.data_dir)) {
    return Fail(WithRollback(
        root, old_bytes,
        Error::New("存储目录设置读回不一致: 读回 " + *resolved + "，期望 " + loc.data_dir)));
  }
  return Ok();
}

// Whether `child` is `parent` or lies below it (both canonical).
bool Contains(const std::string& parent, const std::string& child) {
  if (parent == child) return true;
  // The added slash keeps /data/a from containing /data/ab. The root is a slash already and gets
  // no second one.
  std::string prefix = parent == "/" ? parent : parent + "/";
  return child.starts_with(prefix);
}

}  // namespace

// Works on the text alone: /a/b/../c/ becomes /a/c without a look at the disk, even if b is a
// link. Blank input gives an empty string, and a lone slash is kept.
std::string CleanPath(std::string_view path) {
  std::string trimmed = Trim(path);
  if (trimmed.empty()) return "";
  std::string clean = fs::path(trimmed).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Expects the output of CleanPath; an uncleaned spelling of the root, such as /./, would slip past
// the comparison with a single slash.
bool UsableFolder(std::string_view cleaned) {
  return !cleaned.empty() && cleaned != "." && cleaned.front() == '/' && cleaned != "/";
}

// Resolves links in the part that exists and appends the rest as text. For /mnt/link/new/sub, with
// link pointing to /data and new missing, realpath fails twice, missing holds sub and new, and the
// result is /data/new/sub.
Result<std::string> ResolveExistingPrefix(const fs::path& path) {
  fs::path current = fs::path(CleanPath(path.string()));
  std::vector<std::string> missing;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(current.c_str(), buf) != nullptr) {
      fs::path out(buf);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out.string();
    }
    int err = errno;
    // Only a missing entry lets the walk go up. After a denied access or a link loop the real
    // location is unknown, and appending the rest would present a guess as canonical.
    if (err != ENOENT) return Fail(Error::FromErrno(err, "realpath " + current.string()));
    fs::path parent = current.parent_path();
    // Ends the loop where the parent no longer changes or no name is left to take off.
    if (parent == current || current.filename().empty()) {
      return Fail(Error::FromErrno(err, "realpath " + current.string()));
    }
    missing.push_back(current.filename().string());
    current = parent;
  }
}

Result<std::string> Canonical(std::string_view path) {
  std::string clean = CleanPath(path);
  if (clean.empty() || clean.front() != '/' || clean == "/") return Fail(kChooseFolder);
  return ResolveExistingPrefix(clean);
}

Result<std::string> DefaultRoot(const EnvLookup& env) {
  std::string base = Trim(env(kEnvXDGDataHome));
  // A blank or relative value counts as unset and HOME takes its place: with HOME at /home/u the
  // result is /home/u/.local/share/Zolvex.
  if (base.empty() || base.front() != '/') {
    std::string home = Trim(env(kEnvHome));
    if (home.empty() || home.front() != '/') {
      return Fail("locate the user's data folder: HOME is not an absolute path");
    }
    base = (fs::path(home) / ".local" / "share").string();
  }
  return CleanPath((fs::path(base) / "Zolvex").string());
}

Result<std::string> Resolve(std::string_view root_in) {
  std::string root = CleanPath(root_in);
  if (!UsableFolder(root)) return Fail(kInvalid);
  auto bytes = ReadPointer(root);
  if (!bytes) {
    // Only a missing pointer means that the root is in use. An unreadable or damaged pointer and
    // an absent disk are errors, because falling back to the root would quietly open a different
    // set of data.
    if (IsNotFound(bytes.error())) return root;
    return Fail(Error::Wrap("读取存储目录设置失败", bytes.error()));
  }
  auto loc = DecodeLocation(*bytes);
  if (!loc) return Fail(Error::Wrap("存储目录设置损坏", loc.error()));
  std::string dir = CleanPath(loc->data_dir);
  if (!UsableFolder(dir)) return Fail(kInvalid);
  if (!IsFolder(dir)) return Fail(kUnreachable + dir);
  return dir;
}

bool SameLocation(std::string_view a, std::string_view b) {
  std::string ca = CleanPath(a), cb = CleanPath(b);
  // Empty paths and "." do not even match themselves, so a field that is absent from a record
  // matches no folder.
  if (ca.empty() || ca == "." || cb.empty() || cb == ".") return false;
  // Equal text is enough, so a folder that cannot be resolved still equals itself. Past this point
  // a failure to resolve either side counts as different.
  if (ca == cb) return true;
  auto ra = Canonical(ca);
  auto rb = Canonical(cb);
  return ra && rb && *ra == *rb;
}

Result<bool> Overlaps(std::string_view a, std::string_view b) {
  // Unlike SameLocation this passes a failed resolve on, so that a caller cannot take "unknown"
  // for "no overlap".
  ZX_ASSIGN_OR_RETURN(std::string ca, Canonical(a));
  ZX_ASSIGN_OR_RETURN(std::string cb, Canonical(b));
  return Contains(ca, cb) || Contains(cb, ca);
}

Status Save(std::string_view root, std::string_view data_dir) {
  return SaveLocation(root, data_dir, "", {});
}

Status SaveMigration(std::string_view root, std::string_view data_dir,
                     std::string_view previous_dir, const FileHashes& previous_files) {
  return SaveLocation(root, data_dir, previous_dir, previous_files);
}

// An empty Location means there is no record for this folder: either no pointer exists or it names
// another one.
Result<Location> MigrationLocation(std::string_view root, std::string_view data_dir) {
  auto bytes = ReadPointer(CleanPath(root));
  if (!bytes) {
    if (IsNotFound(bytes.error())) return Location{};
    return Fail(bytes.error());
  }
  ZX_ASSIGN_OR_RETURN(Location loc, DecodeLocation(*bytes));
  // Both sides are resolved, so data_dir may be given through a link. Failing to resolve either
  // one is an error and not a mismatch.
  ZX_ASSIGN_OR_RETURN(std::string given, Canonical(data_dir));
  ZX_ASSIGN_OR_RETURN(std::string named, Canonical(loc.data_dir));
  if (given != named) return Location{};
  return loc;
}

LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
  // Without this test a self-move would close the descriptor and lose the lock it is meant to
  // keep.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void LockedFile::Close() {
  if (fd_ < 0) return;
  // Unlocked before the close: a process another thread is starting holds
  // a copy of the descriptor until it runs its program, and the lock would
  // stay with that copy.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<LockedFile> LockFile(const fs::path& path) {
  ZX_RETURN_IF_ERROR(MakeDirs(path.parent_path(), 0700));
  // The file is created when missing and left in place afterwards; the flock on it is what counts,
  // not its existence. A link under this name makes the open fail.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::Errno("open " + path.string()));
  LockedFile file(fd);
  // LOCK_NB returns at once instead of waiting for the holder, and a failure of flock is reported
  // as kErrLocked.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Fail(kErrLocked);
  }
  return file;
}

Result<uint64_t> FreeBytes(const fs::path& path) {
  // Climbs to the nearest existing entry, so a target that is not made yet can be measured: for
  // /data/new/sub with only /data present, the answer is that of the filesystem holding /data.
  fs::path current = path;
  for (;;) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      struct statvfs vfs {};
      if (::statvfs(current.c_str(), &vfs) != 0) {
        return Fail(Error::Errno("statvfs " + current.string()));
      }
      // f_bavail leaves out blocks reserved for root, and f_frsize is its unit: 1000 blocks of
      // 4096 bytes give 4096000. Both are widened first so the product is computed in 64 bits.
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    }
    int err = errno;
    fs::path parent = current.parent_path();
    if (err != ENOENT || parent == current || parent.empty()) {
      return Fail(Error::FromErrno(err, "stat " + current.string()));
    }
    current = parent;
  }
}

}  // namespace zolvex::desktopstorage
