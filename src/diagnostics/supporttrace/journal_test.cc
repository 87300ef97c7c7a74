/*
 * Drives a Journal against real files in a temporary folder, with a fake clock deciding what "now"
 * is, and checks the outcome both in the files and in the coverage counts. A test either appends
 * through the journal or plants files first and lets opening it repair them. Planting has to come
 * before Open, because opening is what compacts the file and settles the incomplete flag. Expected
 * bytes come from the same encoder the journal uses, so the comparisons concern which records
 * survive and not how JSON is spelled.
 */
#include "diagnostics/supporttrace/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/kernel/files.h"
#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace zolvex::supporttrace {
namespace {

namespace fs = std::filesystem;

// The journal keeps a reference to clock_, so a Journal made here must not outlive the fixture.
// Time stands still unless a test advances it.
class JournalTest : public ::testing::Test {
 protected:
  // Every call loads what is on disk at that moment, so a second call in one test acts as a
  // restart. An earlier journal may still exist then, since it holds no file open between calls.
  std::unique_ptr<Journal> Open() {
    auto j = Journal::Open(dir_.path().string(), clock_);
    EXPECT_TRUE(j.has_value()) << j.error().Text();
    return std::move(*j);
  }
  fs::path EventsPath() const { return dir_.path() / "support-traces" / "events.jsonl"; }

  // The values have to satisfy ValidEvent, or the next compaction would count the line as invalid
  // and remove it. The id is the same for every record, so a test that must tell records apart
  // changes another field or the time.
  Event Record(std::string owner, std::string name = "http.request") {
    Event e;
    e.fields.user_id = std::move(owner);
    e.id = "0123456789abcdef0123456789abcdef";
    e.timestamp = clock_.Now();
    e.name = std::move(name);
    e.phase = "event";
    e.launch_id = "launch-1";
    return e;
  }

  static std::string Line(const Event& e) { return EncodeEvent(e) + "\n"; }

