/*
 * Exercises the diagnostic reader against real ledger files, descriptors and SQLite stores written
 * into a temporary folder, with a fake clock in the middle of the window. The fixture holds one
 * bundle turn. A test writes its input through the helpers, then calls Read, which builds a new
 * Reader over the folder and returns its snapshot. The expectations cover which records come out,
 * in what order, with which fields emptied, and what status and reason the coverage carries. A
 * plain test at the end checks the list of outcome reasons.
 */
#include "agents/assistantdiagnostics/reader.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace zolvex::assistantdiagnostics {
namespace {

namespace fs = std::filesystem;
using diagnostics::AssistantEvidenceSnapshot;
using diagnostics::AssistantTurnEvidence;

constexpr char kUuid[] = "0f8e2d3c-1111-4222-8333-944455556666";
// The "durable:" prefix followed by kUuid; descriptor and store files are named by the bare uuid,
// so the two constants must change together.
constexpr char kSession[] = "durable:0f8e2d3c-1111-4222-8333-944455556666";
constexpr char kCanvas[] = "z1";
constexpr char kTurn[] = "ab12";

// Lowercase hex, two digits per byte with the high half first: the byte 0x3c gives "3c".
std::string Sha256Hex(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// ASSERT_EQ returns from the function it stands in, so a failing statement ends this helper only;
// the caller goes on, with the failure recorded.
void Sql(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
}

class ReaderTest : public ::testing::Test {
 protected:
  // The window runs from one hour before the fake time to one hour after it, so a message stamped
  // clock_.Now() is well inside. Tests that want something outside use to_ plus a second or a
  // millisecond.
  void SetUp() override {
    from_ = clock_.Now() - std::chrono::hours(1);
    to_ = clock_.Now() + std::chrono::hours(1);
    AssistantTurnEvidence turn;
    turn.id = kTurn;
    turn.session_id = kSession;
    turn.zadavu_id = kCanvas;
    turns_.push_back(turn);
  }

  // The folder name is the first 24 hex digits of the canvas id's SHA-256, that is 12 of its 32
  // bytes. It has to match the folder the reader looks in, or the tests that expect records from a
  // store would find none.
  fs::path SessionFolder(const std::string& canvas = kCanvas) {
    return dir_.path() / "sessions" / Sha256Hex(canvas).substr(0, 24) / "durable";
  }

  // One ledger line, ended by its newline. `extra` goes in before the closing brace and so must
  // begin with a comma. Canvas and session are fixed to those of the fixture's turn; only the turn
  // can be changed. The request id follows from the id: "d1" gives "req-d1".
  static std::string Line(const std::string& id, TimePoint at, const std::string& extra = "",
                          const std::string& turn = kTurn) {
    return R"({"id":")" + id + R"(","at":")" + FormatRfc3339(at) + R"(","turnId":")" + turn +
           R"(","zadavuId":"z1","sessionId":")" + kSession + R"(","requestId":"req-)" + id +
           R"(","model":"gpt-4o")" + extra + "}\n";
  }
  // Append mode lets a test build one ledger with several calls. The stream is a temporary, so the
  // text is flushed and the file closed before the statement ends and a Reader opens it.
  void Append(const std::string& file, const std::string& text) {
    std::ofstream(dir_.path() / file, std::ios::app) << text;
  }

  // Writes the descriptor anew on each call, replacing an earlier one for the same uuid. The tests
  // take version 1.0.4 as one whose store is read and 1.0.3 as one whose store is skipped.
  void Descriptor(const std::string& version = "1.0.4", const std::string& uuid = kUuid) {
    fs::create_directories(SessionFolder());
    std::ofstream(SessionFolder() / (uuid + ".json"))
        << R"({"zadavuId":"z1","sessionId":"durable:)" << uuid << R"(","version":")" << version
        << R"("})";
  }
  // A store with one entry holding `messages` (a JSON array) and the
  // entry's other members `extra` (",\"key\":value...").
  void Store(const std::string& messages, int version = 2, const std::string& extra = "",
             const std::string& uuid = kUuid) {
    // The tables are created without IF NOT EXISTS, so a second call for the same uuid needs the
    // old file removed first.
    fs::create_directories(SessionFolder());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((SessionFolder() / (uuid + ".sqlite")).c_str(), &db), SQLITE_OK);
    Sql(db, "CREATE TABLE durable_schema (singleton INTEGER PRIMARY KEY, version INTEGER)");
    Sql(db, "INSERT INTO durable_schema VALUES (1, " + std::to_string(version) + ")");
    Sql(db, "CREATE TABLE entries (id INTEGER PRIMARY KEY, commit_seq INTEGER, record TEXT)");
    sqlite3_stmt* st = nullptr;
    // The record is bound as a parameter, so the quotes in its JSON need no SQL escaping. The row
    // id 7 comes back in the expected record id "durable:...:entry:7:1".
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO entries VALUES (7, 1, ?)", -1, &st, nullptr),
              SQLITE_OK);
    const std::string record = R"({"model":)" + messages + extra + "}";
    sqlite3_bind_text(st, 1, record.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    // The statement must be finalized first: sqlite3_close refuses a connection that still has
    // one, and the file would stay open while the reader works on it.
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  int64_t Ms(TimePoint t) { return UnixMillis(t); }

  // A failed read is recorded as a test failure and gives an empty snapshot, so the caller's own
  // checks still run without touching a missing value.
  AssistantEvidenceSnapshot Read(const std::string& user = "u1") {
    Reader reader = Reader::New(dir_.path().string(), &clock_);
    auto got = reader.DiagnosticAssistantEvidence(user, from_, to_, turns_);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : AssistantEvidenceSnapshot{};
  }

  zolvex::testing::TempDir dir_;
  zolvex::testing::FakeClock clock_;
  TimePoint from_, to_;
  std::vector<AssistantTurnEvidence> turns_;
};

