/*
 * Checks the request rules, the body rules and the reply step with small hand-made inputs and
 * exact expected results. Most body tests first normalise a request and then apply it to a JSON
 * body, the order the rules depend on. Bodies are compared as whole canonical texts, so an
 * unexpected extra key fails a test just as a missing one does.
 */
#include "providers/protocol/seedance.h"

#include <gtest/gtest.h>

#include "providers/protocol/value.h"

namespace zolvex::protocol {
namespace {

MediaReference RoleRef(std::string url, std::string role = "") {
  MediaReference r;
  r.url = std::move(url);
  r.role = std::move(role);
  return r;
}

// The starting values differ from everything the rules write: 5 against -1, "16:9" against
// "adaptive", "1080p" against "480p". Any rewrite therefore shows up in a comparison.
GenerationRequest VideoRequest(std::string model) {
  GenerationRequest r;
  r.capability = kCapabilityVideo;
  r.model = std::move(model);
  r.prompt = "a cat";
  r.duration = 5;
  r.aspect_ratio = "16:9";
  r.resolution = "1080p";
  return r;
}

// The text must parse to a JSON object, because the parse result is used without a check.
json::object Body(std::string_view text) { return ParseJson(text)->as_object(); }
// The expected texts below list their keys alphabetically at each level, not in the order the code
// adds them.
std::string Canonical(const json::object& o) { return WriteCanonicalJson(o); }

TEST(SeedanceTest, ConstraintModelsByName) {
  struct Case {
    const char* model;
    bool want;
  };
  // The last four fail for different reasons: in "2.50" and "2.5_pro" the stem is neither at the
  // end nor followed by "-", one is another version, and one is empty.
  const Case cases[] = {
      {"doubao-seedance-2.5", true}, {"Doubao-SEEDANCE-2-5", true},
      {"seedance-2.5-pro", true},    {"seedance-2-5-lite-x", true},
      {"seedance-2.50", false},      {"seedance-2.5_pro", false},
      {"seedance-1.0-pro", false},   {"", false},
  };
  for (const Case& c : cases) {
    GenerationRequest r = VideoRequest(c.model);
    EXPECT_EQ(IsSeedance25ConstraintModel(r), c.want) << c.model;
  }
  // This name fails on its own, so the result depends on the mark alone; as the text "true" it no
  // longer counts.
  GenerationRequest marked = VideoRequest("seedance-2.50");
  marked.extra["taskTypeConstraints"] = true;
  EXPECT_TRUE(IsSeedance25ConstraintModel(marked));
  marked.extra["taskTypeConstraints"] = "true";
  EXPECT_FALSE(IsSeedance25ConstraintModel(marked));
}

TEST(SeedanceTest, DraftNormalisationWorksOnTheCopy) {
  GenerationRequest r = VideoRequest("m");
  r.extra["draft"] = true;
  // A blank id trims to nothing, so the request is still handled as a new draft.
  r.extra["draft_task_id"] = "  ";
  GenerationRequest drafted = NormalizeVideoDraftTaskOptions(r);
  EXPECT_EQ(drafted.resolution, "480p");
  EXPECT_EQ(drafted.output.resolution, "480p");
  EXPECT_EQ(drafted.output.duration, 5);

  // Now both marks are set. The id takes over, so the resolution stays "1080p" although "draft" is
  // still true in the input.
  r.extra["draft_task_id"] = " d1 ";
  r.images = {RoleRef("https://x/a.png")};
  GenerationRequest final_video = NormalizeVideoDraftTaskOptions(r);
  EXPECT_EQ(final_video.operation, "draft_to_final");
  EXPECT_EQ(final_video.prompt, "");
  EXPECT_TRUE(final_video.images.empty());
  EXPECT_EQ(final_video.resolution, "1080p");
  EXPECT_FALSE(final_video.extra.contains("draft"));
  // The caller's request keeps its own map and media.
  EXPECT_TRUE(r.extra.contains("draft"));
  EXPECT_EQ(r.images.size(), 1u);
}

TEST(SeedanceTest, ConstraintOptionsAndOmniTypes) {
  struct Case {
    const char* name;
    std::string operation;
    int videos;
    std::string image_role;
    const char* ratio;
    int64_t duration;
    const char* omni;
  };
  // The rows pair each operation with and without its video. Extending keeps the duration of 5
  // where editing turns it into -1, and a reference task changes neither option.
  const Case cases[] = {
      {"first frame", "", 0, "first_frame", "adaptive", 5, ""},
      {"padded role", "", 0, " first_frame ", "16:9", 5, ""},
      {"inpaint video", "inpaint", 1, "", "adaptive", -1, "edit"},
      {"replace element", "replace_element", 1, "", "adaptive", -1, "edit"},
      {"extend no video", "extend", 0, "", "16:9", 5, ""},
      {"extend video", "extend", 1, "", "adaptive", 5, "extend"},
      {"reference no video", "reference_to_video", 0, "", "16:9", 5, "reference"},
      {"reference video", "reference_to_video", 2, "", "16:9", 5, "reference"},
  };
  for (const Case& c : cases) {
    GenerationRequest r = VideoRequest("seedance-2.5-pro");
    r.operation = c.operation;
    for (int i = 0; i < c.videos; ++i) r.videos.push_back(RoleRef("https://x/v.mp4"));
    if (!c.image_role.empty()) r.images.push_back(RoleRef("https://x/a.png", c.image_role));
    GenerationRequest n = NormalizeSeedanceTaskOptions(r);
    EXPECT_EQ(n.aspect_ratio, c.ratio) << c.name;
    EXPECT_EQ(n.duration, c.duration) << c.name;
    EXPECT_EQ(n.output.aspect_ratio, c.ratio) << c.name;
    // Asked of the normalised request, as the body step would do; normalising leaves the operation
    // and videos of these cases alone.
    EXPECT_EQ(SeedanceOmniTaskType(n), c.omni) << c.name;
  }
}

TEST(SeedanceTest, ManifestTaskOptionsChooseByProtocolAndCapability) {
  GenerationRequest r = VideoRequest("seedance-2.5-pro");
  r.images = {RoleRef("https://x/a.png", "first_frame")};
  // A matching model name and a first frame are not enough under an unlisted protocol; the mark
  // set next makes the difference.
  EXPECT_EQ(ApplyManifestTaskOptions("some-video", r).aspect_ratio, "16:9");
  r.extra["taskTypeConstraints"] = true;
  EXPECT_EQ(ApplyManifestTaskOptions("some-video", r).aspect_ratio, "adaptive");
  r.extra.erase("taskTypeConstraints");
  // With the capability empty, only the protocol id can lead to the Seedance rules.
  r.capability = "";
  EXPECT_EQ(ApplyManifestTaskOptions("volcengine-ark-video", r).aspect_ratio, "adaptive");

  // A text request under an unlisted protocol passes through unchanged, so its draft mark does not
  // lower the resolution.
  GenerationRequest text;
  text.capability = kCapabilityText;
  text.resolution = "1080p";
  text.extra["draft"] = true;
  EXPECT_EQ(ApplyManifestTaskOptions("x", text).resolution, "1080p");
}

TEST(SeedanceTest, BodyRules) {
  GenerationRequest edit = VideoRequest("seedance-2.5-pro");
  edit.operation = "inpaint";
  edit.videos = {RoleRef("https://x/v.mp4")};
  edit = NormalizeSeedanceTaskOptions(edit);
  // Holds the duration as a number and as text, and the ratio at two levels. "aspect_ratio" is
  // missing on purpose: the expected text shows it is not added.
  json::object body = Body(R"({"duration":5,"seconds":"5","ratio":"16:9","size":"1280x720",
                               "parameters":{"ratio":"4:3","duration":5}})");
  ApplySeedanceBodyFields(body, edit);
  EXPECT_EQ(Canonical(body),
            R"({"duration":-1,"omni_reference_task_type":"edit","parameters":{"duration":-1,)"
            R"("omni_reference_task_type":"edit","ratio":"adaptive"},"ratio":"adaptive",)"
            R"("seconds":"-1","size":"adaptive"})");

