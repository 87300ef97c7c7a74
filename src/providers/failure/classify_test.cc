#include "providers/failure/classify.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/kernel/app_error.h"
#include "base/kernel/context.h"
#include "providers/failure/errors.h"
#include "providers/failure/provider_text.h"
#include "system/outbound/errors.h"
#include "system/outbound/network_condition.h"

namespace zolvex::failure {
namespace {

constexpr char kStoredPreupload[] =
    "参考素材上传失败，本次尚未开始生成。请检查网络或稍后重试。排查编号：任务 task_000123。";

Error HTTP(int status, std::string body = {}) {
  HTTPError e;
  e.status_code = status;
  e.body = std::move(body);
  return NewHTTPError(e);
}

struct HTTPCase {
  int status;
  const char* body;
  const char* category;
  const char* message;  // the exact user message; "" to skip
};

TEST(ClassifyHTTPTest, StatusAndBodyTable) {
  const HTTPCase cases[] = {
      {413, "request entity too large", "input_too_large",
       "整次请求的数据量超过接口上限。请减少参考素材，或改用可公开访问的素材链接后再提交。"},
      {413, "image too large: exceeds 10485760", "input_too_large",
       "单个参考文件过大。请压缩或更换该素材后再提交。"},
      {400,
       R"({"error":{"code":"invalid_parameter","message":"duration must be in range [2, 15] seconds"}})",
       "invalid_params", "视频时长不符合模型要求。请将时长调整为 2–15 秒后重试。"},
      {400, R"({"code":"InputImageSensitiveContentDetected.PrivacyInformation"})",
       "moderation_reference",
       "参考图片疑似包含真人形象，该模型拒绝生成。请检查并更换参考图片后重新生成。"},
      {524, "", "timeout",
       "模型服务响应超时，请求可能仍在服务端执行。请先查询原任务或到供应商核对状态，不要立即重新提"
       "交。"},
      {504, "", "timeout", "模型服务响应超时。请稍后查询原任务，不要立即重新提交。"},
      {400, "<!DOCTYPE html><html><body>oops</body></html>", "invalid_params", ""},
      {200, "<!DOCTYPE html><html><body>oops</body></html>", "malformed_response", ""},
      {502, "<!DOCTYPE html><html><body>oops</body></html>", "provider_unavailable", ""},
      {401, "rate limit exceeded", "auth", ""},
      {429, "You exceeded your current quota", "quota_unknown", ""},
      {402,
       R"j({"code":"video_reservation_failed","message":"insufficient balance for this video request (id x)"})j",
       "quota_user", "当前账号可用额度不足。请检查账号余额，补充额度或调整令牌、套餐额度后重试。"},
      {402, "", "quota_unknown", ""},
      {0, "", "unknown", ""},
      {302, "", "unknown", ""},
      {500, "database or disk is full", "provider_unavailable", ""},
      {200, "database or disk is full", "unknown", ""},
      {403, "", "permission", ""},
      {404, "", "model_missing", ""},
      {501, "", "model_missing", ""},
      {503, "", "provider_unavailable", ""},
      {599, "", "provider_unavailable", ""},
      {418, "", "unknown", ""},
      {422, "", "invalid_params", ""},
      // A vague invalid-parameter text is not trusted under a 5xx.
      {500, "invalid argument", "provider_unavailable", ""},
  };
  for (const HTTPCase& c : cases) {
    Failure f = ClassifyHTTP(c.status, "status text", c.body);
    EXPECT_EQ(f.category, c.category) << c.status << " " << c.body;
    EXPECT_EQ(f.http_status, c.status) << c.body;
    if (c.message[0] != '\0') {
      EXPECT_EQ(f.UserMessage(), c.message) << c.status << " " << c.body;
    }
  }
  Failure slow = ClassifyHTTP(524, "", "");
  EXPECT_TRUE(slow.uncertain);
  EXPECT_FALSE(slow.retryable);
  EXPECT_TRUE(ClassifyHTTP(504, "", "").retryable);
}

TEST(ClassifyHTTPTest, StoredPreparationBodyIsUncertain) {
  Failure f = ClassifyHTTP(500, "", kStoredPreupload);
  EXPECT_EQ(f.category, "submission_uncertain");
  EXPECT_TRUE(f.uncertain);
  EXPECT_EQ(f.http_status, 500);
}

TEST(ClassifyHTTPTest, CanaryCredentialsLeaveNoTrace) {
  const std::string key = "sk-canary0123456789abcdefABCDEF";
  const std::string token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  const std::string body =
      R"({"error":{"code":"invalid_api_key","message":"Incorrect API key provided: )" + key +
      R"(. Authorization: Bearer )" + token + R"(","request_id":"req-)" + key + R"("}})";
  Failure f = ClassifyHTTP(401, "", body);
  EXPECT_EQ(f.category, "auth");
  for (const std::string* field : {&f.reason, &f.action, &f.provider_code, &f.provider_message,
                                   &f.param, &f.request_id, &f.task_id, &f.server_message}) {
    EXPECT_EQ(field->find("canary"), std::string::npos) << *field;
    EXPECT_EQ(field->find("eyJ"), std::string::npos) << *field;
  }
  std::string message = f.UserMessage();
  EXPECT_EQ(message.find("canary"), std::string::npos) << message;
  EXPECT_EQ(message.find("eyJ"), std::string::npos) << message;
  EXPECT_EQ(HTTP(401, body).Text().find("canary"), std::string::npos);
}

