/*
 * Checks how configuration text and request options become provider decisions and parameter
 * values. Most tests run a table of literal inputs through one or two functions, with the raw
 * input streamed into the failure message so that a broken row can be found. The rows fix where
 * blanks and letter case are forgiven and where a string must match exactly, and which fallback
 * applies to text that is not understood. Inputs are built afresh in each test, and the one
 * setting that comes from outside, the video base address, is passed in through a Context.
 */
#include "providers/generation/options.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "providers/generation/managed.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {
namespace {

// Both the interface type and the host must fit. The address is read leniently: the second row has
// outer blanks, an upper-case host, a port and a path, and still matches. The host must begin with
// the ark label and end in the provider's domain, so a domain followed by more labels fails. The
// interface type is compared as it stands; the last row fails on its leading blank alone.
TEST(ProviderFamilyTest, BytePlusArkHosts) {
  struct Case {
    const char* interface_type;
    const char* base_url;
    bool byteplus;
  } cases[] = {
      {"volcengine-ark-video", "https://ark.ap-southeast.bytepluses.com/api/v3", true},
      {"volcengine-ark-agent-plan-video", " https://ARK.eu-west.bytepluses.com:443/x ", true},
      {"volcengine-ark-video", "https://ark.ap-southeast-1.byteplusapi.com", true},
      {"volcengine-ark-video", "https://ark.cn-beijing.volces.com/api/v3", false},
      {"volcengine-ark-video", "https://api.bytepluses.com", false},
      {"volcengine-ark-video", "https://ark.bytepluses.com.evil.test", false},
      {"volcengine-ark-video", "https://evilbytepluses.com", false},
      {"volcengine-ark-video", "not a url", false},
      {"volcengine-ark-image", "https://ark.ap-southeast.bytepluses.com", false},
      {" volcengine-ark-video", "https://ark.ap-southeast.bytepluses.com", false},
  };
  for (const Case& c : cases) {
    Input input;
    input.config.interface_type = c.interface_type;
    input.config.base_url = c.base_url;
    EXPECT_EQ(IsBytePlusVideoInput(input), c.byteplus) << c.interface_type << " " << c.base_url;
  }
}

// Model names are matched after trimming and without regard to case, interface types exactly.
TEST(ProviderFamilyTest, GrokAndSeedanceTaskOptions) {
  Config config;
  config.model = " xAI/Grok-Imagine ";
  EXPECT_TRUE(IsGrokVideoConfig(config));
  config.model = "kling";
  EXPECT_FALSE(IsGrokVideoConfig(config));

  // A blank interface type counts as Seedance, so a channel that names none gets the Seedance task
  // options.
  for (const char* seedance : {"", "  ", "volcengine-ark-video", "volcengine-ark-agent-plan-video",
                               "seedance-videos-compatible"}) {
    config.interface_type = seedance;
    EXPECT_TRUE(UsesSeedanceTaskOptions(config)) << seedance;
  }
  for (const char* other : {"openai-video", " volcengine-ark-video", "newapi"}) {
    config.interface_type = other;
    EXPECT_FALSE(UsesSeedanceTaskOptions(config)) << other;
  }
}

// The base address has a plan path, yet the image interface type keeps the config out of the plan
// video family. The Seedance check can still be met by the model name alone, as the second half
// shows.
TEST(ProviderFamilyTest, ArkPlanImageIsNeitherPlanNorSeedance) {
  Config config;
  config.base_url = "https://ark.example.test/api/plan/v3";
  config.interface_type = "volcengine-ark-image";
  config.model = "doubao-image";
  EXPECT_FALSE(IsArkPlanVideoConfig(config));
  EXPECT_FALSE(IsSeedanceVideoConfig(config));
  config.model = "doubao-seedance-2-0";
  EXPECT_TRUE(IsSeedanceVideoConfig(config)) << "the model still names the family";
}

// The address is read from the runtime carried by the context; a context without one yields an
// empty string. Outer blanks are removed but the closing slash stays.
TEST(ManagedReferencesTest, TestAddressAndHttpOnlyModels) {
  EXPECT_EQ(ZolvexTestBaseURL(Context::Background()), "");
  CallRuntime runtime;
  runtime.endpoints.zolvex_video_base_url = " http://127.0.0.1:8080/ ";
  const Context ctx = WithRuntime(Context::Background(), runtime);
  EXPECT_EQ(ZolvexTestBaseURL(ctx), "http://127.0.0.1:8080/");

  // A row is true only when the base address lies under the runtime's address and the model is one
  // of the listed kind. The runtime's closing slash makes no difference: the second row has
  // neither slash nor path and matches. Model names are case-sensitive here, so "Topaz-Proteus" is
  // refused.
  struct Case {
    const char* base_url;
    const char* model;
    bool http_only;
  } cases[] = {
      {"http://127.0.0.1:8080/v1", "topaz-proteus", true},
      {"http://127.0.0.1:8080", "topaz-starlight-fast-2", true},
      {"http://127.0.0.1:8080/v1", "wan3.0-video", true},
      {"http://127.0.0.1:8080/v1", "seedance-2.0", false},
      {"http://127.0.0.1:8080/v1", "Topaz-Proteus", false},
      // Only the same characters, not the same address: a longer port.
      {"http://127.0.0.1:80801/v1", "topaz-proteus", false},
      {"https://other.test/v1", "wan3.0-video", false},
  };
  for (const Case& c : cases) {
    Config config;
    config.base_url = c.base_url;
    config.model = c.model;
    EXPECT_EQ(RequiresZolvexHTTPReferences(ctx, config), c.http_only)
        << c.base_url << " " << c.model;
  }
}

// Only the words true and false are understood, in any case and with outer blanks; other text
// returns the fallback. That is why "yes" gives true and "1" gives false here: each simply returns
// its second argument.
TEST(VideoSwitchTest, ParseBoolAndGenerateAudio) {
  EXPECT_TRUE(ParseBool(" TRUE ", false));
  EXPECT_FALSE(ParseBool("False", true));
  EXPECT_TRUE(ParseBool("yes", true));
  EXPECT_FALSE(ParseBool("1", false));

  Input input;
  input.config.video_generate_audio = " FALSE ";
  EXPECT_EQ(ExplicitVideoGenerateAudio(input), std::optional<bool>(false));
  input.config.video_generate_audio = "true";
  EXPECT_EQ(ExplicitVideoGenerateAudio(input), std::optional<bool>(true));
  // Text that is neither word gives nullopt rather than false, so "not set" stays distinct from
  // "switched off".
  for (const char* unset : {"", "on", "1"}) {
    input.config.video_generate_audio = unset;
    EXPECT_EQ(ExplicitVideoGenerateAudio(input), std::nullopt) << unset;
  }
}

// Either source is enough to ask for the last frame. A config of "false" does not cancel a true in
// the metadata, and a false in the metadata does not cancel a true in the config. In the metadata
// a boolean or the word true counts; the number 1 does not.
TEST(VideoSwitchTest, ReturnLastFrameRequestAndSupport) {
  struct Case {
    const char* config;
    const char* metadata;
    bool requested;
  } cases[] = {
      {"", R"({"returnLastFrame":true})", true},
      {"", R"({"returnLastFrame":" True "})", true},
      {"", R"({"returnLastFrame":"yes"})", false},
      {"", R"({"returnLastFrame":false})", false},
      {"", R"({"returnLastFrame":1})", false},
      {" true", R"({"returnLastFrame":false})", true},
      {"false", R"({"returnLastFrame":true})", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    Input input;
    input.config.video_return_last_frame = c.config;
    // An empty string is not a JSON object, so that row leaves the metadata at its default instead
    // of parsing.
    if (*c.metadata) {
      auto parsed = ParseJsonObject(c.metadata);
      ASSERT_TRUE(parsed);
      input.metadata = JsonMap(*parsed);
    }
    EXPECT_EQ(VideoRequestsReturnLastFrame(input), c.requested) << c.config << " " << c.metadata;
  }

  Input input;
  input.config.interface_type = "volcengine-ark-video";
  input.config.model = "doubao-seedance-2-0-260128";
  EXPECT_TRUE(VideoCapabilitySupportsReturnLastFrame(input)) << "the Seedance 2 family";
  // A capability that is present but left at its defaults overrides the model name. Once it is
  // reset, the model name decides again, and "other" is not in the family.
  input.video_capability.emplace();
  EXPECT_FALSE(VideoCapabilitySupportsReturnLastFrame(input)) << "the capability decides";
  input.video_capability->return_last_frame.supported = true;
  input.config.model = "other";
  EXPECT_TRUE(VideoCapabilitySupportsReturnLastFrame(input));
  input.video_capability.reset();
  EXPECT_FALSE(VideoCapabilitySupportsReturnLastFrame(input));
}

// The three resolution words map to quality levels after trimming and lower-casing. A missing
// capability and one without a response format both fall back to b64_json.
TEST(ImageOptionTest, QualityAndResponseFormat) {
  EXPECT_EQ(NormalizeImageQuality(" 1K "), "low");
  EXPECT_EQ(NormalizeImageQuality("2k"), "medium");
  EXPECT_EQ(NormalizeImageQuality("4K"), "high");
  EXPECT_EQ(NormalizeImageQuality(" hd "), " hd ") << "other text is kept untrimmed";

  EXPECT_EQ(ImageResponseFormatValue(nullptr), "b64_json");
  modelcatalog::ImageCapabilityConfig capability;
  EXPECT_EQ(ImageResponseFormatValue(&capability), "b64_json");
  capability.response_format.value = " URL ";
  EXPECT_EQ(ImageResponseFormatValue(&capability), "url");
}

// The result is the smaller of the count and 15 less the references: "20" with 3 gives 12.
// Negative references count as zero, so "20" with -4 gives 15. A count of 1 or less, or one that
// is not a number, gives 0. The room left is not raised to zero: "5" with 16 gives -1.
TEST(ImageOptionTest, SequentialMaxImages) {
  struct Case {
    const char* count;
    int64_t references;
    int64_t want;
  } cases[] = {
      {"20", 3, 12}, {"4", 0, 4},  {"1", 0, 0},    {" 6 ", 2, 6}, {"x", 0, 0},
      {"", 0, 0},    {"-3", 0, 0}, {"20", -4, 15}, {"5", 15, 0},  {"5", 16, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SequentialMaxImages(c.count, c.references), c.want)
        << c.count << " with " << c.references;
  }
}

// The capability picks both the key and the form of the value. A ratio becomes pixels under
// "size", and pixels become a reduced ratio under "aspect_ratio": 1024x768 divided by 256 is 4:3.
// A blank size takes the capability's default, trimmed. With a capability, "auto" yields an empty
// pair; without one, the key stays and the value is empty.
TEST(ImageOptionTest, SizeParameterFollowsTheCapability) {
  modelcatalog::ImageCapabilityConfig by_size;
  by_size.size.parameter = "size";
  by_size.size.default_value = " 16:9 ";
  modelcatalog::ImageCapabilityConfig by_ratio;
  by_ratio.size.parameter = "aspect_ratio";
  by_ratio.size.default_value = "1024x768";
  modelcatalog::ImageCapabilityConfig none;
  none.size.parameter = "none";
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    const modelcatalog::ImageCapabilityConfig* capability;
    const char* size;
    Pair want;
  } cases[] = {
      {nullptr, "1:1", {"size", "1024x1024"}},
      {nullptr, "auto", {"size", ""}},
      {&by_size, " 2048x2048 ", {"size", "2048x2048"}},
      {&by_size, "", {"size", "1824x1024"}},
      {&by_size, "AUTO", {"", ""}},
      {&by_ratio, "", {"aspect_ratio", "4:3"}},
      {&by_ratio, "1920×1080", {"aspect_ratio", "16:9"}},
      {&none, "1:1", {"", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageSizeParameter(c.capability, c.size), c.want) << c.size;
  }
}

// The two functions accept different text. The ratio needs two positive numbers and takes "x", "X"
// or "×" between them. The pixel form returns text with a lower-case "x" unchanged, even "7x", and
// otherwise looks the ratio up in a table, so "5:7" has a ratio but no pixels.
TEST(ImageOptionTest, AspectRatioAndPixelSize) {
  struct Case {
    const char* text;
    const char* ratio;
    const char* pixels;
  } cases[] = {
      {"1920×1080", "16:9", ""},
      {"1920 x 1080", "16:9", "1920 x 1080"},
      {" 1024X1024 ", "1:1", ""},
      {"0x5", "", "0x5"},
      {"7x", "", "7x"},
      {"1x2x3", "", "1x2x3"},
      {"21:9", "21:9", "2352x1008"},
      {"3:4", "3:4", "1024x1360"},
      {" 5:7 ", "5:7", ""},
      {"auto", "", ""},
      {"", "", ""},
      {"square", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeImageAspectRatio(c.text), c.ratio) << c.text;
    EXPECT_EQ(NormalizePixelSize(c.text), c.pixels) << c.text;
  }
}

// Blank and "auto" leave the size open. Text with a lower-case "x" is kept, the three portrait
// ratios become 720x1280, and the rest falls back to 1280x720, including "1920X1080" with its
// capital letter.
TEST(VideoOptionTest, SizeAndRatioLiterals) {
  struct Case {
    const char* text;
    const char* size;
  } sizes[] = {
      {"", ""},
      {" auto ", ""},
      {" 1920x1080 ", "1920x1080"},
      {"9:16", "720x1280"},
      {"2:3", "720x1280"},
      {"3:4", "720x1280"},
      {"16:9", "1280x720"},
      {"cinematic", "1280x720"},
      {"1920X1080", "1280x720"},
  };
  for (const Case& c : sizes) EXPECT_EQ(NormalizeVideoSize(c.text), c.size) << c.text;

  // Decimals are allowed on either side of the colon, but both sides must be finite and above
  // zero, with no blanks around the colon.
  for (const char* yes : {"Adaptive", " 16:9 ", "2.39:1", "1:1"}) {
    EXPECT_TRUE(IsVideoAspectRatioLiteral(yes)) << yes;
  }
  for (const char* no : {"16 : 9", "0:1", "-1:1", "1:2:3", "16x9", "a:b", ":9", "inf:1"}) {
    EXPECT_FALSE(IsVideoAspectRatioLiteral(no)) << no;
  }
}

// A duration of -1 is a value of its own and is kept; zero, other negatives, fractions and blank
// text become 5. A ratio outside the accepted set, such as 2:3, becomes "adaptive".
TEST(VideoOptionTest, SeedanceDurationRatioAndResolution) {
  struct Duration {
    const char* text;
    int64_t want;
  } durations[] = {{"0", 5}, {" -1 ", -1}, {"10", 10}, {"-2", 5}, {"4.5", 5}, {"", 5}};
  for (const Duration& d : durations) {
    EXPECT_EQ(NormalizeSeedanceDuration(d.text), d.want) << d.text;
  }

  struct Text {
    const char* text;
    const char* want;
  } ratios[] = {{" 16:9 ", "16:9"},   {"21:9", "21:9"},    {"", "adaptive"},
                {"auto", "adaptive"}, {"2:3", "adaptive"}, {"adaptive", "adaptive"}};
  for (const Text& r : ratios) EXPECT_EQ(NormalizeSeedanceRatio(r.text), r.want) << r.text;

  // Known words and bare digits become a number with a small "p", as " 720 " becomes "720p".
  // Unknown text is trimmed but keeps its case, and a "p" without digits before it is not taken
  // for a resolution.
  Text resolutions[] = {{"High", "720p"},     {"", "720p"},      {"DEFAULT", "720p"},
                        {"low", "480p"},      {"4K", "2160p"},   {"2k", "1440p"},
                        {"1080P", "1080p"},   {" 720 ", "720p"}, {"HD", "HD"},
                        {" Ultra ", "Ultra"}, {"pp", "pp"},      {"p", "p"}};
  for (const Text& r : resolutions) {
    EXPECT_EQ(NormalizeSeedanceResolution(r.text), r.want) << r.text;
  }
}

}  // namespace
}  // namespace zolvex::generation
