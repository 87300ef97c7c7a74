/*
 * Runs a Service against a scripted local HTTP fake and checks how it signs in, acknowledges,
 * cancels, views and revokes a connection. A test queues answers under a method-and-path key,
 * calls the service, then compares the returned value or error text and, where it matters, the
 * request the fake recorded. Queued answers are used up in order, so the calls in a test must
 * follow the order of its script. Error texts are compared literally, so rewording a message in
 * the service means changing it here too.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_managed_service.h"
#include "base/testing/temp_dir.h"
#include "tasks/managed/errors.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

using testing::ManagedAnswer;

// Every test gets its own directory, clock, fake and service. The service holds a pointer to
// clock_ and the address of fake_, so service_ is declared last: members are destroyed in reverse,
// and it goes while the others still exist.
class DeviceGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host name and client version set here come back in the exact request body that
    // DeviceCodeAnswerAndRequest expects, so change both together.
    Settings s;
    s.data_dir = dir_.path();
    s.origin = fake_.Origin();
    s.clock = &clock_;
    s.hostname = "studio-pc";
    s.client_version = "1.4.0";
    s.env = FixedEnv({});
    auto made = Service::New(std::move(s));
    ASSERT_TRUE(made) << made.error().Text();
    service_ = std::move(*made);
  }
  // Expected addresses are built from the fake's own origin because the service compares the
  // addresses in an answer with the origin it was configured with.
  std::string O() const { return fake_.Origin(); }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  testing::FakeManagedService fake_;
  std::unique_ptr<Service> service_;
};

// Each key serves twice: Script queues answers under it and Requests returns what arrived for it.
constexpr char kCode[] = "POST /api/oauth/device/code";
constexpr char kToken[] = "POST /api/oauth/device/token";
constexpr char kComplete[] = "POST /api/oauth/device/complete";
constexpr char kCancel[] = "POST /api/oauth/device/cancel";
constexpr char kView[] = "GET /v1/zolvex/connection";
constexpr char kRevoke[] = "DELETE /v1/zolvex/connection";

// Zeros and a missing address are replaced by defaults: expires_in 0 becomes 900, interval 0
// becomes 5, and without verification_uri the origin's /desktop-auth page is used.
TEST_F(DeviceGrantTest, DeviceCodeAnswerAndRequest) {
  fake_.Script(kCode, {ManagedAnswer::Json(200, R"({"device_code":"d1","user_code":"U1",)"
                                                R"("expires_in":0,"interval":0})")});
  auto got = service_->RequestDeviceCode();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->expires_in, 900);
  EXPECT_EQ(got->interval, 5);
  EXPECT_EQ(got->verification_uri, O() + "/desktop-auth");
  auto sent = fake_.Requests(kCode);
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as one string, so the order of the members counts and an added member
  // fails the test.
  EXPECT_EQ(sent[0].body,
            R"({"client_id":"zolvex-enterprise-v1","scope":"inference","client_version":"1.4.0",)"
            R"("hostname":"studio-pc"})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
}

// A refusal by status, a lost connection and an unusable 200 answer each have their own message.
// The redirect is reported like the 404 instead of being followed.
TEST_F(DeviceGrantTest, DeviceCodeRefusals) {
  struct Case {
    ManagedAnswer answer;
    std::string message;
  };
  // The last two cases check the confirmation addresses. A good verification_uri does not excuse a
  // verification_uri_complete on another origin, and /desktop-authx shows that merely starting
  // with the allowed path is not enough.
  const Case cases[] = {
      {ManagedAnswer::Json(429, "{}"), "连接尝试过于频繁，请稍后重试"},
      {ManagedAnswer::Json(404, "{}"), "Zolvex 服务未接受连接，请更新应用后重试"},
      {ManagedAnswer::Bare(302, {{"Location", "https://example.com/"}}),
       "Zolvex 服务未接受连接，请更新应用后重试"},
      {ManagedAnswer::Json(502, "{}"), "Zolvex 连接服务暂时不可用，请稍后重试"},
      {ManagedAnswer::Dropped(), "无法连接 Zolvex 服务，请检查网络后重试"},
      {ManagedAnswer::Json(200, R"({"device_code":"d","user_code":"  "})"), "企业授权响应无效"},
      {ManagedAnswer::Json(200, "<html>"), "企业授权响应无效"},
      {ManagedAnswer::Json(200, R"({"device_code":"d","user_code":"u","verification_uri":")" + O() +
                                    R"(/desktop-auth","verification_uri_complete":)"
                                    R"("http://localhost:1/desktop-auth"})"),
       "授权地址不属于当前企业源"},
      {ManagedAnswer::Json(200, R"({"device_code":"d","user_code":"u","verification_uri":")" + O() +
                                    R"(/desktop-authx"})"),
       "授权地址不在允许的确认页"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake_.Script(kCode, {c.answer});
    auto got = service_->RequestDeviceCode();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

// A refused poll is still a successful Result whose code tells the caller what to do next; a 400
// with an empty body reads as invalid_request. The Result itself fails for a 200 whose body is not
// JSON.
TEST_F(DeviceGrantTest, TokenPollCodes) {
  fake_.Script(
      kToken,
      {ManagedAnswer::Json(400, R"({"error":{"code":"slow_down"}})"), ManagedAnswer::Json(400, ""),
       ManagedAnswer::Json(428, R"({"error_code":"authorization_pending"})"),
       ManagedAnswer::Json(200, R"({"api_key":""})"), ManagedAnswer::Json(200, "nope")});
  EXPECT_EQ(service_->PollToken("d")->code, "slow_down");
  EXPECT_EQ(service_->PollToken("d")->code, "invalid_request");
  EXPECT_EQ(service_->PollToken("d")->code, "authorization_pending");
  // An empty key passes at this stage, with an empty code and success set. Rejecting it is left to
  // ValidateTokenSuccess, as TokenAnswerChecks shows.
  auto empty_key = service_->PollToken("d");
  ASSERT_TRUE(empty_key);
  EXPECT_EQ(empty_key->code, "");
  ASSERT_TRUE(empty_key->success);
  EXPECT_EQ(empty_key->success->api_key, "");
  auto bad = service_->PollToken("d");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "企业授权响应无效");
  EXPECT_EQ(fake_.Requests(kToken).front().body,
            R"({"client_id":"zolvex-enterprise-v1","device_code":"d"})");
}

// Covers both stages of a token answer: PollToken parses it, then ValidateTokenSuccess checks it
// against the origin and returns the identity.
TEST_F(DeviceGrantTest, TokenAnswerChecks) {
  auto body = [&](std::string token_id, std::string market) {
    std::string b = fake_.TokenSuccessBody();
    // The lengths 13 and 21 are those of the texts searched for, quotes included. Should the
    // fake's body stop containing either text, find returns npos and replace throws, so keep them
    // in step.
    b.replace(b.find("\"token_id\":17"), 13, "\"token_id\":" + token_id);
    b.replace(b.find("\"market\":\"enterprise\""), 21, "\"market\":\"" + market + "\"");
    return b;
  };
  struct Case {
    std::string body;
    std::string want;  // the key id, or the error
    bool ok;
  };
  // An id may be a number or a string of digits and is normalised, so 7 and "007" both give "7".
  // Zero and a boolean are refused, and the market is compared with its case.
  const Case cases[] = {
      {body("7", "enterprise"), "7", true},
      {body(R"("007")", "enterprise"), "7", true},
      {body("0", "enterprise"), "企业授权凭证无效", false},
      {body("true", "enterprise"), "企业授权响应无效", false},
      {body("7", "Enterprise"), "企业授权市场无效", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.Script(kToken, {ManagedAnswer::Json(200, c.body)});
    auto poll = service_->PollToken("d");
    // Folds the errors of both stages into one Result, so a case need not say which stage refuses
    // it.
    Result<TokenIdentity> id = poll ? ValidateTokenSuccess(O(), *poll->success)
                                    : Result<TokenIdentity>(Fail(poll.error()));
    if (c.ok) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(id->token_id, c.want);
      EXPECT_EQ(id->account_id, "42");
      EXPECT_EQ(poll->success->quota, 6250000);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Text(), c.want);
    }
  }
  // Fills one field at a time to pin the order of the checks: the address is reported first, then
  // the key, then the account, although the later fields are still empty each time. /V1 against
  // /v1 shows that the path's case counts.
  TokenSuccess t;
  t.base_url = O() + "/V1";
  EXPECT_EQ(ValidateTokenSuccess(O(), t).error().Text(), "企业接口返回的服务地址无效");
  t.base_url = O() + "/v1";
  t.market = t.group = "enterprise";
  EXPECT_EQ(ValidateTokenSuccess(O(), t).error().Text(), "企业授权密钥无效");
  t.api_key = "k";
  EXPECT_EQ(ValidateTokenSuccess(O(), t).error().Text(), "企业账号无效");
}

// The same error code weighs differently by status: access_denied means denied with a 400 but a
// plain failure with a 503. A 404 means expired even without a body.
TEST_F(DeviceGrantTest, AcknowledgementAnswers) {
  struct Case {
    ManagedAnswer answer;
    const Error* want;  // null: success
  };
  const Case cases[] = {
      {ManagedAnswer::Json(200, R"({"success":true})"), nullptr},
      {ManagedAnswer::Json(200, R"({"success":false})"), &kErrAcknowledgeFailed},
      {ManagedAnswer::Json(200, R"({"success":false,"error":"expired_token"})"),
       &kErrAuthorizationExpired},
      {ManagedAnswer::Json(503, R"({"error":"access_denied"})"), &kErrAcknowledgeFailed},
      {ManagedAnswer::Json(429, "{}"), &kErrAcknowledgeFailed},
      {ManagedAnswer::Json(404, ""), &kErrAuthorizationExpired},
      {ManagedAnswer::Json(400, R"({"error":"access_denied"})"), &kErrAuthorizationDenied},
      {ManagedAnswer::Json(302, ""), &kErrAcknowledgeFailed},
      {ManagedAnswer::Dropped(), &kErrAcknowledgeFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    fake_.Script(kComplete, {c.answer});
    auto got = service_->Acknowledge("d");
    if (c.want == nullptr) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Text();
    }
  }
  EXPECT_EQ(kErrAcknowledgeFailed.Text(), "确认企业授权失败");
  // The error is recognised through a wrapper. Denied and expired are final; the plain failure,
  // which also stands for a 429, a 503 and a dropped connection, is not.
  EXPECT_TRUE(IsPermanentAck(Error::Wrap("x", kErrAuthorizationDenied)));
  EXPECT_TRUE(IsPermanentAck(kErrAuthorizationExpired));
  EXPECT_FALSE(IsPermanentAck(kErrAcknowledgeFailed));
}

// A blank code succeeds without sending anything. Once a request is sent, even a 500 counts as
// success, while a connection dropped without an answer is a failure.
TEST_F(DeviceGrantTest, CancelSendsOnlyWithACodeAndIgnoresTheAnswer) {
  EXPECT_TRUE(service_->CancelRemote("  "));
  EXPECT_TRUE(fake_.Requests(kCancel).empty());
  fake_.Script(kCancel, {ManagedAnswer::Json(500, "{}"), ManagedAnswer::Dropped()});
  EXPECT_TRUE(service_->CancelRemote("d"));
  EXPECT_FALSE(service_->CancelRemote("d"));
  // A dropped answer on a reused connection may be sent once more.
  EXPECT_GE(fake_.Requests(kCancel).size(), 2u);
}

TEST_F(DeviceGrantTest, ConnectionView) {
  // The first answer has its tag in the header alone, padded with spaces: the spaces are trimmed
  // and the quotes kept. The second has a tag in both places, and the body's wins.
  ManagedAnswer tagged = ManagedAnswer::Json(
      200, R"({"market":"enterprise","account":{"id":"42"},"token_id":"17","key_name":"desk",)"
           R"("balance_cny":"3.20","quota":null,"quota_per_unit":500000})");
  tagged.headers.emplace_back("X-Zolvex-Catalog-ETag", " \"v9\" ");
  ManagedAnswer both = ManagedAnswer::Json(200, R"({"catalog_etag":"body-tag","quota":0})");
  both.headers.emplace_back("X-Zolvex-Catalog-ETag", "header-tag");
  fake_.Script(kView, {tagged, both, ManagedAnswer::Json(401, "{}"),
                       ManagedAnswer::Json(200, R"({"token_id":true})")});
  auto a = service_->RemoteConnectionOf("sk-1");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->view.catalog_etag, "\"v9\"");
  EXPECT_EQ(a->view.token_id, "17");
  EXPECT_FALSE(a->view.quota);
  EXPECT_EQ(fake_.Requests(kView)[0].Header("Authorization"), "Bearer sk-1");
  auto b = service_->RemoteConnectionOf("sk-1");
  EXPECT_EQ(b->view.catalog_etag, "body-tag");
  // The quota is optional: null in the first answer leaves it unset, while a 0 here must be a
  // present 0, since an empty optional does not equal 0.
  EXPECT_EQ(b->view.quota, 0);
  // A 401 is returned as a value with its status, not as an error.
  auto c = service_->RemoteConnectionOf("sk-1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 401);
  auto d = service_->RemoteConnectionOf("sk-1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "企业连接信息无效");
  // The failure carries the RemoteConnection, so a caller can still see that the service answered
  // with 200 although the body was unusable.
  ASSERT_NE(d.error().As<RemoteConnection>(), nullptr);
  EXPECT_EQ(d.error().As<RemoteConnection>()->status, 200);
}

// A 401 counts as disconnected just like a 204, whereas a 404 is a failure. Three calls make
// exactly three requests, so the refusal is not retried.
TEST_F(DeviceGrantTest, RevokeAnswers) {
  fake_.Script(kRevoke, {ManagedAnswer::Json(404, "{}"), ManagedAnswer::Json(401, "{}"),
                         ManagedAnswer::Bare(204)});
  auto refused = service_->RevokeRemote("sk-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "断开企业连接失败");
  EXPECT_TRUE(service_->RevokeRemote("sk-1"));
  EXPECT_TRUE(service_->RevokeRemote("sk-1"));
  auto sent = fake_.Requests(kRevoke);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-1");
}

TEST_F(DeviceGrantTest, CloseAbortsARequestInFlight) {
  fake_.Script(kCode, {ManagedAnswer::Stalled()});
  std::optional<Result<DeviceCodeResponse>> got;
  std::thread caller([&] { got = service_->RequestDeviceCode(); });
  // Waits until the request has reached the server; otherwise Close could run before the call
  // began and the test would not cover an abort in flight.
  ASSERT_TRUE(fake_.Server().WaitForRequests(1));
  service_->Close();
  // The result is written by the other thread, so it is read only after the join.
  caller.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Text(), "无法连接 Zolvex 服务，请检查网络后重试");
}

}  // namespace
}  // namespace zolvex::managed
