/*
 * Keeps resource files beneath one root folder and works out the names, media types, upload keys
 * and byte ranges that go with them. Every file operation first cleans its key, then gets the kept
 * root descriptor from RootFd, and resolves the key with openat2 so that the kernel holds it
 * inside the root. Write fills or moves in a temporary file and renames it into place, so readers
 * see the old file or the complete new one. The root descriptor is the state shared between calls
 * and is guarded by root_mu_. The remaining functions are helpers that keep no state of their own.
 */
#include "library/asset/file_store.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <utility>

#include "base/kernel/files.h"
#include "base/kernel/media_types.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "media/mediatools/redact.h"

namespace zolvex::asset {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor and closes it on destruction; -1 means it holds none. It can be moved but
// not copied, so two owners never close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the number or hand it on.
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// openat2 beneath dir; the kernel refuses any step that would leave it.
Result<Fd> OpenBeneath(int dir, const std::string& path, uint64_t flags) {
  // Zeroed because openat2 rejects a call whose unused fields are not zero, mode included when
  // nothing is created.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // Links that stay inside the root are still followed; absolute links and steps above dir are
  // refused.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    int err = errno;
    // With RESOLVE_BENEATH the kernel may answer EAGAIN when a rename elsewhere races with a ".."
    // step, so the lookup is simply tried again.
    if (err == EINTR || err == EAGAIN) continue;
    // EXDEV is the kernel's answer to a step out of dir, ELOOP to a magic link. A chain of too
    // many links also gives ELOOP and is reported the same way.
    if (err == EXDEV || err == ELOOP) return Fail(kErrPathEscapesRoot);
    return Fail(Error::FromErrno(err, "open local resource"));
  }
}

Result<Fd> OpenRoot(const std::string& root) {
  // O_PATH is enough for a starting point of openat2 and for fstat, and it needs no read
  // permission on the folder.
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrap("resolve local resource root", Error::Errno()));
  return Fd(fd);
}

Status EnsureRoot(const std::string& root) {
  auto made = MakeDirs(root, 0750);
  if (!made) return Fail(Error::Wrap("create local resource root", made.error()));
  return Ok();
}

Status SyncFd(int fd, const char* what) {
  // EINVAL means that the descriptor does not support syncing, which is taken as success; other
  // failures are reported.
  if (::fsync(fd) != 0 && errno != EINVAL) return Fail(Error::Wrap(what, Error::Errno()));
  return Ok();
}

// The folder of a cleaned key, opened beneath the root; created step by
// step when create is set, each step itself opened beneath the root.
Result<Fd> OpenFolder(int root_fd, const std::string& key, bool create) {
  size_t slash = key.rfind('/');
  // A key without a slash lives in the root itself. Opening "." gives a separate descriptor, so
  // the caller can close it without touching the store's own.
  if (slash == std::string::npos) return OpenBeneath(root_fd, ".", O_PATH | O_DIRECTORY);
  std::string folder = key.substr(0, slash);
  if (!create) return OpenBeneath(root_fd, folder, O_PATH | O_DIRECTORY);
  Fd parent;
  ZX_ASSIGN_OR_RETURN(parent, OpenBeneath(root_fd, ".", O_PATH | O_DIRECTORY));
  // For the folder "a/b" the first round has prefix "a" and name "a", the second prefix "a/b" and
  // name "b"; pos then becomes 4, past the size of 3, and the loop ends.
  size_t pos = 0;
  while (pos <= folder.size()) {
    size_t end = folder.find('/', pos);
    if (end == std::string::npos) end = folder.size();
    std::string prefix = folder.substr(0, end);
    std::string name = folder.substr(pos, end - pos);
    auto opened = OpenBeneath(root_fd, prefix, O_PATH | O_DIRECTORY);
    if (!opened && opened.error().HasErrno(ENOENT)) {
      // EEXIST means another writer made the folder in between; the second open below then picks
      // it up.
      if (::mkdirat(parent.get(), name.c_str(), 0750) != 0 && errno != EEXIST)
        return Fail(Error::Wrap("create local resource directory", Error::Errno()));
      opened = OpenBeneath(root_fd, prefix, O_PATH | O_DIRECTORY);
    }
    if (!opened) {
      if (opened.error().Is(kErrPathEscapesRoot)) return Fail(opened.error());
      return Fail(Error::Wrap("create local resource directory", opened.error()));
    }
    // The next mkdirat creates its one name inside this folder, so parent must always be the
    // folder just opened.
    parent = std::move(*opened);
    pos = end + 1;
  }
  return parent;
}