TEST_F(ReaderTest, EmptyUserIsRefused) {
  Reader reader = Reader::New(dir_.path().string(), &clock_);
  // Two blanks instead of an empty text: a user id of blanks only has to be refused as well.
  auto got = reader.DiagnosticAssistantEvidence("  ", from_, to_, turns_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "assistant_scope_required");
}

TEST_F(ReaderTest, WithoutOwnedSessionsNothingIsAvailable) {
  // The only turn now names a session that is no uuid, which leaves no durable session to look
  // for. The limit is still reported, although nothing was read.
  turns_[0].session_id = "durable:NOT-A-UUID";
  auto snap = Read();
  EXPECT_EQ(snap.coverage.status, "unavailable");
  EXPECT_EQ(snap.coverage.reason, "no_owned_durable_sessions");
  EXPECT_EQ(snap.coverage.limit, 2000);
}

// Two outcomes and one dispatch are expected, in time order across both ledgers: d1 a second
// before `at`, o1 at it, o2 a second after. The line "late" lies one second past the window and
// gives no record. In o2 the key is in capitals, "failed" comes out as "error", "timeout" is not a
// listed reason and is emptied, and the duration of -5 becomes 0.
TEST_F(ReaderTest, OutcomeLinesKeepOnlyKnownReasons) {
  const TimePoint at = clock_.Now();
  Append("agent-model-outcomes.jsonl",
         Line("o1", at, R"(,"status":"ok","reason":"http_429","durationMs":12)") +
             Line("o2", at + std::chrono::seconds(1),
                  R"(,"STATUS":"failed","reason":"timeout","durationMs":-5)"));
  Append("agent-requests.jsonl",
         Line("d1", at - std::chrono::seconds(1)) + Line("late", to_ + std::chrono::seconds(1)));
  // The session gets a valid descriptor and an empty store, so that nothing on the session's side
  // lowers the coverage expected below.
  Descriptor();
  Store("[]");
  auto snap = Read();
  ASSERT_EQ(snap.records.size(), 3u);
  EXPECT_EQ(snap.records[0].id, "dispatch:d1");
  EXPECT_EQ(snap.records[0].name, "model.dispatch");
  EXPECT_EQ(snap.records[0].status, "dispatched");
  EXPECT_EQ(snap.records[0].turn_id, kTurn);
  EXPECT_EQ(snap.records[0].request_id, "req-d1");
  EXPECT_EQ(snap.records[1].id, "outcome:o1");
  EXPECT_EQ(snap.records[1].status, "ok");
  EXPECT_EQ(snap.records[1].reason, "http_429");
  EXPECT_EQ(snap.records[1].duration_ms, 12);
  EXPECT_EQ(snap.records[2].status, "error");
  EXPECT_EQ(snap.records[2].reason, "");
  EXPECT_EQ(snap.records[2].duration_ms, 0);
  // Everything in the window was read and put under its turn.
  EXPECT_EQ(snap.coverage.status, "complete");
  EXPECT_EQ(snap.coverage.reason, "");
}

