/*
 * Checks the video task rules through their exact user-facing texts, so a changed word, number or
 * order of checks shows up as a failed comparison. Builders make a section, a task or a media
 * reference that passes, a test then spoils one thing, and VideoTaskMessage turns the resulting
 * Status into a string where "" means accepted. Early tests call the free functions with sections
 * edited in place; later ones compile a VideoTaskRules once and compare its answers with
 * ValidateVideoTask. Several tests keep changing one task from step to step, so their statements
 * depend on the order they stand in.
 */
#include "providers/modelcatalog/video_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

#include "base/kernel/app_error.h"
#include "providers/modelcatalog/video_defaults.h"

namespace zolvex::modelcatalog {
namespace {

// Besides fetching the text, this checks the shape of each AppError it meets: status, code and
// reason. The checks are EXPECT, so a wrong shape is recorded and the message is still returned
// for the caller's comparison. An error that carries no AppError comes back with the prefix
// "plain: ", which keeps it from matching an expected message.
std::string VideoTaskMessage(const Status& s) {
  if (s) return "";
  const AppError* e = FindAppError(s.error());
  if (!e) return "plain: " + s.error().Text();
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->code, 400);
  EXPECT_EQ(e->reason, "invalid_argument");
  return e->message;
}

// A plain section offering everything, with no bounds on the files.
VideoCapabilityConfig Open() {
  // The protocol and model are the same two that VideoTask puts into its configuration. Only the
  // image limit is set here; the limit of 3 reference videos that CountsAndAudioOnly expects comes
  // from the defaults.
  VideoCapabilityConfig c = DefaultVideoCapabilityConfig("comfyui", "m");
  c.references.max_images = 9;
  return c;
}

// Size and quality stay unset, so a test about durations or files is not stopped by a ratio or
// resolution. An empty string for the seconds is a real input, used for models without a duration
// and for drafts.
TaskInput VideoTask(std::string seconds = "6") {
  TaskInput t;
  t.mode = "video";
  t.config.interface_type = "comfyui";
  t.config.model = "m";
  t.config.video_seconds = seconds;
  return t;
}

MediaRef Ref(int64_t bytes, int w, int h, int64_t ms) {
  MediaRef m;
  m.url = "https://cdn.example/x";
  m.bytes = bytes;
  m.width = w;
  m.height = h;
  m.duration_ms = ms;
  return m;
}

TEST(VideoTaskTest, ReferenceFileMessages) {
  VideoReferenceConfig r;
  r.max_image_bytes = 30 * 1048576;
  r.min_video_pixels = 409600;
  r.max_video_pixels = 8295044;
  r.min_video_duration = 2;
  r.max_video_duration = 15;
  r.max_video_bytes = 100000000;
  r.min_image_width = 300;
  r.max_image_width = 6000;
  r.min_image_aspect = 0.4;
  r.max_image_aspect = 2.5;
  // One byte over the limit, with no size given: the byte limit is tested before the missing width
  // and height could be reported.
  EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceImage(0, Ref(30 * 1048576 + 1, 0, 0, 0), r)),
            "第 1 张参考图文件过大，当前模型单文件上限为 30MB；请压缩或更换后再提交");
  // 200×400 has an aspect of 0.5, inside 0.4–2.5, so the width alone is at fault.
  EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceImage(0, Ref(0, 200, 400, 0), r)),
            "第 1 张参考图宽度为 200 像素，需要 300–6000 像素；请调整尺寸或更换后再提交");
  EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceImage(0, Ref(0, 3000, 1000, 0), r)),
            "第 1 张参考图宽高比为 3.00，需要 0.4–2.5；请调整尺寸或更换后再提交");
  // 600 × 600 = 360000 pixels, below the floor of 409600. The 5 second duration is within bounds.
  EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceVideo(0, Ref(0, 600, 600, 5000), r)),
            "第 1 个参考视频像素总量为 360000（600×600），需要 409600–8295044 "
            "像素；请调整这份素材的尺寸或更换原文件，修改生成分辨率不会改变参考素材");
  // Position 1 is printed as the second clip. It serves only the wording here, as a single
  // reference is passed without its list.
  EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceVideo(1, Ref(0, 1280, 720, 1500), r)),
            "第 2 段参考视频时长为 1.50 秒，需要改到 2–15 秒；请换一段更长的视频后再提交");
  // The comparison is made in milliseconds, but the message rounds to two decimals, so 15001 ms is
  // refused while being shown as 15.00.
  EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceVideo(0, Ref(0, 1280, 720, 15001), r)),
            "第 1 段参考视频时长为 15.00 秒，需要改到 2–15 秒；请裁剪或换一段更短的视频后再提交");
  // 100000000 is not a whole number of 1048576-byte units, so the limit is printed in bytes
  // instead of MB.
  EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceVideo(0, Ref(100000001, 1280, 720, 5000), r)),
            "第 1 个参考视频文件过大，当前模型单文件上限为 100000000 字节；请压缩或更换后再提交");
  EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceVideo(0, Ref(0, 0, 0, 5000), r)),
            "第 1 个参考视频尺寸无法读取，请重新导入素材后再提交");
  MediaRef asset;
  asset.url = "asset://lib-123";
  EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceVideo(0, asset, r)), "");
}