std::string BaseName(const std::string& key) {
  size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

std::string BeforeSemicolon(std::string_view s) { return Trim(s.substr(0, s.find(';'))); }

// The text after the last "." of the last element, with the dot; "" when
// there is none.
std::string_view RawExtension(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return last.substr(dot);
}

// Takes the extension without its dot, already in lower case: capitals are refused here, so
// FileExtension lowers them first.
bool IsShortExtension(std::string_view ext) {
  if (ext.empty() || ext.size() > 10) return false;
  return std::all_of(ext.begin(), ext.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

// Turns any text into one path element. Each byte outside letters, digits, "-" and "_" becomes a
// dash and dashes at the ends are cut: "@a.b/c" gives "a-b-c". The result is empty when nothing
// else remains.
std::string SafeObjectSegment(std::string_view value) {
  std::string s = Trim(value);
  for (char& c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) c = '-';
  }
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

namespace {

// True for empty text as well, which NormalizeSingleByteRange relies on for ranges with one open
// end.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. Rounding the division down
    // keeps v * 10 plus the digit within INT64_MAX.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// ENOTDIR counts too: when a parent in the path is a plain file, nothing can exist below it.
bool IsNotFound(const Error& e) { return e.HasErrno(ENOENT) || e.HasErrno(ENOTDIR); }

// Makes a path absolute and resolves its links even when its end does not exist yet. It reports no
// error: where resolving fails it returns the path as far as it was cleaned.
std::string CanonicalPath(std::string_view raw) {
  std::error_code ec;
  fs::path cleaned = fs::path(std::string(raw)).lexically_normal();
  fs::path abs = fs::absolute(cleaned, ec);
  if (ec) return cleaned.string();
  abs = abs.lexically_normal();
  // A trailing slash leaves an empty last element, so "/a/b/" becomes "/a/b"; the root path itself
  // is kept.
  if (abs.has_filename() == false && abs != abs.root_path()) abs = abs.parent_path();
  // Longest existing prefix, resolved; the rest appended as written.
  std::vector<fs::path> rest;
  fs::path prefix = abs;
  while (true) {
    fs::path real = fs::canonical(prefix, ec);
    if (!ec) {
      // The missing names were collected from the end upwards, so they go back in reverse: with
      // only "/a" present, "/a/x/y" collects y, then x, and is rebuilt as x, then y.
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) real /= *it;
      return real.string();
    }
    // Only a missing element makes it worth trying the parent; other errors, such as denied
    // access, end the search.
    if (ec != std::errc::no_such_file_or_directory) return abs.string();
    if (!prefix.has_relative_path()) return abs.string();
    rest.push_back(prefix.filename());
    prefix = prefix.parent_path();
  }
}

std::shared_ptr<FileStore> FileStore::New(std::string_view data_dir) {
  return AtRoot((fs::path(Trim(data_dir)) / "resources").string());
}

// Links in the root are resolved once, here. The folder need not exist yet, as Write and Delete
// create it.
std::shared_ptr<FileStore> FileStore::AtRoot(std::string_view root) {
  return std::shared_ptr<FileStore>(new FileStore(CanonicalPath(root)));
}

FileStore::~FileStore() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

// Opens the root on first use and again once the kept descriptor is stale. The descriptor stays
// the property of the store, so callers must not close it.
Result<int> FileStore::RootFd(bool verify_path) const {
  std::lock_guard lock(root_mu_);
  if (root_fd_ >= 0) {
    // A root folder removed or replaced while the store lives must not
    // keep receiving files no one can reach: writes compare the kept
    // descriptor with the folder now at the path, reads only ask whether
    // the kept folder still has a name.
    struct stat kept {
    }, now{};
    // A removed folder still answers fstat through an open descriptor, but with a link count of
    // zero.
    bool fresh = ::fstat(root_fd_, &kept) == 0 && kept.st_nlink > 0;
    if (fresh && verify_path)
      fresh = ::stat(root_.c_str(), &now) == 0 && now.st_dev == kept.st_dev &&
              now.st_ino == kept.st_ino;
    if (fresh) return root_fd_;
    ::close(root_fd_);
    // Cleared before reopening: if OpenRoot fails, the destructor must not close the old number a
    // second time.
    root_fd_ = -1;
  }
  ZX_ASSIGN_OR_RETURN(Fd fd, OpenRoot(root_));
  root_fd_ = fd.release();
  return root_fd_;
}

Result<std::string> FileStore::CleanKey(std::string_view raw) {
  std::string key = Trim(raw);
  // A zero byte would cut the path short in the system calls, which take C strings.
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string::npos ||
      key.find('\\') != std::string::npos)
    return Fail(kErrObjectKeyInvalid);
  std::string cleaned = mediatools::CleanPath(key);
  // Checked after cleaning, because a key such as "a/../../b" starts plainly and shows its climb
  // only once folded to "../b".
  if (cleaned.empty() || cleaned == "." || cleaned == ".." || cleaned.starts_with("../") ||
      cleaned.front() == '/')
    return Fail(kErrObjectKeyInvalid);
  return cleaned;
}

Status FileStore::Write(std::string_view raw_key, Body* body) const {
  if (Trim(root_).empty()) return Fail(kErrStoreNotInitialized);
  ZX_ASSIGN_OR_RETURN(std::string key, CleanKey(raw_key));
  if (!body) return Fail(kErrBodyNil);
  // The root must exist before RootFd opens it, and RootFd compares its kept descriptor with the
  // folder now at that path.
  ZX_RETURN_IF_ERROR(EnsureRoot(root_));
  ZX_ASSIGN_OR_RETURN(int root_fd, RootFd(true));
  ZX_ASSIGN_OR_RETURN(Fd dir, OpenFolder(root_fd, key, true));
  // O_PATH descriptors cannot be flushed or used for creation with every
  // call; a real descriptor of the same folder, still beneath the root.
  size_t slash = key.rfind('/');
  std::string folder = slash == std::string::npos ? "." : key.substr(0, slash);
  ZX_ASSIGN_OR_RETURN(Fd dir_rw, OpenBeneath(root_fd, folder, O_RDONLY | O_DIRECTORY));
  dir.Reset();
  std::string base = BaseName(key);

  // The random suffix keeps simultaneous writers of one key apart; the last rename wins. The
  // temporary file sits in the target's own folder because a rename cannot cross file systems.
  ZX_ASSIGN_OR_RETURN(std::string suffix, RandomHex(8));
  std::string tmp_name = ".zolvex-resource-" + suffix;
  // A file its producer gives up (a finished download) is moved under the
  // temporary name rather than copied; it is flushed and published below
  // like a written one.
  auto moved = body->MoveTo(dir_rw.get(), tmp_name);
  if (!moved) return Fail(Error::Wrap("write local resource", moved.error()));
  // A moved file already exists and only needs a descriptor for fchmod and fsync, so reading is
  // enough. Otherwise O_EXCL insists on a new file.
  int tfd = *moved ? ::openat(dir_rw.get(), tmp_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                   : ::openat(dir_rw.get(), tmp_name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Nothing was created in this case, so there is nothing to remove. A moved file that fails to
  // open must go on, so that Cleanup removes it.
  if (tfd < 0 && !*moved)
    return Fail(Error::Wrap("create local resource temporary file", Error::Errno()));
  // Saved at once because later calls may change errno.
  const int open_errno = errno;
  bool published = false;
  struct Cleanup {
    int dir;
    const std::string& name;
    bool& published;
    // Runs on every return from here on. It is declared after dir_rw and before tmp, so the file
    // is closed first and the folder is still open for the unlink.
    ~Cleanup() {
      if (!published) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dir_rw.get(), tmp_name, published};
  if (tfd < 0) return Fail(Error::Wrap("open moved local resource", Error::FromErrno(open_errno)));
  Fd tmp(tfd);

  // Set explicitly because a moved file brings its own mode, and a new one was created as 0600 to
  // stay private while being filled.
  if (::fchmod(tmp.get(), 0640) != 0)
    return Fail(Error::Wrap("set local resource permissions", Error::Errno()));
  // True means the content is already in place, as it is after a move. If CopyTo answers false,
  // the loop below reads and writes the body in pieces of up to 1 MiB.
  Result<bool> copied = true;
  if (!*moved) copied = body->CopyTo(tmp.get());
  if (!copied) return Fail(Error::Wrap("write local resource", copied.error()));
  std::vector<char> buf(*copied ? 0 : 1 << 20);
  while (!*copied) {
    auto n = body->Read(buf);
    if (!n) return Fail(Error::Wrap("write local resource", n.error()));
    if (*n == 0) break;
    size_t off = 0;
    // write may take fewer bytes than offered, so it continues from the offset reached.
    while (off < *n) {
      ssize_t w = ::write(tmp.get(), buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Wrap("write local resource", Error::Errno()));
      }
      off += static_cast<size_t>(w);
    }
  }
  // Flushed before the rename, so that a crash cannot leave the final name on partly written
  // content.
  if (::fsync(tmp.get()) != 0) return Fail(Error::Wrap("sync local resource", Error::Errno()));
  // Released first so that Fd does not close the number again; closed by hand because close can
  // still report a write error.
  if (::close(tmp.release()) != 0) return Fail(Error::Wrap("close local resource", Error::Errno()));
  // Replaces an existing file of that name in one step.
  if (::renameat(dir_rw.get(), tmp_name.c_str(), dir_rw.get(), base.c_str()) != 0)
    return Fail(Error::Wrap("publish local resource", Error::Errno()));
  published = true;
  // Flushing the folder makes the rename itself durable. An error here comes after the new file is
  // already visible.
  return SyncFd(dir_rw.get(), "sync local resource directory");
}

Result<std::unique_ptr<FileBody>> FileStore::Open(std::string_view raw_key) const {
  if (Trim(root_).empty()) return Fail(kErrStoreNotInitialized);
  ZX_ASSIGN_OR_RETURN(std::string key, CleanKey(raw_key));
  ZX_ASSIGN_OR_RETURN(int root_fd, RootFd(false));
  ZX_ASSIGN_OR_RETURN(Fd fd, OpenBeneath(root_fd, key, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Errno("stat local resource"));
  // A read-only open succeeds on a folder too, so it has to be refused by type.
  if (S_ISDIR(st.st_mode)) return Fail(kErrPathIsDirectory);
  return std::make_unique<FileBody>(fd.release());
}

// Ok means the file is there; absence comes back as an error, not as a false value. O_PATH lets a
// file without read permission count as present.
Status FileStore::Exists(std::string_view raw_key) const {
  if (Trim(root_).empty()) return Fail(kErrStoreNotInitialized);
  ZX_ASSIGN_OR_RETURN(std::string key, CleanKey(raw_key));
  ZX_ASSIGN_OR_RETURN(int root_fd, RootFd(false));
  ZX_ASSIGN_OR_RETURN(Fd fd, OpenBeneath(root_fd, key, O_PATH));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Errno("stat local resource"));
  if (S_ISDIR(st.st_mode)) return Fail(kErrPathIsDirectory);
  return Ok();
}

Status FileStore::Delete(std::string_view raw_key) const {
  if (Trim(root_).empty()) return Fail(kErrStoreNotInitialized);
  ZX_ASSIGN_OR_RETURN(std::string key, CleanKey(raw_key));
  // Creates a missing root, so a delete before the first write finds nothing to remove instead of
  // failing to open the root.
  ZX_RETURN_IF_ERROR(EnsureRoot(root_));
  ZX_ASSIGN_OR_RETURN(int root_fd, RootFd(true));
  size_t slash = key.rfind('/');
  std::string folder = slash == std::string::npos ? "." : key.substr(0, slash);
  auto dir = OpenBeneath(root_fd, folder, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    // Deleting what was never there succeeds.
    if (IsNotFound(dir.error())) return Ok();
    return Fail(dir.error());
  }
  std::string base = BaseName(key);
  struct stat st {};
  // Looks at the link itself, not its target, because unlinkat below removes the link and leaves
  // the target alone.
  if (::fstatat(dir->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::Errno("stat local resource"));
  }
  if (S_ISDIR(st.st_mode)) return Fail(kErrPathIsDirectory);
  if (S_ISLNK(st.st_mode)) {
    // A link is removed only when it stays inside the root.
    auto target = OpenBeneath(root_fd, key, O_PATH);
    if (!target) return Fail(target.error());
  }
  // ENOENT means another delete came first, which is the result wanted.
  if (::unlinkat(dir->get(), base.c_str(), 0) != 0 && errno != ENOENT)
    return Fail(Error::Errno("remove local resource"));
  return SyncFd(dir->get(), "sync local resource directory");
}

// Builds keys like "users/u1/image/2024/03/05/", then a new id and an extension. The date is in
// the machine's local time zone, unlike the quota's UTC day. The kind goes in as given, so it must
// already be a plain folder name such as NormalizeKind returns.
std::string ObjectKey(std::string_view user_id, std::string_view kind, std::string_view file_name,
                      std::string_view media_type, TimePoint moment) {
  std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string key = "users/" + SafeObjectSegment(user_id) + "/" + std::string(kind) + "/" + date +
                    "/" + NewID() + FileExtension(file_name, media_type, kind);
  return mediatools::CleanPath(key);
}

// A known kind wins over the media type: "file" with "image/png" stays "file". The type decides
// only for an empty or unknown kind.
std::string NormalizeKind(std::string_view kind, std::string_view media_type) {
  std::string k = ToLowerAscii(Trim(kind));
  if (k == "file" || k == "audio" || k == "image" || k == "video") return k;
  if (media_type.starts_with("image/")) return "image";
  if (media_type.starts_with("video/")) return "video";
  if (media_type.starts_with("audio/")) return "audio";
  return "file";
}

std::string FileExtension(std::string_view file_name, std::string_view media_type,
                          std::string_view kind) {
  std::string name = Trim(file_name);
  std::string ext = ToLowerAscii(RawExtension(name));
  // Only a short plain extension is taken from the name: a client's name
  // ends up in a file name on disk.
  if (ext.size() > 1 && IsShortExtension(std::string_view(ext).substr(1))) return ext;
  // Registered names only: a nonstandard one ("image/jpg") is left to the
  // word rules of ExtensionFromMimeType.
  if (std::string by_table = ExtensionOfMediaType(media_type); !by_table.empty()) return by_table;
  std::string by_type = ExtensionFromMimeType(media_type);
  // "bin" is the answer for no match, which leaves the choice to the kind.
  if (by_type != "bin") return "." + by_type;
  if (kind == "audio") return ".mp3";
  if (kind == "image") return ".png";
  if (kind == "video") return ".mp4";
  return ".bin";
}

std::string ExtensionFromMimeType(std::string_view t) {
  auto has = [&](std::string_view s) { return t.find(s) != std::string_view::npos; };
  if (has("png")) return "png";
  if (has("jpeg")) return "jpg";
  if (has("webp")) return "webp";
  if (has("gif")) return "gif";
  // Must come before the plain mp4 test: "audio/mp4" gives "m4a", "video/mp4" gives "mp4".
  if (t.starts_with("audio/") && (has("mp4") || has("m4a"))) return "m4a";
  if (has("mp4")) return "mp4";
  if (has("quicktime")) return "mov";
  if (has("webm")) return "webm";
  if (has("mpeg")) return "mp3";
  if (has("wav")) return "wav";
  return "bin";
}

std::string MediaTypeByExtension(std::string_view extension) {
  return MediaTypeOfExtension(extension);
}

// The declared type is taken first, then the content, then the file name. A generic octet-stream
// at one step counts as no answer and moves on to the next.
std::string DetectUploadedMimeType(Body* body, std::string_view file_name,
                                   std::string_view declared) {
  std::string d = BeforeSemicolon(declared);
  if (!d.empty() && d != "application/octet-stream") return d;
  if (body) {
    char head[512];
    size_t got = 0;
    // Rewind below puts the body back to its start, so that a later Write still gets these bytes.
    // A failed read leaves got at 0.
    auto n = body->Read(head);
    if (n) got = *n;
    (void)body->Rewind();
    std::string sniffed = DetectContentType(std::string_view(head, got));
    std::string t = BeforeSemicolon(sniffed);
    if (!t.empty() && t != "application/octet-stream") return t;
  }
  std::string_view ext = RawExtension(file_name);
  if (!ext.empty()) {
    std::string t = MediaTypeByExtension(ext);
    if (!t.empty()) return BeforeSemicolon(t);
  }
  return "application/octet-stream";
}

// Only the first value counts. Hashing turns whatever the client sent into 64 hex characters, so
// length and characters are fixed; a missing or blank key gives no value.
std::optional<std::string> NormalizedUploadKey(const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  std::string key = Trim(keys.front());
  if (key.empty()) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A list whose first value is not blank is returned whole; otherwise a new id takes its place, so
// each upload without a key gets an identity of its own.
std::vector<std::string> EnsureUploadIdentity(const std::vector<std::string>& keys) {
  if (!keys.empty() && !Trim(keys.front()).empty()) return keys;
  return {NewID()};
}

// Accepts "bytes=0-99", "bytes=100-" and "bytes=-500", and returns empty text for anything else.
// It checks form only; the numbers are compared in ParseNormalizedByteRange.
std::string NormalizeSingleByteRange(std::string_view header) {
  std::string h = Trim(header);
  if (h.size() > 128 || !h.starts_with("bytes=") || h.find(',') != std::string::npos) return {};
  std::string_view rest = std::string_view(h).substr(6);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first = rest.substr(0, dash), last = rest.substr(dash + 1);
  if (first.empty() && last.empty()) return {};
  if (!AllDigits(first) || !AllDigits(last)) return {};
  return "bytes=" + std::string(first) + "-" + std::string(last);
}

// Both ends of the result are inclusive. With a size of 1000, "bytes=200-" gives 200 to 999,
// "bytes=900-5000" is cut to 900 to 999, and a start of 1000 gives no range.
std::optional<ByteRange> ParseNormalizedByteRange(std::string_view range, int64_t size) {
  if (range.starts_with("bytes=")) range.remove_prefix(6);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  if (!a.empty()) {
    auto first = ParseInt64(a);
    if (!first || size <= 0 || *first >= size) return std::nullopt;
    if (b.empty()) return ByteRange{*first, size - 1};
    auto last = ParseInt64(b);
    if (!last || *last < *first) return std::nullopt;
    return ByteRange{*first, std::min(*last, size - 1)};
  }
  // No first number means the last n bytes: 300 of 1000 gives 700 to 999. Zero bytes is no range,
  // and asking for more than the file holds gives all of it.
  auto n = ParseInt64(b);
  if (!n || *n <= 0 || size <= 0) return std::nullopt;
  if (*n >= size) return ByteRange{0, size - 1};
  return ByteRange{size - *n, size - 1};
}

// Only the wording depends on the kind; an unknown one gets the general message.
AppError UnreadableAssetDocument(std::string_view kind) {
  if (kind == "version") return NewAppError(400, "素材版本数据无法解析，已停止删除以避免误删文件");
  if (kind == "representation")
    return NewAppError(400, "素材表现数据无法解析，已停止删除以避免误删文件");
  return NewAppError(400, "素材数据无法解析，已停止删除以避免误删文件");
}

AppError UploadChunkIncomplete(int index) {
  return NewAppError(400, "分片 " + std::to_string(index) + " 上传不完整，请重试");
}

AppError UploadChunkTooLarge(int index) {
  return NewAppError(400, "分片 " + std::to_string(index) + " 超过大小限制");
}

}  // namespace zolvex::asset
