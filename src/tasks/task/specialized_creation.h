// The requests that create the tasks which run on this machine instead of
// at a provider: timeline renders, timeline transcriptions and depth
// captures. Each is checked on its own terms and stored through the
// shared admission rules (client operation identity, draining, the active
// task limit, the project scope and one guarded insert), without the
// catalogue, secrets and media transport steps of generation requests.
// The Service members that take them are declared in service.h.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "media/editing/timeline.h"
#include "store/model/resource_records.h"

namespace zolvex::task {

// "timeline_render", "timeline_transcription", "depth_capture" and
// "zadavu_media_transform"; plain errors "task type is required" and
// "不支持的本地执行任务类型：<type>" otherwise.
Status ValidateLocalExecutorType(std::string_view type);

struct TimelineRenderCreateRequest {
  std::string project_id;  // "projectId"
  editing::Project timeline;
  editing::Options options;
  std::string client_operation_id;
  // A canvas node the render is for; set only by operation runs.
  std::string target_node_id;
  std::string trace_id;
  std::string request_id;
};

struct TimelineTranscriptionCreateRequest {
  std::string model;  // blank: the local whisper server
  std::string resource_id;
  std::string language;
  std::string project_id;
  std::string client_operation_id;
  std::string trace_id;
  std::string request_id;
};

struct DepthCaptureCreateRequest {
  std::string project_id;
  std::string node_id;
  std::string resource_id;
  std::string client_operation_id;
  std::string trace_id;
  std::string request_id;
};

// What a local task is admitted with: its schema values, the scope and
// the input it stores.
struct SpecializedAdmission {
  std::string type;
  std::string label;  // stored as the prompt
  std::string provider;
  std::string model;
  std::string stage;
  int progress = 0;
  std::string queued_log;
  std::string project_id;
  boost::json::object* input = nullptr;  // not owned
  std::string trace_id;
  std::string request_id;
};

// The bodies of the creating routes ("projectId", "timeline", "options",
// "clientOperationId"; "model", "resourceId", "language"; "nodeId").
// Malformed members are 400 "invalid_argument".
Result<TimelineRenderCreateRequest> TimelineRenderCreateRequestFromJson(
    const boost::json::value& v);
Result<TimelineTranscriptionCreateRequest> TimelineTranscriptionCreateRequestFromJson(
    const boost::json::value& v);
Result<DepthCaptureCreateRequest> DepthCaptureCreateRequestFromJson(const boost::json::value& v);

// A copy of the object whose "metadata" holds "clientOperationId" (the
// trimmed id), unless the id is blank or the metadata already has one.
boost::json::object WithClientOperation(const boost::json::object& input, std::string_view id);

}  // namespace zolvex::task
