/*
 * Runs the appearance service against a repository and a temporary data folder. Fixture tests
 * store a raw settings document, add resource rows with or without their files, and then check the
 * published object, the brand identity, the referenced ids and the opening and uploading of
 * assets. The service reads the document afresh on a call, so a test can store another document
 * and call the same service again. Upload validation and the file lookup are tested without the
 * fixture, because they need no settings row.
 */
#include "library/appearance/service.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "base/kernel/app_error.h"
#include "base/kernel/time_text.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::appearance {
namespace {

namespace bj = boost::json;

// The length is passed because the literal holds zero bytes: built from the bare pointer, the
// string would end after the 8-byte signature. The 16 bytes are that signature, a chunk length of
// 13 (the \r) and the chunk name IHDR.
const std::string kPngHead = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A form part of `size` bytes starting with `head` (zero-padded).
asset::UploadPart Part(std::string head, int64_t size) {
  asset::UploadPart p;
  p.file_name = "f";
  p.size = size;
  p.content_type = "application/octet-stream";
  p.open = [head = std::move(head), size]() -> Result<std::unique_ptr<asset::Body>> {
    // A fresh copy per call lets the same part be opened more than once.
    std::string bytes = head;
    // This cuts as well as pads: a 20-byte head with size 19 loses its last byte, and size 0 gives
    // an empty body. The declared size and the real length therefore agree.
    bytes.resize(static_cast<size_t>(size), '\0');
    return std::make_unique<asset::BytesBody>(std::move(bytes));
  };
  return p;
}

// The ASSERT ends this helper, not the calling test, and keeps the lines below from using a null
// pointer. Callers check that the result failed before they pass its error in.
void ExpectAppError(const Error& e, int status, std::string_view reason, std::string_view message) {
  const AppError* app = FindAppError(e);
  ASSERT_NE(app, nullptr) << e.Text();
  EXPECT_EQ(app->status, status);
  EXPECT_EQ(app->reason, reason);
  EXPECT_EQ(app->message, message);
}

// Holds one service over the repository, folder and clock of StoreTest. As a member of the derived
// class, service_ is destroyed before the base's clock_, to which it was given a pointer.
class AppearanceServiceTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // The base is set up first because the service is built from its repo_ and dir_.
    StoreTest::SetUp();
    service_ = NewRepositoryService(repo_, dir_.path(), &clock_);
  }

  // The text goes into the row unchecked, so tests can store broken documents. Tests that call
  // this repeatedly rely on the later value replacing the earlier one under the same key.
  void Store(std::string value) {
    model::SystemSetting row;
    row.key = "appearance";
    row.value_json = std::move(value);
    ASSERT_TRUE(repository::SaveSystemSetting(repo_, row));
  }

  // A ready resource of the owner "owner"; a local one gets its file.
  model::Resource AddResource(std::string id, std::string kind, std::string mime,
                              bool write_file = true) {
    model::Resource r;
    r.id = std::move(id);
    r.user_id = "owner";
    r.kind = std::move(kind);
    r.status = std::string(model::kResourceStatusReady);
    r.provider = "local";
    // The key is relative to the "resources" folder; the same string is used below to place the
    // file.
    r.object_key = "2026/01/" + r.id + ".bin";
    r.mime_type = std::move(mime);
    r.size = 4;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(repository::CreateResource(repo_, r));
    if (write_file) {
      std::filesystem::create_directories(dir_.path() / "resources/2026/01");
      // The temporary stream closes at the end of the statement, so the four bytes, matching the
      // size above, are on disk before the service looks for them.
      std::ofstream(dir_.path() / "resources" / r.object_key) << "data";
    }
    return r;
  }

  // The error text is evaluated only when the expectation fails, so a good result is never asked
  // for its error. After a failure the empty object makes a later at() throw, which also fails the
  // test.
  bj::object PublicSetting() {
    auto pub = service_->Public();
    EXPECT_TRUE(pub) << pub.error().Text();
    return pub ? pub->as_object() : bj::object{};
  }

  std::shared_ptr<Service> service_;
};

