/*
 * Tests how a call's runtime, meaning its ports, endpoints and call metadata, travels inside a
 * Context. Each writer takes a context and returns a new one, and the readers then show what the
 * new context carries. The tests separate three kinds of change: replacing the metadata whole,
 * merging part of it, and stripping it down for calls that are not accounted. Several tests read
 * the first context again after a write, because a context already handed out must keep its old
 * values.
 */
#include "providers/generation/runtime.h"

#include <gtest/gtest.h>

#include <tuple>

namespace zolvex::generation {
namespace {

class NoLimits final : public LimitsPort {
 public:
  Result<ChannelSlot> AcquireChannelSlot(const Context&, std::string_view, std::string_view,
                                         std::chrono::nanoseconds) const override {
    return ChannelSlot{};
  }
  Result<bool> CircuitOpen(const Context&, std::string_view) const override { return false; }
  Result<int64_t> GeneratedFileBytes(const Context&) const override { return 1; }
  Status RecordChannelResult(const Context&, std::string_view, bool) const override { return Ok(); }
  Result<int64_t> ResourceUploadBytes(const Context&) const override { return 1; }
};

// Sets every member the comparison in the limit test reads, each to a value other than its empty
// default, so that a member lost in a copy shows up as a difference.
CallMeta FullCall() {
  return CallMeta{.user_id = "u1",
                  .task_id = "t1",
                  .project_id = "p1",
                  .task_type = "zadavu_video",
                  .trace_id = "tr",
                  .request_id = "rq",
                  .capability = "video",
                  .operation = "op",
                  .channel_id = "ch",
                  .model = "m",
                  .video_seconds = 5,
                  .request_kind = "create",
                  .provider_request_id = "job-1",
                  .concurrency_limit = 4};
}

TEST(RuntimeContextTest, AbsentRuntimeIsPortlessAndNotFound) {
  Context ctx = Context::Background();
  // With no runtime stored, the reader still returns a default runtime beside the false flag, so
  // callers may read the members without checking the flag first.
  auto [r, found] = RuntimeFromContext(ctx);
  EXPECT_FALSE(found);
  EXPECT_FALSE(r.limits || r.receipts || r.config || r.images);
  EXPECT_TRUE(r.call.user_id.empty());
  EXPECT_FALSE(CallMetaFromContext(ctx).second);
  EXPECT_EQ(ResumedProviderRequestID(ctx), "");
}

TEST(RuntimeContextTest, EnrichTakesOnlyTheIdentityMembersTrimmed) {
  Context ctx = WithCallMeta(Context::Background(), FullCall());
  CallMeta update;
  // Blank after trimming counts as not given: the stored "t1" must survive, while "  p2 " below
  // arrives as "p2".
  update.task_id = "   ";
  update.project_id = "  p2 ";
  update.task_type = "zadavu_image";
  update.trace_id = "tr2";
  // This member, like the trace, the model and the limit, is set here only to prove that the merge
  // ignores it: "ch" stays, not "other".
  update.channel_id = "other";
  update.model = "m2";
  update.request_kind = " poll ";
  update.concurrency_limit = 9;
  Context enriched = EnrichCallMeta(ctx, update);
  CallMeta got = CallMetaFromContext(enriched).first;
  EXPECT_EQ(got.user_id, "u1");
  EXPECT_EQ(got.task_id, "t1");
  EXPECT_EQ(got.project_id, "p2");
  EXPECT_EQ(got.task_type, "zadavu_image");
  EXPECT_EQ(got.request_kind, "poll");
  EXPECT_EQ(got.trace_id, "tr");
  EXPECT_EQ(got.channel_id, "ch");
  EXPECT_EQ(got.model, "m");
  EXPECT_EQ(got.concurrency_limit, 4);
  // The earlier context is never changed.
  EXPECT_EQ(CallMetaFromContext(ctx).first.project_id, "p1");

  // The same update through WithCallMeta replaces the metadata whole, so the user the update
  // leaves empty is lost instead of kept.
  CallMeta replaced = CallMetaFromContext(WithCallMeta(ctx, update)).first;
  EXPECT_EQ(replaced.channel_id, "other");
  EXPECT_EQ(replaced.concurrency_limit, 9);
  EXPECT_EQ(replaced.user_id, "");
}

TEST(RuntimeContextTest, WritersThatNeverCreateARuntime) {
  Context bare = Context::Background();
  // On a context without a runtime these two writers add nothing, and the found flag stays false.
  EXPECT_FALSE(CallMetaFromContext(WithRequestKind(bare, "poll")).second);
  EXPECT_FALSE(CallMetaFromContext(WithoutCallAccounting(bare)).second);
  // Unlike the two writers above, this one and EnrichCallMeta do store metadata on a bare context,
  // even when the update is empty.
  EXPECT_TRUE(CallMetaFromContext(WithTaskExecutionID(bare, " t9 ")).second);
  EXPECT_EQ(TaskExecutionID(WithTaskExecutionID(bare, " t9 ")), "t9");
  EXPECT_TRUE(CallMetaFromContext(EnrichCallMeta(bare, CallMeta{})).second);

  Context with = WithCallMeta(bare, FullCall());
  // The request kind is stored as given, leading space included, whereas EnrichCallMeta trims it.
  EXPECT_EQ(CallMetaFromContext(WithRequestKind(with, " download")).first.request_kind,
            " download");
}

TEST(RuntimeContextTest, WithoutCallAccountingKeepsOnlyTheTaskIdentity) {
  CallRuntime r;
  r.limits = std::make_shared<NoLimits>();
  r.call = FullCall();
  Context ctx = WithRuntime(Context::Background(), r);
  // Dropping the ports and the request's own members, such as the provider request id and the
  // limit, leaves the user and task ids for the code further down.
  Context quiet = WithoutCallAccounting(ctx);
  auto [got, found] = RuntimeFromContext(quiet);
  ASSERT_TRUE(found);
  EXPECT_FALSE(got.limits);
  EXPECT_FALSE(got.receipts);
  EXPECT_EQ(got.call.user_id, "u1");
  EXPECT_EQ(got.call.task_id, "t1");
  EXPECT_EQ(got.call.request_kind, "");
  EXPECT_EQ(got.call.provider_request_id, "");
  EXPECT_EQ(got.call.concurrency_limit, 0);
  EXPECT_TRUE(RuntimeFromContext(ctx).first.limits) << "the original keeps its ports";
}

TEST(RuntimeContextTest, LimitedRuntimeChangesOnlyTheLimitOfItsCopy) {
  CallRuntime r;
  r.limits = std::make_shared<NoLimits>();
  r.call = FullCall();
  r.endpoints.zolvex_video_base_url = "https://video.example";
  Context ctx = WithRuntime(Context::Background(), r);
  // The value 4 equals the stored limit, and even then a new runtime object is expected; 0 must be
  // stored as 0 and not read as "no change".
  for (int64_t limit : {int64_t{0}, int64_t{1}, int64_t{4}, int64_t{999}}) {
    SCOPED_TRACE(limit);
    Context limited = WithRuntimeLimit(ctx, *StoredRuntime(ctx), limit);
    const CallRuntime* got = StoredRuntime(limited);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got, StoredRuntime(ctx));
    EXPECT_EQ(got->call.concurrency_limit, limit);
    // The copy shares the port by pointer; the port object itself is not cloned.
    EXPECT_EQ(got->limits, r.limits);
    EXPECT_EQ(got->endpoints.zolvex_video_base_url, "https://video.example");
    CallMeta want = FullCall();
    want.concurrency_limit = limit;
    // Ties references to the fourteen members, so one comparison covers them all. The parameter is
    // a reference, so the tuple points into the caller's object and not into a local copy.
    auto fields = [](const CallMeta& c) {
      return std::tie(c.user_id, c.task_id, c.project_id, c.task_type, c.trace_id, c.request_id,
                      c.capability, c.operation, c.channel_id, c.model, c.video_seconds,
                      c.request_kind, c.provider_request_id, c.concurrency_limit);
    };
    EXPECT_TRUE(fields(got->call) == fields(want));
    EXPECT_EQ(StoredRuntime(ctx)->call.concurrency_limit, 4) << "the original is never changed";
  }
}

TEST(RuntimeContextTest, ResumedProviderRequestIDIsTrimmed) {
  CallMeta call;
  // A blank id reads as "", the same answer a context without metadata gives, so callers need a
  // single test for "nothing to resume".
  call.provider_request_id = "   ";
  EXPECT_EQ(ResumedProviderRequestID(WithCallMeta(Context::Background(), call)), "");
  call.provider_request_id = " job-7 ";
  EXPECT_EQ(ResumedProviderRequestID(WithCallMeta(Context::Background(), call)), "job-7");
}

}  // namespace
}  // namespace zolvex::generation
