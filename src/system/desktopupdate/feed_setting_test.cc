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

// A feed the updater's transport would refuse is refused when it is saved,
// in the transport's own words and however its address is spelled, and
// nothing is saved.
TEST(FeedSettingTest, SavingRefusesEveryAddressTheTransportRefuses) {
  const std::string local = "不允许访问本机、内网或链路本地地址";
  const std::string reserved = "外部资源地址不允许访问内网或保留地址";
  const std::string link_local = "不允许访问链路本地、未指定或组播地址";
  const std::string local_name = "不允许访问本机或内网地址";
  const std::string not_https = "更新地址必须是 HTTPS 地址";
  struct Case {
    std::string url, error;
  } cases[] = {
      {"https://127.0.0.1:4443/zolvex/desktop-update-v2.json", local},
      {"https://127.1/zolvex/desktop-update-v2.json", local},
      {"https://2130706433/zolvex/desktop-update-v2.json", local},
      {"https://0x7f000001/zolvex/desktop-update-v2.json", local},
      {"https://017700000001/zolvex/desktop-update-v2.json", local},
      {"https://0x7F.0.0.1/f.json", local},
      {"https://[::1]/f.json", local},
      {"https://[::ffff:127.0.0.1]/f.json", local},
      {"https://10.1.2.3/f.json", local},
      {"https://167772165/f.json", local},
      {"https://192.168.1.20/f.json", local},
      {"https://100.64.0.1/f.json", reserved},
      {"https://1681915905/f.json", reserved},
      {"https://198.18.0.1/f.json", reserved},
      {"https://240.0.0.1/f.json", reserved},
      {"https://169.254.169.254/latest", link_local},
      {"https://0xa9fea9fe/latest", link_local},
      {"https://[fe80::1]/f.json", link_local},
      {"https://0.0.0.0/f.json", link_local},
      {"https://0/f.json", link_local},
      {"https://localhost/f.json", local_name},
      {"https://updates.localhost./f.json", local_name},
      // Spellings the resolver's IDNA mapping reads as those addresses and
      // names: full-width digits and stops, ideographic and half-width
      // full stops, circled digits, full-width letters.
      {"https://１２７.０.０.１/f.json", local},
      {"https://127。0。0。1/f.json", local},
      {"https://127．0．0．1/f.json", local},
      {"https://127｡0｡0｡1/f.json", local},
      {"https://①②⑦.⓪.⓪.①/f.json", local},
      {"https://１０.１.２.３/f.json", local},
      {"https://①⑥⑨.②⑤④.①⑥⑨.②⑤④/latest", link_local},
      {"https://ｌｏｃａｌｈｏｓｔ/f.json", local_name},
      {"https://LOCALHOST。/f.json", local_name},
      {"https://updates.ｌｏｃａｌｈｏｓｔ/f.json", local_name},
      {"http://update.example/f.json", not_https},
      {"not an address", not_https},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Status st = SaveFeedURL(dir.path(), c.url);
    ASSERT_FALSE(st) << c.url;
    const AppError* app = FindAppError(st.error());
    ASSERT_NE(app, nullptr) << c.url;
    EXPECT_EQ(app->message, c.error) << c.url;
    EXPECT_EQ(app->status, 400) << c.url;
    EXPECT_FALSE(fs::exists(dir.path() / "update-feed.json")) << c.url;
  }
  // A public address in any spelling is saved; a name is saved without a
  // lookup (the transport checks what it resolves to).
  for (std::string url :
       {"https://93.184.216.34/f.json", "https://1572395042/f.json",
        "https://updates.invalid/zolvex/desktop-update-v2.json", "https://更新.例子.中国/f.json",
        "https://münchen.example/f.json", "https://ｕｐｄａｔｅｓ.example/f.json"}) {
    ASSERT_TRUE(SaveFeedURL(dir.path(), url)) << url;
    EXPECT_EQ(SavedFeedURL(dir.path()), url);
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

// The page tells a key the environment gives from the build's own.
TEST(FeedSettingTest, AKeyFromTheEnvironmentIsToldApartFromTheBuilds) {
  TempDir dir;
  TestPublisher publisher;
  ::unsetenv(kEnvZolvexUpdatePublicKey);
  FeedSetting built = ReadFeedSetting(dir.path());
  EXPECT_FALSE(built.key_from_environment);
  EXPECT_EQ(built.key_present, !BuiltInPublicKey().empty());
  EXPECT_NE(FeedSettingJson(built).find(R"("keyFromEnvironment":false)"), std::string::npos);
  ::setenv(kEnvZolvexUpdatePublicKey, (" " + publisher.PublicKeyBase64() + " ").c_str(), 1);
  FeedSetting given = ReadFeedSetting(dir.path());
  ::unsetenv(kEnvZolvexUpdatePublicKey);
  EXPECT_TRUE(given.key_from_environment);
  EXPECT_TRUE(given.key_present);
  EXPECT_EQ(given.public_key, publisher.PublicKeyBase64());
  EXPECT_NE(FeedSettingJson(given).find(R"("keyFromEnvironment":true)"), std::string::npos);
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
