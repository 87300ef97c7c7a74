/*
 * Drives DoBinaryWithAdmission over real loopback sockets and checks three things about a call:
 * what the caller gets back, what the receipt port was told, and whether the channel slot was
 * handed back. The fixture's Call() builds the context that ties these together: a CallRuntime
 * with limits and receipts, plus the default network and a fake clock. Slot waits, leases and the
 * video idle timer run on that clock, so a test waits until the call is asleep before it advances
 * the time. The TransportRulesTest cases need no server and check the timeout, Retry-After,
 * refusal and wording rules as plain functions.
 */
#include "providers/generation/transport/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/platform/coordinator.h"
#include "base/platform/service.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/gate.h"
#include "base/testing/refused_port.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/receipt_test_support.h"
#include "providers/generation/transport/service_limits.h"
#include "providers/generation/transport/video_delivery.h"
#include "providers/providerpreset/managed_service.h"
#include "system/outbound/errors.h"
#include "system/outbound/target_policy.h"

namespace zolvex::generation {
namespace {

using testing::FakeClock;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// A limit of one makes a leaked slot visible: after a call that fails to release, the next acquire
// on the same channel cannot succeed.
class OneSlotHost final : public platform::Host {
 public:
  // The channel id is ignored, so the limit holds for whichever channel a test names.
  zolvex::Result<int> ChannelConcurrencyLimit(const Context&, std::string_view) const override {
    return 1;
  }
};

// Reports the circuit open; counts the questions it was asked.
class CountingLimits final : public LimitsPort {
 public:
  explicit CountingLimits(bool open) : open_(open) {}
  // Grants every request at once and enforces nothing; the limit of 3 is just a number reported
  // back. Tests that need a caller to wait use ServiceLimits from the fixture instead.
  zolvex::Result<ChannelSlot> AcquireChannelSlot(const Context&, std::string_view,
                                                 std::string_view slot_key,
                                                 std::chrono::nanoseconds lease) const override {
    std::lock_guard lock(mu_);
    slot_keys.push_back(std::string(slot_key));
    leases.push_back(lease);
    ++held;
    // The release function captures this, so the limits object must outlive the slot. A held count
    // back at zero shows that acquires and releases balanced; it is atomic because release runs
    // without the mutex.
    return ChannelSlot{.release = [this] { --held; }, .concurrency_limit = 3};
  }
  zolvex::Result<bool> CircuitOpen(const Context&, std::string_view) const override {
    ++circuit_asked;
    return open_;
  }
  zolvex::Result<int64_t> GeneratedFileBytes(const Context&) const override {
    return kMaxResponseBytes;
  }
  // The flag is true for a failure, and the vector keeps call order, so a test can compare a whole
  // sequence of outcomes at once.
  Status RecordChannelResult(const Context&, std::string_view, bool failed) const override {
    std::lock_guard lock(mu_);
    results.push_back(failed);
    return Ok();
  }
  zolvex::Result<int64_t> ResourceUploadBytes(const Context&) const override { return 1; }

  bool open_;
  // The port's methods are const, so all that they record has to be mutable. The mutex guards the
  // three vectors; the tests read them without it, once the calls have returned.
  mutable std::mutex mu_;
  mutable std::atomic<int> circuit_asked = 0;
  mutable std::atomic<int> held = 0;
  mutable std::vector<std::string> slot_keys;
  mutable std::vector<std::chrono::nanoseconds> leases;
  mutable std::vector<bool> results;
};

// Holds the real admission chain, from ServiceLimits through Service to Coordinator, so slot tests
// exercise actual waiting and leases rather than a recording double.
class TransportTest : public ::testing::Test {
 protected:
  // The coordinator and the service must share clock_. With separate clocks, advancing one would
  // not wake a caller waiting for a slot or expire its lease.
  TransportTest()
      : coordinator_(std::make_shared<platform::Coordinator>(clock_)),
        service_(platform::Service::NewForMode(
            nullptr, coordinator_, std::make_shared<OneSlotHost>(), false,
            platform::ServiceOptions{.env = [](std::string_view) { return std::string(); },
                                     .clock = &clock_})),
        limits_(std::make_shared<ServiceLimits>(service_)),
        receipts_(std::make_shared<KeepingReceipts>()) {}
  // A kept observation holds its request context, whose runtime points back at receipts_. Clearing
  // breaks that ring of shared pointers, which would otherwise keep the receipts alive after the
  // test.
  ~TransportTest() override { receipts_->Clear(); }

  // Builds the context for one call on channel "ch1". Without a limits argument the call goes
  // through the one-slot ServiceLimits; with one, SlotFree() says nothing about the call, because
  // the slot was taken elsewhere. The kind decides which admission and claim rules apply.
  Context Call(std::string kind = "create", std::shared_ptr<const LimitsPort> limits = nullptr) {
    CallRuntime rt;
    rt.limits = limits ? std::move(limits) : limits_;
    rt.receipts = receipts_;
    rt.call.channel_id = "ch1";
    rt.call.task_id = "t1";
    rt.call.request_kind = std::move(kind);
    Context ctx = WithRuntime(Context::Background(), rt);
    // Sockets are real while time is fake: connecting and reading proceed normally, but a wait on
    // the injected clock ends only when the test advances it.
    return WithProviderTransportEnv(ctx,
                                    {.network = &outbound::Network::Default(), .clock = &clock_});
  }

