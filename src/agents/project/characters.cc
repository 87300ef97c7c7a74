// Characters: a chain of versions, each holding a definition, images by
// view and at most one voice. Every change builds the next version from the
// current one, copying forward what it does not touch, and stores it under a
// compare of the primary version pointer, so of two changes made from one
// read only the first lands.
#include "store/repository/projects/characters.h"

#include <algorithm>
#include <array>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/repository/projects/project_assets.h"
#include "store/repository/resources/asset_version_store.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::project {

namespace {

// The only roles ReplaceProjectCharacterRepresentations accepts. The match is exact, so "Front" is
// refused; VisualStatus looks for four of these same texts.
constexpr std::array<std::string_view, 6> kCharacterRoles = {
    "front", "side", "back", "primary", "expression_sheet", "turnaround_sheet"};
// The refusal text in ReplaceProjectCharacterRepresentations spells this number out, so the two
// have to change together.
constexpr size_t kMaxCharacterImages = 8;
constexpr char kCharacterUnavailable[] = "角色资产不可用";
constexpr char kCharacterVersionUnavailable[] = "角色当前版本不可用";
constexpr char kCharacterNameRequired[] = "角色名称不能为空";

bool IsCharacterRole(std::string_view role) {
  return std::find(kCharacterRoles.begin(), kCharacterRoles.end(), role) != kCharacterRoles.end();
}

bool HasRole(const std::vector<CharacterRepresentationSummary>& reps, std::string_view role) {
  return std::any_of(reps.begin(), reps.end(),
                     [&](const CharacterRepresentationSummary& r) { return r.role == role; });
}

// One turnaround sheet is enough for "ready", and so are front, side and back together. Front and
// side alone give "partial", as does a lone primary image; no images give "missing".
std::string VisualStatus(const std::vector<CharacterRepresentationSummary>& reps) {
  if (HasRole(reps, "turnaround_sheet") ||
      (HasRole(reps, "front") && HasRole(reps, "side") && HasRole(reps, "back"))) {
    return "ready";
  }
  return reps.empty() ? "missing" : "partial";
}

// Sorted keys give objects that differ only in key order the same stored text.
std::string SortedJson(const json::value& v) {
  JsonWriteOptions options;
  options.sort_keys = true;
  return WriteJson(v, options);
}

// A failed lookup, a resource that is not an image and one that is not ready all get the same 400
// with the caller's text. The lookup goes by user, so the id has to resolve for that user.
Result<model::Resource> ReadyImage(const repository::Repository& repo, std::string_view user_id,
                                   std::string_view resource_id, const char* refusal) {
  auto resource = repository::ResourceForUser(repo, user_id, resource_id);
  if (!resource || resource->kind != "image" || resource->status != "ready") {
    return Fail(NewAppError(400, refusal));
  }
  return std::move(*resource);
}

}  // namespace

VoiceProfileSummary VoiceProfileSummaryOf(const model::VoiceProfile& profile) {
  VoiceProfileSummary s;
  s.id = profile.id;
  s.name = profile.name;
  s.provider = profile.provider;
  s.voice_key = profile.voice_key;
  s.language = profile.language;
  s.timbre = profile.timbre;
  s.sample_resource_id = profile.sample_resource_id;
  s.status = profile.status;
  // A list that does not read leaves the profile usable, only without its
  // model hints.
  if (auto models = ParseJson(profile.compatible_models_json); models && models->is_array()) {
    // The names are gathered aside and handed over only if every entry is a string. ["a", 3]
    // therefore leaves the list unset instead of giving just "a".
    std::vector<std::string> names;
    bool all_texts = true;
    for (const json::value& m : models->get_array()) {
      if (!m.is_string()) {
        all_texts = false;
        break;
      }
      names.emplace_back(m.get_string());
    }
    if (all_texts) s.compatible_models = std::move(names);
  }
  return s;
}

