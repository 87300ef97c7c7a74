/*
 * Pins the exact wording and the precedence rules of failure records, from the copy table through
 * normalisation to the final message. Each test builds plain Failure values and compares whole
 * strings, since the text is stored and read back later. No fixture or state is shared, so the
 * tests can run in any order.
 */
#include "providers/failure/failure.h"

#include <gtest/gtest.h>

#include <set>

namespace zolvex::failure {
namespace {

TEST(FailureTest, CopyTableHasThirtyTwoCategoriesNoReasonStartsAnother) {
  const auto& ids = AllCategories();
  ASSERT_EQ(ids.size(), 32u);
  std::set<std::string_view> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), 32u);
  // Every ordered pair is compared, so a prefix is caught whichever of the two reasons is the
  // longer.
  for (std::string_view a : ids) {
    EXPECT_FALSE(CopyOf(a).reason.empty()) << a;
    for (std::string_view b : ids) {
      if (a == b) continue;
      EXPECT_FALSE(CopyOf(a).reason.starts_with(CopyOf(b).reason)) << a << " " << b;
    }
  }
  EXPECT_EQ(CopyOf("no_such_category").reason, "生成失败");
}

TEST(FailureTest, NormalisationFillsCopyAndRetryable) {
  // An empty record takes the whole default path: category filled, copy taken from the table, no
  // id line.
  Failure zero = NormalizeFailure({});
  EXPECT_EQ(zero.category, "unknown");
  EXPECT_FALSE(zero.retryable);
  EXPECT_EQ(zero.reason, "生成失败");
  EXPECT_EQ(zero.action, "请查看详情后再决定是否重试");
  EXPECT_EQ(zero.UserMessage(), "生成失败。请查看详情后再决定是否重试。");

  struct Case {
    const char* category;
    bool uncertain;
    bool retryable;
  };
  const Case cases[] = {
      {"network", false, true},
      {"network", true, false},
      {"timeout", false, true},
      {"throttled", false, true},
      {"concurrency", false, true},
      {"request_not_sent", false, true},
      {"provider_unavailable", false, true},
      {"moderation_input", false, false},
      {"auth", false, false},
      {"submission_uncertain", false, false},
      {"old_category_word", false, false},
  };
  for (const Case& c : cases) {
    Failure f;
    f.category = c.category;
    f.uncertain = c.uncertain;
    // The flag starts at the opposite of the expected value, so a case passes only if
    // normalisation really computes it.
    f.retryable = !c.retryable;
    Failure n = NormalizeFailure(f);
    EXPECT_EQ(n.retryable, c.retryable) << c.category << c.uncertain;
    // An id outside the table is kept as given; only its copy falls back to that of "unknown".
    EXPECT_EQ(n.category, c.category);
    EXPECT_EQ(NormalizeFailure(n).UserMessage(), n.UserMessage());  // idempotent
  }
  Failure old;
  old.category = "old_category_word";
  EXPECT_EQ(NormalizeFailure(old).UserMessage(), "生成失败。请查看详情后再决定是否重试。");
  Failure uncertain;
  uncertain.category = "submission_uncertain";
  EXPECT_TRUE(NormalizeFailure(uncertain).uncertain);
}

TEST(FailureTest, ServerMessageShownUnlessUncertain) {
  Failure f;
  f.category = "async_failed";
  f.server_message = " 上游说明。 ";
  Failure n = NormalizeFailure(f);
  // Outer blanks go but the closing "。" stays: normalisation trims, and marks are stripped only
  // when sentences are joined.
  EXPECT_EQ(n.reason, "上游说明。");
  EXPECT_EQ(n.action, "");
  EXPECT_EQ(n.UserMessage(), "上游说明。");
  // The id is set after normalisation on purpose: UserMessage reads the ids when called, so no
  // second pass is needed.
  n.task_id = "task_000123";
  EXPECT_EQ(n.UserMessage(), "上游说明。排查编号：任务 task_000123。");

  Failure u;
  u.category = "submission_uncertain";
  u.server_message = "上游说明";
  Failure nu = NormalizeFailure(u);
  // The category alone turns uncertainty on, and it does so before the server message is
  // considered, so the table's reason wins.
  EXPECT_EQ(nu.reason, "提交结果尚未确认，上游任务可能仍在执行");
  EXPECT_EQ(nu.UserMessage(),
            "提交结果尚未确认，上游任务可能仍在执行。请先查询原任务状态，不要立即重新提交。");
}

TEST(FailureTest, UserMessageAndDebugLine) {
  Failure f;
  f.category = "auth";
  f.task_id = "task_000123";
  f = NormalizeFailure(f);
  EXPECT_EQ(f.UserMessage(),
            "模型服务鉴权失败。请检查 API Key 后重试。排查编号：任务 task_000123。");
  f.request_id = "req-7f3a9c";
  EXPECT_EQ(
      f.UserMessage(),
      "模型服务鉴权失败。请检查 API Key 后重试。排查编号：任务 task_000123 · 请求 req-7f3a9c。");
  f.task_id = "task-123456";  // refused by the id screen
  EXPECT_EQ(f.UserMessage(),
            "模型服务鉴权失败。请检查 API Key 后重试。排查编号：请求 req-7f3a9c。");
  // Three characters fall below the minimum of six, and the task id is still refused, so the whole
  // id line disappears.
  f.request_id = "abc";
  EXPECT_EQ(f.UserMessage(), "模型服务鉴权失败。请检查 API Key 后重试。");

  Failure reason_only;
  reason_only.category = "invalid_params";
  reason_only.reason = "参考图片尺寸过小。";
  // Without normalisation the blank action is dropped and the table's action is not borrowed; the
  // one part left loses its "。".
  EXPECT_EQ(reason_only.UserMessage(), "参考图片尺寸过小");
}

TEST(FailureTest, JoinSentences) {
  EXPECT_EQ(JoinSentences({}), "生成失败。请查看详情后再决定是否重试。");
  EXPECT_EQ(JoinSentences({" ", ""}), "生成失败。请查看详情后再决定是否重试。");
  EXPECT_EQ(JoinSentences({"一句。;；."}), "一句");
  // The blank middle part vanishes without leaving a mark, and "二；" swaps its own mark for "。".
  EXPECT_EQ(JoinSentences({"一", " ", "二；"}), "一。二。");
}

}  // namespace
}  // namespace zolvex::failure
