/*
 * Pins down the helpers' results with literal expected values, and the media upload with a real
 * multipart writer and reader. The fakes are small: RecordingProbe stands behind the runtime's
 * probe port, and Into gives the writer a string as its sink. The multipart tests use a fixed
 * boundary where the whole body is compared, and a generated one where the form is parsed back.
 * Error texts are compared exactly, so changing a message means changing its test.
 */
#include "providers/generation/helpers.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/media_types.h"
#include "base/platform/media_type.h"
#include "base/platform/multipart.h"
#include "providers/generation/media.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {
namespace {

// The length is given because the bytes contain NULs; without it the string would stop after the
// first 8. They are the 8-byte PNG signature, a 4-byte chunk length and "IHDR", enough for the
// sniffer to name image/png.
const std::string kPngHeader("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// In the second row the trim takes the outer spaces and the filter takes the two Chinese
// characters and the inner space, leaving "01". When nothing is left, the fallback word gives
// "reference-reference". The hundred-letter id shows the cut at 64, and the Audio/MPEG row shows
// that case, blanks and parameters of the type do not matter.
TEST(MediaFilenameTest, KeepsASafeBaseAndAKnownExtension) {
  struct Case {
    std::string id;
    std::string type;
    std::string want;
  } cases[] = {
      {"img_01", "image/png", "reference-img_01.png"},
      {"  参考 01 ", "image/jpeg", "reference-01.jpg"},
      {"参考", "image/png", "reference-reference.png"},
      {"", "video/mp4", "reference-reference.mp4"},
      {"../../etc/passwd", "image/png", "reference-etcpasswd.png"},
      {"a\r\nb\"c", "image/png", "reference-abc.png"},
      {std::string(100, 'a'), "image/png", "reference-" + std::string(64, 'a') + ".png"},
      {"a", " Audio/MPEG; charset=binary", "reference-a.mp3"},
      {"a", "application/x-unknown", "reference-a.bin"},
      {"a", "", "reference-a.bin"},
  };
  for (const Case& c : cases) {
    Media m;
    m.id = c.id;
    EXPECT_EQ(MediaFilename(c.type, m), c.want) << c.id << " " << c.type;
  }
}

TEST(MediaFilenameTest, NamesEveryTableTypeAsTheStoreDoes) {
  Media m;
  m.id = "a";
  // Walking the table covers new entries without touching the test. The literals after the loop
  // fix a few real extensions, since the loop would still pass if both sides changed together;
  // "image/jpg" also shows that a nonstandard name is mapped before the lookup.
  for (const MediaTypeEntry& e : MediaTypeTable()) {
    EXPECT_EQ(MediaFilename(e.type, m), "reference-a" + ExtensionOfMediaType(e.type)) << e.type;
  }
  EXPECT_EQ(MediaFilename("audio/ogg", m), "reference-a.ogg");
  EXPECT_EQ(MediaFilename("audio/aac", m), "reference-a.aac");
  EXPECT_EQ(MediaFilename("image/jpg", m), "reference-a.jpg");
}

TEST(MetadataTest, StringsAndPlainValues) {
  auto meta = ParseJsonObject(R"({"n":3,"s":"  local-composite ","b":true})");
  ASSERT_TRUE(meta);
  JsonMap map(*meta);
  EXPECT_EQ(MetadataString(map, "s"), "local-composite");
  // A number is not turned into text here, unlike in MetadataStringValues below, where 3 becomes
  // "3".
  EXPECT_EQ(MetadataString(map, "n"), "");
  EXPECT_EQ(MetadataString(map, "missing"), "");
  EXPECT_EQ(MetadataString(JsonMap(), "s"), "");

  auto values = ParseJson(R"({"a":3,"b":true,"c":" x ","d":1.5,"e":1000000})");
  ASSERT_TRUE(values);
  EXPECT_EQ(MetadataStringValues(&*values),
            (std::map<std::string, std::string>{
                {"a", "3"}, {"b", "true"}, {"c", "x"}, {"d", "1.5"}, {"e", "1e+06"}}));
  json::value text = "x";
  json::value list = json::array{1, 2};
  EXPECT_TRUE(MetadataStringValues(&text).empty());
  EXPECT_TRUE(MetadataStringValues(&list).empty());
  EXPECT_TRUE(MetadataStringValues(nullptr).empty());
}

// The first case is 3 + 2 + 10. A system prompt of blanks alone counts as none, so the two
// separator bytes disappear with it and only the prompt's 10 remain.
TEST(TaskInputTest, ComposedPromptBytesCountTheTrimmedSystemPrompt) {
  Input input;
  input.prompt = "0123456789";
  input.config.system_prompt = "  abc  ";
  EXPECT_EQ(TaskInputFromZadavu(input).config.composed_prompt_bytes, 15);
  input.config.system_prompt = " \n ";
  EXPECT_EQ(TaskInputFromZadavu(input).config.composed_prompt_bytes, 10);
}

TEST(VideoReferenceTest, TheMediumReachesTheModelLimits) {
  modelcatalog::VideoReferenceConfig limits;
  limits.max_image_width = 1000;
  limits.max_video_duration = 5;
  Media image;
  image.width = 2000;
  image.height = 500;
  // Only the width decides: 2000 is over the limit of 1000 and 800 is under it, while the height
  // stays at 500.
  EXPECT_FALSE(ValidateVideoReferenceImage(0, limits, image));
  image.width = 800;
  EXPECT_TRUE(ValidateVideoReferenceImage(0, limits, image));

  Media video;
  video.duration_ms = 8000;
  Status too_long = ValidateVideoReferenceVideo(1, limits, video);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().Text().find("2"), std::string::npos) << "counted from 1";
  // An unmeasured provider asset's duration is the provider's to check.
  video.duration_ms = 0;
  video.url = "asset://abc";
  EXPECT_TRUE(ValidateVideoReferenceVideo(1, limits, video));
}

// Records what it was asked and fills the medium's duration.
class RecordingProbe final : public MediaProbePort {
 public:
  Status ProbeSeedance2Video(const Config& config, int index, Media& media,
                             std::string_view bytes) const override {
    seen = config.model + "#" + std::to_string(index) + "#" + std::string(bytes);
    media.duration_ms = 4000;
    return {};
  }
  // Mutable because the port's method is const, yet the test has to read back what the call
  // received.
  mutable std::string seen;
};

TEST(Seedance2VideoProbeTest, GoesThroughTheRuntimeProbeOnly) {
  Config config;
  config.model = "seedance-2.0";
  Media media;
  CallRuntime without_probe;
  // One context carries no runtime at all, the other a runtime whose probe is null; both must fail
  // alike.
  for (const Context& ctx :
       {Context::Background(), WithRuntime(Context::Background(), without_probe)}) {
    Status st = ApplySeedance2VideoProbe(ctx, 1, media, "bytes", config);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "参考视频无法校验，请重新导入");
  }
  auto probe = std::make_shared<RecordingProbe>();
  CallRuntime runtime;
  runtime.probe = probe;
  Status st = ApplySeedance2VideoProbe(WithRuntime(Context::Background(), runtime), 2, media, "vid",
                                       config);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(probe->seen, "seedance-2.0#2#vid");
  EXPECT_EQ(media.duration_ms, 4000) << "the probe changes the caller's medium";
}