// An absent definition becomes "{}", which suits a new character. UpdateProjectCharacter must not
// call it for an absent one, as "{}" would replace the current definition.
Result<std::string> NormalizedCharacterDefinition(const std::optional<std::string>& definition) {
  if (!definition) return std::string("{}");
  auto parsed = ParseJsonObject(*definition);
  if (!parsed) return Fail(NewAppError(400, "角色设定格式无效"));
  return SortedJson(json::value(std::move(*parsed)));
}

// Builds the JSON copy of the asset that is stored beside its columns. Title, times and version id
// have to be the values the asset row gets, or the two would disagree; both callers pass the same
// ones to each.
Result<std::string> CharacterAssetPayload(std::string_view asset_id, std::string_view version_id,
                                          std::string_view title, std::string_view definition_json,
                                          TimePoint created_at, TimePoint updated_at) {
  // Parsing first means Raw below is given well-formed JSON; a definition that does not read fails
  // the call before anything is written.
  ZX_ASSIGN_OR_RETURN(json::object definition, ParseJsonObject(definition_json));
  std::string out;
  JsonWriter w(out);
  w.BeginObject()
      .Text("category", "character")
      .Text("coverUrl", "")
      .Text("createdAt", FormatRfc3339(created_at))
      .BeginObject("data")
      .Raw("definition", SortedJson(json::value(std::move(definition))))
      .EndObject()
      .Text("id", asset_id)
      .Text("kind", "entity")
      .Text("primaryVersionId", version_id)
      .Text("status", "confirmed")
      .BeginArray("tags")
      .EndArray()
      .Text("title", title)
      .Text("updatedAt", FormatRfc3339(updated_at))
      .EndObject();
  return out;
}

// Turns rows already loaded into the card without touching the store. A definition that does not
// read fails the card, while a voice that cannot be used only changes its status.
Result<CharacterCardSummary> Service::CharacterCard(const repository::CharacterCardRows& rows) {
  CharacterCardSummary card;
  const model::AssetVersion& version = rows.version;
  ZX_ASSIGN_OR_RETURN(json::object definition, ParseJsonObject(version.definition_json));
  card.definition_json = WriteJson(json::value(std::move(definition)));
  for (const model::AssetRepresentation& r : rows.representations) {
    card.representations.push_back({r.id, r.resource_id, r.media_type, r.role});
  }
  // Must follow the loop above, since the status is worked out from the images gathered there.
  card.visual_status = VisualStatus(card.representations);
  card.voice_status = "missing";
  // There are three outcomes: no binding stays "missing", a binding whose profile is absent or not
  // active is "unavailable" with no voice filled in, and an active profile gives "ready" with the
  // voice.
  if (rows.binding) {
    card.voice_status = "unavailable";
    if (rows.profile && rows.profile->status == "active") {
      card.voice =
          CharacterVoiceSummary{VoiceProfileSummaryOf(*rows.profile), rows.binding->instructions};
      card.voice_status = "ready";
    }
  }
  card.version_id = version.id;
  card.version = version.version;
  return card;
}

Result<CharacterDetail> Service::CharacterDetailOf(std::string_view user_id,
                                                   std::string_view project_id,
                                                   const model::Asset& asset) const {
  ZX_ASSIGN_OR_RETURN(AssetSummary summary, AssetSummaryOf(user_id, project_id, asset));
  if (!summary.character) return Fail(NewAppError(400, "角色素材缺少角色设定"));
  CharacterDetail detail;
  // The character part is copied out before the next line moves the summary away; in the other
  // order it would read from a moved-from object.
  detail.character = *summary.character;
  detail.asset = std::move(summary);
  return detail;
}

// The common start of changes to an existing character: the project must pass the Active check
// before the asset is loaded. The version pointer in the returned asset later serves as the
// expected value of the save.
Result<model::Asset> Service::CharacterForWrite(std::string_view user_id,
                                                std::string_view project_id,
                                                std::string_view asset_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  return repository::ProjectCharacterAsset(repo_, user_id, project_id, asset_id);
}

