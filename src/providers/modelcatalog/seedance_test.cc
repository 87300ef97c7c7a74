#include "providers/modelcatalog/seedance.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/video_defaults.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::modelcatalog {
namespace {

TaskConfig SeedanceTask(std::string protocol = "newapi", std::string model = "seedance-2.0") {
  TaskConfig c;
  c.interface_type = protocol;
  c.model = model;
  return c;
}

TEST(SeedanceTest, FamilyRecognition) {
  EXPECT_TRUE(IsSeedance2Family("newapi", "Seedance-2.0-pro"));
  EXPECT_FALSE(IsSeedance2Family("newapi", "seedance-1.5"));
  EXPECT_FALSE(IsSeedance2Family("comfyui", "seedance-2.0"));
  EXPECT_TRUE(IsSeedance2Family("  volcengine-ark-video ", "x/seedance-2-0"));

  EXPECT_TRUE(IsNativeDreaminaSeedance("volcengine-ark-video", "dreamina-seedance-2-0-260128"));
  EXPECT_FALSE(IsNativeDreaminaSeedance("newapi", "dreamina-seedance-2-0-260128"));
  EXPECT_FALSE(IsNativeDreaminaSeedance(" volcengine-ark-video", "dreamina-seedance-2-0"));
  EXPECT_TRUE(
      IsNativeDreaminaSeedance("volcengine-ark-agent-plan-video", "v/dreamina-seedance-2.5"));
  EXPECT_FALSE(IsNativeDreaminaSeedance("volcengine-ark-video", "dreamina-seedance-2-1"));

  EXPECT_TRUE(IsSeedance25Model("dreamina-seedance-2-5"));
  EXPECT_TRUE(IsSeedance25Model("doubao-seedance-2.5-pro"));
  EXPECT_TRUE(IsSeedance25Model("vendor/Dreamina-Seedance-2.5"));
  EXPECT_FALSE(IsSeedance25Model("seedance-2.0"));
  EXPECT_FALSE(IsSeedance25Model("seedance-2.50"));
  EXPECT_FALSE(IsSeedance25Model("x-seedance-2.5"));

  EXPECT_TRUE(IsSeedance2FastOrMiniModel("doubao-seedance-2-0-fast-260128"));
  EXPECT_TRUE(IsSeedance2FastOrMiniModel("seedance-2.0-mini"));
  EXPECT_FALSE(IsSeedance2FastOrMiniModel("seedance-2.0-fastest"));

  EXPECT_TRUE(IsVolcengineArkVideoProtocol("volcengine-ark-video"));
  EXPECT_FALSE(IsVolcengineArkVideoProtocol("Volcengine-ark-video"));
  EXPECT_FALSE(IsVolcengineArkVideoProtocol("volcengine-ark-video "));
}

TEST(SeedanceTest, OpaqueAssets) {
  MediaRef ref;
  ref.url = " asset://Ab_9-x ";
  EXPECT_TRUE(ReferenceDurationIsOpaqueAsset(ref));
  ref.storage_key = "resource:abc";
  EXPECT_FALSE(ReferenceDurationIsOpaqueAsset(ref));
  ref.storage_key.clear();
  ref.duration_ms = 3000;
  EXPECT_FALSE(ReferenceDurationIsOpaqueAsset(ref));
  ref.duration_ms = 0;
  ref.url = "asset://ab/cd";
  EXPECT_FALSE(ReferenceDurationIsOpaqueAsset(ref));
  EXPECT_FALSE(IsOpaqueVideoAssetURL("asset://"));
}

TEST(SeedanceTest, ManagedHost) {
  std::string host = providerpreset::kManagedHost;
  EXPECT_TRUE(SeedanceMaterialLibraryHost("http://user@" + host + ":8443/v1/"));
  EXPECT_TRUE(SeedanceMaterialLibraryHost(" https://" + ToUpperAscii(host) + "/api#"));
  EXPECT_FALSE(SeedanceMaterialLibraryHost("https://other.example/" + host));
  EXPECT_FALSE(SeedanceMaterialLibraryHost("not a url"));
}

TEST(SeedanceTest, OutputDurationTightening) {
  struct Case {
    std::vector<int64_t> values;
    int64_t def;
    std::vector<int64_t> want;
    int64_t want_def;
  } cases[] = {
      {{-1, 2, 3, 5}, 3, {-1, 5}, 5},
      {{-1, 2}, 2, {-1}, -1},
      {{2, 3}, 2, {}, 2},
      {{4, 10}, 10, {4, 10}, 10},
  };
  for (const Case& c : cases) {
    VideoCapabilityConfig v;
    v.duration = {"enum", 0, 0, 0, 0, false, c.values, c.def};
    const VideoCapabilityConfig before = v;
    std::optional<VideoCapabilityConfig> t = TightenedVideoCapability(v, SeedanceTask());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->duration.values, c.want);
    EXPECT_EQ(t->duration.default_value, c.want_def);
    EXPECT_EQ(WriteJson(VideoCapabilityConfigToJson(v)),
              WriteJson(VideoCapabilityConfigToJson(before)));  // the caller's copy is unchanged
  }
  VideoDurationConfig range{"range", 1, 15, 1, 0, false, {}, 2};
  TightenSeedanceOutputDuration(range);
  EXPECT_EQ(range.min, 4);
  EXPECT_EQ(range.default_value, 4);
  EXPECT_EQ(range.max, 15);
  VideoDurationConfig cont{"range", 1, 15, 0, 0.92, true, {}, 5};
  TightenSeedanceOutputDuration(cont);
  EXPECT_EQ(cont.fractional_min, 4);

