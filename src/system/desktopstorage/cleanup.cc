/*
 * Removes what storage left in its previous folder after a move, then saves the current location.
 * CleanupPrevious does the checks and holds the lock; DeleteRecordedFiles then empties cache/tmp,
 * unlinks the recorded files one by one and clears away empty folders. Below the previous folder
 * the deletion goes through open directory descriptors, one path element at a time, so a symbolic
 * link inside it cannot lead the deletion elsewhere. Files outside cache/tmp that are not in the
 * record stay, and so do the folders holding them.
 */
#include "system/desktopstorage/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/kernel/fail_point.h"
#include "base/kernel/text.h"
#include "system/desktopstorage/workspace_copy.h"

namespace zolvex::desktopstorage {
namespace {

// O_NOFOLLOW covers only the last element of a path, which is why folders below the root are
// opened one element at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirFd {
  explicit DirFd(int f = -1) : fd(f) {}
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
  DirFd(DirFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Swapping hands the old descriptor to the source object, whose destructor closes it.
  DirFd& operator=(DirFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int fd;
};

Error WithCause(std::string_view text, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(text) + "\n\n" + cause.Text()), cause);
}

// Keeps empty elements: "a/b" gives "a" and "b", "a/" gives "a" and "". The result has at least
// one element even for empty input, so callers may use back() and size() - 1.
std::vector<std::string> Split(std::string_view rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    parts.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Compares the part before the first dot, without trailing blanks and in upper case: "nul.txt" and
// "con .log" are reserved, "COM1" is too, but "COM0" and "COM10" are not.
bool ReservedDeviceName(std::string_view element) {
  std::string stem(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  if (stem == "CONIN$" || stem == "CONOUT$") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Entry names of an open folder, without "." and "..". The descriptor
// stays open for the caller.
Result<std::vector<std::string>> NamesAt(int dirfd) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so it works on a
  // duplicate. The duplicate shares its read position with the original, hence the rewind.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Error::Errno("dup"));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return Fail(Error::Errno("open folder"));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call and saved before closedir can change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno(err, "read folder"));
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` below `dirfd` with all its content; links are removed as
// names and never followed. A missing name is fine.
Status RemoveTreeAt(int dirfd, const std::string& name) {
  // Unlinking first needs no type check: files and links go at once, and a folder is refused with
  // EISDIR or, on some systems, EPERM.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR && errno != EPERM) return Fail(Error::Errno("remove " + name));
  DirFd sub(::openat(dirfd, name.c_str(), kDirFlags));
  if (sub.fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::Errno("open folder " + name));
  }
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> names, NamesAt(sub.fd));
  for (const std::string& n : names) ZX_RETURN_IF_ERROR(RemoveTreeAt(sub.fd, n));
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(Error::Errno("remove folder " + name));
  }
  return Ok();
}

// Opens each folder element below `root` without following links; the
// descriptor of the last folder, or the not-found error.
Result<DirFd> OpenFolders(int rootfd, const std::vector<std::string>& parts, size_t count) {
  // Starts from a duplicate, so the caller's root stays open, and a count of 0 returns the root
  // folder itself under a descriptor of its own.
  DirFd cur(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (cur.fd < 0) return Fail(Error::Errno("dup"));
  for (size_t i = 0; i < count; ++i) {
    DirFd next(::openat(cur.fd, parts[i].c_str(), kDirFlags));
    if (next.fd < 0) return Fail(Error::Errno("open folder " + parts[i]));
    cur = std::move(next);
  }
  return cur;
}

// Removes every empty folder below `dirfd`, deepest first; errors are
// ignored and folders that still hold files stay.
void RemoveEmptyFoldersAt(int dirfd) {
  auto names = NamesAt(dirfd);
  if (!names) return;
  for (const std::string& n : *names) {
    struct stat st {};
    // Without following links, a link to a folder is not a folder here; it is left in place and
    // keeps its parent from being empty.
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    DirFd sub(::openat(dirfd, n.c_str(), kDirFlags));
    if (sub.fd < 0) continue;
    // Going down first lets a chain empty out: with a/b both empty, b goes and then a can go. The
    // system refuses to remove a folder that still has entries, so no test for emptiness is
    // needed.
    RemoveEmptyFoldersAt(sub.fd);
    (void)::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

// Accepts only a relative path already in its cleaned form, with no "..", so that a record cannot
// name something outside the folder. The pointer file is refused as well.
bool ValidRecordedPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel == kPointerFile) return false;
  if (CleanPath(rel) != rel) return false;
  for (const std::string& part : Split(rel)) {
    if (part.empty() || part == "." || part == ".." || ReservedDeviceName(part)) return false;
  }
  return true;
}

Status DeleteRecordedFiles(const std::string& previous, const FileHashes& files) {
  DirFd root(::open(previous.c_str(), kDirFlags));
  if (root.fd < 0) return Fail(WithCause(kCleanupIncomplete, Error::Errno("open " + previous)));

  // cache/tmp goes as a whole, recorded or not. A cache that is missing, not a folder or a link is
  // passed over; other errors stop the cleanup.
  if (DirFd cache(::openat(root.fd, "cache", kDirFlags)); cache.fd >= 0) {
    if (auto r = RemoveTreeAt(cache.fd, "tmp"); !r) {
      return Fail(WithCause(kTempCleanupFailed, r.error()));
    }
  } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    return Fail(WithCause(kTempCleanupFailed, Error::Errno("open " + previous + "/cache")));
  }

  for (const auto& [rel, digest] : files) {
    // Handled by the step above; if cache is a link, these records are not followed through it.
    if (rel.starts_with("cache/tmp/")) continue;
    std::vector<std::string> parts = Split(rel);
    // For "a/b/c.txt" this opens a and then b, and c.txt is unlinked within b. A missing folder or
    // file counts as done, so a deletion that stopped halfway can be run again.
    auto parent = OpenFolders(root.fd, parts, parts.size() - 1);
    if (!parent) {
      if (parent.error().HasErrno(ENOENT)) continue;
      return Fail(WithCause(kCleanupIncomplete, parent.error()));
    }
    if (::unlinkat(parent->fd, parts.back().c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(WithCause(kCleanupIncomplete, Error::Errno("remove " + previous + "/" + rel)));
    }
    FailPoint("storage.cleanup_file_removed");
  }

  // Folders can go only after their files. The previous folder itself goes last, and if anything
  // remains in it, it stays without an error.
  RemoveEmptyFoldersAt(root.fd);
  (void)::rmdir(previous.c_str());
  return Ok();
}

Status CleanupPrevious(std::string_view root, std::string_view current, const LockOpener& lock) {
  ZX_ASSIGN_OR_RETURN(Location loc, MigrationLocation(root, current));
  if (Trim(loc.previous_dir).empty() || loc.previous_files.empty()) return Fail(kNothingToClean);
  ZX_ASSIGN_OR_RETURN(bool overlap, Overlaps(current, loc.previous_dir));
  if (overlap) return Fail(kCleanupOverlap);
  std::string previous = CleanPath(loc.previous_dir);
  // Held until the function returns, so verification, deletion and the save all happen under it.
  ZX_ASSIGN_OR_RETURN(LockedFile held, lock(previous));
  ZX_RETURN_IF_ERROR(VerifySnapshot(previous, loc.previous_files, true));
  // All paths are checked before the deletion starts, so one bad record late in the list does not
  // leave the files before it deleted.
  for (const auto& [rel, digest] : loc.previous_files) {
    if (!ValidRecordedPath(rel)) return Fail(kInvalidRecord);
  }
  ZX_RETURN_IF_ERROR(DeleteRecordedFiles(previous, loc.previous_files));
  // Reached only after a successful deletion; on a failure the function returns without this save.
  return Save(root, current);
}

}  // namespace zolvex::desktopstorage