// Builds the complete next state in memory and writes nothing. Without representations the stored
// images are copied; with them they become the whole set. A given binding wins, clear_voice drops
// the voice, and with neither the stored voice is carried over.
Result<NextCharacterVersion> Service::PrepareNextCharacterVersion(
    const model::Asset& asset, std::string_view name, std::string_view definition_json,
    const std::optional<std::vector<model::AssetRepresentation>>& representations,
    const std::optional<model::CharacterVoiceBinding>& binding, bool clear_voice) const {
  if (asset.id.empty()) return Fail(NewAppError(400, kCharacterUnavailable));
  // A pointer that names no version (emptied, or its version gone) is the
  // character's fault, told in the user's words, not a missing record.
  auto current = repository::AssetVersion(repo_, asset.primary_version_id);
  if (!current && current.error().Is(repository::kErrNotFound)) {
    return Fail(NewAppError(400, kCharacterVersionUnavailable));
  }
  if (!current) return Fail(current.error());
  ZX_ASSIGN_OR_RETURN(std::vector<model::AssetVersion> versions,
                      repository::AssetVersions(repo_, asset.id));
  // Counts on from the first listed version, so it relies on the list coming newest first. With
  // version 3 at the front the new one is 4; an empty list starts at 1.
  const int number = versions.empty() ? 1 : versions.front().version + 1;
  // Only blank text keeps the current definition. "{}" is not blank and so replaces it.
  const std::string definition =
      TrimSpace(definition_json).empty() ? current->definition_json : std::string(definition_json);
  const TimePoint now = repo_.Now();

  NextCharacterVersion next;
  next.version.id = NewID();
  next.version.asset_id = asset.id;
  next.version.version = number;
  next.version.status = "confirmed";
  next.version.definition_json = definition;
  next.version.prompt = current->prompt;
  next.version.note = current->note;
  next.version.created_at = next.version.updated_at = now;

  if (representations) {
    // Given rows keep their own ids and task ids. Only the version id is filled in, because it did
    // not exist when the caller built them.
    next.representations = *representations;
    for (model::AssetRepresentation& r : next.representations) {
      r.asset_version_id = next.version.id;
    }
  } else {
    ZX_ASSIGN_OR_RETURN(std::vector<model::AssetRepresentation> stored,
                        repository::AssetRepresentations(repo_, current->id));
    // The copies share one fresh task id of their own, so the pair of task
    // and role stays unique across versions.
    const std::string batch = NewID();
    for (const model::AssetRepresentation& r : stored) {
      // The copy keeps resource, role and metadata, so both versions point at the same image. It
      // needs its own id and the new version's id to stand as a separate row, leaving the old
      // version's rows untouched.
      model::AssetRepresentation copy = r;
      copy.id = NewID();
      copy.task_id = batch;
      copy.asset_version_id = next.version.id;
      copy.created_at = now;
      next.representations.push_back(std::move(copy));
    }
  }

  if (binding) {
    next.binding = *binding;
  } else if (!clear_voice) {
    // Having no stored voice is normal and leaves the binding empty. Another error stops the
    // change, since going on would silently store a version without its voice.
    auto stored = repository::CharacterVoiceBinding(repo_, current->id);
    if (stored) {
      next.binding.emplace();
      // Only the profile and the instructions carry over; the ids and times are set below for the
      // new version.
      next.binding->voice_profile_id = stored->voice_profile_id;
      next.binding->instructions = stored->instructions;
    } else if (!stored.error().Is(repository::kErrNotFound)) {
      return Fail(stored.error());
    }
  }
  if (next.binding) {
    // Done for a given binding as well as a copied one, so an id or time the caller put in is
    // overwritten.
    next.binding->id = NewID();
    next.binding->asset_version_id = next.version.id;
    next.binding->created_at = next.binding->updated_at = now;
  }

  // The creation time stays that of the asset and only the update time moves. The new version id
  // goes in here and into primary_version_id below, which keeps payload and row in step.
  ZX_ASSIGN_OR_RETURN(
      std::string payload,
      CharacterAssetPayload(asset.id, next.version.id, name, definition, asset.created_at, now));
  // Starts from a copy, so fields not set below, such as the owner, survive and the caller's asset
  // stays unchanged.
  next.asset = asset;
  next.asset.title = std::string(name);
  next.asset.kind = "entity";
  next.asset.category = "character";
  next.asset.status = "confirmed";
  next.asset.primary_version_id = next.version.id;
  next.asset.payload_json = std::move(payload);
  next.asset.updated_at = now;
  return next;
}

