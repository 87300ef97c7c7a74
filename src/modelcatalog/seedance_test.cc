/*
 * Pins down how Seedance models are recognised and how their limits are tightened. The tests go
 * from name, asset and host matching to the duration, pixel and reference limits, and check when a
 * server's versioned capability is left alone. Most expectations are exact numbers or near-miss
 * names, so a loosened match or a changed bound shows up here.
 */
#include "modelcatalog/seedance.h"

#include <gtest/gtest.h>

#include "kernel/json.h"
#include "kernel/text.h"
#include "modelcatalog/video_defaults.h"
#include "providerpreset/managed_service.h"

namespace zolvex::modelcatalog {
namespace {

// The defaults name a protocol and model inside the Seedance 2 family, so a test overrides only
// what it wants to vary.
TaskConfig SeedanceTask(std::string protocol = "newapi", std::string model = "seedance-2.0") {
  TaskConfig c;
  c.interface_type = protocol;
  c.model = model;
  return c;
}

// Near misses matter most here. The family check trims the protocol, but the native and Volcengine
// checks do not, so a stray space fails them. A version must end or be followed by a separator:
// "2.5-pro" matches and "2.50" does not. A vendor path before "/" is ignored, while "x-" inside
// the last segment breaks the match.
TEST(SeedanceTest, FamilyRecognition) {
  EXPECT_TRUE(IsSeedance2Family("newapi", "Seedance-2.0-pro"));
  EXPECT_FALSE(IsSeedance2Family("newapi", "seedance-1.5"));
  EXPECT_FALSE(IsSeedance2Family("comfyui", "seedance-2.0"));
  EXPECT_TRUE(IsSeedance2Family("  volcengine-ark-video ", "x/seedance-2-0"));

  EXPECT_TRUE(isNativeDreaminaSeedance("volcengine-ark-video", "dreamina-seedance-2-0-260128"));
  EXPECT_FALSE(isNativeDreaminaSeedance("newapi", "dreamina-seedance-2-0-260128"));
  EXPECT_FALSE(isNativeDreaminaSeedance(" volcengine-ark-video", "dreamina-seedance-2-0"));
  EXPECT_TRUE(
      isNativeDreaminaSeedance("volcengine-ark-agent-plan-video", "v/dreamina-seedance-2.5"));
  EXPECT_FALSE(isNativeDreaminaSeedance("volcengine-ark-video", "dreamina-seedance-2-1"));

  EXPECT_TRUE(IsSeedance25Model("dreamina-seedance-2-5"));
  EXPECT_TRUE(IsSeedance25Model("doubao-seedance-2.5-pro"));
  EXPECT_TRUE(IsSeedance25Model("vendor/Dreamina-Seedance-2.5"));
  EXPECT_FALSE(IsSeedance25Model("seedance-2.0"));
  EXPECT_FALSE(IsSeedance25Model("seedance-2.50"));
  EXPECT_FALSE(IsSeedance25Model("x-seedance-2.5"));

  EXPECT_TRUE(isSeedance2FastOrMiniModel("doubao-seedance-2-0-fast-260128"));
  EXPECT_TRUE(isSeedance2FastOrMiniModel("seedance-2.0-mini"));
  // The variant has to be a whole word, so "fastest" does not count as "fast".
  EXPECT_FALSE(isSeedance2FastOrMiniModel("seedance-2.0-fastest"));

  EXPECT_TRUE(IsVolcengineArkVideoProtocol("volcengine-ark-video"));
  EXPECT_FALSE(IsVolcengineArkVideoProtocol("Volcengine-ark-video"));
  EXPECT_FALSE(IsVolcengineArkVideoProtocol("volcengine-ark-video "));
}

// Each step undoes the one before, so a single condition fails at a time: a storage key, a known
// duration, then a slash in the asset id. Spaces around the address are accepted, and an empty id
// is not.
TEST(SeedanceTest, OpaqueAssets) {
  MediaRef ref;
  ref.url = " asset://Ab_9-x ";
  EXPECT_TRUE(referenceDurationIsOpaqueAsset(ref));
  ref.storage_key = "resource:abc";
  EXPECT_FALSE(referenceDurationIsOpaqueAsset(ref));
  ref.storage_key.clear();
  ref.duration_ms = 3000;
  EXPECT_FALSE(referenceDurationIsOpaqueAsset(ref));
  ref.duration_ms = 0;
  ref.url = "asset://ab/cd";
  EXPECT_FALSE(referenceDurationIsOpaqueAsset(ref));
  EXPECT_FALSE(isOpaqueVideoAssetURL("asset://"));
}

// Only the host part decides. User name, port, path, letter case and outer spaces do not matter,
// and the host's name inside another site's path does not count.
TEST(SeedanceTest, ManagedHost) {
  std::string host = providerpreset::kManagedHost;
  EXPECT_TRUE(seedanceMaterialLibraryHost("http://user@" + host + ":8443/v1/"));
  EXPECT_TRUE(seedanceMaterialLibraryHost(" https://" + ToUpperAscii(host) + "/api#"));
  EXPECT_FALSE(seedanceMaterialLibraryHost("https://other.example/" + host));
  EXPECT_FALSE(seedanceMaterialLibraryHost("not a url"));
}

TEST(SeedanceTest, OutputDurationTightening) {
  // Positive lengths below 4 are dropped and -1 is kept. A default that was dropped moves to a
  // remaining value, preferring a positive one: {-1, 2, 3, 5} with default 3 gives {-1, 5} and 5,
  // while {-1, 2} leaves only -1 to choose. When nothing remains, as for {2, 3}, the old default
  // stays.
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
    std::optional<VideoCapabilityConfig> t = tightenedVideoCapability(v, SeedanceTask());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->duration.values, c.want);
    EXPECT_EQ(t->duration.default_value, c.want_def);
    EXPECT_EQ(WriteJson(VideoCapabilityConfigToJson(v)),
              WriteJson(VideoCapabilityConfigToJson(before)));  // the caller's copy is unchanged
  }
  // A range is raised rather than filtered: minimum 1 and default 2 both become 4, and the maximum
  // of 15 is untouched.
  VideoDurationConfig range{"range", 1, 15, 1, 0, false, {}, 2};
  tightenSeedanceOutputDuration(range);
  EXPECT_EQ(range.min, 4);
  EXPECT_EQ(range.default_value, 4);
  EXPECT_EQ(range.max, 15);
  // For a continuous range the fractional minimum has to rise to 4 as well.
  VideoDurationConfig cont{"range", 1, 15, 0, 0.92, true, {}, 5};
  tightenSeedanceOutputDuration(cont);
  EXPECT_EQ(cont.fractional_min, 4);

