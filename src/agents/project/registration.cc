// Task outputs entering production: the registration of a finished task on
// a workflow step, the generated project asset a task's medium becomes, and
// the registration a workflow task asks for in its own input when it
// succeeds.
#include <algorithm>
#include <array>
#include <vector>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/catalogue/project_store.h"
#include "store/repository/projects/artifacts.h"
#include "store/repository/projects/project_assets.h"
#include "store/repository/projects/shots.h"
#include "store/repository/projects/units.h"
#include "store/repository/projects/workflows.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/asset_version_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_completion.h"
#include "tasks/task/canonical_output.h"
#include "tasks/task/output_identity.h"

namespace zolvex::project {

namespace {

// Checked in RegisterTaskOutput only when the request names an asset version, after an empty role
// has become "output". A delivered role such as "output:1" is not in this list and is refused
// there, although DeliveredOutputRole accepts it.
constexpr std::array<std::string_view, 6> kOutputRoles = {"output",    "keyframe",   "end_frame",
                                                          "reference", "storyboard", "start_frame"};

// Used only for a request that names no artifact type but has both a shot and a resource. An empty
// answer means that no shot artifact is planned: a step with the key "assets" gets its task links
// and its progress, but no artifact row.
std::string StepArtifactType(std::string_view step_key) {
  if (step_key == "storyboard") return "storyboard";
  if (step_key == "previz") return "action_board";
  if (step_key == "video") return "video";
  if (step_key == "delivery") return "delivery";
  return "";
}

// Refusals meant for the caller carry status 400. A plain Fail with a text, as used for
// undecodable input or a missing project, makes an error that holds no AppError.
AppError Refused(const char* message) { return NewAppError(400, message); }

// How a task's output is named among its shot's project assets: its medium,
// and for a media tool's result what was done and to which source.
struct GeneratedOutputNaming {
  std::string label;  // after "<shot title> · "
  // 0 stands for an unknown factor, which is then left out of both the title and the metadata.
  int64_t upscale_factor = 0;
  // When empty, no "sourceResourceId" is written.
  std::string source_resource_id;
};

// Both spellings give the same id: "resource:src" and "src" each become "src". ResourceIdOfText
// below is stricter and answers a bare "src" with an empty text.
std::string ResourceIdOfStorageKey(std::string_view key) {
  key = TrimSpace(key);
  if (key.starts_with("resource:")) key.remove_prefix(9);
  return std::string(key);
}

// The kind alone gives the label when the task is null or no media tool. A depth capture replaces
// that label, while an upscale extends it. Every kind other than "video" is labelled as a picture.
GeneratedOutputNaming NameGeneratedOutput(const model::Task* task, std::string_view kind) {
  GeneratedOutputNaming n;
  n.label = kind == "video" ? "视频" : "图片";
  if (task == nullptr) return n;
  // Input that does not parse is no error here: the label is still made, just without factor and
  // source.
  auto input = ParseJsonObject(task->input_json);
  if (task->type == model::kTaskTypeDepthCapture) {
    n.label = "深度动作捕捉";
    if (input)
      n.source_resource_id = std::string(TrimSpace(JsonString(*input, "resourceId").value_or("")));
    return n;
  }
  if (!task->IsUpscale()) return n;
  if (input) {
    if (const json::value* u = JsonFind(*input, "upscale"); u != nullptr && u->is_object()) {
      n.upscale_factor = JsonInt(u->get_object(), "factor").value_or(0);
    }
    // Only the first item of each list is looked at, and images come before videos. A list that is
    // empty, or whose first item gives no key, passes the search on to the next list.
    for (const char* list : {"referenceImages", "referenceVideos"}) {
      const json::value* v = JsonFind(*input, list);
      if (v == nullptr || !v->is_array() || v->get_array().empty()) continue;
      const json::value& first = v->get_array().front();
      if (!first.is_object()) continue;
      n.source_resource_id =
          ResourceIdOfStorageKey(JsonString(first.get_object(), "storageKey").value_or(""));
      if (!n.source_resource_id.empty()) break;
    }
  }
  // Factor 4 on an image gives "图片 · 超分 4 倍"; a missing, zero or negative factor gives "图片 · 超分".
  n.label += n.upscale_factor > 0 ? " · 超分 " + std::to_string(n.upscale_factor) + " 倍"
                                  : std::string(" · 超分");
  return n;
}

// A blank shot title is replaced by a fixed one, so the result never starts with the separator.
// "Opening" with an image gives "Opening · 图片".
std::string GeneratedAssetTitle(const model::Shot& shot, const GeneratedOutputNaming& naming) {
  const std::string shot_title(TrimSpace(shot.title));
  return (shot_title.empty() ? "镜头产物" : shot_title) + " · " + naming.label;
}

// The names the library gives a delivered generation output before anyone
// renames it.
bool IsDeliveredGenerationTitle(std::string_view title) {
  // The match is exact, so a title that differs in a single character counts as the user's own and
  // is kept.
  return title == "生成图片" || title == "生成视频" || title == "生成音频";
}

// Rewrites the library's copy of the task's output as the shot's asset: the
// shot's title (unless the user renamed it), and the workflow's source, the
// shot and the project in its metadata. False, with the asset untouched,
// for any other asset.
bool AdoptLibraryGenerationAsset(model::Asset& asset, const model::Shot& shot,
                                 std::string_view project_id, std::string_view task_id,
                                 const GeneratedOutputNaming& naming) {
  auto payload = ParseJsonObject(asset.payload_json);
  if (!payload) return false;
  json::value* meta_value = payload->if_contains("metadata");
  if (meta_value == nullptr || !meta_value->is_object()) return false;
  const json::object& delivered = meta_value->get_object();
  // Both the source and the task id must match. Since the source is rewritten below, an adopted
  // asset fails this test the next time, and another project that links it later leaves the first
  // shot's title and metadata in place.
  if (JsonString(delivered, "source").value_or("") != "generation-task" ||
      JsonString(delivered, "taskId").value_or("") != task_id) {
    return false;
  }
  // The payload repeats the title held by the asset itself. It is written from asset.title in
  // either case, so the two agree whether the asset was renamed here or kept the user's title.
  if (IsDeliveredGenerationTitle(asset.title)) asset.title = GeneratedAssetTitle(shot, naming);
  // Members are written into the metadata only after the top level stops
  // growing: an insertion there may move the metadata object.
  (*payload)["title"] = asset.title;
  json::object& meta = payload->at("metadata").get_object();
  meta["source"] = "short-drama-workflow";
  meta["shotId"] = shot.id;
  json::array projects;
  // Projects already listed stay and this one is added once. A "projectIds" that is no array is
  // replaced by a list holding only this project.
  if (const json::value* p = meta.if_contains("projectIds"); p != nullptr && p->is_array()) {
    projects = p->get_array();
  }
  if (std::none_of(projects.begin(), projects.end(), [&](const json::value& v) {
        return v.is_string() && v.get_string() == project_id;
      })) {
    projects.emplace_back(project_id);
  }
  meta["projectIds"] = std::move(projects);
  if (!naming.source_resource_id.empty()) meta["sourceResourceId"] = naming.source_resource_id;
  if (naming.upscale_factor > 0) meta["upscaleFactor"] = naming.upscale_factor;
  // Sorted keys make the stored text independent of the order in which members were added, and
  // match the order in which EnsureGeneratedProjectAsset writes a new payload.
  JsonWriteOptions options;
  options.sort_keys = true;
  asset.payload_json = WriteJson(json::value(std::move(*payload)), options);
  return true;
}

// The step's progress for one registration; pure, since a lost instance
// race runs it again.
Result<repository::WorkflowOutputPlan> PlanRegisteredTaskOutput(
    const repository::WorkflowOutputCurrent& current, TimePoint now, std::string_view task_id,
    std::string_view output_json, std::string_view metadata_json, std::string_view resource_id,
    std::string_view artifact_type, std::string_view revision_id) {
  repository::WorkflowOutputPlan plan;
  // The step already holds this task, so the plan goes back with nothing set: no artifact, no step
  // progress, no instance revision. This is what makes a repeated registration harmless.
  if (current.existing_link) return plan;
  // RegisterTaskOutput made the same check on an earlier read of the step. It is repeated on the
  // state the plan is built from, as the step may have failed in between.
  if (current.step.status == "failed") return Fail(Refused("失败步骤不能登记成功产物"));
  // An artifact needs a shot, a resource and a type together. If one is missing, the step still
  // moves on below.
  if (current.shot && !resource_id.empty() && !artifact_type.empty()) {
    const model::Shot& shot = *current.shot;
    model::ShotArtifact a;
    a.id = NewID();
    a.project_id = shot.project_id;
    a.unit_id = shot.unit_id;
    a.shot_id = shot.id;
    a.revision_id = std::string(revision_id);
    a.task_id = std::string(task_id);
    a.type = std::string(artifact_type);
    a.resource_id = std::string(resource_id);
    // An output made for an older revision is kept but neither offered nor selected: with the shot
    // at r2, a request for r1 is filed as "stale" and unselected. The comparison uses the shot as
    // read for this plan, so a shot that moved on after the request was checked also gives
    // "stale".
    const bool current_revision = TrimSpace(revision_id) == shot.current_revision_id;
    a.status = current_revision ? "ready" : "stale";
    a.selected = current_revision;
    a.metadata_json = TrimSpace(metadata_json).empty() ? "{}" : std::string(metadata_json);
    a.created_at = a.updated_at = now;
    plan.artifact = std::move(a);
  }
  // The changes are made on copies, which enter the plan only in the branches that mean to write
  // them. `current` itself stays as read.
  model::WorkflowStepInstance step = current.step;
  model::WorkflowInstance instance = current.instance;
  // Called once in each branch that changes the step. It sets the instance to "active", so the
  // branch for the last step must set "completed" after this call, not before.
  auto advance_instance = [&] {
    instance.revision += 1;
    instance.status = "active";
    instance.updated_at = now;
  };
  // One shot's output does not finish a step: the step goes to "running" and stays open for
  // others, with output_json holding the latest output. In a step with another status, such as
  // "completed" or "skipped", step and instance are left alone while the artifact planned above is
  // still returned.
  if (current.shot) {
    if (step.status == "ready" || step.status == "pending" || step.status == "running") {
      step.status = "running";
      // The first start time is kept when further outputs arrive.
      if (!step.started_at) step.started_at = now;
      step.output_json = std::string(output_json);
      step.error.clear();
      step.completed_at.reset();
      step.updated_at = now;
      advance_instance();
      plan.step = std::move(step);
      plan.instance = std::move(instance);
    }
    return plan;
  }
  // From here on no shot is involved, and a single output completes the step. A step completed
  // earlier keeps the output it has; a skipped one refuses.
  if (step.status == "completed") return plan;
  if (step.status == "skipped") return Fail(Refused("当前工作流步骤不能登记成功产物"));
  step.status = "completed";
  step.output_json = std::string(output_json);
  step.error.clear();
  step.completed_at = now;
  step.updated_at = now;
  // A step that was never started gets the same time for its start and its completion.
  if (!step.started_at) step.started_at = now;
  advance_instance();
  // Without a following step the whole instance is complete. A following step is opened only from
  // "pending"; in another status it has moved on by itself and is not set back.
  if (!current.next) {
    instance.status = "completed";
  } else if (current.next->status == "pending") {
    model::WorkflowStepInstance next = *current.next;
    next.status = "ready";
    next.updated_at = now;
    plan.next = std::move(next);
  }
  plan.step = std::move(step);
  plan.instance = std::move(instance);
  return plan;
}

// The production context a workflow task carries in its input.
struct TaskProductionContext {
  // Empty when no workflow step started the task. RegisterTaskOutputFromTask then never reaches
  // the registration on a step.
  std::string workflow_step_id;
  std::string domain_project_id;
  RegisterTaskOutputRequest request;
};

// Fails only when the text is no JSON or no object. A member that is absent or no string reads as
// empty: "unitId":7 gives an empty unit id, which RegisterTaskOutput later fills from the shot.
Result<TaskProductionContext> DecodeTaskProductionContext(std::string_view input_json) {
  ZX_ASSIGN_OR_RETURN(json::value input, ParseJson(input_json));
  if (!input.is_object()) return Fail("task input is no JSON object");
  const json::object& top = input.get_object();
  // Points into `input`, so it may be used only inside this function. What is returned holds
  // copies.
  const json::object* meta = nullptr;
  if (const json::value* m = JsonFind(top, "metadata"); m != nullptr && m->is_object()) {
    meta = &m->get_object();
  }
  // A member of the top level wins; the metadata fills one left empty,
  // and only with a text.
  auto text = [&](std::string_view key, std::string_view fallback) {
    const json::value* v = JsonFind(top, key);
    if (v != nullptr && v->is_string() && !v->get_string().empty()) {
      return std::string(v->get_string());
    }
    if (meta != nullptr) {
      const json::value* f = JsonFind(*meta, fallback);
      if (f != nullptr && f->is_string()) return std::string(f->get_string());
    }
    return std::string();
  };
  TaskProductionContext c;
  c.workflow_step_id = text("workflowStepId", "workflowStepId");
  c.domain_project_id = text("domainProjectId", "domainProjectId");
  RegisterTaskOutputRequest& r = c.request;
  r.zadavu_id = text("zadavuId", "zadavuId");
  r.unit_id = text("unitId", "unitId");
  r.shot_id = text("shotId", "shotId");
  r.shot_revision_id = text("shotRevisionId", "shotRevisionId");
  r.artifact_type = text("artifactType", "artifactType");
  r.asset_version_id = text("assetVersionId", "assetVersionId");
  r.resource_id = text("resourceId", "resourceId");
  r.media_type = text("mediaType", "mediaType");
  r.role = text("role", "role");
  // The top-level member is JSON already written as text and is copied unread, while
  // "artifactMetadata" is a JSON value and is turned into text here: {"n":1} is stored as that
  // same compact text. Whether the text parses is checked in RegisterTaskOutput.
  const json::value* top_meta = JsonFind(top, "metadataJson");
  if (top_meta != nullptr && top_meta->is_string() && !top_meta->get_string().empty()) {
    r.metadata_json = std::string(top_meta->get_string());
  } else if (meta != nullptr) {
    if (const json::value* a = JsonFind(*meta, "artifactMetadata"); a != nullptr) {
      r.metadata_json = WriteJson(*a);
    }
  }
  return c;
}

// Decided by the task type alone, ignoring ASCII case: "Zadavu_VIDEO_edit" gives "video", and a
// type without that word gives "image".
std::string TaskOutputMediaType(std::string_view task_type) {
  std::string lower(task_type);
  for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return lower.find("video") != std::string::npos ? "video" : "image";
}

std::string ResourceIdOfText(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  constexpr std::string_view kPrefix = "resource:";
  // substr stops at the end of a short text, so no length check is needed before comparing. The
  // bare text "resource:" gives an empty id, which the search below treats as nothing found.
  if (v.substr(0, kPrefix.size()) == kPrefix) return std::string(v.substr(kPrefix.size()));
  constexpr std::string_view kRoute = "/api/resources/";
  const size_t at = v.find(kRoute);
  if (at == std::string_view::npos) return "";
  std::string_view rest = v.substr(at + kRoute.size());
  // The id ends at the first path, query or fragment mark; without one, find_first_of returns npos
  // and the whole rest is taken.
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// The first resource the value names: an object's own link keys first,
// then its members in document order, an array's items in order. Walked
// with a stack of its own, since results may be deep.
std::string FindTaskOutputResource(const json::value& root) {
  // The order is the priority within one object: a usable "resourceId" wins over a "url" beside
  // it.
  constexpr std::string_view kKeys[] = {"resourceId", "storageKey", "url",
                                        "dataUrl",    "resultUrl",  "outputUrl"};
  // Holds pointers into `root`, which must stay unchanged during the walk.
  std::vector<const json::value*> stack{&root};
  while (!stack.empty()) {
    const json::value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      const json::array& a = v->get_array();
      // Pushed from last to first, so that the first item is popped first and searched to its full
      // depth before the second.
      for (auto it = a.rbegin(); it != a.rend(); ++it) stack.push_back(&*it);
      continue;
    }
    if (!v->is_object()) continue;
    const json::object& o = v->get_object();
    for (std::string_view key : kKeys) {
      const json::value* found = JsonFind(o, key);
      if (found == nullptr || !found->is_string()) continue;
      std::string id = ResourceIdOfText(found->get_string());
      if (!id.empty()) return id;
    }
    // Members go on the stack backwards for the same reason. For
    // {"b":{"url":"/api/resources/first"},"a":{"resourceId":"resource:second"}} the object under
    // "b" is popped first and the answer is "first".
    for (auto it = o.end(); it != o.begin();) {
      --it;
      stack.push_back(&it->value());
    }
  }
  return "";
}

// The library's delivery files a task's first output under the role
// "output" and each later one under "output:<index>"; every one of them
// is the task's own medium.
bool DeliveredOutputRole(std::string_view role) {
  if (role == "output") return true;
  constexpr std::string_view kLater = "output:";
  // The length check is needed because all_of is true for an empty range: without it "output:"
  // would pass. "output:1" passes, "output:x" does not.
  if (!role.starts_with(kLater) || role.size() == kLater.size()) return false;
  return std::all_of(role.begin() + kLater.size(), role.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Equal input gives an equal id on every call, which is how EnsureGeneratedProjectAsset finds the
// asset of a task again. Both parts are trimmed, so " t1 " and "t1" name the same entity.
std::string GeneratedEntityID(std::string_view prefix, std::string_view value) {
  return task::StableEntityID({TrimSpace(prefix), TrimSpace(value)});
}

// Returns the resource id and its media type, or two empty texts when the result is blank, does
// not parse or names no resource. The media type comes from the task type, not from the place
// where the id was found.
std::pair<std::string, std::string> CanonicalTaskOutputResource(std::string_view result_json,
                                                                std::string_view task_type) {
  if (TrimSpace(result_json).empty()) return {};
  auto doc = ParseJson(result_json);
  if (!doc) return {};
  std::string id = FindTaskOutputResource(*doc);
  if (id.empty()) return {};
  return {std::move(id), TaskOutputMediaType(task_type)};
}

// Reads and checks everything the request names first, then builds the records and passes them
// with a plan to the repository in a single call. A refusal before that call leaves nothing
// written.
Result<model::WorkflowStepInstance> Service::RegisterTaskOutput(
    std::string_view user_id, std::string_view project_id, std::string_view step_id,
    const RegisterTaskOutputRequest& request) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::Task task,
                      repository::TaskForUser(repo_, user_id, TrimSpace(request.task_id)));
  std::string zadavu_id(TrimSpace(request.zadavu_id));
  // A task's project_id may hold the id of a canvas instead of a project. The canvas found here
  // then becomes the output's canvas, and a request naming a different one is refused.
  if (task.project_id != project_id) {
    // The task was made on a canvas, which must be one of this project.
    auto canvas = repository::ZadavuProjectForUser(repo_, user_id, task.project_id);
    if (!canvas || canvas->project_id != project_id) return Fail(Refused("任务不属于当前项目"));
    if (!zadavu_id.empty() && zadavu_id != canvas->id) {
      return Fail(Refused("任务画布与产物画布不一致"));
    }
    zadavu_id = canvas->id;
  }
  // Also covers a task made directly in the project whose request names a canvas: that canvas must
  // belong to the same project.
  if (!zadavu_id.empty()) {
    auto canvas = repository::ZadavuProjectForUser(repo_, user_id, zadavu_id);
    if (!canvas || canvas->project_id != project_id) return Fail(Refused("画布不属于当前项目"));
  }
  if (task.status != "succeeded") return Fail(Refused("只有成功任务才能登记产物"));
  ZX_ASSIGN_OR_RETURN(model::WorkflowStepInstance step,
                      repository::WorkflowStepForProject(repo_, project_id, TrimSpace(step_id)));
  if (step.status == "failed") return Fail(Refused("失败步骤不能登记成功产物"));

  // With a shot, an empty unit is filled from it and a differing one is refused, so the link never
  // pairs a shot with a foreign unit.
  std::string unit_id(TrimSpace(request.unit_id));
  const std::string shot_id(TrimSpace(request.shot_id));
  std::string revision_id(TrimSpace(request.shot_revision_id));
  if (!shot_id.empty()) {
    ZX_ASSIGN_OR_RETURN(model::Shot shot, repository::ShotForProject(repo_, project_id, shot_id));
    if (unit_id.empty()) {
      unit_id = shot.unit_id;
    } else if (unit_id != shot.unit_id) {
      return Fail(Refused("镜头不属于指定章节"));
    }
    // A revision named by the request must belong to the shot but may be an old one; the plan then
    // files the artifact as "stale". Leaving it empty means the shot's current revision.
    if (!revision_id.empty()) {
      ZX_RETURN_IF_ERROR(repository::ShotRevisionForShot(repo_, shot.id, revision_id));
    } else {
      revision_id = shot.current_revision_id;
    }
  } else {
    if (!unit_id.empty()) ZX_RETURN_IF_ERROR(repository::ProjectUnit(repo_, project_id, unit_id));
    if (!revision_id.empty()) return Fail(Refused("镜头版本缺少所属镜头"));
  }
  const std::string version_id(TrimSpace(request.asset_version_id));
  const std::string resource_id(TrimSpace(request.resource_id));
  if (!version_id.empty()) {
    ZX_RETURN_IF_ERROR(repository::AssetVersionForProject(repo_, project_id, version_id));
  }
  if (!resource_id.empty()) {
    ZX_RETURN_IF_ERROR(repository::ResourceForUser(repo_, user_id, resource_id));
  }
  std::string metadata(TrimSpace(request.metadata_json));
  if (metadata.empty()) metadata = "{}";
  // Only the syntax is checked, so an array or a number passes as well as an object.
  if (!ParseJson(metadata)) return Fail(Refused("产物元数据必须是有效 JSON"));

  // One time is taken for all records and handed to the plan too, so a repeated planning run
  // writes the same times.
  const TimePoint now = repo_.Now();
  std::string output(TrimSpace(request.output_json));
  // The request's own output comes first, then the task's stored result, then an empty object, so
  // the step's output_json is never left blank.
  if (output.empty()) output = TrimSpace(task.result_json);
  if (output.empty()) output = "{}";

  repository::WorkflowTaskOutputRecords records;
  // A representation ties the medium to an asset version, so without a version none is made and
  // the role is not even checked.
  if (!version_id.empty()) {
    std::string role(TrimSpace(request.role));
    if (role.empty()) role = "output";
    if (std::find(kOutputRoles.begin(), kOutputRoles.end(), role) == kOutputRoles.end()) {
      return Fail(Refused("不支持的产物用途"));
    }
    model::AssetRepresentation rep;
    rep.id = NewID();
    rep.task_id = task.id;
    rep.asset_version_id = version_id;
    rep.resource_id = resource_id;
    rep.media_type = TrimSpace(request.media_type);
    rep.role = std::move(role);
    rep.metadata_json = metadata;
    rep.created_at = now;
    records.representation = std::move(rep);
  }
  records.link = model::WorkflowStepTask{NewID(), step.id, task.id, now};
  std::string artifact_type(TrimSpace(request.artifact_type));
  // A type given by the request wins over the one derived from the step key.
  if (artifact_type.empty() && !shot_id.empty() && !resource_id.empty()) {
    artifact_type = StepArtifactType(step.step_key);
  }
  model::ProductionTaskLink link;
  link.id = NewID();
  link.task_id = task.id;
  link.project_id = std::string(project_id);
  link.zadavu_id = zadavu_id;
  link.unit_id = unit_id;
  link.shot_id = shot_id;
  link.workflow_step_id = step.id;
  link.artifact_type = artifact_type;
  link.created_at = link.updated_at = now;
  records.production_link = std::move(link);

  // Captures by copy, since the repository may run the plan more than once. The views passed on
  // point into these copies, which live as long as the lambda.
  auto plan = [=, task_id = task.id](const repository::WorkflowOutputCurrent& current) {
    return PlanRegisteredTaskOutput(current, now, task_id, output, metadata, resource_id,
                                    artifact_type, revision_id);
  };
  auto registered = repository::RegisterWorkflowTaskOutputActive(
      repo_, user_id, project_id, step.id, shot_id, revision_id, unit_id, std::move(records), plan);
  if (!registered) return Fail(MapProjectWriteError(registered.error()));
  return std::move(*registered);
}

// Returns the id of the asset version that stands for the task's medium, found in one of three
// ways, tried in this order: the library's delivered copy of this resource, the asset made earlier
// under the ids derived from the task, or a new asset with its first version. In each case the
// asset ends up linked to the project.
Result<std::string> Service::EnsureGeneratedProjectAsset(
    std::string_view user_id, std::string_view project_id, std::string_view task_id,
    std::string_view shot_id, std::string_view resource_id, std::string_view kind,
    std::string_view prompt) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  const TimePoint now = repo_.Now();
  std::optional<model::Task> task;
  // A task that is not found is no error: the name then comes from `kind` alone. Another read
  // error ends the call.
  if (auto read = repository::TaskForUser(repo_, user_id, task_id)) {
    task = std::move(*read);
  } else if (!read.error().Is(repository::kErrNotFound)) {
    return Fail(read.error());
  }
  const GeneratedOutputNaming naming = NameGeneratedOutput(task ? &*task : nullptr, kind);
  // An asset of the task that already exists, here or in a project the
  // task's canvas belonged to before, is linked as it stands: its version
  // is never written twice. The library's own copy of a generation output
  // ("生成图片", one name for every output) is taken over by the shot
  // instead, so the project lists it under the shot it was made for.
  auto link_existing = [&](const std::string& asset_id, const std::string& version_id,
                           const model::Shot* shot) -> Result<std::string> {
    ZX_ASSIGN_OR_RETURN(bool linked, repository::ProjectAssetLinked(repo_, project_id, asset_id));
    // Returning before any write keeps a repeated call free of changes; an asset already linked is
    // not renamed or adopted either.
    if (linked) return version_id;
    ZX_ASSIGN_OR_RETURN(model::Asset asset, repository::AssetForUser(repo_, user_id, asset_id));
    // The position is counted for the empty folder because the link below uses the empty folder
    // too. The two must change together.
    ZX_ASSIGN_OR_RETURN(int position, repository::NextProjectAssetPosition(repo_, project_id, ""));
    asset.updated_at = now;
    // `adopted` tells the link call whether the asset in hand was rewritten. No version is passed
    // along, as the existing one is reused.
    const bool adopted =
        shot != nullptr && AdoptLibraryGenerationAsset(asset, *shot, project_id, task_id, naming);
    model::ProjectAssetLink link{NewID(), std::string(project_id), asset.id, "", position, now};
    auto r = repository::LinkProjectAsset(repo_, asset, std::nullopt, link, adopted);
    if (!r) return Fail(MapProjectWriteError(r.error()));
    return version_id;
  };
  ZX_ASSIGN_OR_RETURN(std::vector<model::AssetRepresentation> reps,
                      repository::AssetRepresentationsForTask(repo_, task_id));
  for (const model::AssetRepresentation& r : reps) {
    // A later output's library copy is reused too: the ids derived below
    // are those of the task's first output, so making them for another
    // would collide with that output's own version.
    if (!DeliveredOutputRole(r.role) || r.resource_id != resource_id ||
        r.asset_version_id.empty()) {
      continue;
    }
    ZX_ASSIGN_OR_RETURN(model::AssetVersion v, repository::AssetVersion(repo_, r.asset_version_id));
    // A missing shot does not stop the linking here; it only means that the asset keeps its
    // library title and metadata.
    auto shot = repository::ShotForProject(repo_, project_id, shot_id);
    if (!shot && !shot.error().Is(repository::kErrNotFound)) return Fail(shot.error());
    return link_existing(v.asset_id, v.id, shot ? &*shot : nullptr);
  }
  ZX_ASSIGN_OR_RETURN(model::Resource resource,
                      repository::ResourceForUser(repo_, user_id, resource_id));
  if (resource.status != "ready") return Fail(Refused("生成资源尚未就绪，无法登记项目素材"));
  // Unlike in the loop above, the shot is required from here on, even when the asset turns out to
  // exist already.
  ZX_ASSIGN_OR_RETURN(model::Shot shot, repository::ShotForProject(repo_, project_id, shot_id));
  // Both ids depend on the task alone, not on project or resource, so a call for another project
  // arrives at the same asset.
  const std::string asset_id = GeneratedEntityID("asset", task_id);
  const std::string version_id = GeneratedEntityID("version", task_id);
  auto stored = repository::AssetForUser(repo_, user_id, asset_id);
  // No shot is passed, so the asset keeps the title of the shot it was first made for.
  if (stored) return link_existing(asset_id, version_id, nullptr);
  if (!stored.error().Is(repository::kErrNotFound)) return Fail(stored.error());

