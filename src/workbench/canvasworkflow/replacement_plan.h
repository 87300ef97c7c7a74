// The planning rules of a character replacement: the limits of the video
// model that regenerates each piece, the whole frame rate the source is cut
// at, the size of its reference clips, and the plan that splits the
// source's frames at its shot changes into pieces a model can generate,
// each with a slightly wider reference window. The plan travels as JSON
// from the prepare step through the generations to the finish step, and it
// stops before anything is paid when more pieces would be needed than the
// user allows.
//
// Values and pure functions; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::canvasworkflow {

// Defaults are the limits used where no model configuration is at hand and
// the base a model's configuration narrows.
struct ReplacementLimits {
  int64_t min_seconds = 4;                                  // "minSeconds"
  int64_t max_seconds = 15;                                 // "maxSeconds"
  int64_t min_ref_seconds = 2;                              // "minRefSeconds"
  std::vector<std::string> resolutions = {"720p", "480p"};  // "resolutions"
  std::string default_quality = "720p";                     // "defaultQuality"
  int64_t max_image_bytes = 31'457'280;                     // "maxImageBytes"
  int64_t max_video_bytes = 52'428'800;                     // "maxVideoBytes"
  int64_t min_video_width = 2;                              // "minVideoWidth"
  int64_t max_video_width = 8192;                           // "maxVideoWidth"
  int64_t min_video_height = 2;                             // "minVideoHeight"
  int64_t max_video_height = 8192;                          // "maxVideoHeight"
  double min_video_aspect = 0.4;                            // "minVideoAspect"
  double max_video_aspect = 2.5;                            // "maxVideoAspect"

  // The quality, trimmed and lower-cased, is one of the resolutions.
  bool SupportsQuality(std::string_view quality) const;
  Status Validate() const;
  // The even size each reference clip of a width x height source is
  // scaled to.
  Result<std::pair<int64_t, int64_t>> ReferenceScaleDimensions(int64_t width, int64_t height) const;
};

// Every member written, in declared order.
boost::json::value ReplacementLimitsToJson(const ReplacementLimits& limits);
// The members present laid over `base`.
Result<ReplacementLimits> ReplacementLimitsFromJson(const boost::json::value& v,
                                                    ReplacementLimits base = {});

struct ReplacementSegment {
  int64_t start_frame = 0;            // "startFrame"
  int64_t end_frame = 0;              // "endFrame", exclusive
  int64_t reference_start_frame = 0;  // "referenceStartFrame"
  int64_t reference_end_frame = 0;    // "referenceEndFrame", exclusive
  int64_t reference_frames = 0;       // "referenceFrames"
  int64_t generation_seconds = 0;     // "generationSeconds"
  std::string resource_id;            // "resourceId", left out when empty
  std::string task_id;                // "taskId", left out when empty
  std::string output_resource_id;     // "outputResourceId", left out when empty
};

struct ReplacementPlan {
  int64_t version = 1;                       // "version"
  std::string source_resource_id;            // "sourceResourceId"
  int64_t width = 0;                         // "width"
  int64_t height = 0;                        // "height"
  int64_t fps = 0;                           // "fps"
  int64_t frame_count = 0;                   // "frameCount"
  int64_t min_seconds = 0;                   // "minSeconds", left out when 0
  int64_t max_seconds = 0;                   // "maxSeconds", left out when 0
  int64_t min_ref_seconds = 0;               // "minRefSeconds", left out when 0
  double min_video_aspect = 0;               // "minVideoAspect", left out when 0
  double max_video_aspect = 0;               // "maxVideoAspect", left out when 0
  std::vector<ReplacementSegment> segments;  // "segments", written even when empty
};

boost::json::value ReplacementPlanToJson(const ReplacementPlan& plan);
Result<ReplacementPlan> ReplacementPlanFromJson(const boost::json::value& v);

// The probed rate rounded half away from zero, within 24 to 60.
Result<int64_t> ReplacementFPS(double rate);

// The pieces of a width x height source of frame_count frames at fps, cut
// at the given shot changes, at most max_segments of them. Of the limits
// only the durations and the aspect range count.
Result<ReplacementPlan> PlanCharacterReplacement(
    int64_t width, int64_t height, int64_t fps, int64_t frame_count,
    const std::vector<int64_t>& cuts, int64_t max_segments,
    const std::optional<ReplacementLimits>& limits = {});

// A stored plan tiles its source with pieces the model can generate, each
// with its reference clip; with outputs_required every piece also has its
// generated video.
Status ValidatePreparedReplacementPlan(bool outputs_required, const ReplacementPlan& plan);

}  // namespace zolvex::canvasworkflow
