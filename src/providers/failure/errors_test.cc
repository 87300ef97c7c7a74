/*
 * Pins the texts, chains and retry decisions of the provider failure errors. Errors are built with
 * the public constructors, often wrapped once more, and then read back through Text(), As<T>(),
 * Is() and the deciding functions. Tables cover the decisions in which one kind has to win over
 * another, while single checks compare user-facing texts word for word. SameAs is used where a
 * function has to hand back its input rather than an equal-looking new error.
 */
#include "providers/failure/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/kernel/json.h"
#include "providers/failure/classify.h"
#include "system/outbound/network_condition.h"
#include "system/outbound/resumable.h"
#include "system/outbound/transport.h"

namespace zolvex::failure {
namespace {

// Leaves the status text and the other fields at their defaults, so a row's result depends on the
// code and the body alone.
Error ErrorsHttp(int status, std::string body = {}) {
  HTTPError e;
  e.status_code = status;
  e.body = std::move(body);
  return NewHTTPError(e);
}

TEST(SubmissionErrorsTest, TextsAndChains) {
  Error cause = Error::New("插件接口校验失败");
  Error protocol = NewProtocolPreparationError(cause);
  // The protocol kind shows the cause's bare text although a RequestPreparationError, whose own
  // text has a prefix, sits between the two.
  EXPECT_EQ(protocol.Text(), "插件接口校验失败");
  EXPECT_NE(protocol.As<RequestPreparationError>(), nullptr);
  EXPECT_TRUE(protocol.Is(cause));
  EXPECT_EQ(NewRequestPreparationError(cause).Text(), "本次请求准备失败：插件接口校验失败");
  EXPECT_EQ(NewSubmissionUnknownError(cause).Text(), "提交结果尚未确认：插件接口校验失败");
  EXPECT_EQ(NewReferenceStoragePreparationError(cause).Text(),
            "参考素材对象存储准备失败：插件接口校验失败");
  EXPECT_EQ(NewStatePendingError("t-1", cause).Text(),
            "上游任务状态尚未同步，将继续查询原任务（任务 t-1）");
  EXPECT_EQ(NewCircuitOpenError().Text(), "当前渠道连续失败，已暂时熔断，请稍后重试");
  // Reason and action are joined and each gains a full stop; the next check shows that a reason
  // alone gains none.
  EXPECT_EQ(NewPreparationUserError({"input_inaccessible", "本地素材文件无读取权限",
                                     "请检查文件权限或重新导入素材后重试"})
                .Text(),
            "本地素材文件无读取权限。请检查文件权限或重新导入素材后重试。");
  EXPECT_EQ(NewPreparationUserError({"input_inaccessible", "本地素材文件无读取权限", ""}).Text(),
            "本地素材文件无读取权限");
  // With reason and action blank, the cause provides the text.
  EXPECT_EQ(NewPreparationUserError({"", "", ""}, cause).Text(), "插件接口校验失败");

  Error missing = LocalMediaOpenError(Error::FromErrno(ENOENT, "open a.png"));
  const PreparationUserError* u = missing.As<PreparationUserError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->reason, "本地素材文件不存在或已被移除");
  // The errno must still be reachable below the user-facing error.
  EXPECT_TRUE(missing.HasErrno(ENOENT));
  EXPECT_EQ(LocalMediaOpenError(Error::FromErrno(EACCES)).As<PreparationUserError>()->reason,
            "本地素材文件无读取权限");
  Error other = Error::FromErrno(EIO);
  // EIO has no wording of its own, so the very same error has to come back.
  EXPECT_TRUE(LocalMediaOpenError(other).SameAs(other));
}

// The ended-job kind adds what the provider said of its job and nothing
// else: the text, the classification and the payload behind it stay the
// provider's own.
TEST(SubmissionErrorsTest, AnEndedJobKeepsTheProvidersWordsAndTheirClass) {
  const PayloadError payload = NewRawPayloadError(
      R"({"error":{"code":"content_policy_violation","message":"画面审核未通过"},"task_id":"j1"})");
  // One cause is a plain error, the other carries a PayloadError, so the loop shows that wrapping
  // neither loses a payload nor invents one.
  const Error causes[] = {Error::New("声明式协议任务失败（任务 j1）：视频描述涉及敏感内容"),
                          payload.ToError()};
  for (const Error& cause : causes) {
    SCOPED_TRACE(cause.Text());
    Error ended = NewProviderTaskEndedError("j1", "failed", cause);
    EXPECT_EQ(ended.Text(), cause.Text());
    const ProviderTaskEndedError* e = ended.As<ProviderTaskEndedError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->task_id, "j1");
    EXPECT_EQ(e->status, "failed");
    EXPECT_EQ(ClassifyError(ended).category, ClassifyError(cause).category);
    EXPECT_EQ(ClassifyError(ended).UserMessage(), ClassifyError(cause).UserMessage());
    EXPECT_EQ(ended.As<PayloadError>() != nullptr, cause.As<PayloadError>() != nullptr);
    // Neither cause matches a retryable rule, so the wrapped error is not polled again.
    EXPECT_FALSE(RetryableVideoPollError(Context::Background(), ended).retryable);
  }
}

