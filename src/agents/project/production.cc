// Production on a project canvas: where a result made there belongs for a
// shot and stage, and the linking of a finished task of the canvas to it,
// which checks the task and its chosen output against everything the task
// was linked to before and then writes the canvas link, the chapter's
// workflow, the generated asset and the registration in one transaction.
#include <algorithm>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/utf8.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/projects/artifacts.h"
#include "store/repository/projects/canvas_links.h"
#include "store/repository/projects/shots.h"
#include "store/repository/resources/generation_delivery_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_completion.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::project {

namespace {

// Ties a workflow step to what it yields: key is matched against the caller's step_key,
// artifact_type goes into the context and the registration, and media_kind is compared with the
// kind of the chosen resource.
struct ProductionStage {
  std::string_view key;
  std::string_view artifact_type;
  std::string_view media_kind;
};
// The step key and the artifact type are not interchangeable: "previz" registers an
// "action_board".
constexpr ProductionStage kProductionStages[] = {
    {"storyboard", "storyboard", "image"},
    {"previz", "action_board", "image"},
    {"video", "video", "video"},
    {"delivery", "delivery", "video"},
};

// Returns a pointer into the constant table, valid for the life of the program, or null for an
// unknown key. The match is exact, so callers trim first.
const ProductionStage* StageOf(std::string_view key) {
  for (const ProductionStage& s : kProductionStages) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// Builds a 409 whose reason is a fixed code callers can tell apart without reading the message.
AppError ProductionError(const char* reason, const char* message) {
  AppError e = NewAppError(409, message);
  e.reason = reason;
  return e;
}

// The task's outputs with their local media: a provider that answered with
// links leaves no resource in the task's result, and its delivery records
// the downloaded media among the task's results instead.
Result<std::vector<task::CanonicalOutput>> StoredTaskOutputs(const repository::Repository& repo,
                                                             const model::Task& task) {
  std::vector<task::CanonicalOutput> outputs = task::CanonicalOutputs(task.result_json, task.type);
  ZX_ASSIGN_OR_RETURN(std::vector<model::Result> rows,
                      repository::GenerationOutputResults(repo, task.id));
  ZX_ASSIGN_OR_RETURN(std::vector<task::CanonicalOutput> delivered,
                      task::DecodeOutputResults(rows));
  for (task::CanonicalOutput& d : delivered) {
    // The negative test has to come before the cast, since -1 as size_t would become a huge index
    // and a huge resize.
    if (d.resource_id.empty() || d.output_index < 0) continue;
    const auto index = static_cast<size_t>(d.output_index);
    // A delivered index of 2 against a single output grows the list to 3 and leaves entry 1 with
    // an empty resource_id, so readers must expect gaps. The reference is taken after the resize,
    // which may move the elements.
    if (index >= outputs.size()) outputs.resize(index + 1);
    task::CanonicalOutput& o = outputs[index];
    // A resource already named in the task's result wins; delivered rows only fill entries that
    // have none.
    if (!o.resource_id.empty()) continue;
    o.output_index = d.output_index;
    o.resource_id = d.resource_id;
    if (o.media_type.empty()) o.media_type = d.media_type;
  }
  return outputs;
}

constexpr char kNotReady[] = "production_output_not_ready";
constexpr char kTypeMismatch[] = "production_output_type_mismatch";
constexpr char kAlreadyLinked[] = "production_task_already_linked";

}  // namespace

// Resolves a canvas, shot and stage to the ids a registration needs, without writing. The missing
// canvas link or workflow step is not an error: linked and workflow_available report them, and the
// registering methods below create what is absent.
Result<project::ZadavuProductionContext> Service::ZadavuProductionContext(
    std::string_view user_id, std::string_view project_id, std::string_view zadavu_id,
    std::string_view unit_id, std::string_view shot_id, std::string_view step_key) const {
  const std::string unit(TrimSpace(unit_id));
  if (unit.empty()) return Fail(NewAppError(400, "请选择制作章节"));
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                      repository::ZadavuProjectForUser(repo_, user_id, TrimSpace(zadavu_id)));
  // A canvas that belongs to no project yet passes; only one owned by a different project is
  // refused.
  if (!canvas.project_id.empty() && canvas.project_id != project_id) {
    return Fail(ProductionError("production_zadavu_project_conflict",
                                "画布已经属于其他项目，请先明确调整归属"));
  }
  ZX_ASSIGN_OR_RETURN(model::Shot shot,
                      repository::ShotForProject(repo_, project_id, TrimSpace(shot_id)));
  // Beyond this point shot.current_revision_id is not empty, so a context that is returned always
  // carries a revision.
  if (shot.unit_id != unit || shot.current_revision_id.empty()) {
    return Fail(NewAppError(400, "镜头不属于所选章节或没有可用版本"));
  }
  const std::string key(TrimSpace(step_key));
  const ProductionStage* stage = StageOf(key);
  if (stage == nullptr) return Fail(NewAppError(400, "请选择分镜、预演、视频或交付阶段"));
  project::ZadavuProductionContext c;
  c.project_id = std::string(project_id);
  c.zadavu_id = canvas.id;
  c.unit_id = shot.unit_id;
  c.shot_id = shot.id;
  c.shot_revision_id = shot.current_revision_id;
  c.step_key = key;
  c.artifact_type = std::string(stage->artifact_type);
  auto link = repository::ZadavuUnitLink(repo_, project_id, canvas.id, shot.unit_id);
  // Not found is the ordinary answer for a canvas not linked to the unit yet and ends as linked =
  // false. Any other error is passed on, so a failed read is not mistaken for a missing link.
  if (!link && !link.error().Is(repository::kErrNotFound)) return Fail(link.error());
  c.linked = link.has_value();
  ZX_ASSIGN_OR_RETURN(std::vector<WorkflowDetail> workflows, WorkflowDetails(project_id));
  // Takes the first unit-scoped workflow of this chapter that contains the step. One that lacks
  // the step is passed over, so workflow_available can be false even though the chapter has a
  // workflow.
  for (const WorkflowDetail& w : workflows) {
    if (w.instance.unit_id != shot.unit_id || w.instance.scope != "unit") continue;
    auto step =
        std::find_if(w.steps.begin(), w.steps.end(),
                     [&](const model::WorkflowStepInstance& s) { return s.step_key == key; });
    if (step == w.steps.end()) continue;
    c.workflow_step_id = step->id;
    c.workflow_available = true;
    break;
  }
  return c;
}

