/*
 * Checks the "replay" reading through JSON as a request would carry it, plus the null input that
 * no JSON text can express.
 */
#include "app/app/text_replay.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"

namespace zolvex::app {
namespace {

TEST(TextReplayRequestTest, OnlyTrueOrTheWordTrue) {
  struct Case {
    const char* input;
    bool want;
  } cases[] = {
      {R"({"replay":true})", true},   {R"({"replay":"  TRUE "})", true},
      {R"({"replay":false})", false}, {R"({"replay":1})", false},
      {R"({"replay":"yes"})", false}, {R"({})", false},
  };
  for (const Case& c : cases) {
    auto o = ParseJsonObject(c.input);
    // Stops the test on a bad case text, since the next line dereferences the parsed object.
    ASSERT_TRUE(o);
    EXPECT_EQ(IsTextReplayTaskRequest(&*o), c.want) << c.input;
  }
  EXPECT_FALSE(IsTextReplayTaskRequest(nullptr));
}

}  // namespace
}  // namespace zolvex::app
