/*
 * Exercises the transport checks through their returned status, comparing reasons, full messages
 * and serialized details. The plain tests run on a background context without ports and cover the
 * map check and outside links. The fixture tests add ports through WithPorts, choosing between
 * local mode, public links and reference storage to make the same workspace resources reachable or
 * not. Inputs are changed and validated again within a test, so later expectations depend on the
 * edits made before them.
 */
#include "providers/generation/references/reference_transport.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/generation/references/reference_test_support.h"

namespace zolvex::generation {
namespace {

Media Linked(std::string url) {
  Media m;
  m.url = std::move(url);
  return m;
}

// Boost.JSON objects keep insertion order, so the expected strings also pin the order of the
// members in each entry.
std::string DetailsOf(const AppError& e) {
  return e.details ? boost::json::serialize(*e.details) : "";
}

// Tests that need another policy overwrite interface_type after this call and keep the images.
Input ImagesOnNewAPI(std::vector<Media> images) {
  Input in;
  in.mode = "image";
  in.config.interface_type = "newapi";
  in.reference_images = std::move(images);
  return in;
}

// The channel id is left unset, which the inline video rule needs in order to apply.
Input BytePlusVideo(std::vector<Media> videos) {
  Input in;
  in.mode = "video";
  in.config.interface_type = "volcengine-ark-video";
  in.config.base_url = "https://ark.ap-southeast.bytepluses.com/api/v3";
  in.reference_videos = std::move(videos);
  return in;
}

TEST(ReferenceTransportTest, TransportMapEntriesAreChecked) {
  struct Case {
    std::map<std::string, std::string> map;
    bool ok;
  };
  // The inputs carry no media, so the outcome rests on the map alone. The refused rows cover an
  // unknown kind, an unknown value and a known value in the wrong case.
  const Case cases[] = {
      {{{"image", "url"}, {"video", ""}}, true},
      {{{"audio", "inline"}, {"video", "link"}, {"image", "auto"}}, true},
      {{{"images", "url"}}, false},
      {{{"image", "base64"}}, false},
      {{{"image", "URL"}}, false},
  };
  for (const auto& c : cases) {
    Input in;
    in.mode = "image";
    in.config.reference_media_transport = c.map;
    Status s = ValidateMediaTransport(Context::Background(), in);
    // Reading the first entry for the failure text requires each case to have a non-empty map.
    EXPECT_EQ(s.has_value(), c.ok) << c.map.begin()->first << "=" << c.map.begin()->second;
    if (!s) {
      const AppError* e = FindAppError(s.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->status, 400);
      EXPECT_EQ(e->code, 400);
      EXPECT_EQ(e->reason, "invalid_reference_transport");
      EXPECT_EQ(e->message, "参考素材传输方式无效，请重新选择");
    }
  }
  // The managed service reads resources itself; nothing is checked.
  Input managed;
  managed.config.credential_ref = "zolvex";
  // Both the kind and the value are ones the first test cases see refused, so passing here shows
  // that the credential is looked at before the map.
  managed.config.reference_media_transport = {{"images", "base64"}};
  EXPECT_TRUE(ValidateMediaTransport(Context::Background(), managed));
}

TEST(ReferenceTransportTest, OutsideLinksMustBePlainHTTPS) {
  Media inline_data;
  inline_data.data_url = "data:image/png;base64,AA==";
  // The first image has no address, the second is not https and the third carries user
  // information, so these three are listed. The fourth passes despite its spaces and upper-case
  // scheme, which shows that the address is normalised before it is judged.
  Input in = ImagesOnNewAPI({inline_data, Linked("http://x.example/a.png"),
                             Linked("https://user:pw@x.example/a.png"),
                             Linked(" HTTPS://x.example/a.png ")});
  Status s = ValidateMediaTransport(Context::Background(), in);
  ASSERT_FALSE(s);
  const AppError* e = FindAppError(s.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reason, "reference_media_requires_url");
  EXPECT_EQ(e->message,
            "当前渠道需要在线素材链接：参考图片 1、参考图片 2、参考图片 "
            "3无法直接读取。请替换为可访问的 HTTPS 链接，或切换支持本地素材的渠道");
  EXPECT_EQ(DetailsOf(*e),
            R"({"requiredReferences":[{"kind":"image","index":0,"mask":false},)"
            R"({"kind":"image","index":1,"mask":false},{"kind":"image","index":2,"mask":false}]})");
  // Channels that take inline data are not checked at all.
  in.config.interface_type = "openai-image";
  EXPECT_TRUE(ValidateMediaTransport(Context::Background(), in));
}

// The inherited SetUp makes a new recording storage for every test, so call counts start at zero
// and storage starts disabled.
class ResourceTransportTest : public ReferencePrepTest {};

TEST_F(ResourceTransportTest, LocalResourcesAndTheMaskAreListedInOrder) {
  // The ids are never stored in the asset service: validation looks at the form of the key and
  // does not load the resource.
  Input in = ImagesOnNewAPI({ResourceMedia("a"), ResourceMedia("b")});
  in.config.interface_type = "openai-image";
  in.config.reference_media_transport = {{"image", "url"}};
  in.mode = "video";  // the mask follows the image transport outside image edits
  in.mask = ResourceMedia("m");
  // Local mode rules out public links and the last argument leaves out reference storage, so no
  // route remains for a workspace resource.
  Status s = ValidateMediaTransport(WithPorts(true, "", nullptr, false), in);
  ASSERT_FALSE(s);
  const AppError* e = FindAppError(s.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message,
            "当前渠道需要在线素材链接：参考图片 1、参考图片 2、遮罩 "
            "1无法直接读取。请替换为可访问的 HTTPS 链接，或切换支持本地素材的渠道");
  // Positions restart in each group: the mask comes after two images yet has index 0, and the mask
  // flag tells it from the first image.
  EXPECT_EQ(DetailsOf(*e),
            R"({"requiredReferences":[{"kind":"image","index":0,"mask":false},)"
            R"({"kind":"image","index":1,"mask":false},{"kind":"image","index":0,"mask":true}]})");
  // A workspace with public links reaches them all.
  EXPECT_TRUE(ValidateMediaTransport(WithPorts(false), in));
}

TEST_F(ResourceTransportTest, ReferenceStorageServesURLButNotLink) {
  Input in = ImagesOnNewAPI({ResourceMedia("a"), ResourceMedia("b")});
  in.config.interface_type = "openai-image";
  in.config.reference_media_transport = {{"image", "url"}};
  // The runtime shares this object with the fixture, so changes to its fields take effect in
  // contexts that were already built.
  storage_->enabled = true;
  Context ctx = WithPorts(true);
  EXPECT_TRUE(ValidateMediaTransport(ctx, in));
  EXPECT_EQ(storage_->enabled_calls.load(), 1);  // asked once for both

  // Storage is still enabled here. The refusal comes from the policy for "link", which does not
  // let storage stand in for a direct link.
  in.config.reference_media_transport = {{"image", "link"}};
  Status s = ValidateMediaTransport(ctx, in);
  ASSERT_FALSE(s);
  EXPECT_EQ(FindAppError(s.error())->reason, "reference_media_requires_url");

  in.config.reference_media_transport = {{"image", "url"}};
  // The earlier answer lives only as long as one validation, so the next call asks again and meets
  // this error even though enabled is still true.
  storage_->enabled_error = Error::New("bad settings file");
  s = ValidateMediaTransport(ctx, in);
  ASSERT_FALSE(s);
  const AppError* e = FindAppError(s.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 500);
  EXPECT_EQ(e->reason, "internal");
  EXPECT_EQ(e->message, "参考素材对象存储配置无法读取，请检查存储设置");
  // The fixed message hides the storage error from the user, so the cause is checked separately to
  // show that it was kept.
  ASSERT_TRUE(e->cause.has_value());
  EXPECT_EQ(e->cause->Text(), "bad settings file");
}

TEST_F(ResourceTransportTest, BytePlusVideoRules) {
  const Context local = WithPorts(true, "", nullptr, false);
  EXPECT_TRUE(ValidateMediaTransport(local, BytePlusVideo({Linked("asset://asset-123")})));

  // Videos 1, 2 and 4 fail: an asset address with a path, plain http, and a workspace resource
  // without a route. Video 3 passes, so the listed positions have a gap that shows they come from
  // the input and not from the list of failures.
  Input in = BytePlusVideo({Linked("asset://asset-123/extra"), Linked("http://v.example/a.mp4"),
                            Linked("https://v.example/a.mp4"), ResourceMedia("r")});
  Media inline_image;
  inline_image.data_url = "data:image/png;base64,AA==";
  in.reference_images = {inline_image};  // images stay local
  Status s = ValidateMediaTransport(local, in);
  ASSERT_FALSE(s);
  const AppError* e = FindAppError(s.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reason, "reference_media_requires_url");
  EXPECT_EQ(e->message,
            "BytePlus 无法直接读取本地参考视频：参考视频 1、参考视频 2、参考视频 "
            "4。请改用可公开访问的 HTTPS 视频链接或 BytePlus 素材 "
            "ID（asset://），或切换支持本地视频的渠道。图片和音频可以继续使用本地文件");
  // Entries from the BytePlus check have no mask member, unlike those from the general check.
  EXPECT_EQ(DetailsOf(*e), R"({"requiredReferences":[{"kind":"video","index":0},)"
                           R"({"kind":"video","index":1},{"kind":"video","index":3}]})");

  // Inline video transport without a channel fails before any other check.
  in.config.reference_media_transport = {{"video", "inline"}};
  s = ValidateMediaTransport(local, in);
  ASSERT_FALSE(s);
  e = FindAppError(s.error());
  EXPECT_EQ(e->reason, "invalid_reference_transport");
  EXPECT_EQ(e->message,
            "BytePlus 参考视频不支持直接传素材，请将视频传输方式改为自动、对象存储或在线链接");
  // With a channel id the entry is not consulted.
  in.config.channel_id = "ch";
  s = ValidateMediaTransport(local, in);
  ASSERT_FALSE(s);
  EXPECT_EQ(FindAppError(s.error())->reason, "reference_media_requires_url");

  // Enabled reference storage reaches the workspace video.
  storage_->enabled = true;
  EXPECT_TRUE(ValidateMediaTransport(WithPorts(true), BytePlusVideo({ResourceMedia("r")})));
}

}  // namespace
}  // namespace zolvex::generation
