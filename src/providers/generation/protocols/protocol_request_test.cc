/*
 * Checks the requests and reference lists produced from small hand-built inputs, where only the
 * settings under test differ from their defaults. Table tests name the failing row through
 * SCOPED_TRACE. Two of the other tests change one Input step by step and convert it again, so
 * their later expectations depend on the earlier assignments and the order of the blocks matters.
 */
#include "providers/generation/protocols/protocol_request.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "providers/generation/fake_reply_test_support.h"

namespace zolvex::generation {
namespace {

// Leaves data_url empty, so an empty url gives a media without any address, which the conversion
// drops.
Media Ref(std::string id, std::string url) {
  Media m;
  m.id = std::move(id);
  m.url = std::move(url);
  return m;
}

TEST(ProtocolRequestTest, DurationMinusOneOnlyForArkOrConstrainedTasks) {
  struct Case {
    std::string interface_type;
    bool constrained;
    std::string seconds;
    int64_t want;
  };
  // A wanted 0 is the untouched default and means the setting was not accepted. The two
  // kling-video rows with "-1" differ only in the constraint, which shows that the capability
  // alone can admit -1.
  const std::vector<Case> cases = {
      {"volcengine-ark-video", false, "-1", -1},
      {"volcengine-ark-agent-plan-video", false, "-1", -1},
      {"kling-video", false, "-1", 0},
      {"kling-video", true, "-1", -1},
      {"kling-video", false, " 8 ", 8},
      {"kling-video", false, "0", 0},
      {"kling-video", false, "-2", 0},
      {"kling-video", false, "5s", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface_type + " " + c.seconds);
    Input input;
    input.mode = "video";
    input.config.interface_type = c.interface_type;
    input.config.video_seconds = c.seconds;
    if (c.constrained) {
      // The capability has to exist before its flag can be set; the unconstrained rows run with
      // none at all.
      input.video_capability.emplace();
      input.video_capability->task_type_constraints = true;
    }
    auto request = ProtocolRequestFromInput(input);
    EXPECT_EQ(request.duration, c.want);
    EXPECT_EQ(request.output.duration, c.want);
    // The text is compared untrimmed: " 8 " gives the duration 8 but keeps its blanks here.
    EXPECT_EQ(request.extra.at("videoSeconds").as_string(), c.seconds);
  }
}

TEST(ProtocolRequestTest, ReferencesKeepTheirIndexAndRolesFollowTheMode) {
  Input input;
  input.mode = "image";
  // The first entry has no address and is dropped, so the two kept images carry orders 1 and 2.
  // The mask is numbered by the count of kept images, which is 2 again.
  input.reference_images = {Ref("none", ""), Ref("a", " https://x/a.png "),
                            Ref("b", "https://x/b.png")};
  input.mask = Ref("m", "https://x/m.png");
  auto refs = ProtocolImageReferences(input);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].url, "https://x/a.png");
  EXPECT_EQ(refs[0].order, 1);
  EXPECT_EQ(refs[1].order, 2);
  EXPECT_EQ(refs[2].role, "mask");
  EXPECT_EQ(refs[2].order, 2);
  EXPECT_EQ(refs[0].role, "edit_source");
  // Comparing the written text pins the order of the keys as well as their values.
  EXPECT_EQ(WriteJson(refs[0].metadata),
            R"({"bytes":0,"width":0,"height":0,"durationMs":0,"storageKey":""})");

  input.mode = "text";
  EXPECT_EQ(ProtocolImageReferences(input)[0].role, "reference_image");
  input.mode = "video";
  input.config.interface_type = "kling-video";
  // This is no Seedance 2.5 model, so nothing fills the empty role and it is expected to stay "".
  input.config.model = "kling-v2";
  input.mask.reset();
  EXPECT_EQ(ProtocolImageReferences(input)[0].role, "");
  // Naming "b" as the start frame changes the other image too: "a" moves from an empty role to
  // "reference_image".
  input.metadata = JsonMap(ParseJsonObject(R"({"videoStartFrameNodeId":"b"})").value());
  auto video_refs = ProtocolImageReferences(input);
  EXPECT_EQ(video_refs[0].role, "reference_image");
  EXPECT_EQ(video_refs[1].role, "first_frame");
}

