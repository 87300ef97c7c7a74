/*
 * Pins down how a video task's operation is chosen and how many key frames and audio clips a
 * section allows. Tasks are built with empty references, so the counts and metadata decide the
 * result, and most cases go through VideoTaskOperation. Where ResolveVideoOperation returns "",
 * the same situation is also put to VideoTaskOperation to show the operation it falls back to.
 */
#include "providers/modelcatalog/video_operation.h"

#include <gtest/gtest.h>

namespace zolvex::modelcatalog {
namespace {

// The references are default-made: the tests depend on how many there are, not on what they hold.
TaskInput WithRefs(int images, int videos, int audios) {
  TaskInput t;
  t.reference_images.resize(images);
  t.reference_videos.resize(videos);
  t.reference_audios.resize(audios);
  return t;
}

// The first entry becomes the default operation, so `ops` must not be empty.
VideoCapabilityConfig Offering(std::vector<std::string> ops, int64_t max_images = 9,
                               int64_t max_audios = 0) {
  VideoCapabilityConfig c;
  c.operations = std::move(ops);
  c.default_operation = c.operations[0];
  c.references.max_images = max_images;
  c.references.max_audios = max_audios;
  return c;
}

TEST(VideoOperationTest, DraftAndEditWords) {
  TaskInput t = WithRefs(2, 1, 0);
  t.metadata["videoEditOperation"] = "extend";
  // A draft task ID outranks the "extend" requested one line above.
  t.metadata["videoDraftTaskId"] = "task-1";
  EXPECT_EQ(VideoTaskOperation(nullptr, t), "draft_to_final");
  t.metadata.erase("videoDraftTaskId");
  // The blanks show that a requested operation is trimmed before it is returned.
  t.metadata["videoEditOperation"] = " inpaint ";
  EXPECT_EQ(VideoTaskOperation(nullptr, t), "inpaint");
}

TEST(VideoOperationTest, WithoutSection) {
  VideoOperationInput in;
  in.image_count = 2;
  // With no section the resolver leaves two images undecided, while VideoTaskOperation settles on
  // image_to_video.
  EXPECT_EQ(ResolveVideoOperation(nullptr, in), "");
  EXPECT_EQ(VideoTaskOperation(nullptr, WithRefs(2, 0, 0)), "image_to_video");
  EXPECT_EQ(VideoTaskOperation(nullptr, WithRefs(3, 0, 0)), "image_to_video");
  EXPECT_EQ(VideoTaskOperation(nullptr, WithRefs(0, 0, 0)), "text_to_video");
}

TEST(VideoOperationTest, DeclaredFramesAndReferences) {
  VideoCapabilityConfig c = Offering({"image_to_video", "reference_to_video"});
  EXPECT_EQ(VideoTaskOperation(&c, WithRefs(2, 0, 0)), "image_to_video");
  EXPECT_EQ(VideoTaskOperation(&c, WithRefs(3, 0, 0)), "reference_to_video");
  EXPECT_EQ(VideoTaskOperation(&c, WithRefs(1, 0, 1)), "reference_to_video");
  EXPECT_EQ(VideoTaskOperation(&c, WithRefs(0, 0, 2)), "reference_to_video");

  c.prefer_reference_mode = true;
  EXPECT_EQ(VideoTaskOperation(&c, WithRefs(2, 0, 0)), "reference_to_video");
  TaskInput framed = WithRefs(2, 0, 0);
  framed.metadata["videoStartFrameNodeId"] = "node-1";
  VideoOperationInput in;
  in.image_count = 2;
  in.has_frame_assignment = true;
  in.capability_declared = true;
  // Under a reference-preferring section, a named frame makes the resolver hand back "", and
  // VideoTaskOperation then lands on image_to_video.
  EXPECT_EQ(ResolveVideoOperation(&c, in), "");
  EXPECT_EQ(VideoTaskOperation(&c, framed), "image_to_video");
}

TEST(VideoOperationTest, RequestedTextWithAnImage) {
  VideoCapabilityConfig c = Offering({"text_to_video", "image_to_video"});
  TaskInput t = WithRefs(1, 0, 0);
  t.metadata["videoEditOperation"] = "text_to_video";
  // Taken as requested unless reconciling.
  EXPECT_EQ(VideoTaskOperation(&c, t), "text_to_video");
  VideoOperationInput in;
  in.requested_operation = "text_to_video";
  in.image_count = 1;
  in.capability_declared = true;
  in.reconcile_requested = true;
  EXPECT_EQ(ResolveVideoOperation(&c, in), "image_to_video");
}

TEST(VideoOperationTest, AudioOnly) {
  VideoCapabilityConfig c = Offering({"text_to_video", "audio_to_video"}, 9, 3);
  EXPECT_EQ(VideoTaskOperation(&c, WithRefs(0, 0, 2)), "audio_to_video");
  VideoOperationInput in;
  // Four clips exceed the limit of 3, so the resolver declines, yet VideoTaskOperation still names
  // audio_to_video.
  in.audio_count = 4;
  in.capability_declared = true;
  EXPECT_EQ(ResolveVideoOperation(&c, in), "");
  EXPECT_EQ(VideoTaskOperation(&c, WithRefs(0, 0, 4)), "audio_to_video");
}

TEST(VideoOperationTest, FrameLimits) {
  VideoCapabilityConfig c = Offering({"image_to_video"}, 1, 2);
  // An empty but present table is enough for the audio limit of 2 to count on an undeclared
  // section; once it is reset, undeclared gives 0.
  c.operation_references.emplace();
  for (bool declared : {false, true}) {
    VideoFrameLimit l = VideoFrameLimits(&c, declared);
    EXPECT_EQ(l.max_frames, 1);
    EXPECT_EQ(l.max_audios, 2);
  }
  c.operation_references.reset();
  EXPECT_EQ(VideoFrameLimits(&c, false).max_audios, 0);
  EXPECT_EQ(VideoFrameLimits(&c, true).max_audios, 2);
  EXPECT_EQ(VideoFrameLimits(nullptr, true).max_frames, 2);
}

TEST(VideoOperationTest, DefaultOperationWithoutReferences) {
  VideoCapabilityConfig c = Offering({"reference_to_video", "text_to_video"});
  EXPECT_EQ(VideoTaskOperation(&c, WithRefs(0, 0, 0)), "reference_to_video");
}

}  // namespace
}  // namespace zolvex::modelcatalog
