/*
 * Writes the record and the marker that identify a move's copy folder, and uses them later to
 * clear up after a move that was cut short. BeginRecordedCopy stores one random token in both
 * places; RecoverInterruptedMove reads the record back, takes the source's lock if given an
 * opener, and compares the tokens before it deletes or reports a copy. The record is unlinked at
 * the end, so a recovery that fails while removing something can be repeated. Records and markers
 * are read through ReadOwnFile, which turns every unsuitable file into nullopt.
 */
#include "system/desktopstorage/interrupted_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>

#include "base/kernel/fail_point.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "system/desktopstorage/workspace_copy.h"

namespace zolvex::desktopstorage {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Largest record or marker that is read: a file of 65536 bytes still passes, one of 65537 is
// treated as if it were not there.
constexpr size_t kRecordLimit = 64 * 1024;
// NotEmptyRefusal searches for the braces and puts the source path there; a text without them
// would make its replace call throw.
constexpr char kLeftoverCopy[] =
    "这个文件夹里是之前一次未完成的迁移留下的数据副本（原目录：{}），它不是正在使用的数据。"
    "确认不再需要后可删除这个文件夹再迁移，或选择其他空文件夹";

// A regular file read without following a link; nullopt when there is
// none, it is something else or it is too large.
std::optional<std::string> ReadOwnFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name. The type and size are
  // checked on the open descriptor, so the file that was checked is the one that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= static_cast<off_t>(kRecordLimit)) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // End of file before st_size bytes means the file shrank meanwhile; the short content is
      // dropped, not returned.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

std::string MarkerJson(std::string_view source, std::string_view token) {
  json::object o;
  o["source"] = std::string(source);
  o["token"] = std::string(token);
  return WriteJson(o);
}

struct Marker {
  std::string source;
  std::string token;
};

std::optional<Marker> ReadMarker(const std::string& folder) {
  auto bytes = ReadOwnFile(folder + "/" + kMoveMarkerFile);
  if (!bytes) return std::nullopt;
  auto o = ParseJsonObject(*bytes);
  if (!o) return std::nullopt;
  Marker m{JsonString(*o, "source").value_or(""), JsonString(*o, "token").value_or("")};
  // A missing source is tolerated, a missing token is not. ReadRecord turns an absent token into
  // an empty string, and refusing it here keeps such a record from matching a marker that has none
  // either.
  if (m.token.empty()) return std::nullopt;
  return m;
}

Result<MoveRecord> ReadRecord(const std::string& path) {
  auto bytes = ReadOwnFile(path);
  if (!bytes) return Fail(Error::New("迁移记录无法读取"));
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(*bytes));
  MoveRecord r;
  // Absent keys become empty strings and not errors. SameLocation and IsRecordedCopyFolder both
  // answer false for an empty path, so an incomplete record leads to no deletion.
  r.source = JsonString(o, "source").value_or("");
  r.target = JsonString(o, "target").value_or("");
  r.staging = JsonString(o, "staging").value_or("");
  r.token = JsonString(o, "token").value_or("");
  return r;
}

// The recorded copy folder is one this program named: a hidden
// ".zolvex-migrate-" sibling of the target, a real folder of this user.
bool IsRecordedCopyFolder(const MoveRecord& r) {
  if (r.staging.empty() || r.target.empty()) return false;
  const fs::path staging(CleanPath(r.staging));
  const fs::path target(CleanPath(r.target));
  // For the target /data/moved, /data/.zolvex-migrate-ab12 passes, /home/.zolvex-migrate-ab12
  // fails on its parent and /data/photos on the prefix below.
  if (!staging.is_absolute() || staging.parent_path() != target.parent_path()) return false;
  if (!staging.filename().string().starts_with(kMoveCopyPrefix)) return false;
  struct stat st {};
  // lstat shows a link under the recorded name as a link, which S_ISDIR then refuses.
  return ::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Nothing but (perhaps part of) the marker: a kill right after the folder
// was made.
bool BareCopyFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be listed does not count as bare, so it is kept.
  if (d == nullptr) return false;
  bool bare = true;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && n != kMoveMarkerFile) {
      bare = false;
      break;
    }
  }
  ::closedir(d);
  return bare;
}

Status WriteMarker(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Errno("create " + path));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which may overwrite errno.
      Error e = Error::Errno("write " + path);
      ::close(fd);
      return Fail(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = Error::Errno("fsync " + path);
    ::close(fd);
    return Fail(e);
  }
  if (::close(fd) != 0) return Fail(Error::Errno("close " + path));
  return Ok();
}

}  // namespace

