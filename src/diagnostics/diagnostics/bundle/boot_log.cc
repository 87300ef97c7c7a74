/*
 * Keeps and reads back the record of backend starts, and provides two helpers around it: coarse
 * error kinds and a private folder for bundles. An entry passes through SanitizeBootLogEntry both
 * on its way into the file and again when CollectBootLog decodes it, so a line altered on disk
 * meets the same checks as a fresh one. Appending first moves a full file aside to the ".1" name,
 * then adds one line; reading takes the tail of both files, older first. File checks are repeated
 * on the open descriptor where a path could have changed in between.
 */
#include "diagnostics/diagnostics/bundle/boot_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "diagnostics/diagnostics/bundle/record_json.h"
#include "diagnostics/diagnostics/bundle/redaction.h"

namespace zolvex::diagnostics {
namespace {

namespace fs = std::filesystem;

// The full set of accepted words; an entry with any other state or phase is refused, so a new one
// must be added here before it can be logged or read back.
constexpr std::array<std::string_view, 3> kStates = {"starting", "ready", "failed"};
constexpr std::array<std::string_view, 7> kPhases = {"lock",    "ready",    "listen",  "migrate",
                                                     "storage", "database", "services"};

template <size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// Searched from top to bottom and the first piece found decides, so order matters: "timeout after
// i/o error" gives "timeout" because that row stands above "i/o error". Pieces must be in lower
// case, since they are looked up in lowered text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kErrorKinds = {{
    {"另一实例使用", "locked"},
    {"database is locked", "locked"},
    {"sqlite_busy", "locked"},
    {"permission denied", "permission-denied"},
    {"access is denied", "permission-denied"},
    {"拒绝访问", "permission-denied"},
    {"no space left", "disk-full"},
    {"not enough space", "disk-full"},
    {"磁盘空间不足", "disk-full"},
    {"malformed", "corrupt-database"},
    {"not a database", "corrupt-database"},
    {"address already in use", "address-in-use"},
    {"only one usage of each socket address", "address-in-use"},
    {"timeout", "timeout"},
    {"deadline exceeded", "timeout"},
    {"i/o error", "io-error"},
}};

// Turns one stored line back into an entry, or nothing when it is not a JSON object or a member
// has the wrong type. Missing and null members count as empty text or zero, and
// SanitizeBootLogEntry then decides whether the entry can do without them.
std::optional<BootLogEntry> DecodeEntry(std::string_view line) {
  auto doc = ParseJsonObject(line);
  if (!doc) return std::nullopt;
  std::string fields[7];
  // The order must match the arguments of SanitizeBootLogEntry, because fields are handed over by
  // index below.
  const char* keys[7] = {"id", "launchId", "timestamp", "state", "phase", "reason", "errorKind"};
  for (int i = 0; i < 7; ++i) {
    const json::value* v = doc->if_contains(keys[i]);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    fields[i].assign(v->as_string().data(), v->as_string().size());
  }
  int64_t duration = 0;
  if (const json::value* v = doc->if_contains("durationMs"); v != nullptr && !v->is_null()) {
    if (v->is_int64()) {
      duration = v->as_int64();
    } else if (v->is_uint64()) {
      // Boost.JSON uses the unsigned form only for numbers above the signed range, so the largest
      // signed value stands in and the clamp later brings it down to 86400000.
      duration = INT64_MAX;
    } else {
      return std::nullopt;
    }
  }
  return SanitizeBootLogEntry(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                              fields[6], duration);
}

}  // namespace

// Only id, timestamp, state and phase can refuse an entry. The launch id, reason and error kind
// are cleaned but may end up empty without costing the entry.
std::optional<BootLogEntry> SanitizeBootLogEntry(std::string_view id, std::string_view launch_id,
                                                 std::string_view timestamp, std::string_view state,
                                                 std::string_view phase, std::string_view reason,
                                                 std::string_view error_kind, int64_t duration_ms) {
  BootLogEntry e;
  e.id = SanitizeIdentifier(id);
  if (e.id.empty()) return std::nullopt;
  auto at = ParseRfc3339(TrimSpace(timestamp));
  if (!at) return std::nullopt;
  e.state = Trim(state);
  e.phase = Trim(phase);
  if (!OneOf(e.state, kStates) || !OneOf(e.phase, kPhases)) return std::nullopt;
  e.launch_id = SanitizeIdentifier(launch_id);
  e.reason = SanitizeIdentifier(reason);
  e.error_kind = SanitizeIdentifier(error_kind);
  // The time is written anew from its parsed value, so "2026-12-15T11:04:05.5+08:00" is stored as
  // "2026-12-15T03:04:05.5Z" and all entries share one zone.
  e.timestamp = FormatRfc3339(*at);
  // Out of range durations are pulled to the nearest bound and not refused: -4 becomes 0 and
  // 90000000 becomes 86400000.
  e.duration_ms = std::clamp<int64_t>(duration_ms, 0, 86400000);
  return e;
}