// Works in two phases: first it checks the request, task, output, resource and earlier records,
// then it creates the missing link and workflow, the asset and the registration. Nothing is
// written until the checks have passed. Repeating a request with the same shot, revision and
// resource gets through the checks on earlier records.
Result<ZadavuProductionTaskResult> Service::RegisterZadavuProductionTask(
    std::string_view user_id, std::string_view project_id, std::string_view zadavu_id,
    const ZadavuProductionTaskRequest& request) const {
  ZadavuProductionTaskResult result;
  // Every step runs on one transaction, through a service bound to it, so
  // a refusal late in the linking leaves no canvas link, workflow or asset.
  ZX_RETURN_IF_ERROR(repo_.Transaction([&](const repository::Repository& tx) -> Status {
    Service inner(tx);
    inner.SetLogger(log_);
    ZX_ASSIGN_OR_RETURN(
        project::ZadavuProductionContext context,
        inner.ZadavuProductionContext(user_id, project_id, zadavu_id, request.unit_id,
                                      request.shot_id, request.step_key));
    const std::string revision(TrimSpace(request.shot_revision_id));
    // The caller has to send the revision it was looking at. If the shot has moved from revision A
    // to B meanwhile, a request carrying A is refused instead of being attached to B.
    if (revision.empty() || revision != context.shot_revision_id) {
      return Fail(ProductionError("production_revision_conflict",
                                  "镜头已变化，请查看当前版本后重新确认关联"));
    }
    ZX_ASSIGN_OR_RETURN(model::Task task,
                        repository::TaskForUser(tx, user_id, TrimSpace(request.task_id)));
    // For a canvas task, project_id holds the canvas id, so it is compared with zadavu_id and not
    // with the project_id argument.
    if (task.project_id != context.zadavu_id) {
      return Fail(ProductionError("production_task_zadavu_mismatch", "只能关联当前画布的生成任务"));
    }
    if (task.status != "succeeded") {
      return Fail(ProductionError(kNotReady, "原任务尚未完成，请等待原任务结果"));
    }
    ZX_ASSIGN_OR_RETURN(const std::vector<task::CanonicalOutput> outputs,
                        StoredTaskOutputs(tx, task));
    // A named resource must be among the outputs. Without a name, a single output is taken and two
    // or more are refused, so the choice is never guessed. Entries without a resource count
    // towards that number as well.
    const std::string wanted(TrimSpace(request.resource_id));
    // Points into outputs, which is const and lives until the lambda ends, so the pointer stays
    // valid through the registration.
    const task::CanonicalOutput* chosen = nullptr;
    if (!wanted.empty()) {
      auto it = std::find_if(outputs.begin(), outputs.end(), [&](const task::CanonicalOutput& o) {
        return o.resource_id == wanted;
      });
      if (it != outputs.end()) chosen = &*it;
    } else if (outputs.size() >= 2) {
      return Fail(ProductionError("production_output_selection_required",
                                  "这个任务有多个产物，请明确选择要关联的素材"));
    } else if (!outputs.empty()) {
      chosen = &outputs.front();
    }
    // Catches three cases at once: a task with no outputs, a named resource the task did not
    // produce, and a single output that has no stored media yet.
    if (chosen == nullptr || chosen->resource_id.empty()) {
      return Fail(ProductionError(kNotReady, "原任务尚无本地可用素材，请恢复原任务结果后再关联"));
    }
    ZX_ASSIGN_OR_RETURN(model::Resource resource,
                        repository::ResourceForUser(tx, user_id, chosen->resource_id));
    if (resource.status != "ready") {
      return Fail(ProductionError(kNotReady, "素材仍在下载或保存，请等待原素材恢复"));
    }
    // Two separate comparisons follow: the resource against what the task said it made, then
    // against what the stage takes. An image that is consistent with its task still fails the
    // second one for the "video" stage.
    if (resource.kind != chosen->media_type) {
      return Fail(ProductionError(kTypeMismatch, "原任务素材的类型校验失败"));
    }
    // StageOf cannot return null here, because the context was built only after the same key had
    // been found in the table.
    if (resource.kind != StageOf(context.step_key)->media_kind) {
      return Fail(ProductionError(kTypeMismatch, "所选素材类型与制作阶段不一致"));
    }
    ZX_ASSIGN_OR_RETURN(std::vector<model::ProductionTaskLink> links,
                        repository::ProductionLinksForTask(tx, task.id));
    // Each earlier link must name the same project, shot and artifact type. A task linked to shot
    // A as "video" is refused for shot B, and also for shot A as "delivery".
    for (const model::ProductionTaskLink& l : links) {
      if (l.project_id != project_id || l.shot_id != context.shot_id ||
          l.artifact_type != context.artifact_type) {
        return Fail(
            ProductionError(kAlreadyLinked, "此任务已有其他制作记录，请使用该记录中的素材"));
      }
    }
    ZX_ASSIGN_OR_RETURN(std::vector<model::ShotArtifact> artifacts,
                        repository::ShotArtifactsForTask(tx, task.id));
    // An artifact already recorded for the task must hold this very resource and this revision;
    // the two mismatches get different reason codes.
    for (const model::ShotArtifact& a : artifacts) {
      if (a.resource_id != resource.id) {
        return Fail(ProductionError(kAlreadyLinked, "此任务已关联其他产物，请使用已有制作记录"));
      }
      if (a.revision_id != context.shot_revision_id) {
        return Fail(
            ProductionError("production_output_revision_mismatch",
                            "此任务已登记在旧镜头版本中，原素材仍保留，请查看已有制作记录"));
      }
    }
    // The writes begin here. They go through inner so that they belong to tx and are undone if a
    // later step fails.
    if (!context.linked) {
      ZX_RETURN_IF_ERROR(inner.LinkZadavuUnit(user_id, project_id, context.zadavu_id,
                                              context.unit_id, "storyboard"));
    }
    if (!context.workflow_available) {
      ZX_RETURN_IF_ERROR(inner.CreateUnitWorkflow(user_id, project_id, context.unit_id));
    }
    // Read again because a workflow created just above has a step id that the first context could
    // not hold, and the registration needs it.
    ZX_ASSIGN_OR_RETURN(
        context, inner.ZadavuProductionContext(user_id, project_id, zadavu_id, request.unit_id,
                                               request.shot_id, request.step_key));
    // The asset version comes before the registration, which refers to it by id.
    ZX_ASSIGN_OR_RETURN(std::string version_id, inner.EnsureGeneratedProjectAsset(
                                                    user_id, project_id, task.id, context.shot_id,
                                                    resource.id, chosen->media_type, task.prompt));
    RegisterTaskOutputRequest registration;
    registration.task_id = task.id;
    registration.zadavu_id = context.zadavu_id;
    registration.unit_id = context.unit_id;
    registration.shot_id = context.shot_id;
    registration.shot_revision_id = context.shot_revision_id;
    registration.artifact_type = context.artifact_type;
    registration.asset_version_id = version_id;
    registration.resource_id = resource.id;
    registration.media_type = chosen->media_type;
    ZX_ASSIGN_OR_RETURN(
        result.step,
        inner.RegisterTaskOutput(user_id, project_id, context.workflow_step_id, registration));
    // The move has to follow the registration, which reads the step id out of context.
    result.context = std::move(context);
    result.task_id = task.id;
    result.resource_id = resource.id;
    return Ok();
  }));
  return result;
}