TEST_F(AppearanceServiceTest, WithoutARowTheBuiltInAppearanceIsPublished) {
  bj::object pub = PublicSetting();
  EXPECT_EQ(pub.at("revision"), "builtin");
  EXPECT_EQ(pub.at("skinId"), "classic");
  EXPECT_EQ(pub.at("logoUrl"), "/logo.svg");
  EXPECT_EQ(pub.at("darkLogoUrl"), "/logo.svg");
  EXPECT_EQ(pub.at("configured"), false);
  EXPECT_EQ(pub.at("brandName"), "Zolvex");
  EXPECT_EQ(pub.at("brandSlug"), "zolvex");
  EXPECT_EQ(pub.at("schemaVersion"), 7);
  EXPECT_EQ(pub.at("authVideoUrl"), bj::value(kSampleAuthVideoURL));
  EXPECT_EQ(pub.at("authVideoPosterUrl"), bj::value(kSampleAuthPosterURL));
  // With no row there is no save time, and the zero time is printed as a full date in year 1
  // rather than as an empty text.
  EXPECT_EQ(pub.at("updatedAt"), "0001-01-01T00:00:00Z");
  // The built-in SEO texts are blank, so the published title falls back to the brand name and the
  // description is a sentence built around it.
  EXPECT_EQ(pub.at("seoTitle"), "Zolvex");
  EXPECT_EQ(pub.at("seoDescription"), "Zolvex，面向 AI 影视与短剧创作的工作台。");
  // The fake clock stands in 2026.
  EXPECT_EQ(pub.at("footerCopyright"), "© 2026 Zolvex. 保留所有权利。");
  EXPECT_EQ(pub.at("activeSkin"), SkinThemeJson(DefaultClassicAppearanceSkin()));
  EXPECT_EQ(pub.at("activeSkin").at("locked"), true);
  // The keys come in the order the front end's record lists them.
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so this list shows the order in which the
  // service adds the members.
  for (const auto& kv : pub) keys.emplace_back(kv.key());
  EXPECT_EQ(keys.front(), "schemaVersion");
  // Together with the first key, the last key and the count, this pins the layout: a member added
  // before activeSkin shifts the index, and one added anywhere changes the 26.
  EXPECT_EQ(keys[12], "activeSkin");
  EXPECT_EQ(keys.back(), "updatedAt");
  EXPECT_EQ(keys.size(), 26u);
}

TEST_F(AppearanceServiceTest, AnEmptyDocumentIsConfiguredWithItsRowsRevision) {
  // An object without members is valid and leaves the built-in values in place; what differs from
  // having no row is the configured flag, the time and the revision.
  Store("{}");
  auto row = repository::SystemSetting(repo_, "appearance");
  ASSERT_TRUE(row);
  bj::object pub = PublicSetting();
  EXPECT_EQ(pub.at("configured"), true);
  EXPECT_EQ(pub.at("brandName"), "Zolvex");
  EXPECT_EQ(pub.at("updatedAt"), bj::value(FormatRfc3339(row->updated_at)));
  std::string rev(pub.at("revision").as_string());
  // Checked separately because "builtin" consists of valid base-36 digits and would parse below
  // without an error.
  EXPECT_NE(rev, "builtin");
  // The revision is the row's update time in nanoseconds written in base 36. In that notation "rs"
  // is 27 * 36 + 28 = 1000.
  EXPECT_EQ(std::stoll(rev, nullptr, 36), UnixNanos(row->updated_at));
}