  static outbound::HttpRequest Req(std::string method, std::string url, std::string body = {}) {
    outbound::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
  }

  // True when the channel's one slot is free right now.
  bool SlotFree() {
    // The key has to match the one ServiceLimits uses for the channel id set in Call(). Under
    // another key the slot would be free whatever the call did, and the check would prove nothing.
    auto release =
        coordinator_->Acquire(Context::Background(), "channel:ch1", 1, std::chrono::seconds(1));
    // A failed result and an empty release function both count as not free. On success the probe
    // gives the slot back at once, so asking does not change the answer for the next call.
    if (!release || !*release) return false;
    (*release)();
    return true;
  }

  // Declared first because the members below refer to it: members are built in this order and
  // destroyed in reverse, so the clock outlives the coordinator and the service.
  FakeClock clock_;
  std::shared_ptr<platform::Coordinator> coordinator_;
  std::shared_ptr<platform::Service> service_;
  std::shared_ptr<ServiceLimits> limits_;
  std::shared_ptr<KeepingReceipts> receipts_;
  // Declared last and therefore destroyed first, while the other members still exist.
  FakeHttpServer server_;
};

TEST_F(TransportTest, SuccessReturnsBodyAndReportsOnce) {
  server_.Handle("/v1/x", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, R"({"ok":true})");
    // The padding around the request id is deliberate: the receipt is expected to hold "rid-1"
    // with the spaces trimmed.
    r.headers = {{"Content-Type", "application/json"}, {"X-Request-Id", "  rid-1 "}};
    return r;
  });
  // Both callbacks are null, which is allowed: the body still comes back in the reply.
  auto out =
      DoBinaryWithAdmission(Call(), Req("POST", server_.URL("/v1/x"), "{}"), nullptr, nullptr);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->body, R"({"ok":true})");
  EXPECT_EQ(out->content_type, "application/json");
  auto seen = receipts_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status_code, 200);
  EXPECT_EQ(seen[0].request_id, "rid-1");
  EXPECT_TRUE(seen[0].dispatched);
  EXPECT_EQ(seen[0].transport_phase, "response");
  EXPECT_EQ(seen[0].transport_route, "direct");
  EXPECT_EQ(seen[0].body, R"({"ok":true})");
  EXPECT_FALSE(seen[0].err.has_value());
  auto [rt, has] = RuntimeFromContext(seen[0].request_context);
  ASSERT_TRUE(has);
  // Call() never sets this field. The 1 comes from OneSlotHost through the granted slot, so it
  // shows that the reported context carries the runtime as updated by admission.
  EXPECT_EQ(rt.call.concurrency_limit, 1);
  // The slot must be free by the time the call returns, not at some later moment.
  EXPECT_TRUE(SlotFree());
}

TEST_F(TransportTest, ResponseCapWithAndWithoutDeclaredLength) {
  struct Case {
    int64_t size;
    bool declared;
    bool ok;
  };
  // The cap is inclusive: 67108864 bytes pass and 67108865 fail. The oversized body is tried with
  // and without a declared length, because without one the excess can be noticed only while
  // reading.
  for (Case c : {Case{kMaxResponseBytes, true, true}, Case{kMaxResponseBytes + 1, true, false},
                 Case{kMaxResponseBytes + 1, false, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.declared ? " declared" : " open"));
    server_.Handle("/big", [c](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, std::string(static_cast<size_t>(c.size), 'a'));
      r.omit_content_length = !c.declared;
      return r;
    });
    // A runtime with receipts but no limits port: the default cap.
    CallRuntime rt;
    // No limits port and no transport environment are set, so this call runs on the 64 MiB
    // default, the default network and the real clock.
    rt.receipts = receipts_;
    // The receipts pile up over the loop, so the count is compared with the one before the call
    // rather than with 1.
    size_t before = receipts_->seen().size();
    auto out = DoBinaryWithAdmission(WithRuntime(Context::Background(), rt),
                                     Req("GET", server_.URL("/big")), nullptr, nullptr);
    auto seen = receipts_->seen();
    ASSERT_EQ(seen.size(), before + 1);
    if (c.ok) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(static_cast<int64_t>(out->body.size()), c.size);
      EXPECT_EQ(seen.back().outcome, "");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text(), "上游响应超过 64MB 限制");
      // The outcome names the cap as the cause even though the server answered 200, and the limit
      // in force is reported beside it.
      EXPECT_EQ(seen.back().outcome, "response_limit");
      EXPECT_EQ(seen.back().response_limit_bytes, kMaxResponseBytes);
    }
  }
}

