#include "agents/project/service.h"

#include "base/kernel/app_error.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/catalogue/project_store.h"
#include "store/repository/projects/guards.h"
#include "store/repository/tasks/task_reads.h"

namespace zolvex::project {

namespace {

// The port over the service's own workflow, so that project creation asks
// the same questions whatever serves them.
class BuiltinWorkflows final : public Workflows {
 public:
  explicit BuiltinWorkflows(const Service& service) : service_(service) {}
  Status EnsureBuiltinTemplate() override { return service_.EnsureBuiltinTemplate(); }
  Result<WorkflowSeed> PrepareDefault(std::string_view project_id) override {
    return service_.PrepareDefaultWorkflow(project_id);
  }

 private:
  const Service& service_;
};

constexpr char kArchivedMessage[] = "项目已归档，不能修改短剧生产数据";

}  // namespace

Service::Service(repository::Repository repo)
    : repo_(std::move(repo)), builtin_(std::make_unique<BuiltinWorkflows>(*this)) {
  workflows_ = builtin_.get();
}

Service::Service(repository::Repository repo, Workflows* workflows)
    : repo_(std::move(repo)), workflows_(workflows) {}

Service::~Service() = default;

Result<model::Project> Service::Owned(std::string_view user_id, std::string_view project_id) const {
  return repository::ProjectForUser(repo_, user_id, project_id);
}

Result<model::Project> Service::Active(std::string_view user_id,
                                       std::string_view project_id) const {
  ZX_ASSIGN_OR_RETURN(model::Project project, Owned(user_id, project_id));
  if (project.status == repository::kProjectStatusArchived) {
    return Fail(NewAppError(400, kArchivedMessage));
  }
  return project;
}

Status Service::EnsureTaskScopeActive(std::string_view user_id, std::string_view scope_id) const {
  auto r = repository::RequireTaskScopeActive(repo_, user_id, scope_id);
  if (r) return Ok();
  if (r.error().Is(repository::kErrTaskScopeArchived)) {
    return Fail(NewAppError(400, "项目已归档，无法创建生成任务"));
  }
  if (r.error().Is(repository::kErrTaskScopeNotActive)) {
    return Fail(NewAppError(400, "当前画布或项目不可用，无法创建生成任务"));
  }
  return r;
}

Error MapProjectWriteError(const Error& err) {
  struct Mapping {
    const Error* storage;
    int status;
    const char* message;
  };
  // In this order: a conflict is told before the refusals that may travel
  // with it.
  static const Mapping kMappings[] = {
      {&repository::kErrProjectRevisionChanged, 409, "项目已被其他操作更新，请重新加载后再保存"},
      {&repository::kErrExpectedRevisionRequired, 400, "请刷新后再保存分镜"},
      {&repository::kErrZadavuRevisionChanged, 409, "画布已被其他操作更新，无法完成项目关联"},
      {&repository::kErrProjectArchived, 400, kArchivedMessage},
      {&repository::kErrProjectUnitShotsChanged, 400, "本章分镜已发生变化，请刷新后重新确认"},
      {&repository::kErrProjectAssetStillReferenced, 400, "素材仍被项目镜头引用，请先解除镜头用途"},
      {&repository::kErrProjectAssetFolderNotEmpty, 400,
       "文件夹非空，请先移动其中的素材和子文件夹"},
  };
  for (const Mapping& m : kMappings) {
    if (!err.Is(*m.storage)) continue;
    // A conflict keeps the storage error, so callers can still tell which
    // revision moved; a refusal is told by its message alone.
    if (m.status == 409) return WrapAppError(409, m.message, err);
    return NewAppError(m.status, m.message);
  }
  return err;
}

Status RequireDurableRevision(const model::Project& project) {
  if (project.id.empty() || project.revision <= 0) return Fail("项目缺少有效的本地修订版本");
  return Ok();
}

Status RequireReadRevision(const model::Project& project, std::optional<int64_t> read) {
  // Told before any other refusal: what a stale page asks for is judged
  // against a state the user has not seen.
  if (read && *read != project.revision) {
    return Fail(MapProjectWriteError(repository::kErrProjectRevisionChanged));
  }
  return Ok();
}

}  // namespace zolvex::project
