/*
 * Turns the paths Eagle reports into files that may be opened, holding each one to its item's own
 * folder. The library root is resolved first, then the item folder under "images", then the
 * thumbnail or original within it, and each containment test compares paths whose links have been
 * followed. An original is looked for under the name its thumbnail suggests, and failing that by
 * listing the folder. Opening comes last and expects a path that is already resolved.
 */
#include "library/eagle/library_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/media_types.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::eagle {

namespace {

constexpr std::string_view kBadLibrary = "Eagle 素材库路径无效，无法安全读取原文件";
constexpr std::string_view kItemIDInvalid = "Eagle 素材 ID 无效";
constexpr std::string_view kNoItemDir = "Eagle 原文件目录不存在";
constexpr std::string_view kOriginalOutside = "Eagle 素材路径不在当前素材库内";
constexpr std::string_view kNoOriginal = "Eagle 原始文件不存在";
constexpr std::string_view kThumbnailOutside = "Eagle 缩略图路径不在当前素材库内";
constexpr std::string_view kThumbnailMarker = "_thumbnail";
constexpr std::string_view kFallbackType = "application/octet-stream";

// Marks a path that resolves outside the library; callers turn it into
// their own message and it never leaves this file.
const Error kErrOutside = Error::New("path outside the library");

Error PathError(std::string_view message) { return Error::New(std::string(message)); }
Error PathError(std::string_view message, const Error& cause) {
  return Error::WithIdentity(PathError(message), cause);
}

// Eagle on Windows writes "\" and "/" alike; here "/" is the separator
// already, so the text only needs cleaning.
std::string Native(std::string_view path) { return CleanPath(Trim(path)); }

// With a null buffer realpath allocates the result itself, hence the free. The reason for a
// failure is dropped; CanonicalItemDir calls realpath directly because it reports errno.
std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Both paths are resolved and absolute; the root itself counts as within.
bool WithinRoot(const std::string& root, const std::string& target) {
  if (target == root) return true;
  // Needs its own case, because "/" already ends in the separator that the general test looks for
  // after the root.
  if (root == "/") return target.starts_with('/');
  // The "/" after the prefix keeps siblings out: "/library/x" starts with "/lib", but its next
  // character is "r".
  return target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/';
}

// `root` must already be resolved, since it is compared with a resolved path. The root itself is
// refused here, although WithinRoot accepts it. A missing file gives the same error as one
// outside, so callers cannot tell the two apart.
Result<std::string> ResolveInside(const std::string& root, std::string_view path) {
  if (root.empty() || Trim(path).empty()) return Fail(kErrOutside);
  std::string native = Native(path);
  if (!native.starts_with('/')) return Fail(kErrOutside);
  auto resolved = RealPath(native);
  if (!resolved || !WithinRoot(root, *resolved) || *resolved == root) return Fail(kErrOutside);
  return *resolved;
}

Result<std::string> ResolveInsideFile(const std::string& root, std::string_view path) {
  auto resolved = ResolveInside(root, path);
  if (!resolved) return resolved;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Fail(kErrOutside);
  return resolved;
}

// The item's folder, resolved; kErrOutside when it resolves outside the
// root, the resolver's own error when it does not resolve at all.
Result<std::string> CanonicalItemDir(const std::string& root, std::string_view item_id) {
  const std::string leaf = std::string(item_id) + ".info";
  const std::string dir = root + "/images/" + leaf;
  // The ID has to stay a single path component. For "a/b" the last component is "b.info", not
  // "a/b.info", so it is refused.
  if (CleanPath(dir) != dir || BaseName(dir) != leaf) {
    return Fail(NewAppError(400, std::string(kItemIDInvalid)));
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return Fail(Error::Errno("resolve item folder"));
  std::string resolved(real.get());
  // Tested before the folder check, so a link that leads out is reported as outside whatever it
  // points to.
  if (!WithinRoot(root, resolved) || resolved == root) return Fail(kErrOutside);
  if (!IsDir(resolved)) return Fail(PathError(kNoItemDir));
  return resolved;
}

// Keeps the dot: "a.tar.gz" gives ".gz". Without a dot the result is empty.
std::string FileExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

Result<std::vector<std::string>> FolderEntries(const std::string& dir) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return Fail(Error::Errno("read item folder"));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // has to be zero before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Fail(Error::Errno("read item folder"));
  return names;
}

}  // namespace