TEST_F(TransportTest, FailedStatusGivesHTTPErrorWithRetryAfter) {
  server_.Handle("/busy", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(429, "slow down");
    // The replay flag is sent in capitals to show that its value is compared without regard to
    // case.
    r.headers = {{"Retry-After", "120"}, {"Idempotency-Replayed", "TRUE"}};
    return r;
  });
  server_.Handle("/down", [](const FakeRequest&) { return FakeResponse::Text(503, "down"); });
  server_.Handle("/missing", [](const FakeRequest&) { return FakeResponse::Text(404, "no"); });
  auto limits = std::make_shared<CountingLimits>(false);
  auto out = DoBinaryWithAdmission(Call("create", limits), Req("POST", server_.URL("/busy"), "{}"),
                                   nullptr, nullptr);
  ASSERT_FALSE(out);
  const auto* http = out.error().As<failure::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status_code, 429);
  EXPECT_EQ(http->status, "429 Too Many Requests");
  EXPECT_EQ(http->body, "slow down");
  ASSERT_EQ(receipts_->seen().size(), 1u);
  // The header was sent as "Retry-After" and is looked up in lower case, so names in the receipt
  // match in either form.
  EXPECT_EQ(receipts_->seen()[0].headers.Get("retry-after"), "120");
  EXPECT_EQ(receipts_->seen()[0].http_status, 429);
  EXPECT_EQ(http->retry_after, std::chrono::seconds(120));
  EXPECT_TRUE(http->idempotency_replayed);
  ASSERT_FALSE(DoBinaryWithAdmission(Call("poll", limits), Req("GET", server_.URL("/down")),
                                     nullptr, nullptr));
  ASSERT_FALSE(DoBinaryWithAdmission(Call("poll", limits), Req("GET", server_.URL("/missing")),
                                     nullptr, nullptr));
  // The three entries stand for 429, 503 and 404. Only the 503 counts against the channel; being
  // told to slow down or asking for something absent does not push its circuit towards opening.
  EXPECT_EQ(limits->results, (std::vector<bool>{false, true, false}));
  // All three calls failed, so this shows that the slot is released on the error path too.
  EXPECT_EQ(limits->held, 0);
  EXPECT_EQ(receipts_->seen().size(), 3u);
}

// The refusal reads as the managed service's only from its own address:
// the same reply from any other server is a failed reply like any other.
TEST_F(TransportTest, AReferenceRefusalFromAnotherServerStaysAFailedReply) {
  // This is the same body that TheManagedServicesReferenceRefusal accepts from the managed host,
  // so the server's address is what makes the difference here.
  const std::string refusal =
      R"({"error":{"code":"image_reference_upload_failed","metadata":{"submission_state":"not_submitted"}}})";
  server_.Handle("/v1/images/edits",
                 [&](const FakeRequest&) { return FakeResponse::Text(503, refusal); });
  auto limits = std::make_shared<CountingLimits>(false);
  auto out = DoBinaryWithAdmission(
      Call("create", limits), Req("POST", server_.URL("/v1/images/edits"), "{}"), nullptr, nullptr);
  ASSERT_FALSE(out);
  // A preparation error would claim that no image was started. That may not be concluded from
  // another server's word, so the 503 stays an HTTPError with its body intact.
  EXPECT_EQ(out.error().As<failure::RequestPreparationError>(), nullptr);
  const auto* http = out.error().As<failure::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status_code, 503);
  EXPECT_EQ(http->body, refusal);
}

