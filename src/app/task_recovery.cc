// The recovery port of the task service: getting an existing task's result
// without generating again. A succeeded task's stored outputs are delivered
// again here (a paused download resumed first), a failed video, audio or
// upscale has its provider job asked again, and a failed image is
// recovered from the evidence its submission left.
#include "app/task_recovery.h"

#include <string>
#include <utility>

#include "repository/tasks/media_recovery_store.h"
#include "repository/tasks/task_rows.h"
#include "taskdelivery/delivery_stages.h"
#include "taskdelivery/download_control.h"

namespace zolvex::app {
namespace {

class ServiceRecovery final : public task::Recovery {
 public:
  ServiceRecovery(Service* s, repository::Repository repo) : s_(s), repo_(std::move(repo)) {}

  Status ResetBackoff(std::string_view user_id, std::string_view task_id) const override {
    return repository::ResetTaskRecoveryBackoff(repo_, user_id, task_id);
  }
  zolvex::Result<model::Task> RecoverImage(const Context& ctx, std::string_view user_id,
                                           std::string_view task_id) const override {
    return s_->RecoverFailedImageForUser(ctx, user_id, task_id);
  }
  zolvex::Result<model::Task> RecoverVideoOrUpscale(const Context& ctx, std::string_view user_id,
                                                    std::string_view task_id) const override {
    return s_->RecoverFailedVideoForUser(ctx, user_id, task_id);
  }
  zolvex::Result<model::Task> ResumeDelivery(const Context&, std::string_view user_id,
                                             std::string_view task_id) const override {
    ZX_ASSIGN_OR_RETURN(model::Task task, repository::LoadTaskByID(repo_, task_id, user_id));
    if (taskdelivery::DeliveryPaused(task.stage)) {
      ZX_ASSIGN_OR_RETURN(task, s_->GenerationDownloads().Resume(task));
    }
    ZX_RETURN_IF_ERROR(s_->DeliverSucceededTask(task));
    return repository::LoadTaskByID(repo_, task_id, user_id);
  }

 private:
  Service* s_;
  repository::Repository repo_;
};

}  // namespace

std::shared_ptr<const task::Recovery> NewTaskRecovery(Service& s,
                                                      const repository::Repository& repo) {
  return std::make_shared<const ServiceRecovery>(&s, repo);
}

}  // namespace zolvex::app
