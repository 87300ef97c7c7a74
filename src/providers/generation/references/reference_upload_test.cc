/*
 * Checks what a reference upload carries through its Context: the meta that names the current
 * step, the error built from that meta, and the reporter that sends byte counts to a progress
 * port. The meta helpers derive new contexts and leave the parent as it was, so a test can branch
 * several steps from one base. In the progress tests a recording port sits in the call runtime, a
 * fake clock supplies the times, and the recorded list is compared report by report.
 */
#include "providers/generation/references/reference_upload.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/testing/fake_clock.h"

namespace zolvex::generation {
namespace {

using namespace std::chrono_literals;

// Records reports in arrival order. The port's method is const, so the list and its mutex are
// mutable; the lock is needed because the observer test reports from four threads. Seen returns a
// copy, so a list taken earlier does not grow with later reports.
class CollectingProgress final : public ReferenceProgressPort {
 public:
  void ReportReference(const ReferenceProgress& p) const override {
    std::lock_guard l(mu);
    seen.push_back(p);
  }
  // Clears leave no trace, so the sizes asserted below count reports alone.
  void ClearReference() const override {}
  std::vector<ReferenceProgress> Seen() const {
    std::lock_guard l(mu);
    return seen;
  }
  mutable std::mutex mu;
  mutable std::vector<ReferenceProgress> seen;
};

// Whole milliseconds since the clock's epoch, the form in which started_at and updated_at are
// compared.
int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Stage and attempt stay at their defaults; tests that need them add them through the context
// helpers.
failure::ReferenceUploadMeta Meta(std::string kind, int index) {
  failure::ReferenceUploadMeta meta;
  meta.kind = std::move(kind);
  meta.index = index;
  return meta;
}

// The port may be null, as in the first test. The request kind "video" is the starting value that
// a stage later replaces in the derived context.
Context TaskContext(std::shared_ptr<CollectingProgress> port) {
  CallRuntime rt;
  rt.reference_progress = std::move(port);
  rt.call.request_kind = "video";
  return WithRuntime(Context::Background(), rt);
}

TEST(ReferenceUploadMetaTest, StageAndAttemptChangeOnlyTheirMember) {
  // Without any meta the label falls back to the generic words for reference material.
  EXPECT_EQ(ReferenceUploadMetaFromContext(Context::Background()).Label(), "参考素材");

  Context ctx = TaskContext(nullptr);
  ctx = WithReferenceUploadMeta(ctx, Meta("video", 2));
  Context put = ReferenceUploadAttempt(ReferenceUploadStage(ctx, "put"), 3);
  failure::ReferenceUploadMeta meta = ReferenceUploadMetaFromContext(put);
  EXPECT_EQ(meta.kind, "video");
  EXPECT_EQ(meta.index, 2);
  // The label shows the index as stored, so index 2 reads as 2 and nothing is added to it.
  EXPECT_EQ(meta.Label(), "参考视频 2 上传文件（第 3 次）");
  // The stage name also becomes the call's request kind, with "reference_" in front.
  EXPECT_EQ(CallMetaFromContext(put).first.request_kind, "reference_put");

  // The parent keeps its own meta and request kind.
  EXPECT_EQ(ReferenceUploadMetaFromContext(ctx).stage, "");
  EXPECT_EQ(CallMetaFromContext(ctx).first.request_kind, "video");

  // A new stage keeps the attempt; without a runtime no call meta appears.
  Context bare = ReferenceUploadStage(
      ReferenceUploadAttempt(WithReferenceUploadMeta(Context::Background(), Meta("image", 0)), 1),
      "complete");
  // Index 0 leaves the number out of the label. The attempt was set before the stage here, the
  // reverse of the order above, and still shows.
  EXPECT_EQ(ReferenceUploadMetaFromContext(bare).Label(), "参考图 确认上传（第 1 次）");
  EXPECT_FALSE(CallMetaFromContext(bare).second);
}

TEST(ReferenceUploadErrorTest, TakesTheReplyFacts) {
  // An empty code or request_id means the error must leave that field empty. The detail is matched
  // by substring, so it may hold more text than the case names.
  struct Case {
    const char* name;
    failure::HTTPError http;
    int status;
    std::string code;
    std::string request_id;
    std::string detail_part;
  };
  const std::vector<Case> cases = {
      {"provider body",
       {.request_id = "",
        .status_code = 400,
        .status = "400 Bad Request",
        .body =
            R"({"error":{"code":"InvalidFile","message":"file too large","request_id":"req-body-123"}})"},
       400,
       "InvalidFile",
       "req-body-123",
       "file too large"},
      {"header id wins over the body's",
       {.request_id = "req-head-456",
        .status_code = 500,
        .status = "500 Internal Server Error",
        .body = R"({"error":{"message":"oops","request_id":"req-body-123"}})"},
       500,
       "",
       "req-head-456",
       "oops"},
      {"no body gives the reason phrase",
       {.request_id = "", .status_code = 404, .status = "404 Not Found", .body = ""},
       404,
       "",
       "",
       "Not Found"},
  };
  // Kind "image", index 1 and stage "create" fix the message prefix that all the cases share.
  const Context ctx = ReferenceUploadStage(
      WithReferenceUploadMeta(Context::Background(), Meta("image", 1)), "create");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ReferenceUploadError(ctx, failure::NewHTTPError(c.http));
    const auto* e = err.As<failure::ReferenceUploadError>();
    // Stops the test here, since the lines below dereference the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->http_status, c.status);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->request_id, c.request_id);
    EXPECT_NE(e->detail.find(c.detail_part), std::string::npos) << e->detail;
    EXPECT_TRUE(err.Text().starts_with("参考图 1 申请上传失败：")) << err.Text();
    // The reply stays reachable as the cause.
    EXPECT_NE(err.As<failure::HTTPError>(), nullptr);
  }
}

TEST(ReferenceUploadErrorTest, InnermostStepWinsAndOnlyPutIsUnavailable) {
  const Context base = WithReferenceUploadMeta(Context::Background(), Meta("video", 1));
  const Error network = Error::New("connection reset by peer");

  // The same network error goes through two stages, so the stage alone decides whether the
  // unavailable sentinel matches.
  Error created = ReferenceUploadError(ReferenceUploadStage(base, "create"), network);
  EXPECT_FALSE(created.Is(failure::kErrZolvexSeedanceUploadUnavailable));

  Error put = ReferenceUploadError(ReferenceUploadStage(base, "put"), network);
  EXPECT_TRUE(put.Is(failure::kErrZolvexSeedanceUploadUnavailable));
  EXPECT_NE(put.Text().find("connection reset by peer"), std::string::npos);

  // Wrapped again under another step: still the first step's error.
  Error outer = ReferenceUploadError(ReferenceUploadStage(base, "complete"), put);
  // Identity is compared, not text: wrapping a step's error again must return that very error, or
  // "complete" would hide the step that failed.
  EXPECT_TRUE(outer.SameAs(put));
  EXPECT_EQ(outer.As<failure::ReferenceUploadError>()->meta.stage, "put");
  // Here the step's error sits one level down, behind an unrelated message, and must still be
  // found.
  Error wrapped = Error::WithIdentity(Error::New("提交失败"), put);
  EXPECT_EQ(ReferenceUploadError(ReferenceUploadStage(base, "abort"), wrapped)
                .As<failure::ReferenceUploadError>()
                ->meta.stage,
            "put");

  // A bracketed internal tag is no detail for the user.
  Error tagged = ReferenceUploadError(base, Error::New("[internal] step 3"));
  EXPECT_EQ(tagged.As<failure::ReferenceUploadError>()->detail, "");
}

TEST(ReferenceUploadErrorTest, IncompleteSentinelIsOneValue) {
  EXPECT_EQ(failure::kErrZolvexSeedanceUploadIncomplete.Text(), "参考素材未能确认，请重新提交");
  Error wrapped = Error::WithIdentity(Error::New("x"), failure::kErrZolvexSeedanceUploadIncomplete);
  EXPECT_TRUE(wrapped.Is(failure::kErrZolvexSeedanceUploadIncomplete));
  EXPECT_FALSE(wrapped.Is(failure::kErrZolvexSeedanceUploadUnavailable));
}

TEST(ReferenceProgressTest, ReporterSamplesClampAndRate) {
  testing::FakeClock clock;
  auto port = std::make_shared<CollectingProgress>();
  const TimePoint start = clock.Now();
  // Starting the reporter sends a "preparing" report with 0 bytes by itself, which is why three
  // calls to report below leave four entries.
  auto [ctx, reporter] = BeginReferenceProgress(TaskContext(port), "参考视频 1", 1000, clock);
  ASSERT_NE(ReferenceReporterFromContext(ctx), nullptr);
  EXPECT_EQ(ReferenceReporterFromContext(ctx).get(), reporter.get());

  clock.Advance(1s);
  reporter->report("transferring", 400);
  clock.Advance(1s);
  reporter->report("transferring", 800);
  clock.Advance(1s);
  // 5000 of 1000 is clamped, so the last entry shows 1000 bytes sent.
  reporter->report("processing", 5000);  // more than the total

  auto seen = port->Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].state, "preparing");
  EXPECT_EQ(seen[0].sent_bytes, 0);
  EXPECT_EQ(seen[0].total_bytes, 1000);
  EXPECT_EQ(seen[0].started_at, Millis(start));
  EXPECT_EQ(seen[0].label, "参考视频 1");
  EXPECT_EQ(seen[2].sent_bytes, 800);
  // Only the sign is checked, which leaves the averaging of the rate open.
  EXPECT_GT(seen[2].bytes_per_second, 0);
  EXPECT_EQ(seen[2].updated_at, Millis(start + 2s));
  EXPECT_EQ(seen[3].state, "processing");
  EXPECT_EQ(seen[3].sent_bytes, 1000);
  for (const auto& p : seen) EXPECT_EQ(p.started_at, Millis(start));

  // A count below the last one restarts the rate.
  clock.Advance(1s);
  reporter->report("transferring", 100);
  EXPECT_EQ(port->Seen().back().sent_bytes, 100);
  EXPECT_EQ(port->Seen().back().bytes_per_second, 0);
  // So does a resume, which always shows "transferring".
  clock.Advance(1s);
  // Going from 100 to 600 in one second gives a rate above zero first, so the zero after ResumeAt
  // proves a reset and not a leftover.
  reporter->report("transferring", 600);
  ASSERT_GT(port->Seen().back().bytes_per_second, 0);
  clock.Advance(1s);
  reporter->ResumeAt(700);
  EXPECT_EQ(port->Seen().back().state, "transferring");
  EXPECT_EQ(port->Seen().back().bytes_per_second, 0);
}

