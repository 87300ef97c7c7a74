#include "system/desktopupdate/feed_setting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/update_test_support.h"

namespace zolvex::desktopupdate {
namespace {

using testing::TempDir;

// A feed the updater can never reach is refused when it is saved, in the
// words the page shows, and nothing is saved.
TEST(FeedSettingTest, SavingRefusesLocalPrivateAndLinkLocalFeeds) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"https://127.0.0.1:4443/zolvex/desktop-update-v2.json", kFeedAddressRefused},
      {"https://localhost/f.json", kFeedAddressRefused},
      {"https://updates.localhost/f.json", kFeedAddressRefused},
      {"https://10.1.2.3/f.json", kFeedAddressRefused},
      {"https://192.168.1.20/f.json", kFeedAddressRefused},
      {"https://169.254.169.254/latest", kFeedAddressRefused},
      {"https://[::1]/f.json", kFeedAddressRefused},
      {"https://[fe80::1]/f.json", kFeedAddressRefused},
      {"https://0.0.0.0/f.json", kFeedAddressRefused},
      {"http://update.example/f.json", "更新地址必须是 HTTPS 地址"},
      {"not an address", "更新地址必须是 HTTPS 地址"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Status st = SaveFeedURL(dir.path(), c.url);
    ASSERT_FALSE(st) << c.url;
    const AppError* app = FindAppError(st.error());
    ASSERT_NE(app, nullptr) << c.url;
    EXPECT_EQ(app->message, c.error) << c.url;
    EXPECT_EQ(app->status, 400) << c.url;
    EXPECT_EQ(SavedFeedURL(dir.path()), "") << c.url;
  }
}

TEST(FeedSettingTest, AFeedIsSavedOwnerOnlyAndBlankGoesBackToTheBuilds) {
  TempDir dir;
  ASSERT_TRUE(SaveFeedURL(dir.path(), " https://update.example/zolvex/desktop-update-v2.json "));
  EXPECT_EQ(SavedFeedURL(dir.path()), "https://update.example/zolvex/desktop-update-v2.json");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "update-feed.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FeedSetting s = ReadFeedSetting(dir.path());
  EXPECT_TRUE(s.custom);
  EXPECT_EQ(s.feed_url, "https://update.example/zolvex/desktop-update-v2.json");
  EXPECT_EQ(s.default_feed_url, BuiltInFeedURL());

  ASSERT_TRUE(SaveFeedURL(dir.path(), ""));
  s = ReadFeedSetting(dir.path());
  EXPECT_FALSE(s.custom);
  EXPECT_EQ(s.feed_url, BuiltInFeedURL());
}

// The desktop engine of a data folder takes the saved feed: with a key and
// no feed it would be "incomplete"; a saved address that is not https (a
// hand-edited file) shows as an invalid setting instead.
TEST(FeedSettingTest, TheDesktopEngineReadsTheSavedFeed) {
  TempDir dir;
  TestPublisher publisher;
  ::setenv(kEnvZolvexUpdatePublicKey, publisher.PublicKeyBase64().c_str(), 1);
  ::unsetenv(kEnvZolvexUpdateFeedURL);
  auto before = Engine::New("v1.0.0", dir.path().string(), [] { return Ok(); });
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "update-feed.json",
                              R"({"feedUrl":"http://update.example/f.json"})"));
  auto after = Engine::New("v1.0.0", dir.path().string(), [] { return Ok(); });
  ::unsetenv(kEnvZolvexUpdatePublicKey);
  if (BuiltInFeedURL().empty()) {
    EXPECT_EQ(before->Snapshot().error, kErrConfigIncomplete.Text());
  }
  EXPECT_EQ(after->Snapshot().status, "disabled");
  EXPECT_EQ(after->Snapshot().error, kConfigInvalidText);
}

}  // namespace
}  // namespace zolvex::desktopupdate