  // A protocol outside the family gets its section back with the minimum still 1.
  VideoCapabilityConfig other;
  other.duration = {"range", 1, 15, 1, 0, false, {}, 2};
  EXPECT_EQ(tightenedVideoCapability(other, SeedanceTask("comfyui"))->duration.min, 1);
}

TEST(SeedanceTest, PixelBoundsAndFloor) {
  VideoCapabilityConfig v = defaultVideoCapabilityConfig("other", "m");
  // A 2.5 model on a direct Volcengine route gets the documented bounds first; the pixel floor is
  // relaxed only by the separate call below.
  TaskConfig task = SeedanceTask("volcengine-ark-video", "doubao-seedance-2-5-pro");
  std::optional<VideoCapabilityConfig> t = tightenedVideoCapability(v, task);
  EXPECT_EQ(t->references.min_video_pixels, 409600);
  EXPECT_EQ(t->references.max_video_pixels, 8295044);
  EXPECT_TRUE(t->task_type_constraints);
  EXPECT_EQ(t->references.min_audio_duration, 2);
  VideoReferenceConfig r = t->references;
  applySeedanceDocumentedVideoPixelFloor(r, task);
  EXPECT_EQ(r.min_video_pixels, 407696);

  // The same references behind a relay keep the floor of 409600. Naming the managed service as the
  // channel lowers it to 407696, and the padded, capitalised id shows that spaces and letter case
  // are ignored.
  VideoReferenceConfig relay = t->references;
  TaskConfig newapi = SeedanceTask("newapi", "doubao-seedance-2-5-pro");
  applySeedanceDocumentedVideoPixelFloor(relay, newapi);
  EXPECT_EQ(relay.min_video_pixels, 409600);
  newapi.channel_id = " Zolvex ";
  applySeedanceDocumentedVideoPixelFloor(relay, newapi);
  EXPECT_EQ(relay.min_video_pixels, 407696);
}

TEST(SeedanceTest, ServerCapabilityIsTakenAsItStands) {
  VideoCapabilityConfig v;
  v.duration = {"enum", 0, 0, 0, 0, false, {2, 3}, 2};
  TaskConfig task = SeedanceTask();
  // A padded version still counts, so the lengths 2 and 3 survive. The blank version further down
  // counts as none, and the same section then loses both.
  task.video_capabilities_version = "  v3 ";
  EXPECT_EQ(tightenedVideoCapability(v, task)->duration.values, (std::vector<int64_t>{2, 3}));
  VideoReferenceConfig r = overlayOfficialSeedance2References(false, {});
  applySeedanceDocumentedVideoPixelFloor(r, task);
  EXPECT_EQ(r.min_video_pixels, 409600);
  task.video_capabilities_version = "   ";
  EXPECT_TRUE(tightenedVideoCapability(v, task)->duration.values.empty());
}

// A byte limit already set is kept, even one as small as 5, and so is the prompt limit. With none
// set, the image limit becomes 31457280 bytes, which is 30 * 1024 * 1024.
TEST(SeedanceTest, OfficialReferencesKeepASetImageByteLimit) {
  VideoReferenceConfig in;
  in.max_image_bytes = 5;
  in.prompt_max_chars = 77;
  VideoReferenceConfig r = overlayOfficialSeedance2References(true, in);
  EXPECT_EQ(r.max_image_bytes, 5);
  EXPECT_EQ(r.prompt_max_chars, 77);
  EXPECT_EQ(r.max_images, 30);
  EXPECT_EQ(r.max_audios, 10);
  EXPECT_EQ(overlayOfficialSeedance2References(false, {}).max_image_bytes, 31457280);
}

}  // namespace
}  // namespace zolvex::modelcatalog
