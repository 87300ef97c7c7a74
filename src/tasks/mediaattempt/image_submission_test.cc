/*
 * Exercises freezing, sending and resuming image submissions against a fake provider, a fake clock
 * and a real table of rows. Most cases freeze a request for attempt A1 of task T1, send it, then
 * compare what the provider received with what the row now says. Sends that must wait run on a
 * second thread, while the test moves the clock forward by exact steps. Some cases edit rows or
 * channel settings directly to stage an earlier run, a lost lease or a rotated key. Creates() is
 * the usual proof that a refused send really sent nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/generation/route_failure.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/tasks/image_submission_store.h"
#include "tasks/mediaattempt/media_attempt_test_support.h"

namespace zolvex::mediaattempt {
namespace {

using std::chrono::seconds;
using testing::FakeRequest;
using testing::FakeResponse;

class ImageSubmissionTest : public MediaAttemptTest {
 protected:
  // Sends the frozen row on a thread of its own, as a task run does.
  std::future<zolvex::Result<generation::BinaryReply>> SendAsync(model::ImageSubmission row) {
    // The row is captured by value, because the thread may still be using it after this function's
    // parameter is gone.
    return std::async(std::launch::async, [this, row] {
      return service_->SendImageSubmission(CallContext(), row, Task());
    });
  }
  // The send sleeps on the fake clock for exactly `wait`: a moment short
  // of it nothing more is dispatched.
  void ExpectBackoff(Duration wait, size_t creates_before) {
    // The clock may move only once the send is asleep. Advancing earlier would start the wait at a
    // later time, and the step below would then fall short. A failed ASSERT here leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(wait - std::chrono::milliseconds(1));
    // A short real pause gives a send that woke too early the time to show itself in the two
    // checks that follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clock_.Sleepers(), 1);
    EXPECT_EQ(Creates(), creates_before);
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(provider_.WaitForRequests(creates_before + 1));
  }
};

TEST_F(ImageSubmissionTest, TheProviderSeesTheAttemptKeyAndNoOtherSpelling) {
  provider_.Handle("/v1/images/generations",
                   [](const FakeRequest&) { return FakeResponse::Text(200, ImageReply()); });
  outbound::HttpRequest request = ImageRequest();
  // Plants the second spelling, so that its absence at the provider proves freezing removed it.
  request.headers.Set("X-Idempotency-Key", "caller-key");
  auto row = Freeze(request);
  ASSERT_TRUE(row) << row.error().Text();
  // The frozen request rests sealed: neither its credential nor its body
  // can be read from the row.
  EXPECT_TRUE(row->request_cipher.starts_with(localcrypto::kSealedBytesPrefix));
  EXPECT_EQ(row->request_cipher.find("sk-test"), std::string::npos);
  EXPECT_EQ(row->send_count, 0);

  auto reply = service_->SendImageSubmission(CallContext(), *row, Task());
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_EQ(Creates(), 1u);
  const FakeRequest seen = provider_.Requests().back();
  EXPECT_EQ(seen.Header("Idempotency-Key"), SubmissionKey("T1", "A1"));
  EXPECT_FALSE(seen.HasHeader("X-Idempotency-Key"));
  EXPECT_EQ(seen.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen.body, R"({"prompt":"a red fox"})");
  // Read back from the store, since the send works on its own copy of the counters and leaves the
  // caller's row untouched.
  model::ImageSubmission stored = Stored();
  EXPECT_TRUE(stored.response_accepted);
  EXPECT_EQ(stored.send_count, 1);

  // The same attempt prepared again keeps the first request's bytes.
  auto again = Freeze(ImageRequest(R"({"prompt":"something else"})"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->request_cipher, row->request_cipher);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM image_submissions"), 1);
}

TEST_F(ImageSubmissionTest, ABodyOverSixtyFourMebibytesIsNeverSent) {
  provider_.Handle("/v1/images/generations",
                   [](const FakeRequest&) { return FakeResponse::Text(200, ImageReply()); });
  struct Case {
    size_t bytes;
    bool sent;
  };
  // The oversized body must come first. Once a row exists for the attempt, preparing returns that
  // row without measuring the new body, and the size check would not be reached. The limit is 64 ×
  // 1024 × 1024 = 67,108,864 bytes, and exactly that many still pass.
  for (Case c : {Case{67'108'865, false}, Case{67'108'864, true}}) {
    SCOPED_TRACE(c.bytes);
    auto row = Freeze(ImageRequest(std::string(c.bytes, 'x')));
    if (!c.sent) {
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error().Text(), "图片请求超过 64 MiB，暂未提交");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM image_submissions"), 0);
      // The task is told in these words that nothing was sent, even
      // through the preparation error the image road wraps it in.
      failure::Failure f =
          failure::ClassifyTaskFailure(failure::NewImagePreparationError(row.error()));
      EXPECT_EQ(f.category, "request_not_sent");
      EXPECT_FALSE(f.uncertain);
      EXPECT_NE(f.UserMessage().find("图片请求超过 64 MiB，暂未提交"), std::string::npos)
          << f.UserMessage();
      continue;
    }
    ASSERT_TRUE(row) << row.error().Text();
    auto reply = service_->SendImageSubmission(CallContext(), *row, Task());
    ASSERT_TRUE(reply) << reply.error().Text();
  }
  // One create across both cases: the body of exactly the limit went out and the one a byte longer
  // did not.
  ASSERT_EQ(Creates(), 1u);
  EXPECT_EQ(provider_.Requests().back().body.size(), 67'108'864u);
}

TEST_F(ImageSubmissionTest, UnavailableAnswersAreResentWithTheSameBytesAfterGrowingWaits) {
  // Six 503s (the fifth asks for 45 s), then the image.
  std::atomic<int> answered = 0;
  provider_.Handle("/v1/images/generations", [&](const FakeRequest&) {
    const int n = ++answered;
    if (n > 6) return FakeResponse::Text(200, ImageReply());
    FakeResponse r = FakeResponse::Text(503, R"({"error":{"message":"busy"}})");
    // The fifth wait would be 32 s by doubling, so 45 s can only come from this header.
    if (n == 5) r.headers = {{"Retry-After", "45"}};
    return r;
  });
  auto row = Freeze(ImageRequest());
  ASSERT_TRUE(row) << row.error().Text();
  // Sent from another thread because the call blocks on the fake clock between dispatches, and
  // this thread has to advance it.
  auto sent = SendAsync(*row);
  ASSERT_TRUE(provider_.WaitForRequests(1));
  // After dispatch n the wait is 2^n s up to 32 s, or a longer Retry-After.
  const Duration waits[] = {seconds(2),  seconds(4),  seconds(8),
                            seconds(16), seconds(45), seconds(32)};
  // Wait i follows dispatch i + 1, so that many creates must be on record before the clock moves.
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    ExpectBackoff(waits[i], i + 1);
  }
  auto reply = sent.get();
  ASSERT_TRUE(reply) << reply.error().Text();
  const auto requests = provider_.Requests();
  ASSERT_EQ(requests.size(), 7u);
  for (const FakeRequest& r : requests) {
    EXPECT_EQ(r.body, requests.front().body);
    EXPECT_EQ(r.Header("Idempotency-Key"), SubmissionKey("T1", "A1"));
  }
  // Six refused dispatches and the one that succeeded: each is counted, whatever its answer.
  EXPECT_EQ(Stored().send_count, 7);
  EXPECT_TRUE(Stored().response_accepted);
}

TEST_F(ImageSubmissionTest, LostRepliesAreResentUnderTheSameKey) {
  // A connection dropped after the request, then a reply cut in the middle.
  std::atomic<int> answered = 0;
  provider_.Handle("/v1/images/generations", [&](const FakeRequest&) {
    const int n = ++answered;
    FakeResponse r = FakeResponse::Text(200, ImageReply());
    // Neither failure delivers a complete reply, so the submission stays unaccepted and the waits
    // follow the plain doubling: 2 s, then 4 s.
    if (n == 1) r.drop = true;
    if (n == 2) r.cut_after = 10;
    return r;
  });
  auto row = Freeze(ImageRequest());
  ASSERT_TRUE(row) << row.error().Text();
  auto sent = SendAsync(*row);
  ASSERT_TRUE(provider_.WaitForRequests(1));
  ExpectBackoff(seconds(2), 1);
  ExpectBackoff(seconds(4), 2);
  auto reply = sent.get();
  ASSERT_TRUE(reply) << reply.error().Text();
  for (const FakeRequest& r : provider_.Requests()) {
    EXPECT_EQ(r.Header("Idempotency-Key"), SubmissionKey("T1", "A1"));
  }
}

TEST_F(ImageSubmissionTest, AThrottledAnswerIsADefiniteOutcomeAndNotResent) {
  provider_.Handle("/v1/images/generations", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(
        429, R"({"error":{"message":"Rate limit reached","type":"rate_limit_exceeded"}})");
    r.headers = {{"Retry-After", "30"}};
    return r;
  });
  auto row = Freeze(ImageRequest());
  ASSERT_TRUE(row) << row.error().Text();
  // Called on the test's own thread: a resend would wait on the fake clock, which nothing advances
  // here.
  auto reply = service_->SendImageSubmission(CallContext(), *row, Task());
  ASSERT_FALSE(reply);
  // A plain error, not a recovery one: the task may treat the refusal as final. The provider's
  // Retry-After still travels with it for the caller to use.
  EXPECT_FALSE(IsImageRecoveryError(reply.error())) << reply.error().Text();
  const auto* http = reply.error().As<failure::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->retry_after, seconds(30));
  EXPECT_EQ(Creates(), 1u);
  EXPECT_FALSE(Stored().response_accepted);
}

TEST_F(ImageSubmissionTest, TheTwelfthUnacceptedDispatchEndsTheAutomaticResends) {
  provider_.Handle("/v1/images/generations",
                   [](const FakeRequest&) { return FakeResponse::Text(503, "{}"); });
  auto row = Freeze(ImageRequest());
  ASSERT_TRUE(row) << row.error().Text();
  // Puts the row one dispatch short of the limit. The send must then be given Stored() and not the
  // earlier row, whose count is still 0.
  Exec("UPDATE image_submissions SET send_count = 11");
  auto reply = service_->SendImageSubmission(CallContext(), Stored(), Task());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(IsImageRecoveryError(reply.error())) << reply.error().Text();
  EXPECT_EQ(Creates(), 1u);
  // The twelfth dispatch is claimed and fails, and the loop ends without a wait because the count
  // has reached the limit.
  EXPECT_EQ(Stored().send_count, 12);

  // This time the check at entry refuses the row, before its request is opened or a claim is made.
  // A spent limit gives the same error as an expired window.
  auto refused = service_->SendImageSubmission(CallContext(), Stored(), Task());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrImageReplayWindowOver)) << refused.error().Text();
  EXPECT_EQ(Creates(), 1u);
}

TEST_F(ImageSubmissionTest, NothingIsSentOnceTheReplayWindowHasPassed) {
  provider_.Handle("/v1/images/generations",
                   [](const FakeRequest&) { return FakeResponse::Text(200, ImageReply()); });
  auto row = Freeze(ImageRequest());
  ASSERT_TRUE(row) << row.error().Text();
  // The row took its creation time from this fake clock, so advancing it ages the row. With no
  // dispatch counted yet, only its age can be the reason for refusal.
  clock_.Advance(std::chrono::hours(23));
  auto reply = service_->SendImageSubmission(CallContext(), *row, Task());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(IsImageRecoveryError(reply.error()));
  EXPECT_TRUE(reply.error().Is(kErrImageReplayWindowOver)) << reply.error().Text();
  EXPECT_EQ(Creates(), 0u);
}

TEST_F(ImageSubmissionTest, AResendNeedsTheSameChannelCredentialAndLease) {
  std::atomic<int> answered = 0;
  provider_.Handle("/v1/images/generations", [&](const FakeRequest&) {
    return ++answered == 1 ? FakeResponse::Text(503, "{}") : FakeResponse::Text(200, ImageReply());
  });
  auto row = Freeze(ImageRequest());
  ASSERT_TRUE(row) << row.error().Text();
  // The key changed after the first dispatch: the resend is refused by
  // the claim and nothing more leaves.
  auto sent = SendAsync(*row);
  ASSERT_TRUE(provider_.WaitForRequests(1));
  // The key is changed while the send is asleep, after the first dispatch and before the second
  // claim, which is the step that compares the credentials again.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  SetChannelKey("sk-rotated");
  // Exactly the wait after one dispatch, so the send wakes and tries its second claim.
  clock_.Advance(seconds(2));
  auto reply = sent.get();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(kErrFrozenChannelGone)) << reply.error().Text();
  EXPECT_EQ(Creates(), 1u);

  // With the key back but the lease held by another worker, the claim
  // fails too.
  SetChannelKey("sk-test");
  Exec("UPDATE tasks SET lease_owner = 'w2'");
  // The stored count is 1, so the channel check runs again and passes with the key restored. That
  // leaves the lease as what the claim refuses.
  auto taken = service_->SendImageSubmission(CallContext(), Stored(), Task());
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(repository::kErrTaskStateChanged)) << taken.error().Text();
  EXPECT_EQ(Creates(), 1u);
}

TEST_F(ImageSubmissionTest, ATaskRunAgainResendsItsFrozenRequest) {
  provider_.Handle("/v1/images/generations",
                   [](const FakeRequest&) { return FakeResponse::Text(200, ImageReply()); });
  // Nothing frozen yet: the run builds its request as usual.
  EXPECT_FALSE(service_->RecoverImageSubmission(CallContext(), Task()).handled);
  auto row = Freeze(ImageRequest());
  ASSERT_TRUE(row) << row.error().Text();
  ResumedSubmission resumed = service_->RecoverImageSubmission(CallContext(), Task());
  ASSERT_TRUE(resumed.handled);
  ASSERT_TRUE(resumed.result) << resumed.result.error().Text();
  const auto* result = resumed.result->get();
  // The result is a pointer to the JSON object, so it is checked before the fields are read
  // through it.
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->at("mode"), "image");
  EXPECT_EQ(result->at("images").as_array().size(), 1u);
  EXPECT_EQ(Creates(), 1u);
  EXPECT_EQ(provider_.Requests().back().Header("Idempotency-Key"), SubmissionKey("T1", "A1"));
}

TEST_F(ImageSubmissionTest, ATasksOwnConnectionIsResentAfterARestartButARotatedChannelIsNot) {
  provider_.Handle("/v1/images/generations",
                   [](const FakeRequest&) { return FakeResponse::Text(200, ImageReply()); });
  // The task names its own address and key; no configured channel has them.
  connections_->SetLocalConfig(R"({"channels":[]})");
  auto row = Freeze(ImageRequest());
  ASSERT_TRUE(row) << row.error().Text();
  // The earlier run claimed its send and died before writing it.
  Exec("UPDATE image_submissions SET send_count = 1 WHERE attempt_id = 'A1'");
  Exec("UPDATE route_attempts SET status = 'dispatching', dispatch_state = 'submission_unknown'");
  struct Case {
    const char* config;
    bool resent;
  };
  // The refused case comes first on purpose. It sends nothing and leaves the row unaccepted, so
  // the same row can serve the case that does resend.
  const Case cases[] = {
      // A channel configured since at the same address, under another
      // key: the address is that channel's now, and it is not resent.
      {"rotated", false},
      // No channel serves the address: the request is the task's own.
      {R"({"channels":[]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    if (std::string_view(c.config) == "rotated") {
      SetChannelKey("sk-rotated");
    } else {
      connections_->SetLocalConfig(c.config);
    }
    // The provider's count runs on across cases, so each case measures only what it added.
    const size_t before = Creates();
    ResumedSubmission resumed = service_->RecoverImageSubmission(CallContext(), Task());
    ASSERT_TRUE(resumed.handled);
    EXPECT_EQ(bool(resumed.result), c.resent)
        << (resumed.result ? "" : resumed.result.error().Text());
    EXPECT_EQ(Creates() - before, c.resent ? 1u : 0u);
    if (!c.resent) {
      EXPECT_TRUE(resumed.result.error().Is(kErrFrozenChannelGone));
    }
  }
}

TEST_F(ImageSubmissionTest, RequestsOutsideTheDurablePathAreLeftAlone) {
  struct Case {
    const char* name;
    bool replay_mark;
    std::string url;
    std::string task_type;
  };
  // Each case breaks one condition: the replay mark in the context, the plain endpoint URL, or the
  // image task type. Everything else stays fit for freezing.
  const Case cases[] = {
      {"no replay protocol", false, provider_.URL("/v1/images/generations"), "zadavu_image"},
      {"query string", true, provider_.URL("/v1/images/generations?x=1"), "zadavu_image"},
      {"video task", true, provider_.URL("/v1/images/generations"), "zadavu_video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from an empty context, so the replay mark is present only where the case asks for it.
    Context ctx = generation::WithProviderTransportEnv(
        Context::Background(), {.network = network_.get(), .clock = &clock_});
    if (c.replay_mark) {
      ctx = generation::WithImageReplayProtocol(ctx, generation::kImageReplayProtocol);
    }
    model::Task task = Task();
    task.type = c.task_type;
    ctx = WithAttempt(generation::WithTaskContext(ctx, task), Attempt());
    outbound::HttpRequest request = ImageRequest();
    request.url = c.url;
    auto prepared = service_->PrepareImageSubmission(ctx, request);
    ASSERT_TRUE(prepared) << prepared.error().Text();
    // Being left alone is a success without a durable row, not an error, so the caller can send
    // the request in the ordinary way.
    EXPECT_FALSE(prepared->durable);
  }
  // An image request of a task without its attempt is not sent at all.
  Context ctx = generation::WithImageReplayProtocol(
      generation::WithTaskContext(Context::Background(), Task()), generation::kImageReplayProtocol);
  // The context names an image task but carries no attempt, so the request is refused: a frozen
  // row would have no owner to resume it.
  auto owned = service_->PrepareImageSubmission(ctx, ImageRequest());
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().Text(), "图片请求缺少恢复所有者");
  // Covers the whole test: neither the requests left alone nor the refused one wrote a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM image_submissions"), 0);
}

}  // namespace
}  // namespace zolvex::mediaattempt