TEST_F(AppearanceServiceTest, AnUnreadableDocumentFailsButKeepsEveryResource) {
  // The values fail at different depths: blank text, broken JSON, a top level that is not an
  // object, a wrong type in a direct member, and a wrong type in a colour deep inside a theme.
  for (std::string value : {"   ", "{not json", "[1]", R"({"brandName":5})",
                            R"({"skinThemes":[{"tokens":{"light":{"primary":1}}}]})"}) {
    SCOPED_TRACE(value);
    Store(value);
    auto pub = service_->Public();
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error().Text(), "外观配置格式无效");
    // The failure is a plain error without an HTTP status, unlike the asset errors tested further
    // down.
    EXPECT_EQ(FindAppError(pub.error()), nullptr);
    EXPECT_EQ(service_->Identity(), (std::pair<std::string, std::string>{"Zolvex", "zolvex"}));
    // When the document cannot be read, all the given ids count as used, so a caller does not take
    // a resource for unused just because the settings are broken.
    EXPECT_EQ(service_->ReferencedIDs({"a", "b"}), (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(service_->ConfiguredResource("logo"));
  }
}

TEST_F(AppearanceServiceTest, StoredTextsAreNormalisedOnRead) {
  // In the raw literals the backslashes reach the JSON parser, which turns \r and \n into real
  // control characters before normalisation sees them.
  Store(R"({"brandName":"  Studio  ","brandSlug":" StUdio ","authHeroTitle":"a\r\nb\rc ",)"
        R"("seoTitle":" one\r\ntwo\nthree ","footerCopyright":"  ","skinId":" warm-persimmon ",)"
        R"("icpFilingEnabled":true,"icpFilingNumber":"","schemaVersion":3})");
  bj::object pub = PublicSetting();
  EXPECT_EQ(pub.at("brandName"), "Studio");
  EXPECT_EQ(pub.at("brandSlug"), "studio");
  // The title may span lines: both the \r\n pair and the lone \r become \n, and the trailing space
  // goes.
  EXPECT_EQ(pub.at("authHeroTitle"), "a\nb\nc");
  // Here the \r\n pair becomes one space while a bare \n stays, so the result differs from that of
  // the hero title.
  EXPECT_EQ(pub.at("seoTitle"), "one two\nthree");
  // A footer of blanks counts as unset and is built from the trimmed brand name and the clock's
  // year.
  EXPECT_EQ(pub.at("footerCopyright"), "© 2026 Studio. 保留所有权利。");
  EXPECT_EQ(pub.at("schemaVersion"), 7);
  // The stored flag is true, but without a filing number it is published as off.
  EXPECT_EQ(pub.at("icpFilingEnabled"), false);
  EXPECT_EQ(pub.at("skinId"), "warm-persimmon");
  EXPECT_EQ(pub.at("activeSkin").at("id"), "warm-persimmon");
  EXPECT_EQ(service_->Identity(), (std::pair<std::string, std::string>{"Studio", "studio"}));
}

TEST_F(AppearanceServiceTest, ASkinIdInOtherLettersShowsTheClassicTheme) {
  // Skin ids are trimmed but keep their case, whereas theme ids are lower-case. The published
  // skinId therefore stays as stored, while the lookup finds no theme and falls back to classic,
  // even with an empty theme list.
  Store(R"({"skinId":"Warm-Persimmon","skinThemes":[]})");
  bj::object pub = PublicSetting();
  EXPECT_EQ(pub.at("skinId"), "Warm-Persimmon");
  EXPECT_EQ(pub.at("activeSkin").at("id"), "classic");
}

TEST_F(AppearanceServiceTest, EachLogoStandsInForTheOther) {
  AddResource("light", "image", "image/png");
  AddResource("dark", "image", "image/webp");
  struct Case {
    std::string doc;
    std::string logo, dark;
    bool dark_configured;
  };
  // With only a dark logo both URLs lead to "logo-dark"; with only a light one both lead to
  // "logo"; with both set, each URL leads to its own slot.
  const std::vector<Case> cases = {
      {R"({"darkLogoResourceId":"dark"})", "logo-dark", "logo-dark", true},
      {R"({"logoResourceId":"light"})", "logo", "logo", false},
      {R"({"logoResourceId":"light","darkLogoResourceId":"dark"})", "logo", "logo-dark", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Store(c.doc);
    bj::object pub = PublicSetting();
    std::string rev(pub.at("revision").as_string());
    // True in all three cases, even when only the dark logo is set, whereas the dark flag is true
    // only when the document names a dark logo.
    EXPECT_EQ(pub.at("logoConfigured"), true);
    EXPECT_EQ(pub.at("darkLogoConfigured"), bj::value(c.dark_configured));
    EXPECT_EQ(pub.at("logoUrl"),
              bj::value("/api/public/appearance/assets/" + c.logo + "?v=" + rev));
    EXPECT_EQ(pub.at("darkLogoUrl"),
              bj::value("/api/public/appearance/assets/" + c.dark + "?v=" + rev));
  }
}

TEST_F(AppearanceServiceTest, TheUsersVideoNeverTakesTheSamplePoster) {
  // The codecs parameter checks that a MIME type with parameters still counts as a video.
  AddResource("clip", "video", "video/mp4; codecs=avc1");
  AddResource("still", "image", "image/jpeg");
  Store(R"({"authVideoResourceId":"clip"})");
  bj::object pub = PublicSetting();
  EXPECT_EQ(pub.at("authVideoConfigured"), true);
  // The sample poster belongs to the sample clip, so a configured video without a poster publishes
  // an empty URL.
  EXPECT_EQ(pub.at("authVideoPosterUrl"), "");
  Store(R"({"authVideoResourceId":"clip","authVideoPosterResourceId":"still"})");
  pub = PublicSetting();
  std::string rev(pub.at("revision").as_string());
  EXPECT_EQ(pub.at("authVideoPosterUrl"),
            bj::value("/api/public/appearance/assets/poster?v=" + rev));
  EXPECT_EQ(pub.at("authVideoPosterConfigured"), true);
}

TEST_F(AppearanceServiceTest, AnUnavailableAssetIsHiddenWithoutWritingBack) {
  AddResource("gone", "image", "image/png", /*write_file=*/false);
  AddResource("movie", "video", "video/mp4");  // wrong kind for a logo
  // This row is ready and has its file; what makes it unusable below is its kind, an image in the
  // video slot.
  model::Resource pending = AddResource("pending", "image", "image/png");
  // The slots fail for different reasons: "gone" has no file, "movie" and "pending" are of the
  // wrong kind, and "missing" has no row.
  Store(R"({"logoResourceId":"gone","darkLogoResourceId":"movie",)"
        R"("authVideoPosterResourceId":"missing","authVideoResourceId":"pending"})");
  bj::object pub = PublicSetting();
  EXPECT_EQ(pub.at("logoUrl"), "/logo.svg");
  EXPECT_EQ(pub.at("darkLogoUrl"), "/logo.svg");
  EXPECT_EQ(pub.at("logoConfigured"), false);
  EXPECT_EQ(pub.at("authVideoConfigured"), false);
  // With no usable video the sample clip is shown, and its own poster comes with it.
  EXPECT_EQ(pub.at("authVideoPosterUrl"), bj::value(kSampleAuthPosterURL));
  auto row = repository::SystemSetting(repo_, "appearance");
  ASSERT_TRUE(row);
  EXPECT_NE(row->value_json.find("gone"), std::string::npos);
  // The references still hold while the document names them.
  EXPECT_EQ(service_->ReferencedIDs({"gone", "movie", "other"}),
            (std::set<std::string>{"gone", "movie"}));
}

TEST_F(AppearanceServiceTest, OpeningAnAssetReadsTheOwnersResource) {
  AddResource("gone", "image", "image/png", /*write_file=*/false);
  AddResource("clip", "video", "video/mp4");
  // The kind is "video" although the MIME type is an image's, which shows that the kind alone gets
  // it refused as a poster.
  AddResource("still-video", "video", "image/png");
  Store(R"({"logoResourceId":"gone","authVideoPosterResourceId":"still-video",)"
        R"("darkLogoResourceId":"nope","authVideoResourceId":"clip"})");
  std::string seen_user, seen_range;
  // The reader records what it was given and then fails with a text naming the resource, so that
  // text in an error proves the service got as far as reading.
  asset::OwnedRangeReader reader = [&](std::string_view user, const model::Resource* r,
                                       std::string_view range) -> Result<asset::ResourceStream> {
    seen_user = std::string(user);
    seen_range = std::string(range);
    return Fail(NotFound("file of " + r->id + " is gone"));
  };
  // No availability check on this path: the opener reports the lost file.
  auto opened = service_->OpenAsset("logo", "bytes=0-3", reader);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "file of gone is gone");
  EXPECT_EQ(seen_user, "owner");
  EXPECT_EQ(seen_range, "bytes=0-3");

  struct Case {
    std::string slot;
    int status;
    std::string message;
  };
  // These cases end before the reader: an empty or unknown slot and an id without a row give 404,
  // a resource of the wrong kind gives 400. Had the reader run, its own message would appear
  // instead.
  for (const Case& c : std::vector<Case>{{"", 404, "未配置该外观资源"},
                                         {"banner", 404, "未配置该外观资源"},
                                         {"logo-dark", 404, "外观资源不存在"},
                                         {"poster", 400, "Logo 和视频封面必须是图片资源"}}) {
    SCOPED_TRACE(c.slot);
    auto r = service_->OpenAsset(c.slot, "", reader);
    ASSERT_FALSE(r);
    ExpectAppError(r.error(), c.status, c.status == 404 ? "not_found" : "invalid_argument",
                   c.message);
  }
  auto video = service_->OpenAsset("video", "", reader);
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().Text(), "file of clip is gone");
}