struct TextCase {
  const char* text;
  const char* category;
  const char* reason;  // "" to skip
  const char* action;  // checked when reason is set
};

TEST(ClassifyTextTest, Table) {
  const TextCase cases[] = {
      {"", "unknown", "生成失败", "请查看详情后再决定是否重试"},
      {"   ", "unknown", "", ""},
      {"Request failed with status code 429", "throttled", "", ""},
      {"dial tcp 10.0.0.1:443: connect: connection refused", "network", "", ""},
      {"连接模型服务失败，请检查渠道地址和网络", "network", "", ""},
      {"视频结果下载失败", "download_failed", "", ""},
      {"任务已取消。请核对原任务的结果与扣费状态。", "cancelled", "", ""},
      {"模型服务响应超时。请稍后查询原任务，不要立即重新提交。", "timeout", "", ""},
      {"<html><body>HTTP 502 Bad Gateway</body></html>", "provider_unavailable", "", ""},
      {"<html><body>oops</body></html>", "malformed_response", "", ""},
      {"database is locked", "local_storage", "", ""},
      {"write local resource: no space left on device", "local_disk_full", "", ""},
      {"no space left on device", "unknown", "", ""},
      {"{}", "unknown", "", ""},
      {"[1,2]", "unknown", "", ""},
      {"参考图片 2：图片尺寸过小", "invalid_params", "参考图片 2：图片尺寸过小", ""},
      {"模型不支持该分辨率，请改用 1080p", "unknown", "模型不支持该分辨率", "请改用 1080p"},
      {"首帧图片尺寸过小。请上传不小于 300 像素的图片", "invalid_params", "首帧图片尺寸过小",
       "请上传不小于 300 像素的图片"},
      {R"({"error":{"message":"当前分组暂无可用渠道"}})", "provider_unavailable", "", ""},
      {R"({"error":{"code":"INVALID_REFERENCE_AUDIO","message":"reference audio 1: could not download from the given https url"}})",
       "invalid_params", "第 1 段参考音频无法下载",
       "请重新上传音频，确认素材链接可公开访问后再提交"},
      {"当前渠道没有使用该模型的权限。请更换模型或检查渠道权限。", "permission", "", ""},
      {"不允许访问本机或内网地址。请检查地址", "network", "模型服务地址被出站安全策略拦截",
       "请检查渠道的服务地址；如需连接可信的本地或内网服务，请联系管理员仅将该主机加入允许列表后重"
       "启服务"},
      {"外部服务域名解析失败", "network", "模型服务域名解析失败",
       "请检查渠道服务地址中的域名是否正确，并确认运行 Zolvex 的设备能够正常联网和解析该域名"},
      {"Height must be between 300 and 4096 pixels", "invalid_params", "参考素材高度不符合模型要求",
       "请将高度调整为 300–4096 像素后重新提交"},
      {"Thinking mode does not support tool_choice", "invalid_params",
       "当前模型为思考或推理模式，不支持强制工具调用", "请改用自动工具选择或更换非思考模式模型"},
      {R"({"error":{"code":"invalid_request","message":"maximum context length exceeded"}})",
       "context_too_long", "", ""},
      {R"({"error":{"code":"moderation_input","message":"prompt and reference image rejected"}})",
       "moderation_input", "提示词或参考素材未通过内容安全审核",
       "请调整提示词或参考素材后重新生成"},
      {R"({"error":{"code":"moderation_output","message":"prompt and reference image rejected"}})",
       "moderation_output", "", ""},
      {R"({"error":{"code":"content_filter","message":"prompt and reference image rejected"}})",
       "moderation_input", "提示词或参考素材未通过内容安全审核",
       "请调整提示词或参考素材后重新生成"},
      {R"({"code":"REFERENCE_UNAVAILABLE"})", "input_inaccessible", "参考素材暂时无法读取",
       "请稍后重试，或重新上传参考素材后再试"},
      {R"({"code":"unknown","message":"VOD image task failed [InvalidParameter.MediaFormat]: bad file"})",
       "invalid_params", "参考素材格式不受当前模型支持", "请转换图片格式后更换参考素材"},
      {"第 2 个参考视频平均帧率为 12.5 FPS，需要 24–60 FPS", "invalid_params",
       "第 2 个参考视频平均帧率为 12.5 FPS", "请将参考视频重新导出为 24–60 FPS 后再提交"},
      {"第 1 张参考图文件过大，当前模型单文件上限为 10MB", "input_too_large",
       "第 1 张参考图文件过大", "当前模型单文件上限为 10MB；请压缩或更换后再提交"},
      {"TaskTypeConstraint: duration", "invalid_params", "当前任务模式不支持指定的视频时长",
       "编辑视频时请使用跟随原视频的时长；如需生成指定时长，请改用参考生成模式"},
      {"some english failure", "unknown", "生成失败", "请查看详情后再决定是否重试"},
      {"", "unknown", "", ""},
  };
  for (const TextCase& c : cases) {
    Failure f = ClassifyText(c.text);
    EXPECT_EQ(f.category, c.category) << c.text;
    if (c.reason[0] != '\0') {
      EXPECT_EQ(f.reason, c.reason) << c.text;
      EXPECT_EQ(f.action, c.action) << c.text;
    }
  }
  EXPECT_TRUE(ClassifyText("dial tcp 10.0.0.1:443: connect: connection refused").retryable);
  EXPECT_TRUE(ClassifyText("视频结果下载失败").uncertain);
  EXPECT_TRUE(ClassifyText("{}").structured);
  EXPECT_TRUE(ClassifyText(R"({"error":{"message":"当前分组暂无可用渠道"}})").retryable);
  Failure status = ClassifyText("Request failed with status code 429");
  EXPECT_EQ(status.http_status, 429);
}

