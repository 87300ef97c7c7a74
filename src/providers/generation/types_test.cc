/*
 * Exercises how generation configs and inputs are decoded from and encoded to JSON, plus the
 * storage and image checks on resource records. The decode tests pin that scalars end up as the
 * text that was written, that a refused value leaves the target untouched, and that absent or null
 * members keep what was there. The encode tests pin which keys appear and with what empty value.
 * FullInput supplies one populated input for both the codec round trip and the merge test.
 */
#include "providers/generation/types.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/localcrypto/task_codec.h"
#include "base/testing/temp_dir.h"

namespace zolvex::generation {
namespace {

// The fields compared here are strings, so a number keeps its spelling: 1.250 does not become
// 1.25, and -0.50e1 does not become -5. Going through a double would lose the trailing zero and
// the exponent. A bare 4 and a quoted "10" both arrive as text without quotes.
TEST(ConfigDecodeTest, ScalarsKeepTheirLiteralText) {
  Config c;
  ASSERT_TRUE(DecodeConfig(R"({"count":4,"videoDraft":true,"audioSpeed":1.250,
      "videoSeconds":"10","audioPitch":-0.50e1,"videoArkPrivateAssetUpload":false})",
                           c));
  EXPECT_EQ(c.count, "4");
  EXPECT_EQ(c.video_draft, "true");
  EXPECT_EQ(c.audio_speed, "1.250");
  EXPECT_EQ(c.video_seconds, "10");
  EXPECT_EQ(c.audio_pitch, "-0.50e1");
  EXPECT_EQ(c.ark.private_asset_upload, "false");
}

// The config inside an input must keep literals too, so 5.0 stays "5.0". The second count, under
// metadata, has the same key at another place; a literal looked up by key alone could yield 3
// instead of 12.
TEST(ConfigDecodeTest, LiteralsOfTheNestedConfigOfAnInput) {
  auto in = ParseInput(R"({"mode":"video","config":{"videoSeconds":5.0,"count":12},
      "metadata":{"count":3}})");
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->config.video_seconds, "5.0");
  EXPECT_EQ(in->config.count, "12");
}

// Which kinds are accepted depends on the field: count refuses a boolean, videoDraft refuses a
// number, and size takes strings only and reports that with a different message.
TEST(ConfigDecodeTest, RefusedScalars) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"count":true})", "invalid scalar type for count"},
      {R"({"videoDraft":1})", "invalid scalar type for videoDraft"},
      {R"({"audioVolume":[1]})", "invalid scalar type for audioVolume"},
      {R"({"transparentBackground":{}})", "invalid scalar type for transparentBackground"},
      {R"({"size":1024})", "invalid value for size: expected string, got number"},
  };
  for (const Case& c : cases) {
    Config config;
    // Set before the decode so that the last check can tell an untouched record from one reset to
    // defaults. In the first case the refused key is count itself.
    config.count = "kept";
    Status s = DecodeConfig(c.json, config);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().Text(), c.error) << c.json;
    EXPECT_EQ(config.count, "kept") << "a failed decode leaves the record as it was";
  }
}

TEST(ConfigDecodeTest, AbsentAndNullKeepCurrentValues) {
  Config c;
  c.count = "2";
  c.model = "m1";
  c.api_key = "sk";
  // A whole document of null, even with blanks around it, succeeds and changes nothing, just as a
  // null member does. Truncated JSON, tried at the end, is an error.
  ASSERT_TRUE(DecodeConfig("  null ", c));
  EXPECT_EQ(c.count, "2");
  ASSERT_TRUE(DecodeConfig(R"({"count":null,"size":"1024x1024"})", c));
  EXPECT_EQ(c.count, "2");
  EXPECT_EQ(c.model, "m1");
  EXPECT_EQ(c.api_key, "sk");
  EXPECT_EQ(c.size, "1024x1024");
  EXPECT_FALSE(DecodeConfig("{", c));
}

