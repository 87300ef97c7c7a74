// The depth capture service of the workspace and its two ports: the media
// port over the service's resources (the source opened as the user's
// resource, the result stored as a local video upload under its upload
// key) and the task port over the claimed row (progress and failure under
// the task's lease as the local jobs write them, the completion guarded by
// "running" and the lease, then the delivery into the library).
#include <unistd.h>

#include "app/app/application.h"
#include "app/app/depth_manifest_key.h"
#include "app/app/generation_road.h"
#include "app/app/service_steps.h"
#include "app/app/workspace_diagnostics.h"
#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "library/asset/body.h"
#include "library/asset/service.h"
#include "providers/generation/transport/request_evidence.h"
#include "tasks/depthcapture/service.h"
#include "tasks/depthcapture/worker.h"
#include "tasks/task/local_timeline_jobs.h"
#include "tasks/taskbinding/task_output_delivery.h"

namespace zolvex::app {
namespace {

// Lets depth capture read an asset::Body through its own SourceBody interface. The wrapper owns
// the body and uses body_ without a null check, so it must be built with a body; DepthMedia::Open
// wraps one only after testing for it.
class OpenedAssetBody final : public depthcapture::SourceBody {
 public:
  explicit OpenedAssetBody(std::unique_ptr<asset::Body> body) : body_(std::move(body)) {}
  zolvex::Result<size_t> Read(std::span<char> out) override { return body_->Read(out); }
  void Close() override { body_->Close(); }

 private:
  std::unique_ptr<asset::Body> body_;
};

class DepthMedia final : public depthcapture::Media {
 public:
  explicit DepthMedia(asset::Service* resources) : resources_(resources) {}
  // Fails with the resource service's own error. A resource that opens without a body is still a
  // success here, with out.body left null, so the caller has to check the body as well as the
  // result.
  zolvex::Result<depthcapture::OpenedSource> Open(std::string_view user_id,
                                                  std::string_view resource_id) override {
    ZX_ASSIGN_OR_RETURN(asset::Service::Opened opened, resources_->Open(user_id, resource_id));
    depthcapture::OpenedSource out;
    out.resource = std::move(opened.resource);
    if (opened.body) out.body = std::make_unique<OpenedAssetBody>(std::move(opened.body));
    return out;
  }
  // Stores the video behind fd for the user. The caller keeps its descriptor and vouches for size,
  // dimensions and duration: beyond the sign checks on size and fd, the values go into the facts
  // as given.
  zolvex::Result<model::Resource> SaveVideo(std::string_view user_id, std::string_view file_name,
                                            int64_t size, int width, int height,
                                            int64_t duration_ms, int fd,
                                            std::string_view upload_key) override {
    if (size <= 0 || fd < 0) return Fail(NewAppError(400, "请选择要上传的文件"));
    // The body works on a duplicate, so the caller's fd stays open whatever becomes of this one.
    const int own = ::dup(fd);
    if (own < 0) return Fail(Error::Errno("dup"));
    asset::FileBody body(own);
    // A duplicate shares its file offset with fd, which may stand at the end once the file has
    // been written. Without the rewind the upload could start reading there; the caller's offset
    // moves back to the start too.
    ZX_RETURN_IF_ERROR(body.Rewind());
    asset::MediaFacts facts;
    facts.kind = "video";
    facts.file_name = std::string(file_name);
    facts.media_type = "video/mp4";
    facts.size = size;
    facts.width = width;
    facts.height = height;
    facts.duration_ms = duration_ms;
    // The upload key makes a repeated save harmless: the same video under the same key gives back
    // the resource already stored.
    return resources_->UploadLocalFile(user_id, facts, &body, {std::string(upload_key)});
  }

 private:
  asset::Service* resources_;
};

// The diagnostics keep a message of 240 characters or more as "…" and
// its last 239.
std::string DiagnosticText(std::string_view message) {
  // Trimming comes first, so that blanks at the end do not take up places among the characters
  // kept.
  return depthcapture::LastRunes(Trim(message), 239);
}

// Writes the state of a depth task to its row. Fail and Complete change only their own copy of the
// task, so the worker's task keeps the values it was claimed with.
class DepthTasks final : public depthcapture::Tasks {
 public:
  DepthTasks(const GenerationRoad* road, const taskbinding::TaskOutputDelivery* outputs,
             std::filesystem::path data_dir, const Clock* clock, repository::Repository repo)
      : road_(road),
        outputs_(outputs),
        data_dir_(std::move(data_dir)),
        clock_(clock),
        repo_(std::move(repo)) {}