// Prepares the next version and stores it with its images and voice in a single call. The caller's
// asset is updated in place, and only on success.
Result<model::AssetVersion> Service::CreateNextCharacterVersion(
    std::string_view user_id, std::string_view project_id, model::Asset& asset,
    std::string_view name, const std::optional<model::CharacterVoiceBinding>& binding,
    std::string_view definition_json,
    const std::optional<std::vector<model::AssetRepresentation>>& representations,
    bool clear_voice) const {
  // The pointer as it was read must be passed on separately, because next.asset already names the
  // new version. If two edits both read v3 and one moves the pointer to v4, the other still
  // expects v3 and is refused.
  const std::string expected = asset.primary_version_id;
  ZX_ASSIGN_OR_RETURN(NextCharacterVersion next,
                      PrepareNextCharacterVersion(asset, name, definition_json, representations,
                                                  binding, clear_voice));
  auto saved =
      repository::SaveCharacterVersionActive(repo_, user_id, project_id, expected, next.asset,
                                             next.version, next.representations, next.binding);
  if (!saved) return Fail(MapProjectWriteError(saved.error()));
  // Comes after the save, so a refused change leaves the caller holding the asset as it was
  // loaded.
  asset = std::move(next.asset);
  return std::move(next.version);
}

// Checks the project, the name and the definition before building anything. Asset, first version
// and project link then go to the store in one call.
Result<CharacterDetail> Service::CreateProjectCharacter(
    std::string_view user_id, std::string_view project_id, std::string_view name,
    const std::optional<std::string>& definition_json) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  const std::string title(TrimSpace(name));
  if (title.empty()) return Fail(NewAppError(400, kCharacterNameRequired));
  ZX_ASSIGN_OR_RETURN(std::string definition, NormalizedCharacterDefinition(definition_json));
  const TimePoint now = repo_.Now();
  model::Asset asset;
  // Asset and version name each other, and the payload names both, so both ids are made before any
  // of the three is filled in.
  asset.id = NewID();
  model::AssetVersion version;
  version.id = NewID();
  ZX_ASSIGN_OR_RETURN(std::string payload,
                      CharacterAssetPayload(asset.id, version.id, title, definition, now, now));
  asset.user_id = std::string(user_id);
  asset.kind = "entity";
  asset.category = "character";
  asset.status = "confirmed";
  asset.primary_version_id = version.id;
  asset.title = title;
  asset.payload_json = std::move(payload);
  asset.created_at = asset.updated_at = now;
  version.asset_id = asset.id;
  version.version = 1;
  version.status = "confirmed";
  version.definition_json = std::move(definition);
  version.created_at = version.updated_at = now;
  // No folder is asked for, so the project's rules pick one. This has to come first, because the
  // position is counted within that folder.
  ZX_ASSIGN_OR_RETURN(std::string folder, ResolveAssetFolderID(project_id, std::nullopt));
  ZX_ASSIGN_OR_RETURN(int position,
                      repository::NextProjectAssetPosition(repo_, project_id, folder));
  model::ProjectAssetLink link;
  link.id = NewID();
  link.project_id = std::string(project_id);
  link.asset_id = asset.id;
  link.folder_id = folder;
  link.position = position;
  link.created_at = now;
  auto r =
      repository::CreateProjectCharacterActive(repo_, user_id, project_id, asset, version, link);
  if (!r) return Fail(MapProjectWriteError(r.error()));
  return CharacterDetailOf(user_id, project_id, asset);
}

