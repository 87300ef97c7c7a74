/*
 * Pins the exact JSON text of journal records, the state document and snapshots by building values
 * in memory and comparing the encoders' output with literals. Times enter through ParseTime and
 * leave through the encoders, so the expectations also depend on a time printing back in the form
 * it was written.
 */
#include "diagnostics/supporttrace/records.h"

#include <gtest/gtest.h>

#include "base/kernel/time_text.h"

namespace zolvex::supporttrace {
namespace {

// The result is dereferenced unchecked, so `text` must be a time that ParseTime accepts.
TimePoint At(const char* text) { return *ParseTime(text); }

// Journal lines written by earlier runs are read back and compacted, so the
// bytes of a record are fixed: keys in the journal's order, empty optional
// members left out, the always-present ones written even when empty.
TEST(RecordsTest, EventLinesKeepTheirBytes) {
  Event e;
  // Filled in declaration order. Every optional member of this record is set, so a key that is
  // lost or moved changes the expected line.
  e.fields = {"u1", "r1", "t1", "z1", "n1", "s1", "turn1", "op1", "save.failed"};
  e.id = "0123456789abcdef0123456789abcdef";
  e.timestamp = At("2026-12-15T03:04:05.25Z");
  e.name = "canvas.save";
  e.phase = "end";
  e.launch_id = "launch-1";
  e.trace_id = "0123456789abcdef0123456789abcdef";
  e.span_id = "0123456789abcdef";
  e.parent_span_id = "fedcba9876543210";
  e.duration_ms = 42;
  e.status = "error";
  EXPECT_EQ(EncodeEvent(e),
            R"({"userId":"u1","requestId":"r1","taskId":"t1","zadavuId":"z1","nodeId":"n1",)"
            R"("sessionId":"s1","turnId":"turn1","operationId":"op1","reason":"save.failed",)"
            R"("id":"0123456789abcdef0123456789abcdef","timestamp":"2026-12-15T03:04:05.25Z",)"
            R"("name":"canvas.save","phase":"end","launchId":"launch-1",)"
            R"("traceId":"0123456789abcdef0123456789abcdef","spanId":"0123456789abcdef",)"
            R"("parentSpanId":"fedcba9876543210","durationMs":42,"status":"error"})");

  Event bare;
  bare.timestamp = At("2026-12-15T03:04:05Z");
  EXPECT_EQ(EncodeEvent(bare),
            R"({"userId":"","id":"","timestamp":"2026-12-15T03:04:05Z","name":"","phase":"",)"
            R"("launchId":""})");

  // The encoder escapes what it is given; the value rules keep such text
  // out of a journal, but a line must stay JSON whatever it holds.
  bare.name = "a\"b\\c\n\x01/<&>\xe4\xb8\xad\xff";
  std::string line;
  AppendEvent(line, bare);
  EXPECT_EQ(line,
            "{\"userId\":\"\",\"id\":\"\",\"timestamp\":\"2026-12-15T03:04:05Z\","
            "\"name\":\"a\\\"b\\\\c\\n\\u0001/<&>\xe4\xb8\xad\\ufffd\",\"phase\":\"\","
            "\"launchId\":\"\"}");
}

TEST(RecordsTest, StateAndSnapshotKeepTheirBytes) {
  EXPECT_EQ(EncodeState(JournalState{}), R"({"owners":null})");
  JournalState s;
  s.incomplete = true;
  OwnerCoverage a;
  a.user_id = "u1";
  a.dropped = 3;
  a.dropped_from = At("2026-12-15T01:00:00Z");
  a.dropped_to = At("2026-12-15T02:00:00.5Z");
  OwnerCoverage b;
  b.user_id = "u2";
  b.write_errors = 1;
  // Both ends are the same moment, as for a single error, and both are still written.
  b.errors_from = At("2026-12-15T03:00:00Z");
  b.errors_to = At("2026-12-15T03:00:00Z");
  s.owners = {a, b};
  EXPECT_EQ(EncodeState(s),
            R"({"owners":[{"userId":"u1","dropped":3,"writeErrors":0,)"
            R"("droppedFrom":"2026-12-15T01:00:00Z","droppedTo":"2026-12-15T02:00:00.5Z"},)"
            R"({"userId":"u2","dropped":0,"writeErrors":1,"errorsFrom":"2026-12-15T03:00:00Z",)"
            R"("errorsTo":"2026-12-15T03:00:00Z"}],"incomplete":true})");

  Snapshot snap;
  EXPECT_EQ(EncodeSnapshot(snap),
            R"({"events":[],"coverage":{"status":"","records":0,"dropped":0,"writeErrors":0,)"
            R"("bytes":0,"retentionHours":0,"maxBytes":0}})");
  Event e;
  e.fields.user_id = "u1";
  e.timestamp = At("2026-12-15T03:04:05Z");
  e.id = "e1";
  // Two equal items show the comma between them and that an item has the bytes of a journal line.
  snap.events = {e, e};
  // By position: status, records, dropped, write errors, bytes, from, to, retention hours and
  // maximum bytes.
  snap.coverage = {
      "partial", 2, 1, 0, 512, At("2026-12-15T00:00:00Z"), At("2026-12-15T04:00:00Z"), 72, 8388608};
  const std::string event = EncodeEvent(e);
  EXPECT_EQ(EncodeSnapshot(snap),
            R"({"events":[)" + event + "," + event +
                R"(],"coverage":{"status":"partial","records":2,"dropped":1,"writeErrors":0,)"
                R"("bytes":512,"from":"2026-12-15T00:00:00Z","to":"2026-12-15T04:00:00Z",)"
                R"("retentionHours":72,"maxBytes":8388608}})");
}

}  // namespace
}  // namespace zolvex::supporttrace