TEST(VideoTaskTest, OutputDuration) {
  struct Case {
    // The initializers run mode, minimum, maximum, step, a lower floor with the flag that enables
    // it, the listed values and the default. With 0.92 and true, 0.95 is accepted below the
    // minimum of 4, and the floor is printed as 0.9. With step 2 from 4, 5 is refused because it
    // falls between 4 and 6, though the message names only the range. A listed -1 is the automatic
    // choice.
    VideoDurationConfig duration;
    std::string seconds;
    std::string want;
  } cases[] = {
      {{"enum", 0, 0, 0, 0, false, {5, 10}, 5},
       "5.5",
       "输出时长为 5.5 秒，当前模型只支持 5、10 秒；请改成 5、10 秒 后再提交"},
      {{"enum", 0, 0, 0, 0, false, {-1, 4, 5, 6}, 4}, "-1", ""},
      {{"enum", 0, 0, 0, 0, false, {-1, 4, 5, 6}, 4},
       "7",
       "输出时长为 7 秒，当前模型只支持 自动 或 4、5、6 秒；请改成 自动 或 4、5、6 秒 后再提交"},
      {{"range", 4, 15, 1, 0, false, {}, 5},
       "3",
       "输出时长为 3 秒，当前模型只支持 4–15 秒；请改成 4–15 秒 后再提交"},
      {{"range", 4, 15, 1, 0, false, {}, 5}, " 15 ", ""},
      {{"range", 4, 15, 2, 0, false, {}, 6},
       "5",
       "输出时长为 5 秒，当前模型只支持 4–15 秒；请改成 4–15 秒 后再提交"},
      {{"range", 4, 15, 1, 0.92, true, {}, 5}, "0.95", ""},
      {{"range", 4, 15, 1, 0.92, true, {}, 5},
       "0.5",
       "输出时长为 0.5 秒，当前模型只支持 0.9–15 秒；请改成 0.9–15 秒 后再提交"},
      {{"range", 4, 15, 1, 0, false, {}, 5},
       "",
       "输出时长为  秒，当前模型只支持 4–15 秒；请改成 4–15 秒 后再提交"},
      {{"range", 4, 15, 1, 0, false, {}, 5},
       "nan",
       "输出时长为 nan 秒，当前模型只支持 4–15 秒；请改成 4–15 秒 后再提交"},
      {{"enum", 0, 0, 0, 0, false, {}, 5},
       "5",
       "当前模型没有可用的输出时长，请先在模型能力里设置至少 4 秒的时长后再提交"},
  };
  for (const Case& c : cases) {
    // Each case starts from a new section, so one duration rule can't leak into the next.
    VideoCapabilityConfig v = Open();
    v.duration = c.duration;
    EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, VideoTask(c.seconds))), c.want) << c.seconds;
  }
  VideoCapabilityConfig v = Open();
  // With durations unsupported the seconds are not judged, so the empty text that a range refuses
  // is accepted.
  v.duration_supported = false;
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, VideoTask(""))), "");
}

