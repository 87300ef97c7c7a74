// The JSON of the project asset library, characters, voices and production
// linking.
#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <unordered_map>

#include "agents/project/json.h"
#include "base/kernel/json.h"
#include "base/kernel/sorted_json.h"
#include "base/kernel/time_text.h"

namespace zolvex::project {

namespace {

// `want` brings its own article: the key "folderId" with "a string" gives the text "folderId" must
// be a string, the key in quotes.
Error LibraryWrongType(std::string_view key, std::string_view want) {
  return Error::New("\"" + std::string(key) + "\" must be " + std::string(want));
}

// Has three outcomes: unset for an absent or null key, set for a text, and an error for another
// type. {"folderId":""} gives a set, empty text, while {} and {"folderId":null} both give unset.
Result<std::optional<std::string>> LibraryOptionalText(const json::object& o,
                                                       std::string_view key) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Fail(LibraryWrongType(key, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

// Writes to `out` only when the key holds a text, so a field's default survives an absent or null
// key. A present "" does overwrite it. Callers with plain string fields use this; those that must
// tell "" from absent call LibraryOptionalText directly.
Status LibraryText(const json::object& o, std::string_view key, std::string& out) {
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> v, LibraryOptionalText(o, key));
  if (v) out = std::move(*v);
  return Ok();
}

// A stored JSON text as the value it holds; an empty object when it holds
// none.
json::value StoredJson(std::string_view text) {
  // A text that does not parse becomes {}, so one bad stored definition does not fail the whole
  // answer. A valid text that is not an object is kept as it is: [1] stays a list.
  auto v = ParseJson(text);
  return v ? std::move(*v) : json::value(json::object());
}

json::array TextList(const std::vector<std::string>& values) {
  json::array a;
  for (const std::string& v : values) a.emplace_back(v);
  return a;
}

}  // namespace

// AppendSortedVoiceProfileJson writes the same members straight to text. A key added, dropped or
// made conditional here needs the same change there, or the two forms of one profile differ.
void tag_invoke(json::value_from_tag, json::value& out, const VoiceProfileSummary& p) {
  json::object o;
  o["id"] = p.id;
  o["name"] = p.name;
  o["provider"] = p.provider;
  o["voiceKey"] = p.voice_key;
  o["language"] = p.language;
  o["timbre"] = p.timbre;
  if (!p.sample_resource_id.empty()) o["sampleResourceId"] = p.sample_resource_id;
  o["compatibleModels"] = TextList(p.compatible_models);
  o["status"] = p.status;
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const CharacterCardSummary& card) {
  json::object o;
  o["versionId"] = card.version_id;
  o["version"] = card.version;
  // The stored text is parsed so that it nests as JSON; assigned as a string it would reach the
  // reader quoted and escaped.
  o["definition"] = StoredJson(card.definition_json);
  json::array reps;
  for (const CharacterRepresentationSummary& r : card.representations) {
    reps.push_back(json::object{{"id", r.id},
                                {"resourceId", r.resource_id},
                                {"mediaType", r.media_type},
                                {"role", r.role}});
  }
  o["representations"] = std::move(reps);
  // Without a bound voice the key "voice" is left out, while "voiceStatus" below is written either
  // way, so a reader should look at the status before expecting the object.
  if (card.voice) {
    o["voice"] = json::object{{"profile", json::value_from(card.voice->profile)},
                              {"instructions", card.voice->instructions}};
  }
  o["visualStatus"] = card.visual_status;
  o["voiceStatus"] = card.voice_status;
  out = std::move(o);
}

// Optional members follow one rule: an empty text or a zero duration leaves the key out.
// "position" and "versionCount" are written even at 0, because there 0 is a real value.
// AppendSortedAssetSummaryJson repeats these conditions and has to stay in step with them.
void tag_invoke(json::value_from_tag, json::value& out, const AssetSummary& s) {
  json::object o;
  o["id"] = s.id;
  o["title"] = s.title;
  o["mediaType"] = s.media_type;
  o["category"] = s.category;
  o["status"] = s.status;
  if (!s.primary_version_id.empty()) o["primaryVersionId"] = s.primary_version_id;
  o["versionCount"] = s.version_count;
  o["usages"] = TextList(s.usages);
  if (!s.folder_id.empty()) o["folderId"] = s.folder_id;
  o["position"] = s.position;
  if (!s.storage_key.empty()) o["storageKey"] = s.storage_key;
  // A stored duration of 0 and an unknown one look the same to the reader, as both leave out the
  // key.
  if (s.duration_ms != 0) o["durationMs"] = s.duration_ms;
  if (!s.preview_text.empty()) o["previewText"] = s.preview_text;
  o["updatedAt"] = FormatRfc3339(s.updated_at);
  if (!s.source.empty()) o["source"] = s.source;
  if (!s.shot_id.empty()) o["shotId"] = s.shot_id;
  if (s.character) o["character"] = json::value_from(*s.character);
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const AssetPage& page) {
  json::array assets;
  for (const AssetSummary& s : page.assets) assets.push_back(json::value_from(s));
  // The counts become objects keyed by the map's own keys, so a category or folder without an
  // entry has no key here, not a 0. Empty maps give {}.
  json::object categories, folders;
  for (const auto& [key, n] : page.category_counts) categories[key] = n;
  for (const auto& [key, n] : page.folder_counts) folders[key] = n;
  json::object o;
  o["assets"] = std::move(assets);
  o["categoryCounts"] = std::move(categories);
  o["folderCounts"] = std::move(folders);
  o["page"] = page.page;
  o["pageSize"] = page.page_size;
  o["total"] = page.total;
  o["hasMore"] = page.has_more;
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const CharacterDetail& d) {
  out = json::object{{"asset", json::value_from(d.asset)},
                     {"character", json::value_from(d.character)}};
}

// Unlike in an asset summary, empty texts are written too, so the reader finds the same keys
// whether or not "linked" is true.
void tag_invoke(json::value_from_tag, json::value& out, const ZadavuProductionContext& c) {
  json::object o;
  o["projectId"] = c.project_id;
  o["zadavuId"] = c.zadavu_id;
  o["unitId"] = c.unit_id;
  o["shotId"] = c.shot_id;
  o["shotRevisionId"] = c.shot_revision_id;
  o["stepKey"] = c.step_key;
  o["workflowStepId"] = c.workflow_step_id;
  o["artifactType"] = c.artifact_type;
  o["linked"] = c.linked;
  o["workflowAvailable"] = c.workflow_available;
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const ZadavuProductionTaskResult& r) {
  out = json::object{{"context", json::value_from(r.context)},
                     {"step", json::value_from(r.step)},
                     {"taskId", r.task_id},
                     {"resourceId", r.resource_id}};
}

// Converts rows through value_from, which picks the conversion by the element's type; the same
// template therefore serves table rows and nested views such as WorkflowDetail. Order is kept, and
// an empty vector gives [], not null.
template <class T>
json::array RecordList(const std::vector<T>& rows) {
  json::array a;
  for (const T& r : rows) a.push_back(json::value_from(r));
  return a;
}

// Builds the whole workspace as one value. The shot references come first because they need extra
// members; the other lists convert directly. AppendSortedUnitWorkspaceJson writes the same content
// without this value, so a change of members belongs in both.
void tag_invoke(json::value_from_tag, json::value& out, const UnitWorkspace& w) {
  json::array refs;
  refs.reserve(w.shot_references.size());
  // References share their assets' summaries: each is made once and copied
  // into the references after the first.
  std::unordered_map<const AssetSummary*, json::value> asset_values;
  for (const ShotAssetReference& r : w.shot_references) {
    json::value row = json::value_from(r.reference);
    // `o` refers into `row`, so the members added through it land beside the row's own columns.
    // `row` may be moved only after the last use of `o`.
    json::object& o = row.as_object();
    if (r.asset) {
      auto [at, made] = asset_values.try_emplace(r.asset.get());
      if (made) at->second = json::value_from(*r.asset);
      // A copy, not a move: moving would empty the cached value, and the next reference to the
      // same asset would lose it.
      o["asset"] = at->second;
    } else {
      // The key stays, with null, when the reference has no asset, so the reader can tell that
      // case without testing for a missing key.
      o["asset"] = json::value();
    }
    json::array images;
    for (const CharacterRepresentationSummary& i : r.referenced_version.representations) {
      images.push_back(json::object{{"id", i.id},
                                    {"resourceId", i.resource_id},
                                    {"mediaType", i.media_type},
                                    {"role", i.role}});
    }
    o["referencedVersion"] = json::object{{"id", r.referenced_version.id},
                                          {"assetId", r.referenced_version.asset_id},
                                          {"version", r.referenced_version.version},
                                          {"representations", std::move(images)}};
    refs.push_back(std::move(row));
  }
  json::object o;
  o["unit"] = json::value_from(w.unit);
  o["workflows"] = RecordList(w.workflows);
  o["shots"] = RecordList(w.shots);
  o["shotRevisions"] = RecordList(w.shot_revisions);
  o["shotArtifacts"] = RecordList(w.shot_artifacts);
  o["shotReferences"] = std::move(refs);
  o["assetCandidates"] = RecordList(w.asset_candidates);
  o["assets"] = RecordList(w.assets);
  out = std::move(o);
}

namespace {

// Writes the brackets and commas; `write` appends one item and no separator. Two items x and y
// give [x,y], and an empty list gives []. `write` has to append to the same string as `out`, or
// the commas and the items end up apart.
template <class T, class F>
void AppendList(std::string& out, const std::vector<T>& items, F&& write) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write(items[i]);
  }
  out += ']';
}

// The text counterpart of RecordList for rows that sqldb can write from their columns. Views with
// nested parts, such as assets and workflows, go through AppendList with a writer of their own.
template <class T>
void AppendRecordList(std::string& out, const std::vector<T>& rows) {
  AppendList(out, rows, [&](const T& r) { sqldb::AppendSortedJson(out, r); });
}

void AppendRepresentationsJson(std::string& out,
                               const std::vector<CharacterRepresentationSummary>& list) {
  AppendList(out, list, [&](const CharacterRepresentationSummary& r) {
    SortedJsonMembers o(out);
    o.Text("id", r.id);
    o.Text("mediaType", r.media_type);
    o.Text("resourceId", r.resource_id);
    o.Text("role", r.role);
  });
}

// Members are written as they are called, so the calls stand in key order: assetId, id,
// representations, version. The value form lists them in another order, which matters only until
// its keys are sorted.
void AppendReferencedVersionJson(std::string& out, const ShotAssetReferenceVersion& v) {
  SortedJsonMembers o(out);
  o.Text("assetId", v.asset_id);
  o.Text("id", v.id);
  AppendRepresentationsJson(o.Key("representations"), v.representations);
  o.Int("version", v.version);
}

// A stored JSON text as StoredJson reads it, written with sorted keys; the
// value lives only while it is written, in a buffer on the stack.
void AppendStoredJsonSorted(std::string& out, std::string_view text) {
  unsigned char buffer[2048];
  // `scratch` is declared before `v` and so outlives it, which the parsed value needs as its
  // memory comes from there. A definition too large for the 2048 bytes continues on the heap, so
  // the size limits speed and not what can be read.
  json::monotonic_resource scratch(buffer, sizeof buffer);
  JsonParseOptions options;
  options.storage = json::storage_ptr(&scratch);
  auto v = ParseJson(text, options);
  if (!v) {
    // The same fallback as StoredJson; with another one here the two forms of a character would
    // differ for a text that does not parse.
    out += "{}";
    return;
  }
  // Sorting happens here at write time, since the keys of a stored text come in whatever order
  // they were saved.
  AppendJson(out, *v, {.sort_keys = true});
}

void AppendSortedVoiceProfileJson(std::string& out, const VoiceProfileSummary& p) {
  SortedJsonMembers o(out);
  // The list's brackets go to what Key returns and the items to the captured `out`; both must be
  // the same string for the text to come out in order. The other list calls below rely on this
  // too.
  AppendList(o.Key("compatibleModels"), p.compatible_models,
             [&](const std::string& m) { AppendJsonString(out, m); });
  o.Text("id", p.id);
  o.Text("language", p.language);
  o.Text("name", p.name);
  o.Text("provider", p.provider);
  o.TextIfAny("sampleResourceId", p.sample_resource_id);
  o.Text("status", p.status);
  o.Text("timbre", p.timbre);
  o.Text("voiceKey", p.voice_key);
}

void AppendSortedCharacterCardJson(std::string& out, const CharacterCardSummary& card) {
  SortedJsonMembers o(out);
  AppendStoredJsonSorted(o.Key("definition"), card.definition_json);
  AppendRepresentationsJson(o.Key("representations"), card.representations);
  o.Int("version", card.version);
  o.Text("versionId", card.version_id);
  o.Text("visualStatus", card.visual_status);
  if (card.voice) {
    // The inner block ends the voice object before the outer one writes "voiceStatus". Without it,
    // the two writers would be open on one string and the later member would land inside "voice".
    SortedJsonMembers voice(o.Key("voice"));
    voice.Text("instructions", card.voice->instructions);
    AppendSortedVoiceProfileJson(voice.Key("profile"), card.voice->profile);
  }
  o.Text("voiceStatus", card.voice_status);
}

}  // namespace