// Each case stores one message and checks both its turn and the coverage, since a single unlinked
// message is enough to turn "complete" into "partial".
TEST_F(ReaderTest, StoreMessagesBelongToTheTurnTheyName) {
  // A turn of a second session of the canvas, whose store is empty.
  const std::string other_uuid = "0f8e2d3c-1111-4222-8333-000000000000";
  AssistantTurnEvidence other;
  other.id = "cd34";
  other.session_id = "durable:" + other_uuid;
  other.zadavu_id = kCanvas;
  // With cd34 among the bundle's turns, the case that names it shows that a known turn is not
  // enough: it must also belong to the session whose store holds the message.
  turns_.push_back(other);
  const std::string ms = std::to_string(Ms(clock_.Now()));
  const std::string linked = R"({"role":"assistant","timestamp":)" + ms + R"(,"turnId":"ab12"})";
  struct Case {
    const char* name;
    std::string messages, entry;
    std::string turn;  // the record's turn; empty when not linked
  };
  const Case cases[] = {
      {"the message names the turn", "[" + linked + "]", "", kTurn},
      {"only the entry names it", R"([{"role":"assistant","timestamp":)" + ms + "}]",
       R"(,"turnId":"ab12")", kTurn},
      {"the message's name wins over the entry's", "[" + linked + "]", R"(,"turnId":"ffff")",
       kTurn},
      {"a turn the bundle does not hold",
       R"([{"role":"assistant","timestamp":)" + ms + R"(,"turnId":"ee99"}])", "", ""},
      {"a turn of another session",
       R"([{"role":"assistant","timestamp":)" + ms + R"(,"turnId":"cd34"}])", "", ""},
      {"a name that is no text", R"([{"role":"assistant","timestamp":)" + ms + R"(,"turnId":12}])",
       R"(,"turnId":34)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the stores of the case before, whose tables would make the CREATE TABLE statements in
    // Store fail.
    fs::remove_all(dir_.path() / "sessions");
    Descriptor();
    Store(c.messages, 2, c.entry);
    // The second session also gets a readable descriptor and an empty store, which leaves the
    // coverage to depend on the first session's message.
    Descriptor("1.0.4", other_uuid);
    Store("[]", 2, "", other_uuid);
    auto snap = Read();
    ASSERT_EQ(snap.records.size(), 1u);
    EXPECT_EQ(snap.records[0].turn_id, c.turn);
    EXPECT_EQ(snap.records[0].session_id, kSession);
    if (c.turn.empty()) {
      EXPECT_EQ(snap.records[0].reason, "turn_link_not_recorded");
      EXPECT_EQ(snap.coverage.status, "partial");
      EXPECT_EQ(snap.coverage.reason, "runtime_history_partial");
    } else {
      EXPECT_EQ(snap.records[0].reason, "");
      EXPECT_EQ(snap.coverage.status, "complete");
    }
  }
}

// Both messages share one timestamp, and the records are expected in the order of the array: the
// linked one first.
TEST_F(ReaderTest, OneUnlinkedMessageLeavesTheStorePartial) {
  const std::string ms = std::to_string(Ms(clock_.Now()));
  Descriptor();
  Store(R"([{"role":"assistant","timestamp":)" + ms + R"(,"turnId":"ab12"},
            {"role":"toolResult","timestamp":)" +
        ms + R"(,"toolName":"zadavu_node_move"}])");
  auto snap = Read();
  ASSERT_EQ(snap.records.size(), 2u);
  EXPECT_EQ(snap.records[0].turn_id, kTurn);
  EXPECT_EQ(snap.records[1].turn_id, "");
  EXPECT_EQ(snap.coverage.status, "partial");
}

TEST_F(ReaderTest, LineOfAnotherTurnLowersCoverage) {
  // The line fits the session and the window but names turn cd34, while the bundle holds only
  // ab12, so no record may come of it.
  Append("agent-requests.jsonl", Line("x", clock_.Now(), "", "cd34"));
  Descriptor("1.0.3");
  auto snap = Read();
  EXPECT_TRUE(snap.records.empty());
  EXPECT_EQ(snap.coverage.status, "partial");
}

TEST_F(ReaderTest, LedgerBeyondOneMebibyteGivesItsFirstPart) {
  // Padded lines, so that the first MiB holds fewer lines than the limit.
  const std::string pad = R"(,"pad":")" + std::string(900, 'x') + "\"";
  std::string text;
  int lines = 0;
  while (text.size() < (2u << 20)) {
    text += Line("d" + std::to_string(lines++), clock_.Now(), pad);
  }
  Append("agent-requests.jsonl", text);
  turns_[0].session_id = kSession;
  auto snap = Read();
  size_t whole_lines = 0;
  size_t bytes = 0;
  // Counts the lines that fit wholly into the first MiB; the one that crosses the border is not
  // expected as a record. The length is taken anew for each line because the id appears twice in
  // it: going from d9 to d10 adds two bytes.
  for (int i = 0; i < lines; ++i) {
    const size_t len = Line("d" + std::to_string(i), clock_.Now(), pad).size();
    if (bytes + len > (1u << 20)) break;
    bytes += len;
    ++whole_lines;
  }
  // The records hold at most 2000; the first MiB has fewer lines than that.
  ASSERT_LT(whole_lines, 2000u);
  EXPECT_EQ(snap.records.size(), whole_lines);
  EXPECT_EQ(snap.coverage.status, "partial");
}