TEST_F(TransportTest, ErrorBodyNeverReachesTheConsumer) {
  server_.Handle("/stream", [](const FakeRequest&) {
    // The body is well-formed event-stream data, so a transport that looked at the content type
    // but not the status would pass it on as streamed text.
    FakeResponse r = FakeResponse::Text(500, "data: {\"error\":\"boom\"}\n\n");
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunked = true;
    return r;
  });
  std::string streamed;
  auto out = DoBinaryWithAdmission(
      Call(), Req("POST", server_.URL("/stream"), "{}"),
      [&](std::string_view, std::string_view chunk) { streamed.append(chunk); }, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(streamed, "");
  ASSERT_NE(out.error().As<failure::HTTPError>(), nullptr);
  // Withholding the body from the consumer must not lose it: the text still has to arrive in the
  // error.
  EXPECT_NE(out.error().As<failure::HTTPError>()->body.find("boom"), std::string::npos);
  EXPECT_TRUE(SlotFree());
}

TEST_F(TransportTest, NameResolutionFailureMarksOnlyUnsentWrites) {
  // The address check resolves the name; the transport's own lookup then
  // fails, as a name whose record vanished between the two would.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  auto policy = std::make_shared<const outbound::TargetPolicy>(
      [](std::string_view) { return std::string(); },
      [lookups](const Context&,
                std::string_view) -> zolvex::Result<std::vector<outbound::IpAddress>> {
        // Even-numbered lookups succeed and odd ones fail. The POST uses lookups 0 and 1, the GET
        // 2 and 3. This relies on two lookups per call; one more or one fewer would shift the
        // pattern for the next call.
        if (lookups->fetch_add(1) % 2 == 0) {
          return std::vector<outbound::IpAddress>{outbound::IpAddress::V4(127, 0, 0, 1)};
        }
        return Fail("no such host");
      });
  outbound::NetworkOptions options;
  options.policy = policy;
  // The context keeps a plain pointer to this network, so it must live until the calls below have
  // returned.
  outbound::Network network(options);
  for (std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    Context ctx = WithProviderTransportEnv(Call(), {.network = &network, .clock = &clock_});
    // The ".invalid" ending is reserved and has no real DNS entry. The port is the test server's,
    // so a request that did get through would show up in the count checked at the end.
    std::string url = "http://provider.invalid:" + std::to_string(server_.port()) + "/v1/x";
    auto out = DoBinaryWithAdmission(ctx, Req(method, url, "{}"), nullptr, nullptr);
    ASSERT_FALSE(out);
    // A write is wrapped in RequestNotSentError, which tells the caller that nothing was started.
    // A read gets no such mark. The DNS error must be findable in both.
    EXPECT_EQ(out.error().As<failure::RequestNotSentError>() != nullptr, method == "POST");
    EXPECT_NE(out.error().As<outbound::DNSResolutionError>(), nullptr);
    EXPECT_EQ(receipts_->seen().back().transport_phase, "dns");
    EXPECT_FALSE(receipts_->seen().back().dispatched);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(SlotFree());
}

TEST_F(TransportTest, AddressCheckBeforeTheSendMarksOnlyFailedLookupsUnsent) {
  // The address check looks the name up first, before any connection. A
  // lookup that fails leaves a write unsent; a refused address keeps the
  // policy's own wording.
  struct Case {
    const char* name;
    bool resolves;  // to a link-local address, which the policy refuses
    const char* method;
    const char* category;
    const char* reason;
  };
  // The first two rows differ only in method: the failed POST becomes "request_not_sent" while the
  // GET stays "network". The refused POST was not sent either, yet it keeps "network" and the
  // policy's message.
  for (Case c : {Case{"lookup fails", false, "POST", "request_not_sent", ""},
                 Case{"lookup fails", false, "GET", "network", "模型服务域名解析失败"},
                 Case{"refused", true, "POST", "network", "模型服务地址被出站安全策略拦截"}}) {
    SCOPED_TRACE(std::string(c.name) + " " + c.method);
    auto policy = std::make_shared<const outbound::TargetPolicy>(
        [](std::string_view) { return std::string(); },
        [c](const Context&, std::string_view) -> zolvex::Result<std::vector<outbound::IpAddress>> {
          if (!c.resolves) return Fail("no such host");
          return std::vector<outbound::IpAddress>{outbound::IpAddress::V4(169, 254, 169, 254)};
        });
    outbound::NetworkOptions options;
    options.policy = policy;
    outbound::Network network(options);
    Context ctx = WithProviderTransportEnv(Call(), {.network = &network, .clock = &clock_});
    auto out = DoBinaryWithAdmission(ctx, Req(c.method, "http://provider.invalid/v1/x", "{}"),
                                     nullptr, nullptr);
    ASSERT_FALSE(out);
    // A refused address was resolved successfully, so it must not carry the DNS error.
    EXPECT_EQ(out.error().As<outbound::DNSResolutionError>() != nullptr, !c.resolves);
    failure::Failure f = failure::ClassifyError(out.error());
    EXPECT_EQ(f.category, c.category);
    if (*c.reason != '\0') {
      EXPECT_EQ(f.reason, c.reason);
    }
    EXPECT_FALSE(receipts_->seen().back().dispatched);
  }
  EXPECT_TRUE(SlotFree());
}

// The send claim runs only for a request that may start a provider job,
// and only once that request is about to be written: a call that never
// connects leaves no claim, and a claim that fails writes nothing.
TEST_F(TransportTest, TheSendClaimRunsJustBeforeAJobCreatingRequestIsWritten) {
  server_.Handle("/v1/jobs", [](const FakeRequest&) { return FakeResponse::Text(200, "{}"); });
  // Gives a URL whose connection is refused, so the call fails after admission but before anything
  // could be written.
  testing::RefusedPort closed;
  const std::string refused = closed.URL("/v1/jobs");
  struct Case {
    const char* name;
    std::string kind;
    std::string method;
    std::string url;
    bool claim_fails;
    int claims;
    size_t requests;  // the server's count after the call
  };
  // The last number is a running total, since all rows share one server: it climbs 1, 2, 3, 4 and
  // then stays at 4 for the refused connection and the failing claim. A POST with no kind counts
  // as a create and is claimed; an upload is a POST too but is not.
  const Case cases[] = {
      {"create", "create", "POST", server_.URL("/v1/jobs"), false, 1, 1},
      {"unnamed write", "", "POST", server_.URL("/v1/jobs"), false, 1, 2},
      {"poll", "poll", "GET", server_.URL("/v1/jobs"), false, 0, 3},
      {"upload", "upload", "POST", server_.URL("/v1/jobs"), false, 0, 4},
      {"refused connection", "create", "POST", refused, false, 0, 4},
      {"failing claim", "create", "POST", server_.URL("/v1/jobs"), true, 1, 4},
  };
  const Error refusal = Error::New("attempt already claimed elsewhere");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int claims = 0;
    // A value the server's count never reaches here, so it cannot be mistaken for a count taken
    // inside the claim.
    size_t seen_at_claim = 99;
    Context ctx = WithSendClaim(Call(c.kind), [&]() -> Status {
      ++claims;
      // Reading the server's count inside the claim is what proves the order: if it still equals
      // the count before the call, the request had not arrived when the claim ran.
      seen_at_claim = server_.RequestCount();
      if (c.claim_fails) return Fail(refusal);
      return Ok();
    });
    const size_t before = server_.RequestCount();
    auto out = DoBinaryWithAdmission(ctx, Req(c.method, c.url, "{}"), nullptr, nullptr);
    EXPECT_EQ(claims, c.claims);
    if (c.claims > 0) {
      EXPECT_EQ(seen_at_claim, before);
    }
    EXPECT_EQ(server_.RequestCount(), c.requests);
    if (c.url == refused) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().As<failure::RequestNotSentError>(), nullptr);
    } else if (c.claim_fails) {
      ASSERT_FALSE(out);
      // The claim's error must come back as the same error, without a RequestNotSentError around
      // it, although nothing was sent.
      EXPECT_TRUE(out.error().SameAs(refusal)) << out.error().Text();
      EXPECT_EQ(out.error().As<failure::RequestNotSentError>(), nullptr);
      EXPECT_FALSE(receipts_->seen().back().dispatched);
    } else {
      EXPECT_TRUE(out) << out.error().Text();
    }
  }
  EXPECT_TRUE(SlotFree());
}