Status AppendBootLogEntry(std::string_view data_folder, std::string_view id,
                          std::string_view launch_id, std::string_view timestamp,
                          std::string_view state, std::string_view phase, std::string_view reason,
                          std::string_view error_kind, int64_t duration_ms) {
  const std::string folder = Trim(data_folder);
  if (folder.empty()) return Ok();
  auto entry =
      SanitizeBootLogEntry(id, launch_id, timestamp, state, phase, reason, error_kind, duration_ms);
  if (!entry) return Ok();
  const fs::path logs = fs::path(folder) / "logs";
  ZX_RETURN_IF_ERROR(MakePrivateDir(logs));
  const std::string path = (logs / "boot.jsonl").string();
  struct stat st {};
  // The size is tested before the new line is added, so a file may pass the limit by one entry and
  // moves on the next append. The rename replaces an earlier ".1" file, which keeps the log at two
  // files. A symbolic link is seen as such by lstat and is not moved.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kBootLogRotateBytes) {
    // A failed move only means the current file keeps growing a little.
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  const std::string line = RecordJson(*entry) + "\n";
  // O_APPEND puts the line at the current end of the file, and O_NOFOLLOW makes the open fail when
  // the name is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Errno("open boot log"));
  Status written = Ok();
  // Checks what was really opened, as the name may have come to mean something else since the
  // lstat above.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    written = Fail("boot log is not a regular file");
  } else {
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      written = Fail(Error::Errno("write boot log"));
    } else if (static_cast<size_t>(n) != line.size()) {
      // The rest is not retried, since a second write would break the rule of one append per
      // entry; DecodeEntry drops a cut line that no longer parses.
      written = Fail("write boot log: short write");
    }
  }
  // The descriptor is closed on every path from here, and an earlier write error is reported ahead
  // of a close error.
  const bool closed = ::close(fd) == 0;
  if (!written) return written;
  if (!closed) return Fail(Error::Errno("close boot log"));
  return Ok();
}

// Returns only a fixed word from the table or the fallback, so none of the caller's text can pass
// into the log through the result.
std::string SummarizeBootErrorText(std::string_view text) {
  const std::string lower = ToLowerAscii(text);
  for (const auto& [piece, kind] : kErrorKinds) {
    if (lower.find(piece) != std::string::npos) return std::string(kind);
  }
  return "details-redacted";
}

std::string SummarizeBootErrorKind(const Error* error) {
  if (error == nullptr) return {};
  return SummarizeBootErrorText(error->Text());
}

BootLogRead CollectBootLog(std::string_view data_folder, TimePoint from, TimePoint to) {
  BootLogRead out;
  const std::string folder = Trim(data_folder);
  if (folder.empty()) {
    out.status = "not_configured";
    return out;
  }
  out.status = "missing";
  const fs::path logs = fs::path(folder) / "logs";
  for (const char* name : {"boot.jsonl.1", "boot.jsonl"}) {
    const std::string path = (logs / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // "unreadable" sticks once set, even if the other file opens well; entries from the readable
      // file are still returned. A file that does not exist leaves the status as it was.
      if (errno != ENOENT) out.status = "unreadable";
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      out.status = "unreadable";
      continue;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      out.status = "unreadable";
      continue;
    }
    if (out.status != "unreadable") out.status = "available";
    off_t start = 0;
    bool skip_first = false;
    // Reads only the last kBootLogRotateBytes of a larger file. That start most likely falls
    // inside a line, so the first piece is thrown away.
    if (st.st_size > kBootLogRotateBytes) {
      start = st.st_size - kBootLogRotateBytes;
      skip_first = true;
      out.truncated = true;
    }
    std::string buf(static_cast<size_t>(std::min<int64_t>(st.st_size, kBootLogRotateBytes)), '\0');
    size_t got = 0;
    bool failed = false;
    // pread may return less than asked, so it is repeated. Zero means the file shrank after lstat;
    // the buffer is then cut to what arrived.
    while (got < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    buf.resize(got);
    if (failed) out.truncated = true;
    size_t pos = 0;
    while (pos < buf.size()) {
      size_t nl = buf.find('\n', pos);
      size_t end = nl == std::string::npos ? buf.size() : nl;
      std::string_view line = TrimSpace(std::string_view(buf).substr(pos, end - pos));
      pos = nl == std::string::npos ? buf.size() : nl + 1;
      if (skip_first) {
        skip_first = false;
        continue;
      }
      if (line.empty()) continue;
      auto entry = DecodeEntry(line);
      // A damaged or refused line is passed over without a sign in the result, so one bad line
      // does not hide the others.
      if (!entry) continue;
      auto at = ParseRfc3339(entry->timestamp);
      if (!at || (from != TimePoint{} && *at < from) || (to != TimePoint{} && *at > to)) continue;
      out.entries.push_back(std::move(*entry));
    }
  }
  if (out.entries.size() > kBootLogMaxEntries) {
    // Drops from the front, where the oldest lines are: with 250 entries the first 50 go.
    out.entries.erase(out.entries.begin(),
                      out.entries.end() - static_cast<ptrdiff_t>(kBootLogMaxEntries));
    out.truncated = true;
  }
  return out;
}

Result<std::string> PrivateBundleFolder(const std::string& temp_dir) {
  if (Trim(temp_dir).empty()) return Fail("no temporary folder for diagnostic bundles");
  const std::string dir = (fs::path(temp_dir) / "zolvex-diagnostics").string();
  // An existing name is no error yet; the checks on the opened folder decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::Errno("create diagnostic bundle folder"));
  }
  // An existing entry is taken only when it is our own private folder: a
  // shared temporary folder lets anyone create this name first.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open diagnostic bundle folder"));
  struct stat st {};
  Status checked = Ok();
  // Owner and mode are read from the descriptor, so they belong to the same folder that fchmod
  // changes. Ownership is tested first, so another user's folder is refused before its mode is
  // touched. A mode of 0755 leaves 0055 under the mask and is tightened to 0700.
  if (::fstat(fd, &st) != 0) {
    checked = Fail(Error::Errno("examine diagnostic bundle folder"));
  } else if (st.st_uid != ::geteuid()) {
    checked = Fail("diagnostic bundle folder belongs to another user");
  } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) {
    checked = Fail(Error::Errno("secure diagnostic bundle folder"));
  }
  ::close(fd);
  if (!checked) return Fail(checked.error());
  return dir;
}

}  // namespace zolvex::diagnostics