TEST(SubmissionErrorsTest, SafeRouteRejection) {
  struct Case {
    const char* name;
    Error err;
    bool safe;
  };
  // The first row wraps a rejection inside an unknown submission to fix the order of the checks.
  // The two model_not_found rows differ only in the task_id, which turns the answer from true to
  // false for the same status of 400.
  const Case cases[] = {
      {"unknown wins", NewSubmissionUnknownError(NewSubmissionRejectedError(Error::New("no"))),
       false},
      {"rejected", Error::Wrap("x", NewSubmissionRejectedError(Error::New("no"))), true},
      {"preparation", NewRequestPreparationError(Error::New("x")), true},
      {"404", ErrorsHttp(404), true},
      {"429", ErrorsHttp(429), true},
      {"500", ErrorsHttp(500), false},
      {"400 model_not_found", ErrorsHttp(400, R"({"error":{"code":"model_not_found"}})"), true},
      {"400 model_not_found with task",
       ErrorsHttp(400, R"({"error":{"code":"model_not_found","task_id":"t-123456"}})"), false},
      {"400 other", ErrorsHttp(400, R"({"error":{"code":"bad"}})"), false},
      {"plain", Error::New("x"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeRouteRejection(c.err), c.safe) << c.name;
}

TEST(SubmissionErrorsTest, UncertainVideoSubmission) {
  const Context ctx = Context::Background();
  Error deadline = Error::Wrap("post", kErrDeadlineExceeded);
  // The context passed in is still live: the deadline sits in the error, so the create may have
  // reached the provider and is marked unknown.
  EXPECT_NE(UncertainVideoSubmission(ctx, deadline).As<SubmissionUnknownError>(), nullptr);
  Error cancel = Error::Wrap("post", kErrCanceled);
  EXPECT_TRUE(UncertainVideoSubmission(ctx, cancel).SameAs(cancel));
  // A 401 is a sure refusal and stays as it is, while the 502 below leaves the outcome open and
  // gets wrapped.
  Error unauthorised = ErrorsHttp(401);
  EXPECT_TRUE(UncertainVideoSubmission(ctx, unauthorised).SameAs(unauthorised));
  Error server = ErrorsHttp(502);
  EXPECT_NE(UncertainVideoSubmission(ctx, server).As<SubmissionUnknownError>(), nullptr);
  Error not_sent = NewRequestNotSentError(Error::New("refused"));
  EXPECT_TRUE(UncertainVideoSubmission(ctx, not_sent).SameAs(not_sent));
  // Matches no retryable kind, so it is not taken as a sign that a job was started.
  Error odd = Error::New("odd local failure");
  EXPECT_TRUE(UncertainVideoSubmission(ctx, odd).SameAs(odd));
}

TEST(RunnerErrorsTest, PollRetryTable) {
  struct Case {
    const char* name;
    Error err;
    bool retryable;
    bool not_ready;
  };
  // Several rows fix precedence. The backup link wraps a 403, which alone would not be retried.
  // The two JSON rows separate a cut-off reply, which may read well next time, from one nested
  // deeper than the limit of 2, which would fail again. A bare 404 counts as not ready, while a
  // 400 does so only with a task_not_found code.
  const Case cases[] = {
      {"cancel", kErrCanceled, false, false},
      {"module query", NewModuleQueryError(Error::New("x")), true, true},
      {"preparation", NewRequestPreparationError(Error::New("x")), false, false},
      {"download", NewVideoDownloadError("t", Error::New("x")), false, false},
      {"persist", NewVideoPersistError("t", Error::New("x")), false, false},
      {"backup link", NewVideoBackupLinkExpiredError(ErrorsHttp(403)), true, false},
      {"circuit", NewCircuitOpenError(), true, false},
      {"decode", NewResponseDecodeError(Error::New("bad json")), true, false},
      {"json syntax", Error::Wrap("poll", ParseJson("{\"status\":").error()), true, false},
      {"json too deep",
       Error::Wrap("poll", ParseJson("[[[1]]]", JsonParseOptions{.max_depth = 2}).error()), false,
       false},
      {"eof", Error::Wrap("read", outbound::kErrUnexpectedEOF), true, false},
      {"reset", Error::FromErrno(ECONNRESET), true, false},
      {"restart", outbound::kErrRemoteRestartRequired, true, false},
      {"deadline", kErrDeadlineExceeded, true, false},
      {"not ready", ErrorsHttp(400, R"({"error":{"code":"task_not_found"}})"), true, true},
      {"404", ErrorsHttp(404), true, true},
      {"409", ErrorsHttp(409), true, false},
      {"400", ErrorsHttp(400), false, false},
      {"503", ErrorsHttp(503), true, false},
      {"time-out", outbound::WithNetworkCondition(Error::New("x"), 28, 0), true, false},
      {"refused", Error::FromErrno(ECONNREFUSED), false, false},
  };
  for (const Case& c : cases) {
    RetryableVideoPoll got = RetryableVideoPollError(Context::Background(), c.err);
    EXPECT_EQ(got.retryable, c.retryable) << c.name;
    EXPECT_EQ(got.not_ready, c.not_ready) << c.name;
  }
  // A 503 is retryable in the table above; the ended context alone turns the answer to false.
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_FALSE(RetryableVideoPollError(ended, ErrorsHttp(503)).retryable);
}

TEST(RunnerErrorsTest, TextsAndLabels) {
  Error cause = Error::New("connection reset");
  EXPECT_EQ(NewVideoDownloadError("task_1", cause).Text(),
            "视频结果下载失败（任务 task_1）：connection reset");
  // A blank id leaves out the task brackets instead of showing them empty.
  EXPECT_EQ(NewVideoDownloadError(" ", cause).Text(), "视频结果下载失败：connection reset");
  EXPECT_EQ(NewVideoPersistError("", cause).Text(), "视频结果保存失败：connection reset");
  EXPECT_EQ(NewVideoBackupLinkExpiredError(cause).Text(), "connection reset");
  EXPECT_EQ(NewImageRecoveryError(cause).Text(),
            "图片结果尚未确认，已停止自动重发；请保留任务记录并联系支持查询结果");

  ReferenceUploadMeta meta;
  meta.kind = "video";
  meta.index = 2;
  meta.stage = "put";
  meta.attempt = 3;
  EXPECT_EQ(meta.Label(), "参考视频 2 上传文件（第 3 次）");
  // An unknown stage adds no step and must not leave a trailing space; attempt 0 leaves out the
  // count.
  meta.stage = "other";
  meta.attempt = 0;
  EXPECT_EQ(meta.Label(), "参考视频 2");
  EXPECT_EQ(ReferenceMediaLabel("image", 0), "参考图片 1");
  // The index is zero-based, so 4 prints as 5, and an unknown kind falls back to the general word.
  EXPECT_EQ(ReferenceMediaLabel("x", 4), "参考素材 5");

  ReferenceUploadError put;
  put.meta.kind = "image";
  put.meta.index = 1;
  put.meta.stage = "put";
  put.detail = "PUT https://bucket.example.com/a?X-Amz-Signature=abc failed";
  Error e = NewReferenceUploadError(put, Error::New("x"));
  // The signed address must not reach the user: screening cuts the detail down to "PUT failed"
  // before the text is made.
  EXPECT_EQ(e.Text(), "参考图 1 上传文件失败：PUT failed");
  EXPECT_TRUE(e.Is(kErrZolvexSeedanceUploadUnavailable));
  put.meta.stage = "create";
  // The same upload failing at another stage does not gain the identity that marks the receiving
  // side as unavailable.
  EXPECT_FALSE(
      NewReferenceUploadError(put, Error::New("x")).Is(kErrZolvexSeedanceUploadUnavailable));
}

TEST(MediaErrorsTest, LegacyConversion) {
  MediaHTTPError m;
  m.status_code = 402;
  m.request_id = "req-legacy-1";
  m.task_error.code = "insufficient_user_quota";
  m.task_error.category = "quota_user";
  m.task_error.message = "no money";
  // The extra wrapper shows that the media error is found below the top of the chain.
  Error converted = LegacyMediaError(Error::Wrap("call", NewMediaHTTPError(m)));
  const HTTPError* h = converted.As<HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->status_code, 402);
  EXPECT_EQ(h->request_id, "req-legacy-1");
  // No body was set, so it is rebuilt from `task_error`. The text is compared exactly: it fixes
  // the key order and the absence of empty fields. The request id was set only on the outer
  // struct, so it shows up in `h->request_id` and not in the JSON.
  EXPECT_EQ(
      h->body,
      R"({"error":{"code":"insufficient_user_quota","category":"quota_user","message":"no money"}})");
  // The category survives the conversion because the rebuilt body carries it.
  EXPECT_EQ(ClassifyError(converted).category, "quota_user");
  Error plain = Error::New("x");
  EXPECT_TRUE(LegacyMediaError(plain).SameAs(plain));
}

TEST(PayloadErrorTest, Texts) {
  // A message of spaces counts as missing, so the text comes from classifying the raw JSON.
  PayloadError blank("{\"code\":\"rate_limit_exceeded\"}", "   ");
  EXPECT_EQ(blank.Text(), "请求过于频繁。请稍后再试。");
  PayloadError spaced("raw", " 失败 ");
  // A message with real characters is kept along with its outer spaces.
  EXPECT_EQ(spaced.Text(), " 失败 ");
  EXPECT_EQ(NewRawPayloadError("{\"code\":\"rate_limit_exceeded\"}").Message(),
            "请求过于频繁。请稍后再试。");
}

}  // namespace
}  // namespace zolvex::failure