TEST_F(TransportTest, StalledVideoDeliveryEndsWithPlainDeadline) {
  // The server's stream can still be looping when the test body ends, so it
  // shares the gate rather than borrowing it.
  auto done = std::make_shared<testing::Gate>();
  server_.Handle("/video.mp4", [done](const FakeRequest&) {
    FakeResponse r;
    // Promises 100 bytes while the stream below writes 10, so the client has to keep waiting for
    // more.
    r.content_length = 100;
    r.stream = [done](testing::ResponseWriter& w) {
      w.Write("0123456789");
      // Holds the connection open without sending. The short waits let the loop notice a server
      // shutdown as well as the gate, so the handler's thread can end either way.
      while (!w.stop_token().stop_requested() && !done->Wait(std::chrono::milliseconds(20))) {
      }
    };
    return r;
  });
  Context ctx = WithVideoDelivery(Call("download"), kVideoDeliveryIdleTimeout);
  // Declared before the future, whose destructor waits for the async call. The gate therefore
  // still exists for as long as the consumer may open it.
  testing::Gate first_chunk;
  auto fut = std::async(std::launch::async, [&] {
    return DoBinaryWithAdmission(
        ctx, Req("GET", server_.URL("/video.mp4")),
        [&](std::string_view, std::string_view) { first_chunk.Open(); }, nullptr);
  });
  ASSERT_TRUE(first_chunk.Wait());
  // Time may move only once the idle timer is asleep on the fake clock; an earlier advance could
  // pass before the timer had started to wait.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(5));
  // Five seconds without data must not end the call. The wait uses 50 ms of real time, because the
  // fake clock stands still here.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Brings the stall to 11 seconds, past the idle limit. The test therefore holds for a limit
  // above 5 seconds and below 11.
  clock_.Advance(std::chrono::seconds(6));
  auto out = fut.get();
  // Opened only after the call has ended, so it was the idle timer and not the end of the stream
  // that finished it.
  done->Open();
  ASSERT_FALSE(out);
  // Comparing the text as well as the kind shows that the error is the plain deadline error with
  // no extra wording.
  EXPECT_EQ(out.error().Text(), kErrDeadlineExceeded.Text());
  EXPECT_TRUE(out.error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(receipts_->seen().size(), 1u);
  // The ten bytes that arrived before the stall are still reported, although the call failed.
  EXPECT_EQ(receipts_->seen()[0].received_bytes, 10);
  EXPECT_TRUE(SlotFree());
}

TEST_F(TransportTest, SecondCallerWaitsForTheOneSlot) {
  testing::Gate first_in, let_go;
  server_.Handle("/slow", [&](const FakeRequest&) {
    first_in.Open();
    let_go.Wait();
    return FakeResponse::Text(200, "slow");
  });
  server_.Handle("/fast", [](const FakeRequest&) { return FakeResponse::Text(200, "fast"); });
  auto first = std::async(std::launch::async, [&] {
    return DoBinaryWithAdmission(Call(), Req("POST", server_.URL("/slow"), "{}"), nullptr, nullptr);
  });
  // The first request has reached the server, so its caller surely holds the slot before the
  // second one starts.
  ASSERT_TRUE(first_in.Wait());
  auto second = std::async(std::launch::async, [&] {
    return DoBinaryWithAdmission(Call(), Req("POST", server_.URL("/fast"), "{}"), nullptr, nullptr);
  });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The second caller is asleep waiting for the slot. A count of 1 shows that it waits before
  // sending, not after.
  EXPECT_EQ(server_.RequestCount(), 1u);
  let_go.Open();
  // Waits for the first call to return, and so to release the slot, before time moves on.
  // Otherwise the second caller could wake, find the slot still taken and go back to sleep with
  // nobody left to advance the clock.
  ASSERT_TRUE(first.get());
  clock_.Advance(std::chrono::seconds(3));
  auto out = second.get();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->body, "fast");
  EXPECT_TRUE(SlotFree());
}

