/*
 * Gathers evidence of an assistant's model calls and tool runs within a time window, from ledger
 * files and per-session SQLite stores, and reports how complete the answer is.
 * DiagnosticAssistantEvidence fills one Work, to which the ledger pass and then the session pass
 * append, and afterwards cuts and sorts the records. Records are tied to the caller's turns
 * through owned_turns, so that map must be filled before either pass starts. Trouble in one file
 * or store lowers the coverage status and does not fail the call. Both passes share one record
 * limit, so full ledgers leave no room for sessions.
 */
#include "agents/assistantdiagnostics/reader.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "openssl/sha.h"

namespace zolvex::assistantdiagnostics {
namespace {

namespace fs = std::filesystem;
using diagnostics::AssistantEvidenceSnapshot;
using diagnostics::AssistantRuntimeEvidence;
using diagnostics::AssistantTurnEvidence;

constexpr size_t kLedgerReadLimit = 1 << 20;
constexpr size_t kLineLimit = 8192;
constexpr size_t kDescriptorLimit = 64 << 10;
constexpr size_t kSessionLimit = 32;
// Looked at only before a session is started, so it does not stop one under way: a store begun at
// 2.9 s may still use up its own query limits.
constexpr auto kTimeBudget = std::chrono::seconds(3);
constexpr auto kQueryLimit = std::chrono::milliseconds(500);
constexpr int kBusyTimeoutMs = 250;
constexpr std::string_view kDescriptorVersion = "1.0.4";

// Stored error text reaches a record only when it equals one of these nine words. They are bound
// in order to the nine placeholders of kMessagesSql, so adding a word here without a placeholder
// there shifts the time bounds that follow.
constexpr const char* kSessionErrorWords[] = {"turn_authorization_unavailable",
                                              "skill_context_unavailable",
                                              "skill_context_service_unavailable",
                                              "skill_context_model_unavailable",
                                              "skill_context_budget_exceeded",
                                              "skill_context_identity_mismatch",
                                              "skill_context_changed",
                                              "skill_context_pin_unavailable",
                                              "skill_context_revision_conflict"};

// The list is parsed on the first call and the result, good or bad, is kept in a static. A failed
// load therefore gives null and the same error on each later call.
const std::set<std::string, std::less<>>* AllowedOutcomeReasons(zolvex::Error* failure) {
  static const Result<std::set<std::string, std::less<>>> loaded =
      LoadAllowedOutcomeReasons(EmbeddedOutcomeReasons());
  if (!loaded) {
    *failure = loaded.error();
    return nullptr;
  }
  return &*loaded;
}

// A name, id or word copied out of the agent host's files: it must look
// like one (no spaces, no punctuation beyond what ids and model names use),
// so that nothing written as prose reaches a bundle.
std::string Word(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Text that breaks a rule is dropped whole, not shortened or repaired: "vendor/m1:beta" passes,
  // while "rate limit hit" gives an empty string because of its inner spaces. Bytes outside ASCII
  // fail as well.
  if (t.empty() || t.size() > 160) return {};
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == ':' || c == '/' || c == '@' ||
                    c == '+';
    if (!ok) return {};
  }
  return std::string(t);
}

// ---- Files beneath the data folder

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Opens `rel` beneath the folder without following any link; -1 with errno
// set otherwise.
Fd OpenBeneath(int root, const std::string& rel, uint64_t flags) {
  // Zeroed first because the kernel refuses an openat2 call whose unused fields, such as mode
  // without O_CREAT, are not zero.
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  // A result of -1 becomes an invalid Fd, which makes no system call of its own, so callers can
  // read errno straight after.
  return Fd(static_cast<int>(fd));
}

// Reads at most `limit` bytes from the start of the file.
Result<std::string> ReadPrefix(int fd, size_t limit) {
  std::string out;
  out.resize(limit);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the limit or the end
  // of the file, and a read broken off by a signal is repeated. Hitting the limit is not reported;
  // a caller that cares has to compare the file size itself.
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(zolvex::Error::Errno("read"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---- Collection

struct Collected {
  AssistantRuntimeEvidence e;
  TimePoint at;
};

// State of one collection run. owned_turns points into the caller's vector of turns, so a Work
// must not outlive the call that made it.
struct Work {
  AssistantEvidenceSnapshot snap;
  std::vector<Collected> records;
  TimePoint from, to;
  std::map<std::string, const AssistantTurnEvidence*> owned_turns;
  const std::set<std::string, std::less<>>* outcome_reasons = nullptr;

  // Status only gets worse: complete may become partial, but truncated stays truncated.
  void Partial() {
    if (snap.coverage.status == "complete") snap.coverage.status = "partial";
  }
  void Truncated() { snap.coverage.status = "truncated"; }
  // True only once one record beyond the limit is held, which proves there was more to find. The
  // surplus is cut off and counted at the end of the run.
  bool OverLimit() const { return records.size() > static_cast<size_t>(kRecordLimit); }
};

enum class LedgerKind { kRequests, kOutcomes };

struct LedgerLine {
  std::string id, at, turn_id, zadavu_id, session_id, request_id, model, status, reason;
  int64_t duration_ms = 0;
};

// The member a key names, matched without regard to case; null for a key
// the ledger does not read.
std::string* LineField(LedgerLine& l, std::string_view key, LedgerKind kind) {
  struct Named {
    std::string_view name;
    std::string LedgerLine::*field;
    bool outcome_only;
  };
  // Names here must be in lower case, because only the key is folded before the comparison:
  // "turnID" becomes "turnid" and finds turn_id.
  static constexpr Named kFields[] = {
      {"id", &LedgerLine::id, false},
      {"at", &LedgerLine::at, false},
      {"turnid", &LedgerLine::turn_id, false},
      {"zadavuid", &LedgerLine::zadavu_id, false},
      {"sessionid", &LedgerLine::session_id, false},
      {"requestid", &LedgerLine::request_id, false},
      {"model", &LedgerLine::model, false},
      {"status", &LedgerLine::status, true},
      {"reason", &LedgerLine::reason, true},
  };
  for (const Named& f : kFields) {
    if (f.name.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == f.name[i];
    }
    if (!same) continue;
    // In a requests file these two count as unknown keys, so even a wrongly typed value under them
    // does not reject the line.
    if (f.outcome_only && kind != LedgerKind::kOutcomes) return nullptr;
    return &(l.*f.field);
  }
  return nullptr;
}

// Separate from LineField because the duration is a number, while that table can point only to
// string members. Case is folded in the same way.
bool IsDurationKey(std::string_view key) {
  static constexpr std::string_view kName = "durationms";
  if (key.size() != kName.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// False when the line is no object whose known members have their types.
bool ParseLedgerLine(std::string_view text, LedgerKind kind, LedgerLine& line) {
  // Each line's values live in one small arena, freed at once.
  unsigned char buffer[16384];
  // Must be declared before `parsed`, whose values live in it and have to be destroyed first. A
  // line that outgrows the buffer makes the arena take heap memory.
  json::monotonic_resource arena(buffer, sizeof buffer);
  JsonParseOptions options;
  options.storage = &arena;
  auto parsed = ParseJson(text, options);
  if (!parsed || !parsed->is_object()) return false;
  for (const auto& member : parsed->get_object()) {
    const std::string_view key(member.key());
    const json::value& v = member.value();
    // A number above INT64_MAX is capped instead of wrapping to a negative one, and null leaves
    // the default 0. A value such as 12.5 or "12" rejects the whole line.
    if (kind == LedgerKind::kOutcomes && IsDurationKey(key)) {
      if (v.is_int64()) {
        line.duration_ms = v.get_int64();
      } else if (v.is_uint64()) {
        line.duration_ms = static_cast<int64_t>(std::min<uint64_t>(v.get_uint64(), INT64_MAX));
      } else if (!v.is_null()) {
        return false;
      }
      continue;
    }
    std::string* field = LineField(line, key, kind);
    if (field == nullptr || v.is_null()) continue;
    if (!v.is_string()) return false;
    // Copied, because the parsed text is gone with the arena on return. Keys that differ only in
    // case share one member, so the later one wins.
    field->assign(v.get_string().data(), v.get_string().size());
  }
  return true;
}

// Reads the ledger lines of one file; an error ends the file early.
Status ReadLedger(std::string_view data, LedgerKind kind, Work& w) {
  size_t pos = 0;
  // A closing newline makes no empty last line: after "a\nb\n" pos equals the size and the loop
  // ends. A last line without a newline is still read.
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = data.size();
    std::string_view text = data.substr(pos, end - pos);
    pos = last ? data.size() : end + 1;
    if (text.size() > kLineLimit) return Fail("ledger line too long");
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    LedgerLine f;
    // One bad line gives up the rest of the file, and a blank line counts as bad because it holds
    // no object. Records already pushed from earlier lines stay.
    if (!ParseLedgerLine(text, kind, f)) {
      return Fail(kind == LedgerKind::kRequests ? "dispatch_record_invalid"
                                                : "outcome_record_invalid");
    }
    auto at = ParseRfc3339(f.at);
    if (!at) {
      w.Partial();
      continue;
    }
    // Both ends of the window count as inside. A line outside it is skipped without lowering the
    // coverage, since nothing that was asked for is missing.
    if (*at < w.from || *at > w.to) continue;
    auto turn = w.owned_turns.find(f.turn_id);
    // A known turn id is not enough: the session and zadavu_id must agree with the caller's turn
    // too. A line that fails is left out and the result becomes partial.
    if (turn == w.owned_turns.end() || f.session_id != turn->second->session_id ||
        f.zadavu_id != turn->second->zadavu_id || f.id.empty()) {
      w.Partial();
      continue;
    }
    AssistantRuntimeEvidence e;
    e.session_id = turn->second->session_id;
    e.turn_id = turn->second->id;
    e.zadavu_id = turn->second->zadavu_id;
    e.kind = "model_call";
    e.request_id = Word(f.request_id);
    e.model = Word(f.model);
    e.timestamp = FormatRfc3339(*at);
    if (kind == LedgerKind::kRequests) {
      e.id = "dispatch:" + f.id;
      e.name = "model.dispatch";
      e.status = "dispatched";
    } else {
      e.id = "outcome:" + f.id;
      e.name = "model.outcome";
      // Any status other than "ok" is reported as "error". A reason outside the allowed set is
      // left unset, and a negative duration becomes 0.
      e.status = f.status == "ok" ? "ok" : "error";
      if (w.outcome_reasons->contains(f.reason)) e.reason = f.reason;
      e.duration_ms = std::max<int64_t>(f.duration_ms, 0);
    }
    w.records.push_back({std::move(e), *at});
    if (w.OverLimit()) {
      w.Truncated();
      return Ok();
    }
  }
  return Ok();
}

void ReadLedgerFiles(int root, std::string_view base, LedgerKind kind, Work& w) {
  // The file without a suffix is read first, so when the record limit is hit it is the
  // higher-numbered files that are left out.
  for (std::string_view suffix : {"", ".1", ".2", ".3"}) {
    if (w.OverLimit()) return;
    const std::string rel = std::string(base) + std::string(suffix);
    Fd fd = OpenBeneath(root, rel, O_RDONLY);
    if (!fd.valid()) {
      // A missing file is normal and leaves the coverage alone. Any other error, such as a link in
      // the path, means that records may have been missed.
      if (errno != ENOENT) w.Partial();
      continue;
    }
    auto data = ReadPrefix(fd.get(), kLedgerReadLimit);
    if (!data) {
      w.Partial();
    } else if (auto read = ReadLedger(*data, kind, w); !read) {
      w.Partial();
    }
    struct stat st {};
    // Only the first 1 MiB is read, so a file of 1.5 MiB is partial even when every line that was
    // read parsed well.
    if (::fstat(fd.get(), &st) != 0 || st.st_size > static_cast<off_t>(kLedgerReadLimit)) {
      w.Partial();
    }
  }
}

// ---- Session stores

struct Sqlite {
  sqlite3* db = nullptr;
  ~Sqlite() {
    // sqlite3_open_v2 usually hands back a handle even when it fails, so closing depends on the
    // pointer and not on the result of the open.
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// Declare it after the Sqlite it belongs to, so that the statement is finalized before the
// connection is closed.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() {
    if (st != nullptr) sqlite3_finalize(st);
  }
};

// Interrupts a statement that runs past its limit.
struct QueryDeadline {
  std::chrono::steady_clock::time_point until;
  // SQLite calls this while a statement runs. Returning 1 makes the current step fail as
  // interrupted, which ReadSession handles like any other failed query.
  static int Check(void* self) {
    return std::chrono::steady_clock::now() > static_cast<QueryDeadline*>(self)->until ? 1 : 0;
  }
};

// Yields one row per assistant or toolResult message in an entry's model list. ReadSession reads
// the columns by position and binds the error words first, then the two window ends, so both
// orders must stay in step with it. An errorMessage comes back only when the message failed and
// the text is one of the bound words. The turn id is the message's own if that is text, else the
// entry's. COALESCE gives absent values a default that passes the type checks of ColumnText and
// ColumnInt.
constexpr std::string_view kMessagesSql = R"sql(
SELECT e.id, j.key,
  COALESCE(json_extract(j.value, '$.role'), ''),
  COALESCE(json_extract(j.value, '$.timestamp'), 0),
  COALESCE(json_extract(j.value, '$.model'), ''),
  COALESCE(json_extract(j.value, '$.stopReason'), ''),
  COALESCE(json_extract(j.value, '$.durationMs'), 0),
  COALESCE(json_extract(j.value, '$.toolName'), ''),
  COALESCE(json_extract(j.value, '$.toolCallId'), ''),
  COALESCE(json_extract(j.value, '$.isError'), 0),
  CASE WHEN (COALESCE(json_extract(j.value, '$.stopReason'), '') = 'error'
             OR (COALESCE(json_extract(j.value, '$.role'), '') = 'toolResult'
                 AND COALESCE(json_extract(j.value, '$.isError'), 0) = 1))
        AND json_extract(j.value, '$.errorMessage') IN (?, ?, ?, ?, ?, ?, ?, ?, ?)
       THEN json_extract(j.value, '$.errorMessage') ELSE '' END,
  CASE WHEN json_type(j.value, '$.turnId') = 'text' THEN json_extract(j.value, '$.turnId')
       WHEN json_type(e.record, '$.turnId') = 'text' THEN json_extract(e.record, '$.turnId')
       ELSE '' END
FROM entries AS e, json_each(e.record, '$.model') AS j
WHERE COALESCE(json_extract(j.value, '$.role'), '') IN ('assistant', 'toolResult')
  AND COALESCE(json_extract(j.value, '$.timestamp'), 0) BETWEEN ? AND ?
ORDER BY e.commit_seq, j.key
LIMIT 2001)sql";

// NULL counts as empty, while any other type but text clears `ok`, so a caller can read a whole
// row and test once. Asking for the type first matters because SQLite would otherwise turn a
// number into text without complaint.
std::string ColumnText(sqlite3_stmt* st, int c, bool& ok) {
  const int type = sqlite3_column_type(st, c);
  if (type == SQLITE_NULL) return {};
  if (type != SQLITE_TEXT) {
    ok = false;
    return {};
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(st, c));
}

// Accepts integers only: a stored 12.5 clears `ok`, where sqlite3_column_int64 alone would give
// 12.
int64_t ColumnInt(sqlite3_stmt* st, int c, bool& ok) {
  const int type = sqlite3_column_type(st, c);
  if (type == SQLITE_NULL) return 0;
  if (type != SQLITE_INTEGER) {
    ok = false;
    return 0;
  }
  return sqlite3_column_int64(st, c);
}

// Reads one store; the error's text is the coverage reason.
Status ReadSession(int root, const std::string& rel, const std::string& abs_path,
                   const std::string& session_id, const std::string& zadavu_id, Work& w) {
  const std::string uuid = session_id.substr(std::string_view("durable:").size());
  // SQLite opens by name and cannot take this descriptor. O_PATH gives a handle that is good
  // enough for fstat, and its device and inode are compared with the file at abs_path further
  // down.
  Fd path_fd = OpenBeneath(root, rel, O_PATH);
  if (!path_fd.valid()) {
    // ELOOP stands for a link in the path and EXDEV for a path that leads out of the folder; both
    // are told apart from a file that is merely missing.
    return Fail(errno == ELOOP || errno == EXDEV ? "runtime_file_linked"
                                                 : "runtime_file_unavailable");
  }
  struct stat confined {};
  // With O_PATH and O_NOFOLLOW together, openat2 can return a handle to a link in the last
  // position instead of failing. The regular-file test turns that away, along with directories.
  if (::fstat(path_fd.get(), &confined) != 0 || !S_ISREG(confined.st_mode)) {
    return Fail("runtime_file_unavailable");
  }
  Sqlite db;
  if (sqlite3_open_v2(abs_path.c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return Fail("runtime_database_unavailable");
  }
  // The store SQLite opened must be the file found beneath the folder.
  struct stat opened {};
  if (::stat(abs_path.c_str(), &opened) != 0 || opened.st_dev != confined.st_dev ||
      opened.st_ino != confined.st_ino) {
    return Fail("runtime_file_linked");
  }
  sqlite3_busy_timeout(db.db, kBusyTimeoutMs);
  if (sqlite3_exec(db.db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail("runtime_database_unavailable");
  }
  QueryDeadline deadline;
  // The handler keeps a pointer to `deadline`, whose time starts at the clock's epoch. `until`
  // must be set before a statement runs, or the first check would interrupt it.
  sqlite3_progress_handler(db.db, 1000, &QueryDeadline::Check, &deadline);

  deadline.until = std::chrono::steady_clock::now() + kQueryLimit;
  {
    Stmt version;
    if (sqlite3_prepare_v2(db.db, "SELECT version FROM durable_schema WHERE singleton = 1", -1,
                           &version.st, nullptr) != SQLITE_OK ||
        sqlite3_step(version.st) != SQLITE_ROW ||
        sqlite3_column_type(version.st, 0) != SQLITE_INTEGER) {
      return Fail("runtime_schema_unsupported");
    }
    const int64_t v = sqlite3_column_int64(version.st, 0);
    if (v != 1 && v != 2) return Fail("runtime_schema_unsupported");
  }

  // The messages query gets a fresh 500 ms, whatever the version lookup used. It covers the whole
  // loop below, since rows are computed as they are stepped.
  deadline.until = std::chrono::steady_clock::now() + kQueryLimit;
  Stmt q;
  if (sqlite3_prepare_v2(db.db, kMessagesSql.data(), static_cast<int>(kMessagesSql.size()), &q.st,
                         nullptr) != SQLITE_OK) {
    return Fail("runtime_metadata_unavailable");
  }
  int param = 1;
  for (const char* word : kSessionErrorWords) {
    sqlite3_bind_text(q.st, param++, word, -1, SQLITE_STATIC);
  }
  sqlite3_bind_int64(q.st, param++, UnixMillis(w.from));
  sqlite3_bind_int64(q.st, param++, UnixMillis(w.to));
  size_t unlinked = 0;
  for (;;) {
    const int rc = sqlite3_step(q.st);
    if (rc == SQLITE_DONE) break;
    // A query stopped by the deadline ends here too. Rows already turned into records stay, and
    // ReadSessions marks the result partial.
    if (rc != SQLITE_ROW) return Fail("runtime_metadata_unavailable");
    bool ok = true;
    const int64_t entry = ColumnInt(q.st, 0, ok);
    const int64_t index = ColumnInt(q.st, 1, ok);
    const std::string role = ColumnText(q.st, 2, ok);
    const int64_t ms = ColumnInt(q.st, 3, ok);
    const std::string model = ColumnText(q.st, 4, ok);
    const std::string stop = ColumnText(q.st, 5, ok);
    const int64_t duration = ColumnInt(q.st, 6, ok);
    const std::string tool = ColumnText(q.st, 7, ok);
    const std::string call = ColumnText(q.st, 8, ok);
    const int64_t is_error = ColumnInt(q.st, 9, ok);
    const std::string failure = ColumnText(q.st, 10, ok);
    const std::string turn_id = ColumnText(q.st, 11, ok);
    // One wrongly typed column gives up the rest of the store. If a model value were an object and
    // not an array, for example, its text keys would fail the integer read of column 1.
    if (!ok) return Fail("runtime_metadata_invalid");

    AssistantRuntimeEvidence e;
    // The position in the list keeps ids apart when one entry holds several messages: the first
    // two of entry 7 end in "entry:7:0" and "entry:7:1".
    e.id = "durable:" + uuid + ":entry:" + std::to_string(entry) + ":" + std::to_string(index);
    e.session_id = session_id;
    e.zadavu_id = zadavu_id;
    // A message that names one of the bundle's turns of this session belongs
    // to it; any other stands for the session only.
    auto owner = w.owned_turns.find(turn_id);
    // A turn id that belongs to another session or zadavu_id counts as no link. Unlike a ledger
    // line in that case, the message is kept, only without a turn. The test for empty keeps a
    // message with no turn id from matching a turn whose own id is empty.
    if (!turn_id.empty() && owner != w.owned_turns.end() &&
        owner->second->session_id == session_id && owner->second->zadavu_id == zadavu_id) {
      e.turn_id = owner->second->id;
    } else {
      e.reason = "turn_link_not_recorded";
      ++unlinked;
    }
    e.failure_reason = failure;
    e.model = Word(model);
    e.duration_ms = duration;
    const TimePoint at = FromUnixMillis(ms);
    e.timestamp = FormatRfc3339(at);
    if (role == "assistant") {
      e.kind = "model_call";
      e.name = "model.response";
      e.status = Word(stop);
    } else {
      e.kind = "tool";
      e.name = Word(tool);
      e.status = is_error != 0 ? "failed" : "completed";
      e.operation_id = Word(call);
    }
    w.records.push_back({std::move(e), at});
    if (w.OverLimit()) {
      w.Truncated();
      return Ok();
    }
  }
  // Messages that could not be put under a turn leave the answer partial.
  if (unlinked > 0) w.Partial();
  return Ok();
}

void ReadSessions(int root, const std::string& data_dir,
                  const std::map<std::string, std::string>& sessions, TimePoint budget_end,
                  const Clock& clock, Work& w) {
  size_t taken = 0;
  // The map is ordered by session id, so beyond the session limit it is the ids sorting last that
  // are left out, whatever their age.
  for (const auto& [session_id, zadavu_id] : sessions) {
    if (clock.Now() >= budget_end) {
      w.Partial();
      ++w.snap.coverage.omitted_at_least;
      return;
    }
    if (taken >= kSessionLimit || w.records.size() >= static_cast<size_t>(kRecordLimit)) {
      w.Truncated();
      // Goes up by one however many sessions remain, which makes it a lower bound: with 40
      // sessions 32 are tried and the count grows by 1, not 8.
      ++w.snap.coverage.omitted_at_least;
      return;
    }
    // Counted before the descriptor is opened, so a session whose descriptor is missing or broken
    // uses up the limit too.
    ++taken;
    const std::string uuid = session_id.substr(std::string_view("durable:").size());
    // The folder name is the first 24 hex digits of the hash, so the characters of zadavu_id
    // itself do not appear in the path.
    const std::string folder = "sessions/" + Sha256Hex(zadavu_id).substr(0, 24) + "/durable/";
    Fd desc = OpenBeneath(root, folder + uuid + ".json", O_RDONLY);
    if (!desc.valid()) {
      w.Partial();
      continue;
    }
    auto text = ReadPrefix(desc.get(), kDescriptorLimit);
    auto parsed = text ? ParseJsonObject(*text) : Result<json::object>(Fail(text.error()));
    // The descriptor must name this very session, zadavu_id and version before the store beside it
    // is opened. An absent member reads as empty and fails too, because none of the expected
    // values can be empty here.
    if (!parsed || JsonString(*parsed, "zadavuId").value_or("") != zadavu_id ||
        JsonString(*parsed, "sessionId").value_or("") != session_id ||
        JsonString(*parsed, "version").value_or("") != kDescriptorVersion) {
      w.Partial();
      continue;
    }
    const std::string rel = folder + uuid + ".sqlite";
    if (auto read = ReadSession(root, rel, data_dir + "/" + rel, session_id, zadavu_id, w); !read) {
      w.Partial();
      // A later failure overwrites an earlier one, so the reason names the last store that failed.
      // The loop goes on to the remaining sessions.
      w.snap.coverage.reason = read.error().Text();
    }
  }
}

// The part after the prefix becomes a file name, so this pattern is what keeps slashes and dots
// out of those paths. Cutting off "durable:" by length also relies on it.
const RE2& DurableSessionPattern() {
  static const RE2 re("^durable:([a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})$");
  return re;
}

}  // namespace

Result<std::set<std::string, std::less<>>> LoadAllowedOutcomeReasons(std::string_view json_text) {
  auto parsed = ParseJson(json_text);
  zolvex::Error bad = parsed ? zolvex::Error::New("not an array of strings") : parsed.error();
  std::set<std::string, std::less<>> out;
  bool ok = parsed && parsed->is_array();
  if (ok) {
    for (const json::value& v : parsed->get_array()) {
      if (!v.is_string()) {
        ok = false;
        break;
      }
      // Empty strings are skipped, so an outcome line without a reason never matches the set. A
      // single element that is not a string rejects the whole list.
      if (!v.get_string().empty()) out.emplace(v.get_string());
    }
  }
  if (!ok) return Fail("invalid embedded model_outcome_reasons.json: " + bad.Text());
  return out;
}

std::string_view SessionMessagesSql() { return kMessagesSql; }

// Falls back step by step: the canonical path, else the absolute one, else the text as given. A
// folder that does not exist is no error here and shows up as unavailable coverage when evidence
// is read. A clock passed in must outlive the Reader, which goes on using it through the pointer.
Reader Reader::New(const std::string& data_dir, const Clock* clock) {
  std::error_code ec;
  fs::path p = fs::absolute(data_dir, ec);
  if (ec) p = data_dir;
  if (!ec) {
    fs::path resolved = fs::canonical(p, ec);
    if (!ec) p = resolved;
  }
  return Reader(p.string(), clock != nullptr ? clock : &RealClock());
}

Result<AssistantEvidenceSnapshot> Reader::DiagnosticAssistantEvidence(
    const std::string& user_id, TimePoint from, TimePoint to,
    const std::vector<AssistantTurnEvidence>& turns) {
  Work w;
  w.from = from;
  w.to = to;
  diagnostics::CollectorCoverage& cov = w.snap.coverage;
  cov.status = "complete";
  cov.limit = kRecordLimit;
  cov.scope = "window";
  cov.from = from;
  cov.to = to;
  // The user id is only required not to be blank. What counts as owned comes from `turns` alone,
  // so the caller has to pass the turns of that user.
  if (TrimSpace(user_id).empty()) return Fail("assistant_scope_required");
  zolvex::Error reasons_failure = zolvex::Error::New("");
  w.outcome_reasons = AllowedOutcomeReasons(&reasons_failure);
  if (w.outcome_reasons == nullptr) return Fail(reasons_failure);

  Fd root(::open(data_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened is answered with an empty snapshot marked unavailable, not with
  // an error.
  if (!root.valid()) {
    cov.status = "unavailable";
    cov.reason = "assistant_directory_unavailable";
    return w.snap;
  }
  // Taken before the ledgers are read, so time spent on them leaves less for the sessions.
  const TimePoint budget_end = clock_->Now() + kTimeBudget;

  std::map<std::string, std::string> sessions;
  for (const AssistantTurnEvidence& t : turns) {
    // Turns skipped here are not owned, so a ledger line in the window that names one of them
    // makes the result partial.
    if (!RE2::FullMatch(t.session_id, DurableSessionPattern()) || t.zadavu_id.empty()) continue;
    w.owned_turns[t.id] = &t;
    sessions[t.session_id] = t.zadavu_id;
  }

  ReadLedgerFiles(root.get(), "agent-requests.jsonl", LedgerKind::kRequests, w);
  ReadLedgerFiles(root.get(), "agent-model-outcomes.jsonl", LedgerKind::kOutcomes, w);
  ReadSessions(root.get(), data_dir_, sessions, budget_end, *clock_, w);

  // The cut comes before the sort, so what goes is the surplus collected last, not the latest in
  // time.
  if (w.records.size() > static_cast<size_t>(kRecordLimit)) {
    cov.omitted_at_least += static_cast<int64_t>(w.records.size()) - kRecordLimit;
    w.records.resize(kRecordLimit);
    cov.status = "truncated";
  }
  // Stable, so records with the same time keep their order of collection: dispatches, then
  // outcomes, then session messages.
  std::stable_sort(w.records.begin(), w.records.end(),
                   [](const Collected& a, const Collected& b) { return a.at < b.at; });
  w.snap.records.reserve(w.records.size());
  for (Collected& c : w.records) w.snap.records.push_back(std::move(c.e));
  cov.records = static_cast<int64_t>(w.snap.records.size());
  // Having no owned session replaces only a complete status; a partial one, say from ledger lines
  // that matched no turn, stays. A reason set by a failed store is likewise kept over the general
  // ones below.
  if (sessions.empty() && cov.status == "complete") {
    cov.status = "unavailable";
    cov.reason = "no_owned_durable_sessions";
  } else if (cov.reason.empty()) {
    if (cov.status == "partial") cov.reason = "runtime_history_partial";
    if (cov.status == "truncated") cov.reason = "runtime_history_limit";
  }
  return w.snap;
}

}  // namespace zolvex::assistantdiagnostics
