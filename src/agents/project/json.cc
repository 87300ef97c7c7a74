/*
 * Translates between JSON and the project service's types. Results are written by tag_invoke
 * overloads that Boost.JSON calls from value_from, and request bodies are read by the Parse
 * functions through four small readers. A missing key and a null are treated alike, and a wrong
 * type stops the parse with an error naming the key. Rules about the values, such as allowed words
 * or lengths, are not checked here.
 */
#include "agents/project/json.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"

namespace zolvex::project {

namespace {

// Gives a text such as "revision" must be an integer, with the key in quotes.
Error WrongType(std::string_view key, std::string_view want) {
  return Error::New("\"" + std::string(key) + "\" must be " + std::string(want));
}

// Absent or null: nullopt.
Result<std::optional<std::string>> OptionalText(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Fail(WrongType(key, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

// Leaves `out` untouched when the key is absent or null, so the field keeps the default of its
// struct. The caller cannot tell a missing key from one sent with that default; where this
// matters, OptionalText is used instead.
Status Text(const json::object& o, std::string_view key, std::string& out) {
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> v, OptionalText(o, key));
  if (v) out = std::move(*v);
  return Ok();
}

// Accepts whole numbers however they are written: 3 and 3.0 both give 3, while 2.5 and the string
// "3" are refused.
Result<std::optional<int64_t>> OptionalInt(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  if (v->is_int64()) return std::optional<int64_t>(v->get_int64());
  // Boost.JSON parses an integer as unsigned when it is too large for int64, so this bound turns
  // such a value away instead of letting it wrap to a negative number.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return std::optional<int64_t>(static_cast<int64_t>(v->get_uint64()));
  }
  if (v->is_double()) {
    const double d = v->get_double();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      return std::optional<int64_t>(static_cast<int64_t>(d));
    }
  }
  return Fail(WrongType(key, "an integer"));
}

// The pointer refers into `o` and is valid only as long as that object lives unchanged. Null means
// absent, whereas an empty list gives a pointer to an empty array.
Result<const json::array*> OptionalArray(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return static_cast<const json::array*>(nullptr);
  if (!v->is_array()) return Fail(WrongType(key, "a list"));
  return &v->get_array();
}

}  // namespace

// Found by argument-dependent lookup, so it has to stay in the namespace of Summary. The same
// holds for the two overloads below.
void tag_invoke(json::value_from_tag, json::value& out, const Summary& summary) {
  json::object o;
  o["project"] = json::value_from(summary.project);
  o["zadavuCount"] = summary.zadavu_count;
  o["assetCount"] = summary.asset_count;
  o["unitCount"] = summary.unit_count;
  o["completedUnitCount"] = summary.completed_unit_count;
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const ListPage& page) {
  json::array projects;
  // Goes through the Summary overload above, so a project in a list has the same form as a single
  // one.
  for (const Summary& s : page.projects) projects.push_back(json::value_from(s));
  json::object o;
  o["projects"] = std::move(projects);
  o["page"] = page.page;
  o["pageSize"] = page.page_size;
  o["total"] = page.total;
  o["hasMore"] = page.has_more;
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const WorkflowDetail& detail) {
  // Starts as an array, so a workflow without steps is written as [] and not as null.
  json::array steps;
  for (const model::WorkflowStepInstance& s : detail.steps) steps.push_back(json::value_from(s));
  json::object o;
  o["instance"] = json::value_from(detail.instance);
  o["steps"] = std::move(steps);
  out = std::move(o);
}

// Every key is optional here, and keys that are not named are ignored. The first wrong type ends
// the parse, so one error is reported at a time.
Result<CreateProjectRequest> ParseCreateProjectRequest(const json::object& body) {
  CreateProjectRequest r;
  ZX_RETURN_IF_ERROR(Text(body, "name", r.name));
  ZX_RETURN_IF_ERROR(Text(body, "type", r.type));
  ZX_RETURN_IF_ERROR(Text(body, "aspectRatio", r.aspect_ratio));
  ZX_RETURN_IF_ERROR(Text(body, "sourceType", r.source_type));
  ZX_RETURN_IF_ERROR(Text(body, "description", r.description));
  ZX_RETURN_IF_ERROR(Text(body, "stylePresetId", r.style_preset_id));
  ZX_RETURN_IF_ERROR(Text(body, "styleProfileJson", r.style_profile_json));
  ZX_RETURN_IF_ERROR(Text(body, "defaultImageModel", r.default_image_model));
  ZX_RETURN_IF_ERROR(Text(body, "defaultVideoModel", r.default_video_model));
  return r;
}

// Reads two kinds of field. For those read with Text, such as name and status, a missing key just
// leaves the default. For those read with OptionalText, such as description, {"description": ""}
// gives an empty string while a missing key gives nullopt, so clearing a text can be told from
// leaving it alone.
Result<UpdateProjectRequest> ParseUpdateProjectRequest(const json::object& body) {
  UpdateProjectRequest r;
  ZX_RETURN_IF_ERROR(Text(body, "name", r.name));
  ZX_RETURN_IF_ERROR(Text(body, "type", r.type));
  ZX_RETURN_IF_ERROR(Text(body, "aspectRatio", r.aspect_ratio));
  ZX_RETURN_IF_ERROR(Text(body, "sourceType", r.source_type));
  ZX_ASSIGN_OR_RETURN(r.description, OptionalText(body, "description"));
  ZX_ASSIGN_OR_RETURN(r.cover_resource_id, OptionalText(body, "coverResourceId"));
  ZX_ASSIGN_OR_RETURN(r.style_preset_id, OptionalText(body, "stylePresetId"));
  ZX_ASSIGN_OR_RETURN(r.style_profile_json, OptionalText(body, "styleProfileJson"));
  ZX_ASSIGN_OR_RETURN(r.default_image_model, OptionalText(body, "defaultImageModel"));
  ZX_ASSIGN_OR_RETURN(r.default_video_model, OptionalText(body, "defaultVideoModel"));
  ZX_RETURN_IF_ERROR(Text(body, "status", r.status));
  // Stays unset when not sent, so a body without a revision can be told from one that sends 0.
  ZX_ASSIGN_OR_RETURN(r.revision, OptionalInt(body, "revision"));
  return r;
}

Result<MoveProjectToFolderRequest> ParseMoveProjectToFolderRequest(const json::object& body) {
  MoveProjectToFolderRequest r;
  // No folderId, or null, leaves the default, so this reader cannot report that the key was
  // missing.
  ZX_RETURN_IF_ERROR(Text(body, "folderId", r.folder_id));
  ZX_ASSIGN_OR_RETURN(r.revision, OptionalInt(body, "revision"));
  return r;
}

Result<CreateProjectFolderRequest> ParseCreateProjectFolderRequest(const json::object& body) {
  CreateProjectFolderRequest r;
  ZX_RETURN_IF_ERROR(Text(body, "name", r.name));
  ZX_RETURN_IF_ERROR(Text(body, "parentId", r.parent_id));
  return r;
}

// A missing id is not refused here; only a value that is not a string is.
Result<LinkZadavuUnitRequest> ParseLinkCanvasUnitRequest(const json::object& body) {
  LinkZadavuUnitRequest r;
  ZX_RETURN_IF_ERROR(Text(body, "zadavuId", r.zadavu_id));
  ZX_RETURN_IF_ERROR(Text(body, "unitId", r.unit_id));
  ZX_RETURN_IF_ERROR(Text(body, "role", r.role));
  return r;
}

// Also used for each entry of an import, so a key added here is accepted there too.
Result<CreateProjectUnitRequest> ParseCreateProjectUnitRequest(const json::object& body) {
  CreateProjectUnitRequest r;
  ZX_RETURN_IF_ERROR(Text(body, "kind", r.kind));
  ZX_RETURN_IF_ERROR(Text(body, "title", r.title));
  ZX_RETURN_IF_ERROR(Text(body, "sourceText", r.source_text));
  ZX_ASSIGN_OR_RETURN(std::optional<int64_t> position, OptionalInt(body, "position"));
  // A missing position becomes 0 and cannot be told from a 0 that was sent.
  r.position = position.value_or(0);
  return r;
}

// Absent or null units give an empty list, not an error. One bad entry fails the whole import, and
// the entries already parsed are dropped.
Result<std::vector<CreateProjectUnitRequest>> ParseImportProjectUnitsRequest(
    const json::object& body) {
  ZX_ASSIGN_OR_RETURN(const json::array* units, OptionalArray(body, "units"));
  std::vector<CreateProjectUnitRequest> out;
  if (units == nullptr) return out;
  out.reserve(units->size());
  for (const json::value& item : *units) {
    // The error names the list, not the entry. A bad field inside an entry is named by its own
    // key: {"units":[{"title":5}]} reports "title".
    if (!item.is_object()) return Fail(WrongType("units", "a list of objects"));
    ZX_ASSIGN_OR_RETURN(CreateProjectUnitRequest unit,
                        ParseCreateProjectUnitRequest(item.get_object()));
    out.push_back(std::move(unit));
  }
  return out;
}

// Ids are kept in the order sent, which is the content of this request. Repeated or unknown ids
// pass through unchanged.
Result<ReorderProjectUnitsRequest> ParseReorderProjectUnitsRequest(const json::object& body) {
  ReorderProjectUnitsRequest r;
  ZX_ASSIGN_OR_RETURN(const json::array* ids, OptionalArray(body, "unitIds"));
  if (ids != nullptr) {
    r.unit_ids.reserve(ids->size());
    for (const json::value& id : *ids) {
      if (!id.is_string()) return Fail(WrongType("unitIds", "a list of strings"));
      r.unit_ids.emplace_back(id.get_string());
    }
  }
  ZX_ASSIGN_OR_RETURN(r.revision, OptionalInt(body, "revision"));
  return r;
}

// The source text can be cleared by sending "", which differs from not sending it; the title has
// no such distinction.
Result<UpdateProjectUnitRequest> ParseUpdateProjectUnitRequest(const json::object& body) {
  UpdateProjectUnitRequest r;
  ZX_RETURN_IF_ERROR(Text(body, "title", r.title));
  ZX_ASSIGN_OR_RETURN(r.source_text, OptionalText(body, "sourceText"));
  ZX_RETURN_IF_ERROR(Text(body, "status", r.status));
  ZX_ASSIGN_OR_RETURN(r.revision, OptionalInt(body, "revision"));
  return r;
}

Result<ShotRevisionInput> ParseShotRevisionInput(const json::object& body) {
  ShotRevisionInput r;
  // Pairs each key with a pointer to its field in `r`, so one loop reads them all. A new text
  // field needs only a row here.
  const std::pair<const char*, std::string*> texts[] = {
      {"plotDescription", &r.plot_description},
      {"action", &r.action},
      {"dialogue", &r.dialogue},
      {"shotSize", &r.shot_size},
      {"cameraAngle", &r.camera_angle},
      {"cameraMovement", &r.camera_movement},
      {"imagePrompt", &r.image_prompt},
      {"videoPrompt", &r.video_prompt},
      {"negativePrompt", &r.negative_prompt},
      {"continuityNotes", &r.continuity_notes},
  };
  for (const auto& [key, field] : texts) ZX_RETURN_IF_ERROR(Text(body, key, *field));
  ZX_ASSIGN_OR_RETURN(std::optional<int64_t> duration, OptionalInt(body, "durationMs"));
  r.duration_ms = duration.value_or(0);
  ZX_ASSIGN_OR_RETURN(const json::array* beats, OptionalArray(body, "actionBeats"));
  // A missing list leaves action_beats at its default, while [] assigns an empty list.
  if (beats != nullptr) {
    std::vector<std::string> out;
    out.reserve(beats->size());
    for (const json::value& beat : *beats) {
      if (!beat.is_object()) return Fail(WrongType("actionBeats", "a list of objects"));
      // A beat is kept as JSON text. Only its being an object is checked, so its keys are stored
      // as they came.
      out.push_back(WriteJson(beat));
    }
    r.action_beats = std::move(out);
  }
  return r;
}

Result<CreateProjectShotRequest> ParseCreateProjectShotRequest(const json::object& body) {
  CreateProjectShotRequest r;
  ZX_RETURN_IF_ERROR(Text(body, "id", r.id));
  ZX_RETURN_IF_ERROR(Text(body, "unitId", r.unit_id));
  ZX_RETURN_IF_ERROR(Text(body, "title", r.title));
  ZX_RETURN_IF_ERROR(Text(body, "description", r.description));
  ZX_RETURN_IF_ERROR(Text(body, "status", r.status));
  ZX_ASSIGN_OR_RETURN(std::optional<int64_t> position, OptionalInt(body, "position"));
  r.position = position.value_or(0);
  // The shot's own duration, read apart from the durationMs inside the nested revision; either may
  // be sent without the other.
  ZX_ASSIGN_OR_RETURN(std::optional<int64_t> duration, OptionalInt(body, "durationMs"));
  r.duration_ms = duration.value_or(0);
  // Here "revision" is an object holding the shot's content, unlike the number under the same key
  // in the update requests. A number is therefore refused, and absent or null leaves the default.
  const json::value* revision = JsonFind(body, "revision");
  if (revision != nullptr && !revision->is_null()) {
    if (!revision->is_object()) return Fail(WrongType("revision", "an object"));
    ZX_ASSIGN_OR_RETURN(r.revision, ParseShotRevisionInput(revision->get_object()));
  }
  ZX_ASSIGN_OR_RETURN(r.expected_revision_id, OptionalText(body, "expectedRevisionId"));
  return r;
}

// The content fields and expectedRevisionId lie side by side in one body, so both readers get the
// same object. When creating a shot, the content is nested under "revision" instead.
Result<ShotRevisionRequest> ParseShotRevisionRequest(const json::object& body) {
  ShotRevisionRequest r;
  ZX_ASSIGN_OR_RETURN(r.input, ParseShotRevisionInput(body));
  ZX_ASSIGN_OR_RETURN(r.expected_revision_id, OptionalText(body, "expectedRevisionId"));
  return r;
}

Result<LinkShotAssetRequest> ParseLinkShotAssetRequest(const json::object& body) {
  LinkShotAssetRequest r;
  ZX_RETURN_IF_ERROR(Text(body, "assetVersionId", r.asset_version_id));
  ZX_RETURN_IF_ERROR(Text(body, "role", r.role));
  return r;
}

Result<UpdateWorkflowStepRequest> ParseUpdateWorkflowStepRequest(const json::object& body) {
  UpdateWorkflowStepRequest r;
  ZX_RETURN_IF_ERROR(Text(body, "status", r.status));
  // Expects a string that contains JSON, not a nested object: {"outputJson": {}} is refused,
  // {"outputJson": "{}"} is taken. The text itself is not parsed here.
  ZX_ASSIGN_OR_RETURN(r.output_json, OptionalText(body, "outputJson"));
  ZX_RETURN_IF_ERROR(Text(body, "error", r.error));
  ZX_ASSIGN_OR_RETURN(r.revision, OptionalInt(body, "revision"));
  return r;
}

// Style and theme are taken as plain text. A word that is not allowed gets through and is refused
// later by ValidateFolderWord, which also turns a blank one into the default.
Result<CreateProjectAssetFolderRequest> ParseCreateProjectAssetFolderRequest(
    const json::object& body) {
  CreateProjectAssetFolderRequest r;
  ZX_RETURN_IF_ERROR(Text(body, "name", r.name));
  ZX_RETURN_IF_ERROR(Text(body, "parentId", r.parent_id));
  ZX_RETURN_IF_ERROR(Text(body, "style", r.style));
  ZX_RETURN_IF_ERROR(Text(body, "theme", r.theme));
  return r;
}

// All four fields are optional so that the service can keep what was not sent. {"parentId": ""}
// asks for the top level, while {"parentId": null} counts as not sent and leaves the folder where
// it is.
Result<UpdateProjectAssetFolderRequest> ParseUpdateProjectAssetFolderRequest(
    const json::object& body) {
  UpdateProjectAssetFolderRequest r;
  ZX_ASSIGN_OR_RETURN(r.name, OptionalText(body, "name"));
  ZX_ASSIGN_OR_RETURN(r.parent_id, OptionalText(body, "parentId"));
  ZX_ASSIGN_OR_RETURN(r.style, OptionalText(body, "style"));
  ZX_ASSIGN_OR_RETURN(r.theme, OptionalText(body, "theme"));
  return r;
}

}  // namespace zolvex::project