TEST_F(TransportTest, ForgottenSlotFreesItselfAfterTheLease) {
  server_.Handle("/x", [](const FakeRequest&) { return FakeResponse::Text(200, "x"); });
  outbound::HttpRequest req = Req("POST", server_.URL("/x"), "{}");
  // A POST without a deadline gets 300 s, and the extra 60 s make a lease of 360 s, so a slot
  // outlasts the longest such request.
  Duration lease = GenerationRequestTimeout(Call(), req) + kSlotLeaseExtra;
  EXPECT_EQ(lease, std::chrono::seconds(360));
  // Takes the slot directly, with the same channel and key that Call() leads to, to act as a
  // caller that never gives it back.
  auto held = limits_->AcquireChannelSlot(Context::Background(), "ch1", "ch1", lease);
  ASSERT_TRUE(held);  // and never released
  auto fut = std::async(std::launch::async,
                        [&] { return DoBinaryWithAdmission(Call(), req, nullptr, nullptr); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(300));
  // After 300 of the 360 seconds the waiter wakes, finds the slot still held and sleeps again.
  // Waiting for that second sleep keeps the next advance from being missed.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Makes 361 seconds in all, one past the lease, so the slot frees itself and the waiting call
  // goes through.
  clock_.Advance(std::chrono::seconds(61));
  auto out = fut.get();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(TransportTest, OpenCircuitSendsNothingButDownloadsAreNeverTested) {
  server_.Handle("/x", [](const FakeRequest&) { return FakeResponse::Text(200, "x"); });
  auto limits = std::make_shared<CountingLimits>(true);
  auto out = DoBinaryWithAdmission(Call("create", limits), Req("POST", server_.URL("/x"), "{}"),
                                   nullptr, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "当前渠道连续失败，已暂时熔断，请稍后重试");
  EXPECT_NE(out.error().As<failure::CircuitOpenError>(), nullptr);
  EXPECT_EQ(server_.RequestCount(), 0u);
  // A call refused at admission still gives its one report, though nothing was sent.
  EXPECT_EQ(receipts_->seen().size(), 1u);

  auto download = DoBinaryWithAdmission(Call("download", limits), Req("GET", server_.URL("/x")),
                                        nullptr, nullptr);
  ASSERT_TRUE(download) << download.error().Text();
  // The one question came from the create. The download went through the same open circuit without
  // asking, so finished results can still be fetched from a failing channel.
  EXPECT_EQ(limits->circuit_asked, 1);
  // Neither a refused call nor a download says anything about the channel's health, so neither is
  // recorded.
  EXPECT_TRUE(limits->results.empty());
  EXPECT_EQ(limits->held, 0);
  // One lease for two calls: the circuit is tested before a slot is taken, so the refused create
  // never held one. The remaining lease is the download's, with the full 300 s rather than the 45
  // s of a short GET.
  ASSERT_EQ(limits->leases.size(), 1u);
  EXPECT_EQ(limits->leases[0], std::chrono::seconds(300 + 60));
}

TEST_F(TransportTest, SlotKeyWithoutChannelNamesTheHost) {
  server_.Handle("/x", [](const FakeRequest&) { return FakeResponse::Text(200, "x"); });
  auto limits = std::make_shared<CountingLimits>(false);
  CallRuntime rt;
  rt.limits = limits;
  rt.call.request_kind = "poll";
  // The upper-case host must come out in lower case in the key; otherwise two spellings of one
  // host would count as two separate limits.
  std::string url = "http://LOCALHOST:" + std::to_string(server_.port()) + "/x";
  ASSERT_TRUE(DoBinaryWithAdmission(WithRuntime(Context::Background(), rt), Req("GET", url),
                                    nullptr, nullptr));
  EXPECT_EQ(limits->slot_keys,
            (std::vector<std::string>{"custom:localhost:" + std::to_string(server_.port())}));
  // A poll is a short GET, so its lease is 45 + 60 = 105 seconds.
  EXPECT_EQ(limits->leases[0], std::chrono::seconds(45 + 60));
}

TEST_F(TransportTest, ProviderDownloadDropsHeadersOnCrossOriginRedirect) {
  // A second loopback address gives another host, and so another origin, without leaving the
  // machine.
  FakeHttpServer other("127.0.0.2");
  ASSERT_TRUE(other.ok());
  other.Handle("/file", [](const FakeRequest&) { return FakeResponse::Text(200, "file"); });
  server_.Handle("/result", [&](const FakeRequest&) {
    return FakeResponse::Redirect(302, other.URL("/file"));
  });
  outbound::HttpRequest req = Req("GET", server_.URL("/result"));
  req.headers.Set("Authorization", "Bearer sk-1");
  // A channel's own header may hold a secret just as Authorization does, so both must be dropped
  // at the new origin.
  req.headers.Set("X-Channel", "own");
  auto out = DoBinaryWithAdmission(WithProviderDownload(Call("download")), req, nullptr, nullptr);
  ASSERT_TRUE(out) << out.error().Text();
  auto hops = other.Requests();
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_FALSE(hops[0].HasHeader("Authorization"));
  EXPECT_FALSE(hops[0].HasHeader("X-Channel"));
  EXPECT_EQ(hops[0].Header("User-Agent"), outbound::kDefaultUserAgent);

  // The same request with redirects off: the 302 itself is the reply, and since it is not a 2xx it
  // comes back as an HTTPError. The other server's count stays at 1.
  auto stay = DoBinaryWithAdmission(WithBinaryNoRedirect(Call("download")), req, nullptr, nullptr);
  ASSERT_FALSE(stay);
  EXPECT_EQ(stay.error().As<failure::HTTPError>()->status_code, 302);
  EXPECT_EQ(other.RequestCount(), 1u);
}

TEST_F(TransportTest, VideoBackupLinkOnlyForAnotherOrigin) {
  FakeHttpServer other("127.0.0.2");
  ASSERT_TRUE(other.ok());
  other.Handle("/v", [](const FakeRequest&) { return FakeResponse::Text(403, "expired"); });
  server_.Handle("/moved",
                 [&](const FakeRequest&) { return FakeResponse::Redirect(302, other.URL("/v")); });
  server_.Handle("/own", [](const FakeRequest&) { return FakeResponse::Text(403, "no"); });
  Context ctx = WithVideoDelivery(Call("download"), kVideoDeliveryIdleTimeout);
  // Both paths end in a 403, so the status alone cannot tell them apart. Only the reply that came
  // from another origin after the redirect is read as an expired backup link.
  auto moved = DoBinaryWithAdmission(ctx, Req("GET", server_.URL("/moved")), nullptr, nullptr);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().As<failure::VideoBackupLinkExpiredError>(), nullptr);
  auto own = DoBinaryWithAdmission(ctx, Req("GET", server_.URL("/own")), nullptr, nullptr);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().As<failure::VideoBackupLinkExpiredError>(), nullptr);
  EXPECT_NE(own.error().As<failure::HTTPError>(), nullptr);
}

