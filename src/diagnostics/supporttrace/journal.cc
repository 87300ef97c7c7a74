#include "diagnostics/supporttrace/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/kernel/files.h"

namespace zolvex::supporttrace {
namespace {

constexpr size_t kMaxStateBytes = 65536;
constexpr int64_t kTrimTarget = kJournalMaxBytes / 4 * 3;

const Error& NotRegular() {
  static const Error e = Error::New("support trace file is not regular");
  return e;
}

// lstat of the path: a missing file keeps its ENOENT so callers can tell it
// apart; anything but a regular file is refused.
Result<struct stat> RegularFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno("examine " + path));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular());
  return st;
}

bool Missing(const Error& e) { return e.HasErrno(ENOENT); }

// The file's bytes when it is a regular file of at most `limit` bytes.
Result<std::string> ReadBounded(const std::string& path, size_t limit) {
  auto st = RegularFile(path);
  if (!st) return Fail(st.error());
  const Error too_big = Error::New("support trace metadata exceeded byte limit");
  if (static_cast<uint64_t>(st->st_size) > limit) return Fail(too_big);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + path));
  std::string out(limit + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::Errno("read " + path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > limit) return Fail(too_big);
  out.resize(got);
  return out;
}

Status WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno("write " + what));
    if (n == 0) return Fail("write " + what + ": short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status Collected(std::vector<Error> errors) {
  if (errors.empty()) return Ok();
  if (errors.size() == 1) return Fail(errors.front());
  return Fail(Error::Join(std::move(errors)));
}

// A target or temporary that exists as anything but a regular file is
// refused, so a link planted in the folder is never written through.
Status RefuseIrregular(const std::string& path) {
  auto st = RegularFile(path);
  if (!st && !Missing(st.error())) return Fail(st.error());
  return Ok();
}

Status WriteAtomic(const std::string& dir, const std::string& path, std::string_view bytes) {
  ZX_RETURN_IF_ERROR(RefuseIrregular(path));
  const std::string tmp = path + ".tmp";
  ZX_RETURN_IF_ERROR(RefuseIrregular(tmp));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Errno("create " + tmp));
  std::vector<Error> errors;
  if (::fchmod(fd, 0600) != 0) errors.push_back(Error::Errno("secure " + tmp));
  if (errors.empty()) {
    if (auto w = WriteAll(fd, bytes, tmp); !w) errors.push_back(w.error());
  }
  if (errors.empty() && ::fsync(fd) != 0) errors.push_back(Error::Errno("flush " + tmp));
  if (::close(fd) != 0) errors.push_back(Error::Errno("close " + tmp));
  if (!errors.empty()) {
    ::unlink(tmp.c_str());
    return Collected(std::move(errors));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error::Errno("replace " + path);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  return SyncDir(dir);
}

void Widen(std::optional<TimePoint>& from, std::optional<TimePoint>& to, TimePoint t) {
  if (!from || *from > t) from = t;
  if (!to || *to < t) to = t;
}

bool RangeIntersects(const std::optional<TimePoint>& from, const std::optional<TimePoint>& to,
                     TimePoint window_from, TimePoint window_to) {
  if (!from || !to) return true;
  return *from <= window_to && *to >= window_from;
}

}  // namespace