// Writes an asset in one pass, with no sorting at run time: the calls themselves are in byte order
// of their keys. A new key has to be put in its place, as "previewText" stands between "position"
// and "primaryVersionId". The conditions for leaving out a member are those of the value form.
void AppendSortedAssetSummaryJson(std::string& out, const AssetSummary& s) {
  SortedJsonMembers o(out);
  o.Text("category", s.category);
  if (s.character) AppendSortedCharacterCardJson(o.Key("character"), *s.character);
  if (s.duration_ms != 0) o.Int("durationMs", s.duration_ms);
  o.TextIfAny("folderId", s.folder_id);
  o.Text("id", s.id);
  o.Text("mediaType", s.media_type);
  o.Int("position", s.position);
  o.TextIfAny("previewText", s.preview_text);
  o.TextIfAny("primaryVersionId", s.primary_version_id);
  o.TextIfAny("shotId", s.shot_id);
  o.TextIfAny("source", s.source);
  o.Text("status", s.status);
  o.TextIfAny("storageKey", s.storage_key);
  o.Text("title", s.title);
  o.Text("updatedAt", FormatRfc3339(s.updated_at));
  AppendList(o.Key("usages"), s.usages, [&](const std::string& u) { AppendJsonString(out, u); });
  o.Int("versionCount", s.version_count);
}