  const std::string title = GeneratedAssetTitle(shot, naming);
  const std::string route = "/api/resources/" + resource.id + "/file";
  const std::string stamp = FormatRfc3339(now);
  std::string payload;
  // Members are written in alphabetical order, optional ones at their sorted place, which is the
  // order AdoptLibraryGenerationAsset produces by sorting. A new member belongs at its sorted
  // place. The payload is moved into the asset only after the last EndObject.
  JsonWriter w(payload);
  w.BeginObject()
      .Text("category", "material")
      .Text("coverUrl", route)
      .Text("createdAt", stamp)
      .BeginObject("data")
      .Int("bytes", resource.size);
  // An image carries its route as "dataUrl"; other kinds carry it as "url", with a duration only
  // when one is known.
  if (kind == "image") w.Text("dataUrl", route);
  if (kind != "image" && resource.duration_ms > 0) w.Int("durationMs", resource.duration_ms);
  // Height and width are at least 1: a resource stored with size 0 is written as 1 by 1.
  w.Int("height", std::max(resource.height, 1))
      .Text("mimeType", resource.mime_type)
      .Text("storageKey", "resource:" + resource.id);
  if (kind != "image") w.Text("url", route);
  w.Int("width", std::max(resource.width, 1))
      .EndObject()
      .Text("id", asset_id)
      .Text("kind", kind)
      .BeginObject("metadata")
      .BeginArray("projectIds")
      .Text(project_id)
      .EndArray()
      .Text("shotId", shot.id)
      .Text("source", "short-drama-workflow");
  if (!naming.source_resource_id.empty()) w.Text("sourceResourceId", naming.source_resource_id);
  w.Text("taskId", task_id);
  if (naming.upscale_factor > 0) w.Int("upscaleFactor", naming.upscale_factor);
  w.EndObject()
      .Text("primaryVersionId", version_id)
      .Text("status", "confirmed")
      .BeginArray("tags")
      .EndArray()
      .Text("title", title)
      .Text("updatedAt", stamp)
      .EndObject();

