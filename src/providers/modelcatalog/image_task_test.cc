/*
 * Feeds hand-built image tasks to the image check and compares the text of each refusal, an empty
 * text meaning the task passed. Task fills a minimal configuration, a test adds the choices it is
 * about, and TaskMessage turns the resulting Status into that text. Tasks go in through
 * ValidateImageTask, through an ImageTaskRules compiled beforehand, or through both, in which case
 * the two must give the same answer. Since only one message comes back, the tables also pin which
 * rule speaks first when a task breaks several.
 */
#include "providers/modelcatalog/image_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

#include "base/kernel/app_error.h"
#include "providers/modelcatalog/image_capability.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::modelcatalog {
namespace {

// An error that carries no AppError comes back with a "plain: " prefix, so it cannot match an
// expected message. The status, code and reason checks are EXPECT_ ones: a mismatch fails the test
// but still returns the message to compare.
std::string TaskMessage(const Status& s) {
  if (s) return "";
  const AppError* e = FindAppError(s.error());
  if (!e) return "plain: " + s.error().Text();
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->code, 400);
  EXPECT_EQ(e->reason, "invalid_argument");
  return e->message;
}

MediaRef OfBytes(int64_t bytes) {
  MediaRef m;
  m.bytes = bytes;
  return m;
}

// Count, quality, base address and capability version stay at their defaults, so a test that
// depends on one of them must set it itself.
TaskInput Task(std::string_view protocol, std::string_view model, std::string_view size = "") {
  TaskInput t;
  t.mode = "image";
  t.prompt = "a cat";
  t.config.interface_type = protocol;
  t.config.model = model;
  t.config.size = size;
  return t;
}

ImageCapabilityConfig GeneralSection() { return DefaultImageCapabilityConfig("openai", "plain"); }

TEST(ImageTaskTest, GptImage2CustomSizes) {
  struct Case {
    std::string_view size, want;
  } cases[] = {
      {"3856x1024", "图片尺寸最长边不能超过 3840px"},
      {"1920×1088", ""},
      {"1920x1080", "图片尺寸宽高必须是 16 的倍数"},
      {"3840x1024", "图片宽高比不能超过 3:1"},
      {"768x768", "图片总像素需在 655360 到 8294400 之间"},
      {"1024x1024", ""},  // a listed size is not checked again
      {"auto", ""},
      {"1024", "自定义图片尺寸请使用宽x高，例如 3840x1920"},
      {"0x1024", "图片尺寸必须是正整数"},
      {"99999999999999999999x16", "图片尺寸必须是正整数"},
  };
  for (const Case& c : cases) {
    TaskInput task = Task("openai-image", "gpt-image-2", c.size);
    auto section = DefaultImageCapabilityConfig("openai-image", "gpt-image-2");
    EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), c.want) << c.size;
  }
}

