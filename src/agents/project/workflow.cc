// The built-in production workflow: six stages compiled into the program,
// the template version written once, the project-wide instance of every new
// project and the instance a chapter gets on request.
#include "agents/project/service.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/units.h"
#include "store/repository/projects/workflows.h"

namespace zolvex::project {

namespace {

// The views point at string literals, which live as long as the program; they become owned strings
// when a step record is built.
struct WorkflowStepDefinition {
  std::string_view key;
  std::string_view name;
};

// Instances are always built from this table, never from the stored
// definition, which only describes it.
constexpr WorkflowStepDefinition kBuiltinSteps[] = {
    {"story", "剧情与章节"},    {"assets", "资产拆分"}, {"storyboard", "分镜脚本"},
    {"previz", "黑白动作预演"}, {"video", "视频生成"},  {"delivery", "交付与打包"},
};

// Gives {"scope":["project","unit"],"steps":[{"key":"story","name":"剧情与章节"},...]}, with the steps
// in table order. Keys and names go through AppendJsonString, which writes them as JSON strings,
// so no quotes are added around them here.
std::string BuiltinDefinitionJson() {
  std::string out = "{\"scope\":[\"project\",\"unit\"],\"steps\":[";
  bool first = true;
  for (const WorkflowStepDefinition& step : kBuiltinSteps) {
    if (!first) out += ',';
    first = false;
    out += "{\"key\":";
    AppendJsonString(out, step.key);
    out += ",\"name\":";
    AppendJsonString(out, step.name);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

// Can be called repeatedly: a version already stored is left as it is, without comparing its
// definition. Editing kBuiltinSteps under the same version number therefore does not update the
// stored JSON.
Status Service::EnsureBuiltinTemplate() const {
  auto found =
      repository::WorkflowTemplateVersion(repo_, kBuiltinTemplateKey, kBuiltinTemplateVersion);
  if (found) return Ok();
  // Only a missing version leads to the insert; another store error is passed on.
  if (!found.error().Is(repository::kErrNotFound)) return Fail(found.error());
  model::WorkflowTemplateVersion version;
  version.id = NewID();
  version.template_key = std::string(kBuiltinTemplateKey);
  version.name = "短剧分镜工作流";
  version.version = kBuiltinTemplateVersion;
  version.definition_json = BuiltinDefinitionJson();
  version.created_at = repo_.Now();
  return sqldb::Insert(repo_.conn(), version);
}

// Builds the records in memory and stores nothing; that is left to the caller. The template
// version must already be in the store, otherwise the lookup's error is returned, which is why
// CreateUnitWorkflow calls EnsureBuiltinTemplate first.
Result<WorkflowSeed> Service::NewWorkflowRecords(std::string_view project_id,
                                                 std::string_view unit_id,
                                                 std::string_view scope) const {
  ZX_ASSIGN_OR_RETURN(
      model::WorkflowTemplateVersion version,
      repository::WorkflowTemplateVersion(repo_, kBuiltinTemplateKey, kBuiltinTemplateVersion));
  const TimePoint now = repo_.Now();
  WorkflowSeed seed;
  seed.instance.id = NewID();
  seed.instance.project_id = std::string(project_id);
  seed.instance.unit_id = std::string(unit_id);
  seed.instance.template_version_id = version.id;
  seed.instance.scope = std::string(scope);
  seed.instance.status = "active";
  seed.instance.revision = 1;
  seed.instance.created_at = seed.instance.updated_at = now;
  int position = 0;
  for (const WorkflowStepDefinition& def : kBuiltinSteps) {
    // The reference is good only until the next emplace_back, which may move the vector's
    // elements, so each round takes a new one and keeps none.
    model::WorkflowStepInstance& step = seed.steps.emplace_back();
    step.id = NewID();
    // Ties the step to the instance, whose id therefore has to be set before this loop.
    step.workflow_instance_id = seed.instance.id;
    step.step_key = std::string(def.key);
    step.name = std::string(def.name);
    step.position = position;
    // Only the first step can be started at once: "story" gets position 0 and "ready", while
    // "assets" at 1 through "delivery" at 5 begin as "pending".
    step.status = position == 0 ? "ready" : "pending";
    step.input_json = step.output_json = "{}";
    step.created_at = step.updated_at = now;
    ++position;
  }
  return seed;
}

// An empty unit id goes with the "project" scope. The template is not ensured here, so it must
// have been stored before this call.
Result<WorkflowSeed> Service::PrepareDefaultWorkflow(std::string_view project_id) const {
  return NewWorkflowRecords(project_id, "", "project");
}

// Checks no ownership, because it is given no user; ProjectWorkflows does so before calling it. If
// the steps of one instance cannot be read, the whole list fails rather than coming back
// incomplete.
Result<std::vector<WorkflowDetail>> Service::WorkflowDetails(std::string_view project_id) const {
  ZX_ASSIGN_OR_RETURN(std::vector<model::WorkflowInstance> instances,
                      repository::ProjectWorkflowInstances(repo_, project_id));
  std::vector<WorkflowDetail> out;
  out.reserve(instances.size());
  for (model::WorkflowInstance& instance : instances) {
    WorkflowDetail detail;
    // The steps are read before the instance is moved into the detail, since the query needs its
    // id.
    ZX_ASSIGN_OR_RETURN(detail.steps, repository::WorkflowSteps(repo_, instance.id));
    detail.instance = std::move(instance);
    out.push_back(std::move(detail));
  }
  return out;
}

Result<std::vector<WorkflowDetail>> Service::ProjectWorkflows(std::string_view user_id,
                                                              std::string_view project_id) const {
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  return WorkflowDetails(project_id);
}

// The chapter is looked up within the project before any template or instance is written, so an
// unknown chapter leaves nothing behind.
Result<WorkflowDetail> Service::CreateUnitWorkflow(std::string_view user_id,
                                                   std::string_view project_id,
                                                   std::string_view unit_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_RETURN_IF_ERROR(repository::ProjectUnit(repo_, project_id, unit_id));
  ZX_RETURN_IF_ERROR(EnsureBuiltinTemplate());
  ZX_ASSIGN_OR_RETURN(WorkflowSeed seed, NewWorkflowRecords(project_id, unit_id, "unit"));
  auto steps = repository::EnsureWorkflowInstanceAndBump(repo_, user_id, project_id, seed.instance,
                                                         seed.steps);
  if (!steps) return Fail(MapProjectWriteError(steps.error()));
  // The steps in the reply are those the store call returned, not the ones in the seed.
  return WorkflowDetail{std::move(seed.instance), std::move(*steps)};
}

}  // namespace zolvex::project
