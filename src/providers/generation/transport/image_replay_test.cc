/*
 * Checks how image submissions are recognised, probed and marked, using a TLS server on loopback
 * because only https addresses qualify. The fixture creates the server's certificate, then a
 * network that trusts it, and hands that network to the code through the context. Tests usually
 * set what "/v1/models" answers, run a probe or a negotiation, and then compare the mark on the
 * result with the number and content of the requests recorded. The last test goes through PostJSON
 * to show what the mark does to a real provider call.
 */
#include "providers/generation/transport/image_replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>

#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Carries one header of each kind the probe treats differently: credentials and a channel header
// that must be copied, and a content type and two idempotency keys that must be dropped.
outbound::HttpRequest Submission(std::string url) {
  outbound::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = R"({"prompt":"a red kite"})";
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Authorization", "Bearer sk-image");
  r.headers.Set("Idempotency-Key", "task-1:attempt-1");
  r.headers.Set("X-Idempotency-Key", "task-1:attempt-1");
  r.headers.Set("X-Channel", "own");
  return r;
}

// An empty protocol leaves the announcement header out altogether, which is different from sending
// it with an empty value.
FakeResponse Announcing(std::string protocol) {
  FakeResponse r = FakeResponse::Text(200, R"({"data":[]})");
  r.headers = {{"Content-Type", "application/json"}};
  if (!protocol.empty()) r.headers.emplace_back(kImageReplayProtocolHeader, std::move(protocol));
  return r;
}

TEST(ImageSubmissionURLTest, OnlyPlainHttpsImagePosts) {
  struct Case {
    const char* method;
    const char* url;
    bool submission;
  };
  // Each rejected row departs from an accepted one in a single respect, such as the query, the
  // scheme, the user information or the fragment. The method is matched by exact case, so "post"
  // is refused, while a port such as 8443 makes no difference.
  for (Case c : {Case{"POST", "https://img.example/v1/images/generations", true},
                 Case{"POST", "https://img.example:8443/v1/images/edits", true},
                 Case{"POST", "https://img.example/v1/images/generations?async=1", false},
                 Case{"POST", "http://img.example/v1/images/generations", false},
                 Case{"POST", "https://user:pw@img.example/v1/images/generations", false},
                 Case{"POST", "https://img.example/v1/images/edits#x", false},
                 Case{"GET", "https://img.example/v1/images/generations", false},
                 Case{"post", "https://img.example/v1/images/generations", false},
                 Case{"POST", "https://img.example/v1/images/variations", false}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    outbound::HttpRequest r;
    r.method = c.method;
    r.url = c.url;
    EXPECT_EQ(ImageSubmissionURL(r), c.submission);
  }
}

class ImageReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TLS has to be enabled before the network is made, because the network takes the certificate
    // file that this call returns.
    ca_file_ = server_.EnableTestTls(dir_.path() / "tls");
    ASSERT_FALSE(ca_file_.empty());
    // An assertion failing above leaves this pointer empty, and the test framework then skips the
    // test body, so Base never sees a null network.
    network_ = LoopbackNetwork(&ports_, ca_file_);
  }

  // The context holds a plain pointer to the network, which the fixture owns. Contexts made here
  // must not outlive the fixture.
  Context Base() const {
    return WithProviderTransportEnv(Context::Background(), {.network = network_.get()});
  }
  ProviderRequest Request(std::string path = "/v1/images/generations") const {
    return ProviderRequest{Base(), Submission(server_.URL(path))};
  }
  outbound::HttpClient Client() const {
    return network_->OutboundHTTPClient(kImageReplayProbeTimeout);
  }

  // Members are destroyed in reverse order: the network goes before the ports it was built from,
  // and the server before the directory that holds its TLS files.
  testing::TempDir dir_;
  FakeHttpServer server_;
  std::string ca_file_;
  outbound::OwnPorts ports_;
  std::unique_ptr<outbound::Network> network_;
};