Result<std::string> BeginRecordedCopy(std::string_view root_in, std::string_view source,
                                      std::string_view target_in) {
  const std::string root = CleanPath(root_in);
  const std::string target = CleanPath(target_in);
  // The suffix shows in the folder's name, while the token is stored only inside the record and
  // the marker; the name alone therefore does not prove that a folder belongs to this move.
  ZX_ASSIGN_OR_RETURN(std::string suffix, RandomHex(6));
  ZX_ASSIGN_OR_RETURN(std::string token, RandomHex(16));
  MoveRecord r{CleanPath(source), target,
               (fs::path(target).parent_path() / (kMoveCopyPrefix + suffix)).string(), token};
  json::object o;
  o["source"] = r.source;
  o["target"] = r.target;
  o["staging"] = r.staging;
  o["token"] = r.token;
  // Recorded before the folder exists, so that whatever a kill leaves is
  // found again; the folder is made here and never taken over.
  ZX_RETURN_IF_ERROR(MakeDirs(root, 0700));
  // A root has one record, and this write replaces that of an earlier move. RecoverInterruptedMove
  // has to run first if that move's leftovers are still to be found.
  ZX_RETURN_IF_ERROR(WriteFileAtomic(fs::path(root) / kMoveRecordFile, WriteJson(o), {0600}));
  FailPoint("storage.move_recorded");
  // mkdir fails on any entry that already has this name, a link included. The record is then
  // withdrawn, as it would name a folder this move did not make.
  if (::mkdir(r.staging.c_str(), 0700) != 0) {
    Error e = Error::Errno("create folder " + r.staging);
    (void)::unlink((fs::path(root) / kMoveRecordFile).c_str());
    return Fail(e);
  }
  // An error here leaves the record and the folder in place. The folder holds at most part of the
  // marker, which recovery accepts as bare.
  ZX_RETURN_IF_ERROR(WriteMarker(r.staging + "/" + kMoveMarkerFile, MarkerJson(r.source, r.token)));
  (void)SyncDir(fs::path(r.staging).parent_path());
  FailPoint("storage.move_copy_folder_made");
  return r.staging;
}

std::optional<std::string> LeftoverCopySource(std::string_view folder) {
  auto m = ReadMarker(CleanPath(folder));
  if (!m) return std::nullopt;
  return m->source;
}

Error NotEmptyRefusal(std::string_view target) {
  auto source = LeftoverCopySource(target);
  if (!source) return Error::New(kNotEmpty);
  std::string detail = kLeftoverCopy;
  detail.replace(detail.find("{}"), 2, *source);
  return Error::New(std::string(kNotEmpty) + "\n\n" + detail);
}

Result<std::string> RecoverInterruptedMove(std::string_view root_in, std::string_view data_dir,
                                           const MoveLockOpener& lock) {
  const fs::path record_path = fs::path(CleanPath(root_in)) / kMoveRecordFile;
  struct stat st {};
  // A link under the record's name is seen here as an entry; ReadOwnFile then refuses to follow
  // it, and the link is unlinked as an invalid record.
  if (::lstat(record_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Error::Errno("stat " + record_path.string()));
  }
  auto record = ReadRecord(record_path.string());
  if (!record) {
    // Nothing can be found through it; nothing is removed but the record.
    (void)::unlink(record_path.c_str());
    return std::string("迁移记录无效，已删除: ") + record.error().Text();
  }
  const MoveRecord& r = *record;
  const bool from_here = SameLocation(r.source, data_dir);
  const bool to_here = SameLocation(r.target, data_dir);
  if (!from_here && !to_here) return std::string();
  // Keeps the source locked until the function returns, so no move can start from it while the
  // copy and the record are being removed.
  std::optional<LockedFile> held;
  if (lock) {
    auto locked = lock(r.source);
    if (!locked) return std::string();
    held = std::move(*locked);
  }

  std::string done;
  if (IsRecordedCopyFolder(r)) {
    const std::string staging = CleanPath(r.staging);
    auto marker = ReadMarker(staging);
    // A whole marker with this token allows any other content. A half-written marker cannot be
    // parsed, so its folder goes only when it holds nothing else. A folder that passes neither
    // test stays, though the record is still dropped below.
    if ((marker && marker->token == r.token) || BareCopyFolder(staging)) {
      std::error_code ec;
      fs::remove_all(staging, ec);  // removes links, never what they name
      if (ec) return Fail(Error::FromErrno(ec.value(), "remove " + staging));
      done = "已删除中断迁移留下的半份副本 " + staging;
    }
  }
  if (to_here) {
    // The move finished: the folder in use keeps no marker.
    const std::string marker_path = CleanPath(r.target) + "/" + kMoveMarkerFile;
    if (auto marker = ReadMarker(CleanPath(r.target)); marker && marker->token == r.token) {
      if (::unlink(marker_path.c_str()) != 0 && errno != ENOENT) {
        return Fail(Error::Errno("remove " + marker_path));
      }
    }
  } else if (auto marker = ReadMarker(CleanPath(r.target)); marker && marker->token == r.token) {
    if (!done.empty()) done += "；";
    // The copy was renamed into place, but the data folder is still the source. Its marker stays
    // as well, because NotEmptyRefusal takes the source's name from it.
    done += "保留未启用的完整副本 " + CleanPath(r.target);
  }
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Errno("remove " + record_path.string()));
  }
  return done;
}

}  // namespace zolvex::desktopstorage