// Keys follow byte order, where capitals come before small letters: "assetCandidates" precedes
// "assets", and "shotRevisions" precedes "shots". The reserved room is an estimate and not a
// limit. With 3 references, 2 revisions, 5 shots and nothing else counted it is 1024 * (10 + 16) =
// 26624 bytes beyond what `out` already holds; workflows and tasks are not counted, and a longer
// text makes the string grow as usual.
void AppendSortedUnitWorkspaceJson(std::string& out, const UnitWorkspace& w,
                                   const std::function<void(std::string& out)>& tasks) {
  // Room for the whole text at once, about what a reference and its asset
  // or a revision takes for every row: growing by halves would copy the
  // text written so far each time. Room never written costs nothing.
  out.reserve(out.size() +
              1024 * (w.shot_references.size() + w.shot_revisions.size() + w.shots.size() +
                      w.shot_artifacts.size() + w.assets.size() + w.asset_candidates.size() + 16));
  SortedJsonMembers o(out);
  AppendRecordList(o.Key("assetCandidates"), w.asset_candidates);
  AppendList(o.Key("assets"), w.assets,
             [&](const AssetSummary& a) { AppendSortedAssetSummaryJson(out, a); });
  AppendRecordList(o.Key("shotArtifacts"), w.shot_artifacts);
  // References share their assets' summaries: each is written once and
  // its text copied into the references after the first.
  std::unordered_map<const AssetSummary*, std::string> asset_texts;
  AppendList(o.Key("shotReferences"), w.shot_references, [&](const ShotAssetReference& r) {
    // The two members that are not columns of the reference row. They are handed over with the row
    // so that they can be written among its columns in one object, and are themselves listed in
    // key order.
    const sqldb::JsonMember members[] = {
        {"asset",
         [&](std::string& text) {
           if (!r.asset) {
             text += "null";
             return;
           }
           // A new entry starts as an empty string, and the summary is written into it alone.
           // Written directly to `text`, it would be mixed with what already stands there and
           // could not be reused for the next reference.
           auto [at, made] = asset_texts.try_emplace(r.asset.get());
           if (made) AppendSortedAssetSummaryJson(at->second, *r.asset);
           text += at->second;
         }},
        {"referencedVersion",
         [&](std::string& text) { AppendReferencedVersionJson(text, r.referenced_version); }},
    };
    sqldb::AppendSortedJson(out, r.reference, members);
  });
  AppendRecordList(o.Key("shotRevisions"), w.shot_revisions);
  AppendRecordList(o.Key("shots"), w.shots);
  // "tasks" belongs between "shots" and "unit" in key order, so the callback runs at this point
  // and not at the end. It has to append exactly one JSON value. With no callback the key is left
  // out altogether.
  if (tasks) tasks(o.Key("tasks"));
  sqldb::AppendSortedJson(o.Key("unit"), w.unit);
  // Each workflow is a nested object of its own, with "instance" before "steps"; `wo` ends with
  // the lambda, before AppendList adds the next comma.
  AppendList(o.Key("workflows"), w.workflows, [&](const WorkflowDetail& d) {
    SortedJsonMembers wo(out);
    sqldb::AppendSortedJson(wo.Key("instance"), d.instance);
    AppendRecordList(wo.Key("steps"), d.steps);
  });
}

