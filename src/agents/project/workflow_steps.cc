// Workflow step changes: the transitions a step may take, what moves with
// it (its times, the next step, the instance) and the gates a chapter's
// stage must pass before it completes.
#include <algorithm>
#include <set>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/utf8.h"
#include "store/repository/projects/artifacts.h"
#include "store/repository/projects/candidates.h"
#include "store/repository/projects/shots.h"
#include "store/repository/projects/units.h"
#include "store/repository/projects/workflows.h"

namespace zolvex::project {

namespace {

// Only the target of a move is held against this list. A stored status outside it fails because no
// row of the transition table starts from it.
constexpr std::string_view kStepStatuses[] = {"pending",   "ready",  "running", "review",
                                              "completed", "failed", "skipped"};

struct StepTransition {
  std::string_view from;
  std::string_view to;
};

// Directed pairs: a completed step can only be run again, a skipped one only made ready, and a
// pending one must become ready before it runs. Staying on the same status has no row because it
// is accepted before the table is searched.
constexpr StepTransition kStepTransitions[] = {
    {"pending", "ready"},     {"pending", "skipped"}, {"ready", "running"},
    {"ready", "skipped"},     {"running", "review"},  {"running", "completed"},
    {"running", "failed"},    {"review", "running"},  {"review", "completed"},
    {"review", "failed"},     {"failed", "ready"},    {"failed", "running"},
    {"completed", "running"}, {"skipped", "ready"},
};

constexpr char kNoShotsMessage[] = "当前章节还没有分镜，不能完成本阶段";

// The status word and the move from the stored one, as the user is told.
Status CheckStepTransition(std::string_view from, std::string_view to) {
  // The target is checked before the equality below, so "odd" to "odd" is refused as an unknown
  // status instead of passing as no change.
  if (std::find(std::begin(kStepStatuses), std::end(kStepStatuses), to) ==
      std::end(kStepStatuses)) {
    return Fail(NewAppError(400, "不支持的工作流步骤状态"));
  }
  // An unchanged status is still a full update for the planner: output, error and times are
  // written again, and "completed" on a completed step passes the gates once more.
  if (from == to) return Ok();
  for (const StepTransition& t : kStepTransitions) {
    if (t.from == from && t.to == to) return Ok();
  }
  return Fail(NewAppError(400, "当前工作流步骤不能直接切换到目标状态"));
}

// A failed step is not finished: it gets no completion time and does not open the next step.
bool Finishes(std::string_view status) { return status == "completed" || status == "skipped"; }

// Whether the chapter's rows let the step complete. Only a chapter's
// instance has gates; the lists may hold rows of other chapters.
Status CompletionGateAllows(const model::WorkflowInstance* instance,
                            const model::WorkflowStepInstance& step, const model::ProjectUnit* unit,
                            std::span<const model::ProjectAssetCandidate> candidates,
                            std::span<const model::Shot> shots,
                            std::span<const model::ShotArtifact> artifacts) {
  if (instance == nullptr || TrimSpace(instance->unit_id).empty()) return Ok();
  // This comes before the key is looked at, so within a chapter's instance even a step without a
  // gate needs its chapter to exist.
  if (unit == nullptr) return Fail(NewAppError(400, "章节不存在，不能完成本阶段"));
  const std::string& unit_id = instance->unit_id;
  const std::string_view key = step.step_key;
  if (key == "story") {
    if (TrimSpace(unit->source_text).empty()) {
      return Fail(NewAppError(400, "章节正文为空，不能完成剧情阶段"));
    }
    return Ok();
  }
  if (key == "assets") {
    for (const model::ProjectAssetCandidate& c : candidates) {
      if (c.unit_id == unit_id && c.status == "pending_confirmation") {
        return Fail(NewAppError(400, "仍有待确认资产，不能完成资产拆分阶段"));
      }
    }
    return Ok();
  }
  if (key != "storyboard" && key != "previz" && key != "video" && key != "delivery") return Ok();
  std::vector<const model::Shot*> chapter;
  for (const model::Shot& s : shots) {
    if (s.unit_id == unit_id) chapter.push_back(&s);
  }
  // The checks below hold trivially for an empty list (0 covered shots is not less than 0), so a
  // chapter without shots has to be refused here.
  if (chapter.empty()) return Fail(NewAppError(400, kNoShotsMessage));
  if (key == "storyboard") {
    for (const model::Shot* s : chapter) {
      if (TrimSpace(s->current_revision_id).empty()) {
        return Fail(NewAppError(400, "存在没有分镜版本的镜头，不能完成分镜阶段"));
      }
    }
    return Ok();
  }
  // Previz asks for action boards; video and delivery share the same test on videos.
  const std::string_view type = key == "previz" ? "action_board" : "video";
  // Counts shots, not artifacts. With two shots and two videos for the first, the set holds one id
  // and 1 < 2 refuses. The views point into the caller's shots, which outlive this call.
  std::set<std::string_view> covered;
  for (const model::ShotArtifact& a : artifacts) {
    if (a.unit_id != unit_id || a.type != type || !a.selected || a.status != "ready") continue;
    for (const model::Shot* s : chapter) {
      // An artifact counts only for the shot's current revision, so giving a shot a new revision
      // uncovers it until an artifact of that revision is ready and selected.
      if (s->id == a.shot_id && s->current_revision_id == a.revision_id) covered.insert(s->id);
    }
  }
  if (covered.size() < chapter.size()) {
    if (type == "action_board") {
      return Fail(NewAppError(400, "仍有镜头缺少已通过的动作预演，不能完成本阶段"));
    }
    return Fail(NewAppError(400, "仍有镜头缺少可交付视频，不能完成本阶段"));
  }
  return Ok();
}

// The rows a step change writes, on the state read inside its transaction.
Result<repository::WorkflowProgressPlan> PlanWorkflowStepUpdate(
    TimePoint now, std::string_view status, const std::optional<std::string>& output,
    std::string_view error, const repository::WorkflowProgressCurrent& current) {
  const std::string to(TrimSpace(status));
  // Judged again because the step may have moved since the service read it outside the
  // transaction.
  ZX_RETURN_IF_ERROR(CheckStepTransition(current.step.status, to));
  model::WorkflowStepInstance step = current.step;
  step.status = to;
  // Absent output keeps what is stored, blank output resets it to an empty object, and other
  // output is stored untrimmed.
  if (output) step.output_json = TrimSpace(*output).empty() ? std::string("{}") : *output;
  step.error = TrimSpace(error);
  // The first start is kept: a step that returns to running from review or failed does not get a
  // new time.
  if (to == "running" && !step.started_at) step.started_at = now;
  // Leaving a finished status clears the time, so completed to running leaves no completion time
  // behind.
  step.completed_at = Finishes(to) ? std::optional<TimePoint>(now) : std::nullopt;
  step.updated_at = now;
  if (to == "completed") {
    ZX_RETURN_IF_ERROR(CompletionGateAllows(&current.instance, step,
                                            current.unit ? &*current.unit : nullptr,
                                            current.candidates, current.shots, current.artifacts));
  }
  repository::WorkflowProgressPlan plan;
  model::WorkflowInstance instance = current.instance;
  // Active is the default that the branches below override. A step that runs again thereby reopens
  // an instance that had completed or failed.
  instance.status = "active";
  instance.revision += 1;
  instance.updated_at = now;
  if (Finishes(to)) {
    if (current.next) {
      model::WorkflowStepInstance next = *current.next;
      // A next step that already moved on, say to running or skipped, keeps its status when this
      // one is finished again.
      if (next.status == "pending") {
        next.status = "ready";
        next.updated_at = now;
      }
      plan.next = std::move(next);
    } else {
      instance.status = "completed";
    }
  } else if (to == "failed") {
    instance.status = "failed";
  }
  plan.step = std::move(step);
  plan.instance = std::move(instance);
  return plan;
}

}  // namespace

// Refusals are settled first on plain reads: project, revision, step, move, output and gates. Only
// then does the write start, and it calls the planner with the rows it read itself.
Result<model::WorkflowStepInstance> Service::UpdateWorkflowStep(
    std::string_view user_id, std::string_view project_id, std::string_view step_id,
    const UpdateWorkflowStepRequest& request) const {
  ZX_ASSIGN_OR_RETURN(model::Project project, Active(user_id, project_id));
  // A page that shows an older state of the step is told so, not that the
  // step cannot make the move it offered.
  ZX_RETURN_IF_ERROR(RequireReadRevision(project, request.revision));
  ZX_ASSIGN_OR_RETURN(model::WorkflowStepInstance step,
                      repository::WorkflowStepForProject(repo_, project_id, step_id));
  const std::string to(TrimSpace(request.status));
  ZX_RETURN_IF_ERROR(CheckStepTransition(step.status, to));
  // Blank output is let through unparsed because the planner turns it into an empty object.
  if (request.output_json && !TrimSpace(*request.output_json).empty() &&
      !ParseJson(*request.output_json)) {
    return Fail(NewAppError(400, "工作流步骤输出必须是有效 JSON"));
  }
  if (to == "completed") {
    // A first judgement on fresh reads, so that a refusal needs no write;
    // the write judges again on what its own transaction reads.
    ZX_ASSIGN_OR_RETURN(model::WorkflowInstance instance,
                        repository::WorkflowInstance(repo_, step.workflow_instance_id));
    if (!TrimSpace(instance.unit_id).empty()) {
      ZX_ASSIGN_OR_RETURN(model::ProjectUnit unit,
                          repository::ProjectUnit(repo_, project_id, instance.unit_id));
      std::vector<model::Shot> shots;
      std::vector<model::ShotArtifact> artifacts;
      std::vector<model::ProjectAssetCandidate> candidates;
      const std::string_view key = step.step_key;
      // Loads just the lists the key's gate reads, so these conditions must follow
      // CompletionGateAllows. A gate that needs a list not loaded here would judge an empty one:
      // missing shots would refuse a good chapter.
      if (key == "storyboard" || key == "previz" || key == "video" || key == "delivery") {
        ZX_ASSIGN_OR_RETURN(shots, repository::ProjectShots(repo_, project_id));
      }
      if (key == "previz" || key == "video" || key == "delivery") {
        ZX_ASSIGN_OR_RETURN(artifacts, repository::ProjectShotArtifacts(repo_, project_id));
      }
      if (key == "assets") {
        ZX_ASSIGN_OR_RETURN(candidates, repository::ProjectAssetCandidates(repo_, project_id));
      }
      ZX_RETURN_IF_ERROR(
          CompletionGateAllows(&instance, step, &unit, candidates, shots, artifacts));
    }
  }
  auto written = repository::UpdateWorkflowProgressActive(
      repo_, user_id, project_id, step.id, project.revision,
      [&](const repository::WorkflowProgressCurrent& current) {
        // The lambda holds the request by reference, so it has to run before this call returns.
        // One reading of the clock stamps the step, the next step and the instance alike.
        return PlanWorkflowStepUpdate(repo_.Now(), request.status, request.output_json,
                                      request.error, current);
      });
  if (!written) return Fail(MapProjectWriteError(written.error()));
  return std::move(*written);
}

}  // namespace zolvex::project
