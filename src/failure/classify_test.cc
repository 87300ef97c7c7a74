/*
 * Checks the exact message shown to the user when ClassifyHTTP receives status 413 with an
 * entity-too-large text.
 */
#include "failure/classify.h"

#include <gtest/gtest.h>

#include "failure/errors.h"
#include "failure/provider_text.h"

namespace zolvex::failure {
namespace {

TEST(ClassifyHTTPTest, MustShow) {
  Failure f = ClassifyHTTP(413, "", "request entity too large");
  EXPECT_EQ(f.UserMessage(), "整次请求的数据量超过接口上限。请减少参考素材，或改用可公开访问的素材链接后再提交。");
}

}  // namespace
}  // namespace zolvex::failure
