/*
 * Checks the unbuilt-part answer fresh, under added context, and as a seam's own sentinel.
 */
#include "base/kernel/not_built.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"

namespace zolvex {
namespace {

const Error kErrProbeSeam = NotBuilt("探针");

TEST(NotBuiltTest, OneAnswerForEveryUnbuiltPart) {
  Error e = NotBuilt("素材删除");
  EXPECT_TRUE(e.Is(kErrNotBuilt));
  EXPECT_EQ(e.Text(), "素材删除暂不可用：当前版本尚未接入");
  const AppError* app = FindAppError(e);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 503);
  EXPECT_EQ(app->code, 503);
  EXPECT_EQ(app->reason, "not_available");
  EXPECT_EQ(app->message, "素材删除暂不可用：当前版本尚未接入");
  // A 503 often means try again later; here waiting changes nothing, so the answer must not be
  // marked retryable.
  EXPECT_FALSE(app->retryable);

  // Context added on the way up keeps both the identity and the answer.
  Error wrapped = Error::Wrap("open project", e);
  EXPECT_TRUE(wrapped.Is(kErrNotBuilt));
  ASSERT_NE(FindAppError(wrapped), nullptr);
  EXPECT_EQ(FindAppError(wrapped)->reason, "not_available");
}

TEST(NotBuiltTest, ASeamSentinelIsItsOwnIdentityAndTheSharedOne) {
  Status refused = Fail(kErrProbeSeam);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrProbeSeam));
  EXPECT_TRUE(refused.error().Is(kErrNotBuilt));
  EXPECT_EQ(refused.error().Text(), "探针暂不可用：当前版本尚未接入");
  // Identity belongs to the Error value, not to its words: a second NotBuilt with the same text is
  // not the sentinel, and a plain Error with that text is not even kErrNotBuilt.
  EXPECT_FALSE(NotBuilt("探针").Is(kErrProbeSeam));
  EXPECT_FALSE(Error::New("探针暂不可用：当前版本尚未接入").Is(kErrNotBuilt));
}

}  // namespace
}  // namespace zolvex
