// The check of a video task against the video section of its channel
// model, before the task is queued and again before it runs: the operation
// it resolves to, its output duration, ratio and resolution, the number of
// reference images, videos and audio clips, and every reference file
// (bytes, pixel size, aspect ratio, pixel count, duration and the sums of
// durations). A refusal is one 400 "invalid_argument" AppError whose
// message says what is wrong and how to fix it.
//
// VideoTaskRules is a section compiled once for the tasks of one route:
// admission holds it per channel model, and the functions below keep the
// last few a thread compiled, found again by value.
//
// Pure (but for ApplyFixedVideoResolution, which sets the task's
// resolution); safe from any thread. The Seedance rules are applied to a
// copy of the section.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/modelcatalog/task_input.h"
#include "providers/modelcatalog/video_capability_config.h"

namespace zolvex::modelcatalog {

// A video section (or none) compiled for the tasks of one route: the
// protocol, model, base address and channel of a task's configuration and
// whether its capability comes versioned from a server, all that the check
// reads of the configuration besides the task's own choices. The Seedance
// tightening, the limits of each operation, the pixel floor and the words
// of durations, ratios, resolutions and operations are worked out once, so
// a check parses only the task's own texts and allocates nothing on its
// way to acceptance. Copies share one immutable compiled form.
class VideoTaskRules {
 public:
  static VideoTaskRules Compile(const std::optional<VideoCapabilityConfig>& video,
                                const TaskConfig& route);

  // Whether a task with this configuration is on the compiled route.
  bool Fits(const TaskConfig& config) const;
  // ValidateVideoTask, ValidateVideoTaskParameters and
  // ValidateVideoReferenceMedia over the compiled section, for a task that
  // fits.
  Status Check(const TaskInput& task) const;
  Status CheckParameters(const TaskInput& task) const;
  Status CheckReferenceMedia(const TaskInput& task) const;
  // What ApplyFixedVideoResolution writes into a task, or "".
  std::string_view FixedResolution() const;

  struct Rep;

 private:
  explicit VideoTaskRules(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

Status ValidateVideoTask(const std::optional<VideoCapabilityConfig>& video, const TaskInput& task);
Status ValidateVideoTaskParameters(const std::optional<VideoCapabilityConfig>& video,
                                   const TaskInput& task);
Status ValidateVideoReferenceMedia(const std::optional<VideoCapabilityConfig>& video,
                                   const TaskInput& task);
// Position counts from 0.
Status ValidateVideoReferenceImage(int position, const MediaRef& ref,
                                   const VideoReferenceConfig& limits);
Status ValidateVideoReferenceVideo(int position, const MediaRef& ref,
                                   const VideoReferenceConfig& limits);
Status ValidateVideoReferenceCounts(const VideoReferenceConfig& limits, const TaskInput& task);
// A model with exactly one resolution gets it written into the task.
void ApplyFixedVideoResolution(TaskInput* task, const VideoCapabilityConfig* video);

// The number texts of the messages.
std::string FormatMediaByteLimit(int64_t bytes);
std::string FormatDurationBound(double value);
std::string VideoDurationRequirement(const VideoDurationConfig& duration);
// Seconds to whole milliseconds, half away from zero.
int64_t DurationLimitMs(double seconds);

}  // namespace zolvex::modelcatalog