TEST(ImageTaskTest, CompiledRulesAnswerEachTaskAsItsOwnCheck) {
  // One compiled form checks task after task: sizes read in place and
  // those that need folding, counts, references, qualities and masks,
  // each at and just beyond its rule.
  const std::optional<ImageCapabilityConfig> section =
      DefaultImageCapabilityConfig("openai-image", "gpt-image-2");
  // Compile reads only the route out of this configuration, so the blank size of the sample task
  // has no bearing on the tasks checked later.
  const ImageTaskRules rules =
      ImageTaskRules::Compile(section, Task("openai-image", "gpt-image-2").config);
  // Sizes sit at the edges: 3840x1280 is exactly 3:1 and passes, while 3840x1264 is about 3.04:1.
  // 3856x1296 keeps the ratio, the multiple of 16 and the pixel range, so only the longest side
  // can refuse it; 800x800 has 640000 pixels. The ':' and '?' follow '9' in ASCII, which catches a
  // digit test without an upper bound. Counts that are negative, not numeric or too large to parse
  // are not refused by this check; 16 is, being one over the limit.
  struct Case {
    std::string_view size, count, quality, want;
  } cases[] = {
      {"1920x1088", "1", "", ""},
      {"1920X1088", "1", "", ""},
      {" 1920x1088 ", "1", "", ""},
      {"1920×1088", "1", "", ""},
      {"01920x01088", "1", "", ""},
      {"3840x1280", "1", "", ""},
      {"3840x1264", "1", "", "图片宽高比不能超过 3:1"},
      {"3856x1296", "1", "", "图片尺寸最长边不能超过 3840px"},
      {"1920x1080", "1", "", "图片尺寸宽高必须是 16 的倍数"},
      {"800x800", "1", "", "图片总像素需在 655360 到 8294400 之间"},
      {"19:0x1088", "1", "", "图片尺寸必须是正整数"},
      {"1?20x1088", "1", "", "图片尺寸必须是正整数"},
      {"x1088", "1", "", "图片尺寸必须是正整数"},
      {"1920x1088x", "1", "", "自定义图片尺寸请使用宽x高，例如 3840x1920"},
      {"AUTO", "1", "", ""},
      {"16:9", "1", "", ""},
      {"", "", "", ""},
      {"1920x1088", "15", "", ""},
      {"1920x1088", "16", "", "当前图片模型单次最多生成 15 张"},
      {"1920x1088", " 3 ", "", ""},
      {"1920x1088", "+3", "", ""},
      {"1920x1088", "-1", "", ""},
      {"1920x1088", "many", "", ""},
      {"1920x1088", "99999999999999999999", "", ""},
      {"1920x1088", "1", "HIGH", ""},
      {"1920x1088", "1", "4k", ""},
      {"1920x1088", "1", "ultra", "图片质量不在当前模型支持范围内"},
  };
  for (const Case& c : cases) {
    TaskInput task = Task("openai-image", "gpt-image-2", c.size);
    task.config.count = c.count;
    task.config.quality = c.quality;
    // Two references of 2000000 bytes stay under both reference limits, so that step runs for
    // every row without hiding the message the row is about.
    task.reference_images.assign(2, OfBytes(2000000));
    EXPECT_EQ(TaskMessage(rules.Check(task)), c.want)
        << c.size << "|" << c.count << "|" << c.quality;
    EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), c.want) << c.size;
  }
  // Both limits are inclusive: 16 images pass and 17 do not, and a file of 31457280 bytes (30 MiB)
  // passes while one more byte is refused.
  struct References {
    size_t count;
    int64_t bytes;
    std::string_view want;
  } references[] = {
      {16, 2000000, ""},
      {17, 2000000, "当前图片模型最多支持 16 张参考图"},
      {1, 30 * 1048576, ""},
      {1, 30 * 1048576 + 1, "参考图片文件超过当前模型大小限制"},
  };
  for (const References& r : references) {
    TaskInput task = Task("openai-image", "gpt-image-2", "1920x1088");
    task.reference_images.assign(r.count, OfBytes(r.bytes));
    EXPECT_EQ(TaskMessage(rules.Check(task)), r.want) << r.count << "|" << r.bytes;
    EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), r.want) << r.count;
  }

  // A mask mode in the metadata takes the worded checks.
  TaskInput masked = Task("openai-image", "gpt-image-2", "1920x1088");
  masked.metadata["maskEditMode"] = "local-composite";
  EXPECT_EQ(TaskMessage(rules.Check(masked)), "局部融合需要一张原图和一张蒙版");
  // An empty MediaRef still counts as a mask: what matters here is that the optional is set, not
  // what it holds.
  masked.mask = MediaRef{};
  masked.reference_images = {OfBytes(1)};
  EXPECT_EQ(TaskMessage(rules.Check(masked)), "");
}

// The family rule applies with no section at all. 248 and 2056 are multiples of 8, so only the
// range can refuse them, and 1020 is in range but 127.5 times 8. A missing width gives the range
// message here, where gpt-image-2 answers that sides must be positive integers.
TEST(ImageTaskTest, CompiledMossRulesReadSidesInPlace) {
  const ImageTaskRules rules =
      ImageTaskRules::Compile(std::nullopt, Task("openai", "moss-image-1").config);
  struct Case {
    std::string_view size, want;
  } cases[] = {
      {"256x2048", ""},
      {"248x1024", "图片尺寸宽高需在 256 到 2048px 之间"},
      {"2056x1024", "图片尺寸宽高需在 256 到 2048px 之间"},
      {"1020x1024", "图片尺寸宽高必须是 8 的倍数"},
      {"1024X1024", ""},
      {"x1024", "图片尺寸宽高需在 256 到 2048px 之间"},
  };
  for (const Case& c : cases) {
    TaskInput task = Task("openai", "moss-image-1", c.size);
    EXPECT_EQ(TaskMessage(rules.Check(task)), c.want) << c.size;
    EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)), c.want) << c.size;
  }
}

