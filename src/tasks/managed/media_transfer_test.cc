/*
 * Drives MediaClient's upload path against a fake control service and a fake storage host, and
 * checks both what the caller gets and what the hosts were sent. Upload plans point at addresses
 * on the storage fake, and scripted answers, set before the call that meets them, decide which put
 * or control request fails. The recording clock keeps the pauses asked for, so tests can assert
 * them. Hooks gather observations and progress lines in shared vectors under one mutex. The last
 * tests cover error wrapping, storage error bodies and header filtering.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "base/testing/fake_managed_service.h"
#include "providers/failure/errors.h"
#include "tasks/managed/managed_test_support.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// Cycles through a to z so that slices at different offsets differ. Ten parts of 8 bytes start at
// letters 0, 8, 16, 24, 6, 14, 22, 4, 12 and 20, all distinct, so a part stored under the wrong
// number is noticed.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class MediaTransferTest : public ::testing::Test {
 protected:
  // The hooks capture this and the options borrow clock_, so the client must be gone before the
  // fixture is. Tests hold it in a local variable, which ends first.
  std::unique_ptr<MediaClient> Client() {
    generation::MediaClientSettings s;
    s.base_url = service_.Origin();
    s.api_key = "sk-canary-5150";
    s.allow_http_test = true;
    s.hooks.storage_observe = [this](const generation::UploadObservation& o) {
      std::lock_guard lock(mu_);
      observations_.push_back(o);
    };
    s.hooks.progress = [this](std::string_view, int64_t done, int64_t total,
                              std::string_view phase) {
      std::lock_guard lock(mu_);
      progress_.push_back(std::string(phase) + " " + std::to_string(done) + "/" +
                          std::to_string(total));
    };
    MediaClientOptions o;
    o.clock = &clock_;
    return std::make_unique<MediaClient>(std::move(s), o);
  }
  // Builds a multipart session with one part per size, numbered from 1. The first size becomes
  // part_bytes, so sizes must not be empty: {8, 8, 3} gives part_bytes 8 and a short last part,
  // while {8, 3, 8} makes an invalid plan.
  UploadSession Plan(std::vector<int64_t> sizes, std::string prefix = "/part/") {
    UploadSession s;
    s.ticket = "tk-1";
    UploadPlan plan;
    plan.part_bytes = sizes.front();
    for (size_t i = 0; i < sizes.size(); ++i) {
      UploadPart p;
      p.number = static_cast<int64_t>(i + 1);
      p.bytes = sizes[i];
      p.upload_url = storage_.URL(prefix + std::to_string(i + 1)) + "?sig=p" + std::to_string(i);
      plan.parts.push_back(std::move(p));
    }
    s.multipart = std::move(plan);
    return s;
  }
  // Reads multipart without a check, so it takes only sessions that have a plan, such as those
  // from Plan.
  std::string SessionJson(const UploadSession& s) {
    json::array parts;
    for (const auto& p : s.multipart->parts) {
      parts.push_back(json::object{{"number", p.number},
                                   {"bytes", p.bytes},
                                   {"received", p.received},
                                   {"upload_url", p.upload_url}});
    }
    return json::serialize(json::object{
        {"ticket", s.ticket},
        {"multipart", json::object{{"part_bytes", s.multipart->part_bytes}, {"parts", parts}}}});
  }
  // The bytes value stays 19, yet tests that send 75 or 5 bytes accept this answer too:
  // confirmation rests on the address, not on a matching size.
  std::string Confirmed() {
    return R"({"url":")" + storage_.URL("/media/done.png") +
           R"(","kind":"image","mime":"image/png","bytes":19,"sha256":"ab"})";
  }

  RecordingClock clock_;
  testing::FakeManagedService service_;
  testing::FakeStorageHost storage_;
  std::mutex mu_;
  std::vector<generation::UploadObservation> observations_;
  std::vector<std::string> progress_;
};

// Each refused case breaks one rule and expects that rule's message. The plan 8 + 8 + 3 fills 19
// bytes exactly; against 20 it falls one short, and as {8, 3, 8} the sum still fits but the short
// part is not last.
TEST_F(MediaTransferTest, SessionsAreCheckedAgainstTheSize) {
  auto c = Client();
  const Context ctx = Context::Background();
  EXPECT_TRUE(c->ValidateUpload(ctx, 19, Plan({8, 8, 3})));
  struct Case {
    UploadSession session;
    int64_t total;
    std::string error;
  };
  UploadSession renumbered = Plan({8, 8, 3});
  renumbered.multipart->parts[0].number = 2;
  UploadSession single;
  single.ticket = "tk";
  single.upload_url = storage_.URL("/one");
  single.upload_method = "POST";
  UploadSession no_ticket = Plan({8});
  no_ticket.ticket = "";
  UploadSession bad_url = Plan({8});
  bad_url.multipart->parts[0].upload_url = "ftp://127.0.0.1/x";
  UploadSession received_blank = Plan({8, 3});
  received_blank.multipart->parts[0].received = true;
  received_blank.multipart->parts[0].upload_url = "";
  // A received part is not sent again, so its blank address is accepted; part 2 still needs a
  // valid one.
  EXPECT_TRUE(c->ValidateUpload(ctx, 11, received_blank));
  for (const Case& k : std::vector<Case>{
           {Plan({8, 8, 3}), 20, "素材上传分片大小不一致"},
           {Plan({8, 3, 8}), 19, "素材上传分片无效"},
           {renumbered, 19, "素材上传分片无效"},
           {single, 5, "素材上传方式无效"},
           {no_ticket, 8, "素材上传编号无效"},
           {bad_url, 8, "外部服务地址只支持 http/https"},
       }) {
    Status st = c->ValidateUpload(ctx, k.total, k.session);
    ASSERT_FALSE(st) << k.error;
    EXPECT_EQ(st.error().Text(), k.error);
  }
  single.upload_method = "put";
  EXPECT_TRUE(c->ValidateUpload(ctx, 5, single));
}

// The caller leaves resumable unset, yet the body carries it as true, because CreateUpload sets
// the field itself.
TEST_F(MediaTransferTest, CreateAlwaysAsksForAResumableSession) {
  service_.Script("POST /v1/media/uploads",
                  {testing::ManagedAnswer::Json(200, SessionJson(Plan({8, 3})))});
  auto c = Client();
  UploadRequest req;
  req.kind = "image";
  req.bytes = 11;
  req.sha256 = "ab";
  req.mime = "image/png";
  auto s = c->CreateUpload(Context::Background(), req);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(service_.Requests("POST /v1/media/uploads").at(0).body,
            R"({"resumable":true,"kind":"image","bytes":11,"sha256":"ab","mime":"image/png"})");
  // The service again offers 8 + 3 = 11 bytes, one fewer than now asked for. CreateUpload checks
  // the size itself, so the error carries the create stage although the HTTP exchange succeeded.
  req.bytes = 12;
  auto wrong = c->CreateUpload(Context::Background(), req);
  ASSERT_FALSE(wrong);
  const auto* u = wrong.error().As<generation::UploadError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->meta.stage, "create");
  EXPECT_EQ(wrong.error().Text(), "素材上传分片大小不一致");
}

// Three 503 answers use up the three pauses and the fourth, last attempt succeeds, hence three
// waits for four requests.
TEST_F(MediaTransferTest, ConfirmationIsRepeatedAfterGrowingPauses) {
  service_.Script(
      "POST /v1/media/uploads/complete",
      {testing::ManagedAnswer::Json(503, "{}"), testing::ManagedAnswer::Json(503, "{}"),
       testing::ManagedAnswer::Json(503, "{}"), testing::ManagedAnswer::Json(200, Confirmed())});
  auto c = Client();
  auto done = c->ConfirmUpload(Context::Background(), "tk-1");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->url, storage_.URL("/media/done.png"));
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(clock_.waits(), (std::vector<ms>{ms(250), ms(500), ms(1000)}));

  // A 400 is not retried, so the count goes from four to five; a full set of attempts would make
  // it eight.
  service_.Script("POST /v1/media/uploads/complete", {testing::ManagedAnswer::Json(400, "{}")});
  auto refused = c->ConfirmUpload(Context::Background(), "tk-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(service_.Requests("POST /v1/media/uploads/complete").size(), 5u);
  // An empty object decodes without error, but its url is blank, so confirmation fails despite the
  // 200.
  service_.Script("POST /v1/media/uploads/complete", {testing::ManagedAnswer::Json(200, "{}")});
  auto blank = c->ConfirmUpload(Context::Background(), "tk-1");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "参考素材未能确认，请重新提交");
}

TEST_F(MediaTransferTest, PartsGoFourAtATimeWithTheirOwnHeaders) {
  // 10 * 8 - 5 = 75 bytes: nine parts of 8 and one of 3.
  const std::string content = Content(10 * 8 - 5);
  UploadSession s = Plan({8, 8, 8, 8, 8, 8, 8, 8, 8, 3});
  for (auto& p : s.multipart->parts) {
    // A plan may ask for headers, but some names must not reach storage. HTTP header names ignore
    // case, so the lower-case x-zolvex-tag has to be dropped as well.
    p.required_headers = {{"Content-Type", "image/png"},
                          {"Authorization", "Bearer leak"},
                          {"X-Doride-Trace", "t"},
                          {"x-zolvex-tag", "t"}};
  }
  storage_.RequireHeader("Content-Type", "image/png");
  // Holding each put open for 40 ms makes them overlap; without it the lower bound of 2 open puts
  // could fail by chance.
  storage_.SetPutDelay(std::chrono::milliseconds(40));
  service_.Script("POST /v1/media/uploads/complete",
                  {testing::ManagedAnswer::Json(200, Confirmed())});
  auto c = Client();
  auto done = c->CompleteUpload(Context::Background(), content, "参考图片 1", s);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_LE(storage_.MaxOpenPuts(), 4);
  EXPECT_GE(storage_.MaxOpenPuts(), 2);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(storage_.Stored("/part/" + std::to_string(i + 1)),
              content.substr(static_cast<size_t>(i) * 8, 8));
  }
  for (const auto& r : storage_.Server().Requests()) {
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("X-Doride-Trace"));
    EXPECT_FALSE(r.HasHeader("X-Zolvex-Tag"));
    EXPECT_FALSE(r.HasHeader("X-NoltAPI-Media-Protocol"));
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(observations_.size(), 10u);
  for (const auto& o : observations_) {
    EXPECT_EQ(o.request->url.find("sig="), std::string::npos);
    EXPECT_TRUE(o.dispatched);
    EXPECT_EQ(o.route, "direct");
  }
  EXPECT_EQ(progress_.front(), "resuming 0/75");
  EXPECT_EQ(progress_.back(), "processing 75/75");
  EXPECT_TRUE(service_.Requests("POST /v1/media/uploads/abort").empty());
}

// The winner stands second each time, so simply taking the first error would fail. A 400 outranks
// a 403, a 403 outranks a 503, and a 503 outranks a cancelled put while the caller's own context
// is live.
TEST_F(MediaTransferTest, TheWorstPartErrorIsReported) {
  auto http = [](int status) {
    failure::MediaHTTPError e;
    e.status_code = status;
    return generation::NewUploadError({}, failure::NewMediaHTTPError(e));
  };
  const Context live = Context::Background();
  auto chosen = SelectMultipartPutError(live, {http(403), http(400)});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->As<failure::MediaHTTPError>()->status_code, 400);
  chosen = SelectMultipartPutError(live, {http(503), http(403)});
  EXPECT_EQ(chosen->As<failure::MediaHTTPError>()->status_code, 403);
  chosen = SelectMultipartPutError(live, {Error::Wrap("put", kErrCanceled), http(503)});
  EXPECT_EQ(chosen->As<failure::MediaHTTPError>()->status_code, 503);
  EXPECT_FALSE(SelectMultipartPutError(live, {}));
}

// A 400 is final: the storage answer's code and request id reach the caller, no resume is asked
// for, and the ticket is given up with one abort. The HTTP details and the upload details are both
// found in the same error.
TEST_F(MediaTransferTest, ARefusedPartEndsTheUploadWithOneAbort) {
  storage_.ScriptPut("/part/2", {testing::StorageAnswer::Error(400, "InvalidDigest", "req-42")});
  auto c = Client();
  auto r = c->CompleteUpload(Context::Background(), Content(19), "x", Plan({8, 8, 3}));
  ASSERT_FALSE(r);
  const auto* h = r.error().As<failure::MediaHTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->status_code, 400);
  EXPECT_EQ(h->task_error.code, "InvalidDigest");
  EXPECT_EQ(h->request_id, "req-42");
  EXPECT_EQ(r.error().Text(), "素材直传未完成（HTTP 400）");
  const auto* u = r.error().As<generation::UploadError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->meta.stage, "put");
  EXPECT_TRUE(u->dispatched);
  auto aborts = service_.Requests("POST /v1/media/uploads/abort");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].body, R"({"ticket":"tk-1"})");
  EXPECT_TRUE(service_.Requests("POST /v1/media/uploads/resume").empty());
}

TEST_F(MediaTransferTest, ExpiredAndBusyPartsResumeAtTheirNewAddresses) {
  storage_.ScriptPut("/part/1", {testing::StorageAnswer::Error(503, "SlowDown")});
  storage_.ScriptPut("/part/2", {testing::StorageAnswer::Error(403, "AccessDenied")});
  UploadSession resumed = Plan({8, 8, 3}, "/new/");
  service_.Script("POST /v1/media/uploads/resume",
                  {testing::ManagedAnswer::Json(200, SessionJson(resumed))});
  service_.Script("POST /v1/media/uploads/complete",
                  {testing::ManagedAnswer::Json(200, Confirmed())});
  const std::string content = Content(19);
  auto c = Client();
  auto r = c->CompleteUpload(Context::Background(), content, "x", Plan({8, 8, 3}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(service_.Requests("POST /v1/media/uploads/resume").size(), 1u);
  // The resumed plan marks nothing as received, so all three parts go to the new addresses, even
  // part 3, whose first put was not scripted to fail.
  EXPECT_EQ(storage_.Stored("/new/1"), content.substr(0, 8));
  EXPECT_EQ(storage_.Stored("/new/2"), content.substr(8, 8));
  EXPECT_EQ(storage_.Stored("/new/3"), content.substr(16));
  EXPECT_TRUE(service_.Requests("POST /v1/media/uploads/abort").empty());
  EXPECT_EQ(clock_.waits().at(0), std::chrono::milliseconds(250));
}

// A resumed session must keep its ticket. Sizes and addresses are fine here, so the ticket alone
// causes the refusal, and the abort names tk-1, with which the upload began.
TEST_F(MediaTransferTest, AResumeWithAnotherTicketAbortsTheOldOne) {
  storage_.ScriptPut("/part/1", {testing::StorageAnswer::Error(503, "SlowDown")});
  UploadSession other = Plan({8, 8, 3}, "/new/");
  other.ticket = "tk-2";
  service_.Script("POST /v1/media/uploads/resume",
                  {testing::ManagedAnswer::Json(200, SessionJson(other))});
  auto c = Client();
  auto r = c->CompleteUpload(Context::Background(), Content(19), "x", Plan({8, 8, 3}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "恢复上传的素材编号或分片发生变化");
  auto aborts = service_.Requests("POST /v1/media/uploads/abort");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].body, R"({"ticket":"tk-1"})");
}

// A 307 asks for the same method and body at another address, so following it would send the media
// to a place the session never named.
TEST_F(MediaTransferTest, StorageRedirectsAreNeverFollowed) {
  storage_.ScriptPut("/one", {testing::StorageAnswer::Redirect(307, storage_.URL("/elsewhere"))});
  UploadSession s;
  s.ticket = "tk-s";
  s.upload_url = storage_.URL("/one");
  auto c = Client();
  auto r = c->CompleteUpload(Context::Background(), Content(5), "x", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "参考素材上传不允许重定向");
  ASSERT_NE(r.error().As<generation::UploadError>(), nullptr);
  EXPECT_EQ(storage_.PutCount("/elsewhere"), 0);
  for (const auto& req : storage_.Server().Requests()) EXPECT_NE(req.path, "/elsewhere");
  // A single address is never aborted.
  EXPECT_TRUE(service_.Requests("POST /v1/media/uploads/abort").empty());
}

// The rounds run: put 500, incomplete; put 500, incomplete; put stored, confirmed. That makes
// three puts and three asks. The confirm loop does not retry a 400, so each scripted answer serves
// one round, and each round reports progress from zero again.
TEST_F(MediaTransferTest, ASinglePutIsRepeatedAfterAskingWhetherItArrived) {
  storage_.ScriptPut("/one", {testing::StorageAnswer::Error(500, "", ""),
                              testing::StorageAnswer::Error(500, "", "")});
  service_.Script("POST /v1/media/uploads/complete",
                  {testing::ManagedAnswer::Json(
                       400, R"({"error":{"code":"media_upload_incomplete","message":"no"}})"),
                   testing::ManagedAnswer::Json(
                       400, R"({"error":{"code":"media_upload_incomplete","message":"no"}})"),
                   testing::ManagedAnswer::Json(200, Confirmed())});
  UploadSession s;
  s.ticket = "tk-s";
  s.upload_url = storage_.URL("/one");
  auto c = Client();
  auto r = c->CompleteUpload(Context::Background(), Content(5), "x", s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(storage_.PutCount("/one"), 3);
  EXPECT_EQ(storage_.Stored("/one"), Content(5));
  std::lock_guard lock(mu_);
  EXPECT_EQ(std::count(progress_.begin(), progress_.end(), "resuming 0/5"), 3);
}

TEST_F(MediaTransferTest, ACancelMidTransferStillAborts) {
  storage_.ScriptPut("/part/1", {testing::StorageAnswer::Stalled()});
  const Context ctx = Context::Background().WithCancel();
  auto c = Client();
  auto pending = std::async(std::launch::async, [&] {
    return c->CompleteUpload(ctx, Content(19), "x", Plan({8, 8, 3}));
  });
  // Waits until all three puts have arrived, so the cancel meets a transfer in progress and not
  // one still starting.
  ASSERT_TRUE(storage_.Server().WaitForRequests(3));
  ctx.Cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().Text();
  const auto* u = r.error().As<generation::UploadError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->meta.stage, "put");
  // The abort must get through although ctx is already cancelled by then.
  EXPECT_EQ(service_.Requests("POST /v1/media/uploads/abort").size(), 1u);
}

// Without a body there is no code to read, so the error takes the fallback code storage_put_failed
// and the request id from the response header. Calling PutUploadBytes directly leaves confirmation
// and abort out of the test.
TEST_F(MediaTransferTest, AStorageErrorWithoutBodyTakesTheHeaderRequestId) {
  testing::StorageAnswer bare;
  bare.status = 400;
  bare.headers = {{"X-Cos-Request-Id", "cos-7"}};
  storage_.ScriptPut("/one", {bare});
  auto c = Client();
  UploadSession s;
  s.ticket = "tk-s";
  s.upload_url = storage_.URL("/one");
  Status st = c->PutUploadBytes(Context::Background(), Content(3), s);
  ASSERT_FALSE(st);
  const auto* h = st.error().As<failure::MediaHTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->task_error.code, "storage_put_failed");
  EXPECT_EQ(h->request_id, "cos-7");
  // Already an upload error: kept as it is.
  const Context other = WithUploadMeta(Context::Background(), "complete", 3);
  Error again = WrapUploadError(other, st.error());
  EXPECT_EQ(again.As<generation::UploadError>()->meta.stage, "put");
  EXPECT_EQ(WrapUploadError(Context::Background(), Error::New("x"))
                .As<generation::UploadError>()
                ->meta.stage,
            "");
}

// The entity reference must stay as written and not be expanded to its declared text. Input that
// is not XML gives an empty code.
TEST(StorageErrorBodyTest, ReadsOnlyPlainElementText) {
  auto f = ScanStorageErrorBody(
      R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e "boom">]><Error><Code>NoSuchKey</Code>)"
      R"(<RequestId>&e;</RequestId></Error>)");
  EXPECT_EQ(f.code, "NoSuchKey");
  EXPECT_EQ(f.request_id, "&e;");
  EXPECT_EQ(ScanStorageErrorBody("not xml").code, "");
  EXPECT_TRUE(SkipStorageHeader(" Proxy-Authorization "));
  EXPECT_TRUE(SkipStorageHeader("X-Canvas-Id"));
  EXPECT_FALSE(SkipStorageHeader("Content-Type"));
}

}  // namespace
}  // namespace zolvex::managed
