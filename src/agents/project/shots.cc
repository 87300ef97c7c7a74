// Shots: the rules of a valid shot and of its revisions, and the guarded
// writes over them.
#include "store/repository/projects/shots.h"

#include <algorithm>
#include <array>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "store/repository/projects/project_assets.h"
#include "store/repository/projects/storyboard.h"
#include "store/repository/projects/units.h"

namespace zolvex::project {

namespace {

constexpr std::array<std::string_view, 6> kShotStatuses = {"draft",  "ready",   "failed",
                                                           "review", "running", "completed"};

// The match is exact, so callers trim the status and fill in an empty one before asking; an empty
// string is not a status.
bool IsShotStatus(std::string_view s) {
  return std::find(kShotStatuses.begin(), kShotStatuses.end(), s) != kShotStatuses.end();
}

// Matched exactly after trimming. There is no default, so an empty role is refused, unlike the
// role of a canvas link.
constexpr std::array<std::string_view, 6> kShotAssetRoles = {
    "output", "keyframe", "end_frame", "reference", "storyboard", "start_frame"};

// The beats as one JSON array of objects with sorted keys; nullopt when a
// beat is no JSON object.
std::optional<std::string> EncodeActionBeats(const std::optional<std::vector<std::string>>& beats) {
  // A missing list is stored like an empty one, as "[]", so the column holds a JSON array in both
  // cases.
  if (!beats) return std::string("[]");
  json::array out;
  for (const std::string& beat : *beats) {
    auto parsed = ParseJson(beat);
    // One bad beat refuses the whole list. Valid JSON is not enough: "3" or "[1]" parses but is no
    // object.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    out.push_back(std::move(*parsed));
  }
  JsonWriteOptions options;
  // Sorting makes the stored text independent of the key order sent: a beat {"b":1,"a":2} is
  // written as [{"a":2,"b":1}].
  options.sort_keys = true;
  return WriteJson(json::value(std::move(out)), options);
}

}  // namespace

// Builds and checks a revision without storing it, for both ways a shot can change. The fallbacks
// fill in a blank plot and a zero duration: CreateProjectShot passes the values of the request,
// CreateShotRevision those of the stored shot.
Result<model::ShotRevision> NewShotRevision(std::string_view user_id, std::string_view shot_id,
                                            std::string_view fallback_plot,
                                            int64_t fallback_duration_ms,
                                            const ShotRevisionInput& input, TimePoint at) {
  std::string plot(TrimSpace(input.plot_description));
  if (plot.empty()) plot = std::string(TrimSpace(fallback_plot));
  if (plot.empty()) return Fail(NewAppError(400, "镜头画面描述不能为空"));
  // Zero means not given. With a fallback of 4000, an input of 0 yields 4000, while -1 is kept and
  // refused on the next line.
  const int64_t duration = input.duration_ms != 0 ? input.duration_ms : fallback_duration_ms;
  if (duration < 0) return Fail(NewAppError(400, "镜头时长不能为负数"));
  std::optional<std::string> beats = EncodeActionBeats(input.action_beats);
  if (!beats) return Fail(NewAppError(400, "动作节拍格式无效"));
  model::ShotRevision r;
  r.id = NewID();
  r.shot_id = std::string(shot_id);
  r.plot_description = std::move(plot);
  // From here on there are no fallbacks: a field left blank in the input is blank in this
  // revision, whatever an earlier one held.
  r.action = TrimSpace(input.action);
  r.dialogue = TrimSpace(input.dialogue);
  r.shot_size = TrimSpace(input.shot_size);
  r.camera_angle = TrimSpace(input.camera_angle);
  r.camera_movement = TrimSpace(input.camera_movement);
  r.duration_ms = duration;
  r.image_prompt = TrimSpace(input.image_prompt);
  r.video_prompt = TrimSpace(input.video_prompt);
  r.negative_prompt = TrimSpace(input.negative_prompt);
  r.continuity_notes = TrimSpace(input.continuity_notes);
  r.action_beats_json = std::move(*beats);
  r.created_by = std::string(user_id);
  r.created_at = at;
  return r;
}

// Creates a shot when the request has no id and edits the stored one when it has. Either way a new
// revision is built and saved together with the shot.
Result<model::Shot> Service::CreateProjectShot(std::string_view user_id,
                                               std::string_view project_id,
                                               const CreateProjectShotRequest& request) const {
  // Refuses early for a project that cannot be changed. The project may still change before the
  // save, which is why errors of the guarded write are mapped as well.
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  std::string unit_id(TrimSpace(request.unit_id));
  // The unit is optional, but one that is named has to be found in this project.
  if (!unit_id.empty()) ZX_RETURN_IF_ERROR(repository::ProjectUnit(repo_, project_id, unit_id));
  std::string title(TrimSpace(request.title));
  if (title.empty()) return Fail(NewAppError(400, "镜头标题不能为空"));
  // The request's duration is checked here because NewShotRevision looks at the effective one: -1
  // here with 3000 in the revision input would give 3000 there and pass.
  if (request.position < 0 || request.duration_ms < 0) {
    return Fail(NewAppError(400, "镜头顺序和时长不能为负数"));
  }
  const TimePoint first = repo_.Now();
  const std::string id(TrimSpace(request.id));
  const bool create = id.empty();
  std::string status(TrimSpace(request.status));
  model::Shot shot;
  std::string expected;
  if (!create) {
    // An id that is not found in this project ends the call, so callers cannot choose the id of a
    // new shot. A blank unit or status keeps the stored value.
    ZX_ASSIGN_OR_RETURN(model::Shot stored, repository::ShotForProject(repo_, project_id, id));
    if (unit_id.empty()) unit_id = stored.unit_id;
    if (status.empty()) status = stored.status;
    shot.id = stored.id;
    shot.created_at = stored.created_at;
    // The revision this edit is based on. A client that names one is held to what it loaded;
    // otherwise the one just read is used. It stays empty for a new shot.
    expected = request.expected_revision_id.value_or(stored.current_revision_id);
  } else {
    shot.id = NewID();
    if (status.empty()) status = "draft";
    shot.created_at = first;
  }
  // Checked after the defaults are filled in, so an empty status in the request is not refused.
  if (!IsShotStatus(status)) return Fail(NewAppError(400, "不支持的镜头状态"));
  const TimePoint now = repo_.Now();
  ZX_ASSIGN_OR_RETURN(model::ShotRevision revision,
                      NewShotRevision(user_id, shot.id, TrimSpace(request.description),
                                      request.duration_ms, request.revision, now));
  shot.project_id = std::string(project_id);
  shot.unit_id = std::move(unit_id);
  shot.current_revision_id = revision.id;
  shot.title = std::move(title);
  // Copied from the revision and not from the request, so the shot matches its current revision.
  // With the description "a" and the revision's plot "b", both end up as "b".
  shot.description = revision.plot_description;
  shot.position = static_cast<int>(request.position);
  shot.duration_ms = revision.duration_ms;
  shot.status = std::move(status);
  shot.updated_at = now;
  auto saved =
      repository::SaveShotWithRevisionActive(repo_, user_id, shot, revision, create, expected);
  if (!saved) return Fail(MapProjectWriteError(saved.error()));
  return shot;
}

// Adds a revision to an existing shot. A blank plot or zero duration in the input takes over the
// shot's present value, and the result is copied back to the shot.
Result<ShotWithRevision> Service::CreateShotRevision(
    std::string_view user_id, std::string_view project_id, std::string_view shot_id,
    const ShotRevisionInput& input, const std::optional<std::string>& expected_revision_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::Shot shot,
                      repository::ShotForProject(repo_, project_id, TrimSpace(shot_id)));
  const TimePoint now = repo_.Now();
  ZX_ASSIGN_OR_RETURN(
      model::ShotRevision revision,
      NewShotRevision(user_id, shot.id, shot.description, shot.duration_ms, input, now));
  const std::string expected = expected_revision_id.value_or(shot.current_revision_id);
  shot.description = revision.plot_description;
  shot.duration_ms = revision.duration_ms;
  // New content sends the shot back to draft, whatever status it had reached.
  shot.status = "draft";
  shot.updated_at = now;
  auto saved =
      repository::SaveShotWithRevisionActive(repo_, user_id, shot, revision, false, expected);
  if (!saved) return Fail(MapProjectWriteError(saved.error()));
  return ShotWithRevision{std::move(shot), std::move(revision)};
}

