/*
 * Decides which video operation a task stands for, from what it asks for, the references it
 * carries and what the model's section offers. VideoTaskOperation gathers the inputs from the
 * task's metadata and reference lists, and ResolveVideoOperation applies the rules using the
 * limits from VideoFrameLimits. An empty result means no rule applied, and VideoTaskOperation then
 * falls back on the kinds of reference present.
 */
#include "modelcatalog/video_operation.h"

#include <algorithm>

#include "kernel/text.h"
#include "modelcatalog/capability_config.h"

namespace zolvex::modelcatalog {

namespace {

// A null section lists nothing. Names are compared exactly, with no trimming or case folding.
bool ListsExactly(const VideoCapabilityConfig* video, std::string_view op) {
  return video && std::find(video->operations.begin(), video->operations.end(), op) !=
                      video->operations.end();
}

bool IsBasicOperation(std::string_view op) {
  return op == kOpTextToVideo || op == kOpImageToVideo || op == kOpAudioToVideo ||
         op == kOpReferenceToVideo;
}

}  // namespace

// At most two images can serve as frames, whatever the section allows. Without per-operation
// references, audio may go with frames only if the section is declared and does not list
// reference-to-video. With max_images 9 and max_audios 3 the result is {2, 0} when that operation
// is listed and {2, 3} when it is not.
VideoFrameLimit VideoFrameLimits(const VideoCapabilityConfig* video, bool declared) {
  if (!video) return {2, 0};
  if (video->operation_references) {
    VideoReferenceConfig r = VideoReferencesForOperation(video, kOpImageToVideo);
    return {std::min<int64_t>(r.max_images, 2), r.max_audios};
  }
  int64_t audios =
      declared && !ListsExactly(video, kOpReferenceToVideo) ? video->references.max_audios : 0;
  return {std::min<int64_t>(video->references.max_images, 2), audios};
}

std::string ResolveVideoOperation(const VideoCapabilityConfig* video,
                                  const VideoOperationInput& in) {
  if (in.has_draft_task) return kOpDraftToFinal;
  std::string request = Trim(in.requested_operation);
  // An explicit request is final unless reconciling was asked for and the request is a basic
  // operation. Past this line the request is therefore either empty or a basic one open to change.
  if (!request.empty() && !(in.reconcile_requested && IsBasicOperation(request))) return request;

  bool offers_reference = ListsExactly(video, kOpReferenceToVideo);
  bool offers_frames = !video || ListsExactly(video, kOpImageToVideo);
  bool offers_audio_only = ListsExactly(video, kOpAudioToVideo);
  bool prefers_reference = video && video->prefer_reference_mode && *video->prefer_reference_mode;
  VideoFrameLimit limits = VideoFrameLimits(video, in.capability_declared);
  // The fallback can narrow the two-frame limit but not widen it: 1 gives 1, and 5 gives 2.
  if (!video && in.fallback_frame_limit > 0)
    limits.max_frames = std::min<int64_t>(in.fallback_frame_limit, 2);
  int64_t least_images = video ? VideoReferencesForOperation(video, kOpImageToVideo).min_images : 0;
  int64_t audio_only_limit = VideoAudioMaxAudios(video);
  int64_t all_images = in.image_count + in.non_frame_image_count;
  bool frames_fit = offers_frames && in.video_count == 0 && in.non_frame_image_count == 0 &&
                    in.image_count > 0 && in.image_count >= least_images &&
                    in.image_count <= limits.max_frames && in.audio_count <= limits.max_audios;
  bool audio_only_fits = offers_audio_only && all_images == 0 && in.video_count == 0 &&
                         in.audio_count > 0 && audio_only_limit >= in.audio_count;

  // Reference mode is tried first, for inputs that frames or audio alone cannot carry. Three
  // images against a limit of two go there, as does one image where at least two are needed.
  if (offers_reference && (all_images > 0 || in.video_count > 0 || in.audio_count > 0)) {
    bool only_audio = all_images == 0 && in.video_count == 0;
    if (in.has_middle_frame || in.video_count > 0 || in.non_frame_image_count > 0 ||
        all_images > limits.max_frames || (all_images > 0 && all_images < least_images) ||
        (all_images > 0 && in.audio_count > limits.max_audios) ||
        (only_audio && !audio_only_fits) ||
        (request.empty() && prefers_reference && all_images > 0 && !in.has_frame_assignment))
      return kOpReferenceToVideo;
  }
  // The request names a mode the section does not list, so frames or audio may take its place if
  // they fit.
  bool reference_undeclared =
      request == kOpReferenceToVideo && in.capability_declared && !offers_reference;
  // A text-to-video request that carries fitting images becomes image-to-video. With no request,
  // this needs a declared section and no frame assignment.
  if (frames_fit && (reference_undeclared || request == kOpTextToVideo ||
                     (request.empty() && in.capability_declared && !in.has_frame_assignment)))
    return kOpImageToVideo;
  if (audio_only_fits && (reference_undeclared || request == kOpTextToVideo ||
                          (request.empty() && in.capability_declared)))
    return kOpAudioToVideo;
  // May be empty, which leaves the choice to the caller.
  return request;
}

std::string VideoTaskOperation(const VideoCapabilityConfig* video, const TaskInput& task) {
  const boost::json::object* meta = &task.metadata;
  std::string start = MetadataString(meta, "videoStartFrameNodeId");
  std::string end = MetadataString(meta, "videoEndFrameNodeId");
  std::string middle = MetadataString(meta, "videoMiddleFrameNodeId");
  VideoOperationInput in;
  in.requested_operation = MetadataString(meta, "videoEditOperation");
  in.image_count = int64_t(task.reference_images.size());
  in.video_count = int64_t(task.reference_videos.size());
  in.audio_count = int64_t(task.reference_audios.size());
  in.has_frame_assignment = !start.empty() || !end.empty() || !middle.empty();
  // A middle frame counts only where the section supports it, though its id alone already counts
  // as a frame assignment above.
  in.has_middle_frame = video && video->middle_frame && *video->middle_frame && !middle.empty();
  in.has_draft_task = !MetadataString(meta, "videoDraftTaskId").empty();
  in.capability_declared = video != nullptr;
  std::string op = ResolveVideoOperation(video, in);
  if (!op.empty()) return op;
  // Reached when no rule settled the matter. Images or assigned frames win over videos, and audio
  // decides only when it is alone.
  if (in.image_count > 0 || in.video_count > 0 || in.audio_count > 0) {
    if (in.has_frame_assignment || in.image_count > 0) return kOpImageToVideo;
    if (in.video_count > 0 || in.audio_count == 0) return kOpReferenceToVideo;
    return kOpAudioToVideo;
  }
  if (video && !video->default_operation.empty()) return video->default_operation;
  return kOpTextToVideo;
}

}  // namespace zolvex::modelcatalog
