// The canvas media transform task: one local media operation (a frame of
// a video, its audio...) applied with ffmpeg to one stored resource of the
// task's user, the output stored as a new resource. Like the timeline
// jobs it writes its own progress, completion and failure under the
// claim's lease, and stores its output through the resource store's
// idempotent recovery under "<task id>:0", so a claim after a crash reuses
// the stored output instead of running ffmpeg again. ffmpeg reads only the
// working copy, through the demuxer of its MIME type.
//
// Runs on the claim's thread; the ports are the application's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "library/asset/body.h"
#include "media/mediatools/tools.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/local_timeline_jobs.h"
#include "workbench/canvasworkflow/media_operations.h"

namespace zolvex::task {

struct OpenedResource {
  model::Resource resource;
  std::unique_ptr<asset::Body> body;
};

struct CanvasMediaPorts {
  repository::Repository repo;
  RecoverOwnedFn recover_owned;
  // One of the user's resources with its bytes (user id, resource id).
  std::function<Result<OpenedResource>(std::string_view, std::string_view)> open_resource;
  // Delivery of the succeeded task into the asset library. Optional.
  std::function<Status(const model::Task&)> deliver;
  // A task log row (user id, task id, level, message, detail). Optional.
  std::function<Status(std::string_view, std::string_view, std::string_view, std::string_view,
                       std::string_view)>
      log;
  LocalJobLogFn log_info;  // optional
  mediatools::ToolEnvironment tools;
};

// The ffmpeg input format of a source MIME type; empty for one we do not
// process.
std::string_view MediaInputFormat(std::string_view mime_type);

Status ProcessZadavuMedia(const Context& ctx, const CanvasMediaPorts& ports, model::Task task);

}  // namespace zolvex::task