namespace zolvex::desktopupdate {
namespace {

// A test build's loopback feed reaches the desktop engine only with the
// test authority beside it, and only on 127.0.0.1.
TEST(FeedSettingTest, TheTestFeedNeedsTheTestAuthorityAndLoopback) {
  if (!BuiltInFeedURL().empty()) GTEST_SKIP() << "the build names a feed of its own";
  testing::TempDir dir;
  TestPublisher publisher;
  struct Case {
    std::string feed, ca, error;
  } cases[] = {
      {"https://127.0.0.1:8443/zolvex/desktop-update-v2.json", "/tmp/ca.pem",
       kUnsupportedLayoutText},
      {"https://127.0.0.1:8443/zolvex/desktop-update-v2.json", "", kErrConfigIncomplete.Text()},
      {"https://10.0.0.1/zolvex/desktop-update-v2.json", "/tmp/ca.pem",
       kErrConfigIncomplete.Text()},
      {"http://127.0.0.1:8443/zolvex/desktop-update-v2.json", "/tmp/ca.pem",
       kErrConfigIncomplete.Text()},
  };
  ::unsetenv(kEnvZolvexUpdateFeedURL);
  ::setenv(kEnvZolvexUpdatePublicKey, publisher.PublicKeyBase64().c_str(), 1);
  for (const Case& c : cases) {
    ::setenv(kEnvZolvexTestUpdateFeed, c.feed.c_str(), 1);
    ::setenv(kEnvZolvexTestCAFile, c.ca.c_str(), 1);
    auto e = Engine::New("v1.0.0", dir.path().string(), [] { return Ok(); });
    EXPECT_EQ(e->Snapshot().error, c.error) << c.feed << " " << c.ca;
  }
  ::unsetenv(kEnvZolvexTestUpdateFeed);
  ::unsetenv(kEnvZolvexTestCAFile);
  ::unsetenv(kEnvZolvexUpdatePublicKey);
}

// The page is told the feed the engine uses: a feed the environment fixes
// (the test feed over ZOLVEX_UPDATE_FEED_URL) comes before the user's,
// which stays saved and shown as the user's.
TEST(FeedSettingTest, TheSettingNamesTheFeedTheEnvironmentFixes) {
  testing::TempDir dir;
  ASSERT_TRUE(SaveFeedURL(dir.path(), "https://update.example/zolvex/desktop-update-v2.json"));
  struct Case {
    std::string env_feed, test_feed, ca, in_use;
    bool fixed;
  } cases[] = {
      {"", "", "", "https://update.example/zolvex/desktop-update-v2.json", false},
      {"https://other.example/f.json", "", "", "https://other.example/f.json", true},
      {"https://other.example/f.json", "https://127.0.0.1:8443/f.json", "/tmp/ca.pem",
       "https://127.0.0.1:8443/f.json", true},
      // The test feed alone, without its authority, fixes nothing.
      {"", "https://127.0.0.1:8443/f.json", "",
       "https://update.example/zolvex/desktop-update-v2.json", false},
  };
  for (const Case& c : cases) {
    ::setenv(kEnvZolvexUpdateFeedURL, c.env_feed.c_str(), 1);
    ::setenv(kEnvZolvexTestUpdateFeed, c.test_feed.c_str(), 1);
    ::setenv(kEnvZolvexTestCAFile, c.ca.c_str(), 1);
    FeedSetting s = ReadFeedSetting(dir.path());
    EXPECT_EQ(s.feed_url, c.in_use) << c.env_feed << " " << c.test_feed;
    EXPECT_EQ(s.from_environment, c.fixed) << c.env_feed << " " << c.test_feed;
    EXPECT_TRUE(s.custom);
    EXPECT_EQ(s.saved_feed_url, "https://update.example/zolvex/desktop-update-v2.json");
  }
  ::unsetenv(kEnvZolvexUpdateFeedURL);
  ::unsetenv(kEnvZolvexTestUpdateFeed);
  ::unsetenv(kEnvZolvexTestCAFile);
}

}  // namespace
}  // namespace zolvex::desktopupdate