TEST(ConfigEncodeTest, EmptyConfigWritesOnlyTheAlwaysPresentKeys) {
  // Compared as one string, so the key order and the choice between "" and null are pinned as
  // well. Fields such as credential_ref and audio_pitch get no key while they are empty.
  EXPECT_EQ(EncodeConfig(Config{}),
            R"({"channelId":"","apiFormat":"","interfaceType":"","baseUrl":"","apiKey":"",)"
            R"("secretKey":"","headers":null,"model":"","size":"","quality":"",)"
            R"("transparentBackground":"","count":"","videoSeconds":"","vquality":"",)"
            R"("videoGenerateAudio":"","videoWatermark":"","videoDraft":"",)"
            R"("videoArkPrivateAssetUpload":"","audioVoice":"","audioFormat":"",)"
            R"("audioSpeed":"","audioInstructions":"","systemPrompt":"","capabilityConfig":null})");
}

TEST(InputEncodeTest, EmptyInputWritesNullsForAbsentMembers) {
  std::string text = EncodeInput(Input{});
  auto v = ParseJsonObject(text);
  ASSERT_TRUE(v);
  for (const char* key : {"referenceImages", "referenceVideos", "referenceAudios", "textHistory",
                          "mask", "metadata", "agentRequests"}) {
    // Asserted first because at() throws on a missing key; a key that is present but null is what
    // the test wants.
    ASSERT_TRUE(v->contains(key)) << key;
    EXPECT_TRUE(v->at(key).is_null()) << key;
  }
  EXPECT_FALSE(v->contains("upscale"));
  EXPECT_FALSE(v->contains("subtitleErase"));
  EXPECT_EQ(WriteJson(v->at("textOptions")), R"({"stream":null,"thinking":false})");
}

// Fills credentials, optional records, lists and free-form maps together, so that a loss in
// encoding, sealing or decoding shows up in the compared text. It returns a fresh value, which
// lets a test modify its own copy.
Input FullInput() {
  Input in;
  in.mode = "video";
  in.prompt = "a cat";
  in.config.channel_id = "ch1";
  in.config.credential_ref = "zolvex";
  in.config.api_key = "sk-secret";
  in.config.secret_key = "sk-2";
  in.config.headers = {{"X-Token", "tok"}};
  in.config.audio_speed = "1.250";
  in.config.reference_media_transport = {{"video", "link"}};
  in.config.video_capabilities_version = "v3";
  modelcatalog::ModelCapabilityConfig caps;
  caps.version = 1;
  caps.text = modelcatalog::TextCapabilityConfig{};
  // Set to false, which is not the same as unset: the round trip reads it with value(), which
  // throws if the flag comes back empty.
  caps.text->streaming = false;
  in.config.capability_config = caps;
  Media m;
  m.id = "img_01";
  m.url = "https://x/y.png";
  m.bytes = 9007199254740993;  // beyond a double's exact integers
  in.reference_images = {m};
  in.mask = m;
  in.text_history = {{"user", "hi"}};
  // Keys in sorted order: the codec writes free-form members sorted.
  in.metadata = JsonMap(boost::json::object{{"n", 3}, {"videoDraftTaskId", "t1"}});
  AgentToolRequests agent;
  agent.responses = JsonMap(boost::json::object{{"input", "x"}});
  in.agent_requests = agent;
  in.text_options.stream = true;
  in.upscale = UpscaleOptions{2, "mp4", 0};
  SubtitleEraseOptions erase;
  erase.erase_type = "subtitle";
  erase.region = SubtitleEraseRegion{0.5, std::nullopt, 1.0, std::nullopt};
  erase.use_original_pos = false;
  in.subtitle_erase = erase;
  return in;
}

