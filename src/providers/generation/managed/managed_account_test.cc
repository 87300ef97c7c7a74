#include "providers/generation/managed/managed_account.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/not_built.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::generation {
namespace {

TEST(UnconnectedManagedAccountTest, HasNoCredentialAndSaysSo) {
  auto account = UnconnectedManagedAccount();
  ASSERT_NE(account, nullptr);
  EXPECT_FALSE(account->HasManagedCredential());

  auto resolved = account->Resolve();
  ASSERT_FALSE(resolved) << "never a pretended credential";
  EXPECT_TRUE(resolved.error().Is(kErrManagedAccountNotAvailable));
  const AppError* app = FindAppError(resolved.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 503);
  EXPECT_EQ(app->reason, "not_available");
  EXPECT_EQ(resolved.error().Text(), "托管服务账户暂不可用：当前版本尚未接入");

  EXPECT_EQ(account->Origin(), providerpreset::kManagedOrigin);
  EXPECT_TRUE(account->Origin().starts_with("https://"));
}

// Whoever asks for the credential can tell an unbuilt account from a
// failing one the way it tells every unbuilt part.
TEST(UnconnectedManagedAccountTest, AnswersTheSharedNotBuilt) {
  auto resolved = UnconnectedManagedAccount()->Resolve();
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().Is(kErrNotBuilt));
}

}  // namespace
}  // namespace zolvex::generation
