// The planning rules of a character replacement: the limits of the video
// model that regenerates each piece, the frame rate the pieces are cut at,
// the size of the reference clips, and the plan that splits the source's
// frames at its shot changes into pieces with their reference windows.
// The plan travels as JSON between the prepare step, the generations and
// the finish step.
//
// Values and pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "task/media_operations.h"

namespace zolvex::task {

struct ReplacementLimits {
  int min_seconds = 4;
  int max_seconds = 15;
  int min_ref_seconds = 2;
  std::vector<std::string> resolutions = {"720p", "480p"};
  std::string default_quality = "720p";
  int64_t max_image_bytes = 31'457'280;
  int64_t max_video_bytes = 52'428'800;
  int min_video_width = 2;
  int max_video_width = 8192;
  int min_video_height = 2;
  int max_video_height = 8192;
  double min_video_aspect = 0.4;
  double max_video_aspect = 2.5;

  Status Validate() const;
  // The size of the reference clips of a width x height video (even sides
  // inside the limits).
  Result<std::pair<int, int>> ReferenceScaleDimensions(int width, int height) const;
};

// Decodes the members present over `base` (lower camel case keys).
Result<ReplacementLimits> ReplacementLimitsFromJson(const boost::json::value& v,
                                                    ReplacementLimits base = {});

struct ReplacementSegment {
  int64_t start_frame = 0;
  int64_t end_frame = 0;  // exclusive
  int64_t reference_start_frame = 0;
  int64_t reference_end_frame = 0;  // exclusive
  int64_t reference_frames = 0;
  int generation_seconds = 0;
  std::string resource_id;
  std::string task_id;
  std::string output_resource_id;
};

struct ReplacementPlan {
  int version = 1;
  std::string source_resource_id;
  int width = 0;
  int height = 0;
  int fps = 0;
  int64_t frame_count = 0;
  int min_seconds = 0;
  int max_seconds = 0;
  int min_ref_seconds = 0;
  double min_video_aspect = 0;
  double max_video_aspect = 0;
  std::vector<ReplacementSegment> segments;
};

boost::json::value ReplacementPlanJson(const ReplacementPlan& plan);
Result<ReplacementPlan> ReplacementPlanFromJson(const boost::json::value& v);

// The frame rate the pieces are cut at: rounded half away from zero, at
// most 60, and 24 when it rounds below 25.
Result<int> ReplacementFPS(double rate);

// The plan of a finish step: the node configuration's "manifest" text (at
// most 256 KiB), decoded and checked as a prepared plan whose pieces all
// have their generated video.
Result<ReplacementPlan> ReplacementManifest(const WorkflowNode& node);

Result<ReplacementPlan> PlanCharacterReplacement(int width, int height, int fps,
                                                 int64_t frame_count,
                                                 const std::vector<int64_t>& shot_changes,
                                                 int max_segments, const ReplacementLimits& limits);

}  // namespace zolvex::task
