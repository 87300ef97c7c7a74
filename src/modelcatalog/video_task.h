// The check of a video task against the video section of its channel
// model, before the task is queued and again before it runs: the operation
// it resolves to, its output duration, ratio and resolution, the number of
// reference images, videos and audio clips, and every reference file
// (bytes, pixel size, aspect ratio, pixel count, duration and the sums of
// durations). A refusal is one 400 "invalid_argument" AppError whose
// message says what is wrong and how to fix it.
//
// Pure (but for ApplyFixedVideoResolution, which sets the task's
// resolution); safe from any thread. The Seedance rules are applied to a
// copy of the section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/error.h"
#include "modelcatalog/task_input.h"
#include "modelcatalog/video_capability_config.h"

namespace zolvex::modelcatalog {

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