void tag_invoke(json::value_from_tag, json::value& out, const Core& core) {
  out = json::object{{"project", json::value_from(core.project)}};
}

// Copies the metrics key by key, since a key need not match its field: "renderSucceededCount"
// comes from timeline_render_succeeded_count. Each unit's row is nested under "unit", with its
// counts beside it, so the counts cannot clash with the row's columns.
void tag_invoke(json::value_from_tag, json::value& out, const Overview& v) {
  const repository::ProjectOverviewMetrics& m = v.metrics;
  json::object metrics{{"unitCount", m.unit_count},
                       {"completedUnitCount", m.completed_unit_count},
                       {"totalWordCount", m.total_word_count},
                       {"unitsWithoutText", m.units_without_text},
                       {"unitsWithoutShots", m.units_without_shots},
                       {"zadavuCount", m.zadavu_count},
                       {"assetCount", m.asset_count},
                       {"shotCount", m.shot_count},
                       {"pendingCandidateCount", m.pending_candidate_count},
                       {"readyStoryboardCount", m.ready_storyboard_count},
                       {"readyPrevizCount", m.ready_previz_count},
                       {"readyVideoCount", m.ready_video_count},
                       {"renderSucceededCount", m.timeline_render_succeeded_count},
                       {"staleArtifactCount", m.stale_artifact_count}};
  json::array units;
  for (const OverviewUnit& u : v.units) {
    units.push_back(json::object{{"unit", json::value_from(u.unit)},
                                 {"shotCount", u.shot_count},
                                 {"candidateCount", u.candidate_count},
                                 {"zadavuCount", u.zadavu_count}});
  }
  out = json::object{{"metrics", std::move(metrics)}, {"units", std::move(units)}};
}

