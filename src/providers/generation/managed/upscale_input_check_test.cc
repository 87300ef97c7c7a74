/*
 * Starts from one valid image input, breaks a single thing in each case and compares the refusal's
 * reason, so a failure points to one rule. The untouched input and its video form must pass first;
 * otherwise the refusals would prove nothing.
 */
#include "providers/generation/managed/upscale_input_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "providers/failure/errors.h"

namespace zolvex::generation {
namespace {

// Valid as returned; a case that breaks one field relies on all the others being acceptable.
Input ImageUpscale() {
  Input in;
  in.mode = "image";
  in.config.model = "topaz-standard-v2";
  in.upscale = UpscaleOptions{.factor = 2, .output_format = "png", .max_video_bytes = 0};
  Media source;
  source.storage_key = "resource:r_photo-1";
  in.reference_images.push_back(source);
  return in;
}

TEST(UpscaleInputCheckTest, RefusesEachBadShapeWithItsReason) {
  EXPECT_TRUE(ValidateUpscaleInput(ImageUpscale()));
  Input video = ImageUpscale();
  video.mode = "video";
  video.upscale->output_format.clear();
  // Moves the single source to the video list and leaves the image list empty, as the mode now
  // requires.
  std::swap(video.reference_images, video.reference_videos);
  EXPECT_TRUE(ValidateUpscaleInput(video));

  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    const char* reason;
  };
  // The limits are tried just outside: factors 0 and 5 around 1 to 4, and an id of 129 characters
  // against 128. An empty Media still counts as a mask or a second source, since presence alone
  // decides.
  const Case cases[] = {
      {"audio mode", [](Input& in) { in.mode = "audio"; }, "超分模型、素材类型或参数无效"},
      {"no model", [](Input& in) { in.config.model.clear(); }, "超分模型、素材类型或参数无效"},
      {"no options", [](Input& in) { in.upscale.reset(); }, "超分模型、素材类型或参数无效"},
      {"factor 5", [](Input& in) { in.upscale->factor = 5; }, "放大倍数须为 1 至 4 的整数"},
      {"factor 0", [](Input& in) { in.upscale->factor = 0; }, "放大倍数须为 1 至 4 的整数"},
      {"two images", [](Input& in) { in.reference_images.push_back(in.reference_images[0]); },
       "每个超分任务需要一个同类型素材"},
      {"a mask", [](Input& in) { in.mask = Media{}; }, "每个超分任务需要一个同类型素材"},
      {"a video beside", [](Input& in) { in.reference_videos.push_back(Media{}); },
       "每个超分任务需要一个同类型素材"},
      {"a link", [](Input& in) { in.reference_images[0].url = "https://example.com/a.png"; },
       "超分只能使用当前素材库中的图片或视频"},
      {"padded key", [](Input& in) { in.reference_images[0].storage_key = " resource:r1"; },
       "超分只能使用当前素材库中的图片或视频"},
      {"long key",
       [](Input& in) { in.reference_images[0].storage_key = "resource:" + std::string(129, 'a'); },
       "超分只能使用当前素材库中的图片或视频"},
      {"webp out", [](Input& in) { in.upscale->output_format = "webp"; },
       "图片输出格式须为 PNG 或 JPEG"},
      {"JPEG out", [](Input& in) { in.upscale->output_format = "JPEG"; },
       "图片输出格式须为 PNG 或 JPEG"},
  };
  for (const Case& c : cases) {
    // A new input for each case, so no change carries over to the next.
    Input in = ImageUpscale();
    c.change(in);
    Status st = ValidateUpscaleInput(in);
    ASSERT_FALSE(st) << c.name;
    // Null when the error is of another type, so this also checks the kind of refusal.
    const auto* refusal = st.error().As<failure::PreparationUserError>();
    ASSERT_NE(refusal, nullptr) << c.name << ": " << st.error().Text();
    EXPECT_EQ(refusal->reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace zolvex::generation
