/*
 * Turns requests and recovery records into JSON and back, and reads and writes the small files
 * that two processes share in a work folder. Reading passes through one bounded reader and then a
 * parser, which gathers type mismatches in a single flag and refuses the record after the last
 * key. Writing goes to a temporary file in the same folder that is renamed into place, so a reader
 * finds the old bytes or the new ones, not a mixture. The install lock lives on an open
 * descriptor, and the caller gets back a function that gives it up.
 */
#include "system/desktopupdate/helper_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <memory>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "system/desktopupdate/errors.h"

namespace zolvex::desktopupdate {
namespace fs = std::filesystem;
namespace {

// Readers ignore unknown keys; a known key of the wrong type is a broken
// file.
struct Fields {
  const json::object& obj;
  bool ok = true;

  // An absent key and an explicit null both leave `out` at the default its struct gave it; only a
  // present value of another type clears `ok`.
  void Str(std::string_view key, std::string& out) {
    const json::value* v = obj.if_contains(key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) {
      ok = false;
      return;
    }
    out = std::string(v->as_string());
  }
  void Int(std::string_view key, int64_t& out) {
    const json::value* v = obj.if_contains(key);
    if (!v || v->is_null()) return;
    // A value held as unsigned is taken while it fits: 9223372036854775807 passes, one more clears
    // `ok`. A double clears it too, even 1.0.
    if (v->is_int64()) {
      out = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(v->as_uint64());
    } else {
      ok = false;
    }
  }
  void Bool(std::string_view key, bool& out) {
    const json::value* v = obj.if_contains(key);
    if (!v || v->is_null()) return;
    if (!v->is_bool()) {
      ok = false;
      return;
    }
    out = v->as_bool();
  }
};

const Error kErrRecordDecode = Error::New("记录格式无效");

}  // namespace

std::string HelperRequestJson(const HelperRequest& r) {
  JsonWriter w;
  w.BeginObject()
      .TextUnlessEmpty("dataDir", r.data_dir)
      .TextUnlessEmpty("webViewProfileDir", r.web_view_profile_dir)
      .Int("schema", r.schema)
      .Int("parentPid", r.parent_pid)
      .Text("platform", r.platform)
      .Text("targetPath", r.target_path)
      .Text("stagedPath", r.staged_path)
      .Text("backupPath", r.backup_path)
      .Text("preparedPath", r.prepared_path)
      .Text("resultPath", r.result_path)
      .Int("waitTimeoutSec", r.wait_timeout_sec)
      .TextUnlessEmpty("version", r.version)
      .TextUnlessEmpty("programVersion", r.program_version)
      .EndObject();
  return w.Done();
}

bool IsVersionFolderName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  if (name.ends_with(kFailedSuffix)) return false;
  // The ranges are spelled out, so the locale plays no part. A slash fails here, which keeps a
  // name such as "a/b" from reaching below a single folder.
  for (char c : name) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == '+' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

std::string RecoveryStateJson(const RecoveryState& s) {
  JsonWriter w;
  // Keys come out in the order of these calls, and a test compares a whole record byte for byte.
  // Empty failure fields vanish, while the three booleans are written even when false.
  w.BeginObject()
      .Text("status", s.status)
      .Text("phase", s.phase)
      .TextUnlessEmpty("failureStep", s.failure_step)
      .TextUnlessEmpty("failureReason", s.failure_reason)
      .TextUnlessEmpty("error", s.error)
      .IntUnlessZero("errorCode", s.error_code)
      .TextUnlessEmpty("backupPath", s.backup_path)
      .Bool("restored", s.restored)
      .Bool("launched", s.launched)
      .Bool("parentExited", s.parent_exited)
      .EndObject();
  return w.Done();
}

Result<HelperRequest> ParseHelperRequest(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::object obj, ParseJsonObject(text));
  HelperRequest r;
  Fields f{obj};
  f.Str("dataDir", r.data_dir);
  f.Str("webViewProfileDir", r.web_view_profile_dir);
  f.Int("schema", r.schema);
  f.Int("parentPid", r.parent_pid);
  f.Str("platform", r.platform);
  f.Str("targetPath", r.target_path);
  f.Str("stagedPath", r.staged_path);
  f.Str("backupPath", r.backup_path);
  f.Str("preparedPath", r.prepared_path);
  f.Str("resultPath", r.result_path);
  f.Int("waitTimeoutSec", r.wait_timeout_sec);
  f.Str("version", r.version);
  f.Str("programVersion", r.program_version);
  // Only types are judged here: "{}" parses into a request with schema 0 and empty paths, so
  // callers still have to validate the values.
  if (!f.ok) return Fail(kErrRecordDecode);
  return r;
}

