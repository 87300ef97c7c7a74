/*
 * Pins the default sections for chosen pairs of protocol and model, the Agnes profile and the
 * draft merge. Lists are compared whole, so the order in which the layers append operations,
 * ratios and durations is fixed as well as their content. Several cases also run the validator,
 * which ties the two together: a default that drops out of its list after a change to a layer
 * fails there.
 */
#include "providers/modelcatalog/video_defaults.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"

namespace zolvex::modelcatalog {
namespace {

using Strings = std::vector<std::string>;
using Ints = std::vector<int64_t>;

// Both ends are included; a start above the end gives an empty list.
Ints Range(int64_t from, int64_t to) {
  Ints out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(VideoDefaultsTest, BaseRecord) {
  // xai-video only switches generated audio off, which makes it a good view of the base record.
  // The 31457280 bytes below are 30 * 1048576.
  VideoCapabilityConfig c = DefaultVideoCapabilityConfig("xai-video", "grok");
  EXPECT_EQ(c.operations, (Strings{"text_to_video", "image_to_video"}));
  EXPECT_EQ(c.references.max_images, 9);
  EXPECT_EQ(c.references.max_image_bytes, 31457280);
  EXPECT_EQ(c.references.max_videos, 0);
  EXPECT_EQ(c.duration.min, 1);
  EXPECT_EQ(c.duration.max, 15);
  EXPECT_EQ(c.duration.default_value, 6);
  EXPECT_EQ(c.resolutions.size(), 5u);
  EXPECT_EQ(c.default_resolution, "720p");
  EXPECT_TRUE(ValidateVideoCapabilityConfig(c));
}

TEST(VideoDefaultsTest, ArkSeedance20) {
  VideoCapabilityConfig c =
      DefaultVideoCapabilityConfig("volcengine-ark-video", "doubao-seedance-2-0-260128");
  // The first two come from the base record, the third from the Ark branch.
  EXPECT_EQ(c.operations, (Strings{"text_to_video", "image_to_video", "reference_to_video"}));
  EXPECT_EQ(c.references.max_images, 9);
  EXPECT_EQ(c.references.max_videos, 3);
  EXPECT_EQ(c.references.max_audios, 3);
  // The protocol layer sets no pixel bounds; these two come from the Seedance overlay.
  EXPECT_EQ(c.references.min_video_pixels, 409600);
  EXPECT_EQ(c.references.max_video_pixels, 8295044);
  EXPECT_TRUE(c.generate_audio.supported && c.generate_audio.default_value);
  EXPECT_TRUE(c.watermark.supported);
  EXPECT_TRUE(c.return_last_frame.supported);
  EXPECT_EQ(c.duration.selection, "range");
  // Raised from the base minimum of 1 by the Seedance rules; the default 6 is already high enough
  // and stays.
  EXPECT_EQ(c.duration.min, 4);
  EXPECT_EQ(c.duration.max, 15);
  EXPECT_EQ(c.duration.default_value, 6);

  // Same protocol and generation, but a native Dreamina id, so the range turns into a list of
  // values with -1 in front.
  VideoCapabilityConfig d =
      DefaultVideoCapabilityConfig("volcengine-ark-video", "dreamina-seedance-2-0");
  Ints want{-1};
  for (int64_t s : Range(4, 15)) want.push_back(s);
  EXPECT_EQ(d.duration.selection, "enum");
  EXPECT_EQ(d.duration.values, want);
  EXPECT_EQ(d.duration.default_value, 6);
  // The base ratios don't have "adaptive"; it is appended and so stands last.
  EXPECT_EQ(d.ratios.back(), "adaptive");
  EXPECT_TRUE(ValidateVideoCapabilityConfig(d));
}

TEST(VideoDefaultsTest, ArkSeedance25) {
  VideoCapabilityConfig c =
      DefaultVideoCapabilityConfig("volcengine-ark-video", "doubao-seedance-2-5-pro");
  // Follows the layers: two from the base, reference_to_video from Ark, draft_to_final because
  // 480p is offered, then the 2.5 extras. The last layer appends inpaint and extend again, and the
  // whole-list comparison would show a duplicate.
  EXPECT_EQ(c.operations, (Strings{"text_to_video", "image_to_video", "reference_to_video",
                                   "draft_to_final", "audio_to_video", "inpaint", "extend"}));
  EXPECT_TRUE(c.draft.supported);
  EXPECT_FALSE(c.draft.default_value);
  EXPECT_EQ(c.references.max_images, 30);
  EXPECT_EQ(c.references.max_videos, 10);
  EXPECT_EQ(c.references.max_audios, 10);
  // Up to 30 and not 15, which holds only if the maximum is raised before the values are listed:
  // 28 entries with -1.
  Ints want{-1};
  for (int64_t s : Range(4, 30)) want.push_back(s);
  EXPECT_EQ(c.duration.selection, "enum");
  EXPECT_EQ(c.duration.values, want);
  EXPECT_TRUE(c.task_type_constraints);
  EXPECT_TRUE(ValidateVideoCapabilityConfig(c));
}

TEST(VideoDefaultsTest, ProtocolTable) {
  // The base list of five resolutions is cut to two, and 720p survives as default. Audio, which
  // newapi switches off, is on again through the Seedance rules.
  VideoCapabilityConfig fast = DefaultVideoCapabilityConfig("newapi", "dreamina-seedance-2-0-fast");
  EXPECT_EQ(fast.resolutions, (Strings{"480p", "720p"}));
  EXPECT_EQ(fast.default_resolution, "720p");
  EXPECT_TRUE(fast.generate_audio.supported && fast.generate_audio.default_value);

  // Not a Seedance name: the ending "2.5" alone selects the larger limits of this protocol.
  VideoCapabilityConfig full = DefaultVideoCapabilityConfig("full-video", "vendor-model-2.5");
  EXPECT_EQ(full.references.max_images, 30);
  EXPECT_EQ(full.resolutions, (Strings{"480p", "720p"}));
  EXPECT_EQ(full.default_resolution, "480p");
  EXPECT_EQ(full.duration.min, 4);
  EXPECT_EQ(full.duration.max, 30);
  EXPECT_EQ(full.references.max_video_bytes, 100000000);

  VideoCapabilityConfig mm = DefaultVideoCapabilityConfig("minimax-video", "hailuo");
  EXPECT_EQ(mm.duration.values, Range(4, 15));
  EXPECT_EQ(mm.resolutions, (Strings{"768P", "2K"}));
  EXPECT_TRUE(ValidateVideoCapabilityConfig(mm));

  VideoCapabilityConfig veo = DefaultVideoCapabilityConfig("gemini-veo", "veo-3");
  EXPECT_EQ(veo.duration.values, (Ints{4, 6, 8}));

  // No contract is found for this id, so reference_to_video is appended to the usual operations.
  VideoCapabilityConfig relay =
      DefaultVideoCapabilityConfig("newapi-channel-2", "no-such-hosted-model");
  EXPECT_EQ(relay.operations.back(), "reference_to_video");
  EXPECT_TRUE(relay.watermark.supported);

  // Here a contract applies: its operations replace the list without an added reference_to_video,
  // and its counts override the 9 images, 3 videos and 3 audios set before.
  VideoCapabilityConfig hosted = DefaultVideoCapabilityConfig("newapi-channel-2", "wan3.0-video");
  EXPECT_EQ(hosted.operations, (Strings{"text_to_video", "image_to_video"}));
  EXPECT_EQ(hosted.references.max_images, 1);
  EXPECT_EQ(hosted.references.max_videos, 0);
  EXPECT_EQ(hosted.references.max_audios, 0);

  // The default is 5 in place of the base 6, and 480p is missing because the id isn't a 2.5 model.
  VideoCapabilityConfig vgj = DefaultVideoCapabilityConfig("video-generations-json", "x");
  EXPECT_EQ(vgj.duration.default_value, 5);
  EXPECT_EQ(vgj.resolutions, (Strings{"720p", "1080p"}));
  EXPECT_EQ(vgj.default_resolution, "720p");
}

TEST(VideoDefaultsTest, AgnesProfileWorksOnACopy) {
  VideoCapabilityConfig stored = DefaultVideoCapabilityConfig("other", "m");
  // The section as JSON text serves as a snapshot, so a change to any encoded field shows, not
  // just the few checked by name.
  std::string before = WriteJson(VideoCapabilityConfigToJson(stored));
  // Spaces around both names and capitals in the model id must not prevent the match.
  auto flash = ApplyModelSpecificVideoCapability(stored, " agnes-video ", "Agnes-Video-2.5-Flash ");
  ASSERT_TRUE(flash);
  EXPECT_EQ(flash->references.max_images, 5);
  EXPECT_EQ(flash->references.max_videos, 0);
  // Flash clears only the video limits; audio keeps its 3.
  EXPECT_EQ(flash->references.max_audios, 3);
  EXPECT_EQ(flash->resolutions, (Strings{"720P"}));
  EXPECT_EQ(WriteJson(VideoCapabilityConfigToJson(stored)), before);
  // An Agnes id outside the two known ones passes the section through unchanged.
  auto other = ApplyModelSpecificVideoCapability(stored, "agnes-video", "agnes-video-2.0");
  EXPECT_EQ(WriteJson(VideoCapabilityConfigToJson(*other)), before);
  EXPECT_FALSE(ApplyModelSpecificVideoCapability(std::nullopt, "agnes-video", "agnes-video-2.5"));
}

TEST(VideoDefaultsTest, DraftMerge) {
  VideoCapabilityConfig defaults = DefaultVideoCapabilityConfig("other", "m");
  // A new draft has a blank selection and no operations, so both are taken from the defaults; only
  // the draft switch is its own.
  VideoCapabilityConfig draft;
  draft.draft.supported = true;
  VideoCapabilityConfig once = MergeDraftVideoCapability(defaults, draft);
  EXPECT_EQ(once.duration.selection, "range");
  EXPECT_EQ(once.default_operation, "text_to_video");
  EXPECT_EQ(once.operations, (Strings{"text_to_video", "image_to_video", "draft_to_final"}));
  // Merging the result again must add nothing, as draft_to_final is already listed.
  VideoCapabilityConfig twice = MergeDraftVideoCapability(defaults, once);
  EXPECT_EQ(twice.operations, once.operations);
  EXPECT_EQ(MergeDraftVideoCapability(defaults, std::nullopt).operations, defaults.operations);
}

}  // namespace
}  // namespace zolvex::modelcatalog
