/*
 * These tests run the ingestor against a real resource service with media made by ffmpeg, then
 * compare the rewritten JSON with the stored rows and files. Most go through Persist, the
 * task-result entry point with the fixture's task; the mode tests call IngestResult directly to
 * choose tolerance, quota and prefix. A FullDisk store replaces the service where a failing write
 * is needed.
 */
#include "tasks/taskdelivery/inline_ingest.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/kernel/app_error.h"
#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/file_store.h"
#include "library/asset/service_test_support.h"
#include "media/playback/mp4.h"

namespace zolvex::taskdelivery {
namespace {

// The decoder requires padding, so the text is filled up to a multiple of four: "hi" encodes to
// "aGk" and becomes "aGk=".
std::string PaddedBase64(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  while (s.size() % 4 != 0) s += '=';
  return s;
}

std::string DataURL(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + PaddedBase64(bytes);
}

std::string ReadFile(const std::filesystem::path& p) {
  // Binary mode keeps the media bytes exact on platforms that translate line ends.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fails every store as a full disk does.
class FullDisk final : public InlineStore {
 public:
  Result<model::Resource> PersistInline(std::string_view, InlineArtifact) const override {
    return Fail(Error::FromErrno(ENOSPC, "write resource"));
  }
};

class InlineIngestTest : public asset::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    const std::filesystem::path png = dir_.path() / "fixture.png";
    // The helper returns an empty string on success. The 6x2 frame has unequal sides, so swapped
    // dimensions would show.
    ASSERT_EQ(testing::RunFFmpegForFixture(
                  {"-f", "lavfi", "-i", "color=c=red:s=6x2", "-frames:v", "1", png.string()}),
              "");
    png_ = ReadFile(png);
    ASSERT_FALSE(png_.empty());
    task_.id = "T-inline";
    task_.user_id = "u";
  }
  // By default no limit function is set, which the ingestor takes as no limit. The probe adapts
  // the playback facts to the ingestor's own type.
  Ingestor Make(MaxBytesFunc limit = {}) {
    return NewServiceIngestor(service_.get(), std::move(limit), [](std::string_view bytes) {
      playback::VideoFacts f = playback::ProbeGeneratedVideoMedia(bytes);
      return ProbedVideo{f.width, f.height, f.duration_ms};
    });
  }
  // Empty trace and reason functions are allowed, so tests that do not look at spans leave them
  // out.
  Result<json::object> Persist(const Ingestor& ingestor, const json::object& result) {
    return PersistTaskGeneratedMediaResult(&ingestor, &result, {}, {}, task_);
  }
  int64_t Resources() { return Count("SELECT COUNT(*) FROM resources"); }

  std::string png_;
  model::Task task_;
};

TEST_F(InlineIngestTest, StoresAnInlinePngOnceAndPointsTheResultAtIt) {
  // The JSON claims a width of 512 and no height. The missing height makes the ingestor measure
  // both sides, which is why 6 and 2 are expected below.
  json::object result = *ParseJsonObject(R"({"images":[{"url":")" + DataURL("image/png", png_) +
                                         R"(","width":512}],"n":1})");
  const json::object original = result;
  Ingestor ingestor = Make([] { return Result<int64_t>(64 << 20); });
  auto got = Persist(ingestor, result);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(result, original);  // the caller's object is never changed

  const json::object& image = got->at("images").as_array()[0].as_object();
  const std::string id(image.at("resourceId").as_string());
  EXPECT_EQ(image.at("url").as_string(), "/api/resources/" + id + "/file");
  EXPECT_EQ(image.at("storageKey").as_string(), "resource:" + id);
  EXPECT_EQ(image.at("mimeType").as_string(), "image/png");
  EXPECT_EQ(image.at("bytes").as_int64(), static_cast<int64_t>(png_.size()));
  EXPECT_EQ(image.at("width").as_int64(), 6);  // read from the PNG header
  EXPECT_EQ(image.at("height").as_int64(), 2);
  EXPECT_EQ(got->at("n").as_int64(), 1);

  auto row = service_->Resource("u", id);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->status, "ready");
  EXPECT_EQ(row->kind, "image");
  // The key is built from the task id, ":inline", a colon and the JSON pointer of the object that
  // held the image.
  EXPECT_EQ(row->upload_key, asset::NormalizedUploadKey({"T-inline:inline:/images/0"}));
  auto opened = service_->Open("u", id);
  ASSERT_TRUE(opened);
  // One spare byte lets a stored file that is too long show up: the read would return more than
  // the PNG's size and the comparison would fail.
  std::string stored(png_.size() + 1, '\0');
  auto n = opened->body->Read(stored);
  ASSERT_TRUE(n);
  EXPECT_EQ(stored.substr(0, *n), png_);

  // A second save of the same result finds what the first stored.
  auto again = Persist(ingestor, result);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->at("images").as_array()[0].at("resourceId").as_string(), id);
  EXPECT_EQ(Resources(), 1);
}