Status Service::DeleteProjectShot(std::string_view user_id, std::string_view project_id,
                                  std::string_view shot_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  const std::string id(TrimSpace(shot_id));
  if (id.empty()) return Fail(NewAppError(400, "镜头不能为空"));
  // Looked up first so that an unknown shot, or one of another project, is reported as such before
  // any delete is tried.
  ZX_RETURN_IF_ERROR(repository::ShotForProject(repo_, project_id, id));
  auto deleted = repository::DeleteProjectShotActive(repo_, user_id, project_id, id, repo_.Now());
  if (!deleted) return Fail(MapProjectWriteError(deleted.error()));
  return Ok();
}

Result<model::ShotAssetReference> Service::LinkShotAsset(std::string_view user_id,
                                                         std::string_view project_id,
                                                         std::string_view shot_id,
                                                         std::string_view asset_version_id,
                                                         std::string_view role) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::Shot shot, repository::ShotForProject(repo_, project_id, shot_id));
  const std::string version(TrimSpace(asset_version_id));
  // The asset version has to be found in this project too, which keeps a shot from referring to
  // assets of another one.
  ZX_RETURN_IF_ERROR(repository::AssetVersionForProject(repo_, project_id, version));
  const std::string_view trimmed_role = TrimSpace(role);
  if (std::find(kShotAssetRoles.begin(), kShotAssetRoles.end(), trimmed_role) ==
      kShotAssetRoles.end()) {
    return Fail(NewAppError(400, "不支持的镜头素材用途"));
  }
  const TimePoint now = repo_.Now();
  model::ShotAssetReference reference;
  reference.id = NewID();
  reference.shot_id = shot.id;
  reference.asset_version_id = version;
  reference.role = std::string(trimmed_role);
  reference.status = "linked";
  reference.created_at = now;
  auto stored =
      repository::UpsertShotAssetReferenceActive(repo_, user_id, project_id, reference, now);
  if (!stored) return Fail(MapProjectWriteError(stored.error()));
  return reference;
}

Status Service::UnlinkShotAsset(std::string_view user_id, std::string_view project_id,
                                std::string_view shot_id, std::string_view reference_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::Shot shot, repository::ShotForProject(repo_, project_id, shot_id));
  const std::string id(TrimSpace(reference_id));
  if (id.empty()) return Fail(NewAppError(400, "镜头资产引用不能为空"));
  // The reference is addressed together with its project and shot, both already checked, and not
  // by its id alone.
  auto deleted = repository::DeleteShotAssetReferenceActive(repo_, user_id, project_id, shot.id, id,
                                                            repo_.Now());
  if (!deleted) return Fail(MapProjectWriteError(deleted.error()));
  // The call can succeed and still have deleted nothing. That is reported as 404, so a second
  // unlink of the same reference does not look like a success.
  if (!*deleted) return Fail(NewAppError(404, "镜头资产引用不存在"));
  return Ok();
}

}  // namespace zolvex::project