// The sink holds a reference, so the string must outlive the writer.
platform::MultipartWriter::Sink Into(std::string& out) {
  return [&out](std::string_view bytes) -> Status {
    out.append(bytes);
    return {};
  };
}

TEST(WriteMediaPartTest, WritesTheDecodedBytesUnderASafeName) {
  std::string body;
  // A fixed boundary makes the body predictable to the byte. The expected text leaves the file
  // name unquoted, because it is a plain token, but quotes "image[]", because brackets are not
  // allowed in one.
  auto writer = platform::MultipartWriter::WithBoundary(Into(body), "B");
  ASSERT_TRUE(writer);
  Media m;
  m.id = "img_01";
  // A generic declared type is replaced by the sniffed one.
  m.data_url = DataURL("application/octet-stream", kPngHeader);
  ASSERT_TRUE(WriteMediaPart(*writer, "image[]", m));
  ASSERT_TRUE(writer->Close());
  EXPECT_EQ(body,
            "--B\r\nContent-Disposition: form-data; filename=reference-img_01.png; "
            "name=\"image[]\"\r\nContent-Type: image/png\r\n\r\n" +
                kPngHeader + "\r\n--B--\r\n");
}

TEST(WriteMediaPartTest, AFieldNameCannotBreakOutOfItsHeader) {
  std::string body;
  auto writer = platform::MultipartWriter::New(Into(body));
  ASSERT_TRUE(writer);
  Media m;
  m.id = "a";
  m.data_url = DataURL("image/png", kPngHeader);
  // Written raw, this name would end its header line and start a second Content-Type. Reading the
  // form back must return the name unchanged.
  const std::string field = "图\r\nContent-Type: text/html";
  ASSERT_TRUE(WriteMediaPart(*writer, field, m));
  ASSERT_TRUE(writer->Close());

  platform::StringPayloadReader source(body);
  platform::MultipartReader reader(source, writer->Boundary());
  auto part = reader.NextPart();
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->FormName(), field);
  EXPECT_EQ((*part)->FileName(), "reference-a.png");
  EXPECT_EQ((*part)->Header("content-type"), "image/png");
  // Just the disposition and the type: the line break in the name added no header.
  ASSERT_EQ((*part)->headers.size(), 2u);
}

TEST(WriteMediaPartTest, ErrorsOfTheMediumAndTheWriterComeBack) {
  std::string body;
  auto writer = platform::MultipartWriter::WithBoundary(Into(body), "B");
  ASSERT_TRUE(writer);
  Media bad;
  // The data URL has no ";base64" marker, so decoding fails before the writer is asked for a part.
  bad.data_url = "data:image/png,raw";
  Status st = WriteMediaPart(*writer, "image", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "data URL 格式无效");
  EXPECT_EQ(body, "") << "nothing is written for a medium that cannot be read";

  // The sink refuses each write, and its own error text must come through unchanged.
  auto failing = platform::MultipartWriter::WithBoundary(
      [](std::string_view) -> Status { return Fail("disk full"); }, "B");
  ASSERT_TRUE(failing);
  Media m;
  m.data_url = DataURL("image/png", kPngHeader);
  Status write = WriteMediaPart(*failing, "image", m);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().Text(), "disk full");
}

}  // namespace
}  // namespace zolvex::generation