  // getline strips the line feed, so entries compare with EncodeEvent and not with Line. A missing
  // file gives an empty list.
  std::vector<std::string> FileLines() const {
    std::ifstream in(EventsPath());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Null means nothing was ever counted against the owner. The pointer goes into the journal's own
  // vector, so look it up again after a call that may add or evict owners.
  static const OwnerCoverage* Owner(const Journal& j, std::string_view id) {
    for (const OwnerCoverage& c : j.state().owners) {
      if (c.user_id == id) return &c;
    }
    return nullptr;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
};

TEST_F(JournalTest, OpeningNeedsABaseAndMakesAPrivateFolder) {
  auto none = Journal::Open("", clock_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "support trace data directory is required");

  auto j = Open();
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "support-traces").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // With a plain file where the folder belongs, Open must return an error instead of a journal.
  fs::remove_all(dir_.path() / "support-traces");
  std::ofstream(dir_.path() / "support-traces") << "x";
  auto file = Journal::Open(dir_.path().string(), clock_);
  ASSERT_FALSE(file.has_value());
}

TEST_F(JournalTest, ALineOf4096BytesIsWrittenAndOneOf4097IsDropped) {
  auto j = Open();
  Event e = Record("u1");
  const size_t base = Line(e).size();
  // The base line has no requestId, so the filler must leave room for the member's 15 bytes of
  // key, quotes, colon and comma. A base of 200 bytes would need 4096 - 200 - 15 = 3881 letters.
  // Append checks only the line's length, not its field values, so such a long id gets through.
  e.fields.request_id =
      std::string(kMaxLineBytes - base - std::string(",\"requestId\":\"\"").size(), 'a');
  ASSERT_EQ(Line(e).size(), 4096u);
  j->Append(false, e);
  EXPECT_EQ(fs::file_size(EventsPath()), 4096u);
  EXPECT_EQ(Owner(*j, "u1"), nullptr);

  e.fields.request_id.push_back('a');
  ASSERT_EQ(Line(e).size(), 4097u);
  j->Append(false, e);
  EXPECT_EQ(fs::file_size(EventsPath()), 4096u);
  const OwnerCoverage* c = Owner(*j, "u1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dropped, 1);
  EXPECT_EQ(c->dropped_from, clock_.Now());
  // A drop that was counted and saved is fully accounted for, so it does not make the state
  // incomplete.
  EXPECT_FALSE(j->state().incomplete);
}

TEST_F(JournalTest, The129thOwnerEvictsTheFirstAndMarksTheStateIncomplete) {
  auto j = Open();
  for (int i = 1; i <= 128; ++i) j->Drop("owner-" + std::to_string(i), 1);
  EXPECT_FALSE(j->state().incomplete);
  // The table is full at 128, so Entry erases the front one, owner-1, before adding this one. The
  // count of owner-1 is lost with it, which is why the whole state becomes incomplete.
  j->Drop("owner-129", 1);
  ASSERT_EQ(j->state().owners.size(), 128u);
  EXPECT_EQ(j->state().owners.front().user_id, "owner-2");
  EXPECT_EQ(j->state().owners.back().user_id, "owner-129");
  EXPECT_TRUE(j->state().incomplete);

  // The accounting survives a reopen.
  auto again = Open();
  EXPECT_TRUE(again->state().incomplete);
  ASSERT_EQ(again->state().owners.size(), 128u);
  EXPECT_EQ(again->state().owners.front().user_id, "owner-2");
}

TEST_F(JournalTest, AnOverlongLineInsideTheFileLosesOnlyItself) {
  ASSERT_TRUE(MakeDirs(dir_.path() / "support-traces", 0700).has_value());
  Event first = Record("u1");
  Event last = Record("u1");
  last.id = "fedcba9876543210fedcba9876543210";
  {
    std::ofstream out(EventsPath());
    out << Line(first) << std::string(5000, 'x') << "\n" << Line(last);
  }
  auto j = Open();
  EXPECT_TRUE(j->state().incomplete);
  EXPECT_EQ(FileLines(), (std::vector<std::string>{EncodeEvent(first), EncodeEvent(last)}));
  // Opening already rewrote the file without the bad line, so this read succeeds. The status is
  // still partial because the incomplete flag stays set once raised.
  SnapshotResult s = j->Query("u1", {}, {});
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.snapshot.events, (std::vector<Event>{first, last}));
  EXPECT_EQ(s.snapshot.coverage.status, "partial");
}

TEST_F(JournalTest, LinesCutByTheReadsAreReadWhole) {
  struct Case {
    const char* name;
    size_t overlong;  // bytes of a line no record could make, after record 100
  };
  // 70000 bytes exceed one 65536-byte read, so this line spans reads. ReadEvents then stops
  // storing it and only adds up its length.
  for (const Case& c : {Case{"records only", 0}, Case{"a line longer than a read", 70000}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "support-traces");
    ASSERT_TRUE(MakeDirs(dir_.path() / "support-traces", 0700).has_value());
    std::vector<Event> written;
    std::vector<std::string> lines;
    std::string bytes;
    // Three full reads cover 196608 bytes, so 200000 bytes force a fourth, shorter one.
    for (int i = 0; bytes.size() < 200000; ++i) {
      Event e = Record("u1");
      // Distinct ids make a lost, repeated or reordered record show up in the comparisons below.
      e.fields.request_id = "req-" + std::to_string(i);
      written.push_back(e);
      lines.push_back(EncodeEvent(e));
      bytes += Line(e);
      if (c.overlong != 0 && i == 100) bytes += std::string(c.overlong, 'x') + "\n";
    }
    // Reads of 64 KiB end inside a line.
    ASSERT_NE(bytes[65535], '\n');
    ASSERT_NE(bytes[131071], '\n');
    std::ofstream(EventsPath(), std::ios::binary | std::ios::trunc) << bytes;

    auto j = Open();
    EXPECT_EQ(j->state().incomplete, c.overlong != 0);
    EXPECT_EQ(FileLines(), lines);
    SnapshotResult s = j->Query("u1", {}, {});
    EXPECT_EQ(s.snapshot.events, written);
  }
}

TEST_F(JournalTest, AnUnfinishedLastLineIsInvalidAndRewrittenAway) {
  ASSERT_TRUE(MakeDirs(dir_.path() / "support-traces", 0700).has_value());
  Event first = Record("u1");
  {
    std::ofstream out(EventsPath());
    // The last line is a complete record and is rejected only for its missing line feed. With two
    // encodings of 200 bytes the file has 401: the running total is 201 after the first line and
    // 402 after the second, which reaches the file size and marks the unfinished one.
    out << Line(first) << EncodeEvent(Record("u1"));  // no line feed
  }
  auto j = Open();
  EXPECT_TRUE(j->state().incomplete);
  EXPECT_EQ(FileLines(), std::vector<std::string>{EncodeEvent(first)});
}

TEST_F(JournalTest, ALinkInPlaceOfTheJournalIsNeverWrittenThrough) {
  auto j = Open();
  const fs::path target = dir_.path() / "elsewhere";
  std::ofstream(target).close();
  fs::create_symlink(target, EventsPath());
  // O_NOFOLLOW makes the first open fail, then lstat sees a link and the append ends as a write
  // error, before anything could be created or written.
  j->Append(true, Record("u1"));
  EXPECT_EQ(fs::file_size(target), 0u);
  const OwnerCoverage* c = Owner(*j, "u1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->write_errors, 1);
  EXPECT_EQ(c->dropped, 0);

  SnapshotResult s = j->Query("u1", {}, {});
  ASSERT_TRUE(s.error.has_value());
  EXPECT_EQ(s.error->Text(), "support trace journal unavailable");
  EXPECT_EQ(s.snapshot.coverage.status, "partial");
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(fs::is_symlink(EventsPath()));
}

TEST_F(JournalTest, AFifoInPlaceOfTheJournalNeitherStallsNorReceivesRecords) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    fs::remove_all(dir_.path() / "support-traces");
    auto j = Open();
    fs::remove(EventsPath());
    ASSERT_EQ(::mkfifo(EventsPath().c_str(), 0600), 0);
    // The two cases take different paths. Without a reader, a non-blocking open for writing fails
    // at once; with one it succeeds, and only fstat on the open descriptor reveals that it is no
    // regular file.
    int rd = reader ? ::open(EventsPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (reader) {
      ASSERT_GE(rd, 0);
    }
    j->Append(true, Record("u1"));
    const OwnerCoverage* c = Owner(*j, "u1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->write_errors, 1);
    if (reader) {
      char b;
      // End of file gives 0 and an empty pipe gives -1, so both mean that no byte arrived.
      EXPECT_LE(::read(rd, &b, 1), 0);
      ::close(rd);
    }
    EXPECT_TRUE(fs::is_fifo(EventsPath()));
  }
}

TEST_F(JournalTest, AJournalOpenedToOthersIsMadePrivateAgainByTheNextRecord) {
  auto j = Open();
  const Event first = Record("u1");
  j->Append(false, first);
  fs::permissions(EventsPath(), fs::perms(0644));
  const Event second = Record("u1", "http.response");
  j->Append(false, second);
  EXPECT_EQ(fs::status(EventsPath()).permissions(), fs::perms(0600));
  EXPECT_EQ(FileLines(), (std::vector<std::string>{EncodeEvent(first), EncodeEvent(second)}));
}

TEST_F(JournalTest, ExpiredRecordsAreDroppedAtTheirOwnTime) {
  auto j = Open();
  Event old = Record("u1");
  j->Append(false, old);
  clock_.Advance(std::chrono::hours(24));
  Event fresh = Record("u1");
  j->Append(false, fresh);
  clock_.Advance(std::chrono::hours(150));  // the first is now 174 h old

  // The drop is dated at the record's own time, so only a window that
  // reaches back to it reports it.
  SnapshotResult s = j->Query("u1", {}, {});
  EXPECT_EQ(s.snapshot.events, std::vector<Event>{fresh});
  EXPECT_EQ(s.snapshot.coverage.dropped, 0);
  EXPECT_EQ(s.snapshot.coverage.status, "complete");
  // The default window starts 168 hours back, 6 hours after the old record was made, and so misses
  // the drop. Starting at the record's own time includes it, as both bounds are inclusive.
  SnapshotResult back = j->Query("u1", old.timestamp, {});
  EXPECT_EQ(back.snapshot.coverage.dropped, 1);
  EXPECT_EQ(back.snapshot.coverage.status, "partial");
  const OwnerCoverage* c = Owner(*j, "u1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dropped_from, old.timestamp);
  EXPECT_EQ(FileLines(), std::vector<std::string>{EncodeEvent(fresh)});
}

TEST_F(JournalTest, SnapshotsSelectTheOwnerAndWindow) {
  auto j = Open();
  Event a = Record("u1");
  j->Append(false, a);
  j->Append(false, Record("u2"));
  clock_.Advance(std::chrono::minutes(5));
  Event b = Record("u1");
  j->Append(true, b);

  SnapshotResult all = j->Query("u1", {}, {});
  EXPECT_EQ(all.snapshot.events, (std::vector<Event>{a, b}));
  const Coverage& c = all.snapshot.coverage;
  EXPECT_EQ(c.status, "complete");
  EXPECT_EQ(c.records, 2);
  EXPECT_EQ(c.bytes, static_cast<int64_t>(Line(a).size() + Line(b).size()));
  EXPECT_EQ(c.from, a.timestamp);
  EXPECT_EQ(c.to, b.timestamp);
  EXPECT_EQ(c.retention_hours, 168);
  EXPECT_EQ(c.max_bytes, 8388608);

  SnapshotResult later = j->Query("u1", a.timestamp + std::chrono::minutes(1), {});
  EXPECT_EQ(later.snapshot.events, std::vector<Event>{b});

  // An owner without records or counts is complete, not partial: nothing of theirs is known to be
  // lost.
  SnapshotResult nobody = j->Query("u3", {}, {});
  EXPECT_TRUE(nobody.snapshot.events.empty());
  EXPECT_EQ(nobody.snapshot.coverage.status, "complete");
  EXPECT_EQ(EncodeSnapshot(nobody.snapshot).substr(0, 22), "{\"events\":[],\"coverage");
}

TEST_F(JournalTest, AVanishedJournalMarksTheStateIncomplete) {
  auto j = Open();
  j->Append(false, Record("u1"));
  // The journal still remembers a non-zero size from the first append, which is how it tells a
  // vanished file from one not yet created.
  fs::remove(EventsPath());
  j->Append(false, Record("u1"));
  EXPECT_TRUE(j->state().incomplete);
  EXPECT_EQ(FileLines().size(), 1u);
}

TEST_F(JournalTest, LeftoverTemporariesAndBadStateMarkTheStateIncomplete) {
  ASSERT_TRUE(MakeDirs(dir_.path() / "support-traces", 0700).has_value());
  const fs::path folder = dir_.path() / "support-traces";
  std::ofstream(folder / "events.jsonl.tmp") << "half";
  auto j = Open();
  EXPECT_TRUE(j->state().incomplete);
  EXPECT_FALSE(fs::exists(folder / "events.jsonl.tmp"));

  // The first open saved the flag here and removed the temporary, so the second open can get it
  // only from the new file, one byte over the state limit.
  fs::remove(folder / "coverage.json");
  std::ofstream(folder / "coverage.json") << std::string(65537, ' ');
  EXPECT_TRUE(Open()->state().incomplete);
}

TEST_F(JournalTest, SizePressureTrimsTheOldestToThreeQuartersOfTheCap) {
  ASSERT_TRUE(MakeDirs(dir_.path() / "support-traces", 0700).has_value());
  // Long lines keep the number of records to parse small.
  Event e = Record("u1");
  for (std::string* v :
       {&e.fields.request_id, &e.fields.task_id, &e.fields.zadavu_id, &e.fields.node_id,
        &e.fields.session_id, &e.fields.turn_id, &e.fields.operation_id}) {
    *v = std::string(128, 'r');
  }
  const std::string line = Line(e);
  // This is the most lines that fit under the cap, so one more of equal length must exceed it.
  // With 1000-byte lines, 8388 are planted; trimming to at most 6291456 bytes keeps 6291 and drops
  // 2097, and the file ends at 6292000 with the new record.
  const int64_t count = kJournalMaxBytes / static_cast<int64_t>(line.size());
  {
    std::string all;
    all.reserve(static_cast<size_t>(count) * line.size());
    for (int64_t i = 0; i < count; ++i) all += line;
    std::ofstream(EventsPath(), std::ios::binary) << all;
  }
  auto j = Open();
  ASSERT_FALSE(j->state().incomplete);
  Event next = e;
  // A different owner of equal name length keeps the line size unchanged and leaves the trimmed
  // records counted under u1 alone.
  next.fields.user_id = "u2";
  j->Append(false, next);

  const int64_t size = static_cast<int64_t>(fs::file_size(EventsPath()));
  EXPECT_LE(size - static_cast<int64_t>(Line(next).size()), kJournalMaxBytes / 4 * 3);
  EXPECT_GT(size, kJournalMaxBytes / 4 * 3 - static_cast<int64_t>(line.size()));
  const OwnerCoverage* c = Owner(*j, "u1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dropped, count - (size - static_cast<int64_t>(Line(next).size())) /
                                    static_cast<int64_t>(line.size()));
  EXPECT_EQ(FileLines().back(), EncodeEvent(next));
}

TEST_F(JournalTest, RecordsReadBackMustPassTheValueRules) {
  Event e = Record("u1");
  // The unchanged record must pass first, so that a rejection below can only come from the one
  // field a case changes.
  ASSERT_TRUE(ValidEvent(*DecodeEvent(EncodeEvent(e))));
  struct Case {
    const char* what;
    void (*change)(Event&);
  };
  const Case cases[] = {
      {"bearer in a canvas id", [](Event& x) { x.fields.zadavu_id = "canvas-BeArEr-1"; }},
      {"upper-case reason", [](Event& x) { x.fields.reason = "Failed"; }},
      {"no owner", [](Event& x) { x.fields.user_id.clear(); }},
      {"key-like request id", [](Event& x) { x.fields.request_id = "sk_live"; }},
      {"token-like task id", [](Event& x) { x.fields.task_id = "eyJhbGciOi"; }},
      {"phase", [](Event& x) { x.phase = "middle"; }},
      {"short trace id", [](Event& x) { x.trace_id = "abc"; }},
      {"status", [](Event& x) { x.status = "fine"; }},
      {"zero time", [](Event& x) { x.timestamp = TimePoint{}; }},
  };
  for (const Case& c : cases) {
    Event bad = e;
    c.change(bad);
    auto back = DecodeEvent(EncodeEvent(bad));
    // Either step may refuse the value, since ReadEvents also skips a line when decoding or
    // ValidEvent fails.
    EXPECT_TRUE(!back || !ValidEvent(*back)) << c.what;
  }
  EXPECT_FALSE(DecodeEvent(R"({"userId":1})").has_value());
  EXPECT_FALSE(DecodeEvent(R"({"userId":"u1"} x)").has_value());
  EXPECT_FALSE(DecodeEvent("[]").has_value());
}

TEST_F(JournalTest, ARewriteKeepsOnlyTheRecordFields) {
  ASSERT_TRUE(MakeDirs(dir_.path() / "support-traces", 0700).has_value());
  Event e = Record("u1");
  std::string line = EncodeEvent(e);
  // Position 1 is just after the opening brace, and the trailing comma keeps the line valid JSON.
  // The record is thus accepted, and the extra member disappears only because the rewrite encodes
  // the decoded Event instead of copying the line.
  line.insert(1, R"("prompt":{"text":"a private prompt"},)");
  {
    std::ofstream out(EventsPath());
    out << line << "\n"
        << "not json\n";
  }
  auto j = Open();  // the invalid line makes the open rewrite the file
  EXPECT_EQ(FileLines(), std::vector<std::string>{EncodeEvent(e)});
}

}  // namespace
}  // namespace zolvex::supporttrace