TEST(VideoTaskTest, RatioResolutionAndOperation) {
  VideoCapabilityConfig v = Open();
  v.ratios = {"16:9"};
  TaskInput t = VideoTask();
  // A pixel size is reduced to its ratio before the lookup: 1920×1080 divided by 120 gives 16:9.
  // The multiplication sign is read as well as the letter x used below.
  t.config.size = "1920×1080";
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "");
  v.ratios = {"16:9", "9:16"};
  t.config.size = "1000x1000";
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "画面比例不在当前模型支持范围内");
  // An empty size asks for no particular ratio, which lets the check go on to the resolution.
  t.config.size = "";
  t.config.vquality = "8k";
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "输出分辨率不在当前模型支持范围内");
  // A quality word is accepted in place of a resolution. It also clears the earlier refusal,
  // leaving the operation as the only thing wrong in the next step.
  t.config.vquality = "high";
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "");
  t.metadata["videoEditOperation"] = "extend";
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "当前视频模型不支持该生成模式");
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(std::nullopt, t)), "当前视频模型能力参数无效");
}

TEST(VideoTaskTest, CountsAndAudioOnly) {
  VideoCapabilityConfig v = Open();
  TaskInput t = VideoTask();
  t.reference_audios = {Ref(0, 0, 0, 3000), Ref(0, 0, 0, 3000)};
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)),
            "当前视频模型不支持只用音频生成视频，请同时添加参考图片或参考视频");
  // Offering this operation is what permits audio without an image or video; the same two clips
  // now pass.
  v.operations.push_back("audio_to_video");
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "");
  // The audio clips stay attached, so from here on the task is no longer audio alone and the image
  // count decides.
  t.reference_images.assign(10, Ref(0, 0, 0, 0));
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "当前生成模式最多支持 9 张参考图");
  t.reference_images.clear();
  t.reference_videos.assign(4, Ref(0, 0, 0, 3000));
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "当前生成模式最多支持 3 个参考视频");
}

// Deferral puts off only what needs the file's own data. The 1000-byte image exceeds the limit of
// 10 and still passes, but ten references can be counted without reading them and are refused.
TEST(VideoTaskTest, DeferredMetadataStillCountsButSkipsFiles) {
  VideoCapabilityConfig v = Open();
  v.references.max_image_bytes = 10;
  TaskInput t = VideoTask();
  t.defer_reference_metadata = true;
  t.reference_images = {Ref(1000, 0, 0, 0)};
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "");
  t.reference_images.assign(10, Ref(1000, 0, 0, 0));
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "当前生成模式最多支持 9 张参考图");
}

TEST(VideoTaskTest, TotalsAndAudioDurations) {
  VideoCapabilityConfig v = Open();
  v.references.max_video_total_duration = 15;
  v.references.min_audio_duration = 2;
  TaskInput t = VideoTask();
  // 8000 + 7500 = 15500 ms, shown as 15.50. Neither clip is over 15 seconds by itself, so only the
  // sum can refuse them.
  t.reference_videos = {Ref(0, 0, 0, 8000), Ref(0, 0, 0, 7500)};
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)),
            "参考视频总时长为 15.50 秒，当前模型最多支持 15 秒；请裁剪或减少参考视频后再提交");
  t.reference_videos = {Ref(0, 0, 0, 8000)};
  // The minimum audio duration makes the length necessary, so 0 is reported as unreadable and not
  // as too short.
  t.reference_audios = {Ref(0, 0, 0, 0)};
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)),
            "第 1 段参考音频的时长无法读取，请重新导入素材后再提交");
}