TEST(AppearanceUploadTest, LimitsAndDetectedTypesPerSlot) {
  // A 20-byte ftyp box: size 0x14, the name, the brand, a zero version and one compatible brand.
  // The literal is split after \x14 because the f of "ftyp" is a hex digit and would otherwise
  // join the escape.
  std::string quicktime(
      "\0\0\0\x14"
      "ftypqt  \0\0\0\0qt  ",
      20);
  // The same bytes with a claimed size of 19, which is not a multiple of four and ends inside the
  // last brand.
  std::string odd_box(
      "\0\0\0\x13"
      "ftypqt  \0\0\0\0qt  ",
      20);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
  struct Case {
    std::string slot;
    std::string head;
    int64_t size;
    std::string want;  // the detected type, or the failure message
    bool ok;
  };
  // Limits are inclusive: 5242880 is 5 * 1024 * 1024 and passes, one byte more fails, and size 0
  // gets the same size message. With size 19 the helper cuts the box to 19 bytes while it still
  // claims 20, so the type is not recognised.
  const std::vector<Case> cases = {
      {"logo", kPngHead, 5242880, "image/png", true},
      {" logo ", kPngHead, 5242880, "image/png", true},
      {"logo", kPngHead, 5242881, "浅色模式品牌 Logo大小必须在 5MB 以内", false},
      {"logo-dark", kPngHead, 0, "深色模式品牌 Logo大小必须在 5MB 以内", false},
      {"poster", kPngHead, 10485761, "视频封面大小必须在 10MB 以内", false},
      {"video", kPngHead, 64, "品牌视频文件类型不受支持", false},
      {"video", quicktime, 20, "video/mp4", true},
      {"video", quicktime, 19, "品牌视频文件类型不受支持", false},
      {"video", odd_box, 64, "品牌视频文件类型不受支持", false},
      {"logo", quicktime, 20, "浅色模式品牌 Logo文件类型不受支持", false},
      {"logo", svg, 64, "浅色模式品牌 Logo文件类型不受支持", false},
      {"banner", kPngHead, 64, "外观资源类型无效", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot + " " + std::to_string(c.size));
    asset::UploadPart part = Part(c.head, c.size);
    auto got = ValidateUpload(c.slot, &part);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      ExpectAppError(got.error(), 400, "invalid_argument", c.want);
    }
  }
  // A missing file is reported with the slot's size message, as an empty one is.
  auto none = ValidateUpload("video", nullptr);
  ASSERT_FALSE(none);
  ExpectAppError(none.error(), 400, "invalid_argument", "品牌视频大小必须在 256MB 以内");
  EXPECT_EQ(*AssetMaxBytes("video"), 268435456);
}