TEST(ReferenceProgressTest, DroppedWithoutPortOrAfterTheTaskEnds) {
  testing::FakeClock clock;
  // A background context holds no runtime and so no port, yet a usable reporter must come back.
  auto [bare_ctx, bare] = BeginReferenceProgress(Context::Background(), "参考图片 1", 10, clock);
  bare->report("transferring", 5);  // nowhere to go; must not fail

  auto port = std::make_shared<CollectingProgress>();
  // The reporter's context derives from this cancellable one, so cancelling the task later must
  // silence the reporter too.
  Context task = TaskContext(port).WithCancel();
  auto [ctx, reporter] = BeginReferenceProgress(task, "参考图片 1", 10, clock);
  reporter->report("transferring", 5);
  task.Cancel();
  reporter->report("transferring", 8);
  reporter->ResumeAt(9);
  auto seen = port->Seen();
  // The "preparing" report and the one with 5 bytes; the counts 8 and 9 came after the cancel and
  // are dropped.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back().sent_bytes, 5);
}

// Of four reads, three are reported: 100 bytes at once, 300 after the clock moves, and 1000 at the
// end. The count of 200 falls inside the throttle interval and is skipped, but its bytes are
// included in the next report.
TEST(ReferenceProgressTest, CountingReaderThrottlesAndEndsWithProcessing) {
  testing::FakeClock clock;
  auto port = std::make_shared<CollectingProgress>();
  const std::string body(1000, 'b');
  auto [ctx, reporter] = BeginReferenceProgress(TaskContext(port), "参考音频 1", 1000, clock);
  platform::StringPayloadReader inner(body);
  auto reader = ReferenceUploadReader(ctx, inner);
  char buf[100];
  ASSERT_EQ(reader->Read(buf, sizeof buf).value_or(0), 100u);  // first read: 300 ms since epoch
  ASSERT_EQ(reader->Read(buf, sizeof buf).value_or(0), 100u);  // throttled
  clock.Advance(300ms);
  ASSERT_EQ(reader->Read(buf, sizeof buf).value_or(0), 100u);
  std::string rest(700, '\0');
  // The clock has not moved since the previous report, so this one gets through because 300 + 700
  // reaches the total, not because time passed.
  ASSERT_EQ(reader->Read(rest.data(), rest.size()).value_or(0), 700u);  // the last byte
  auto seen = port->Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].sent_bytes, 100);
  EXPECT_EQ(seen[2].state, "transferring");
  EXPECT_EQ(seen[2].sent_bytes, 300);
  EXPECT_EQ(seen[3].state, "processing");
  EXPECT_EQ(seen[3].sent_bytes, 1000);

  // Without a reporter the reads pass straight through.
  platform::StringPayloadReader plain(body);
  auto passthrough = ReferenceUploadReader(Context::Background(), plain);
  EXPECT_EQ(passthrough->Read(buf, sizeof buf).value_or(0), 100u);
  // The port still has its four entries, so the plain reader reported nothing to it.
  EXPECT_EQ(port->Seen().size(), 4u);
}

