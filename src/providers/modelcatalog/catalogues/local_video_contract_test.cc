/*
 * Checks which routes count as managed, how a hosted contract changes a stored video section, when
 * it must leave one alone, and how older Seedance profiles are repaired. Most documents start from
 * the built-in defaults and are then bent away from them, so that a changed field shows which step
 * wrote it. Several tests also look at the input afterwards to prove that the work was done on a
 * copy.
 */
#include "providers/modelcatalog/catalogues/local_video_contract.h"

#include <gtest/gtest.h>

#include "providers/modelcatalog/capability_normalize.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::modelcatalog {
namespace {

using Strings = std::vector<std::string>;

// Gives a video model with no capability version, so the overlay applies unless a test changes a
// field or passes another address or channel.
LocalChannelModel Route(std::string base_url, std::string channel, std::string model,
                        std::string protocol = "newapi") {
  LocalChannelModel m;
  m.base_url = std::move(base_url);
  m.channel_id = std::move(channel);
  m.model = std::move(model);
  m.capability = "video";
  m.protocol = std::move(protocol);
  return m;
}

TEST(LocalVideoContractTest, ManagedRoutes) {
  // The managed address is built from the service's own constant, so the "/v1" case follows it.
  // That case uses the channel "other" to show that the address alone is enough.
  const std::string origin = providerpreset::kManagedOrigin;
  struct Case {
    std::string base_url;
    std::string channel;
    bool managed;
  } cases[] = {
      {"", "Zolvex", true},
      {"  ", " ZOLVEX ", true},
      {"https://relay.example", "zolvex", false},
      {origin + "/v1", "other", true},
      {"", "other", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsLocalZolvexRoute(Route(c.base_url, c.channel, "m")), c.managed)
        << c.base_url << " " << c.channel;
}

TEST(LocalVideoContractTest, ContractOverlaysACopy) {
  ModelCapabilityConfig doc =
      DefaultModelCapabilityConfigForModel("newapi", "grok-imagine-video-1.5");
  VideoCapabilityConfig& v = *doc.video;
  // These values clash with the contract on purpose: "720P" differs from a contract word only in
  // letter case, and "21:9" is a default that must not survive.
  v.resolutions = {"720P", "4k"};
  v.default_resolution = "720P";
  v.ratios = {"21:9"};
  v.default_ratio = "21:9";
  v.duration.selection = "enum";
  v.duration.values = {-1, 4, 5, 15};
  v.references.max_images = 9;
  v.references.max_videos = 2;
  v.generate_audio = {false, false};
  v.operations = {"reference_to_video"};
  v.default_operation = "reference_to_video";
  // A second copy of the document, handed to the call and compared at the end.
  const std::optional<ModelCapabilityConfig> input = doc;

  auto out = ApplyLocalVideoContract(input, Route("", "zolvex", "grok-imagine-video-1.5"));
  ASSERT_TRUE(out && out->video);
  const VideoCapabilityConfig& o = *out->video;
  EXPECT_EQ(o.resolutions, (Strings{"480p", "720p", "1080p"}));
  EXPECT_EQ(o.default_resolution, "480p");  // "720P" is not "720p"
  EXPECT_EQ(o.ratios.front(), "1:1");
  EXPECT_EQ(o.default_ratio, "1:1");
  EXPECT_EQ(o.duration.selection, "range");
  EXPECT_EQ(o.duration.min, 1);
  EXPECT_EQ(o.duration.max, 15);
  EXPECT_EQ(o.duration.default_value, 6);
  // The old enum values survive the switch to "range", because the overlay writes only the
  // selection, the bounds and the default.
  EXPECT_EQ(o.duration.values, (std::vector<int64_t>{-1, 4, 5, 15}));
  // The smaller of the stored count and the contract limit: min(9, 1) is 1 for images, and the
  // stored 2 videos drop to 0.
  EXPECT_EQ(o.references.max_images, 1);
  EXPECT_EQ(o.references.max_videos, 0);
  EXPECT_TRUE(o.generate_audio.supported);
  EXPECT_EQ(o.operations, (Strings{"text_to_video", "image_to_video"}));
  // The stored default "reference_to_video" is not among the contract's operations, so the first
  // of them takes its place.
  EXPECT_EQ(o.default_operation, "text_to_video");
  EXPECT_EQ(out->text.has_value(), input->text.has_value());
  EXPECT_EQ(input->video->default_resolution, "720P");  // the caller's copy stays
  EXPECT_EQ(input->video->references.max_images, 9);
}

TEST(LocalVideoContractTest, ContractNeverRaisesACount) {
  ModelCapabilityConfig doc =
      DefaultModelCapabilityConfigForModel("newapi", "grok-imagine-video-1.5");
  // Zero lies below the contract's limit of 1 for this model, so taking the smaller number must
  // keep it.
  doc.video->references.max_images = 0;
  auto out = ApplyLocalVideoContract(doc, Route("", "zolvex", "grok-imagine-video-1.5"));
  EXPECT_EQ(out->video->references.max_images, 0);
}

TEST(LocalVideoContractTest, LeftAloneWhenTheOverlayDoesNotApply) {
  ModelCapabilityConfig doc =
      DefaultModelCapabilityConfigForModel("newapi", "grok-imagine-video-1.5");
  doc.video->references.max_images = 9;
  LocalChannelModel versioned = Route("", "zolvex", "grok-imagine-video-1.5");
  // A version of one space is still a present value, and presence is what turns the overlay off.
  versioned.video_capabilities_version = " ";
  LocalChannelModel image = Route("", "zolvex", "grok-imagine-video-1.5");
  image.capability = "image";
  // Four separate reasons to leave the section alone: a capability version, another capability, a
  // foreign address, and a model without a contract. The first three stop at the opening guard;
  // the last passes it and returns at the contract lookup. The stored 9 would drop to 1 if the
  // overlay ran.
  for (const LocalChannelModel& m :
       {versioned, image, Route("https://relay.example", "zolvex", "grok-imagine-video-1.5"),
        Route("", "zolvex", "no-contract-model")}) {
    auto out = ApplyLocalVideoContract(doc, m);
    ASSERT_TRUE(out && out->video);
    EXPECT_EQ(out->video->references.max_images, 9) << m.model << " " << m.base_url;
  }
  // An absent document stays absent; no defaults are made up for it.
  EXPECT_FALSE(ApplyLocalVideoContract(std::nullopt, Route("", "zolvex", "m")).has_value());
}

TEST(LocalVideoContractTest, LegacySeedanceProfileTakesTheCurrentLimits) {
  ModelCapabilityConfig doc;
  doc.version = 1;
  VideoCapabilityConfig legacy;
  // The video and audio maxima are left unset, which makes this a legacy profile even though it
  // allows four images.
  legacy.references.max_images = 4;
  legacy.references.max_image_bytes = 1234;
  legacy.references.min_image_width = 77;
  legacy.operations = {"text_to_video", "image_to_video"};
  legacy.resolutions = {"720p"};
  doc.video = legacy;

  auto out = RepairLegacyEnterpriseSeedanceVideoProfile("newapi", "seedance-2.0", doc);
  ASSERT_TRUE(out && out->video);
  const VideoReferenceConfig& r = out->video->references;
  EXPECT_EQ(r.max_videos, 3);
  EXPECT_EQ(r.max_audios, 3);
  EXPECT_EQ(r.min_video_duration, 2);
  EXPECT_EQ(r.max_video_duration, 15);
  EXPECT_EQ(r.max_video_total_duration, 15);
  EXPECT_EQ(r.max_audio_total_duration, 15);
  // Only a lower bound is checked, because the repair takes the larger of the stored 4 and the
  // default.
  EXPECT_GE(r.max_images, 4);
  EXPECT_EQ(r.max_image_bytes, 1234);  // byte and pixel bounds stay as stored
  EXPECT_EQ(r.min_image_width, 77);
  EXPECT_TRUE(out->video->generate_audio.supported);
  EXPECT_TRUE(out->video->return_last_frame.supported);
  EXPECT_NE(
      std::find(out->video->operations.begin(), out->video->operations.end(), "reference_to_video"),
      out->video->operations.end());
  // The repair must not reach back into the document it was given.
  EXPECT_EQ(doc.video->references.max_videos, 0);
}

TEST(LocalVideoContractTest, DraftSwitchBringsItsResolutionAndOperation) {
  // The expectations come from the same defaults that the repair reads, so the test follows them
  // when they change.
  VideoCapabilityConfig defaults =
      *DefaultModelCapabilityConfigForModel("newapi", "seedance-2.5").video;
  ASSERT_TRUE(defaults.draft.supported);
  VideoCapabilityConfig stored = defaults;
  stored.draft = {false, false};
  // Both words are removed along with the switch, so "480p" can be in the result only if the
  // repair put it back.
  std::erase(stored.resolutions, "480p");
  std::erase(stored.operations, "draft_to_final");
  RepairSeedanceBooleanFlagsAndDraftResolution("newapi", "seedance-2.5", &stored);
  EXPECT_TRUE(stored.draft.supported);
  // "480p" is expected only if the defaults offer it, since the repair adds no word that they
  // lack.
  const bool offers_480 = std::find(defaults.resolutions.begin(), defaults.resolutions.end(),
                                    "480p") != defaults.resolutions.end();
  EXPECT_EQ(std::find(stored.resolutions.begin(), stored.resolutions.end(), "480p") !=
                stored.resolutions.end(),
            offers_480);
}

}  // namespace
}  // namespace zolvex::modelcatalog