TEST(AppearanceUploadTest, AnUnreadableFileIsRefusedAndClosed) {
  // The flag is reached through a pointer because the validator owns the body and may destroy it
  // before the test looks.
  struct FailingBody final : asset::Body {
    bool* closed;
    explicit FailingBody(bool* c) : closed(c) {}
    Result<size_t> Read(std::span<char>) override { return Fail("disk went away"); }
    void Close() override { *closed = true; }
  };
  bool closed = false;
  asset::UploadPart part;
  // Within the logo limit, so validation passes the size check and reaches the read.
  part.size = 10;
  part.open = [&]() -> Result<std::unique_ptr<asset::Body>> {
    return std::make_unique<FailingBody>(&closed);
  };
  auto got = ValidateUpload("logo", &part);
  ASSERT_FALSE(got);
  // The cause, "disk went away", is replaced by the fixed message.
  ExpectAppError(got.error(), 400, "invalid_argument", "外观资源内容无法读取");
  EXPECT_TRUE(closed);
}

TEST_F(AppearanceServiceTest, UploadsNeedAnAdminAndCarryTheDetectedType) {
  int calls = 0;
  std::string kind, type, uploader;
  auto make = [&](std::string name) {
    // The name is captured by value because the parameter ends when make returns; the counters and
    // texts live in the test and are captured by reference.
    return [&, name](std::string_view user, const asset::UploadPart* part, std::string_view k,
                     int w, int h, int64_t d,
                     const std::vector<std::string>& keys) -> Result<model::Resource> {
      ++calls;
      uploader = name;
      kind = std::string(k);
      type = part->content_type;
      EXPECT_EQ(user, "admin-1");
      EXPECT_EQ(w + h + d, 0);
      EXPECT_TRUE(keys.empty());
      model::Resource r;
      r.id = "new";
      // Set so that the test can show the service clearing the URL in its result.
      r.public_url = "https://example.invalid/new";
      return r;
    };
  };
  Uploader logo = make("logo"), other = make("other");
  // The part declares application/octet-stream, so an image/png seen by the uploader must come
  // from detection.
  asset::UploadPart png = Part(kPngHead, 100);
  model::User member;
  member.id = "m";
  member.role = "user";
  auto refused = service_->UploadAsset(&member, "logo", &png, logo, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAppError(refused.error())->status, 403);
  refused = service_->UploadAsset(nullptr, "logo", &png, logo, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAppError(refused.error())->status, 401);
  // Neither refused call reached an uploader, so the admin check comes before anything is stored.
  EXPECT_EQ(calls, 0);

  model::User admin;
  admin.id = "admin-1";
  admin.role = "admin";
  auto stored = service_->UploadAsset(&admin, "poster", &png, logo, other);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->public_url, "");
  // The choice follows the slot, not the kind: a poster is an image too, yet it goes to the second
  // uploader, while "logo-dark" below goes to the first.
  EXPECT_EQ(uploader, "other");
  EXPECT_EQ(kind, "image");
  EXPECT_EQ(type, "image/png");
  ASSERT_TRUE(service_->UploadAsset(&admin, "logo-dark", &png, logo, other));
  EXPECT_EQ(uploader, "logo");
  // The document is not touched by an upload.
  EXPECT_EQ(PublicSetting().at("revision"), "builtin");

  // All ports are null here. A missing gate refuses even an admin, and a missing settings store is
  // reported as an error.
  Service bare{Ports{}};
  auto no_gate = bare.UploadAsset(&admin, "logo", &png, logo, other);
  ASSERT_FALSE(no_gate);
  ExpectAppError(no_gate.error(), 401, "unauthorized", "请先登录");
  auto no_store = bare.Public();
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().Text(), "外观配置尚未初始化");
}

TEST(DataDirFilesTest, OnlyRegularFilesBeneathTheResourceFolderExist) {
  zolvex::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "resources/a");
  std::ofstream(dir.path() / "resources/a/f.png") << "x";
  // A real file next to the resource folder, so the keys that climb out of that folder are refused
  // for their form and not for want of a file.
  std::ofstream(dir.path() / "secret.txt") << "x";
  DataDirFiles files(dir.path());
  EXPECT_TRUE(files.Exists("a/f.png"));
  // "a" is a folder, and "a//f.png" would name an existing file on most systems but has an empty
  // segment.
  for (std::string key : {"a", "a/missing.png", "../secret.txt", "a/../../secret.txt",
                          "/etc/passwd", "", "a//f.png"}) {
    EXPECT_FALSE(files.Exists(key)) << key;
  }
  EXPECT_FALSE(DataDirFiles("").Exists("a/f.png"));
}

}  // namespace
}  // namespace zolvex::appearance