// The counts are an object keyed by id beside the list, not a member of each unit. An id without
// an entry in the map has no key, which the reader has to allow for.
void tag_invoke(json::value_from_tag, json::value& out, const UnitSummaries& u) {
  json::object counts;
  for (const auto& [id, n] : u.zadavu_counts) counts[id] = n;
  out = json::object{{"units", RecordList(u.units)}, {"zadavuCounts", std::move(counts)}};
}

// The list goes out as "canvases" although its field is named otherwise, while the links keep
// "zadavuUnitLinks". Snapshot uses the same two keys, so a renaming has to cover both.
void tag_invoke(json::value_from_tag, json::value& out, const ZadavuPage& p) {
  out = json::object{{"canvases", RecordList(p.zadavues)},
                     {"zadavuUnitLinks", RecordList(p.zadavu_unit_links)},
                     {"page", p.page},
                     {"pageSize", p.page_size},
                     {"total", p.total},
                     {"hasMore", p.has_more}};
}

// Converts every list in full, with no paging members. The shot references get nothing added here,
// unlike in the unit workspace, where the asset and the version are joined to the row.
void tag_invoke(json::value_from_tag, json::value& out, const Snapshot& s) {
  json::object o;
  o["project"] = json::value_from(s.project);
  o["units"] = RecordList(s.units);
  o["canvases"] = RecordList(s.zadavues);
  o["zadavuUnitLinks"] = RecordList(s.zadavu_unit_links);
  o["assetFolders"] = RecordList(s.asset_folders);
  o["shots"] = RecordList(s.shots);
  o["shotRevisions"] = RecordList(s.shot_revisions);
  o["shotArtifacts"] = RecordList(s.shot_artifacts);
  o["shotReferences"] = RecordList(s.shot_references);
  o["assetCandidates"] = RecordList(s.asset_candidates);
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const AssetCandidatePage& p) {
  out = json::object{{"candidates", RecordList(p.candidates)},
                     {"page", p.page},
                     {"pageSize", p.page_size},
                     {"total", p.total},
                     {"hasMore", p.has_more}};
}