  GenerationRequest draft = VideoRequest("m");
  draft.extra["draft"] = true;
  draft.extra["return_last_frame"] = true;
  // The top level has no resolution and gains none, whereas the parameters object always receives
  // "480P" for a draft.
  json::object drafted = Body(R"({"model":"m","parameters":{}})");
  ApplySeedanceBodyFields(drafted, NormalizeVideoDraftTaskOptions(draft));
  EXPECT_EQ(Canonical(drafted),
            R"({"draft":true,"model":"m","parameters":{"draft":true,"resolution":"480P",)"
            R"("return_last_frame":true},"return_last_frame":true})");

  // The first frame would make the ratio "adaptive" for this model, but the draft id ends the
  // normalisation earlier, so "16:9" remains.
  GenerationRequest promote = VideoRequest("seedance-2.5-pro");
  promote.extra["draft_task_id"] = " t9 ";
  promote.extra["draft"] = true;
  promote.images = {RoleRef("https://x/a.png", "first_frame")};
  GenerationRequest normalised = NormalizeSeedanceTaskOptions(promote);
  EXPECT_EQ(normalised.aspect_ratio, "16:9");
  // Mixes keys that a promotion removes with "model", "resolution" and "seed", which must survive
  // it.
  json::object final_body =
      Body(R"({"model":"m","prompt":"p","duration":5,"ratio":"16:9","resolution":"720p",
               "input":{"prompt":"p","media":[]},"parameters":{"ratio":"1:1","seed":3}})");
  ApplySeedanceBodyFields(final_body, normalised);
  EXPECT_EQ(Canonical(final_body),
            R"({"content":[{"draft_task":{"id":"t9"},"type":"draft_task"}],)"
            R"("input":{"content":[{"draft_task":{"id":"t9"},"type":"draft_task"}],)"
            R"("draft_task_id":"t9"},"model":"m","parameters":{"seed":3},"resolution":"720p"})");
}