TEST(VideoTaskTest, SeedanceTaskIsHeldToTheDocumentedLimits) {
  // A stored section without any bounds still refuses a small reference
  // video for a Seedance 2 model reached through a relay.
  VideoCapabilityConfig v = Open();
  TaskInput t = VideoTask("5");
  t.config.interface_type = "newapi";
  t.config.model = "seedance-2.0";
  t.reference_videos = {Ref(0, 600, 600, 5000)};
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)),
            "第 1 个参考视频像素总量为 360000（600×600），需要 409600–8295044 "
            "像素；请调整这份素材的尺寸或更换原文件，修改生成分辨率不会改变参考素材");
  // The replacement video has 1280 × 720 = 921600 pixels and passes, leaving the output duration
  // as the reason for refusal.
  t.config.video_seconds = "2";
  t.reference_videos = {Ref(0, 1280, 720, 5000)};
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)),
            "输出时长为 2 秒，当前模型只支持 4–15 秒；请改成 4–15 秒 后再提交");
}

TEST(VideoTaskTest, SeedanceTighteningFollowsEachTasksSectionAndModel) {
  // A section tightened for one model is kept between checks; a task with
  // a changed section or another model is held to its own limits, and the
  // kept one still answers as before.
  VideoCapabilityConfig v = Open();
  TaskInput t = VideoTask("5");
  t.config.interface_type = "newapi";
  t.config.model = "seedance-2.0";
  // Two clips of 8 seconds add up to 16, over the total of 15 for seedance-2.0, and each is 2000
  // bytes, over the limit of 1000 in the second section. That section reports the file size, since
  // single files are checked before the sum.
  t.reference_videos = {Ref(2000, 1280, 720, 8000), Ref(2000, 1280, 720, 8000)};
  const std::string too_long =
      "参考视频总时长为 16.00 秒，当前模型最多支持 15 秒；请裁剪或减少参考视频后再提交";
  VideoCapabilityConfig small = v;
  small.references.max_video_bytes = 1000;
  const std::string too_big =
      "第 1 个参考视频文件过大，当前模型单文件上限为 1000 字节；请压缩或更换后再提交";
  // The second round repeats every question after the other sections and models have been seen, so
  // an answer taken from the wrong kept form would show.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    t.config.model = "seedance-2.0";
    EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), too_long);
    EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(small, t)), too_big);
    t.config.model = "doubao-seedance-2.5-pro";
    EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "");
    EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceMedia(v, t)), "");
    t.config.model = "seedance-2.0";
    EXPECT_EQ(VideoTaskMessage(ValidateVideoReferenceMedia(v, t)), too_long);
  }
  // More models than a thread keeps, then the first again.
  for (const char* model :
       {"a/seedance-2.0", "b/seedance-2.0", "c/seedance-2.0", "d/seedance-2.0", "seedance-2.0"}) {
    // A prefix ending in a slash does not hide the model: all five names get the 15 second total.
    t.config.model = model;
    EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), too_long) << model;
  }
}

// A Seedance 2 task on the Ark protocol that passes every rule of the
// protocol's section: three images, one video and one audio clip.
TaskInput ArkTask() {
  TaskInput t;
  t.mode = "video";
  t.config.interface_type = "volcengine-ark-video";
  t.config.model = "doubao-seedance-2-0-260128";
  t.config.video_seconds = "8";
  t.config.size = "16:9";
  t.config.vquality = "720p";
  // Aspects are 1.78, 0.56 and 1, inside 0.4–2.5, and the video has 921600 pixels. Bytes and
  // durations are also well within bounds, so a case that spoils one value is refused for that
  // value.
  t.reference_images = {Ref(2000000, 1920, 1080, 0), Ref(1500000, 1080, 1920, 0),
                        Ref(900000, 1024, 1024, 0)};
  t.reference_videos = {Ref(30000000, 1280, 720, 6000)};
  t.reference_audios = {Ref(800000, 0, 0, 5000)};
  return t;
}

