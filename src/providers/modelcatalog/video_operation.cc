/*
 * Decides which video operation a request or task runs as. A section is first compiled into
 * VideoOperationRules, the input is reduced to counts and flags, and Resolve weighs the two
 * without looking at the section again. ResolveVideoOperation may answer with an empty string when
 * nothing fits, while TaskVideoOperation goes on to fallbacks and always names an operation.
 * Inside, results travel as string views, so the rules, the task or the request text must outlive
 * them.
 */
#include "providers/modelcatalog/video_operation.h"

#include <algorithm>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/modelcatalog/capability_config.h"

namespace zolvex::modelcatalog {

namespace {

bool ListsExactly(const VideoCapabilityConfig* video, std::string_view op) {
  return video && std::find(video->operations.begin(), video->operations.end(), op) !=
                      video->operations.end();
}

// The operations that reconciling may replace according to what is attached. Others, such as
// inpaint or extend, stay as requested.
bool IsBasicOperation(std::string_view op) {
  return op == kOpTextToVideo || op == kOpImageToVideo || op == kOpAudioToVideo ||
         op == kOpReferenceToVideo;
}

}  // namespace

// Gives the images and audios a frame-based request may carry, never more than 2 images: a maximum
// of 9 gives 2, a maximum of 1 gives 1. With an operation map the image_to_video limits decide and
// the declared flag has no effect. Without one, audio is allowed only for a declared capability
// that doesn't offer reference_to_video.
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

// Accepts null: frames then count as offered, the other modes don't. Both frame limits are worked
// out in advance because whether the capability is declared is known only per request.
VideoOperationRules CompileVideoOperationRules(const VideoCapabilityConfig* video) {
  VideoOperationRules r;
  r.has_section = video != nullptr;
  r.offers_reference = ListsExactly(video, kOpReferenceToVideo);
  r.offers_frames = !video || ListsExactly(video, kOpImageToVideo);
  r.offers_audio_only = ListsExactly(video, kOpAudioToVideo);
  r.prefers_reference = video && video->prefer_reference_mode && *video->prefer_reference_mode;
  r.middle_frame = video && video->middle_frame && *video->middle_frame;
  r.declared_frames = VideoFrameLimits(video, true);
  r.undeclared_frames = VideoFrameLimits(video, false);
  r.least_images = video ? VideoReferencesForOperation(video, kOpImageToVideo).min_images : 0;
  r.audio_only_limit = VideoAudioMaxAudios(video);
  if (video) r.default_operation = video->default_operation;
  return r;
}

namespace {

// A VideoOperationInput whose requested operation is a view.
struct OperationFacts {
  // Points into the caller's text, and Resolve may return a part of it.
  std::string_view requested_operation;
  int64_t image_count = 0;
  int64_t non_frame_image_count = 0;
  int64_t video_count = 0;
  int64_t audio_count = 0;
  bool has_frame_assignment = false;
  bool has_middle_frame = false;
  bool has_draft_task = false;
  bool capability_declared = false;
  bool reconcile_requested = false;
  int64_t fallback_frame_limit = 0;
};

// Returns a constant or the trimmed request; empty means undecided. The order carries the rules: a
// draft task wins over everything, then an explicit request, then reference mode, and only then
// frames or audio alone.
std::string_view Resolve(const VideoOperationRules& rules, const OperationFacts& in) {
  if (in.has_draft_task) return kOpDraftToFinal;
  std::string_view request = TrimSpace(in.requested_operation);
  // A request stands without being checked against the section, unless reconciling was asked for
  // and it is one of the basic operations.
  if (!request.empty() && !(in.reconcile_requested && IsBasicOperation(request))) return request;

  VideoFrameLimit limits = in.capability_declared ? rules.declared_frames : rules.undeclared_frames;
  // The caller's limit counts only when there is no section, and 2 remains the ceiling: 1 gives 1,
  // 5 gives 2.
  if (!rules.has_section && in.fallback_frame_limit > 0)
    limits.max_frames = std::min<int64_t>(in.fallback_frame_limit, 2);
  const int64_t least_images = rules.least_images;
  int64_t all_images = in.image_count + in.non_frame_image_count;
  bool frames_fit = rules.offers_frames && in.video_count == 0 && in.non_frame_image_count == 0 &&
                    in.image_count > 0 && in.image_count >= least_images &&
                    in.image_count <= limits.max_frames && in.audio_count <= limits.max_audios;
  bool audio_only_fits = rules.offers_audio_only && all_images == 0 && in.video_count == 0 &&
                         in.audio_count > 0 && rules.audio_only_limit >= in.audio_count;

  // Reference mode takes what frames or audio alone can't. With a limit of 2 frames, 3 images go
  // here, as does 1 image when at least 2 are required. The section's preference for this mode
  // counts only when nothing was requested and no image was assigned as a frame.
  if (rules.offers_reference && (all_images > 0 || in.video_count > 0 || in.audio_count > 0)) {
    bool only_audio = all_images == 0 && in.video_count == 0;
    if (in.has_middle_frame || in.video_count > 0 || in.non_frame_image_count > 0 ||
        all_images > limits.max_frames || (all_images > 0 && all_images < least_images) ||
        (all_images > 0 && in.audio_count > limits.max_audios) ||
        (only_audio && !audio_only_fits) ||
        (request.empty() && rules.prefers_reference && all_images > 0 && !in.has_frame_assignment))
      return kOpReferenceToVideo;
  }
  // A request for reference mode that a declared section doesn't offer may be moved to frames or
  // audio if the attachments fit. A text_to_video request with fitting attachments is moved the
  // same way.
  bool reference_undeclared =
      request == kOpReferenceToVideo && in.capability_declared && !rules.offers_reference;
  if (frames_fit && (reference_undeclared || request == kOpTextToVideo ||
                     (request.empty() && in.capability_declared && !in.has_frame_assignment)))
    return kOpImageToVideo;
  if (audio_only_fits && (reference_undeclared || request == kOpTextToVideo ||
                          (request.empty() && in.capability_declared)))
    return kOpAudioToVideo;
  return request;
}

}  // namespace

std::string ResolveVideoOperation(const VideoCapabilityConfig* video,
                                  const VideoOperationInput& in) {
  OperationFacts facts;
  facts.requested_operation = in.requested_operation;
  facts.image_count = in.image_count;
  facts.non_frame_image_count = in.non_frame_image_count;
  facts.video_count = in.video_count;
  facts.audio_count = in.audio_count;
  facts.has_frame_assignment = in.has_frame_assignment;
  facts.has_middle_frame = in.has_middle_frame;
  facts.has_draft_task = in.has_draft_task;
  facts.capability_declared = in.capability_declared;
  facts.reconcile_requested = in.reconcile_requested;
  facts.fallback_frame_limit = in.fallback_frame_limit;
  // Copied into a string before the compiled rules, a temporary, are gone.
  return std::string(Resolve(CompileVideoOperationRules(video), facts));
}

// The result may point into the rules or the task's metadata. Reconciling is never switched on
// here, so an operation named in the metadata is kept unless there is a draft task.
std::string_view TaskVideoOperation(const VideoOperationRules& rules, const TaskInput& task) {
  OperationFacts in;
  in.image_count = int64_t(task.reference_images.size());
  in.video_count = int64_t(task.reference_videos.size());
  in.audio_count = int64_t(task.reference_audios.size());
  in.capability_declared = rules.has_section;
  // Most tasks carry no switches: no lookups then.
  if (!task.metadata.empty()) {
    const boost::json::object* meta = &task.metadata;
    std::string_view start = MetadataText(meta, "videoStartFrameNodeId");
    std::string_view end = MetadataText(meta, "videoEndFrameNodeId");
    std::string_view middle = MetadataText(meta, "videoMiddleFrameNodeId");
    in.requested_operation = MetadataText(meta, "videoEditOperation");
    // A middle frame counts as an assignment even if the model takes none; only the next flag
    // depends on the model.
    in.has_frame_assignment = !start.empty() || !end.empty() || !middle.empty();
    in.has_middle_frame = rules.middle_frame && !middle.empty();
    in.has_draft_task = !MetadataText(meta, "videoDraftTaskId").empty();
  }
  std::string_view op = Resolve(rules, in);
  if (!op.empty()) return op;
  // Reached when Resolve is undecided. One image with a start frame is such a case: frames fit,
  // but the assignment blocks the automatic choice, and image_to_video is picked here.
  if (in.image_count > 0 || in.video_count > 0 || in.audio_count > 0) {
    if (in.has_frame_assignment || in.image_count > 0) return kOpImageToVideo;
    if (in.video_count > 0 || in.audio_count == 0) return kOpReferenceToVideo;
    return kOpAudioToVideo;
  }
  // Nothing is attached, so the section's default applies, or text_to_video without one.
  if (!rules.default_operation.empty()) return rules.default_operation;
  return kOpTextToVideo;
}

std::string VideoTaskOperation(const VideoCapabilityConfig* video, const TaskInput& task) {
  // The temporary rules live until the end of this statement, long enough for the view to be
  // copied into the string.
  return std::string(TaskVideoOperation(CompileVideoOperationRules(video), task));
}

}  // namespace zolvex::modelcatalog
