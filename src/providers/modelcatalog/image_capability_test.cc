/*
 * Pins the image section's behaviour from its defaults to the final check of a selection, one
 * group of tests for each stage. The default tests look up a protocol and model and compare single
 * fields. The family and merge tests start from such a section, alter it and compare the result.
 * The rule tests break one hand-built valid section in one way at a time and compare the exact
 * refusal text through a shared helper. Because validation rewrites its argument, these tests
 * build a new section for each case.
 */
#include "providers/modelcatalog/image_capability.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"

namespace zolvex::modelcatalog {
namespace {

// Turns a status into text that a table can hold: "" for success, the user's message for a
// refusal. The expectations inside make each refusal compared here also prove its 400 code and
// reason. An error that is no AppError gets the "plain: " prefix, so it cannot match a wanted
// message by accident.
std::string Message(const Status& s) {
  if (s) return "";
  const AppError* e = FindAppError(s.error());
  if (!e) return "plain: " + s.error().Text();
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->code, 400);
  EXPECT_EQ(e->reason, "invalid_argument");
  return e->message;
}

using Strings = std::vector<std::string>;

// Gives two sections a comparable text form. The encoder takes a whole model configuration, so the
// section is wrapped in an otherwise default one.
std::string EncodeImage(const ImageCapabilityConfig& c) {
  ModelCapabilityConfig m;
  m.image = c;
  return EncodeModelCapabilityConfig(m);
}

// The protocol plays no part for these models. A vendor prefix ending in "/" and upper case are
// both accepted, but "my-moss-image" is not, so the name has to start a path segment rather than
// merely occur in the text.
TEST(ImageDefaultsTest, MossModelsUnderAnyProtocol) {
  for (std::string_view model : {"moss-image-1", "vendor/Moss-Image-Lite"}) {
    auto c = DefaultImageCapabilityConfig("whatever", model);
    EXPECT_EQ(c.references.prompt_max_chars, 4000) << model;
    EXPECT_EQ(c.size.values, MossImageSizes());
    EXPECT_EQ(c.response_format.value, "url");
    EXPECT_EQ(c.max_outputs, 1);
  }
  EXPECT_FALSE(IsMossImageModel("my-moss-image"));
}

// The family wins over the protocol: "openai-image" has defaults of its own, yet a Seedream name
// gets the Seedream lists. The name may carry a prefix such as "doubao-" and a trailing version
// number.
TEST(ImageDefaultsTest, SeedreamBeforeHostedContractAndFamilies) {
  auto c = DefaultImageCapabilityConfig("openai-image", "doubao-seedream-4-5-251128");
  EXPECT_EQ(c.size.values, (Strings{"2K", "4K"}));
  EXPECT_EQ(c.size.default_value, "2K");
  EXPECT_EQ(c.references.max_images, 14);
  EXPECT_TRUE(c.sequential_generation.supported);
  EXPECT_FALSE(c.output_format.supported);
  EXPECT_EQ(c.max_outputs, 15);
  // The flash variant differs from the 4.5 model in more than sizes: fewer references, a
  // transparent background, and no sequential generation.
  auto flash = DefaultImageCapabilityConfig("newapi", "seedream-5-0-flash-1");
  EXPECT_EQ(flash.size.values, (Strings{"1K", "1.5K", "2K"}));
  EXPECT_EQ(flash.references.max_images, 10);
  EXPECT_TRUE(flash.transparent_background.supported);
  EXPECT_FALSE(flash.sequential_generation.supported);
}

// These contracts apply under "openai-image" only. The last expectation asks for the same model
// under "newapi" and gets 15 outputs instead of 1.
TEST(ImageDefaultsTest, HostedContracts) {
  auto hy = DefaultImageCapabilityConfig("openai-image", "hy-image-v3");
  EXPECT_EQ(hy.max_outputs, 1);
  EXPECT_FALSE(hy.response_format.supported);
  EXPECT_TRUE(hy.size.allow_custom);
  // The ratios stand in byte order, not numeric order: a digit sorts before ":", so "16:9"
  // precedes "1:1" and "21:9" precedes "2:3". The vector comparison is sensitive to that order.
  EXPECT_EQ(hy.size.values, (Strings{"16:9", "1:1", "21:9", "2:3", "3:2", "3:4", "4:3", "9:16"}));
  auto mj = DefaultImageCapabilityConfig("openai-image", "midjourney-v8.2");
  EXPECT_EQ(mj.max_outputs, 4);
  // A fixed count must lie within max_outputs to pass validation, so the two fields have to change
  // together.
  EXPECT_EQ(mj.fixed_outputs, 4);
  EXPECT_EQ(mj.generation_outputs, (std::vector<int64_t>{4, 8, 12}));
  EXPECT_TRUE(mj.response_format.supported);
  EXPECT_FALSE(mj.size.allow_custom);
  EXPECT_EQ(mj.size.presets.size(), 7u);
  // Fourteen values for seven presets: each shape is listed both as a ratio and as its pixel size,
  // so a request may name either.
  EXPECT_EQ(mj.size.values,
            (Strings{"1024x1024", "1:1", "16:9", "1456x816", "9:16", "816x1456", "4:3", "1232x928",
                     "3:4", "928x1232", "3:2", "1344x896", "2:3", "896x1344"}));
  // Another protocol gets the general defaults.
  EXPECT_EQ(DefaultImageCapabilityConfig("newapi", "hy-image-v3").max_outputs, 15);
}

// The shorter list without "auto" belongs to "gpt-image-2" itself, matched after trimming and
// folding case; the "-mini" name keeps the four general words.
TEST(ImageDefaultsTest, GptImageQualities) {
  auto two = DefaultImageCapabilityConfig("openai-image", "GPT-Image-2 ");
  EXPECT_EQ(two.quality.values, (Strings{"low", "medium", "high"}));
  EXPECT_EQ(two.quality.default_value, "low");
  auto mini = DefaultImageCapabilityConfig("openai-image", "gpt-image-2-mini");
  EXPECT_EQ(mini.quality.values, (Strings{"auto", "low", "medium", "high"}));
  auto flare = DefaultImageCapabilityConfig("openai-image", "gpt-image-2.6-flare");
  EXPECT_EQ(flare.quality.values.size(), 6u);
  // A higher version number alone does not bring the six qualities: 2.7 falls back to four, and so
  // does 2.6 under another protocol.
  EXPECT_EQ(DefaultImageCapabilityConfig("openai-image", "gpt-image-2.7").quality.values.size(),
            4u);
  EXPECT_EQ(DefaultImageCapabilityConfig("newapi", "gpt-image-2.6").quality.values.size(), 4u);
}

// The same Grok model takes no reference image under "openai" but one under "grok-image", so the
// protocol still matters within a family.
TEST(ImageDefaultsTest, ProtocolsAndGrok) {
  auto grok_openai = DefaultImageCapabilityConfig("openai", "grok-imagine-image-pro");
  EXPECT_EQ(grok_openai.references.max_images, 0);
  EXPECT_EQ(grok_openai.size.parameter, "aspect_ratio");
  EXPECT_EQ(grok_openai.quality.values, (Strings{"1k", "2k"}));
  auto grok = DefaultImageCapabilityConfig("grok-image", "grok-imagine-image-pro");
  EXPECT_EQ(grok.references.max_images, 1);
  EXPECT_EQ(grok.size.values, ShortImageRatios());
  auto agnes = DefaultImageCapabilityConfig("agnes-image", " Agnes-Image-2.5-Pro ");
  EXPECT_EQ(agnes.references.max_images, 9);
  EXPECT_EQ(agnes.size.values.size(), 16u);
  EXPECT_EQ(agnes.max_outputs, 4);
  EXPECT_EQ(DefaultImageCapabilityConfig("agnes-image", "agnes-image-2").references.max_images, 14);
  auto gemini = DefaultImageCapabilityConfig("gemini-image", "gemini-3-image");
  EXPECT_FALSE(gemini.response_format.supported);
  EXPECT_TRUE(gemini.quality.supported);
  auto ark = DefaultImageCapabilityConfig("volcengine-ark-image", "x");
  // Support and values are separate here: the default keeps four words although quality is off.
  // Validation is what empties such a list.
  EXPECT_FALSE(ark.quality.supported);
  EXPECT_EQ(ark.quality.values.size(), 4u);
  EXPECT_EQ(ark.references.max_images, 16);
  EXPECT_EQ(DefaultImageCapabilityConfig("volcengine-jimeng-image", "x").references.max_images, 14);
}

TEST(ImageFamilyRulesTest, ReplacesSeedreamAndUpgradesGptImage2) {
  ImageCapabilityConfig stored = DefaultImageCapabilityConfig("openai-image", "other");
  // A quality no family knows marks the section as configured by hand. A Seedream model still
  // drops it and takes its own defaults.
  stored.quality.values = {"fancy"};
  auto seedream = ApplyModelSpecificImageCapability(stored, "openai-image", "seedream-4-0-1");
  EXPECT_EQ(seedream->size.values, (Strings{"1K", "2K", "4K"}));

  ImageCapabilityConfig gpt = DefaultImageCapabilityConfig("openai-image", "other");
  // The four general words count as the general list in any order and case, and are then replaced
  // by low, medium, high with "low" as default.
  gpt.quality.values = {"HIGH", "auto", "medium", "low"};
  gpt.size.values.push_back("2048x878");
  gpt.size.default_value = "2048x878";
  // 878 is no multiple of 16 (54 * 16 = 864, 55 * 16 = 880), so the height becomes 880. The size
  // stands in the values, the default and a preset; all three must move together, or the default
  // would no longer be among the values.
  gpt.size.presets.push_back({"2k", "21:9", "2048x878", 2048, 878});
  auto upgraded = ApplyModelSpecificImageCapability(gpt, "openai-image", "gpt-image-2");
  EXPECT_EQ(upgraded->quality.values, (Strings{"low", "medium", "high"}));
  EXPECT_EQ(upgraded->quality.default_value, "low");
  EXPECT_EQ(upgraded->size.values.back(), "2048x880");
  EXPECT_EQ(upgraded->size.default_value, "2048x880");
  EXPECT_EQ(upgraded->size.presets[0].height, 880);
  EXPECT_EQ(gpt.size.values.back(), "2048x878");  // the given section is untouched

  // A fifth word makes the list a custom one, which the upgrade leaves at its full length.
  gpt.quality.values.push_back("ultra");
  auto five = ApplyModelSpecificImageCapability(gpt, "openai-image", "gpt-image-2");
  EXPECT_EQ(five->quality.values.size(), 5u);
  EXPECT_FALSE(ApplyModelSpecificImageCapability(std::nullopt, "openai-image", "gpt-image-2"));
  EXPECT_EQ(ApplyModelSpecificImageCapability(gpt, "newapi", "gpt-image-2")->size.default_value,
            "2048x878");
}

// Checks the pointer form against the copying form, so that the two cannot drift apart.
TEST(ImageFamilyRulesTest, SectionTheRulesLeaveAloneIsUsedUncopied) {
  ImageCapabilityConfig gpt2 = DefaultImageCapabilityConfig("openai-image", "gpt-image-2");
  ImageCapabilityConfig legacy = DefaultImageCapabilityConfig("openai-image", "other");
  legacy.size.presets.push_back({"2k", "21:9", "2048x878", 2048, 878});
  struct Case {
    const ImageCapabilityConfig* section;
    std::string_view protocol, model;
    bool uncopied;
  };
  for (const Case& c : std::initializer_list<Case>{
           {&gpt2, "openai-image", "gpt-image-2", true},
           {&gpt2, "openai-image", " GPT-Image-2 ", true},
           {&legacy, "newapi", "gpt-image-2", true},
           {&legacy, "openai-image", "dall-e-3", true},
           {&legacy, "openai-image", "gpt-image-2", false},   // quality and the uneven size
           {&gpt2, "openai-image", "seedream-4-0-1", false},  // always the family's defaults
           {nullptr, "openai-image", "gpt-image-2", true},
       }) {
    // When the rules change something, the chosen pointer refers into this optional, so it has to
    // outlive every use of that pointer.
    std::optional<ImageCapabilityConfig> changed;
    const ImageCapabilityConfig* chosen =
        ModelSpecificImageCapability(c.section, c.protocol, c.model, changed);
    // The row without a section passes as uncopied because both pointers are null.
    EXPECT_EQ(chosen == c.section, c.uncopied) << c.model;
    EXPECT_EQ(changed.has_value(), !c.uncopied) << c.model;
    std::optional<ImageCapabilityConfig> given;
    if (c.section) given = *c.section;
    auto applied = ApplyModelSpecificImageCapability(given, c.protocol, c.model);
    // A fatal check, since the lines below dereference both results and a mismatch would read an
    // empty optional.
    ASSERT_EQ(applied.has_value(), chosen != nullptr);
    if (chosen) {
      EXPECT_EQ(EncodeImage(*applied), EncodeImage(*chosen)) << c.model;
    }
  }
}

// A draft states only what it knows; its zero counts and limits are filled from the defaults, as
// with the 32000 characters and 15 outputs here.
TEST(ImageDraftMergeTest, FillsFromDefaults) {
  ImageCapabilityConfig defaults = DefaultImageCapabilityConfig("openai-image", "x");
  ImageCapabilityConfig drafted;
  drafted.size.parameter = "size";
  drafted.size.values = {"*"};
  auto merged = MergeDraftImageCapability(defaults, drafted);
  EXPECT_EQ(merged->size.values, StandardImageSizes());
  EXPECT_EQ(merged->references.prompt_max_chars, 32000);
  EXPECT_EQ(merged->max_outputs, 15);
  // A lone "*" stands for the default list, but beside another value it is kept as written.
  drafted.size.values = {"*", "1:1"};
  EXPECT_EQ(MergeDraftImageCapability(defaults, drafted)->size.values, (Strings{"*", "1:1"}));
  // Without a size parameter the draft's size values are ignored altogether.
  drafted.size.parameter = "";
  EXPECT_EQ(MergeDraftImageCapability(defaults, drafted)->size.values, StandardImageSizes());
  EXPECT_EQ(MergeDraftImageCapability(defaults, std::nullopt)->max_outputs, 15);
  // With no defaults nothing is filled in, so max_outputs stays 0, which validation would refuse.
  EXPECT_EQ(MergeDraftImageCapability(std::nullopt, drafted)->max_outputs, 0);
}

// A valid base for the rule tests. Its default quality "medium" means the 2k tier, and the single
// preset offers 16:9 there (2048 * 9 / 16 = 1152). Moving the default quality or ratio, or
// replacing the preset, therefore easily leaves the default without a match.
ImageCapabilityConfig AspectSection() {
  ImageCapabilityConfig c;
  c.size = {"aspect_ratio",
            {"16:9", "1:1", "21:9"},
            "16:9",
            false,
            {{"2k", "16:9", "2048x1152", 2048, 1152}}};
  c.quality = {true, {"low", "medium", "high"}, "medium"};
  c.max_outputs = 4;
  return c;
}

// Each row swaps in one preset. 2048x1200 fails on shape, as 2048 * 9 = 18432 but 1200 * 16 =
// 19200. The ratio with twenty digits must be refused rather than overflow. The 9:16 row also
// leaves the default unmatched, yet reports the missing size value, so that check comes first.
TEST(ImageConfigRulesTest, Presets) {
  struct Case {
    ImageSizePreset preset;
    std::string want;
  } cases[] = {
      {{"2k", "16:9", "2048x1152", 2048, 1152}, ""},
      {{"2k", "16:9", "2048x1200", 2048, 1200}, "图片预设像素尺寸与宽高比不一致"},
      {{"2k", "16:9", "2048X1152", 2048, 1152}, "图片预设像素尺寸无效"},
      {{"2K", "16:9", "2048x1152", 2048, 1152}, "图片分辨率档位仅支持 1K、2K、4K"},
      {{"2k", "16-9", "2048x1152", 2048, 1152}, "图片预设比例格式无效"},
      {{"2k", "4:1", "2048x512", 2048, 512}, "图片预设比例无效"},
      {{"2k", "0:1", "2048x1152", 2048, 1152}, "图片预设比例无效"},
      {{"2k", "99999999999999999999:1", "2048x1152", 2048, 1152}, "图片预设比例无效"},
      {{"2k", "16:9", "4096x2304", 4096, 2304}, "图片预设像素尺寸无效"},
      {{"2k", "16:9", "-1x1152", -1, 1152}, "图片预设像素尺寸无效"},
      {{"2k", "16:9", "512x288", 512, 288}, "图片预设像素尺寸无效"},
      // Valid, but the default (medium, 16:9) then has no preset of its own.
      {{"2k", "1:1", "1024x1024", 1024, 1024}, "默认图片分辨率与宽高比不在已配置的组合中"},
      {{"2k", "9:16", "1152x2048", 1152, 2048}, "图片预设必须包含在尺寸支持值中"},
  };
  for (const Case& c : cases) {
    ImageCapabilityConfig section = AspectSection();
    section.size.presets = {c.preset};
    EXPECT_EQ(Message(ValidateImageCapabilityConfig(section)), c.want)
        << c.preset.ratio << " " << c.preset.size;
  }
  // "1:1" and "2:2" differ as text but describe the same shape, tier and pixels, and are refused
  // as duplicates.
  ImageCapabilityConfig duplicate = AspectSection();
  duplicate.size.values.push_back("2:2");
  duplicate.size.presets = {{"1k", "1:1", "1024x1024", 1024, 1024},
                            {"1k", "2:2", "1024x1024", 1024, 1024}};
  // Moves the default to the 1k tier and 1:1, which a preset offers, so that only the duplicate
  // can be the cause of the refusal.
  duplicate.quality.default_value = "low";
  duplicate.size.default_value = "1:1";
  EXPECT_EQ(Message(ValidateImageCapabilityConfig(duplicate)), "图片尺寸预设重复");
}

// The rows sit just past their limits, such as 5 fixed outputs against a maximum of 4. "4:3" is
// not a listed value, while "21:9" is listed but has no 2k preset, so the two defaults earn
// different messages. The size parameter is matched with its case: "Size" is refused.
TEST(ImageConfigRulesTest, OrderAndNormalisation) {
  struct Case {
    std::function<void(ImageCapabilityConfig&)> change;
    std::string want;
  } cases[] = {
      {[](auto& c) { c.references.prompt_max_chars = 1000001; },
       "提示词最大字符数必须在 0-1000000 之间，0 表示交由服务商校验"},
      {[](auto& c) { c.references.max_images = 101; }, "图片引用限制无效"},
      {[](auto& c) { c.references.max_image_bytes = -1; }, "图片引用限制无效"},
      {[](auto& c) { c.max_outputs = 0; }, "单次图片数量必须在 1-100 之间"},
      {[](auto& c) { c.fixed_outputs = 5; }, "固定图片数量必须在单次图片数量范围内"},
      {[](auto& c) { c.response_format.value = "png"; }, "图片响应格式仅支持 b64_json 或 url"},
      {[](auto& c) { c.size.parameter = ""; }, "尺寸参数仅支持不发送、size 或 aspect_ratio"},
      {[](auto& c) { c.size.parameter = "Size"; }, "尺寸参数仅支持不发送、size 或 aspect_ratio"},
      {[](auto& c) { c.size.default_value = " "; }, "请配置默认图片尺寸或比例"},
      {[](auto& c) { c.size.default_value = "4:3"; }, "默认图片尺寸必须属于支持值"},
      {[](auto& c) { c.quality.default_value = "ultra"; }, "请配置图片质量支持值和默认值"},
      {[](auto& c) { c.quality.values.clear(); }, "请配置图片质量支持值和默认值"},
      {[](auto& c) { c.size.default_value = "21:9"; }, "默认图片分辨率与宽高比不在已配置的组合中"},
      {[](auto& c) { c.size.parameter = "none"; }, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ImageCapabilityConfig section = AspectSection();
    cases[i].change(section);
    EXPECT_EQ(Message(ValidateImageCapabilityConfig(section)), cases[i].want) << i;
  }

  // Starts from filled lists and a true default, so the empty and false results below can only
  // come from validation's rewriting. The response format, unlike the size parameter, is trimmed
  // and folded.
  ImageCapabilityConfig none = AspectSection();
  none.size.parameter = "none";
  none.response_format.value = " URL ";
  none.quality.supported = false;
  none.transparent_background = {false, true};
  ASSERT_TRUE(ValidateImageCapabilityConfig(none));
  EXPECT_TRUE(none.size.values.empty());
  EXPECT_TRUE(none.size.presets.empty());
  EXPECT_EQ(none.size.default_value, "auto");
  EXPECT_EQ(none.response_format.value, "url");
  EXPECT_TRUE(none.quality.values.empty());
  EXPECT_EQ(none.quality.default_value, "auto");
  EXPECT_FALSE(none.transparent_background.default_value);
}

// Guards the defaults against the rules: a new limit or a changed default list that contradicts
// the other fails here, with the protocol and model named.
TEST(ImageConfigRulesTest, EveryDefaultSectionIsValid) {
  const std::pair<std::string_view, std::string_view> models[] = {
      {"openai-image", "gpt-image-2"},
      {"openai-image", "gpt-image-2.5"},
      {"openai-image", "midjourney-v8.2"},
      {"openai-image", "hy-image-v3"},
      {"x", "moss-image-1"},
      {"x", "seedream-5-0-260128"},
      {"grok-image", "grok"},
      {"agnes-image", "agnes-image-2.5-pro"},
      {"gemini-image", "g"},
      {"volcengine-ark-image", "a"},
      {"openai", "grok-imagine-image"},
      {"openai-image", "dall-e-3"},
  };
  for (const auto& [protocol, model] : models) {
    // Not const, because validation normalises the section in place.
    ImageCapabilityConfig c = DefaultImageCapabilityConfig(protocol, model);
    EXPECT_EQ(Message(ValidateImageCapabilityConfig(c)), "") << protocol << " " << model;
  }
}

// "medium" is read as 2k, where only 16:9 has a preset; 21:9 is refused although the size values
// list it. "auto" on either side skips the check, since no definite pair is chosen.
TEST(ImagePresetSelectionTest, TierMustOfferTheRatio) {
  ImageCapabilityConfig c = AspectSection();
  EXPECT_EQ(Message(ValidateImagePresetSelection(c, "medium", "21:9")),
            "当前分辨率不支持所选图片宽高比");
  EXPECT_EQ(Message(ValidateImagePresetSelection(c, "2K", "16:9")), "");
  EXPECT_EQ(Message(ValidateImagePresetSelection(c, "auto", "21:9")), "");
  EXPECT_EQ(Message(ValidateImagePresetSelection(c, "medium", "auto")), "");
  // Custom sizes switch the check off, so the pair refused above now passes.
  c.size.allow_custom = true;
  EXPECT_EQ(Message(ValidateImagePresetSelection(c, "medium", "21:9")), "");
  EXPECT_EQ(ImageResolutionTier(" HIGH "), "4k");
  EXPECT_EQ(ImageResolutionTier("1K"), "1k");
  // An unknown word gives an empty tier, not a fallback one, so callers must handle "".
  EXPECT_EQ(ImageResolutionTier("ultra"), "");
}

}  // namespace
}  // namespace zolvex::modelcatalog