Journal::Journal(std::string dir, const Clock& clock)
    : dir_(std::move(dir)),
      path_(dir_ + "/events.jsonl"),
      state_path_(dir_ + "/coverage.json"),
      clock_(clock) {}

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& base, const Clock& clock) {
  if (base.empty()) return Fail("support trace data directory is required");
  const std::string dir = (std::filesystem::path(base) / "support-traces").string();
  if (auto made = MakeDirs(dir, 0700); !made) {
    return Fail(Error::Wrap("create support trace directory", made.error()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("support trace directory must be a directory");
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(Error::Wrap("secure support trace directory", Error::Errno()));
  }
  std::unique_ptr<Journal> j(new Journal(dir, clock));

  auto state_text = ReadBounded(j->state_path_, kMaxStateBytes);
  if (state_text) {
    auto state = DecodeState(*state_text);
    if (state) {
      j->state_ = std::move(*state);
    } else {
      j->state_.incomplete = true;
    }
  } else if (!Missing(state_text.error())) {
    j->state_.incomplete = true;
  }

  // A temporary left behind means a write was interrupted: what it held is
  // lost without being counted against anyone.
  for (const std::string& tmp : {j->path_ + ".tmp", j->state_path_ + ".tmp"}) {
    struct stat ts {};
    if (::lstat(tmp.c_str(), &ts) != 0) {
      if (errno != ENOENT) j->state_.incomplete = true;
      continue;
    }
    j->state_.incomplete = true;
    if (S_ISREG(ts.st_mode)) ::unlink(tmp.c_str());
  }
  if (j->state_.incomplete) (void)j->SaveState();
  (void)j->Compact(false, false);
  return j;
}

Status Journal::SaveState() {
  state_dirty_ = true;
  last_state_attempt_ = clock_.Now();
  std::string text = EncodeState(state_);
  text.push_back('\n');
  ZX_RETURN_IF_ERROR(WriteAtomic(dir_, state_path_, text));
  state_dirty_ = false;
  return Ok();
}

OwnerCoverage& Journal::Entry(const std::string& owner) {
  for (OwnerCoverage& c : state_.owners) {
    if (c.user_id == owner) return c;
  }
  if (state_.owners.size() >= kMaxOwners) {
    state_.owners.erase(state_.owners.begin());
    state_.incomplete = true;
  }
  OwnerCoverage entry;
  entry.user_id = owner;
  state_.owners.push_back(std::move(entry));
  return state_.owners.back();
}

void Journal::RecordDrop(const std::string& owner, TimePoint at, int64_t n) {
  OwnerCoverage& c = Entry(owner);
  c.dropped += n;
  Widen(c.dropped_from, c.dropped_to, at);
}

void Journal::Drop(const std::string& owner, int64_t n) {
  const TimePoint now = clock_.Now();
  RecordDrop(owner, now, n);
  if (!SaveState()) {
    // The count is still held in memory; the next successful append retries
    // the save.
    OwnerCoverage& c = Entry(owner);
    c.write_errors += 1;
    Widen(c.errors_from, c.errors_to, now);
    state_.incomplete = true;
  }
}

void Journal::FailedWrite(const std::string& owner) {
  OwnerCoverage& c = Entry(owner);
  c.write_errors += 1;
  Widen(c.errors_from, c.errors_to, clock_.Now());
  (void)SaveState();
}

namespace {

// Appends the line to the journal file open as `fd` (`st` is what examining
// it found) and closes it.
Status WriteLine(int fd, const struct stat& st, const std::string& line, bool flush,
                 const std::string& path) {
  std::vector<Error> errors;
  if (!S_ISREG(st.st_mode)) {
    errors.push_back(NotRegular());
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    // A mode that is already right is left alone: changing it would dirty
    // the inode on every record.
    errors.push_back(Error::Errno("secure " + path));
  }
  if (errors.empty()) {
    // One write: a line is either appended whole or counted as an error.
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      errors.push_back(Error::Errno("write " + path));
    } else if (static_cast<size_t>(n) != line.size()) {
      errors.push_back(Error::New("write " + path + ": short write"));
    }
  }
  if (errors.empty() && flush && ::fdatasync(fd) != 0) {
    errors.push_back(Error::Errno("flush " + path));
  }
  if (::close(fd) != 0) errors.push_back(Error::Errno("close " + path));
  return Collected(std::move(errors));
}

}  // namespace

Status Journal::AppendLine(const std::string& line, bool flush) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Errno("open " + path_));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::vector<Error> errors{Error::Errno("examine " + path_)};
    if (::close(fd) != 0) errors.push_back(Error::Errno("close " + path_));
    return Collected(std::move(errors));
  }
  return WriteLine(fd, st, line, flush, path_);
}

