/*
 * Exercises the recorder end to end: each test drives spans or events through a real journal in a
 * temporary folder and reads the outcome back through Snapshot. A fake clock makes durations
 * exact. Record lists show what was written and in which order, while the coverage's dropped count
 * shows what was refused. Helper-level behaviour, such as header parsing and preset trace ids, is
 * observed through the context and the resulting records.
 */
#include "diagnostics/supporttrace/recorder.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace zolvex::supporttrace {
namespace {

// Members are destroyed in reverse order, so rec_ goes first, while the clock it refers to and the
// folder holding its journal still exist. Keep rec_ declared last.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Recorder::New(dir_.path().string(), clock_);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    rec_ = std::move(*r);
  }

  // Relies on default time points for both bounds returning the owner's records. Each call takes a
  // new snapshot, so tests call it again after an action.
  std::vector<Event> Records(const std::string& owner) {
    return rec_->Snapshot(owner, {}, {}).snapshot.events;
  }
  Coverage CoverageOf(const std::string& owner) {
    return rec_->Snapshot(owner, {}, {}).snapshot.coverage;
  }

  static Fields Owner(std::string user) {
    Fields f;
    f.user_id = std::move(user);
    return f;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<Recorder> rec_;
};

// The returned function owns the map, so it may outlive the argument. std::less<> lets find take a
// string_view without building a string, and a missing name yields "", which Extract rejects by
// length.
HeaderLookup Headers(std::map<std::string, std::string, std::less<>> h) {
  return [h = std::move(h)](std::string_view name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
}

TEST_F(RecorderTest, ARequestTraceparentBecomesTheParentOfItsSpan) {
  Context ctx = Extract(
      Context::Background(),
      Headers({{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}));
  EXPECT_EQ(TraceID(ctx), "4bf92f3577b34da6a3ce929d0e0e4736");
  Fields f = Owner("user-1");
  f.request_id = "req-1";
  Started s = rec_->Start(ctx, "http.request", f);
  EXPECT_EQ(TraceID(s.ctx), "4bf92f3577b34da6a3ce929d0e0e4736");
  // The header's span id becomes the parent; the new span must draw its own.
  EXPECT_NE(SpanID(s.ctx), "00f067aa0ba902b7");

  std::vector<Event> records = Records("user-1");
  ASSERT_EQ(records.size(), 1u);
  const Event& start = records[0];
  EXPECT_EQ(start.phase, "start");
  EXPECT_EQ(start.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(start.parent_span_id, "00f067aa0ba902b7");
  EXPECT_EQ(start.span_id, SpanID(s.ctx));
  EXPECT_EQ(start.fields.request_id, "req-1");
  EXPECT_EQ(start.launch_id, rec_->launch_id());
  EXPECT_EQ(start.id.size(), 32u);

  // The end record takes its time when end is called, so advancing the clock first yields exactly
  // 1500 ms.
  clock_.Advance(std::chrono::milliseconds(1500));
  s.end("");
  records = Records("user-1");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].phase, "end");
  EXPECT_EQ(records[1].status, "ok");
  EXPECT_EQ(records[1].duration_ms, 1500);
  EXPECT_EQ(records[1].parent_span_id, "00f067aa0ba902b7");
}

// The cases fail at different checks in Extract: the "00-" prefix, the lower-case test, the
// all-zero test for each id, and the length, where the "-x" suffix makes 57 characters instead of
// 55.
TEST_F(RecorderTest, InvalidTraceparentsLeaveTheContextAlone) {
  for (const char* header : {
           "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",  // version
           "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",  // upper case
           "00-00000000000000000000000000000000-00f067aa0ba902b7-01",  // zero trace
           "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",  // zero span
           "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x",
           "",
       }) {
    Context ctx = Extract(Context::Background(), Headers({{"traceparent", header}}));
    EXPECT_EQ(TraceID(ctx), "") << header;
  }
}

// The refused request id costs one drop but not the record, because owner and name are still good.
TEST_F(RecorderTest, ARefusedGivenValueIsWrittenEmptyAndCounted) {
  Fields f = Owner("user-1");
  f.request_id = "my-secret-request";
  Started s = rec_->Start(Context::Background(), "http.request", f);
  std::vector<Event> records = Records("user-1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fields.request_id, "");
  Coverage c = CoverageOf("user-1");
  EXPECT_EQ(c.dropped, 1);
  EXPECT_EQ(c.status, "partial");
}

TEST_F(RecorderTest, ABadEndReasonIsReplacedAndTheSecondEndDoesNothing) {
  Started s = rec_->Start(Context::Background(), "generation.execute", Owner("user-1"));
  // The space and capitals make this reason unusable. The two later calls stop at the `ended`
  // flag, so neither the success nor the valid reason changes the record, and the drop count stays
  // at 1.
  s.end("Bad Reason");
  s.end("");
  s.end("operation_failed");
  std::vector<Event> records = Records("user-1");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].phase, "end");
  EXPECT_EQ(records[1].fields.reason, "diagnostic_reason_rejected");
  EXPECT_EQ(records[1].status, "error");
  EXPECT_EQ(CoverageOf("user-1").dropped, 1);
}

TEST_F(RecorderTest, ARefusedNameStartsNothingAndCountsADrop) {
  // One name has a capital letter, the other is too long. Each refused Start adds one drop, hence
  // 2 in total, and the end function it returns must do nothing.
  for (std::string name : {std::string("Http.request"), std::string(97, 'a')}) {
    Started s = rec_->Start(Context::Background(), name, Owner("user-1"));
    EXPECT_EQ(TraceID(s.ctx), "");
    s.end("");
  }
  EXPECT_TRUE(Records("user-1").empty());
  EXPECT_EQ(CoverageOf("user-1").dropped, 2);
}

