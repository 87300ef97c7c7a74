/*
 * Checks that a fixed lookup answers from its map alone, so PATH reads as empty whatever the
 * process has set.
 */
#include "base/kernel/env.h"

#include <gtest/gtest.h>

namespace zolvex {
namespace {

TEST(EnvTest, FixedEnvReadsOnlyItsOwnValues) {
  EnvLookup env = FixedEnv({{"ZOLVEX_TEST_A", "1"}, {"EMPTY", ""}});
  EXPECT_EQ(env("ZOLVEX_TEST_A"), "1");
  EXPECT_EQ(env("EMPTY"), "");
  EXPECT_EQ(env("PATH"), "");
}

}  // namespace
}  // namespace zolvex
