// The scheduler's pass over the queued and running runs: each run's steps
// in execution order, a task found by its step key or submitted for every
// ready step, finished tasks taken over as the step's resource, text or
// candidates.
#include <boost/json.hpp>
#include <chrono>
#include <stop_token>

#include "base/kernel/json.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_completion.h"
#include "workbench/canvasworkflow/json_fields.h"
#include "workbench/canvasworkflow/media_operations.h"
#include "workbench/canvasworkflow/runs.h"

namespace zolvex::canvasworkflow {
namespace {

constexpr char kImageSelect[] = "image.select";
constexpr char kReplaceCharacter[] = "video.replace-character";

void FailRun(Run& run, Step* step, const std::string& text) {
  if (step != nullptr) {
    step->status = kStepFailed;
    step->error = text;
  }
  run.status = kRunFailed;
  run.error = text;
}

// The resource of the step at the far end of the last edge into the node.
std::string InputResource(const Definition& d, const Node& node, const StepPointers& steps) {
  std::string out;
  for (const Edge& e : d.edges) {
    if (e.to != node.id) continue;
    auto step = steps.find(e.from);
    out = step == steps.end() ? std::string() : step->second->resource_id;
  }
  return out;
}

bool Ready(const Definition& d, const Node& node, const StepPointers& steps) {
  for (const Edge& e : d.edges) {
    if (e.to != node.id) continue;
    auto step = steps.find(e.from);
    if (step == steps.end() || step->second->status != kStepSucceeded) return false;
  }
  return true;
}

void RebuildOutputs(Run& run, const Definition& d, const NodesByID& nodes,
                    const StepPointers& steps) {
  run.outputs.clear();
  for (const std::string& id : d.output_node_ids) {
    auto step = steps.find(id);
    if (step == steps.end() || step->second->status != kStepSucceeded) continue;
    const Step& s = *step->second;
    auto node = nodes.find(id);
    const std::string media = node == nodes.end() ? std::string() : node->second.media_type;
    if (!s.resource_id.empty() || s.candidates.size() < 2) {
      run.outputs.push_back(Output{s.review_required, id, media, s.resource_id, s.text});
      continue;
    }
    for (const Value& c : s.candidates) {
      run.outputs.push_back(Output{s.review_required, id, media, c.resource_id, ""});
    }
  }
}

}  // namespace

void Runs::StartScheduler(const Context& ctx) const {
  {
    std::lock_guard lock(mu_);
    if (loop_) return;
    loop_ = true;
  }
  Runs runs = *this;
  const bool started = host_->RunLoop([runs, start = ctx](const Context& worker) {
    Context both = worker.WithCancel();
    {
      std::stop_callback stop(start.StopToken(), [&both] { both.Cancel(); });
      const Clock& clock = runs.repo_.clock();
      while (!both.Done() && !start.Done()) {
        if (!clock.SleepFor(both, std::chrono::seconds(1))) break;
        if (start.Done()) break;
        runs.AdvanceAll(worker);
      }
    }
    std::lock_guard lock(runs.mu_);
    runs.loop_ = false;
  });
  if (!started) {
    std::lock_guard lock(mu_);
    loop_ = false;
  }
}

void Runs::AdvanceAll(const Context& ctx) const {
  if (ctx.Done() || host_->Draining()) return;
  // The list only fixes the order; each run is read again under the mutex,
  // since a user's action may have changed or ended it in the meantime.
  auto ids = repository::QueryColumns<model::ZadavuWorkflowRun>(
      repo_, {"id"}, "WHERE status IN ('queued', 'running') ORDER BY created_at ASC", {});
  if (!ids) return;
  for (const model::ZadavuWorkflowRun& listed : *ids) {
    if (ctx.Done() || host_->Draining()) return;
    PassTurn turn(mu_);
    const sqldb::Value args[] = {listed.id};
    auto row = repository::FirstRecord<model::ZadavuWorkflowRun>(
        repo_, "WHERE id = ? AND status IN ('queued', 'running')", args);
    if (!row) return;
    if (*row) AdvanceLocked(**row);
  }
}

Status Runs::Save(model::ZadavuWorkflowRun& row, const Run& run) const {
  row.state_json = WriteJson(RunToJson(run));
  row.status = run.status;
  return repository::Save(repo_, row);
}

void Runs::AdvanceLocked(model::ZadavuWorkflowRun& row) const {
  auto [run, read] = RunFromRow(row);
  if (!read) {
    FailRun(run, nullptr, "工作流运行记录无法读取，请检查运行记录");
    (void)Save(row, run);
    return;
  }
  auto definition = ParseDefinition(row.definition_json);
  if (!definition) {
    FailRun(run, nullptr, "工作流定义无法读取，请重新保存模板");
    (void)Save(row, run);
    return;
  }
  if (auto recipes = host_->ReferenceIDs(row.recipe_cipher); !recipes) {
    const RecipeError* re = recipes.error().As<RecipeError>();
    FailRun(run, nullptr,
            re != nullptr && !re->decrypt ? "工作流配方无法读取，请重新保存模板"
                                          : "无法读取工作流配方，请重新保存模板");
    (void)Save(row, run);
    return;
  }
  const Definition& d = *definition;
  NodesByID nodes;
  for (const Node& n : d.nodes) nodes.emplace(n.id, n);
  StepPointers steps;
  for (Step& s : run.steps) steps.emplace(s.node_id, &s);
  run.status = kRunRunning;
  run.error.clear();

  for (Step& step : run.steps) {
    Node unknown;
    unknown.id = step.node_id;
    auto found = nodes.find(step.node_id);
    const Node& node = found != nodes.end() ? found->second : unknown;
    if (node.role == kRoleConstant || node.role == kRoleInput) continue;
    if (step.status == kStepSucceeded) continue;
    if (step.status == kStepFailed) {
      FailRun(run, nullptr, step.error);
      break;
    }
    if (!Ready(d, node, steps)) continue;

    if (node.operation_id == kImageSelect) {
      step.candidates = ImageCandidates(steps, node, d);
      if (step.candidates.size() == 1) {
        step.resource_id = step.candidates[0].resource_id;
        step.status = kStepSucceeded;
      } else if (step.candidates.size() > 1) {
        step.status = kStepWaitingSelection;
      } else {
        FailRun(run, &step, "上游没有可选择的图片");
      }
      if (!Save(row, run)) return;
      // Once the run has failed, nothing further is paid for.
      if (run.status == kRunFailed) break;
      continue;
    }
    if (node.operation_id == kReplaceCharacter) {
      if (Status advanced = AdvanceReplacement(row, steps, step, node, d); !advanced) {
        FailRun(run, &step, host_->FailureMessage(advanced.error().Text(), "", ""));
      }
      if (!Save(row, run)) return;
      if (run.status == kRunFailed) break;
      continue;
    }
    if (TaskStep(row, run, step, node, nodes, steps, d) == StepEnd::kEndWalk) break;
    if (!Save(row, run)) return;
    if (run.status == kRunFailed) break;
  }

  RebuildOutputs(run, d, nodes, steps);
  bool all = true;
  for (const Step& s : run.steps) all = all && s.status == kStepSucceeded;
  if (all) run.status = kRunSucceeded;
  (void)Save(row, run);
}

Result<model::Task> Runs::Submit(const model::ZadavuWorkflowRun& row, const Node& node,
                                 const NodesByID& nodes, const StepPointers& steps,
                                 const Definition& d, std::string_view key) const {
  const std::string& op = node.operation_id;
  if (op.ends_with(".ai-upscale")) {
    return host_->Upscale(row.user_id, key, InputResource(d, node, steps), node);
  }
  if (op == "image.describe") {
    return host_->Describe(row.user_id, key, InputResource(d, node, steps), node);
  }
  if (IsMediaOperation(op)) {
    return host_->ZadavuMedia(row.user_id, key, InputResource(d, node, steps), node);
  }
  if (op == "video.trim" || op == "video.merge") {
    const repository::Repository& repo = repo_;
    const std::string user = row.user_id;
    auto project = TimelineProject(
        [&repo, &user](std::string_view id) { return ReadyResource(repo, user, id, "video"); },
        d.edges, steps, node);
    if (!project) return Fail(project.error());
    return host_->TimelineRender(row.user_id, key, project->first, project->second);
  }
  if (node.role == kRoleDepth || op == "video.depth") {
    return host_->DepthCapture(row.user_id, key, InputResource(d, node, steps));
  }
  StepsByID copies;
  for (const auto& [id, step] : steps) copies.emplace(id, *step);
  return host_->Generate(row.user_id, key, row.recipe_cipher, node, nodes, copies);
}

Runs::StepEnd Runs::TaskStep(const model::ZadavuWorkflowRun& row, Run& run, Step& step,
                             const Node& node, const NodesByID& nodes, const StepPointers& steps,
                             const Definition& d) const {
  auto refused = [&](const Error& e) {
    FailRun(run, &step, "无法执行此步骤：" + host_->FailureMessage(e.Text(), "", ""));
    return StepEnd::kEndWalk;
  };
  model::Task task;
  if (!step.task_id.empty()) {
    auto found = repository::TaskForUser(repo_, row.user_id, step.task_id);
    if (!found) return refused(found.error());
    task = std::move(*found);
  } else {
    auto found =
        repository::TaskByClientOperation(repo_, row.user_id, StepOperation(row.id, node.id));
    if (!found) return refused(found.error());
    if (*found) {
      task = std::move(**found);
    } else {
      auto made = Submit(row, node, nodes, steps, d, StepOperation(row.id, node.id));
      if (!made) return refused(made.error());
      task = std::move(*made);
    }
  }
  if (task.id.empty()) {
    FailRun(run, &step, "原任务记录缺失，停止自动提交；请检查任务记录");
    return StepEnd::kEndWalk;
  }
  step.task_id = task.id;
  step.status = kStepRunning;
  if (task.status == "failed" || task.status == "cancelled") {
    std::string text = host_->FailureMessage(task.error, task.stage, task.error_code);
    FailRun(run, &step, text.empty() ? "任务已失败或取消" : text);
    return StepEnd::kSave;
  }
  if (task.status != "succeeded") return StepEnd::kSave;

  auto [expected, delivered] = host_->Outputs(task);
  if (node.media_type == "text") {
    step.text = TextOutput(task);
    if (!step.text.empty()) step.status = kStepSucceeded;
  } else {
    CollectOutputs(row, step, nodes, task, expected, run, node, d, delivered);
  }
  if (step.status != kStepSucceeded && step.status != kStepFailed &&
      (task.stage == "delivery_paused" || task.stage == "delivery_timed_out" ||
       node.media_type == "text" || expected.empty())) {
    FailRun(run, &step, "任务完成但持久结果不可用，请在任务列表检查并恢复结果");
  }
  return StepEnd::kSave;
}

Status Runs::RecordResource(const model::ZadavuWorkflowRun& row,
                            std::string_view resource_id) const {
  auto done = repo_.conn().Exec(
      "INSERT INTO zadavu_workflow_resources (owner_id, resource_id, user_id) VALUES (?, ?, ?) "
      "ON CONFLICT DO NOTHING",
      {row.id, std::string(resource_id), row.user_id});
  if (!done) return Fail(done.error());
  return Ok();
}

void Runs::CollectOutputs(const model::ZadavuWorkflowRun& row, Step& step, const NodesByID& nodes,
                          const model::Task& task, const std::vector<TaskOutput>& expected,
                          Run& run, const Node& node, const Definition& d,
                          const std::vector<TaskOutput>& delivered) const {
  step.candidates.clear();
  std::vector<TaskOutput> all = expected;
  all.insert(all.end(), delivered.begin(), delivered.end());
  std::set<int64_t> ready;
  std::set<std::string> seen;
  for (const TaskOutput& out : all) {
    if (out.media_type != node.media_type || out.resource_id.empty()) continue;
    if (!ReadyResource(repo_, row.user_id, out.resource_id, node.media_type)) continue;
    ready.insert(out.output_index);
    if (seen.insert(out.resource_id).second && RecordResource(row, out.resource_id)) {
      step.candidates.push_back(Value{out.resource_id, ""});
    }
  }
  if (node.media_type == "image") {
    if (ready.size() < expected.size() && expected.size() > 1) {
      step.status = kStepRunning;
      return;
    }
    if (step.candidates.size() > 1) {
      step.status = kStepSucceeded;
      step.resource_id.clear();
      for (const Edge& e : d.edges) {
        if (e.from != node.id) continue;
        auto to = nodes.find(e.to);
        if (to == nodes.end() || to->second.operation_id != kImageSelect) {
          FailRun(run, &step, "多张图片需先经过选择图片结果");
          break;
        }
      }
      return;
    }
  }
  std::string id = OutputResource(task.result_json);
  if (id.empty()) {
    for (const TaskOutput& out : delivered) {
      if (out.media_type == node.media_type && !out.resource_id.empty()) {
        id = out.resource_id;
        break;
      }
    }
  }
  if (id.empty() || !ReadyResource(repo_, row.user_id, id, node.media_type)) return;
  step.resource_id = id;
  step.status = kStepSucceeded;
  if (!RecordResource(row, id)) step.status = kStepRunning;
}

}  // namespace zolvex::canvasworkflow
