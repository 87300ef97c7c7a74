/*
 * Exercises capability resolution against channel rows in a test repository and against small
 * functions that return catalogue JSON. The fixture stores rows under one channel, and the input
 * helpers build requests that either name that channel or leave it empty for the direct path. Odd
 * numbers planted in the documents, such as 4242, show which source a resolved capability came
 * from. The last two tests need no repository: they check how the managed video service is
 * recognised and when its audio control is restored.
 */
#include "providers/generation/capability_resolve.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "providers/generation/managed.h"
#include "providers/generation/runtime.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/image_capability.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/test_store.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// A catalogue video capability that the versioned normalisation accepts.
constexpr char kManagedVideo[] = R"({
  "references":{"maxImages":2,"maxVideos":1,"maxAudios":1,"maxImageBytes":31457280},
  "duration":{"selection":"range","min":4,"max":12,"step":1,"default":5},
  "generateAudio":{"supported":true,"default":false},
  "watermark":{"supported":false,"default":false},
  "ratios":["16:9"],"defaultRatio":"16:9",
  "resolutions":["720p"],"defaultResolution":"720p",
  "operations":["text_to_video","image_to_video"],"defaultOperation":"text_to_video"})";

// The default document of a protocol and model with its video section
// reshaped, as a channel model stores it.
std::string ChannelVideoDocument(std::string_view protocol, std::string_view model,
                                 std::vector<std::string> resolutions, int64_t max_images) {
  // The default document must already have a video section, since it is dereferenced unchecked.
  auto doc = modelcatalog::DefaultModelCapabilityConfigForModel(protocol, model);
  doc.video->resolutions = std::move(resolutions);
  // Read from the document because the parameter has just been moved from. The list must not be
  // empty, as `front()` on an empty vector is undefined. With {"1080p"} the default becomes
  // "1080p", so it is always one of the listed values.
  doc.video->default_resolution = doc.video->resolutions.front();
  doc.video->references.max_images = max_images;
  return modelcatalog::EncodeModelCapabilityConfig(doc);
}

std::string ChannelImageDocument(int64_t max_images) {
  modelcatalog::ModelCapabilityConfig doc;
  doc.version = 1;
  doc.image = modelcatalog::DefaultImageCapabilityConfig("newapi", "gpt-image-1");
  doc.image->references.max_images = max_images;
  // A value chosen to be recognisable, so a test can tell this document from the protocol's
  // defaults.
  doc.image->references.max_image_bytes = 1234567;
  return modelcatalog::EncodeModelCapabilityConfig(doc);
}

Media Reference(std::string name) {
  Media m;
  m.id = name;
  m.url = "https://cdn.example.test/" + name + ".png";
  m.mime_type = "image/png";
  // The size matters to the managed video test below, where a limit of 500 makes each 1000-byte
  // reference too large.
  m.bytes = 1000;
  m.width = 1024;
  m.height = 1024;
  return m;
}