TEST_F(TransportTest, VideoCredentialsLeaveTheQueryOffTheProviderOrigin) {
  server_.Handle("/v", [](const FakeRequest&) { return FakeResponse::Text(200, "v"); });
  // The credential belongs to provider.example while the request goes to the test server, so it
  // must not be sent along.
  Context ctx = WithVideoCredentials(WithVideoDelivery(Call("download"), kVideoDeliveryIdleTimeout),
                                     {.origin = "https://provider.example", .values = {"sk-9"}});
  ASSERT_TRUE(
      DoBinaryWithAdmission(ctx, Req("GET", server_.URL("/v?key=sk-9&a=1")), nullptr, nullptr));
  // The pair is removed because its value is "sk-9", not because it is named "key": "key=sk-9&a=1"
  // becomes "a=1".
  EXPECT_EQ(server_.Requests()[0].query, "a=1");
}

TEST(TransportRulesTest, RequestTimeouts) {
  CallRuntime rt;
  rt.call.request_kind = "poll";
  // Ten minutes are more than either cap, so the caps and not the deadline decide the results
  // below.
  Context poll = WithRuntime(Context::Background(), rt).WithTimeout(std::chrono::minutes(10));
  outbound::HttpRequest get;
  get.url = "https://p.example/v1/tasks/1";
  EXPECT_EQ(GenerationRequestTimeout(poll, get), std::chrono::seconds(45));
  get.url = "https://p.example/v1/videos/1/content";
  EXPECT_EQ(GenerationRequestTimeout(poll, get), std::chrono::seconds(300));
  // Only a path ending in "/content" is a download of content.
  for (const auto& [url, want] : std::vector<std::pair<std::string, int>>{
           {"https://p.example/v1/videos/1/content?part=2#x", 300},
           {"https://user@p.example:8443/content", 300},
           {"https://p.example/v1/videos/1/contents", 45},
           {"https://p.example/v1/videos/1?next=/content", 45},
           {"https://p.example/v1/videos/1#/content", 45},
           {"https://content", 45},
           {"https://p.example", 45},
           {"https://p.example/a?x=://h/content", 45},
           {"https://p.example/v1/x://y/content", 300},
           {"http://h/x/content?", 300},
           {"https://p.example/v1/content/", 45},
           {"https://p.example/content#", 300}}) {
    get.url = url;
    EXPECT_EQ(GenerationRequestTimeout(poll, get), std::chrono::seconds(want)) << url;
  }
  outbound::HttpRequest post;
  post.method = "POST";
  post.url = "https://p.example/v1/x";
  // A POST is not cut to 300 s when the context has a longer deadline. A little real time passes
  // before the check, so it asks for more than 59 minutes rather than exactly 60.
  Duration left =
      GenerationRequestTimeout(Context::Background().WithTimeout(std::chrono::hours(1)), post);
  EXPECT_GT(left, std::chrono::minutes(59));
  EXPECT_EQ(GenerationRequestTimeout(Context::Background(), post), kHTTPTimeout);
}