TEST(ProtocolRequestTest, CommonFieldsAndExtras) {
  Input input;
  input.mode = "text";
  // Blanks and capitals must not keep the flag from being read as true.
  input.config.video_generate_audio = " TRUE ";
  input.config.system_prompt = "  be brief ";
  input.max_output_tokens = 2048;
  // Only the first entry survives: "Tool" is not an accepted role and the last one has blank
  // content.
  input.text_history = {{"USER", " hi "}, {"Tool", "x"}, {"assistant", "   "}};
  // "b" holds a number and must be left out, while the key " a " is expected without its blanks.
  // With no videoEditOperation present, videoOperation supplies the operation.
  input.metadata = JsonMap(
      ParseJsonObject(R"({"providerOptions":{" a ":{"k":1},"b":3},"videoOperation":"extend"})")
          .value());
  auto request = ProtocolRequestFromInput(input);
  EXPECT_TRUE(request.generate_audio);
  EXPECT_EQ(request.instructions, "be brief");
  EXPECT_EQ(request.operation, "extend");
  ASSERT_EQ(request.messages.size(), 1u);
  EXPECT_EQ(request.messages[0].role, "user");
  EXPECT_EQ(request.messages[0].content.as_string(), "hi");
  ASSERT_EQ(request.provider_options.size(), 1u);
  EXPECT_EQ(WriteJson(request.provider_options.at("a")), R"({"k":1})");
  // Comparing the whole object also catches a key that should not be there. Unset seconds and
  // count still appear as empty text, and the audio defaults are filled in.
  EXPECT_TRUE(JsonDeepEqual(request.extra, ParseJsonObject(R"({"videoSeconds":"","audioVoice":"",
      "audioFormat":"mp3","audioSpeed":"1","count":"","generateAudio":true,
      "max_output_tokens":2048,"max_tokens":2048})")
                                               .value()))
      << WriteJson(request.extra);
  // The format stays empty although audioFormat above is "mp3", and the options are filled for
  // image tasks only.
  EXPECT_EQ(request.output.format, "");
  EXPECT_TRUE(request.output.options.empty());

  // "yes" is not read as a flag, so the field falls back to false and the key disappears, unlike
  // with an explicit false.
  input.config.video_generate_audio = "yes";
  input.max_output_tokens = 0;
  auto plain = ProtocolRequestFromInput(input);
  EXPECT_FALSE(plain.generate_audio);
  EXPECT_FALSE(plain.extra.contains("generateAudio"));
  EXPECT_FALSE(plain.extra.contains("max_tokens"));
  EXPECT_FALSE(plain.extra.contains("max_output_tokens"));
}

TEST(ProtocolRequestTest, TheOpenAIVideosProtocolGetsAPixelSizeForEveryRatio) {
  struct Case {
    const char* adapter;
    const char* interface_type;
    const char* size;
    const char* want;
  };
  // Wide and square ratios expect 1280x720 and tall ones 720x1280. A pixel size passes through,
  // and "auto" becomes empty. The "newapi-channel-1" row shows that the adapter id must match
  // exactly, not just by its beginning.
  const Case cases[] = {
      {"newapi", "newapi", "16:9", "1280x720"},
      {"newapi", "newapi", "9:16", "720x1280"},
      {"newapi", "newapi", "3:4", "720x1280"},
      {"newapi", "newapi", "2:3", "720x1280"},
      {"newapi", "newapi", "1:1", "1280x720"},
      {"newapi", "newapi", "4:3", "1280x720"},
      {"newapi", "newapi", "21:9", "1280x720"},
      {"newapi", "openai-videos", " 9:16 ", "720x1280"},
      {"newapi", "newapi", "1024x1792", "1024x1792"},
      {"newapi", "newapi", "auto", ""},
      {"newapi", "newapi", "", ""},
      // Interfaces that take a ratio keep it.
      {"xai-video", "xai-video", "16:9", "16:9"},
      {"newapi-channel-1", "newapi-channel-1", "9:16", "9:16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.adapter) + " " + c.size);
    protocol::Metadata metadata;
    metadata.id = c.adapter;
    // Metadata is enough here, since ProtocolRequestFor asks the adapter for nothing else.
    const MetadataOnlyAdapter adapter(metadata);
    Input input;
    input.mode = "video";
    input.config.interface_type = c.interface_type;
    input.config.size = c.size;
    const protocol::GenerationRequest request = ProtocolRequestFor(&adapter, input);
    EXPECT_EQ(request.aspect_ratio, c.want);
    // The second field is a separate copy, so it would keep the ratio if only the first were
    // rewritten.
    EXPECT_EQ(request.output.aspect_ratio, c.want);
  }
}

TEST(ProtocolRequestTest, ImageOptionsAndCount) {
  Input input;
  input.mode = "image";
  input.config.count = " 3 ";
  input.config.seedream.mode = "seq";
  input.config.seedream.max_images = "4";
  input.config.interface_type = "openai-image";
  input.reference_images = {Ref("a", "https://x/a.png")};
  input.image_capability.emplace();
  input.image_capability->sequential_generation.supported = true;
  // The upper-case value is deliberate input: the option is expected as "url" below.
  input.image_capability->response_format = {true, "URL"};
  auto request = ProtocolRequestFromInput(input);
  EXPECT_EQ(request.image_count, 3);
  EXPECT_EQ(request.output.count, 3);
  // The configured maximum of 4 comes through unchanged with one reference image.
  EXPECT_EQ(request.extra.at("sequential_image_generation_max").as_int64(), 4);
  EXPECT_EQ(request.output.options.size(), 6u);
  EXPECT_EQ(request.output.options.at("mode").as_string(), "seq");
  EXPECT_EQ(WriteJson(request.provider_options.at("openai-image")), R"({"response_format":"url"})");
  // The single reference image is the only input, as there is no mask, video or audio.
  EXPECT_EQ(request.inputs.size(), 1u);
}

}  // namespace
}  // namespace zolvex::generation
