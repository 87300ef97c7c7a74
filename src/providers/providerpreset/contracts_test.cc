/*
 * Pins the managed service's image and video contracts, the recognition of its endpoint and the
 * strictness of the contract decoders. The lookups read the compiled tables, so a change to a
 * limit, a size or a model name there has to be matched here. Refusals are compared by their full
 * text, since that text is what the user sees.
 */
#include <gtest/gtest.h>

#include "providers/providerpreset/endpoint.h"
#include "providers/providerpreset/image_contract.h"
#include "providers/providerpreset/managed_service.h"
#include "providers/providerpreset/video_contract.h"

namespace zolvex::providerpreset {
namespace {

// Folds value and refusal into one string, so a table row can expect either.
std::string Outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. An unknown model is
// reported and then yields an empty contract, so the calling test can go on.
ImageContract Contract(std::string_view model) {
  auto c = ZolvexImageContract(model);
  EXPECT_TRUE(c) << model;
  return c ? *c : ImageContract{};
}

TEST(ImageContractTest, LookupIgnoresCaseAndBlanks) {
  auto mj = ZolvexImageContract(" Midjourney-V8.2 ");
  ASSERT_TRUE(mj);
  EXPECT_EQ(mj->model, "midjourney-v8.2");
  EXPECT_EQ(mj->fixed_outputs, 4);
  EXPECT_EQ(mj->generation_outputs, (std::vector<int>{4, 8, 12}));
  EXPECT_EQ(mj->presets.size(), 7u);
  // The whole id must match; a name without its version finds nothing.
  EXPECT_FALSE(ZolvexImageContract("midjourney"));
  auto hy = ZolvexImageContract("hy-image-v3");
  ASSERT_TRUE(hy);
  EXPECT_EQ(hy->max_images, 3);
  EXPECT_EQ(hy->max_image_bytes, 10485760);
  EXPECT_EQ(hy->sizes.size(), 8u);
}

TEST(ImageContractTest, PixelSize) {
  const std::string side_message =
      "error: 当前图片模型宽高须在 512～2048 之间，总像素不能超过 1048576";
  // Rows worth knowing: blanks inside "1024 × 768" survive and make the numbers unreadable,
  // whereas "0800x0600" and "+800x600" are read and written back in plain form. 2048x1024 has
  // allowed sides but 2097152 pixels, twice the limit. A number too large to parse gets the range
  // message, while a wrong count of parts gets the unsupported-size message.
  struct Case {
    std::string_view model, size, want;
  } cases[] = {
      {"hy-image-v3", "", "1024x1024"},
      {"hy-image-v3", "AUTO", "1024x1024"},
      {"hy-image-v3", "1024 × 768", side_message},
      {"hy-image-v3", "16:9", "1280x720"},
      {"hy-image-v3", "0800x0600", "800x600"},
      {"hy-image-v3", "+800x600", "800x600"},
      {"hy-image-v3", "1024×768", "1024x768"},
      {"hy-image-v3", "2048x1024", side_message},
      {"hy-image-v3", "99999999999999999999x1", side_message},
      {"hy-image-v3", "2k", "error: 当前图片模型不支持尺寸 2k"},
      {"hy-image-v3", "1x2x3", "error: 当前图片模型不支持尺寸 1x2x3"},
      {"midjourney-v8.2", "16:9", "1456x816"},
      {"midjourney-v8.2", "1456x816", "1456x816"},
      {"midjourney-v8.2", "800x800",
       "error: 当前图片模型宽高须在 1024～1024 之间，总像素不能超过 1048576"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Outcome(Contract(c.model).PixelSize(c.size)), c.want) << c.model << " " << c.size;
}

TEST(ImageContractTest, MidjourneyPrompt) {
  const std::string conflict = "error: 提示词中的 --ar/--aspect 与宽高比选项冲突，请统一后提交";
  const std::string unsupported =
      "error: 当前官方 Midjourney 渠道仅支持原生标准档，不支持 HD、质量、速度、版本或重复参数";
  // A ratio flag that agrees with the choice is moved to the end, and one that differs or has no
  // value is a conflict. A prompt consisting of nothing but the flag has no content left. For 1:1,
  // which is also what an empty size means, no flag is added.
  struct Case {
    std::string_view prompt, size, want;
  } cases[] = {
      {"a cat", "16:9", "a cat --ar 16:9"},
      {"a cat --ar 16:9", "16:9", "a cat --ar 16:9"},
      {"--aspect 16:9 a cat", "16:9", "a cat --ar 16:9"},
      {"a cat --AR 4:3", "16:9", conflict},
      {"a cat --ar", "16:9", conflict},
      {"a cat --v 7", "16:9", unsupported},
      {"a cat --q=2", "16:9", unsupported},
      {"a cat --niji", "16:9", unsupported},
      {"a cat --style raw", "16:9", "a cat --style raw --ar 16:9"},
      {"--ar 16:9", "16:9", "error: 请输入图片内容描述"},
      {"a cat", "1:1", "a cat"},
      {"a cat", "", "a cat"},
      {"a cat", "800x800", "error: 当前图片模型宽高须在 1024～1024 之间，总像素不能超过 1048576"},
  };
  ImageContract mj = Contract("midjourney-v8.2");
  for (const Case& c : cases)
    EXPECT_EQ(Outcome(mj.GenerationPrompt(c.prompt, c.size)), c.want) << c.prompt << " " << c.size;
  // Another model's prompt passes through untouched, even with a version flag and a ratio that
  // contradicts the size choice.
  EXPECT_EQ(Outcome(Contract("hy-image-v3").GenerationPrompt("a cat --v 7 --ar 4:3", "16:9")),
            "a cat --v 7 --ar 4:3");
}

TEST(EndpointTest, RecognisesOnlyTheManagedOrigin) {
  std::string host = kManagedHost;
  std::string upper = host;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {kManagedOrigin, true},
      {"  " + std::string(kManagedOrigin) + "/v1?x=1  ", true},
      {"https://" + host + ":443", true},
      {"HTTPS://" + upper + "/v1", true},
      {"http://" + host, false},
      {"https://" + host + ":8443", false},
      {"https://user@" + host, false},
      {"https://user:pw@" + host, false},
      {"https://" + host + ".evil.example", false},
      {"https://evil.example/" + host, false},
      {"", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsZolvexEndpoint(c.url), c.want) << c.url;
}

// One contract can serve several models, so each row names the first model of the contract it
// expects. The near misses seedance-2.05 and kling-video-v3-pro show that sharing the beginning of
// a known name is not enough.
TEST(VideoContractTest, Lookup) {
  struct Case {
    std::string_view model;
    std::string_view first_model;  // "" for no contract
  } cases[] = {
      {"Seedance-2.0-Fast", "seedance-2.0"},
      {"seedance-2.5", "seedance-2.0"},
      {"seedance-2.05", ""},
      {"wan3.0-video-pro", ""},
      {" WAN3 ", "wan3.0-video"},
      {"kling-video-v3", "kling-video-v3"},
      {"kling-video-v3-pro", ""},
      {"minimax-h3-max", "minimax-h3"},
  };
  for (const Case& c : cases) {
    auto found = ZolvexVideoContract(c.model);
    if (c.first_model.empty()) {
      EXPECT_FALSE(found) << c.model;
    } else {
      // Stops the test on a missing contract, because the next line dereferences it.
      ASSERT_TRUE(found) << c.model;
      EXPECT_EQ(found->models[0], c.first_model) << c.model;
    }
  }
  auto grok = ZolvexVideoContract("grok-imagine-video-1.5");
  ASSERT_TRUE(grok && grok->duration);
  EXPECT_EQ(grok->duration->default_value, 6);
  EXPECT_EQ(grok->max_image_duration, 10);
  EXPECT_EQ(grok->max_references.at("image"), 1);
  auto wan = ZolvexVideoContract("wan3");
  EXPECT_TRUE(wan->requires_http_references);
  EXPECT_FALSE(wan->inline_media);
}

// Both conditions must hold: a known model at a foreign address gets no profile, and neither does
// an unknown model at the managed address.
TEST(VideoContractTest, HostedProfileNeedsTheManagedEndpoint) {
  auto hosted = HostedZolvexVideoProfile(kManagedOrigin, "wan3");
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->capability, "video");
  EXPECT_EQ(hosted->protocol, "newapi-channel-2");
  EXPECT_FALSE(HostedZolvexVideoProfile("https://other.example", "wan3"));
  EXPECT_FALSE(HostedZolvexVideoProfile(kManagedOrigin, "unknown-model"));
}

// Values are not converted: the string "3" is refused for a number, as are 1.5 for a whole number
// and 1e400, which is beyond any integer. A single object is not taken as a list of one. The
// unknown key "novel" is skipped without disturbing the maxPixels after it.
TEST(ContractDecodeTest, RefusesWrongTypesAndIgnoresUnknownKeys) {
  auto ok = DecodeImageContracts(R"([{"model":"m","novel":{"x":1},"maxPixels":5}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].max_pixels, 5);
  EXPECT_FALSE(DecodeImageContracts(R"([{"maxImages":"3"}])"));
  EXPECT_FALSE(DecodeImageContracts(R"([{"maxImages":1e400}])"));
  EXPECT_FALSE(DecodeImageContracts(R"({"model":"m"})"));
  EXPECT_FALSE(DecodeVideoContracts(R"([{"duration":{"min":1.5}}])"));
  EXPECT_FALSE(DecodeVideoContracts(R"([{"maxReferences":{"image":"1"}}])"));
}

}  // namespace
}  // namespace zolvex::providerpreset