  model::Asset asset;
  asset.id = asset_id;
  asset.user_id = std::string(user_id);
  asset.kind = std::string(kind);
  asset.category = "material";
  asset.status = "confirmed";
  asset.primary_version_id = version_id;
  asset.title = title;
  asset.payload_json = std::move(payload);
  asset.created_at = asset.updated_at = now;
  model::AssetVersion version;
  version.id = version_id;
  version.asset_id = asset_id;
  // Asset and version name each other by id, so both go into the same LinkProjectAsset call.
  version.version = 1;
  version.status = "confirmed";
  version.definition_json = "{}";
  version.prompt = std::string(prompt);
  version.note = "工作流生成产物";
  version.created_at = version.updated_at = now;
  ZX_ASSIGN_OR_RETURN(std::string folder, ResolveAssetFolderID(project_id, std::nullopt));
  // Counted within the folder resolved just before, which the link must name as well.
  ZX_ASSIGN_OR_RETURN(int position,
                      repository::NextProjectAssetPosition(repo_, project_id, folder));
  model::ProjectAssetLink link{NewID(), std::string(project_id), asset_id, folder, position, now};
  auto r = repository::LinkProjectAsset(repo_, asset, version, link);
  if (!r) return Fail(MapProjectWriteError(r.error()));
  return version_id;
}

// Does nothing and reports success for a task without a project, one that has not succeeded, or
// blank input. Otherwise it settles the medium and the project first, then makes the asset and
// registers the output in one transaction.
Status Service::RegisterTaskOutputFromTask(std::string_view input_json,
                                           const model::Task& task) const {
  if (TrimSpace(task.project_id).empty() || task.status != "succeeded" ||
      TrimSpace(input_json).empty()) {
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(TaskProductionContext context, DecodeTaskProductionContext(input_json));
  // A task no workflow step started is left alone before its input is
  // judged: a media task's "resourceId" names its source, not an output.
  if (TrimSpace(context.workflow_step_id).empty()) {
    return RegisterShotTaskOutput(task, context.domain_project_id, context.request);
  }
  RegisterTaskOutputRequest& request = context.request;
  // Without a choice in the input, the first resource in the result is taken. The assignment also
  // replaces the media type the input gave, leaving both empty if the result names none; the step
  // is then registered without a medium.
  if (TrimSpace(request.resource_id).empty()) {
    std::tie(request.resource_id, request.media_type) =
        CanonicalTaskOutputResource(task.result_json, task.type);
  } else {
    // The input may only choose among the media the task itself produced:
    // anything else would file another user's or another task's medium as
    // this task's output.
    const std::string wanted(TrimSpace(request.resource_id));
    const auto outputs = task::CanonicalOutputs(task.result_json, task.type);
    if (std::none_of(outputs.begin(), outputs.end(), [&](const task::CanonicalOutput& o) {
          return !o.resource_id.empty() && o.resource_id == wanted;
        })) {
      log_.Warn("task " + task.id + " names resource " + wanted +
                " that is none of its outputs; its output is not registered");
      return Fail(Refused("任务指定的素材不是该任务的产物，无法登记"));
    }
  }
  // Reached with an empty type when the input chose one of the task's outputs but did not say what
  // it is.
  if (TrimSpace(request.media_type).empty() && !TrimSpace(request.resource_id).empty()) {
    request.media_type = TaskOutputMediaType(task.type);
  }

  // The project named in the input comes first, then the task's own project, then the project of
  // the canvas it was made on. A canvas without a project leaves this empty and the registration
  // fails below.
  std::string project_id(TrimSpace(context.domain_project_id));
  if (project_id.empty()) {
    if (repository::ProjectForUser(repo_, task.user_id, task.project_id)) {
      project_id = task.project_id;
    } else if (auto canvas =
                   repository::ZadavuProjectForUser(repo_, task.user_id, task.project_id)) {
      project_id = TrimSpace(canvas->project_id);
    }
  }
  if (project_id.empty()) return Fail("任务未提供短剧项目 ID，无法登记产物");

  // The task must belong to that project, by itself or through its canvas,
  // before any asset is made for it.
  ZX_RETURN_IF_ERROR(Active(task.user_id, project_id));
  if (task.project_id != project_id) {
    auto canvas = repository::ZadavuProjectForUser(repo_, task.user_id, task.project_id);
    if (!canvas || canvas->project_id != project_id) return Fail(Refused("任务不属于当前项目"));
  }

  // Set after decoding, so the output registered is that of the task itself.
  request.task_id = task.id;
  request.output_json = task.result_json;
  // Asset and registration share one transaction, so a registration refused after the asset was
  // made does not leave that asset behind.
  return repo_.Transaction([&](const repository::Repository& tx) -> Status {
    // The work must go through a service built on `tx`; calling the same methods on this object
    // would use repo_ instead. The new service needs the logger handed over.
    Service inner(tx);
    inner.SetLogger(log_);
    // An asset is made only for a medium with a shot, and only if the input named no version.
    // Without a version RegisterTaskOutput files no representation.
    if (!TrimSpace(request.resource_id).empty() && !TrimSpace(request.shot_id).empty() &&
        TrimSpace(request.asset_version_id).empty()) {
      ZX_ASSIGN_OR_RETURN(
          request.asset_version_id,
          inner.EnsureGeneratedProjectAsset(
              task.user_id, project_id, task.id, TrimSpace(request.shot_id),
              TrimSpace(request.resource_id), TrimSpace(request.media_type), task.prompt));
    }
    ZX_RETURN_IF_ERROR(
        inner.RegisterTaskOutput(task.user_id, project_id, context.workflow_step_id, request));
    return Ok();
  });
}

}  // namespace zolvex::project