TEST(VideoTaskTest, CompiledRulesAnswerEachTaskAsItsOwnCheck) {
  // One compiled form checks task after task, refused or not, at and just
  // beyond every bound: each answer is the task's own, word for word.
  const std::optional<VideoCapabilityConfig> section =
      DefaultVideoCapabilityConfig("volcengine-ark-video", "doubao-seedance-2-0-260128");
  // Check requires a task that fits the compiled route. The cases below change only the task's own
  // choices, metadata and references, never the protocol, model or channel.
  const VideoTaskRules rules = VideoTaskRules::Compile(section, ArkTask().config);
  const std::string kAdjust = "；请调整尺寸或更换后再提交";
  struct Case {
    const char* name;
    std::function<void(TaskInput&)> change;
    std::string want;
  };
  // Pairs of cases sit on either side of a bound. 6000 / 2400 is exactly 2.5 and passes, while
  // 6000 / 2399 is about 2.501 and is refused though printed as 2.50. For pixels, 640 × 638 =
  // 408320 passes and 638 × 639 = 407682 is under 407696. The 299×1000 image breaks both width and
  // aspect; the width is reported, so it is tested first.
  const Case cases[] = {
      {"as it is", [](TaskInput&) {}, ""},
      {"narrow image", [](TaskInput& t) { t.reference_images[0] = Ref(1, 299, 1000, 0); },
       "第 1 张参考图宽度为 299 像素，需要 300–6000 像素" + kAdjust},
      {"smallest image", [](TaskInput& t) { t.reference_images[2] = Ref(1, 300, 300, 0); }, ""},
      {"widest image", [](TaskInput& t) { t.reference_images[1] = Ref(1, 6000, 2400, 0); }, ""},
      {"too wide an image", [](TaskInput& t) { t.reference_images[2] = Ref(1, 6000, 2399, 0); },
       "第 3 张参考图宽高比为 2.50，需要 0.4–2.5" + kAdjust},
      {"large image", [](TaskInput& t) { t.reference_images[1].bytes = 30 * 1048576 + 1; },
       "第 2 张参考图文件过大，当前模型单文件上限为 30MB；请压缩或更换后再提交"},
      {"short video", [](TaskInput& t) { t.reference_videos[0].duration_ms = 1999; },
       "第 1 段参考视频时长为 2.00 秒，需要改到 2–15 秒；请换一段更长的视频后再提交"},
      {"shortest video", [](TaskInput& t) { t.reference_videos[0].duration_ms = 2000; }, ""},
      {"long video", [](TaskInput& t) { t.reference_videos[0].duration_ms = 15001; },
       "第 1 段参考视频时长为 15.00 秒，需要改到 2–15 秒；请裁剪或换一段更短的视频后再提交"},
      {"asset of unknown length",
       [](TaskInput& t) {
         // The scheme is what excuses the missing length: the next case leaves the https address
         // in place and is refused.
         t.reference_videos[0].url = "asset://lib-1";
         t.reference_videos[0].duration_ms = 0;
       },
       ""},
      {"file of unknown length", [](TaskInput& t) { t.reference_videos[0].duration_ms = 0; },
       "第 1 段参考视频的时长无法读取，请重新导入素材后再提交"},
      {"too few pixels", [](TaskInput& t) { t.reference_videos[0] = Ref(1, 638, 639, 5000); },
       "第 1 个参考视频像素总量为 407682（638×639），需要 407696–8295044 "
       "像素；请调整这份素材的尺寸或更换原文件，修改生成分辨率不会改变参考素材"},
      {"fewest pixels", [](TaskInput& t) { t.reference_videos[0] = Ref(1, 640, 638, 5000); }, ""},
      {"size unread", [](TaskInput& t) { t.reference_videos[0] = Ref(1, 0, 0, 5000); },
       "第 1 个参考视频尺寸无法读取，请重新导入素材后再提交"},
      {"large video", [](TaskInput& t) { t.reference_videos[0].bytes = 200 * 1048576 + 1; },
       "第 1 个参考视频文件过大，当前模型单文件上限为 200MB；请压缩或更换后再提交"},
      {"videos too long together",
       [](TaskInput& t) {
         t.reference_videos = {Ref(1, 1280, 720, 8000), Ref(1, 1280, 720, 8000)};
       },
       "参考视频总时长为 16.00 秒，当前模型最多支持 15 秒；请裁剪或减少参考视频后再提交"},
      {"short audio", [](TaskInput& t) { t.reference_audios[0].duration_ms = 1999; },
       "第 1 段参考音频时长为 2.00 秒，需要改到 2–15 秒；请换一段更长的音频后再提交"},
      {"large audio", [](TaskInput& t) { t.reference_audios[0].bytes = 15 * 1048576 + 1; },
       "第 1 段参考音频文件过大，当前模型单文件上限为 15MB；请压缩或更换后再提交"},
      {"audio too long together",
       [](TaskInput& t) {
         t.reference_audios = {Ref(1, 0, 0, 8000), Ref(1, 0, 0, 8000)};
       },
       "参考音频总时长为 16.00 秒，当前模型最多支持 15 秒；请裁剪或减少参考音频后再提交"},
      {"too many images",
       [](TaskInput& t) { t.reference_images.assign(10, Ref(1, 1024, 1024, 0)); },
       "当前生成模式最多支持 9 张参考图"},
      {"too many videos",
       [](TaskInput& t) { t.reference_videos.assign(4, Ref(1, 1280, 720, 3000)); },
       "当前生成模式最多支持 3 个参考视频"},
      {"audio alone",
       [](TaskInput& t) {
         t.reference_images.clear();
         t.reference_videos.clear();
       },
       "当前视频模型不支持只用音频生成视频，请同时添加参考图片或参考视频"},
      {"files not yet read",
       [](TaskInput& t) {
         t.defer_reference_metadata = true;
         // The same image is refused in the "narrow image" case; only the deferral lets it through
         // here.
         t.reference_images[0] = Ref(1, 299, 1000, 0);
       },
       ""},
      {"too short an output", [](TaskInput& t) { t.config.video_seconds = "3"; },
       "输出时长为 3 秒，当前模型只支持 4–15 秒；请改成 4–15 秒 后再提交"},
      {"longest output, padded", [](TaskInput& t) { t.config.video_seconds = " 15 "; }, ""},
      {"whole seconds as a decimal", [](TaskInput& t) { t.config.video_seconds = "8.0"; }, ""},
      {"half a second", [](TaskInput& t) { t.config.video_seconds = "8.5"; },
       "输出时长为 8.5 秒，当前模型只支持 4–15 秒；请改成 4–15 秒 后再提交"},
      {"no duration", [](TaskInput& t) { t.config.video_seconds = "eight"; },
       "输出时长为 eight 秒，当前模型只支持 4–15 秒；请改成 4–15 秒 后再提交"},
      {"ratio padded", [](TaskInput& t) { t.config.size = " 21:9 "; }, ""},
      {"ratio as a size", [](TaskInput& t) { t.config.size = "1920×1080"; }, ""},
      {"ratio not offered", [](TaskInput& t) { t.config.size = "2:1"; },
       "画面比例不在当前模型支持范围内"},
      {"full-width colon", [](TaskInput& t) { t.config.size = "16：9"; },
       "画面比例不在当前模型支持范围内"},
      {"resolution in capitals", [](TaskInput& t) { t.config.vquality = "720P"; }, ""},
      {"resolution without p", [](TaskInput& t) { t.config.vquality = "1080"; }, ""},
      {"resolution by quality", [](TaskInput& t) { t.config.vquality = "low"; }, ""},
      {"automatic resolution", [](TaskInput& t) { t.config.vquality = "auto"; }, ""},
      {"resolution not offered", [](TaskInput& t) { t.config.vquality = "2k"; },
       "输出分辨率不在当前模型支持范围内"},
      {"operation not offered", [](TaskInput& t) { t.metadata["videoEditOperation"] = "inpaint"; },
       "当前视频模型不支持该生成模式"},
      {"draft with references", [](TaskInput& t) { t.metadata["videoDraftTaskId"] = "d-1"; },
       "样片转高清成片直接复用原样片设定，不能再附加参考图片、视频或音频"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new task per case keeps the changes apart, while the compiled rules are shared by all of
    // them. Asking both ways ties the compiled check and the free function to the same text.
    TaskInput t = ArkTask();
    c.change(t);
    EXPECT_EQ(VideoTaskMessage(rules.Check(t)), c.want);
    EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(section, t)), c.want);
  }
}