void FileHandle::Reset() {
  // The member becomes -1 before the close, so a second Reset does not close a descriptor number
  // that may since have been reused.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// The ID is to serve as one folder name. Surrounding blanks make it invalid instead of being
// trimmed, so two spellings cannot mean the same item.
bool ValidItemID(std::string_view id) {
  if (id.empty() || TrimSpace(id) != id || id == "." || id == "..") return false;
  if (id.find_first_of("/\\:?*&<>|") != std::string_view::npos) return false;
  if (!IsValidUtf8(id)) return false;
  // Unsigned on purpose: as signed values, the bytes of non-ASCII letters would be negative and
  // fail the test for control characters.
  for (unsigned char c : id) {
    if (c < 32 || c == 127) return false;
  }
  return CleanPath(id) == id;
}

// Works on the text alone, without looking at the disk, so links are not followed. "/a/./b//../c"
// becomes "/a/c". A leading ".." is kept in a relative path and dropped in an absolute one, and
// empty input gives ".".
std::string CleanPath(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> CanonicalLibraryRoot(std::string_view library_path) {
  std::string native = Native(library_path);
  if (native == "." || !native.starts_with('/')) return Fail(PathError(kBadLibrary));
  auto resolved = RealPath(native);
  if (!resolved || !IsDir(*resolved)) return Fail(PathError(kBadLibrary));
  return *resolved;
}

Result<std::string> ThumbnailInsideLibrary(std::string_view thumbnail_path,
                                           std::string_view item_id,
                                           std::string_view library_path) {
  auto root = CanonicalLibraryRoot(library_path);
  if (!root) return root;
  // Checked after the root, so a bad library path is reported ahead of a bad ID.
  if (!ValidItemID(item_id)) return Fail(NewAppError(400, std::string(kItemIDInvalid)));
  auto dir = CanonicalItemDir(*root, item_id);
  if (!dir) return Fail(PathError(kThumbnailOutside, dir.error()));
  auto thumbnail = ResolveInsideFile(*dir, thumbnail_path);
  if (!thumbnail) return Fail(PathError(kThumbnailOutside));
  return thumbnail;
}

Result<std::string> OriginalPath(std::string_view thumbnail_path, std::string_view item_id,
                                 std::string_view library_path) {
  auto root = CanonicalLibraryRoot(library_path);
  if (!root) return root;
  if (!ValidItemID(item_id)) return Fail(NewAppError(400, std::string(kItemIDInvalid)));
  auto dir = CanonicalItemDir(*root, item_id);
  if (!dir) {
    // A folder that resolves outside the library gets its own message; other failures count as a
    // missing folder.
    if (dir.error().Is(kErrOutside)) return Fail(PathError(kOriginalOutside));
    return Fail(PathError(kNoItemDir, dir.error()));
  }
  // Only the check matters. The name below is taken from the path as Eagle gave it, so a link
  // inside the folder keeps its own name and not its target's.
  if (!ResolveInside(*dir, thumbnail_path)) return Fail(PathError(kOriginalOutside));

  // Eagle names the thumbnail after the original: photo.png has
  // photo_thumbnail.png, and a small picture may be its own thumbnail.
  std::string name = BaseName(Native(thumbnail_path));
  // "photo_thumbnail.png" splits into "photo_thumbnail" and ".png"; without the marker that gives
  // "photo.png". A plain "photo.png" stays as it is and is then its own original.
  std::string ext = FileExtension(name);
  std::string rest = name.substr(0, name.size() - ext.size());
  if (rest.ends_with(kThumbnailMarker)) rest.resize(rest.size() - kThumbnailMarker.size());
  if (!ext.empty()) {
    if (auto candidate = ResolveInsideFile(*dir, *dir + "/" + rest + ext)) return candidate;
  }

  // Otherwise (a video with a picture thumbnail, say) the original is the
  // one other file of the folder.
  auto names = FolderEntries(*dir);
  if (!names) return Fail(PathError(kNoItemDir, names.error()));
  std::vector<std::string> kept;
  for (const std::string& entry : *names) {
    std::string lower = ToLowerAscii(entry);
    if (lower == "metadata.json" || lower.find(kThumbnailMarker) != std::string::npos) continue;
    // Subfolders, and links that lead out of the item folder, fail here and are passed over
    // without an error.
    if (auto resolved = ResolveInsideFile(*dir, *dir + "/" + entry)) {
      kept.push_back(std::move(*resolved));
    }
  }
  if (kept.empty()) return Fail(PathError(kNoOriginal));
  // The order of a directory listing is not fixed, so the smallest path is taken to give the same
  // answer each time.
  return *std::min_element(kept.begin(), kept.end());
}

// `path` should come from the resolvers above: O_NOFOLLOW refuses a link only as the last
// component and does not guard the folders before it.
Result<File> OpenLocalFile(const std::string& path, std::string_view message) {
  // O_NONBLOCK keeps a FIFO put in the library from holding the open; it
  // changes nothing for a plain file.
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return Fail(PathError(message, Error::Errno("open")));
  struct stat st {};
  // Asks the open descriptor and not the path, so type and size belong to the very file that will
  // be read.
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Errno("stat"));
  if (!S_ISREG(st.st_mode)) return Fail(PathError(message));
  // The flag was wanted only for the open, so it is cleared before the descriptor is handed on. If
  // that fails, the file is returned all the same.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  File file;
  file.path = path;
  file.name = BaseName(path);
  file.size = st.st_size;
  file.mime_type = MediaTypeOfExtension(FileExtension(file.name));
  if (file.mime_type.empty()) file.mime_type = kFallbackType;
  file.body = std::move(fd);
  return file;
}

}  // namespace zolvex::eagle