  VideoCapabilityConfig other;
  other.duration = {"range", 1, 15, 1, 0, false, {}, 2};
  EXPECT_EQ(TightenedVideoCapability(other, SeedanceTask("comfyui"))->duration.min, 1);
}

TEST(SeedanceTest, PixelBoundsAndFloor) {
  VideoCapabilityConfig v = DefaultVideoCapabilityConfig("other", "m");
  TaskConfig task = SeedanceTask("volcengine-ark-video", "doubao-seedance-2-5-pro");
  std::optional<VideoCapabilityConfig> t = TightenedVideoCapability(v, task);
  EXPECT_EQ(t->references.min_video_pixels, 409600);
  EXPECT_EQ(t->references.max_video_pixels, 8295044);
  EXPECT_TRUE(t->task_type_constraints);
  EXPECT_EQ(t->references.min_audio_duration, 2);
  VideoReferenceConfig r = t->references;
  ApplySeedanceDocumentedVideoPixelFloor(r, task);
  EXPECT_EQ(r.min_video_pixels, 407696);

  VideoReferenceConfig relay = t->references;
  TaskConfig newapi = SeedanceTask("newapi", "doubao-seedance-2-5-pro");
  ApplySeedanceDocumentedVideoPixelFloor(relay, newapi);
  EXPECT_EQ(relay.min_video_pixels, 409600);
  newapi.channel_id = " Zolvex ";
  ApplySeedanceDocumentedVideoPixelFloor(relay, newapi);
  EXPECT_EQ(relay.min_video_pixels, 407696);
}

TEST(SeedanceTest, ServerCapabilityIsTakenAsItStands) {
  VideoCapabilityConfig v;
  v.duration = {"enum", 0, 0, 0, 0, false, {2, 3}, 2};
  TaskConfig task = SeedanceTask();
  task.video_capabilities_version = "  v3 ";
  EXPECT_EQ(TightenedVideoCapability(v, task)->duration.values, (std::vector<int64_t>{2, 3}));
  VideoReferenceConfig r = OverlayOfficialSeedance2References(false, {});
  ApplySeedanceDocumentedVideoPixelFloor(r, task);
  EXPECT_EQ(r.min_video_pixels, 409600);
  task.video_capabilities_version = "   ";
  EXPECT_TRUE(TightenedVideoCapability(v, task)->duration.values.empty());
}

TEST(SeedanceTest, OfficialReferencesKeepASetImageByteLimit) {
  VideoReferenceConfig in;
  in.max_image_bytes = 5;
  in.prompt_max_chars = 77;
  VideoReferenceConfig r = OverlayOfficialSeedance2References(true, in);
  EXPECT_EQ(r.max_image_bytes, 5);
  EXPECT_EQ(r.prompt_max_chars, 77);
  EXPECT_EQ(r.max_images, 30);
  EXPECT_EQ(r.max_audios, 10);
  EXPECT_EQ(OverlayOfficialSeedance2References(false, {}).max_image_bytes, 31457280);
}

}  // namespace
}  // namespace zolvex::modelcatalog