// Reading asks only for Owned, where the changes ask for Active. Update and replace end here, so
// their answer is read back from the store and not taken from memory.
Result<CharacterDetail> Service::ProjectCharacter(std::string_view user_id,
                                                  std::string_view project_id,
                                                  std::string_view asset_id) const {
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::Asset asset, repository::ProjectCharacterAsset(
                                              repo_, user_id, project_id, TrimSpace(asset_id)));
  return CharacterDetailOf(user_id, project_id, asset);
}

Result<CharacterDetail> Service::UpdateProjectCharacter(
    std::string_view user_id, std::string_view project_id, std::string_view asset_id,
    std::string_view name, const std::optional<std::string>& definition_json) const {
  ZX_ASSIGN_OR_RETURN(model::Asset asset,
                      CharacterForWrite(user_id, project_id, TrimSpace(asset_id)));
  const std::string title(TrimSpace(name));
  if (title.empty()) return Fail(NewAppError(400, kCharacterNameRequired));
  // An absent definition leaves the text blank, which keeps the current
  // one; a present one (even {}) replaces it.
  std::string definition;
  if (definition_json) {
    ZX_ASSIGN_OR_RETURN(definition, NormalizedCharacterDefinition(definition_json));
  }
  // No binding, no images and no clearing: the current voice and images are copied into the new
  // version, and only the name and possibly the definition change.
  ZX_RETURN_IF_ERROR(CreateNextCharacterVersion(user_id, project_id, asset, title, std::nullopt,
                                                definition, std::nullopt, false));
  return ProjectCharacter(user_id, project_id, asset.id);
}

// The given images become the character's full set: a stored front view that is not listed again
// is missing from the new version. The whole list is checked before anything is stored, so one bad
// entry changes nothing.
Result<CharacterDetail> Service::ReplaceProjectCharacterRepresentations(
    std::string_view user_id, std::string_view project_id, std::string_view asset_id,
    std::span<const CharacterRepresentationInput> representations) const {
  ZX_ASSIGN_OR_RETURN(model::Asset asset,
                      CharacterForWrite(user_id, project_id, TrimSpace(asset_id)));
  if (representations.empty() || representations.size() > kMaxCharacterImages) {
    return Fail(NewAppError(400, "角色形象数量必须在 1 到 8 之间"));
  }
  // One id marks all images of this call. As a role may not repeat within it, the pair of task and
  // role stays unique.
  const std::string batch = NewID();
  const TimePoint now = repo_.Now();
  std::vector<model::AssetRepresentation> rows;
  for (const CharacterRepresentationInput& input : representations) {
    const std::string role(TrimSpace(input.role));
    if (!IsCharacterRole(role)) return Fail(NewAppError(400, "不支持的角色形象视角"));
    // Compares with the rows accepted so far, after trimming, so " front" following "front" counts
    // as a repeat.
    if (std::any_of(rows.begin(), rows.end(),
                    [&](const model::AssetRepresentation& r) { return r.role == role; })) {
      return Fail(NewAppError(400, "同一角色形象视角不能重复"));
    }
    ZX_ASSIGN_OR_RETURN(
        model::Resource resource,
        ReadyImage(repo_, user_id, TrimSpace(input.resource_id), "角色形象资源不可用"));
    // Absent metadata is stored as the JSON text null, so the column still holds valid JSON.
    // Metadata that is given may be any JSON value, not only an object.
    std::string metadata = "null";
    if (input.metadata_json) {
      auto parsed = ParseJson(*input.metadata_json);
      if (!parsed) return Fail(NewAppError(400, "角色形象元数据格式无效"));
      metadata = SortedJson(*parsed);
    }
    model::AssetRepresentation r;
    r.id = NewID();
    r.task_id = batch;
    r.resource_id = resource.id;
    r.media_type = "image";
    r.role = role;
    r.metadata_json = std::move(metadata);
    r.created_at = now;
    rows.push_back(std::move(r));
  }
  // Taken as a copy because the call below receives the asset by reference and replaces it, while
  // the name is passed only as a view.
  const std::string title = asset.title;
  // The blank definition keeps the current one, and the absent binding without clearing keeps the
  // voice.
  ZX_RETURN_IF_ERROR(CreateNextCharacterVersion(user_id, project_id, asset, title, std::nullopt, "",
                                                std::move(rows), false));
  return ProjectCharacter(user_id, project_id, asset.id);
}