TEST(TransportRulesTest, TheManagedServicesReferenceRefusal) {
  // Built from the shared constant, so the cases follow the host name the rule compares with.
  const std::string managed = std::string("https://") + providerpreset::kManagedHost;
  const std::string edits = managed + "/v1/images/edits";
  const std::string refusal =
      R"({"error":{"code":"image_reference_upload_failed","metadata":{"submission_state":"not_submitted"}}})";
  // The rejected rows each break one condition of the accepted ones. The oversized body is the
  // refusal padded with 16384 spaces, which is still valid JSON, so its size alone rules it out.
  // The request and reply addresses are separate because a redirect can leave the managed host.
  struct Case {
    const char* name;
    std::string method, request_url, reply_url;
    int status;
    std::string body;
    bool want;
  } cases[] = {
      {"an edit refused", "POST", edits, edits, 503, refusal, true},
      {"a generation refused", "POST", managed + "/v1/images/generations",
       managed + "/v1/images/generations", 503, refusal, true},
      {"a 502", "POST", edits, edits, 502, refusal, false},
      {"a GET", "GET", edits, edits, 503, refusal, false},
      {"a video request", "POST", managed + "/v1/videos", managed + "/v1/videos", 503, refusal,
       false},
      {"a body over 16 KiB", "POST", edits, edits, 503, refusal + std::string(16384, ' '), false},
      {"another code", "POST", edits, edits, 503,
       R"({"error":{"code":"image_generation_failed","metadata":{"submission_state":"not_submitted"}}})",
       false},
      {"a submission that may have started", "POST", edits, edits, 503,
       R"({"error":{"code":"image_reference_upload_failed","metadata":{"submission_state":"unknown"}}})",
       false},
      {"no metadata", "POST", edits, edits, 503,
       R"({"error":{"code":"image_reference_upload_failed"}})", false},
      {"not JSON", "POST", edits, edits, 503, "service unavailable", false},
      {"another server", "POST", "https://api.example/v1/images/edits",
       "https://api.example/v1/images/edits", 503, refusal, false},
      {"redirected to another server", "POST", edits, "https://cdn.example/v1/images/edits", 503,
       refusal, false},
      {"plain http to the managed host", "POST",
       std::string("http://") + providerpreset::kManagedHost + "/v1/images/edits",
       std::string("http://") + providerpreset::kManagedHost + "/v1/images/edits", 503, refusal,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GatewayReferenceNotSubmitted(c.method, c.request_url, c.reply_url, c.status, c.body),
              c.want);
  }
}

TEST(TransportRulesTest, RetryAfterValues) {
  TimePoint now = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01 00:00:00 UTC
  struct Case {
    const char* value;
    Duration want;
  };
  // The three dates ahead of now use the three forms HTTP allows, with "26" read as 2026; they
  // give 60, 30 and 10 seconds. A date in the past gives zero, as do a negative number and plain
  // words.
  for (Case c : {Case{"120", std::chrono::seconds(120)}, Case{" 7 ", std::chrono::seconds(7)},
                 Case{"0", Duration::zero()}, Case{"-5", Duration::zero()},
                 Case{"", Duration::zero()}, Case{"soon", Duration::zero()},
                 Case{"Thu, 01 Jan 2026 00:01:00 GMT", std::chrono::seconds(60)},
                 Case{"Thursday, 01-Jan-26 00:00:30 GMT", std::chrono::seconds(30)},
                 Case{"Thu Jan  1 00:00:10 2026", std::chrono::seconds(10)},
                 Case{"Wed, 31 Dec 2025 23:00:00 GMT", Duration::zero()}}) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
  }
}

// A wait longer than a time point can reach from now is held at the last
// instant it can name, so now + wait is still after now: such waits used to
// wrap into the past, and the caller retried at once.
TEST(TransportRulesTest, RetryAfterBeyondTheLastInstantIsHeldThere) {
  TimePoint now = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01 00:00:00 UTC
  // The largest wait that can be added to now without passing the end of the clock's range.
  const Duration longest = TimePoint::max() - now;
  struct Case {
    const char* value;
    Duration want;
  };
  // With a nanosecond clock the range ends near second 9223372036. Waiting 7000000000 s ends at
  // 8767225600 and is kept exactly; 9223372036 s would fit as a duration but not once added to
  // now. Leading zeros do not count towards the size, so the 24-digit value is still 120.
  for (Case c : {Case{"7000000000", std::chrono::seconds(7000000000)}, Case{"9223372036", longest},
                 Case{"99999999999", longest}, Case{"999999999999", longest},
                 Case{"99999999999999999999999", longest},
                 Case{"000000000000000000000120", std::chrono::seconds(120)},
                 Case{"00", Duration::zero()}, Case{"Fri, 31 Dec 9999 23:59:59 GMT", longest},
                 Case{"Fri, 11 Apr 2262 23:47:16 GMT", longest},
                 Case{"Tue, 01 Jan 2250 00:00:00 GMT",
                      std::chrono::seconds(int64_t{8835955200} - 1767225600)}}) {
    const Duration got = ParseRetryAfter(c.value, now);
    EXPECT_EQ(got, c.want) << c.value;
    // Checks the sum itself, since a wrapped value would land far in the past. The one second of
    // slack lets a wait of zero pass.
    EXPECT_GT(now + got, now - std::chrono::seconds(1)) << c.value;
  }
}

TEST(TransportRulesTest, StorageLimitWording) {
  EXPECT_EQ(FormatStorageLimit(int64_t{64} << 20), "64MB");
  EXPECT_EQ(FormatStorageLimit(int64_t{1} << 30), "1GB");
  // Three GiB halved is 1.5 GiB, not a whole number, so the text falls back to MiB: 1536.
  EXPECT_EQ(FormatStorageLimit((int64_t{3} << 30) / 2), "1536MB");
  // Zero divides evenly by a GiB, so it takes the GB form.
  EXPECT_EQ(FormatStorageLimit(0), "0GB");
}

}  // namespace
}  // namespace zolvex::generation