TEST(SeedanceTest, ManifestBodyHook) {
  RequestSpec spec;
  spec.body = *ValueFromJson(*ParseJson(R"({"input":{"prompt":"hi"}})"));
  // The prompt first becomes the input's content list, which is then copied to the top level; the
  // prompt itself stays.
  GenerationRequest video = VideoRequest("m");
  ApplyManifestBodyFields("newapi-channel-1", spec, video);
  EXPECT_EQ(ValueJsonText(spec.body),
            R"({"content":[{"text":"hi","type":"text"}],"input":{"content":[{"text":"hi",)"
            R"("type":"text"}],"prompt":"hi"}})");

  // A prompt of spaces only produces no content at either level, and its text is not trimmed in
  // place.
  RequestSpec blank;
  blank.body = *ValueFromJson(*ParseJson(R"({"input":{"prompt":"  "}})"));
  ApplyManifestBodyFields("newapi-channel-1", blank, video);
  EXPECT_EQ(ValueJsonText(blank.body), R"({"input":{"prompt":"  "}})");

  GenerationRequest image;
  image.capability = kCapabilityImage;
  RequestSpec images;
  images.body = Value::MakeObject({});
  // The same spec serves three calls in a row. A count of 1 and a count held as a double must both
  // leave it "{}", so that the last call starts from an empty body.
  image.extra["sequential_image_generation_max"] = int64_t{1};
  ApplyManifestBodyFields("img", images, image);
  EXPECT_EQ(ValueJsonText(images.body), "{}");
  image.extra["sequential_image_generation_max"] = 4.0;  // from outside: not a count
  ApplyManifestBodyFields("img", images, image);
  EXPECT_EQ(ValueJsonText(images.body), "{}");
  image.extra["sequential_image_generation_max"] = int64_t{4};
  ApplyManifestBodyFields("img", images, image);
  EXPECT_EQ(ValueJsonText(images.body),
            R"({"sequential_image_generation":"auto",)"
            R"("sequential_image_generation_options":{"max_images":4}})");
  // The text "4" alone might not show the stored type, so the integer is checked directly.
  EXPECT_TRUE(images.body.Find("sequential_image_generation_options")->Find("max_images")->IsInt());
}

TEST(SeedanceTest, LastFrameGoesToVideosWithoutOne) {
  // The first video has no address and takes the one from the reply without its outer spaces; the
  // second keeps its own. The address is found through "data.0.lastFrameUrl", where 0 is the place
  // in the list.
  std::vector<MediaReference> videos(2);
  videos[1].metadata["last_frame_url"] = "keep";
  json::object reply = Body(R"({"data":[{"lastFrameUrl":" https://x/last.png "}]})");
  AttachLastFrameMetadata(videos, reply);
  EXPECT_EQ(videos[0].metadata.at("last_frame_url"), "https://x/last.png");
  EXPECT_EQ(videos[1].metadata.at("last_frame_url"), "keep");
}

}  // namespace
}  // namespace zolvex::protocol
