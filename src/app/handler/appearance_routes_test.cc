// The public appearance routes answered by the real appearance service and
// resource store over a real workspace database.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/handler/content_test_support.h"
#include "base/kernel/json.h"
#include "library/appearance/service.h"
#include "store/repository/catalogue/settings_store.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using test::Bytes;
using test::ContentRoutesTest;

// Runs the public appearance routes against a repository-backed service that the fixture plugs
// into the shared route services. Tests that need settings write the stored document through
// SaveDocument, put files in with Store and name them in that document by the returned ids, then
// send requests with Call. The cases cover defaults, an unreadable document, whole and partial
// files, revalidation and an absent service.
class AppearanceRoutesTest : public ContentRoutesTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the next lines use its repository, directory, clock and
    // service set.
    ContentRoutesTest::SetUp();
    appearance_ = appearance::NewRepositoryService(repo_, dir_.path(), &clock_);
    service_->appearance = appearance_.get();
  }
  // Stores the text unparsed, so a test can save a broken document too. A failed ASSERT_TRUE here
  // leaves only this helper; the calling test runs on.
  void SaveDocument(const std::string& value_json) {
    model::SystemSetting row;
    row.key = "appearance";
    row.value_json = value_json;
    ASSERT_TRUE(repository::SaveSystemSetting(repo_, row));
  }

  // Holds the service alive while service_->appearance refers to it by plain pointer.
  std::shared_ptr<appearance::Service> appearance_;
};

TEST_F(AppearanceRoutesTest, PublicSettingIsAnsweredUncached) {
  auto res = Call("GET", "/public/appearance");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  bj::object body = Envelope(res.body);
  const bj::object& setting = body.at("data").at("appearance").as_object();
  // No row has been saved yet, so the built-in values answer.
  EXPECT_EQ(setting.at("revision"), "builtin");
  EXPECT_EQ(setting.at("skinId"), "classic");
  EXPECT_EQ(setting.at("logoUrl"), "/logo.svg");

  // An unreadable row must surface as a failure, not fall back to the built-in values seen above.
  SaveDocument("not json");
  res = Call("GET", "/public/appearance");
  // A plain failure: the HTTP layer answers it as an internal error.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.Get("Cache-Control"), "");
}

TEST_F(AppearanceRoutesTest, AssetFilesAreServedFromTheOwnersResources) {
  const std::string logo_bytes = Bytes(40);
  const std::string clip_bytes = Bytes(100);
  model::Resource logo = Store(logo_bytes, "image", "image/png", "logo.png");
  model::Resource clip = Store(clip_bytes, "video", "video/mp4", "clip.mp4");
  // Three slots are filled, the dark logo with an id that no resource has; the poster is left out
  // for the 404 cases below.
  SaveDocument(R"({"logoResourceId":")" + logo.id + R"(","authVideoResourceId":")" + clip.id +
               R"(","darkLogoResourceId":"nope"})");

  auto whole = Call("GET", "/public/appearance/assets/logo?v=3");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, logo_bytes);
  EXPECT_EQ(whole.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(whole.headers.Get("Content-Length"), "40");
  // A non-empty v lets caches keep the file for 31536000 seconds, which is 365 days of 86400.
  EXPECT_EQ(whole.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(whole.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "inline");
  EXPECT_EQ(whole.headers.Get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(whole.headers.Get("X-Content-Type-Options"), "nosniff");

  // Both ends of a byte range are inclusive: 10-19 is ten bytes, hence substr(10, 10) and a total
  // of 100 in Content-Range.
  auto part = Call("GET", "/public/appearance/assets/video?v=", "", {{"Range", "bytes=10-19"}});
  ASSERT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.body, clip_bytes.substr(10, 10));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 10-19/100");
  EXPECT_EQ(part.headers.Get("Content-Length"), "10");
  // An empty v counts as no version, so caches must revalidate.
  EXPECT_EQ(part.headers.Get("Cache-Control"), "public, no-cache");

  struct Case {
    std::string slot;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"poster", 404},        // not configured
                                         {"banner", 404},        // no such slot
                                         {"logo-dark", 404}}) {  // no such resource
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(Call("GET", "/public/appearance/assets/" + c.slot).status, c.status);
  }
}

TEST_F(AppearanceRoutesTest, AWholeAssetIsAnsweredNotModifiedFromItsUpdateTime) {
  const std::string logo_bytes = Bytes(40);
  model::Resource logo = Store(logo_bytes, "image", "image/png", "logo.png");
  SaveDocument(R"({"logoResourceId":")" + logo.id + R"("})");

  auto first = Call("GET", "/public/appearance/assets/logo");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, logo_bytes);
  const std::string modified = first.headers.Get("Last-Modified");
  // Without a date the "unchanged since" case would send an empty condition and prove nothing.
  ASSERT_FALSE(modified.empty());

  struct Case {
    const char* name;
    std::string since;
    int status;
  };
  // Sending back the exact Last-Modified value counts as unchanged; a date before the file's
  // update time brings the whole file again.
  for (const Case& c : std::vector<Case>{{"unchanged since", modified, 304},
                                         {"older copy", "Mon, 01 Jan 2001 00:00:00 GMT", 200}}) {
    SCOPED_TRACE(c.name);
    auto res = Call("GET", "/public/appearance/assets/logo", "", {{"If-Modified-Since", c.since}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.status == 200 ? logo_bytes : "");
    // The branding headers go with a 304 too.
    EXPECT_EQ(res.headers.Get("Cache-Control"), "public, no-cache");
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(AppearanceRoutesTest, WithoutTheServiceBothRoutesAnswerUnavailable) {
  service_->appearance = nullptr;
  EXPECT_EQ(Call("GET", "/public/appearance").status, 503);
  // The asset route gives 503 here, not the 404 of an unconfigured slot.
  EXPECT_EQ(Call("GET", "/public/appearance/assets/logo").status, 503);
}

}  // namespace
}  // namespace zolvex::handler
