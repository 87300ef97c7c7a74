// The assistant evidence reader at its full budget next to the raw work it
// cannot avoid: reading the ledgers' bytes and running the session query
// with sqlite3. Ledger lines and session messages lie outside the window,
// so every byte is read and every message looked at, and the reader stops
// at none of its record limits. Prints the median of both and their ratio.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/assistantdiagnostics/reader.h"
#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"

namespace {

namespace fs = std::filesystem;
using zolvex::TimePoint;

// Sets three things at once: the number of stores, the number of turns handed to the reader, and
// the cycle of turn and session ids in the ledgers.
constexpr int kSessions = 32;
// Messages per session. WriteStore packs them 20 to a row with an integer division, so keep this a
// multiple of 20: 2010 would still give 100 rows and 2000 messages.
constexpr int kMessages = 2000;

std::string Hex(const unsigned char* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// The 32 digest bytes become 64 lowercase hex digits, of which main keeps the first 24 as a folder
// name.
std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(d, sizeof d);
}

// Only the last group varies, as 12 zero-padded hex digits: 31 ends in 00000000001f. Ledger lines,
// turns and store file names all call this, so the same index gives the same session everywhere.
std::string Uuid(int i) { return fmt::format("00000000-0000-4000-8000-{:012x}", i); }

// Fills one ledger to just under 1 MiB. The size is tested before each line, so the last line may
// pass the 1,048,176 byte mark; the 400 bytes held back keep the file below 1 MiB as long as a
// line stays shorter than that.
void WriteLedger(const fs::path& file, const std::string& old_at, bool outcome) {
  std::ofstream out(file);
  size_t written = 0;
  for (int n = 0; written < (1u << 20) - 400; ++n) {
    std::string line = fmt::format(
        R"({{"id":"l{}","at":"{}","turnId":"{:04x}","zadavuId":"z1","sessionId":"durable:{}",)"
        R"("requestId":"req-{}","model":"gpt-4o"{}}})",
        n, old_at, n % kSessions, Uuid(n % kSessions), n,
        outcome ? R"(,"status":"ok","reason":"http_200","durationMs":120)" : "");
    line.push_back('\n');
    out << line;
    written += line.size();
  }
}

// Builds one session store in a single transaction, from the BEGIN that ends the schema text to
// the COMMIT below, so that SQLite does not commit every row on its own.
void WriteStore(const fs::path& file, int64_t old_ms) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE durable_schema (singleton INTEGER PRIMARY KEY, version INTEGER);"
               "INSERT INTO durable_schema VALUES (1, 2);"
               "CREATE TABLE entries (id INTEGER PRIMARY KEY, commit_seq INTEGER, record TEXT);"
               "BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO entries VALUES (?, ?, ?)", -1, &st, nullptr);
  for (int e = 0; e < kMessages / 20; ++e) {
    std::string record = R"({"model":[)";
    // Even messages are assistant ones and odd messages tool results, ten of each per row, all
    // with the same old timestamp.
    for (int m = 0; m < 20; ++m) {
      if (m > 0) record += ",";
      record += fmt::format(
          R"({{"role":"{}","timestamp":{},"model":"claude-x","stopReason":"stop",)"
          R"("durationMs":40,"toolName":"zadavu_node_create","toolCallId":"call_{}_{}",)"
          R"("isError":false,"content":"{}"}})",
          m % 2 ? "toolResult" : "assistant", old_ms, e, m, std::string(200, 'x'));
    }
    record += "]}";
    sqlite3_bind_int(st, 1, e + 1);
    sqlite3_bind_int(st, 2, e + 1);
    // SQLITE_TRANSIENT makes SQLite take its own copy, as record is destroyed at the end of each
    // pass while the binding outlives the reset.
    sqlite3_bind_text(st, 3, record.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    // A stepped statement must be reset before it can be bound again for the next row.
    sqlite3_reset(st);
  }
  // Finalize comes before close, because sqlite3_close refuses a connection that still has open
  // statements.
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The raw side: the same bytes read and the same query stepped.
size_t RawRead(const fs::path& dir, const std::vector<fs::path>& stores, TimePoint from,
               TimePoint to) {
  // Adds up bytes and rows together; the sum has no meaning of its own and only gives the caller a
  // result that depends on the work.
  size_t seen = 0;
  std::string buf(1u << 20, '\0');
  for (const char* base : {"agent-requests.jsonl", "agent-model-outcomes.jsonl"}) {
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
      int fd = ::open((dir / (std::string(base) + suffix)).c_str(), O_RDONLY);
      ssize_t n = 0;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) seen += static_cast<size_t>(n);
      ::close(fd);
    }
  }
  // Bound by position to the query's first nine parameters, which leaves 10 and 11 for the
  // window's start and end in milliseconds. Adding or dropping a word shifts those two.
  static const char* kWords[] = {"turn_authorization_unavailable",
                                 "skill_context_unavailable",
                                 "skill_context_service_unavailable",
                                 "skill_context_model_unavailable",
                                 "skill_context_budget_exceeded",
                                 "skill_context_identity_mismatch",
                                 "skill_context_changed",
                                 "skill_context_pin_unavailable",
                                 "skill_context_revision_conflict"};
  const std::string_view sql = zolvex::assistantdiagnostics::SessionMessagesSql();
  for (const fs::path& store : stores) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    // The length is passed explicitly because a string_view need not end in a null byte.
    sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    int p = 1;
    for (const char* w : kWords) sqlite3_bind_text(st, p++, w, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, p++, zolvex::UnixMillis(from));
    sqlite3_bind_int64(st, p++, zolvex::UnixMillis(to));
    while (sqlite3_step(st) == SQLITE_ROW) ++seen;
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  return seen;
}

}  // namespace

