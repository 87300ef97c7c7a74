#include "providers/failure/stored.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/platform/service.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"

namespace zolvex::failure {
namespace {

constexpr char kPreupload[] = "参考素材上传失败，本次尚未开始生成。请检查网络或稍后重试。";

Error StoredHttp(int status, std::string body) {
  HTTPError e;
  e.status_code = status;
  e.body = std::move(body);
  return NewHTTPError(e);
}

TEST(StoredFailureTest, RetryBlocking) {
  struct Case {
    std::string message;
    const char* stage;
    const char* code;
    bool blocks;
  };
  const std::string with_ids = std::string(kPreupload) + "排查编号：任务 task_000123。";
  const Case cases[] = {
      {"anything", "请求尚未提交", "timeout", false},
      {"anything", "submission_unknown", "throttled", true},
      {"请求过于频繁", "", "throttled", false},
      {"x", "", "timeout", true},
      {"x", "", "unknown", true},
      {"x", "", "cancelled", false},
      {"x", "", "provider_unavailable", false},
      {with_ids, "", "", false},
      {kPreupload, "running", "", false},
      // The same texts under another category or marked uncertain block.
      {with_ids, "", "invalid_params", true},
      {with_ids, "", "submission_uncertain", true},
      {"", "", "throttled", true},  // a blank message ignores the code
      {"some unknown text", "", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PersistedFailureBlocksRetry(c.message, c.stage, c.code), c.blocks)
        << c.message << " | " << c.stage << " | " << c.code;
  }
  Failure back = PersistedFailure(with_ids, "");
  EXPECT_EQ(back.category, "provider_unavailable");
  EXPECT_EQ(back.provider_code, "reference_preupload_failed");
  EXPECT_EQ(back.task_id, "task_000123");
}

TEST(StoredFailureTest, CodesAndCategories) {
  EXPECT_EQ(PersistedFailureErrorCode("x", "请求尚未提交"), "request_not_sent");
  EXPECT_EQ(PersistedFailureErrorCode("x", "submission_unknown"), "submission_uncertain");
  EXPECT_EQ(PersistedFailureErrorCode("请求过于频繁。请稍后再试。", ""), "throttled");
  EXPECT_EQ(PersistedFailureErrorCode("", ""), "unknown");
  EXPECT_EQ(PersistedTaskCategory("x", "submission_unknown", "throttled"), "submission_uncertain");
  EXPECT_EQ(PersistedTaskCategory("x", "", "throttled"), "throttled");
  EXPECT_EQ(PersistedTaskCategory("模型服务鉴权失败。请检查 API Key 后重试。", "", ""), "auth");
  Failure stored = PersistedFailure("x", " quota_user ");
  EXPECT_EQ(stored.category, "quota_user");
  EXPECT_EQ(stored.reason, "当前账号可用额度不足");

  EXPECT_TRUE(IsContentModerationFailure("upstream said SENSITIVE_WORDS_DETECTED"));
  EXPECT_TRUE(IsContentModerationFailure(
      "生成图片未通过内容安全审核。请调整提示词；如使用了参考素材，请检查并更换后重新生成。"));
  EXPECT_FALSE(IsContentModerationFailure("请求过于频繁"));
}

// A thread keeps the answers for the last few texts: a text asked again,
// after others or among more than are kept, still gets its own answer.
TEST(StoredFailureTest, RepeatedTextsGetTheirOwnAnswers) {
  const std::vector<std::string> texts = {
      "请求过于频繁。请稍后再试。",
      "请求过于频繁",
      "请求过于频繁。",
      "模型服务鉴权失败。请检查 API Key 后重试。",
      "生成图片未通过内容安全审核。请调整提示词；如使用了参考素材，请检查并更换后重新生成。",
      "upstream said SENSITIVE_WORDS_DETECTED",
      "upstream said",
      "当前账号可用额度不足",
      "x",
      "提交结果未确认",
      "connection reset by peer",
      "HTTP 503 service unavailable",
      std::string(5000, 'a') + " 请求过于频繁",
  };
  struct Answer {
    std::string category, message;
    bool moderation = false;
  };
  auto ask = [](const std::string& t) {
    const Failure f = ClassifyText(t);
    return Answer{f.category, f.UserMessage(), IsContentModerationFailure(t)};
  };
  // Each text's answer from a thread that has asked about nothing else.
  std::vector<Answer> fresh;
  for (const std::string& t : texts) {
    std::thread([&] { fresh.push_back(ask(t)); }).join();
  }
  // Moderation and plain texts differ, so a wrong answer shows.
  ASSERT_TRUE(fresh[4].moderation);
  ASSERT_FALSE(fresh[0].moderation);
  for (int round = 0; round < 3; ++round) {
    for (size_t step = 0; step < texts.size() * 2; ++step) {
      const size_t i = (step * (round + 5)) % texts.size();
      const Answer got = ask(texts[i]);
      EXPECT_EQ(got.category, fresh[i].category) << texts[i];
      EXPECT_EQ(got.message, fresh[i].message) << texts[i];
      EXPECT_EQ(got.moderation, fresh[i].moderation) << texts[i];
    }
  }
}

TEST(TaskFailureTest, Wrappers) {
  Error http500 = StoredHttp(500, "boom");
  Failure recovery = ClassifyTaskFailure(NewImageRecoveryError(http500));
  EXPECT_EQ(recovery.category, "submission_uncertain");
  EXPECT_TRUE(recovery.uncertain);
  EXPECT_FALSE(recovery.retryable);
  EXPECT_EQ(recovery.reason, "图片结果尚未确认，自动恢复已停止");
  Failure both = ClassifyTaskFailure(NewImageRecoveryError(NewImagePreparationError(http500)));
  EXPECT_EQ(both.reason, "图片提交记录无法确认，自动恢复已停止");

  Failure prep =
      ClassifyTaskFailure(NewImagePreparationError(Error::New("图片请求缺少恢复所有者")));
  EXPECT_FALSE(prep.retryable);
  EXPECT_FALSE(prep.uncertain);
  EXPECT_EQ(
      prep.UserMessage(),
      "图片请求在本地准备时失败，尚未提交到模型服务。请保留排查信息并联系支持检查本地任务记录。");

  Failure circuit = ClassifyTaskFailure(
      NewVideoPersistError("task_persist1", Error::Wrap("x", NewCircuitOpenError())));
  EXPECT_EQ(circuit.category, "provider_unavailable");
  EXPECT_EQ(circuit.reason, "当前渠道连续失败，已暂时熔断");
  EXPECT_EQ(circuit.task_id, "");

  Failure persist = ClassifyTaskFailure(NewVideoPersistError("task_persist1", Error::New("disk")));
  EXPECT_EQ(persist.task_id, "task_persist1");

  Failure download =
      ClassifyTaskFailure(NewVideoDownloadError("task_down01", Error::New("socket hang up")));
  EXPECT_EQ(download.category, "download_failed");
  EXPECT_TRUE(download.uncertain);
  EXPECT_EQ(download.task_id, "task_down01");

  Failure pending = ClassifyTaskFailure(NewStatePendingError("task_pend01", Error::New("x")));
  EXPECT_EQ(pending.category, "submission_uncertain");
  EXPECT_EQ(pending.task_id, "task_pend01");

  Failure app = ClassifyTaskFailure(Error::Wrap("call", RateLimited("慢一点").ToError()));
  EXPECT_EQ(app.category, "throttled");
}

TEST(TaskFailureTest, MidjourneyCountRejection) {
  const std::string body =
      R"({"task_id":"","error":{"code":"invalid_request","message":"Midjourney generates four images per request; n must be 4 or omitted."}})";
  Failure f = ClassifyTaskFailure(StoredHttp(400, body));
  EXPECT_EQ(f.category, "invalid_params");
  EXPECT_EQ(f.reason, "Midjourney 需要一次请求生成 4 张图片");
  EXPECT_EQ(f.action, "请重新选择 Midjourney 模型，使用固定四张设置后重试");
  const std::string with_task =
      R"({"task_id":"t1","error":{"code":"invalid_request","message":"Midjourney generates four images per request; n must be 4 or omitted."}})";
  Failure g = ClassifyTaskFailure(StoredHttp(400, with_task));
  EXPECT_EQ(g.category, "invalid_params");
  EXPECT_EQ(g.reason, "模型不接受当前参数");
  EXPECT_FALSE(DefiniteMidjourneyCountRejection(StoredHttp(400, R"({"task_id":5})")));
  EXPECT_EQ(
      PersistableTaskFailureMessage(StoredHttp(400, body)),
      "Midjourney 需要一次请求生成 4 张图片。请重新选择 Midjourney 模型，使用固定四张设置后重试。");
}

}  // namespace
}  // namespace zolvex::failure