  Status Progress(const model::Task& task, std::string_view stage, int percent) override {
    return task::UpdateTimelineTaskProgress(repo_, task, stage, percent);
  }

  // The diagnostics go onto the copy before FailTimelineTask receives it. They hold the shortened
  // text, while the message itself is passed on at full length.
  Status Fail(const model::Task& task, std::string_view stage, std::string_view message) override {
    model::Task t = task;
    auto secrets = WorkspaceSecretValues(repo_, data_dir_);
    generation::CaptureTaskFailureDiagnostics(t, Error::New(DiagnosticText(message)),
                                              "local_result", clock_->Now(),
                                              secrets ? *secrets : std::vector<std::string>{});
    // The capture may leave the diagnostics unset. Where they exist, the stage, request id and
    // result are set here, after the capture, so these values are the ones that stand.
    if (t.failure_diagnostics) {
      t.failure_diagnostics->stage = std::string(stage);
      t.failure_diagnostics->request_id = task.request_id;
      t.failure_diagnostics->execution_result = "failed";
    }
    // The log function captures the road pointer instead of this, so it does not depend on the
    // life of the port.
    const GenerationRoad* road = road_;
    task::LocalJobLogFn log = [road](std::string_view user_id, std::string_view task_id,
                                     std::string_view line, std::string_view detail) {
      return road->Log(user_id, task_id, model::kTaskLogInfo, line, detail);
    };
    return task::FailTimelineTask(repo_, log, t, stage, message);
  }

  // The order matters: the completion is saved first, and only a saved task is delivered. A failed
  // save is returned as an error. A failed delivery is only logged and Ok is returned, so the
  // worker does not treat a task already stored as succeeded as a failure.
  Status Complete(const model::Task& task, const depthcapture::Result& result) override {
    model::Task t = task;
    if (Status saved =
            task::SaveLocalTaskCompletion(repo_, t, "已完成", depthcapture::ResultJson(result));
        !saved) {
      return zolvex::Fail(Error::Wrap("写入深度处理完成态失败", saved.error()));
    }
    // A null outputs_ counts as a failed delivery and ends up in the log below.
    Status delivered = outputs_ != nullptr ? outputs_->DeliverSucceededTask(t)
                                           : zolvex::Fail(WorkspaceNotInitialized());
    if (!delivered) {
      (void)road_->Log(t.user_id, t.id, model::kTaskLogError, "深度处理成功但结果交付失败",
                       delivered.error().Text());
    }
    return Ok();
  }

 private:
  // Built before depth capture and outliving it.
  const GenerationRoad* road_;
  const taskbinding::TaskOutputDelivery* outputs_;
  std::filesystem::path data_dir_;
  const Clock* clock_;
  repository::Repository repo_;
};

}  // namespace

// The ports keep plain pointers to resources, road and outputs, so these must outlive the returned
// service. Without a repository c.tasks stays unset, while the media port is always supplied.
std::shared_ptr<depthcapture::Service> BuildDepthCapture(
    const ServiceOptions& o, asset::Service& resources, const GenerationRoad& road,
    const taskbinding::TaskOutputDelivery* outputs) {
  depthcapture::Config c;
  c.data_dir = o.data_dir.string();
  c.media = std::make_shared<DepthMedia>(&resources);
  if (o.repo) {
    c.tasks = std::make_shared<DepthTasks>(&road, outputs, o.data_dir,
                                           o.clock != nullptr ? o.clock : &RealClock(), *o.repo);
  }
  c.windows_key = std::string(DepthManifestKey());
  return depthcapture::Service::New(std::move(c));
}

std::shared_ptr<depthcapture::Service> Application::DepthCapture() { return depth_capture_; }

}  // namespace zolvex::app