// Each test gets `repo_` and `clock_` from the base class and adds only the rows it needs.
class CapabilityResolveTest : public repository::StoreTest {
 protected:
  // Returns void because `ASSERT_TRUE` needs that. A failed insert is recorded and ends this
  // helper, but the calling test goes on.
  void PutChannelModel(std::string id, std::string key, std::string protocol,
                       std::string capability_json, bool enabled = true) {
    model::ChannelModel m;
    m.id = std::move(id);
    // Requests have to use this same channel id to reach the rows.
    m.channel_id = "ch1";
    m.model_key = std::move(key);
    m.protocol = std::move(protocol);
    m.capability_config_json = std::move(capability_json);
    m.enabled = enabled;
    m.created_at = clock_.Now();
    auto st = repository::Create(repo_, m);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // The managed catalogue of the local model configuration.
  LocalConfigReader Catalogue(std::string profiles_json, std::string models_json,
                              bool enabled = true) {
    // Builds the text by concatenation, so both JSON arguments must be complete arrays. The
    // enabled flag sits on the channel, not on a profile, and turning it off disables the entries
    // read from it. The channel id matches the `credential_ref` that the managed tests set.
    std::string doc = R"({"channels":[{"id":"zolvex","enabled":)" +
                      std::string(enabled ? "true" : "false") + R"(,"models":)" + models_json +
                      R"(,"modelProfiles":)" + profiles_json + "}]}";
    // The text is captured by copy, so the reader stays usable after this helper returns.
    return [doc] { return Result<std::string>(doc); };
  }

  // An empty channel id makes the request a direct one; the interface type is fixed because the
  // image tests do not vary it.
  Input ImageInput(std::string channel_id, std::string model) {
    Input in;
    in.mode = "image";
    in.prompt = "a cat";
    in.config.channel_id = std::move(channel_id);
    in.config.interface_type = "newapi";
    in.config.model = std::move(model);
    return in;
  }

  Input VideoInput(std::string channel_id, std::string interface_type, std::string model) {
    Input in;
    in.mode = "video";
    in.prompt = "a cat walks";
    in.config.channel_id = std::move(channel_id);
    in.config.interface_type = std::move(interface_type);
    in.config.model = std::move(model);
    return in;
  }

  // Left empty on purpose: a request that wrongly took the managed path would fail with the
  // unreadable configuration error instead of passing unnoticed.
  LocalConfigReader no_reader_;
};

// Success gives an empty string, so comparing with an expected message also fails when the call
// unexpectedly succeeds.
std::string Message(const Status& s) { return s ? "" : s.error().Text(); }

TEST_F(CapabilityResolveTest, DirectImageWithoutDocumentHasNoReferenceSizeLimit) {
  // No channel, no mark and no document, so resolution reaches its last branch. There the size
  // limit is zeroed while the rest of the defaults, such as the size values, is kept.
  Input in = ImageInput("", "gpt-image-1");
  ASSERT_TRUE(ResolveImageCapability(repo_, no_reader_, in));
  ASSERT_TRUE(in.image_capability);
  auto expected = modelcatalog::DefaultImageCapabilityConfig("newapi", "gpt-image-1");
  EXPECT_EQ(in.image_capability->references.max_image_bytes, 0);
  EXPECT_EQ(in.image_capability->size.values, expected.size.values);

  // The request's own image section is taken as it is.
  Input own = ImageInput("", "gpt-image-1");
  own.config.capability_config = modelcatalog::ModelCapabilityConfig{};
  own.config.capability_config->image = expected;
  // 77 is neither the zero of the last branch nor a plain default, so finding it again shows that
  // the request's own section was used.
  own.config.capability_config->image->references.max_image_bytes = 77;
  ASSERT_TRUE(ResolveImageCapability(repo_, no_reader_, own));
  EXPECT_EQ(own.image_capability->references.max_image_bytes, 77);
}

TEST_F(CapabilityResolveTest, ChannelImageDocumentAndItsFailures) {
  // Four rows for four outcomes: a usable document, an empty one, text that is not JSON, and a
  // good document on a disabled row.
  PutChannelModel("cm1", "img", "newapi", ChannelImageDocument(1));
  PutChannelModel("cm2", "plain", "newapi", "");
  PutChannelModel("cm3", "broken", "newapi", "{not json");
  PutChannelModel("cm4", "off", "newapi", ChannelImageDocument(1), false);

  Input in = ImageInput("ch1", "img");
  ASSERT_TRUE(ResolveImageCapability(repo_, no_reader_, in));
  EXPECT_EQ(in.image_capability->references.max_image_bytes, 1234567);

  // No document: the protocol's default, its size limit kept.
  Input plain = ImageInput("ch1", "plain");
  ASSERT_TRUE(ResolveImageCapability(repo_, no_reader_, plain));
  EXPECT_EQ(
      plain.image_capability->references.max_image_bytes,
      modelcatalog::DefaultImageCapabilityConfig("newapi", "plain").references.max_image_bytes);

  struct Case {
    const char* model;
    const char* message;
  } cases[] = {{"broken", "当前图片模型能力参数无效"},
               {"off", "当前系统渠道模型未配置或已停用"},
               {"missing", "当前系统渠道模型未配置或已停用"}};
  for (const Case& c : cases) {
    // "off" has a row and "missing" has none, yet both give the same message. "broken" is found
    // and fails later, at decoding.
    Input bad = ImageInput("ch1", c.model);
    EXPECT_EQ(Message(ResolveImageCapability(repo_, no_reader_, bad)), c.message) << c.model;
  }
}

TEST_F(CapabilityResolveTest, ImageTaskIsCheckedOnlyForChannels) {
  PutChannelModel("cm1", "img", "newapi", ChannelImageDocument(1));
  Input in = ImageInput("ch1", "img");
  // Two references against a channel document that allows one.
  in.reference_images = {Reference("a"), Reference("b")};
  EXPECT_FALSE(ValidateResolvedImageCapability(repo_, no_reader_, in));
  // The same refusal must come through the public entry point. Reusing `in` works because
  // resolution assigns the capability afresh.
  EXPECT_FALSE(ApplyStandardCapabilities(Context::Background(), repo_, no_reader_, &in));

  // The same request sent directly is resolved but left to the provider.
  Input direct = ImageInput("", "img");
  direct.reference_images = in.reference_images;
  // The limit of one image is the same as the channel's, so the only difference that decides the
  // outcome is the empty channel id.
  direct.config.capability_config =
      modelcatalog::DecodeModelCapabilityConfig(ChannelImageDocument(1)).value();
  EXPECT_TRUE(ValidateResolvedImageCapability(repo_, no_reader_, direct));
  ASSERT_TRUE(direct.image_capability);
  // The capability is still stored for later use, even though two references exceed its limit of
  // one.
  EXPECT_EQ(direct.image_capability->references.max_images, 1);
}

TEST_F(CapabilityResolveTest, ManagedImageEntryIsTakenEvenWhenDisabled) {
  json::object image = modelcatalog::ImageCapabilityConfigToJson(
                           modelcatalog::DefaultImageCapabilityConfig("newapi", "seed-img"))
                           .as_object();
  // Differs from the defaults so that the check below proves the entry was read and not replaced
  // by them.
  image["references"].as_object()["maxImageBytes"] = 4242;
  json::object profile{{"model", "seed-img"},
                       {"capability", "image"},
                       {"imageCapabilitiesVersion", "v7"},
                       {"capabilityConfig", json::object{{"version", 1}, {"image", image}}}};
  // The final false disables the channel, which the image path ignores. The video test further
  // down uses the same switch and expects nothing to be found.
  auto reader = Catalogue(json::serialize(json::array{profile}), R"(["seed-img"])", false);

  Input in = ImageInput("", "seed-img");
  in.config.credential_ref = "zolvex";
  // The streamed expression is evaluated only on failure, so the resolver normally runs once here.
  ASSERT_TRUE(ResolveImageCapability(repo_, reader, in))
      << Message(ResolveImageCapability(repo_, reader, in));
  EXPECT_EQ(in.config.image_capabilities_version, "v7");
  ASSERT_TRUE(in.image_capability);
  EXPECT_EQ(in.image_capability->references.max_image_bytes, 4242);

  // A reader failure is returned as it is.
  LocalConfigReader failing = [] { return Result<std::string>(Fail("disk gone")); };
  // A fresh input, because the first one already carries a mark and document from the catalogue.
  Input again = ImageInput("", "seed-img");
  again.config.credential_ref = "zolvex";
  EXPECT_EQ(Message(ResolveImageCapability(repo_, failing, again)), "disk gone");
}

TEST_F(CapabilityResolveTest, ValidVersionedImageCapability) {
  // An absent section is never valid, whatever the mark says.
  EXPECT_FALSE(ValidVersionedImageCapability(std::nullopt));
  EXPECT_TRUE(ValidVersionedImageCapability(
      modelcatalog::DefaultImageCapabilityConfig("newapi", "gpt-image-1")));
}

TEST_F(CapabilityResolveTest, ManagedVideoNeedsAnEnabledVersionedEntry) {
  json::object config{{"version", 1}, {"video", *ParseJson(kManagedVideo)}};
  // The document is the same in each profile; only the model name and the mark vary, so each miss
  // has a single cause.
  auto profile = [&](std::string model, std::string mark) {
    return json::object{{"model", std::move(model)},
                        {"capability", "video"},
                        {"videoCapabilitiesVersion", std::move(mark)},
                        {"capabilityConfig", config}};
  };
  // One case qualifies and the other three each break one condition: a blank mark, another model
  // name, or a disabled channel.
  struct Case {
    const char* name;
    LocalConfigReader reader;
    bool found;
  } cases[] = {
      {"versioned", Catalogue(json::serialize(json::array{profile("seed", "v3")}), R"(["seed"])"),
       true},
      {"no mark", Catalogue(json::serialize(json::array{profile("seed", " ")}), R"(["seed"])"),
       false},
      {"other model",
       Catalogue(json::serialize(json::array{profile("other", "v3")}), R"(["other"])"), false},
      {"disabled",
       Catalogue(json::serialize(json::array{profile("seed", "v3")}), R"(["seed"])", false), false},
  };
  for (const Case& c : cases) {
    Input in = VideoInput("", "newapi", "seed");
    in.config.credential_ref = "zolvex";
    // The request starts with a document of its own, so the miss cases can show that it is cleared
    // and not used in place of a managed entry.
    in.config.capability_config = modelcatalog::DefaultModelCapabilityConfigForModel("x", "y");
    ASSERT_TRUE(ResolveVideoCapability(Context::Background(), repo_, c.reader, in)) << c.name;
    // An assertion that ends the test, because the capability is dereferenced below.
    ASSERT_EQ(in.video_capability.has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(in.config.video_capabilities_version, "v3");
      // The 2 is `maxImages` in `kManagedVideo`.
      EXPECT_EQ(in.video_capability->references.max_images, 2);
      // One allowed resolution is written into the request.
      EXPECT_EQ(in.config.vquality, "720p");
    } else {
      EXPECT_FALSE(in.config.capability_config) << c.name;
      EXPECT_FALSE(in.config.video_capabilities_version) << c.name;
    }
  }
}

TEST_F(CapabilityResolveTest, ChannelVideoDocument) {
  PutChannelModel("cm1", "vid", "newapi", ChannelVideoDocument("newapi", "vid", {"1080p"}, 1));
  PutChannelModel("cm2", "empty", "newapi", "");
  PutChannelModel("cm3", "imageonly", "newapi", ChannelImageDocument(1));
  // A minimum of 20 above a maximum of 5 leaves no valid duration. The document still decodes and
  // has a video section, so it passes the first check and is refused at normalisation, which gives
  // a different message.
  auto bad = modelcatalog::DefaultModelCapabilityConfigForModel("newapi", "bad");
  bad.video->duration.min = 20;
  bad.video->duration.max = 5;
  PutChannelModel("cm4", "bad", "newapi", modelcatalog::EncodeModelCapabilityConfig(bad));

  Input in = VideoInput("ch1", "newapi", "vid");
  ASSERT_TRUE(ResolveVideoCapability(Context::Background(), repo_, no_reader_, in));
  ASSERT_TRUE(in.video_capability);
  EXPECT_EQ(in.video_capability->resolutions, std::vector<std::string>{"1080p"});
  // A single listed resolution is written into the request, so "1080p" appears although the input
  // never set it.
  EXPECT_EQ(in.config.vquality, "1080p");

  struct Case {
    const char* model;
    const char* message;
  } cases[] = {{"empty", "当前视频模型尚未配置能力参数"},
               {"imageonly", "当前视频模型尚未配置能力参数"},
               {"bad", "当前视频模型能力参数无效"},
               {"missing", "当前系统渠道模型未配置或已停用"}};
  // "empty" and "imageonly" share a message because neither yields a video section; "missing"
  // stops earlier, at the row lookup.
  for (const Case& c : cases) {
    Input failing = VideoInput("ch1", "newapi", c.model);
    EXPECT_EQ(Message(ResolveVideoCapability(Context::Background(), repo_, no_reader_, failing)),
              c.message)
        << c.model;
  }
}

TEST_F(CapabilityResolveTest, DirectVideoDefaultsOnlyForKnownFamilies) {
  Input agnes = VideoInput("", "agnes-video", "agnes-1");
  ASSERT_TRUE(ResolveVideoCapability(Context::Background(), repo_, no_reader_, agnes));
  EXPECT_TRUE(agnes.video_capability);
  // The defaults are written to the config as well as the input, so later readers of either find
  // the same section.
  ASSERT_TRUE(agnes.config.capability_config);
  EXPECT_TRUE(agnes.config.capability_config->video);

  Input other = VideoInput("", "newapi", "some-video-model");
  // Success with nothing stored: an unknown interface and model pair is passed on without a
  // capability.
  ASSERT_TRUE(ResolveVideoCapability(Context::Background(), repo_, no_reader_, other));
  EXPECT_FALSE(other.video_capability);
  EXPECT_FALSE(other.config.capability_config);

  // A document that does not normalise leaves the request as it came.
  auto bad = modelcatalog::DefaultModelCapabilityConfigForModel("newapi", "some-video-model");
  // The same impossible range that is an error for a channel is tolerated on a direct request.
  bad.video->duration.min = 20;
  bad.video->duration.max = 5;
  Input broken = VideoInput("", "newapi", "some-video-model");
  broken.config.capability_config = bad;
  ASSERT_TRUE(ResolveVideoCapability(Context::Background(), repo_, no_reader_, broken));
  EXPECT_FALSE(broken.video_capability);
  ASSERT_TRUE(broken.config.capability_config);
  // The 20 is still there because the resolver normalises a copy and replaces the config's
  // document only on success.
  EXPECT_EQ(broken.config.capability_config->video->duration.min, 20);
}

TEST_F(CapabilityResolveTest, ManagedSeedanceVideoChecksParametersOnly) {
  auto doc = modelcatalog::DefaultModelCapabilityConfigForModel("newapi", "doubao-seedance-pro");
  // Three references are allowed and three are sent, so the count is acceptable. The limit of 500
  // bytes against 1000 per reference is what the full check refuses.
  doc.video->references.max_images = 3;
  doc.video->references.max_image_bytes = 500;
  PutChannelModel("cm1", "doubao-seedance-pro", "newapi",
                  modelcatalog::EncodeModelCapabilityConfig(doc));
  CallRuntime runtime;
  // The trailing slash is there to be ignored when the request's base URL is compared.
  runtime.endpoints.zolvex_video_base_url = "https://video.test/api/";
  const Context ctx = WithRuntime(Context::Background(), runtime);

  // The requests differ only in their base URL, which alone decides whether the service counts as
  // managed.
  auto request = [](std::string base_url) {
    Input in;
    in.mode = "video";
    in.prompt = "a cat walks";
    in.config.channel_id = "ch1";
    in.config.interface_type = "newapi";
    in.config.model = "doubao-seedance-pro";
    in.config.base_url = std::move(base_url);
    in.config.video_seconds = "5";
    in.reference_images = {Reference("a"), Reference("b"), Reference("c")};
    return in;
  };
  // References larger than the model takes: checked for an ordinary
  // channel, left for after the upload on the managed service.
  Input managed = request("https://video.test/api/v1");
  // Confirms the precondition first; otherwise the success below could come from the wrong branch.
  ASSERT_TRUE(IsZolvexSeedancePreuploadConfig(ctx, managed.config));
  Status applied = ApplyStandardCapabilities(ctx, repo_, no_reader_, &managed);
  EXPECT_TRUE(applied) << Message(applied);
  EXPECT_TRUE(managed.video_capability);

  // "video.testing" begins with the same letters as "video.test" but is another host, so a plain
  // prefix comparison would wrongly match it.
  Input plain = request("https://video.testing/api/v1");
  ASSERT_FALSE(IsZolvexSeedancePreuploadConfig(ctx, plain.config));
  EXPECT_FALSE(ApplyStandardCapabilities(ctx, repo_, no_reader_, &plain));

  // The parameters are still checked on the managed service.
  Input too_long = request("https://video.test/api/v1");
  // Shows that skipping the reference check does not skip validation altogether: 600 seconds is
  // refused where 5 was accepted.
  too_long.config.video_seconds = "600";
  EXPECT_FALSE(ApplyStandardCapabilities(ctx, repo_, no_reader_, &too_long));
}

TEST_F(CapabilityResolveTest, OtherModesAndNoInputAreLeftAlone) {
  EXPECT_TRUE(ApplyStandardCapabilities(Context::Background(), repo_, no_reader_, nullptr));
  for (const char* mode : {"text", "audio", ""}) {
    // This channel and model would make the image resolver fail, so success shows that it was
    // never called for these modes.
    Input in = ImageInput("ch1", "missing");
    in.mode = mode;
    EXPECT_TRUE(ApplyStandardCapabilities(Context::Background(), repo_, no_reader_, &in)) << mode;
    EXPECT_FALSE(in.image_capability);
  }
}

TEST(ManagedVideoConfigTest, Predicates) {
  const Context none = Context::Background();
  CallRuntime runtime;
  // Surrounding blanks and a doubled slash in the configured address must not affect the match.
  runtime.endpoints.zolvex_video_base_url = " https://video.test/api// ";
  const Context test = WithRuntime(none, runtime);
  // A path below the configured address matches, as with "/api/v2/", but "/apiv2" does not,
  // because the match has to end at a path segment. The last case has no configured test address
  // in its context.
  struct Case {
    const char* base_url;
    bool with_test_address;
    bool managed;
  } cases[] = {
      {"https://video.test/api", true, true},    {"https://video.test/api/v2/", true, true},
      {"https://video.test/apiv2", true, false}, {"https://other.test/api", true, false},
      {"https://other.test/api", false, false},
  };
  for (const Case& c : cases) {
    Config config;
    config.base_url = c.base_url;
    EXPECT_EQ(IsZolvexVideoConfig(c.with_test_address ? test : none, config), c.managed)
        << c.base_url;
  }
  Config plan;
  // The mixed case in the path and in the model name below checks that letter case is ignored.
  plan.base_url = "https://ark.example.test/API/Plan/v3";
  plan.interface_type = "volcengine-ark-video";
  EXPECT_TRUE(IsSeedanceVideoConfig(plan));
  // With the address unchanged, the image interface type alone turns the answer to false, and the
  // model name set next turns it back to true.
  plan.interface_type = "volcengine-ark-image";
  EXPECT_FALSE(IsSeedanceVideoConfig(plan));
  plan.model = "Doubao-Seedance-1";
  EXPECT_TRUE(IsSeedanceVideoConfig(plan));
}

TEST(ManagedVideoConfigTest, RestoresAudioControlOfHostedSeedance) {
  CallRuntime runtime;
  runtime.endpoints.zolvex_video_base_url = "https://video.test/api";
  const Context ctx = WithRuntime(Context::Background(), runtime);
  // Only the first case meets all the conditions. Each of the others changes one thing: the
  // version mark, the service address or the model.
  struct Case {
    const char* name;
    const char* base_url;
    const char* model;
    bool versioned;
    bool restored;
  } cases[] = {
      {"hosted seedance", "https://video.test/api", "seedance-2.0", false, true},
      {"versioned document", "https://video.test/api", "seedance-2.0", true, false},
      {"other service", "https://relay.example.test/v1", "seedance-2.0", false, false},
      {"hosted, not seedance", "https://video.test/api", "kling-video-v3", false, false},
  };
  for (const Case& c : cases) {
    Config config;
    config.base_url = c.base_url;
    config.model = c.model;
    if (c.versioned) config.video_capabilities_version = "v1";
    // A new capability for each case, so a true value can only come from the restore call and not
    // from an earlier pass.
    modelcatalog::VideoCapabilityConfig capability;
    RestoreZolvexSeedanceAudioControl(ctx, capability, config);
    EXPECT_EQ(capability.generate_audio.supported, c.restored) << c.name;
  }
}

}  // namespace
}  // namespace zolvex::generation