TEST(ClassifyTextTest, StoredMessagesClassifyBack) {
  Failure f = ClassifyText(kStoredPreupload);
  EXPECT_EQ(f.category, "provider_unavailable");
  EXPECT_EQ(f.provider_code, "reference_preupload_failed");
  EXPECT_EQ(f.task_id, "task_000123");
  EXPECT_FALSE(f.retryable);
  EXPECT_FALSE(f.uncertain);
  EXPECT_EQ(f.UserMessage(), kStoredPreupload);

  // Every message a classification writes reads back to the same category.
  for (const char* text :
       {"Request failed with status code 429", "dial tcp 10.0.0.1:443: connect: connection refused",
        "Height must be between 300 and 4096 pixels",
        R"({"code":"InputImageSensitiveContentDetected.PrivacyInformation"})",
        "第 2 个参考视频平均帧率为 12.5 FPS，需要 24–60 FPS", "视频结果下载失败"}) {
    Failure first = ClassifyText(text);
    Failure again = ClassifyText(first.UserMessage());
    EXPECT_EQ(again.category, first.category) << text << " -> " << first.UserMessage();
    EXPECT_EQ(again.UserMessage(), first.UserMessage()) << text;
  }
}

TEST(ClassifyErrorTest, ChainKinds) {
  Error http500 = HTTP(500, "boom");
  struct Case {
    const char* name;
    std::optional<Error> err;
    const char* category;
    bool retryable;
    bool uncertain;
  };
  const Case cases[] = {
      {"none", std::nullopt, "unknown", false, false},
      {"unknown around 500", NewSubmissionUnknownError(http500), "submission_uncertain", false,
       true},
      {"plain 500", Error::Wrap("call", http500), "provider_unavailable", true, false},
      {"preparation around cancel", NewRequestPreparationError(kErrCanceled), "cancelled", false,
       false},
      {"not sent around deadline", NewRequestNotSentError(kErrDeadlineExceeded), "request_not_sent",
       true, false},
      {"deadline", kErrDeadlineExceeded, "timeout", false, true},
      {"stored preparation text",
       Error::New("参考素材上传失败，本次尚未开始生成。请检查网络或稍后重试。"),
       "submission_uncertain", false, true},
      {"circuit", Error::Wrap("x", NewCircuitOpenError()), "provider_unavailable", true, false},
      {"discovery", NewMediaDiscoveryTransportError(Error::New("eof")), "request_not_sent", true,
       false},
      {"decode", NewResponseDecodeError(Error::New("weird")), "malformed_response", false, false},
      {"decode of network", NewResponseDecodeError(Error::New("socket hang up")), "network", true,
       false},
      {"pending", NewStatePendingError("task_99999999", http500), "submission_uncertain", false,
       true},
      {"dns", outbound::NewDNSResolutionError(Error::New("no such host")), "network", false, false},
      {"dns temporary",
       outbound::NewDNSResolutionError(
           outbound::WithNetworkCondition(Error::FromErrno(ETIMEDOUT), 28, ETIMEDOUT)),
       "network", true, false},
      {"storage preparation",
       NewRequestPreparationError(NewReferenceStoragePreparationError(Error::New("s3 down"))),
       "provider_unavailable", false, false},
      {"app error 500 stops recognition",
       NewRequestPreparationError(NewAppError(500, "内部错误").ToError()), "input_inaccessible",
       false, false},
      {"app error 404", NewRequestPreparationError(NewAppError(404, "资源不存在").ToError()),
       "input_inaccessible", false, false},
      {"media tool",
       NewRequestPreparationError(Error::Wrap("probe", Error::New("media tool unavailable"))),
       "input_inaccessible", false, false},
      {"payload", NewRawPayloadError(R"({"code":"rate_limit_exceeded"})").ToError(), "throttled",
       true, false},
  };
  for (const Case& c : cases) {
    Failure f = ClassifyError(c.err);
    EXPECT_EQ(f.category, c.category) << c.name;
    EXPECT_EQ(f.retryable, c.retryable) << c.name;
    EXPECT_EQ(f.uncertain, c.uncertain) << c.name;
  }
  EXPECT_EQ(ClassifyError(NewStatePendingError("task_99999999", http500)).task_id, "task_99999999");
  EXPECT_EQ(
      ClassifyError(NewRequestPreparationError(NewAppError(500, "内部错误").ToError())).reason,
      "本次请求在准备时失败，未发送到模型服务");
  EXPECT_EQ(ClassifyError(NewRequestPreparationError(
                              Error::Wrap("probe", Error::New("media tool unavailable"))))
                .reason,
            "视频处理工具不可用");
}

