/*
 * Runs HandleHelperCommand on whole command lines and checks both halves of its outcome: whether
 * the flag was found, and which failure the status then holds.
 */
#include "desktopupdate/helper.h"

#include <gtest/gtest.h>

namespace zolvex::desktopupdate {
namespace {

TEST(UpdateHelper, TheFlagIsHonouredWhereverItStands) {
  EXPECT_FALSE(HandleHelperCommand({"Zolvex"}).handled);
  EXPECT_FALSE(HandleHelperCommand({"Zolvex", "--data-dir", "/w"}).handled);
  // The program's own name never counts, and a near miss is no flag.
  EXPECT_FALSE(HandleHelperCommand({"--zolvex-update-helper"}).handled);
  EXPECT_FALSE(HandleHelperCommand({"Zolvex", "--zolvex-update-helper=x"}).handled);

  // The flag stands at index 3 of 4 arguments, so no request file follows it; the command still
  // counts as handled, with a failure.
  auto missing = HandleHelperCommand({"Zolvex", "--data-dir", "/w", "--zolvex-update-helper"});
  ASSERT_TRUE(missing.handled);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Text(), "step=write_request: 缺少更新请求文件");

  auto request = HandleHelperCommand({"Zolvex", "--zolvex-update-helper", "/tmp/req.json"});
  ASSERT_TRUE(request.handled);
  ASSERT_FALSE(request.status);
  EXPECT_TRUE(request.status.error().Is(kErrNotBuilt));
}

}  // namespace
}  // namespace zolvex::desktopupdate
