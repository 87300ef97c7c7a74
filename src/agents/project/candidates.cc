// Asset candidates: the characters, props and places a chapter analysis
// proposes, kept until the user confirms each into the project's library.
// A proposal the project already has, by name or alias in its category, is
// dropped; the check is made again inside the write, so two batches at once
// never store one key twice.
#include "store/repository/projects/candidates.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <set>

#include "agents/project/chapter_apply.h"
#include "agents/project/ops_journal.h"
#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/projects/characters.h"
#include "store/repository/projects/project_assets.h"
#include "store/repository/projects/shots.h"
#include "store/repository/projects/units.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/asset_version_store.h"

namespace zolvex::project {

namespace {

// Names are compared exactly after trimming, so "Prop" is refused.
constexpr std::array<std::string_view, 5> kCandidateCategories = {
    "character", "prop", "environment", "material", "other"};
// A character proposal needs any three of these six filled in, but every one of the four voice
// keys below. ValidCharacterDetails applies both rules.
constexpr std::array<std::string_view, 6> kCharacterSettingKeys = {
    "appearance", "clothing", "physique", "personality", "consistencyPrompt", "multiViewPrompt"};
constexpr std::array<std::string_view, 4> kCharacterVoiceKeys = {"role", "voiceLanguage",
                                                                 "voiceAge", "voiceTimbre"};
constexpr size_t kMaxCandidates = 100;
// Character candidates are accepted from this source only; the other categories may come from any.
constexpr char kCharacterSource[] = "chapter_character_extract";
constexpr char kCandidatePending[] = "pending_confirmation";
constexpr char kCandidateDismissed[] = "dismissed";
constexpr char kCandidateDecided[] = "资产候选已处理";

using KeySet = std::set<std::string>;

// The alias keys of a details or definition object.
std::vector<std::string> CandidateAliasKeys(const json::object& o) {
  std::vector<std::string> keys;
  const json::value* aliases = JsonFind(o, "aliases");
  if (aliases == nullptr || !aliases->is_array()) return keys;
  for (const json::value& a : aliases->get_array()) {
    keys.push_back(model::AssetCandidateNameKey(a.is_null() ? "<nil>" : StringValue(&a)));
  }
  return keys;
}

// Blank or unparsable text gives no keys instead of an error, so one stored row with bad details
// still takes part by its name and does not stop the whole check.
std::vector<std::string> AliasKeysOfText(std::string_view text) {
  if (TrimSpace(text).empty()) return {};
  auto o = ParseJsonObject(text);
  return o ? CandidateAliasKeys(*o) : std::vector<std::string>{};
}

// Keys are stored with their category in front, as in "prop:x", so the same name may exist once as
// a prop and once as an environment. Empty keys are left out here and in AnyKnown; otherwise all
// names without a key would count as the same one.
void AddKeys(KeySet& set, std::string_view category, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    if (!k.empty()) set.insert(std::string(category) + ":" + k);
  }
}

// One shared key is enough for a match, whether it came from a name or an alias on either side.
bool AnyKnown(const KeySet& set, std::string_view category, const std::vector<std::string>& keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
    return !k.empty() && set.contains(std::string(category) + ":" + k);
  });
}

// The keys the project's candidates and linked assets hold.
Result<KeySet> ProjectIdentityKeys(const repository::Repository& repo, std::string_view user_id,
                                   std::string_view project_id) {
  KeySet set;
  ZX_ASSIGN_OR_RETURN(std::vector<model::ProjectAssetCandidate> candidates,
                      repository::ProjectAssetCandidates(repo, project_id));
  // The status is not looked at, so every candidate row the repository returns blocks its names,
  // not just pending ones.
  for (const model::ProjectAssetCandidate& c : candidates) {
    std::vector<std::string> keys{c.name_key};
    for (std::string& k : AliasKeysOfText(c.details_json)) keys.push_back(std::move(k));
    AddKeys(set, c.category, keys);
  }
  ZX_ASSIGN_OR_RETURN(std::vector<model::Asset> assets,
                      repository::ProjectAssets(repo, user_id, project_id));
  for (const model::Asset& a : assets) {
    // Any asset is known by its title. Only characters add aliases, read from data.definition
    // inside the payload; if a level is missing or is not an object, the title alone counts.
    std::vector<std::string> keys{model::AssetCandidateNameKey(a.title)};
    if (a.category == "character") {
      if (auto payload = ParseJsonObject(a.payload_json)) {
        const json::value* data = JsonFind(*payload, "data");
        const json::value* def = data != nullptr && data->is_object()
                                     ? JsonFind(data->get_object(), "definition")
                                     : nullptr;
        if (def != nullptr && def->is_object()) {
          for (std::string& k : CandidateAliasKeys(def->get_object())) keys.push_back(std::move(k));
        }
      }
    }
    AddKeys(set, a.category, keys);
  }
  return set;
}