// Makes the finished sheet the character's image set, under the two roles "turnaround_sheet" and
// "primary". Other views of the current version are not carried over, while definition and voice
// are.
Status Service::BindCharacterTurnaround(std::string_view user_id, std::string_view project_id,
                                        std::string_view asset_id, std::string_view task_id,
                                        std::string_view resource_id,
                                        std::string_view prompt) const {
  ZX_ASSIGN_OR_RETURN(model::Asset asset, CharacterForWrite(user_id, project_id, asset_id));
  ZX_ASSIGN_OR_RETURN(model::Resource resource,
                      ReadyImage(repo_, user_id, resource_id, "三视图任务生成的图片资源不可用"));
  // The prompt is kept with the sheet alone; the primary entry only records that it was taken from
  // the sheet.
  std::string sheet_meta;
  JsonWriter(sheet_meta)
      .BeginObject()
      .Text("prompt", prompt)
      .Text("source", "character_turnaround")
      .EndObject();
  std::string primary_meta;
  JsonWriter(primary_meta).BeginObject().Text("source", "turnaround_sheet").EndObject();
  const TimePoint now = repo_.Now();
  std::vector<model::AssetRepresentation> rows;
  for (auto [role, meta] :
       {std::pair<std::string_view, std::string*>{"turnaround_sheet", &sheet_meta},
        {"primary", &primary_meta}}) {
    model::AssetRepresentation r;
    r.id = NewID();
    // Both rows carry the real task id, not a fresh one as elsewhere. CharacterTurnaroundBound
    // searches by it, so another value here would make a finished binding look undone.
    r.task_id = std::string(task_id);
    r.resource_id = resource.id;
    r.media_type = "image";
    r.role = std::string(role);
    r.metadata_json = *meta;
    r.created_at = now;
    rows.push_back(std::move(r));
  }
  const std::string title = asset.title;
  ZX_RETURN_IF_ERROR(CreateNextCharacterVersion(user_id, project_id, asset, title, std::nullopt, "",
                                                std::move(rows), false));
  return Ok();
}

// Tells whether BindCharacterTurnaround has already stored its rows for this task. Copies in later
// versions get a fresh task id, so the answer rests on the rows of the version that the binding
// itself created.
Result<bool> Service::CharacterTurnaroundBound(std::string_view task_id) const {
  ZX_ASSIGN_OR_RETURN(std::vector<model::AssetRepresentation> reps,
                      repository::AssetRepresentationsForTask(repo_, task_id));
  auto has = [&](std::string_view role) {
    return std::any_of(reps.begin(), reps.end(),
                       [&](const model::AssetRepresentation& r) { return r.role == role; });
  };
  // The delivery's own library asset of the task carries the task id on
  // its output image too; only the character's two roles tell the binding.
  const bool sheet = has("turnaround_sheet");
  const bool primary = has("primary");
  // Neither role means not bound yet, even if other rows of the task were found.
  if (!sheet && !primary) return false;
  if (sheet && primary) return true;
  // BindCharacterTurnaround hands both rows to one save, so finding just one, say the sheet
  // without the primary, is reported as an error. Answering true or false would hide the
  // half-stored state.
  return Fail("三视图任务 " + std::string(task_id) + " 的角色表现绑定不完整");
}

}  // namespace zolvex::project