TEST(VideoTaskTest, CompiledRulesFitOnlyTheirRoute) {
  const std::optional<VideoCapabilityConfig> section =
      DefaultVideoCapabilityConfig("volcengine-ark-video", "doubao-seedance-2-0-260128");
  const TaskConfig route = ArkTask().config;
  const VideoTaskRules rules = VideoTaskRules::Compile(section, route);
  TaskConfig same = route;
  // Seconds and quality are the task's own choices, so differing from the compiled configuration
  // in them does not matter.
  same.video_seconds = "5";
  same.vquality = "1080p";
  EXPECT_TRUE(rules.Fits(same));
  const std::function<void(TaskConfig&)> changes[] = {
      [](TaskConfig& c) { c.interface_type = "newapi"; },
      [](TaskConfig& c) { c.model = "doubao-seedance-2-0-fast"; },
      [](TaskConfig& c) { c.base_url = "https://relay.example/v1"; },
      [](TaskConfig& c) { c.channel_id = "zolvex"; },
      [](TaskConfig& c) { c.video_capabilities_version = "3"; },
  };
  // Each change is made to its own copy of the route, so every one of the five fields must break
  // the fit alone.
  for (size_t i = 0; i < std::size(changes); ++i) {
    TaskConfig other = route;
    changes[i](other);
    EXPECT_FALSE(rules.Fits(other)) << i;
  }
}