TEST_F(InlineIngestTest, AnInlineVideoAndItsBlobCoverBecomeTheStoredFile) {
  const std::filesystem::path mp4 = dir_.path() / "clip.mp4";
  ASSERT_EQ(testing::MakeVideoFixture(mp4.string(), 1.0, 64, 48, 10, "libx264", false), "");
  json::object result;
  // No sizes are given, so width, height and duration have to come from the probe. The cover holds
  // a browser-only URL, which the rewrite replaces with the video's route.
  result["video"] = json::object{{"url", DataURL("video/mp4", ReadFile(mp4))},
                                 {"coverUrl", "blob:https://page.example/c"}};
  auto got = Persist(Make(), result);
  ASSERT_TRUE(got) << got.error().Text();
  const json::object& v = got->at("video").as_object();
  const std::string route =
      "/api/resources/" + std::string(v.at("resourceId").as_string()) + "/file";
  EXPECT_EQ(v.at("url").as_string(), route);
  EXPECT_EQ(v.at("coverUrl").as_string(), route);
  EXPECT_EQ(v.at("width").as_int64(), 64);
  EXPECT_EQ(v.at("height").as_int64(), 48);
  // The clip lasts one second; the looser bound allows for rounding to frames and container time
  // units.
  EXPECT_GT(v.at("durationMs").as_int64(), 800);
  EXPECT_EQ(v.at("mimeType").as_string(), "video/mp4");
}