Result<RecoveryState> ParseRecoveryState(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::object obj, ParseJsonObject(text));
  RecoveryState s;
  Fields f{obj};
  f.Str("status", s.status);
  f.Str("phase", s.phase);
  f.Str("failureStep", s.failure_step);
  f.Str("failureReason", s.failure_reason);
  f.Str("error", s.error);
  int64_t code = 0;
  f.Int("errorCode", code);
  // The range is checked on the wide value, because 4294967296 would become 0 in the cast below
  // and read as "no error code".
  if (code < 0 || code > int64_t(UINT32_MAX)) f.ok = false;
  s.error_code = static_cast<uint32_t>(code);
  f.Str("backupPath", s.backup_path);
  f.Bool("restored", s.restored);
  f.Bool("launched", s.launched);
  f.Bool("parentExited", s.parent_exited);
  if (!f.ok) return Fail(kErrRecordDecode);
  return s;
}

Status WriteAtomicFile(const fs::path& path, std::string_view bytes, uint32_t mode) {
  (void)mode;  // every record and marker is owner-only
  // A bare file name has an empty parent, so the temporary file goes into the current folder.
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) ZX_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  // It has to be in the target's own folder: rename cannot cross file systems.
  ZX_ASSIGN_OR_RETURN(CreatedTempFile tmp, CreateTempFile(dir, ".result-*.tmp", 0600));
  // The error is built before this runs, so close and unlink cannot overwrite the errno it
  // reports.
  auto fail = [&](Error e) -> Status {
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return Fail(std::move(e));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Errno("write " + tmp.path.filename().string()));
    }
    done += static_cast<size_t>(n);
  }
  // The bytes must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file without its content.
  if (::fsync(tmp.fd) != 0) return fail(Error::Errno("fsync"));
  // `fail` is not used here, since it would close the descriptor a second time.
  if (::close(tmp.fd) != 0) {
    ::unlink(tmp.path.c_str());
    return Fail(Error::Errno("close"));
  }
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    Error e = Error::Errno("rename " + path.filename().string());
    ::unlink(tmp.path.c_str());
    return Fail(e);
  }
  (void)SyncDir(dir);
  return Ok();
}

Result<std::string> ReadCleanupRecordText(const fs::path& path) {
  // O_NONBLOCK keeps a FIFO put in the record's place from blocking the open; it then fails the
  // regular-file check. A link gives ELOOP and a socket ENXIO, both reported as an invalid record.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) return Fail(Error::New(kInvalidRecordText));
    return Fail(Error::Errno(path.filename().string()));
  }
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* p) { ::close(*p); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::Errno(path.filename().string()));
  if (!S_ISREG(st.st_mode) || st.st_size > kRecordLimit)
    return Fail(Error::New(kInvalidRecordText));
  // The spare byte reveals growth past the limit after fstat: a file of 65536 bytes that gained
  // one gives `got` = 65537 and is refused below.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(path.filename().string()));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kRecordLimit)) return Fail(Error::New(kInvalidRecordText));
  out.resize(got);
  return out;
}

Result<HelperRequest> ReadCleanupRequest(const fs::path& path) {
  ZX_ASSIGN_OR_RETURN(std::string text, ReadCleanupRecordText(path));
  return ParseHelperRequest(text);
}

Result<RecoveryState> ReadCleanupState(const fs::path& path) {
  ZX_ASSIGN_OR_RETURN(std::string text, ReadCleanupRecordText(path));
  return ParseRecoveryState(text);
}

Result<ReleaseFn> LockInstall(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Errno("open install lock"));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(
          Error::WithIdentity(Error::FromErrno(err, kErrInstallLocked.Text()), kErrInstallLocked));
    }
    return Fail(Error::FromErrno(err, "lock install"));
  }
  // Copies of the returned function share this flag, so a second call does nothing. Without it,
  // that call could close a descriptor number the process has since reused for another file.
  auto once = std::make_shared<bool>(false);
  return ReleaseFn([fd, once] {
    if (*once) return;
    *once = true;
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

bool IsHelperAborted(const HelperRequest& r) {
  if (r.result_path.empty()) return false;
  fs::path marker = fs::path(r.result_path).parent_path() / kAbortedFile;
  struct stat st {};
  // lstat means a link named "aborted" does not count. The marker's content is not read.
  return ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace zolvex::desktopupdate