TEST(VideoTaskTest, DraftToFinal) {
  VideoCapabilityConfig v = Open();
  v.draft.supported = true;
  v.resolutions = {"720p", "1080p"};
  // The draft supplies the settings, so the empty duration is accepted once the draft id is
  // present.
  TaskInput t = VideoTask("");
  t.metadata["videoDraftTaskId"] = "draft-1";
  t.config.vquality = "720P";
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "");
  t.config.vquality = "480p";
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "样片转高清成片仅支持 720p 或 1080p 分辨率");
  // The quality is still 480p, yet the references are reported: they are checked before the
  // resolution.
  t.reference_images = {Ref(0, 0, 0, 0)};
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)),
            "样片转高清成片直接复用原样片设定，不能再附加参考图片、视频或音频");
  v.draft.supported = false;
  // References and quality are made acceptable again, so the refusal can come only from the draft
  // switch.
  t.reference_images.clear();
  t.config.vquality = "720p";
  EXPECT_EQ(VideoTaskMessage(ValidateVideoTask(v, t)), "当前视频模型不支持样片转高清成片");
}

TEST(VideoTaskTest, FixedResolution) {
  VideoCapabilityConfig v = Open();
  // The spaces around the value are trimmed and its capital P is kept, giving "768P".
  v.resolutions = {" 768P "};
  TaskInput t = VideoTask();
  ApplyFixedVideoResolution(&t, &v);
  EXPECT_EQ(t.config.vquality, "768P");
  // A sole "auto" names no fixed resolution, so the task keeps whatever it had.
  v.resolutions = {"auto"};
  t.config.vquality = "x";
  ApplyFixedVideoResolution(&t, &v);
  EXPECT_EQ(t.config.vquality, "x");
}

TEST(VideoTaskTest, NumberTexts) {
  EXPECT_EQ(FormatMediaByteLimit(200 * 1048576), "200MB");
  EXPECT_EQ(FormatMediaByteLimit(100000000), "100000000 字节");
  EXPECT_EQ(FormatDurationBound(15), "15");
  EXPECT_EQ(FormatDurationBound(0.92), "0.9");
  // 0.0005 seconds is half a millisecond and rounds up to 1, where truncation would give 0.
  EXPECT_EQ(DurationLimitMs(0.0005), 1);
  EXPECT_EQ(DurationLimitMs(2.0), 2000);
}

}  // namespace
}  // namespace zolvex::modelcatalog