TEST(ClassifyErrorTest, PreparationUserErrorAndProtocol) {
  Error blank = NewRequestPreparationError(
      NewPreparationUserError({"invalid_params", " ", "act"}, Error::New("x")));
  EXPECT_EQ(ClassifyError(blank).reason, "本次请求在准备时失败，未发送到模型服务");
  Error ready = NewRequestPreparationError(NewPreparationUserError(
      {"", "本地素材文件无读取权限", "请检查文件权限或重新导入素材后重试"}));
  Failure f = ClassifyError(ready);
  EXPECT_EQ(f.category, "input_inaccessible");
  EXPECT_EQ(f.UserMessage(), "本地素材文件无读取权限。请检查文件权限或重新导入素材后重试。");

  Failure p = ClassifyError(NewProtocolPreparationError(Error::New("插件未安装")));
  EXPECT_EQ(p.category, "model_missing");
  EXPECT_EQ(p.reason, "插件未安装");
}

TEST(ClassifyErrorTest, ReferenceUploads) {
  ReferenceUploadError put;
  put.meta.kind = "video";
  put.meta.index = 1;
  put.meta.stage = "put";
  put.http_status = 400;
  put.request_id = "req-upload-1";
  Failure f = ClassifyError(NewReferenceUploadError(put, Error::New("bad")));
  EXPECT_EQ(f.category, "provider_unavailable");
  EXPECT_EQ(f.provider_code, "reference_preupload_failed");
  EXPECT_FALSE(f.retryable);
  EXPECT_EQ(f.request_id, "req-upload-1");
  EXPECT_EQ(
      f.UserMessage(),
      "参考素材上传失败，本次尚未开始生成。请检查网络或稍后重试。排查编号：请求 req-upload-1。");

  ReferenceUploadError create = put;
  create.meta.stage = "create";
  Failure g = ClassifyError(NewReferenceUploadError(create, HTTP(400)));
  EXPECT_EQ(g.category, "invalid_params");
  EXPECT_EQ(g.reason, "参考视频 1：模型不接受当前参数");

  create.http_status = 500;
  EXPECT_EQ(ClassifyError(NewReferenceUploadError(create, Error::New("x"))).provider_code,
            "reference_preupload_failed");
}