TEST_F(ReaderTest, SessionStoreThatIsALinkIsNotRead) {
  Descriptor();
  Store(R"([{"role":"assistant","timestamp":)" + std::to_string(Ms(clock_.Now())) + "}]");
  const fs::path store = SessionFolder() / (std::string(kUuid) + ".sqlite");
  // The store itself stays valid and holds a message inside the window; only its place is taken by
  // a link. An empty result therefore comes from the link and not from the content.
  fs::rename(store, dir_.path() / "elsewhere.sqlite");
  fs::create_symlink(dir_.path() / "elsewhere.sqlite", store);
  auto snap = Read();
  EXPECT_TRUE(snap.records.empty());
  EXPECT_EQ(snap.coverage.status, "partial");
  EXPECT_EQ(snap.coverage.reason, "runtime_file_unavailable");
}

TEST_F(ReaderTest, DescriptorOfAnotherVersionSkipsItsStore) {
  Descriptor("1.0.3");
  // The store holds a message inside the window, so the missing record must be due to the
  // descriptor's version.
  Store(R"([{"role":"assistant","timestamp":)" + std::to_string(Ms(clock_.Now())) + "}]");
  auto snap = Read();
  EXPECT_TRUE(snap.records.empty());
  EXPECT_EQ(snap.coverage.status, "partial");
  EXPECT_EQ(snap.coverage.reason, "runtime_history_partial");
}

