#include "tasks/task/result_recovery.h"

#include <string_view>
#include <utility>

#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/admission_errors.h"

namespace zolvex::task {
namespace {

class ResultRecovery final : public Recovery {
 public:
  explicit ResultRecovery(ResultRecoveryDeps deps) : deps_(std::move(deps)) {}

  Status ResetBackoff(std::string_view user_id, std::string_view task_id) const override {
    return repository::ResetTaskRecoveryBackoff(deps_.repo, user_id, task_id);
  }
  Result<model::Task> RecoverImage(const Context& ctx, std::string_view user_id,
                                   std::string_view task_id) const override {
    if (deps_.images == nullptr) return Fail(ServiceUnavailable());
    return deps_.images->RecoverForUser(ctx, user_id, task_id);
  }
  Result<model::Task> RecoverVideoOrUpscale(const Context& ctx, std::string_view user_id,
                                            std::string_view task_id) const override {
    if (deps_.videos == nullptr) return Fail(ServiceUnavailable());
    return deps_.videos->RecoverForUser(ctx, user_id, task_id);
  }
  Result<model::Task> ResumeDelivery(const Context&, std::string_view user_id,
                                     std::string_view task_id) const override {
    ZX_ASSIGN_OR_RETURN(model::Task task, repository::LoadTaskByID(deps_.repo, task_id, user_id));
    const bool paused = task.stage == model::kTaskStageDeliveryPaused ||
                        task.stage == model::kTaskStageDeliveryTimedOut;
    if (paused && deps_.resume_delivery) {
      ZX_ASSIGN_OR_RETURN(task, deps_.resume_delivery(task));
    }
    if (deps_.deliver) ZX_RETURN_IF_ERROR(deps_.deliver(task));
    return repository::LoadTaskByID(deps_.repo, task_id, user_id);
  }

 private:
  ResultRecoveryDeps deps_;
};

}  // namespace

std::shared_ptr<const Recovery> NewResultRecovery(ResultRecoveryDeps deps) {
  return std::make_shared<const ResultRecovery>(std::move(deps));
}

}  // namespace zolvex::task