TEST(ClassifyErrorTest, ManagedServiceErrors) {
  MediaTaskError shown;
  shown.code = "media_task_failed";
  shown.category = "upstream";
  shown.message = "engine crashed";
  shown.user_message = "视频生成失败，已退款。";
  shown.task_id = "mtask_123456";
  Failure f = ClassifyError(NewMediaTaskError(shown));
  EXPECT_EQ(f.category, "async_failed");
  EXPECT_EQ(f.UserMessage(), "视频生成失败，已退款。排查编号：任务 mtask_123456。");

  MediaTaskError unknown;
  unknown.code = "media_result_unknown";
  unknown.category = "unknown";
  unknown.user_message = "不会显示";
  Failure u = ClassifyError(NewMediaTaskError(unknown));
  EXPECT_EQ(u.category, "submission_uncertain");
  EXPECT_TRUE(u.uncertain);
  EXPECT_EQ(u.UserMessage().find("不会显示"), std::string::npos);

  MediaTaskError by_text;
  by_text.code = "x";
  by_text.category = "input";
  by_text.message = "Height must be between 300 and 4096 pixels";
  Failure t = ClassifyError(NewMediaTaskError(by_text));
  EXPECT_EQ(t.category, "invalid_params");
  EXPECT_EQ(t.reason, "参考素材高度不符合模型要求");

  MediaHTTPError http;
  http.status_code = 429;
  http.task_error.code = "rate_limited";
  http.task_error.category = "rate_limit";
  http.request_id = "req-managed-1";
  Failure h = ClassifyError(NewMediaHTTPError(http));
  EXPECT_EQ(h.category, "throttled");
  EXPECT_EQ(h.request_id, "req-managed-1");
  for (int status : {400, 404, 429, 408, 500}) {
    MediaHTTPError m;
    m.status_code = status;
    EXPECT_EQ(IsDefiniteMediaRejection(Error::Wrap("x", NewMediaHTTPError(m))),
              status == 400 || status == 404)
        << status;
  }
}

TEST(ClassifyAppErrorTest, EnvelopeCodes) {
  Failure t = ClassifyAppError(429, 42901, "", "");
  EXPECT_EQ(t.category, "throttled");
  EXPECT_TRUE(t.from_code);
  EXPECT_EQ(ClassifyAppError(403, 40301, "", "不能这样做").category, "quota_unknown");
  EXPECT_EQ(ClassifyAppError(400, 0, "rate_limited", "").category, "throttled");
}

TEST(WithFailureTest, DownloadAndConcurrency) {
  Failure net = ClassifyText("socket hang up");
  Failure d = WithDownloadFailure(net, "task_777777");
  EXPECT_EQ(d.category, "download_failed");
  EXPECT_TRUE(d.uncertain);
  EXPECT_EQ(d.task_id, "task_777777");
  EXPECT_EQ(WithDownloadFailure(ClassifyHTTP(401, "", ""), "t").category, "auth");

  Failure quota = ClassifyText(R"({"code":"insufficient_user_quota"})");
  ASSERT_TRUE(quota.structured);
  EXPECT_EQ(WithConcurrencyFailure(quota).category, "quota_user");
  Failure c = WithConcurrencyFailure(ClassifyHTTP(503, "", ""));
  EXPECT_EQ(c.category, "concurrency");
  EXPECT_TRUE(c.retryable);
}

}  // namespace
}  // namespace zolvex::failure