// Registers a shot task's output from the task itself, with no user choosing it. A task that does
// not concern a shot on a canvas returns Ok and changes nothing; once it does, a missing project,
// output or usable resource is an error.
Status Service::RegisterShotTaskOutput(const model::Task& task, std::string_view domain_project_id,
                                       const RegisterTaskOutputRequest& shot) const {
  // The artifact a row's node makes and the stage whose step it is
  // registered on: a voice goes with the clip it is heard over.
  struct ShotOutput {
    std::string_view artifact_type, step_key, media_kind;
  };
  // "voice" is the row where the artifact type and step differ: its audio is registered on the
  // "video" step. Types without a row here, such as "delivery", are left alone by the test below.
  constexpr ShotOutput kShotOutputs[] = {
      {"storyboard", "storyboard", "image"},
      {"video", "video", "video"},
      {"voice", "video", "audio"},
  };
  const std::string artifact(TrimSpace(shot.artifact_type));
  const std::string shot_id(TrimSpace(shot.shot_id));
  const auto* kind = std::find_if(std::begin(kShotOutputs), std::end(kShotOutputs),
                                  [&](const ShotOutput& o) { return o.artifact_type == artifact; });
  if (shot_id.empty() || kind == std::end(kShotOutputs)) return Ok();
  // Only a canvas's task: the canvas is where the row and its shot meet.
  auto canvas = repository::ZadavuProjectForUser(repo_, task.user_id, TrimSpace(task.project_id));
  if (!canvas) {
    // Only not found means that the task has no canvas; other errors are returned, so a failed
    // lookup does not pass for a task with nothing to register.
    if (canvas.error().Is(repository::kErrNotFound)) return Ok();
    return Fail(canvas.error());
  }
  // The explicit project id wins and the canvas's own is the fallback. If both are set and differ,
  // ZadavuProductionContext refuses with the project conflict.
  std::string project_id(TrimSpace(domain_project_id));
  if (project_id.empty()) project_id = TrimSpace(canvas->project_id);
  if (project_id.empty()) return Fail("任务未提供短剧项目 ID，无法登记产物");
  ZX_ASSIGN_OR_RETURN(const std::vector<task::CanonicalOutput> outputs,
                      StoredTaskOutputs(repo_, task));
  // Takes the first output that has a resource and asks for no selection, unlike the request path
  // above. For entries with no resource, then "r7", then "r8", it picks "r7".
  auto chosen = std::find_if(outputs.begin(), outputs.end(),
                             [](const task::CanonicalOutput& o) { return !o.resource_id.empty(); });
  if (chosen == outputs.end()) {
    return Fail(ProductionError(kNotReady, "原任务尚无本地可用素材，请恢复原任务结果后再关联"));
  }
  // The lambda uses chosen, kind and canvas by reference; they all outlive the call, because
  // outputs and the table belong to the enclosing function.
  return repo_.Transaction([&](const repository::Repository& tx) -> Status {
    Service inner(tx);
    inner.SetLogger(log_);
    ZX_ASSIGN_OR_RETURN(model::Resource resource,
                        repository::ResourceForUser(tx, task.user_id, chosen->resource_id));
    if (resource.status != "ready") {
      return Fail(ProductionError(kNotReady, "素材仍在下载或保存，请等待原素材恢复"));
    }
    if (resource.kind != kind->media_kind) {
      return Fail(ProductionError(kTypeMismatch, "所选素材类型与制作阶段不一致"));
    }
    // ZadavuProductionContext rejects an empty unit, so a row without one takes it from the shot
    // itself.
    std::string unit_id(TrimSpace(shot.unit_id));
    if (unit_id.empty()) {
      ZX_ASSIGN_OR_RETURN(model::Shot row, repository::ShotForProject(tx, project_id, shot_id));
      unit_id = row.unit_id;
    }
    // The step key from the table goes in, not the artifact type. For "voice" the context
    // therefore comes back with artifact_type "video".
    ZX_ASSIGN_OR_RETURN(project::ZadavuProductionContext context,
                        inner.ZadavuProductionContext(task.user_id, project_id, canvas->id, unit_id,
                                                      shot_id, kind->step_key));
    if (!context.linked) {
      ZX_RETURN_IF_ERROR(inner.LinkZadavuUnit(task.user_id, project_id, context.zadavu_id,
                                              context.unit_id, "storyboard"));
    }
    if (!context.workflow_available) {
      ZX_RETURN_IF_ERROR(inner.CreateUnitWorkflow(task.user_id, project_id, context.unit_id));
      // Only a new workflow calls for a second read, since it supplies the step id. After a new
      // link alone, context.linked stays false, but nothing below reads it.
      ZX_ASSIGN_OR_RETURN(
          context, inner.ZadavuProductionContext(task.user_id, project_id, canvas->id, unit_id,
                                                 shot_id, kind->step_key));
    }
    const std::string media(kind->media_kind);
    ZX_ASSIGN_OR_RETURN(
        std::string version_id,
        inner.EnsureGeneratedProjectAsset(task.user_id, project_id, task.id, context.shot_id,
                                          resource.id, media, task.prompt));
    RegisterTaskOutputRequest registration;
    registration.task_id = task.id;
    registration.zadavu_id = context.zadavu_id;
    registration.unit_id = context.unit_id;
    registration.shot_id = context.shot_id;
    // The revision the row was made from: an output of a shot revised
    // since is kept as that older revision's, not shown as current.
    registration.shot_revision_id = TrimSpace(shot.shot_revision_id);
    // Uses the row's own type and not context.artifact_type, which would turn a "voice" into a
    // "video".
    registration.artifact_type = artifact;
    registration.asset_version_id = version_id;
    registration.resource_id = resource.id;
    registration.media_type = media;
    // Hands the task's whole result along with the registration; the request path above leaves
    // this field unset.
    registration.output_json = task.result_json;
    ZX_RETURN_IF_ERROR(
        inner.RegisterTaskOutput(task.user_id, project_id, context.workflow_step_id, registration));
    return Ok();
  });
}

}  // namespace zolvex::project