TEST(ReferenceProgressTest, ObserverStartsOnceAndMapsResuming) {
  testing::FakeClock clock;
  auto port = std::make_shared<CollectingProgress>();
  auto observe = ReferenceUploadObserver(TaskContext(port), "参考视频 2", clock);
  EXPECT_TRUE(port->Seen().empty());  // nothing before the first call

  std::vector<std::thread> workers;
  // Four threads race to make the first call. Each passes the total 400, so the expected total
  // does not depend on which one wins.
  for (int i = 1; i <= 4; ++i) {
    workers.emplace_back([&observe, i] { observe(i * 100, 400, "transferring"); });
  }
  for (auto& w : workers) w.join();
  clock.Advance(1s);
  // The differing total 999 must be ignored, because the first call has already fixed it at 400.
  observe(200, 999, "resuming");

  auto seen = port->Seen();
  // One "preparing", four worker reports and the resume. The order of the worker reports is not
  // fixed, so only the ends of the list are checked exactly.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].state, "preparing");
  EXPECT_EQ(seen[0].total_bytes, 400);  // the first call's total
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i].state, "preparing");
  EXPECT_EQ(seen.back().state, "transferring");
  EXPECT_EQ(seen.back().sent_bytes, 200);
  EXPECT_EQ(seen.back().total_bytes, 400);
  EXPECT_EQ(seen.back().bytes_per_second, 0);
}

}  // namespace
}  // namespace zolvex::generation