void Journal::Append(bool flush, const Event& e) {
  const std::string& owner = e.fields.user_id;
  std::string line = EncodeEvent(e);
  line.push_back('\n');
  if (line.size() > kMaxLineBytes) {
    Drop(owner, 1);
    return;
  }
  const int64_t len = static_cast<int64_t>(line.size());
  const TimePoint now = clock_.Now();
  auto needs_compaction = [&] {
    const bool pressure = size_ + len > kJournalMaxBytes;
    const bool expired = oldest_ != TimePoint{} && oldest_ < now - kJournalRetention;
    return std::pair{pressure || expired, pressure};
  };
  auto appended = [&] {
    size_ += len;
    if (oldest_ == TimePoint{}) oldest_ = e.timestamp;
    if (state_dirty_ && now - last_state_attempt_ >= std::chrono::seconds(1)) (void)SaveState();
  };

  // The usual record finds the journal in place and within its limits.
  // Opening it first, without creating it, and examining the open file
  // tells what a look by name would, one system call fewer on every
  // record. Not blocking keeps a planted fifo from stalling the open. Any
  // other case closes it again and takes the full path below.
  if (int fd = ::open(path_.c_str(),
                      O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = st.st_size;
      if (!needs_compaction().first) {
        if (!WriteLine(fd, st, line, flush, path_)) {
          FailedWrite(owner);
          return;
        }
        appended();
        return;
      }
    }
    ::close(fd);
  }

  auto st = RegularFile(path_);
  if (!st) {
    if (!Missing(st.error())) {
      FailedWrite(owner);
      return;
    }
    if (size_ != 0) {
      // The file vanished under us with records nobody counted.
      state_.incomplete = true;
      size_ = 0;
      (void)SaveState();
    }
  } else {
    size_ = st->st_size;
  }
  if (const auto [compact, pressure] = needs_compaction(); compact) {
    if (CompactResult c = Compact(pressure, false); c.error) {
      FailedWrite(owner);
      return;
    }
  }
  if (!AppendLine(line, flush)) {
    FailedWrite(owner);
    return;
  }
  appended();
}

Result<int> Journal::ReadEvents(const std::function<void(Event&)>& visit) {
  int invalid = 0;
  auto st = RegularFile(path_);
  if (!st) {
    if (Missing(st.error())) return invalid;
    return Fail(st.error());
  }
  size_ = st->st_size;
  const int64_t file_size = st->st_size;
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + path_));
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closer{fd};
  bool ends_properly = true;
  if (file_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, file_size - 1) != 1) {
      return Fail(Error::Errno("read " + path_));
    }
    ends_properly = last == '\n';
  }
  // At most one byte past the cap is read, in chunks: a full journal never
  // sits in memory whole next to the rewrite it feeds. A line is split at
  // its line feed; one cut by a chunk's end is carried over, and one
  // longer than any record is only measured.
  const size_t want = static_cast<size_t>(std::min<int64_t>(file_size, kJournalMaxBytes + 1));
  Event e;
  int64_t total = 0;
  auto one_line = [&](std::string_view line, size_t length) {
    total += static_cast<int64_t>(length) + 1;
    // A line that no record could have made is skipped on its own; the
    // records after it are still read and kept.
    if (length > kMaxLineBytes - 1) {
      ++invalid;
      return;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!ends_properly && total >= file_size) {
      ++invalid;
      return;
    }
    if (!DecodeEventInto(line, e) || !ValidEvent(e)) {
      ++invalid;
      return;
    }
    visit(e);
  };
  std::string chunk(std::min<size_t>(want, 65536), '\0');
  std::string carried;  // the start of a line the last chunk did not finish
  size_t carried_length = 0;
  size_t got = 0;
  bool read_failed = false;
  while (got < want) {
    ssize_t n =
        ::pread(fd, chunk.data(), std::min(chunk.size(), want - got), static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read_failed = n < 0;
      break;
    }
    got += static_cast<size_t>(n);
    std::string_view rest(chunk.data(), static_cast<size_t>(n));
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (carried_length == 0 && nl != std::string_view::npos) {
        one_line(piece, piece.size());
        continue;
      }
      if (carried_length + piece.size() <= kMaxLineBytes) carried.append(piece);
      carried_length += piece.size();
      if (nl != std::string_view::npos) {
        one_line(carried, carried_length);
        carried.clear();
        carried_length = 0;
      }
    }
  }
  // What follows the last line feed is a line of its own.
  if (carried_length > 0) one_line(carried, carried_length);
  if (read_failed || file_size > kJournalMaxBytes) ++invalid;
  return invalid;
}

