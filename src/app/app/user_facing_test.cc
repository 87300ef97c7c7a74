/*
 * Feeds raw texts holding recognisable markers into both wording functions and searches the
 * results for them. The first test goes through error values of different shapes, the second
 * through status, status text and body directly.
 */
#include "app/app/user_facing.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "providers/failure/errors.h"

namespace zolvex::app {
namespace {

// What the relay shows is the classified copy: never the raw text of the
// error or of the provider's reply, which may carry keys and addresses.
TEST(UserFacingTest, ShowsTheClassifiedCopyNeverTheRawText) {
  const std::string secret = "sk-Kq8Rt2Wz5Yb7Nm4Pd";
  failure::HTTPError reply;
  reply.status_code = 500;
  reply.status = "500 Internal Server Error";
  reply.body = "upstream said " + secret;
  // Three shapes of failure: a plain error padded with blanks, an application error with a status,
  // and a provider reply wrapped one level deep, which has to be found through the chain.
  const Error errors[] = {
      Error::New("  dial tcp 10.0.0.7:443: key " + secret + "  "),
      NewAppError(400, "bad " + secret).ToError(),
      Error::Wrap("relay", failure::NewHTTPError(reply)),
  };
  for (const Error& e : errors) {
    std::string shown = UserFacingErrorMessage(e);
    EXPECT_FALSE(shown.empty()) << e.Text();
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    EXPECT_EQ(shown.find("10.0.0.7"), std::string::npos) << shown;
    // The padded first error would show here if its blanks survived.
    EXPECT_NE(shown.front(), ' ') << shown;
    EXPECT_NE(shown.back(), ' ') << shown;
  }
}

TEST(UserFacingTest, ProviderRepliesAreWordedByTheirStatus) {
  std::string refused =
      UserFacingProviderHTTPError(401, "401 Unauthorized", "token " + std::string(40, 'k'));
  std::string broken = UserFacingProviderHTTPError(500, "500 Internal Server Error", "oops");
  EXPECT_FALSE(refused.empty());
  EXPECT_FALSE(broken.empty());
  // Without this, one fixed sentence for every status would pass the other checks.
  EXPECT_NE(refused, broken);
  EXPECT_EQ(refused.find(std::string(40, 'k')), std::string::npos) << refused;
  EXPECT_EQ(broken.find("oops"), std::string::npos) << broken;
}

}  // namespace
}  // namespace zolvex::app