TEST(ImageTaskTest, CompiledRulesFitOnlyTheirRoute) {
  const TaskConfig route = Task("openai-image", "gpt-image-2").config;
  const ImageTaskRules rules =
      ImageTaskRules::Compile(DefaultImageCapabilityConfig("openai-image", "gpt-image-2"), route);
  // Size and count are the task's own choices, not part of the route, so changing them must keep
  // the fit.
  TaskConfig same = route;
  same.size = "1024x1024";
  same.count = "2";
  EXPECT_TRUE(rules.Fits(same));
  // Each entry changes one part of the route. For the version, only its presence is compared, so
  // "2" differs from the unversioned route but two non-empty versions would fit each other.
  const std::function<void(TaskConfig&)> changes[] = {
      [](TaskConfig& c) { c.interface_type = "openai"; },
      [](TaskConfig& c) { c.model = "gpt-image-1"; },
      [](TaskConfig& c) { c.base_url = "https://relay.example/v1"; },
      [](TaskConfig& c) { c.image_capabilities_version = "2"; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // A fresh copy per round keeps the changes from adding up; otherwise one working comparison
    // could hide a broken one after it.
    TaskConfig other = route;
    changes[i](other);
    EXPECT_FALSE(rules.Fits(other)) << i;
  }
  // A blank version is no version.
  TaskConfig blank = route;
  blank.image_capabilities_version = "";
  EXPECT_TRUE(rules.Fits(blank));
}

// 2049 is out of range and also no multiple of 8, and the range is reported first. "axb" does
// split into two sides, so it fails on their values, while "1x2x3" fails on its form.
TEST(ImageTaskTest, MossCustomSizes) {
  struct Case {
    std::string_view size, want;
  } cases[] = {
      {"2049x1024", "图片尺寸宽高需在 256 到 2048px 之间"},
      {"1020x1020", "图片尺寸宽高必须是 8 的倍数"},
      {"auto", ""},
      {"1000x1000", ""},
      {"axb", "图片尺寸宽高需在 256 到 2048px 之间"},
      {"1x2x3", "自定义图片尺寸请使用宽x高，例如 1024x1024"},
  };
  for (const Case& c : cases) {
    TaskInput task = Task("openai", "moss-image-1", c.size);
    EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)), c.want) << c.size;
  }
}

TEST(ImageTaskTest, ReferencesAndMasks) {
  ImageCapabilityConfig section = GeneralSection();
  section.references.max_images = 2;
  TaskInput task = Task("openai", "plain");
  task.reference_images.resize(3);
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "当前图片模型最多支持 2 张参考图");
  // A maximum of zero means text to image only and has its own message, rather than "at most 0".
  section.references.max_images = 0;
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)),
            "当前图片模型仅支持文生图，不支持图片重绘");

  section.references.max_images = 16;
  section.references.max_image_bytes = 100;
  task.reference_images = {OfBytes(100)};
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "");
  task.reference_images = {OfBytes(101)};
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "参考图片文件超过当前模型大小限制");
  // For the byte limit zero means no limit, unlike the image count above: a reference of 2^40
  // bytes passes.
  section.references.max_image_bytes = 0;
  task.reference_images = {OfBytes(1LL << 40)};
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "");

  // Local compositing works even where the section has no mask support, but needs exactly one
  // reference and one mask. The spaces around the mode show that it is trimmed. Once the mode is
  // erased, the same mask falls under the section's own rule and is refused.
  section.references.mask_supported = false;
  task.mask = MediaRef{};
  task.reference_images.resize(2);
  task.metadata["maskEditMode"] = " local-composite ";
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "局部融合需要一张原图和一张蒙版");
  task.reference_images.resize(1);
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "");
  task.mask.reset();
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "局部融合需要一张原图和一张蒙版");
  task.metadata.erase("maskEditMode");
  task.mask = MediaRef{};
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "当前图片模型不支持蒙版编辑");
}

// Listed sizes match after trimming and case folding, so " 1024x1024 " finds "1024X1024". A blank
// size passes, and so do the qualities "2k" and "Auto", though the list holds neither.
TEST(ImageTaskTest, ListedSizesQualityAndCounts) {
  ImageCapabilityConfig section = GeneralSection();
  section.size.allow_custom = false;
  section.size.values = {"1024X1024", "1:1"};
  section.quality = {true, {"low", "medium", "high"}, "low"};
  section.max_outputs = 15;
  struct Case {
    std::string_view size, quality, count, want;
  } cases[] = {
      {" 1024x1024 ", "", "", ""}, {"512x512", "", "", "图片尺寸不在当前模型支持范围内"},
      {"", "2k", "", ""},          {"", "ultra", "", "图片质量不在当前模型支持范围内"},
      {"", "Auto", "", ""},        {"", "", "16", "当前图片模型单次最多生成 15 张"},
      {"", "", "15", ""},          {"", "", "many", ""},
  };
  for (const Case& c : cases) {
    TaskInput task = Task("openai", "plain", c.size);
    task.config.quality = c.quality;
    task.config.count = c.count;
    EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), c.want)
        << c.size << "|" << c.quality << "|" << c.count;
  }
  // A fixed count overrides the maximum of 15 still set above: 2 is refused although it is below
  // it, and a blank count is not taken to mean 4.
  section.fixed_outputs = 4;
  for (auto [count, want] : {std::pair{"4", ""}, std::pair{"2", "当前图片模型每次固定生成 4 张"},
                             std::pair{"", "当前图片模型每次固定生成 4 张"}}) {
    TaskInput task = Task("openai", "plain");
    task.config.count = count;
    EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), want) << count;
  }
}

