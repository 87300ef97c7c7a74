/*
 * Drives the two retry runners with scripted callbacks instead of a network and checks what they
 * return, how long they wait, how often they call and what progress they publish. Call() builds a
 * context that carries a recording delivery log, a recording stage port and a fake clock, while
 * the policy's sleep hook notes each wait and returns at once. A case is thus a row of failures
 * and the trace expected from it. The deadline test swaps in a hook that also advances the clock.
 */
#include "providers/generation/delivery/video_download_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/fake_clock.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_result.h"
#include "providers/generation/delivery/video_test_support.h"
#include "providers/generation/transport/http.h"
#include "system/outbound/transport.h"

namespace zolvex::generation {
namespace {

// Takes the status as given, so it also makes the final 400. The body holds no delivery code,
// which keeps even a 503 built here from reading as a pending delivery.
Error Status5xx(int status) {
  failure::HTTPError e;
  e.status_code = status;
  e.status = std::to_string(status);
  e.body = "{}";
  return failure::NewHTTPError(std::move(e));
}

class Stages final : public StagePort {
 public:
  Status SetStage(const Context&, std::string_view stage) const override {
    seen.push_back(std::string(stage));
    return Ok();
  }
  // Mutable because SetStage is const in the port and still has to record.
  mutable std::vector<std::string> seen;
};

class VideoDownloadRetryTest : public ::testing::Test {
 protected:
  VideoDownloadRetryTest() {
    policy_ = DefaultVideoPollPolicy();
    policy_.sleep = [this](const Context&, Duration d) {
      waits_.push_back(d);
      return Status();
    };
    runtime_.delivery = delivery_;
    runtime_.stages = stages_;
  }
  Context Call() {
    return WithProviderTransportEnv(WithRuntime(Context::Background(), runtime_),
                                    {.clock = &clock_});
  }

  testing::FakeClock clock_;
  std::shared_ptr<DeliveryLog> delivery_ = std::make_shared<DeliveryLog>();
  std::shared_ptr<Stages> stages_ = std::make_shared<Stages>();
  CallRuntime runtime_;
  VideoPollPolicy policy_;
  std::vector<Duration> waits_;
};

TEST_F(VideoDownloadRetryTest, WaitsCountsAndFreshConnections) {
  // A dropped connection, a pending delivery with Retry-After, a 500, then
  // the body: two counted failures, and every attempt after the drop asks
  // for a fresh connection.
  failure::HTTPError pending;
  pending.status_code = 503;
  pending.body = R"({"error":{"code":"video_delivery_pending"}})";
  pending.retry_after = std::chrono::seconds(120);
  const std::vector<Error> script = {
      Error::WithIdentity(Error::New("cut"), outbound::kErrUnexpectedEOF),
      failure::NewHTTPError(pending), Status5xx(500)};
  std::vector<bool> fresh;
  std::vector<std::string> partials;
  size_t call = 0;
  auto out = RunVideoDownload(
      Call(), "vid_1",
      [&](const Context& ctx) -> zolvex::Result<BinaryReply> {
        fresh.push_back(outbound::RequiresFreshConnection(ctx));
        partials.push_back(VideoDownloadPartialPath(ctx));
        if (call < script.size()) return Fail(script[call++]);
        return BinaryReply{"bytes", "video/mp4"};
      },
      policy_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->body, "bytes");
  EXPECT_EQ(fresh, (std::vector<bool>{false, true, true, true}));
  // The pending answer's Retry-After of 120 s exceeds the 30 s interval and replaces it; the other
  // two failures carry none and wait the interval.
  EXPECT_EQ(waits_, (std::vector<Duration>{std::chrono::seconds(30), std::chrono::seconds(120),
                                           std::chrono::seconds(30)}));
  // One partial for all attempts, gone afterwards.
  for (const std::string& p : partials) EXPECT_EQ(p, partials.front());
  EXPECT_FALSE(PathExists(partials.front()));
  EXPECT_EQ(stages_->seen, std::vector<std::string>{"正在取回生成结果"});

  std::vector<std::string> states;
  std::vector<int> attempts;
  for (const DeliveryProgress& p : delivery_->samples()) {
    states.push_back(p.state);
    attempts.push_back(p.attempt);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"downloading", "retrying", "downloading", "waiting",
                                              "downloading", "retrying", "downloading"}));
  // A waiting or retrying sample carries the number of the attempt to come, and the pending
  // delivery raises it too. It does not use up the budget of three, though: otherwise the 500
  // would be the third counted failure and there would be no fourth call.
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 2, 3, 3, 4, 4}));
  EXPECT_EQ(delivery_->clears(), 1);
}

TEST_F(VideoDownloadRetryTest, FinalFailuresEndAtOnceAndContextEndsStayPlain) {
  struct Case {
    const char* name;
    Error failure;
    int want_calls;
  };
  // A 400 may not be tried again and ends after one call; a 502 may, and uses up the default
  // budget of three.
  const Case cases[] = {
      {"a final status", Status5xx(400), 1},
      {"three server errors", Status5xx(502), 3},
  };
  for (const Case& c : cases) {
    int calls = 0;
    auto out = RunVideoDownload(
        Call(), "vid_1",
        [&](const Context&) -> zolvex::Result<BinaryReply> {
          ++calls;
          return Fail(c.failure);
        },
        policy_);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(calls, c.want_calls) << c.name;
    const failure::VideoDownloadError* e = out.error().As<failure::VideoDownloadError>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->task_id, "vid_1");
    // Wrapping keeps the provider's error in the chain beside the task's.
    EXPECT_NE(out.error().As<failure::HTTPError>(), nullptr) << c.name;
  }

  Context caller = Call().WithCancel();
  auto canceled = RunVideoDownloadFile(
      caller, "vid_1",
      [&](const Context&) -> zolvex::Result<VideoFile> {
        // The caller ends while the attempt itself reports a retryable 500. The cancellation has
        // to win and must not be dressed as a download failure of the task.
        caller.Cancel();
        return Fail(Status5xx(500));
      },
      policy_);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(kErrCanceled)) << canceled.error().Text();
  EXPECT_EQ(canceled.error().As<failure::VideoDownloadError>(), nullptr);
}

TEST_F(VideoDownloadRetryTest, PendingDeliveryGivesUpAfterAnHourOnTheProviderClock) {
  // Calls fall at 0, 25 and 50 minutes; the third wait brings the clock to 75, past the one-hour
  // limit, so there is no fourth call.
  policy_.interval = std::chrono::minutes(25);
  policy_.sleep = [this](const Context&, Duration d) {
    waits_.push_back(d);
    clock_.Advance(d);
    return Status();
  };
  failure::HTTPError pending;
  pending.status_code = 503;
  pending.body = R"({"error":{"code":"video_delivery_pending"}})";
  int calls = 0;
  auto out = RunVideoDownload(
      Call(), "vid_1",
      [&](const Context&) -> zolvex::Result<BinaryReply> {
        ++calls;
        return Fail(failure::NewHTTPError(pending));
      },
      policy_);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(kErrDeadlineExceeded)) << out.error().Text();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(waits_.size(), 3u);
}

}  // namespace
}  // namespace zolvex::generation