void tag_invoke(json::value_from_tag, json::value& out, const ChapterApplyReceiptView& r) {
  out = json::object{{"taskId", r.task_id}, {"op", r.op}, {"kind", r.kind}, {"applied", r.applied}};
}

Result<ReplaceProjectUnitShotsRequest> ParseReplaceProjectUnitShotsRequest(
    const json::object& body) {
  ReplaceProjectUnitShotsRequest r;
  // An absent or null "shots" gives an empty list. Within a list, one bad item refuses the whole
  // request, so the caller never gets part of it.
  if (const json::value* list = JsonFind(body, "shots"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Fail(LibraryWrongType("shots", "a list"));
    for (const json::value& item : list->get_array()) {
      if (!item.is_object()) return Fail(LibraryWrongType("shots", "a list of objects"));
      const json::object& o = item.get_object();
      // The keys of a shot request at the same level; its revision as a
      // nested object, read the same way.
      ZX_ASSIGN_OR_RETURN(CreateProjectShotRequest shot, ParseCreateProjectShotRequest(o));
      // Takes over the title, description, duration and revision. A "position" in the body is not
      // carried along; the shots keep the order of the list.
      ReplaceProjectUnitShotInput input;
      input.title = std::move(shot.title);
      input.description = std::move(shot.description);
      input.duration_ms = shot.duration_ms;
      input.revision = std::move(shot.revision);
      if (const json::value* ids = JsonFind(o, "assetVersionIds");
          ids != nullptr && !ids->is_null()) {
        if (!ids->is_array()) return Fail(LibraryWrongType("assetVersionIds", "a list"));
        // Set before the loop, so that [] gives a set, empty list while null stays unset. It also
        // gives the loop a list to append to; reading through an unset optional would be
        // undefined.
        input.asset_version_ids.emplace();
        for (const json::value& id : ids->get_array()) {
          if (!id.is_string()) return Fail(LibraryWrongType("assetVersionIds", "a list of texts"));
          input.asset_version_ids->emplace_back(id.get_string());
        }
      }
      r.shots.push_back(std::move(input));
    }
  }
  if (const json::value* ids = JsonFind(body, "expectedShotIds");
      ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return Fail(LibraryWrongType("expectedShotIds", "a list"));
    // As with "assetVersionIds", [] must come out as set: it says that the client expects no
    // shots, while an absent key states no expectation.
    r.expected_shot_ids.emplace();
    for (const json::value& id : ids->get_array()) {
      if (!id.is_string()) return Fail(LibraryWrongType("expectedShotIds", "a list of texts"));
      r.expected_shot_ids->emplace_back(id.get_string());
    }
  }
  if (auto rev = JsonInt(body, "expectedRevision")) r.expected_revision = *rev;
  ZX_RETURN_IF_ERROR(LibraryText(body, "sourceTaskId", r.source_task_id));
  return r;
}

// Texts absent from a candidate leave its defaults, so {} is accepted here as a candidate. A wrong
// type in one candidate ends the parse with the error, and those read before it are dropped.
Result<CreateAssetCandidatesRequest> ParseCreateAssetCandidatesRequest(const json::object& body) {
  CreateAssetCandidatesRequest r;
  if (const json::value* list = JsonFind(body, "candidates"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Fail(LibraryWrongType("candidates", "a list"));
    for (const json::value& item : list->get_array()) {
      if (!item.is_object()) return Fail(LibraryWrongType("candidates", "a list of objects"));
      const json::object& o = item.get_object();
      AssetCandidateInput c;
      ZX_RETURN_IF_ERROR(LibraryText(o, "unitId", c.unit_id));
      ZX_RETURN_IF_ERROR(LibraryText(o, "shotId", c.shot_id));
      ZX_RETURN_IF_ERROR(LibraryText(o, "name", c.name));
      ZX_RETURN_IF_ERROR(LibraryText(o, "category", c.category));
      if (const json::value* d = JsonFind(o, "details"); d != nullptr && !d->is_null()) {
        if (!d->is_object()) return Fail(LibraryWrongType("details", "an object"));
        // The object is kept as JSON text, so its inner keys are neither checked nor limited here.
        c.details_json = WriteJson(*d);
      }
      r.candidates.push_back(std::move(c));
    }
  }
  ZX_RETURN_IF_ERROR(LibraryText(body, "source", r.source));
  ZX_RETURN_IF_ERROR(LibraryText(body, "sourceTaskId", r.source_task_id));
  return r;
}

Result<LinkProjectAssetRequest> ParseLinkProjectAssetRequest(const json::object& body) {
  LinkProjectAssetRequest r;
  ZX_RETURN_IF_ERROR(LibraryText(body, "assetId", r.asset_id));
  ZX_RETURN_IF_ERROR(LibraryText(body, "category", r.category));
  // Assigned as an optional, unlike its neighbours, so that "" remains distinct from no folder
  // given.
  ZX_ASSIGN_OR_RETURN(r.folder_id, LibraryOptionalText(body, "folderId"));
  ZX_RETURN_IF_ERROR(LibraryText(body, "title", r.title));
  ZX_RETURN_IF_ERROR(LibraryText(body, "source", r.source));
  return r;
}

// Both fields are optional so that an edit can change one alone: {"category":"x"} leaves the
// folder unset, and {"folderId":""} sets it to an empty text.
Result<UpdateProjectAssetRequest> ParseUpdateProjectAssetRequest(const json::object& body) {
  UpdateProjectAssetRequest r;
  ZX_ASSIGN_OR_RETURN(r.category, LibraryOptionalText(body, "category"));
  ZX_ASSIGN_OR_RETURN(r.folder_id, LibraryOptionalText(body, "folderId"));
  return r;
}

Result<CreateAssetVersionRequest> ParseCreateAssetVersionRequest(const json::object& body) {
  CreateAssetVersionRequest r;
  ZX_RETURN_IF_ERROR(LibraryText(body, "prompt", r.prompt));
  // This key holds a text that is passed on without being parsed; an object sent here is refused.
  // ParseCharacterRequest does the opposite and takes the object itself.
  ZX_RETURN_IF_ERROR(LibraryText(body, "definitionJson", r.definition_json));
  ZX_RETURN_IF_ERROR(LibraryText(body, "note", r.note));
  ZX_RETURN_IF_ERROR(LibraryText(body, "resourceId", r.resource_id));
  return r;
}

Result<CharacterRequest> ParseCharacterRequest(const json::object& body) {
  CharacterRequest r;
  ZX_RETURN_IF_ERROR(LibraryText(body, "name", r.name));
  const json::value* d = JsonFind(body, "definition");
  if (d != nullptr && !d->is_null()) {
    if (!d->is_object()) return Fail(LibraryWrongType("definition", "an object"));
    // An empty object counts as given: {"definition":{}} sets the text {}, while null leaves the
    // field unset.
    r.definition_json = WriteJson(*d);
  }
  return r;
}

Result<std::vector<CharacterRepresentationInput>> ParseReplaceCharacterRepresentationsRequest(
    const json::object& body) {
  std::vector<CharacterRepresentationInput> out;
  const json::value* list = JsonFind(body, "representations");
  // Absent, null and [] all give the same empty list, so the caller cannot tell them apart from
  // the result.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail(LibraryWrongType("representations", "a list"));
  for (const json::value& item : list->get_array()) {
    if (!item.is_object()) return Fail(LibraryWrongType("representations", "a list of objects"));
    const json::object& o = item.get_object();
    CharacterRepresentationInput r;
    ZX_RETURN_IF_ERROR(LibraryText(o, "role", r.role));
    ZX_RETURN_IF_ERROR(LibraryText(o, "resourceId", r.resource_id));
    // Null is not skipped here as it is for other keys, because metadata may be any JSON: null is
    // kept as the text null, and the text "x" keeps its quotes. Only an absent key leaves the
    // default.
    if (const json::value* m = JsonFind(o, "metadata"); m != nullptr)
      r.metadata_json = WriteJson(*m);
    out.push_back(std::move(r));
  }
  return out;
}

Result<BindCharacterVoiceRequest> ParseBindCharacterVoiceRequest(const json::object& body) {
  BindCharacterVoiceRequest r;
  ZX_RETURN_IF_ERROR(LibraryText(body, "voiceProfileId", r.voice_profile_id));
  ZX_RETURN_IF_ERROR(LibraryText(body, "sampleResourceId", r.sample_resource_id));
  ZX_RETURN_IF_ERROR(LibraryText(body, "voiceName", r.voice_name));
  ZX_RETURN_IF_ERROR(LibraryText(body, "instructions", r.instructions));
  return r;
}

Result<RegisterTaskOutputRequest> ParseRegisterTaskOutputRequest(const json::object& body) {
  RegisterTaskOutputRequest r;
  // Pairs each key with the address of its field in `r`, so `r` has to stay in place until the
  // loop is done. A new text field needs one more row.
  const std::pair<const char*, std::string*> fields[] = {
      {"taskId", &r.task_id},
      {"zadavuId", &r.zadavu_id},
      {"unitId", &r.unit_id},
      {"shotId", &r.shot_id},
      {"shotRevisionId", &r.shot_revision_id},
      {"artifactType", &r.artifact_type},
      {"assetVersionId", &r.asset_version_id},
      {"resourceId", &r.resource_id},
      {"mediaType", &r.media_type},
      {"role", &r.role},
      {"metadataJson", &r.metadata_json},
      {"outputJson", &r.output_json},
  };
  // Stops at the first wrong type in table order, so a body with numbers for both "role" and
  // "taskId" is answered with the error for "taskId". "metadataJson" and "outputJson" are read as
  // plain texts, with no check of the JSON in them.
  for (const auto& [key, field] : fields) ZX_RETURN_IF_ERROR(LibraryText(body, key, *field));
  return r;
}

// Reads its keys through a table, as ParseRegisterTaskOutputRequest does. Absent keys leave their
// fields at the default, and it is up to the caller to decide which of them a task must have.
Result<ZadavuProductionTaskRequest> ParseCanvasProductionTaskRequest(const json::object& body) {
  ZadavuProductionTaskRequest r;
  const std::pair<const char*, std::string*> fields[] = {
      {"unitId", &r.unit_id},   {"shotId", &r.shot_id}, {"shotRevisionId", &r.shot_revision_id},
      {"stepKey", &r.step_key}, {"taskId", &r.task_id}, {"resourceId", &r.resource_id},
  };
  for (const auto& [key, field] : fields) ZX_RETURN_IF_ERROR(LibraryText(body, key, *field));
  return r;
}

}  // namespace zolvex::project