// 21:9 is a listed ratio but no preset carries it, so being listed is not enough once the section
// has presets.
TEST(ImageTaskTest, PresetSelectionOnAspectSections) {
  ImageCapabilityConfig section;
  section.size = {
      "aspect_ratio", {"16:9", "21:9"}, "16:9", false, {{"2k", "16:9", "2048x1152", 2048, 1152}}};
  section.quality = {true, {"low", "medium", "high"}, "medium"};
  section.max_outputs = 1;
  TaskInput task = Task("grok-image", "plain", "21:9");
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "当前分辨率不支持所选图片宽高比");
  task.config.size = "16:9";
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "");
}

// Both sizes break their family's rule, 1080 by the multiple of 16 and 2049 by the range, and pass
// only because the task has a version.
TEST(ImageTaskTest, VersionedTasksSkipFamilyAndCustomRules) {
  TaskInput task = Task("openai-image", "gpt-image-2", "1920x1080");
  task.config.image_capabilities_version = "v3";
  ImageCapabilityConfig section = GeneralSection();
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "");
  task.config.model = "moss-image-1";
  task.config.size = "2049x1024";
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "");
  // An empty version is no version.
  task.config.image_capabilities_version = "";
  EXPECT_EQ(TaskMessage(ValidateImageTask(section, task)), "图片尺寸宽高需在 256 到 2048px 之间");
}

TEST(ImageTaskTest, SeedreamSizes) {
  TaskInput task = Task("openai-image", "doubao-seedream-4-5-251128", "1K");
  EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)),
            "Seedream 4.5 没有 1K 档位，请改选 2K、4K，或直接填宽x高像素（例如 2560x1440）");
  task.config.size = "3K";
  // The upper-case mode must still be recognised, as the expected message is the one for splitting
  // layers.
  task.metadata["seedreamMode"] = "LAYERS";
  EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)),
            "Seedream 4.5 的图层拆分不支持 3K，请改选 2K、4K 档位，或选「跟随原图」");
  task.config.size = "2560x1440";
  task.metadata.erase("seedreamMode");
  EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)), "");
}

TEST(ImageTaskTest, HostedModels) {
  TaskInput task = Task("openai-image", "midjourney-v8.2", "16:9");
  task.config.base_url = std::string(providerpreset::kManagedOrigin) + "/v1";
  // The contract fixes four images per request, so the count is set up front to keep it from
  // refusing the cases about prompt, quality and size.
  task.config.count = "4";
  EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)), "");
  task.prompt = "a cat --AR 4:3";
  EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)),
            "提示词中的 --ar/--aspect 与宽高比选项冲突，请统一后提交");
  task.prompt = "a cat";
  // Flags are looked for in the system prompt as well as in the prompt.
  task.config.system_prompt = "--v 7";
  EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)),
            "当前官方 Midjourney 渠道仅支持原生标准档，不支持 HD、质量、速度、版本或重复参数");
  task.config.system_prompt = "";
  task.config.quality = "high";
  EXPECT_EQ(TaskMessage(ValidateImageTask(GeneralSection(), task)),
            "当前图片模型不支持质量选项，请选择自动");
  task.config.quality = "";
  task.config.size = "800x800";
  EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)),
            "当前图片模型宽高须在 1024～1024 之间，总像素不能超过 1048576");
  task.config.size = "16:9";
  task.config.count = "2";
  EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)), "当前图片模型每次固定生成 4 张");
  // The same model on another channel is not checked against the contract.
  task.config.base_url = "https://relay.example/v1";
  // This size, and the count of 2 left from the step before, were both refused on the managed
  // address; with only the address changed they pass.
  task.config.size = "800x800";
  EXPECT_EQ(TaskMessage(ValidateImageTask(std::nullopt, task)), "");
}

}  // namespace
}  // namespace zolvex::modelcatalog