// For example, appearance, clothing and personality with all four voice keys pass, while all six
// settings without voiceAge fail. A value that is not a string, or is only spaces, counts as not
// filled.
bool ValidCharacterDetails(const json::object& details) {
  auto filled = [&](std::string_view key) {
    const json::value* v = JsonFind(details, key);
    return v != nullptr && v->is_string() && !TrimSpace(v->get_string()).empty();
  };
  const auto settings = std::count_if(kCharacterSettingKeys.begin(), kCharacterSettingKeys.end(),
                                      [&](std::string_view k) { return filled(k); });
  return settings >= 3 && std::all_of(kCharacterVoiceKeys.begin(), kCharacterVoiceKeys.end(),
                                      [&](std::string_view k) { return filled(k); });
}

// Decides which values the merge may overwrite: missing, null, an empty array or a blank string.
// Numbers, booleans and objects, even 0, false or an empty object, count as set and are kept.
bool EmptyDefinitionValue(const json::value* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_array()) return v->get_array().empty();
  if (v->is_string()) return TrimSpace(v->get_string()).empty();
  return false;
}

// Compares against the letter range directly, so the result does not depend on the locale and the
// bytes of multi-byte UTF-8 characters pass through unchanged.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

// Writes the request as text in a settled form: fields in fixed order, strings trimmed and the
// members of details sorted. Two requests that differ only in spacing around those strings or in
// member order therefore give the same payload.
std::string CharacterApplyPayload(std::string_view source,
                                  std::span<const AssetCandidateInput> inputs) {
  JsonWriteOptions sorted;
  sorted.sort_keys = true;
  sorted.escape_html = true;
  std::string out;
  JsonWriter w(out, JsonEscape::kHtml);
  w.BeginObject().Text("source", TrimSpace(source)).BeginArray("candidates");
  for (const AssetCandidateInput& c : inputs) {
    w.BeginObject()
        .Text("unitId", TrimSpace(c.unit_id))
        .Text("shotId", TrimSpace(c.shot_id))
        .Text("name", TrimSpace(c.name))
        .Text("category", TrimSpace(c.category));
    // Absent details and details that do not parse both end up as null. The service parses them
    // before calling this, so there only absent ones reach that branch.
    auto details = c.details_json ? ParseJson(*c.details_json) : Result<json::value>(json::value());
    w.Raw("details", details ? WriteJson(*details, sorted) : "null");
    w.EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

// Folds a candidate into a character's current definition without overwriting what is already set.
// If the current definition cannot be parsed, that error is passed on as it is; unparsable
// candidate details become a 400.
Result<std::string> MergeCharacterCandidateDefinition(std::string_view current,
                                                      std::string_view details,
                                                      std::string_view asset_title,
                                                      std::string_view candidate_name) {
  ZX_ASSIGN_OR_RETURN(json::object merged, ParseJsonObject(current));
  auto incoming = ParseJsonObject(details);
  if (!incoming) return Fail(NewAppError(400, "角色候选设定格式无效"));
  // Only gaps are filled. With a current blank appearance and clothing "coat", and a candidate
  // offering appearance "tall" and clothing "cape", the result has "tall" and "coat". Aliases are
  // skipped because they are joined from both sides below.
  for (const auto& member : *incoming) {
    if (member.key() == "aliases") continue;
    if (EmptyDefinitionValue(JsonFind(merged, member.key()))) {
      merged[member.key()] = member.value();
    }
  }
  std::vector<std::string> names;
  auto take_strings = [&](const json::object& o) {
    const json::value* a = JsonFind(o, "aliases");
    if (a == nullptr || !a->is_array()) return;
    for (const json::value& v : a->get_array()) {
      if (v.is_string()) names.emplace_back(v.get_string());
    }
  };
  // The order matters: existing aliases come first, then the candidate's, then its name. When two
  // differ only in case, the earlier spelling is the one kept.
  take_strings(merged);
  take_strings(*incoming);
  names.emplace_back(candidate_name);
  // Case is folded as the front end folds it: ASCII letters only.
  const std::string title = LowerAscii(TrimSpace(asset_title));
  std::set<std::string> seen;
  json::array aliases;
  for (const std::string& raw : names) {
    const std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    const std::string folded = LowerAscii(name);
    // Drops the asset's own title and repeats. For title "Anna", aliases Annie, then ANNIE and
    // anna, and candidate name Ann, the list becomes Annie, Ann.
    if (folded == title || !seen.insert(folded).second) continue;
    aliases.emplace_back(name);
  }
  // Set even when the list is empty, so a merged definition always has an aliases array, replacing
  // whatever stood there.
  merged["aliases"] = std::move(aliases);
  JsonWriteOptions sorted;
  sorted.sort_keys = true;
  return WriteJson(json::value(std::move(merged)), sorted);
}

// Works in three stages: check every input and build rows, settle which chapter result the batch
// belongs to, then write. One invalid input refuses the whole batch before anything is stored. The
// returned rows are those kept after dropping known names, so there can be fewer than inputs, or
// none.
Result<std::vector<model::ProjectAssetCandidate>> Service::CreateProjectAssetCandidates(
    std::string_view user_id, std::string_view project_id,
    std::span<const AssetCandidateInput> inputs, std::string_view source,
    std::string_view source_task_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  const std::string task_id(TrimSpace(source_task_id));
  // An empty batch is accepted only with a task id, so an analysis that found nothing can still be
  // applied. A batch of 100 passes and 101 is refused.
  if (inputs.size() > kMaxCandidates || (inputs.empty() && task_id.empty())) {
    return Fail(NewAppError(400, "资产候选数量必须在 1 到 100 之间"));
  }
  const std::string trimmed_source(TrimSpace(source));
  ZX_ASSIGN_OR_RETURN(KeySet known, ProjectIdentityKeys(repo_, user_id, project_id));
  const TimePoint now = repo_.Now();
  std::vector<model::ProjectAssetCandidate> rows;
  std::vector<std::vector<std::string>> row_keys;
  std::string first_chapter;
  for (const AssetCandidateInput& input : inputs) {
    const std::string name(TrimSpace(input.name));
    const std::string name_key = model::AssetCandidateNameKey(name);
    const std::string category(TrimSpace(input.category));
    // A name whose key comes out empty is refused too, because the duplicate check ignores empty
    // keys and could never recognise it again.
    if (name.empty() || name_key.empty() ||
        std::find(kCandidateCategories.begin(), kCandidateCategories.end(), category) ==
            kCandidateCategories.end()) {
      return Fail(NewAppError(400, "资产候选名称或分类无效"));
    }
    const std::string chapter(TrimSpace(input.unit_id));
    if (category == "character") {
      if (trimmed_source != kCharacterSource) {
        return Fail(NewAppError(400, "角色候选只能从剧情章节的角色提取流程创建"));
      }
      if (chapter.empty()) return Fail(NewAppError(400, "角色候选必须关联剧情章节"));
    }
    // Remembers the first chapter that is not blank; it is handed on to resolve the source of the
    // batch. Inputs that name no chapter do not affect it.
    if (first_chapter.empty()) first_chapter = chapter;
    if (!input.unit_id.empty()) {
      ZX_RETURN_IF_ERROR(repository::ProjectUnit(repo_, project_id, input.unit_id));
    }
    if (!input.shot_id.empty()) {
      ZX_RETURN_IF_ERROR(repository::ShotForProject(repo_, project_id, input.shot_id));
    }
    std::string details = "{}";
    json::object details_object;
    if (input.details_json) {
      auto parsed = ParseJsonObject(*input.details_json);
      if (!parsed) return Fail(NewAppError(400, "资产候选详情格式无效"));
      details_object = std::move(*parsed);
      // Stores the parsed object written out again rather than the caller's text, so the row holds
      // well-formed JSON. Without details it stays an empty object.
      details = WriteJson(json::value(details_object));
    }
    // Runs even when no details were given: the object is then empty, so such a character is
    // refused here.
    if (category == "character" && !ValidCharacterDetails(details_object)) {
      return Fail(NewAppError(400, "角色候选必须包含剧情定位、稳定设定和声音画像"));
    }
    std::vector<std::string> keys{name_key};
    for (std::string& k : CandidateAliasKeys(details_object)) keys.push_back(std::move(k));
    // Adding each kept row's keys to the set also catches repeats inside the batch: after a prop
    // "Sword", a prop "Blade" with the alias "Sword" is dropped. This comes after the checks
    // above, so an invalid input is refused even if it is a duplicate.
    if (AnyKnown(known, category, keys)) continue;
    AddKeys(known, category, keys);
    model::ProjectAssetCandidate c;
    c.id = NewID();
    c.project_id = std::string(project_id);
    c.unit_id = chapter;
    c.shot_id = TrimSpace(input.shot_id);
    c.name = name;
    c.name_key = name_key;
    c.category = category;
    c.status = kCandidatePending;
    c.source = trimmed_source;
    c.details_json = std::move(details);
    c.created_at = c.updated_at = now;
    rows.push_back(std::move(c));
    // Stays index for index with rows; the write below pairs the two by position.
    row_keys.push_back(std::move(keys));
  }
  // The payload is built from the inputs, not from the rows left after filtering. When the same
  // request is sent again its rows may all be dropped as known, yet its payload stays the same.
  ZX_ASSIGN_OR_RETURN(
      ChapterApplySource apply,
      ResolveChapterApplySource(user_id, project_id, first_chapter, task_id, "characters",
                                CharacterApplyPayload(source, inputs)));
  // The keys are read again inside the write: a batch stored since the
  // check above must not get a second row of one of its keys.
  auto write =
      [&](const repository::Repository& tx) -> Result<std::vector<model::ProjectAssetCandidate>> {
    ZX_ASSIGN_OR_RETURN(KeySet stored, ProjectIdentityKeys(tx, user_id, project_id));
    std::vector<model::ProjectAssetCandidate> fresh;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (AnyKnown(stored, rows[i].category, row_keys[i])) continue;
      AddKeys(stored, rows[i].category, row_keys[i]);
      // Copied rather than moved, so the captured rows remain whole after the callback has run. As
      // in the first pass, keys are added along the way.
      fresh.push_back(rows[i]);
    }
    return repository::CreateProjectAssetCandidatesAndBumpTx(tx, user_id, project_id, fresh);
  };
  // No chapter result stands behind this batch, so it is written in a plain transaction without a
  // receipt. The callback can return only a status, which is why the rows leave it through the
  // captured variable.
  if (apply.empty()) {
    std::vector<model::ProjectAssetCandidate> inserted;
    auto done = repo_.Transaction([&](const repository::Repository& tx) -> Status {
      ZX_ASSIGN_OR_RETURN(inserted, write(tx));
      return Ok();
    });
    if (!done) return Fail(MapChapterApplyWriteError(done.error()));
    return inserted;
  }
  // All inputs of an applied result must belong to its chapter; those without a chapter pass. This
  // is settled before the journal runs, so a foreign chapter is refused with nothing written.
  for (const AssetCandidateInput& input : inputs) {
    const std::string chapter(TrimSpace(input.unit_id));
    if (!chapter.empty() && chapter != apply.chapter_id) {
      return Fail(NewAppError(403, "不能把其他章节的生成结果写入本章"));
    }
  }
  OpsChapterApplyJournal ops_journal(repo_);
  // A journal given to the service takes precedence over the local one. The local object lives on
  // the stack for the whole call, so the pointer stays valid through Run.
  ChapterApplyJournal* journal = journal_ != nullptr ? journal_ : &ops_journal;
  std::vector<model::ProjectAssetCandidate> inserted;
  auto outcome = journal->Run({std::string(user_id), apply.op_id, apply.op, apply.payload_json},
                              [&](const repository::Repository& tx) -> Result<std::string> {
                                // The receipt is made from the rows this very callback stored,
                                // inside the same journal run, so it describes exactly what was
                                // inserted.
                                ZX_ASSIGN_OR_RETURN(inserted, write(tx));
                                return CandidatesApplyReceipt(apply.task_id, project_id,
                                                              apply.chapter_id, inserted);
                              });
  if (!outcome) return Fail(MapChapterApplyWriteError(outcome.error()));
  // For a replayed operation the rows come from the recorded receipt. The inserted variable does
  // not hold the earlier call's answer.
  if (outcome->replayed) return CandidatesReceiptRows(outcome->result_json);
  return inserted;
}

// Reading asks only for ownership of the project, where creating, confirming and dismissing go
// through the Active check. Out-of-range paging is corrected, not refused: page 0 becomes 1, size
// 0 becomes 40 and size 500 becomes 200.
Result<AssetCandidatePage> Service::ProjectAssetCandidatesPage(
    std::string_view user_id, std::string_view project_id, int page, int page_size,
    std::string_view unit_id, std::string_view status, std::string_view category,
    std::string_view name_query) const {
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  if (page < 1) page = 1;
  if (page_size < 1) page_size = 40;
  if (page_size > 200) page_size = 200;
  repository::ProjectAssetCandidatesQuery q;
  q.page = page;
  q.page_size = page_size;
  q.unit_id = unit_id;
  q.status = status;
  q.category = category;
  q.name_query = name_query;
  ZX_ASSIGN_OR_RETURN(repository::ProjectAssetCandidatesPage rows,
                      repository::ProjectAssetCandidatesPageOf(repo_, project_id, q));
  AssetCandidatePage out;
  out.candidates = std::move(rows.candidates);
  // Returns the corrected values, so the caller sees the paging really used rather than what it
  // asked for.
  out.page = page;
  out.page_size = page_size;
  out.total = rows.total;
  // Widened before multiplying, since a large page number times the size could overflow int. With
  // page 2, size 40 and a total of 80 nothing is left: 80 is not less than 80.
  out.has_more = static_cast<int64_t>(page) * page_size < rows.total;
  return out;
}

// Takes one of three ways: a character with a target adds a version to that character, another
// category with a target links the existing asset, and no target creates a new asset with version
// 1. Each prepares everything first and hands it to a single repository call together with the
// confirmed candidate.
Result<AssetSummary> Service::ConfirmProjectAssetCandidate(std::string_view user_id,
                                                           std::string_view project_id,
                                                           std::string_view candidate_id,
                                                           std::string_view asset_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::ProjectAssetCandidate c,
                      repository::ProjectAssetCandidate(repo_, project_id, candidate_id));
  if (c.status != kCandidatePending) return Fail(NewAppError(400, kCandidateDecided));
  const TimePoint now = repo_.Now();
  const std::string target(TrimSpace(asset_id));

  if (!target.empty() && c.category == "character") {
    ZX_ASSIGN_OR_RETURN(model::Asset asset,
                        repository::ProjectCharacterAsset(repo_, user_id, project_id, target));
    // The merge starts from the primary version's definition, the one the character currently
    // uses. The asset's title is kept; the candidate's name only becomes an alias.
    ZX_ASSIGN_OR_RETURN(model::AssetVersion version,
                        repository::AssetVersion(repo_, asset.primary_version_id));
    ZX_ASSIGN_OR_RETURN(std::string merged,
                        MergeCharacterCandidateDefinition(version.definition_json, c.details_json,
                                                          asset.title, c.name));
    ZX_ASSIGN_OR_RETURN(
        NextCharacterVersion next,
        PrepareNextCharacterVersion(asset, asset.title, merged, std::nullopt, std::nullopt, false));
    c.status = "confirmed";
    c.resolved_asset_id = asset.id;
    c.updated_at = now;
    // The primary version id read above goes along with the new version, telling the repository
    // which version the merge was based on.
    auto r = repository::ConfirmProjectCharacterCandidateActive(
        repo_, user_id, c, asset.primary_version_id, next.asset, next.version, next.representations,
        next.binding);
    if (!r) return Fail(MapProjectWriteError(r.error()));
    // Uses next.asset because the asset read earlier still describes the state before this
    // version.
    return AssetSummaryOf(user_id, project_id, next.asset);
  }

  model::Asset asset;
  model::AssetVersion version;
  const bool create = target.empty();
  if (!create) {
    // Looked up among the user's assets, not just those of this project, since confirming is what
    // links it here. The version variable stays unfilled on this path.
    ZX_ASSIGN_OR_RETURN(asset, repository::AssetForUser(repo_, user_id, target));
  } else {
    // Both ids are made before the payload because its text contains them; the row fields and the
    // payload must name the same asset and version.
    asset.id = NewID();
    version.id = NewID();
    std::string payload;
    if (c.category == "character") {
      ZX_ASSIGN_OR_RETURN(
          payload, CharacterAssetPayload(asset.id, version.id, c.name, c.details_json, now, now));
      asset.kind = "entity";
    } else {
      // One time value serves the payload text, the asset, the version and the link, so their
      // timestamps agree.
      const std::string stamp = FormatRfc3339(now);
      JsonWriter w(payload);
      w.BeginObject()
          .Text("category", c.category)
          .Text("createdAt", stamp)
          .BeginObject("data")
          .Text("content", "")
          .EndObject()
          .Text("id", asset.id)
          .Text("kind", "text")
          .Text("primaryVersionId", version.id)
          .Text("status", "confirmed")
          .BeginArray("tags")
          .EndArray()
          .Text("title", c.name)
          .Text("updatedAt", stamp)
          .EndObject();
      asset.kind = "text";
    }
    asset.user_id = std::string(user_id);
    asset.category = c.category;
    asset.status = "confirmed";
    asset.primary_version_id = version.id;
    asset.title = c.name;
    asset.payload_json = std::move(payload);
    asset.created_at = asset.updated_at = now;
    version.asset_id = asset.id;
    version.version = 1;
    version.status = "confirmed";
    // The candidate's details become the definition of version 1, so what the analysis proposed is
    // carried into the library unchanged.
    version.definition_json = c.details_json;
    version.created_at = version.updated_at = now;
  }
  c.status = "confirmed";
  c.resolved_asset_id = asset.id;
  c.updated_at = now;
  // No folder is asked for, so the resolver decides where the link goes, and the position is then
  // worked out for that folder. The order cannot be swapped.
  ZX_ASSIGN_OR_RETURN(std::string folder, ResolveAssetFolderID(project_id, std::nullopt));
  ZX_ASSIGN_OR_RETURN(int position,
                      repository::NextProjectAssetPosition(repo_, project_id, folder));
  model::ProjectAssetLink link{NewID(), std::string(project_id), asset.id, folder, position, now};
  // The create flag distinguishes an asset and version built above from an existing asset
  // accompanied by a blank version.
  auto r = repository::ConfirmProjectAssetCandidateActive(repo_, user_id, c, asset, version, link,
                                                          create);
  if (!r) return Fail(MapProjectWriteError(r.error()));
  return AssetSummaryOf(user_id, project_id, asset);
}

Result<model::ProjectAssetCandidate> Service::DismissProjectAssetCandidate(
    std::string_view user_id, std::string_view project_id, std::string_view candidate_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::ProjectAssetCandidate c,
                      repository::ProjectAssetCandidate(repo_, project_id, candidate_id));
  // A repeat of the same dismissal (a page retrying after a lost answer)
  // changes nothing and is not a refusal.
  if (c.status == kCandidateDismissed) return c;
  // What remains here is a candidate already confirmed, for instance; dismissing does not undo
  // that decision.
  if (c.status != kCandidatePending) return Fail(NewAppError(400, kCandidateDecided));
  c.status = kCandidateDismissed;
  c.updated_at = repo_.Now();
  // Only the local copy has changed so far. It is returned as the answer once this write has
  // succeeded.
  auto r = repository::DismissProjectAssetCandidateActive(repo_, user_id, c);
  // Confirmed by another call since the read above.
  if (!r && r.error().Is(repository::kErrUnsupportedData)) {
    return Fail(NewAppError(400, kCandidateDecided));
  }
  if (!r) return Fail(MapProjectWriteError(r.error()));
  return c;
}

}  // namespace zolvex::project