// Five messages give three records. The user's message is left out, and the last one is stamped
// one millisecond after the window. Of the two failed tool results, the first carries free text as
// its error and loses it, while the second carries a listed word and keeps it.
TEST_F(ReaderTest, SessionMessagesCarryWordsOnly) {
  const int64_t now = Ms(clock_.Now());
  Descriptor();
  Store(
      R"([{"role":"user","timestamp":)" + std::to_string(now) + R"(},
            {"role":"assistant","timestamp":)" +
      std::to_string(now) +
      R"(,"model":"claude-x","stopReason":"error","errorMessage":"skill_context_changed","durationMs":40},
            {"role":"toolResult","timestamp":)" +
      std::to_string(now + 1) +
      R"(,"toolName":"zadavu_node_create","toolCallId":"call_1","isError":true,"errorMessage":"the disk is full at /home/me"},
            {"role":"toolResult","timestamp":)" +
      std::to_string(now + 2) +
      R"(,"toolName":"zadavu_node_create","toolCallId":"call_2","isError":true,"errorMessage":"skill_context_changed"},
            {"role":"assistant","timestamp":)" +
      std::to_string(Ms(to_) + 1) + R"(}])");
  auto snap = Read();
  ASSERT_EQ(snap.records.size(), 3u);
  const auto& a = snap.records[0];
  EXPECT_EQ(a.id, std::string("durable:") + kUuid + ":entry:7:1");
  EXPECT_EQ(a.kind, "model_call");
  EXPECT_EQ(a.name, "model.response");
  EXPECT_EQ(a.status, "error");
  EXPECT_EQ(a.failure_reason, "skill_context_changed");
  EXPECT_EQ(a.reason, "turn_link_not_recorded");
  EXPECT_EQ(a.turn_id, "");
  EXPECT_EQ(a.session_id, kSession);
  EXPECT_EQ(a.zadavu_id, kCanvas);
  EXPECT_EQ(a.model, "claude-x");
  EXPECT_EQ(a.duration_ms, 40);
  EXPECT_EQ(snap.records[1].kind, "tool");
  EXPECT_EQ(snap.records[1].name, "zadavu_node_create");
  // A failed tool result is expected as "failed", a failed model answer as "error".
  EXPECT_EQ(snap.records[1].status, "failed");
  EXPECT_EQ(snap.records[1].operation_id, "call_1");
  EXPECT_EQ(snap.records[1].failure_reason, "");
  EXPECT_EQ(snap.records[2].failure_reason, "skill_context_changed");
  EXPECT_EQ(snap.coverage.status, "partial");
  EXPECT_EQ(snap.coverage.reason, "runtime_history_partial");
}