Journal::CompactResult Journal::Compact(bool pressure, bool want_records) {
  const TimePoint cutoff = clock_.Now() - kJournalRetention;
  // The kept records are encoded back to back into the bytes to write as
  // they are read; `end` is where a kept record's line ends. Only what the
  // accounting needs is held of each record, unless the caller wants them.
  struct Seen {
    TimePoint timestamp;
    std::string owner;
    size_t end = 0;
    size_t index = 0;  // in `all`
  };
  std::vector<Seen> kept;
  std::vector<Seen> expired;
  std::vector<Event> all;
  std::string bytes;
  bool reserved = false;
  auto read = ReadEvents([&](Event& e) {
    if (!reserved) {
      reserved = true;
      bytes.reserve(static_cast<size_t>(std::min<int64_t>(size_, kJournalMaxBytes)) +
                    kMaxLineBytes);
    }
    if (e.timestamp < cutoff) {
      expired.push_back({e.timestamp, e.fields.user_id, 0, all.size()});
    } else {
      AppendEvent(bytes, e);
      bytes.push_back('\n');
      kept.push_back({e.timestamp, e.fields.user_id, bytes.size(), all.size()});
    }
    if (want_records) all.push_back(std::move(e));
  });
  if (!read || *read > 0) {
    state_.incomplete = true;
    (void)SaveState();
  }
  if (!read) return {{}, read.error()};
  const int invalid = *read;
  bool removed = false;
  for (const Seen& s : expired) {
    RecordDrop(s.owner, s.timestamp, 1);
    removed = true;
  }
  size_t first = 0;
  auto start_of = [&](size_t k) { return k == 0 ? size_t{0} : kept[k - 1].end; };
  if (pressure) {
    while (first < kept.size() &&
           static_cast<int64_t>(bytes.size() - start_of(first)) > kTrimTarget) {
      RecordDrop(kept[first].owner, kept[first].timestamp, 1);
      ++first;
      removed = true;
    }
  }
  const size_t offset = first < kept.size() ? start_of(first) : bytes.size();
  const std::string_view out(bytes.data() + offset, bytes.size() - offset);
  oldest_ = TimePoint{};
  for (size_t k = first; k < kept.size(); ++k) {
    const TimePoint t = kept[k].timestamp;
    if (oldest_ == TimePoint{} || t < oldest_) oldest_ = t;
  }
  if (removed || invalid > 0) {
    if (auto saved = SaveState(); !saved) {
      state_.incomplete = true;
      return {std::move(all), saved.error()};
    }
    if (auto written = WriteAtomic(dir_, path_, out); !written) {
      state_.incomplete = true;
      return {std::move(all), written.error()};
    }
    size_ = static_cast<int64_t>(out.size());
  }
  std::vector<Event> records;
  if (!want_records) return {std::move(records), std::nullopt};
  records.reserve(kept.size() - first);
  for (size_t k = first; k < kept.size(); ++k) {
    records.push_back(std::move(all[kept[k].index]));
  }
  return {std::move(records), std::nullopt};
}

SnapshotResult Journal::Query(const std::string& owner, TimePoint from, TimePoint to) {
  CompactResult c = Compact(false, true);
  const TimePoint now = clock_.Now();
  if (from == TimePoint{}) from = now - kJournalRetention;
  if (to == TimePoint{}) {
    to = now;
    for (const Event& e : c.records) {
      if (e.fields.user_id == owner && e.timestamp > to) to = e.timestamp;
    }
  }
  SnapshotResult out;
  Coverage& cov = out.snapshot.coverage;
  cov.status = "complete";
  cov.retention_hours = kJournalRetention.count();
  cov.max_bytes = kJournalMaxBytes;
  const TimePoint cutoff = now - kJournalRetention;
  for (const Event& e : c.records) {
    if (e.fields.user_id != owner || e.timestamp < cutoff || e.timestamp < from ||
        e.timestamp > to) {
      continue;
    }
    cov.bytes += static_cast<int64_t>(EncodeEvent(e).size()) + 1;
    Widen(cov.from, cov.to, e.timestamp);
    out.snapshot.events.push_back(e);
  }
  for (const OwnerCoverage& entry : state_.owners) {
    if (entry.user_id != owner) continue;
    if (RangeIntersects(entry.dropped_from, entry.dropped_to, from, to)) {
      cov.dropped = entry.dropped;
    }
    if (RangeIntersects(entry.errors_from, entry.errors_to, from, to)) {
      cov.write_errors = entry.write_errors;
    }
  }
  cov.records = static_cast<int64_t>(out.snapshot.events.size());
  if (c.error || state_.incomplete || cov.dropped != 0 || cov.write_errors != 0) {
    cov.status = "partial";
  }
  if (c.error) out.error = Error::New("support trace journal unavailable");
  return out;
}

Status Journal::Sync() {
  ZX_RETURN_IF_ERROR(SaveState());
  auto st = RegularFile(path_);
  if (!st) {
    if (Missing(st.error())) return Ok();
    return Fail(st.error());
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + path_));
  std::vector<Error> errors;
  if (::fsync(fd) != 0) errors.push_back(Error::Errno("flush " + path_));
  if (::close(fd) != 0) errors.push_back(Error::Errno("close " + path_));
  return Collected(std::move(errors));
}

}  // namespace zolvex::supporttrace
