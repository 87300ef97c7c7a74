// The generation mode (operation) of a video task, decided from what the
// task carries and what the model offers: users and agents often name none,
// or one that does not fit what they attached. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "providers/modelcatalog/task_input.h"
#include "providers/modelcatalog/video_capability_config.h"

namespace zolvex::modelcatalog {

struct VideoOperationInput {
  std::string requested_operation;
  int64_t image_count = 0;            // images that may serve as key frames
  int64_t non_frame_image_count = 0;  // images that can only be free references
  int64_t video_count = 0;
  int64_t audio_count = 0;
  bool has_frame_assignment = false;  // a start, end or middle frame is named
  bool has_middle_frame = false;
  bool has_draft_task = false;
  bool capability_declared = false;  // the section is declared, not guessed
  bool reconcile_requested = false;  // re-decide a requested basic operation
  int64_t fallback_frame_limit = 0;  // key frames when no section is known
};

// The operation, or "" when the inputs leave it to the caller.
std::string ResolveVideoOperation(const VideoCapabilityConfig* video,
                                  const VideoOperationInput& input);

struct VideoFrameLimit {
  int64_t max_frames = 0;  // key-frame images of an image-to-video task
  int64_t max_audios = 0;  // audio clips alongside key frames
};
VideoFrameLimit VideoFrameLimits(const VideoCapabilityConfig* video, bool declared);

// The operation of a task input; never empty.
std::string VideoTaskOperation(const VideoCapabilityConfig* video, const TaskInput& task);

// What resolving a task's operation reads of one section (null for none),
// read once, so that checks compiled once per section resolve each task
// without looking the section's operation limits up again.
struct VideoOperationRules {
  bool has_section = false;
  bool offers_reference = false;
  bool offers_frames = true;
  bool offers_audio_only = false;
  bool prefers_reference = false;
  bool middle_frame = false;
  VideoFrameLimit declared_frames;
  VideoFrameLimit undeclared_frames;
  int64_t least_images = 0;  // of an image-to-video task
  int64_t audio_only_limit = 0;
  std::string default_operation;
};
VideoOperationRules CompileVideoOperationRules(const VideoCapabilityConfig* video);
// VideoTaskOperation over compiled rules: a view into the task's metadata,
// the rules or a constant, valid while both live.
std::string_view TaskVideoOperation(const VideoOperationRules& rules, const TaskInput& task);

}  // namespace zolvex::modelcatalog