TEST_F(RecorderTest, AnotherOwnerInsideASpanBreaksTheTrace) {
  Started outer = rec_->Start(Context::Background(), "http.request", Owner("user-1"));
  // Refused and counted against user-1, the owner in the context. Nothing is written for user-2,
  // but the returned context is cleared of fields and span.
  Started inner = rec_->Start(outer.ctx, "generation.execute", Owner("user-2"));
  EXPECT_EQ(TraceID(inner.ctx), "");
  EXPECT_TRUE(Records("user-2").empty());
  EXPECT_EQ(CoverageOf("user-1").dropped, 1);

  // Starting again from the cleared context succeeds: user-2 gets a root span with a new trace id
  // and no parent.
  Started fresh = rec_->Start(inner.ctx, "generation.execute", Owner("user-2"));
  EXPECT_NE(TraceID(fresh.ctx), "");
  EXPECT_NE(TraceID(fresh.ctx), TraceID(outer.ctx));
  std::vector<Event> records = Records("user-2");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].parent_span_id, "");
}

TEST_F(RecorderTest, ChildSpansInheritTheOwnerAndTrace) {
  Fields f = Owner("user-1");
  f.task_id = "task-1";
  Started outer = rec_->Start(Context::Background(), "generation.execute", f);
  // Empty fields overlay nothing, so owner and task id come from the outer span's context.
  Started inner = rec_->Start(outer.ctx, "generation.download", Fields{});
  EXPECT_EQ(TraceID(inner.ctx), TraceID(outer.ctx));
  inner.end("");
  std::vector<Event> records = Records("user-1");
  // The order is outer start, inner start, inner end; the outer span is left open. Both inner
  // records must name the outer span as parent.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].fields.task_id, "task-1");
  EXPECT_EQ(records[1].parent_span_id, SpanID(outer.ctx));
  EXPECT_EQ(records[2].parent_span_id, SpanID(outer.ctx));
}

TEST_F(RecorderTest, APresetTraceIDStartsTheNextRootSpan) {
  const std::string id = "0af7651916cd43dd8448eb211c80319c";
  Started s =
      rec_->Start(WithTraceID(Context::Background(), id), "generation.execute", Owner("user-1"));
  EXPECT_EQ(TraceID(s.ctx), id);
  std::vector<Event> records = Records("user-1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].trace_id, id);
  EXPECT_EQ(records[0].parent_span_id, "");

  // Upper case, all zeros and wrong length each make WithTraceID return the context unchanged, so
  // Start draws a random id, which is still 32 characters long.
  for (std::string bad : {std::string("0AF7651916CD43DD8448EB211C80319C"), std::string(32, '0'),
                          std::string("trace-123")}) {
    Started other =
        rec_->Start(WithTraceID(Context::Background(), bad), "generation.execute", Owner("user-1"));
    EXPECT_NE(TraceID(other.ctx), bad);
    EXPECT_EQ(TraceID(other.ctx).size(), 32u);
  }
}

TEST_F(RecorderTest, EventsCarryTheCurrentSpan) {
  Started s = rec_->Start(Context::Background(), "assistant.request", Owner("user-1"));
  // No owner is set here; the event inherits user-1 from the span's context.
  Fields f;
  f.turn_id = "turn-1";
  f.reason = "turn_opened";
  rec_->Event(s.ctx, "assistant.turn", f);
  rec_->Event(Context::Background(), "assistant.turn", Fields{});  // no owner: nothing
  std::vector<Event> records = Records("user-1");
  // The span's start and the one accepted event; the span is not ended.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].phase, "event");
  EXPECT_EQ(records[1].trace_id, TraceID(s.ctx));
  EXPECT_EQ(records[1].span_id, SpanID(s.ctx));
  EXPECT_EQ(records[1].fields.reason, "turn_opened");
  EXPECT_EQ(records[1].duration_ms, 0);
}

TEST_F(RecorderTest, SnapshotsRefuseBadOwnersAndAbsentRecordersAnswerUnavailable) {
  // The space makes the owner invalid, so the query is refused with an error. With no recorder at
  // all the status is the same but no error is set.
  SnapshotResult bad = rec_->Snapshot("user 1", {}, {});
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->Text(), "invalid support trace owner");
  EXPECT_EQ(bad.snapshot.coverage.status, "unavailable");

  SnapshotResult none = TraceSnapshot(nullptr, "user-1", {}, {});
  EXPECT_FALSE(none.error.has_value());
  EXPECT_EQ(none.snapshot.coverage.status, "unavailable");
  Started s = StartSpan(nullptr, Context::Background(), "http.request", Owner("user-1"));
  // Callable even though no span was started.
  s.end("x");
  RecordEvent(nullptr, Context::Background(), "assistant.turn", Owner("user-1"));
  EXPECT_TRUE(CloseRecorder(nullptr, Context::Background()).has_value());
}

TEST_F(RecorderTest, AfterCloseNothingIsRecordedButSnapshotsStillAnswer) {
  Started open = rec_->Start(Context::Background(), "http.request", Owner("user-1"));
  ASSERT_TRUE(rec_->Close(Context::Background()).has_value());
  EXPECT_TRUE(rec_->Close(Context::Background()).has_value());
  // The span began before Close, but its end record is dropped by the closed check in Record. The
  // later Start and Event return early, leaving the first start record as the only one.
  open.end("");
  Started late = rec_->Start(Context::Background(), "http.request", Owner("user-1"));
  late.end("");
  rec_->Event(Context::Background(), "assistant.turn", Owner("user-1"));
  std::vector<Event> records = Records("user-1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].phase, "start");
}

}  // namespace
}  // namespace zolvex::supporttrace