TEST_F(ImageReplayTest, ProbeCarriesTheSubmissionHeadersWithoutKeysOrBody) {
  server_.Handle("/v1/models", [](const FakeRequest&) { return Announcing(kImageReplayProtocol); });
  ProviderRequest submission = Request("/v1/images/edits");
  // Negotiation takes its request by value, so this passes a copy and the original stays available
  // for comparison.
  auto out = NegotiateImageReplay(submission);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(RecoverableImageEndpoint(out->ctx, out->http));
  // The request handed in keeps its context.
  EXPECT_FALSE(RecoverableImageEndpoint(submission.ctx, submission.http));
  EXPECT_EQ(out->http.body, submission.http.body);

  auto seen = server_.Requests();
  // A single recorded request shows that negotiation sent the probe and left the submission itself
  // to the caller.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-image");
  EXPECT_EQ(seen[0].Header("X-Channel"), "own");
  for (const char* gone : {"Idempotency-Key", "X-Idempotency-Key", "Content-Type"}) {
    EXPECT_FALSE(seen[0].HasHeader(gone)) << gone;
  }
  // The submission sets no User-Agent, so a value here shows that the default outbound headers
  // were applied to the probe.
  EXPECT_FALSE(seen[0].Header("User-Agent").empty());

  // A marked request is not asked about again.
  auto again = NegotiateImageReplay(*out);
  ASSERT_TRUE(again);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(ImageReplayTest, AnswersThatDoNotAnnounceTheProtocolLeaveTheRequestUnmarked) {
  struct Case {
    const char* name;
    FakeResponse answer;
  };
  // The redirect and the 404 both carry a correct announcement, so these rows can only pass if the
  // status is what rules them out.
  FakeResponse moved = FakeResponse::Redirect(302, server_.URL("/elsewhere"));
  moved.headers.emplace_back(kImageReplayProtocolHeader, kImageReplayProtocol);
  FakeResponse missing = FakeResponse::Text(404, "no models here");
  missing.headers.emplace_back(kImageReplayProtocolHeader, kImageReplayProtocol);
  for (const Case& c :
       {Case{"letter case", Announcing("Idempotency-Key-V1")},
        Case{"another version", Announcing("idempotency-key-v2")}, Case{"none", Announcing("")},
        Case{"not found", missing}, Case{"redirect", moved}}) {
    SCOPED_TRACE(c.name);
    // A copy for the handler, which takes its own by value and stays registered after this pass.
    FakeResponse answer = c.answer;
    server_.Handle("/v1/models", [answer](const FakeRequest&) { return answer; });
    // The redirect's target would announce the protocol with a 200. A probe that followed the
    // redirect would therefore mark the request and fail the check below.
    server_.Handle("/elsewhere",
                   [](const FakeRequest&) { return Announcing(kImageReplayProtocol); });
    size_t before = server_.RequestCount();
    // Calls the single probe directly, without the retry loop, so the count of one request
    // describes that probe alone.
    auto out = ProbeImageReplay(Client(), Request());
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_FALSE(RecoverableImageEndpoint(out->ctx, out->http));
    // One probe and no redirect followed.
    EXPECT_EQ(server_.RequestCount(), before + 1);
  }
}

TEST_F(ImageReplayTest, ConnectionsThatEndEarlyAreAskedAgainUpToThreeTimes) {
  // Atomic because the handler changes it while the test also writes it. Starting at 2, the first
  // two requests see 2 and 1 and are dropped, and the third sees 0 and is answered.
  std::atomic<int> drops = 2;
  server_.Handle("/v1/models", [&](const FakeRequest&) {
    if (drops.fetch_sub(1) > 0) {
      FakeResponse r;
      r.drop = true;
      return r;
    }
    return Announcing(kImageReplayProtocol);
  });
  auto marked = NegotiateImageReplay(Request());
  ASSERT_TRUE(marked) << marked.error().Text();
  EXPECT_TRUE(RecoverableImageEndpoint(marked->ctx, marked->http));
  // Two dropped probes and one answered probe make three, the full number of attempts allowed.
  EXPECT_EQ(server_.RequestCount(), 3u);

  // The counter stood at -1 after the first half. Set to 3, it drops every attempt of the second
  // negotiation, which brings the total from 3 to 6 requests.
  drops = 3;
  auto failed = NegotiateImageReplay(Request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(server_.RequestCount(), 6u);
  EXPECT_NE(failed.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_NE(failed.error().As<failure::RequestNotSentError>(), nullptr);
  // The connection error can still be found under both wrappers, so callers can tell the cause as
  // well as the fact that nothing was submitted.
  EXPECT_TRUE(failed.error().Is(outbound::kErrEOF)) << failed.error().Text();
}

TEST_F(ImageReplayTest, RefusalsAreNotRetried) {
  // The probe address fails the outbound policy (a link-local address):
  // nothing is sent.
  ProviderRequest odd{Base(), Submission("https://169.254.169.254/v1/images/generations")};
  auto refused = NegotiateImageReplay(odd);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_NE(refused.error().As<failure::RequestNotSentError>(), nullptr);
  EXPECT_EQ(server_.RequestCount(), 0u);

  // A certificate the client does not trust fails once, not three times.
  testing::TempDir other_dir;
  // This server gets a certificate of its own, while the fixture's network was given only the
  // certificate file of server_.
  FakeHttpServer stranger;
  ASSERT_FALSE(stranger.EnableTestTls(other_dir.path()).empty());
  ProviderRequest untrusted{Base(), Submission(stranger.URL("/v1/images/generations"))};
  auto distrusted = NegotiateImageReplay(untrusted);
  ASSERT_FALSE(distrusted);
  EXPECT_NE(distrusted.error().As<failure::RequestNotSentError>(), nullptr);
  // The handshake fails before any HTTP request is written, so the server has nothing to record.
  EXPECT_EQ(stranger.RequestCount(), 0u);

  // A submission whose context has ended is not probed.
  Context ended = Base().WithCancel();
  ended.Cancel();
  auto gone = NegotiateImageReplay(
      ProviderRequest{ended, Submission(server_.URL("/v1/images/generations"))});
  ASSERT_FALSE(gone);
  // Cancellation also stays visible through the wrappers, so a caller can tell a cancelled
  // submission from an endpoint that could not be reached.
  EXPECT_TRUE(gone.error().Is(kErrCanceled));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ImageReplayTest, ProviderCallsSendReplayableSubmissionsOnlyThroughTheDurablePath) {
  boost::json::object body{{"prompt", "a red kite"}};
  Config config;
  // Here the base URL already ends in "/v1", and the recorded paths show that the segment is not
  // added a second time.
  config.base_url = server_.URL("/v1");
  config.api_key = "sk-image";
  // Registered for the whole test, so a submission posted in the second half would be answered and
  // would show up in the request count.
  server_.Handle("/v1/images/generations", [](const FakeRequest&) { return Announcing(""); });

  // The endpoint does not speak the protocol: probed, then sent as usual.
  server_.Handle("/v1/models", [](const FakeRequest&) { return FakeResponse::Text(404, ""); });
  auto plain = PostJSON(Base(), "/images/generations", body, config, JSONTarget::kImage);
  ASSERT_TRUE(plain) << plain.error().Text();
  auto seen = server_.Requests();
  // The order matters as much as the count: the probe must come first and the POST second.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_EQ(seen[1].method, "POST");

  // It does, and no durable submission owner is there: nothing is posted.
  server_.Handle("/v1/models", [](const FakeRequest&) { return Announcing(kImageReplayProtocol); });
  auto owned = PostJSON(Base(), "/images/generations", body, config, JSONTarget::kImage);
  ASSERT_FALSE(owned);
  EXPECT_TRUE(owned.error().Is(kErrImageReplayOwnerMissing)) << owned.error().Text();
  seen = server_.Requests();
  // Two requests remain from the first half, so the third is the new probe and no POST followed
  // it. The call fails with the missing-owner error instead of falling back to an ordinary send.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/v1/models");
}

}  // namespace
}  // namespace zolvex::generation