int main() {
  zolvex::testing::TempDir dir;
  const TimePoint now = zolvex::RealClock().Now();
  const TimePoint from = now - std::chrono::hours(1);
  // This is 47 hours before the window opens. Ledgers carry the instant as RFC 3339 text, stores
  // as Unix milliseconds.
  const TimePoint old = now - std::chrono::hours(48);
  const std::string old_at = zolvex::FormatRfc3339(old);
  for (const char* base : {"agent-requests.jsonl", "agent-model-outcomes.jsonl"}) {
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
      WriteLedger(dir.path() / (std::string(base) + suffix), old_at,
                  std::string(base).find("outcomes") != std::string::npos);
    }
  }
  std::vector<zolvex::diagnostics::AssistantTurnEvidence> turns;
  std::vector<fs::path> stores;
  const fs::path folder = dir.path() / "sessions" / Sha256Hex("z1").substr(0, 24) / "durable";
  fs::create_directories(folder);
  for (int i = 0; i < kSessions; ++i) {
    const std::string session = "durable:" + Uuid(i);
    zolvex::diagnostics::AssistantTurnEvidence turn;
    // Same four-digit hex form as the turnId in WriteLedger.
    turn.id = fmt::format("{:04x}", i);
    turn.session_id = session;
    turn.zadavu_id = "z1";
    turns.push_back(std::move(turn));
    // The temporary stream is closed at the end of the statement, so the JSON is on file before
    // the reader runs.
    std::ofstream(folder / (Uuid(i) + ".json"))
        << R"({"zadavuId":"z1","sessionId":")" << session << R"(","version":"1.0.4"})";
    stores.push_back(folder / (Uuid(i) + ".sqlite"));
    WriteStore(stores.back(), zolvex::UnixMillis(old));
  }

  zolvex::assistantdiagnostics::Reader reader =
      zolvex::assistantdiagnostics::Reader::New(dir.path().string());
  constexpr int kRounds = 7;
  std::vector<double> reader_ms, raw_ms;
  std::string status;
  // The two sides alternate within each round, so a slow spell on the machine tends to touch both
  // medians rather than one.
  for (int i = 0; i < kRounds; ++i) {
    auto start = zolvex::bench::Steady::now();
    auto snap = reader.DiagnosticAssistantEvidence("u1", from, now, turns);
    reader_ms.push_back(zolvex::bench::Ms(start));
    if (!snap) {
      fmt::print(stderr, "reader: {}\n", snap.error().Text());
      return 1;
    }
    // Overwritten each round, so the printed coverage is that of the last one.
    status = snap->coverage.status + " " + snap->coverage.reason;
    start = zolvex::bench::Steady::now();
    benchmark::DoNotOptimize(RawRead(dir.path(), stores, from, now));
    raw_ms.push_back(zolvex::bench::Ms(start));
  }
  const double r = zolvex::bench::Median(reader_ms);
  const double raw = zolvex::bench::Median(raw_ms);
  fmt::print(
      "reader {:.1f} ms ({}), raw read and query {:.1f} ms, ratio {:.2f} (target 3 s, 1.5)\n", r,
      status, raw, r / raw);
  return 0;
}