TEST_F(ReaderTest, PlantedSecretTextLeavesNothing) {
  // The same text is planted in the ledgers, in the store's messages, and both in members that are
  // read and in ones such as "note" and "content" that should be ignored.
  const std::string secret = "Bearer sk-live-PLANTED0123456789 for me";
  const std::string q = "\"" + secret + "\"";
  const TimePoint at = clock_.Now();
  Append("agent-requests.jsonl", R"({"id":"d1","at":")" + FormatRfc3339(at) +
                                     R"(","turnId":"ab12","zadavuId":"z1",)"
                                     R"("sessionId":")" +
                                     kSession + R"(","requestId":)" + q + R"(,"model":)" + q +
                                     R"(,"note":)" + q + "}\n");
  Append("agent-model-outcomes.jsonl", R"({"id":"o1","at":")" + FormatRfc3339(at) +
                                           R"(","turnId":"ab12","zadavuId":"z1",)"
                                           R"("sessionId":")" +
                                           kSession + R"(","requestId":)" + q + R"(,"model":)" + q +
                                           R"(,"status":)" + q + R"(,"reason":)" + q + "}\n");
  const std::string ms = std::to_string(Ms(at));
  Descriptor();
  Store(R"([{"role":"assistant","timestamp":)" + ms + R"(,"model":)" + q + R"(,"stopReason":)" + q +
        R"(,"errorMessage":)" + q + R"(,"content":)" + q + R"(},
            {"role":"toolResult","timestamp":)" +
        ms + R"(,"model":)" + q + R"(,"toolName":)" + q + R"(,"toolCallId":)" + q +
        R"(,"isError":true,"errorMessage":)" + q + "}]");
  auto snap = Read();
  // One request, one outcome and two messages: the records must still appear, with the planted
  // fields emptied, so a reader that dropped them whole would fail here.
  ASSERT_EQ(snap.records.size(), 4u);
  for (const auto& r : snap.records) {
    // Only the members listed here are searched, so a text member added to the record has to be
    // added to this list too. Looking for the marker word instead of the whole text also catches a
    // shortened copy that still contains it.
    for (const std::string* field :
         {&r.id, &r.session_id, &r.turn_id, &r.zadavu_id, &r.kind, &r.name, &r.status, &r.reason,
          &r.failure_reason, &r.operation_id, &r.request_id, &r.model, &r.timestamp}) {
      EXPECT_EQ(field->find("PLANTED"), std::string::npos) << r.id << ": " << *field;
    }
  }
}

// 1001 requests, 1000 outcomes and one line in a rotated ledger make 2002 candidates for 2000
// places. All lie inside the window, the oldest 1000 seconds back. Both ledgers are written newest
// first and their times interleave (0 s, 0.5 s, 1 s back and so on), so neither file order nor one
// ledger after the other would pass the order check.
TEST_F(ReaderTest, MoreThanTheLimitKeepsTheFirstInTimeOrder) {
  std::string requests, outcomes;
  for (int i = 0; i < 1001; ++i) {
    requests += Line("d" + std::to_string(i), clock_.Now() - std::chrono::seconds(i));
  }
  for (int i = 0; i < 1000; ++i) {
    outcomes += Line("o" + std::to_string(i),
                     clock_.Now() - std::chrono::milliseconds(500 + i * 1000), R"(,"status":"ok")");
  }
  Append("agent-requests.jsonl", requests);
  Append("agent-model-outcomes.jsonl", outcomes);
  Append("agent-model-outcomes.jsonl.1", Line("o-extra", clock_.Now(), R"(,"status":"ok")"));
  Descriptor();
  Store("[]");
  auto snap = Read();
  ASSERT_EQ(snap.records.size(), 2000u);
  EXPECT_EQ(snap.coverage.status, "truncated");
  EXPECT_EQ(snap.coverage.reason, "runtime_history_limit");
  // The count is a lower bound, so the test asks for at least one and not for the exact surplus.
  EXPECT_GE(snap.coverage.omitted_at_least, 1);
  EXPECT_EQ(snap.coverage.records, 2000);
  // Equal times are allowed: d0 and o-extra carry the same one.
  for (size_t i = 1; i < snap.records.size(); ++i) {
    ASSERT_LE(*ParseRfc3339(snap.records[i - 1].timestamp),
              *ParseRfc3339(snap.records[i].timestamp));
  }
}

TEST(OutcomeReasons, EmbeddedListParsesAndBadOnesFail) {
  auto embedded = LoadAllowedOutcomeReasons(EmbeddedOutcomeReasons());
  ASSERT_TRUE(embedded) << embedded.error().Text();
  // This count has to be changed together with the embedded list.
  EXPECT_EQ(embedded->size(), 21u);
  EXPECT_TRUE(embedded->contains("http_429"));
  EXPECT_TRUE(LoadAllowedOutcomeReasons(R"(["a", ""])")->contains("a"));
  // An array that is never closed. Only the start of the message is compared, because the parser's
  // own words follow it.
  auto bad = LoadAllowedOutcomeReasons("[1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid embedded model_outcome_reasons.json: "));
}

}  // namespace
}  // namespace zolvex::assistantdiagnostics