TEST(InputJsonTest, RoundTripsThroughTheTaskCodec) {
  testing::TempDir dir;
  localcrypto::TaskCodec codec{dir.path().string()};
  const std::string original = EncodeInput(FullInput());

  auto doc = ParseJson(original);
  ASSERT_TRUE(doc);
  // Protect changes the document in place, so the comparison text was taken before, and the sealed
  // text is written from the same document afterwards.
  ASSERT_TRUE(codec.Protect(*doc));
  std::string sealed = WriteJson(*doc);
  EXPECT_EQ(sealed.find("sk-secret"), std::string::npos);
  // Searched with its quotes, as a complete JSON string, because the bare letters tok could also
  // occur inside longer text.
  EXPECT_EQ(sealed.find("\"tok\""), std::string::npos);

  auto opened = codec.DecryptInputJSON(sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto decoded = ParseInput(*opened);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(EncodeInput(*decoded), original);
  EXPECT_EQ(decoded->config.api_key, "sk-secret");
  // The value is 2^53 + 1, which a double would round to 9007199254740992.
  EXPECT_EQ(decoded->reference_images.at(0).bytes, 9007199254740993);
  EXPECT_FALSE(decoded->config.capability_config->text->streaming.value());
}

TEST(InputJsonTest, DecodingKeepsWhatTheInputDoesNotName) {
  Input in = FullInput();
  // DecodeInput merges into the record it is given. It descends into config as well, so model
  // becomes m2 while the api_key beside it stays.
  ASSERT_TRUE(DecodeInput(R"({"prompt":"a dog","config":{"model":"m2"},"mask":null})", in));
  EXPECT_EQ(in.prompt, "a dog");
  EXPECT_EQ(in.mode, "video");
  EXPECT_EQ(in.config.model, "m2");
  EXPECT_EQ(in.config.api_key, "sk-secret");
  EXPECT_TRUE(in.mask.has_value()) << "null leaves an optional record as it was";
  EXPECT_EQ(in.reference_images.size(), 1u);
}

// The message names the innermost key at fault: a bad bytes inside mask is reported as bytes. A
// wrong top-level value has no key, so its message has no "for" part.
TEST(InputJsonTest, WrongShapesNameTheirKey) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"referenceImages":{}})",
       "invalid value for referenceImages: expected array, got object"},
      {R"({"mask":{"bytes":1.5}})", "invalid value for bytes: expected integer, got number"},
      {R"({"config":"x"})", "invalid value for config: expected object, got string"},
      {R"({"metadata":[1]})", "invalid value for metadata: expected object, got array"},
      {R"([1])", "invalid value: expected object, got array"},
  };
  for (const Case& c : cases) {
    auto in = ParseInput(c.json);
    ASSERT_FALSE(in) << c.json;
    EXPECT_EQ(in.error().Text(), c.error);
  }
}

ResourceInfo Resource(std::string kind, std::string mime, std::string provider) {
  ResourceInfo r;
  r.kind = std::move(kind);
  r.mime_type = std::move(mime);
  r.provider = std::move(provider);
  return r;
}

Media Hinted(std::string type, std::string mime) {
  Media m;
  m.type = std::move(type);
  m.mime_type = std::move(mime);
  return m;
}

TEST(ResourceInfoTest, ObjectStorageAndImageLooks) {
  // The provider is compared without regard to blanks or case, and an empty provider counts as not
  // using object storage.
  EXPECT_FALSE(Resource("", "", " Local ").UsesObjectStorage());
  EXPECT_TRUE(Resource("", "", "s3").UsesObjectStorage());
  EXPECT_FALSE(Resource("", "", "").UsesObjectStorage());

  EXPECT_TRUE(Resource("IMAGE", "", "").LooksLikeImage());
  EXPECT_TRUE(Resource("", "Image/PNG", "").LooksLikeImage());
  // A type hint helps only when it holds a full MIME type: "image/webp" counts, the bare word
  // "image" does not. When both hints are set the MIME type decides, so video/mp4 overrules
  // image/png.
  Media webp = Hinted("image/webp", "");
  EXPECT_TRUE(ResourceInfo{}.LooksLikeImage(&webp));
  Media word = Hinted("image", "");
  EXPECT_FALSE(ResourceInfo{}.LooksLikeImage(&word));
  Media mime_first = Hinted("image/png", "video/mp4");
  EXPECT_FALSE(ResourceInfo{}.LooksLikeImage(&mime_first));
}

}  // namespace
}  // namespace zolvex::generation