TEST_F(InlineIngestTest, LimitsAndModes) {
  // One byte over 1 MiB, the smallest size that a limit of 1 << 20 refuses. The bytes are no real
  // audio, which is fine because audio is stored without being measured.
  const std::string big(1048577, 'x');
  json::object result;
  result["audio"] = json::object{{"dataUrl", DataURL("audio/mpeg", big)}};
  auto refused = Persist(Make([] { return Result<int64_t>(1 << 20); }), result);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "单个生成资源超过 1MB");
  EXPECT_EQ(Resources(), 0);
  auto unlimited = Persist(Make([] { return Result<int64_t>(0); }), result);
  ASSERT_TRUE(unlimited) << unlimited.error().Text();
  EXPECT_EQ(Resources(), 1);

  // Tolerant mode keeps what it cannot decode; an object key with "/" or
  // "~" is escaped in the identity.
  json::object legacy =
      *ParseJsonObject(R"({"bad":{"url":"data:image/png;base64,!!!"},"a/b~c":{"content":")" +
                       DataURL("image/png", png_) + R"("}})");
  // One undecodable value does not stop the walk here: the other object's image is still stored,
  // without quota or identity.
  auto kept = Make().IngestResult("u", &legacy, true, false, "");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->at("bad").at("url").as_string(), "data:image/png;base64,!!!");
  // The walk takes the last member first, so the valid image is already stored under this prefix
  // when the bad value ends the run.
  auto strict = Make().IngestResult("u", &legacy, false, true, "T-x:inline");
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().Is(kErrInlineDataURLInvalid));
  json::object escaped;
  escaped["a/b~c"] = legacy.at("a/b~c");
  // Uses the same prefix and path as the strict run, so the identity leads to the resource stored
  // there and the count stays at 1.
  ASSERT_TRUE(Make().IngestResult("u", &escaped, false, true, "T-x:inline"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE upload_key = ?",
                  {*asset::NormalizedUploadKey({"T-x:inline:/a~1b~0c"})}),
            1);

  auto none = Make().IngestResult("u", nullptr, false, true, "T-x:inline");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(InlineIngestTest, DataURLDecoding) {
  auto upper = DecodeInlineDataURL("data:image/png;BASE64,aGk=");
  ASSERT_TRUE(upper) << upper.error().Text();
  EXPECT_EQ(upper->media_type, "image/png;BASE64");  // only the exact suffix is cut
  EXPECT_EQ(upper->bytes, "hi");
  // Line breaks inside the payload are skipped and do not count towards the padding.
  auto wrapped = DecodeInlineDataURL("data:image/png;base64,aG\r\nk=");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->bytes, "hi");
  struct Case {
    std::string text, message;
  };
  // The refused forms are, in turn, an upper-case scheme, a missing comma, a missing base64 marker
  // and a payload without its padding.
  for (const Case& c : std::vector<Case>{
           {"DATA:image/png;base64,aGk=", "生成内容 data URL 无效：格式无效"},
           {"data:image/png;base64", "生成内容 data URL 无效：格式无效"},
           {"data:image/png,aGk=", "生成内容 data URL 无效：格式无效"},
           {"data:image/png;base64,aGk", "生成内容 data URL 无效：base64 解码失败："},
       }) {
    auto got = DecodeInlineDataURL(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().Is(kErrInlineDataURLInvalid)) << c.text;
    // Only the start is compared, because the decoder's own detail follows the last message.
    EXPECT_TRUE(got.error().Text().starts_with(c.message)) << got.error().Text();
  }
  // An upper-case scheme is not inline media at all: the walk leaves it.
  json::object upper_scheme = *ParseJsonObject(R"({"image":{"url":"DATA:image/png;base64,aGk="}})");
  auto walked = Make().IngestResult("u", &upper_scheme, false, true, "T-y:inline");
  ASSERT_TRUE(walked);
  EXPECT_EQ(*walked, upper_scheme);
  EXPECT_FALSE(DecodeDataURLWithLimit("data:image/png;base64,aGk=", {}));
}

TEST_F(InlineIngestTest, TaskResultsNeedAnIdentityAndAFullDiskIsWorded) {
  json::object result;
  result["image"] = json::object{{"url", DataURL("image/png", png_)}};
  Ingestor ingestor = Make();
  // Both ids are blank, so the save is refused before the ingestor is called.
  model::Task anonymous;
  auto missing = PersistTaskGeneratedMediaResult(&ingestor, &result, {}, {}, anonymous);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "生成结果缺少任务身份");

  // With neither limit nor probe set, the value reaches the store, whose ENOSPC is then the only
  // possible failure.
  Ingestor full(std::make_shared<FullDisk>(), {}, {});
  std::vector<std::string> reasons;
  auto refused = PersistTaskGeneratedMediaResult(
      &full, &result,
      [&](const model::Task&) {
        return [&](std::string_view reason) { reasons.emplace_back(reason); };
      },
      [](const Error& err) {
        // The reason is read from the application error, so seeing "local_disk_full" proves that
        // the error was converted before the span ended.
        const AppError* e = FindAppError(err);
        return e ? e->reason : std::string("operation_failed");
      },
      task_);
  ASSERT_FALSE(refused);
  const AppError* e = FindAppError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 500);
  EXPECT_EQ(e->reason, "local_disk_full");
  // The worded refusal still carries the errno, so callers can test for a full disk without
  // reading the text.
  EXPECT_TRUE(refused.error().HasErrno(ENOSPC));
  // Comparing the whole list also shows that the span was ended exactly once.
  EXPECT_EQ(reasons, std::vector<std::string>{"local_disk_full"});
}

}  // namespace
}  // namespace zolvex::taskdelivery
