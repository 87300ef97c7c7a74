/*
 * Serves the skill catalogue to one user: lists and details, the added and liked marks, the
 * author's edits, and the JSON of the answers. Access to a single skill goes through VisibleSkill,
 * and changes by an author through OwnedSkill, which builds on it. SkillItems is where rows are
 * joined with the user's state and the counts, and the changes that answer with an item end by
 * reading it again through SkillDetail. Edits are normalized in full before anything is written.
 */
#include "agents/skills/catalogue.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "agents/skills/refusal.h"
#include "agents/skills/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/repository/catalogue/skill_store.h"
#include "store/repository/catalogue/skill_version_store.h"
#include "system/outbound/url.h"

namespace zolvex::skills {

namespace bj = boost::json;

namespace {

Error ForbiddenSkill(std::string message) { return Forbidden(std::move(message)).ToError(); }

constexpr char kBadShowcase[] = "技能展示媒体数据格式错误";

// Reads the list with one pair of address keys; other keys are ignored and
// a null field stays empty. nullopt when the value is not such a list.
std::optional<std::vector<SkillShowcaseMedia>> ShowcaseList(const json::value& v,
                                                            std::string_view uri_key,
                                                            std::string_view url_key) {
  if (!v.is_array()) return std::nullopt;
  std::vector<SkillShowcaseMedia> out;
  for (const json::value& e : v.get_array()) {
    SkillShowcaseMedia m;
    // A null element becomes an empty entry, so the list keeps its length and order.
    if (e.is_null()) {
      out.push_back(m);
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    const std::pair<std::string_view, std::string*> fields[] = {
        {"type", &m.type}, {uri_key, &m.showcase_uri}, {url_key, &m.showcase_url}};
    for (const auto& [key, into] : fields) {
      const json::value* f = e.get_object().if_contains(key);
      if (f == nullptr || f->is_null()) continue;
      // One field of the wrong type rejects the whole list, not just its element.
      if (!f->is_string()) return std::nullopt;
      *into = std::string(f->get_string());
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

Result<std::vector<SkillShowcaseMedia>> ParseShowcaseMedia(std::string_view text) {
  const std::string trimmed = TrimmedText(text);
  // Blank text and a JSON null both mean no media and are not errors.
  if (trimmed.empty() || trimmed == "null") return std::vector<SkillShowcaseMedia>{};
  auto doc = ParseJson(trimmed);
  if (!doc) return Fail(Error::New(kBadShowcase));
  auto current = ShowcaseList(*doc, "showcaseUri", "showcaseUrl");
  // The reading with camel-case keys is kept when the list is empty or at least one entry has an
  // address. For [{"type":"image","showcase_url":"u"}] it finds a type but no address, so the
  // snake-case reading below is used instead. When a list mixes both spellings, one camel-case
  // address decides for all of it.
  if (current && (current->empty() || std::ranges::any_of(*current, [](const auto& m) {
                    return !TrimSpace(m.showcase_uri).empty() || !TrimSpace(m.showcase_url).empty();
                  }))) {
    return std::move(*current);
  }
  auto older = ShowcaseList(*doc, "showcase_uri", "showcase_url");
  if (!older) return Fail(Error::New(kBadShowcase));
  return std::move(*older);
}

const std::vector<SkillCategory>& SkillCategories() {
  // Built once, on first use, and shared after that; SkillListJson writes the categories in this
  // order.
  static const std::vector<SkillCategory> table = {
      {"drama", "短剧影视"},  {"ecommerce", "电商营销"}, {"creative", "创意设计"},
      {"social", "社媒内容"}, {"others", "其他"},
  };
  return table;
}

// Corrects a request instead of refusing it: a page size of 0 becomes 20, 500 becomes 80, and page
// -3 becomes 1. An unknown scope or sort falls back to public or popular, and an unknown tag is
// cleared.
SkillListRequest NormalizeSkillListRequest(SkillListRequest r) {
  if (r.page_size < 1) r.page_size = 20;
  if (r.page_size > 80) r.page_size = 80;
  if (r.page < 1) r.page = 1;
  if (r.scope != "mine" && r.scope != "public" && r.scope != "created" && r.scope != "favorites") {
    r.scope = "public";
  }
  if (r.sort != "new" && r.sort != "popular" && r.sort != "updated") r.sort = "popular";
  r.search = TrimmedText(r.search);
  r.tag = TrimmedText(r.tag);
  if (!IsSkillTag(r.tag)) r.tag.clear();
  return r;
}

Result<model::Skill> Service::VisibleSkill(std::string_view user_id,
                                           std::string_view skill_id) const {
  const std::string id = TrimmedText(skill_id);
  if (id.empty()) return Fail(BadSkillRequest("技能 ID 不能为空"));
  auto skill = repository::Skill(repo_, id);
  if (!skill) {
    // An unknown id is reported as a bad request; other store errors pass through unchanged.
    if (skill.error().Is(repository::kErrNotFound)) {
      return Fail(BadSkillRequest("技能不存在或已删除"));
    }
    return Fail(skill.error());
  }
  // A public skill, or the user's own, needs no look at the user's state.
  if (!skill->is_private || skill->owner_id == user_id) return *skill;
  auto state = repository::UserSkillState(repo_, user_id, id);
  // A private skill of someone else stays visible to a user who has added it or has a version of
  // it installed, so making a skill private does not take it from them. A like alone is not
  // enough, and a failed state lookup ends in the refusal below.
  if (state && state->has_value() &&
      ((*state)->added || !TrimSpace((*state)->installed_version_id).empty())) {
    return *skill;
  }
  return Fail(ForbiddenSkill("该技能未公开"));
}

Result<model::Skill> Service::OwnedSkill(std::string_view user_id,
                                         std::string_view skill_id) const {
  // Visibility is checked first, so a stranger asking for a private skill is told that it is not
  // public, not that only its author may change it.
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  if (skill.owner_id != user_id) return Fail(ForbiddenSkill("只有作者可以修改或删除该技能"));
  return skill;
}

Result<std::vector<SkillItem>> Service::SkillItems(std::string_view user_id,
                                                   const std::vector<model::Skill>& rows,
                                                   bool with_instruction) const {
  std::vector<std::string> ids;
  for (const model::Skill& s : rows) ids.push_back(s.id);
  // States and metrics are fetched once for all the ids rather than per row, then matched by skill
  // id in the loop.
  ZX_ASSIGN_OR_RETURN(auto states, repository::UserSkillStatesBySkillIDs(repo_, user_id, ids));
  ZX_ASSIGN_OR_RETURN(auto metrics, repository::SkillMetricsOf(repo_, ids));
  std::unordered_map<std::string, model::UserSkillState> state_of;
  for (auto& st : states) state_of.emplace(st.skill_id, std::move(st));
  std::vector<SkillItem> out;
  out.reserve(rows.size());
  for (const model::Skill& s : rows) {
    SkillItem item;
    item.row = s;
    item.with_instruction = with_instruction;
    // Clears the copy only; the caller's row keeps its text.
    if (!with_instruction) item.row.instruction.clear();
    auto m = metrics.find(s.id);
    // The shown count is the starting count plus the stored one: 560 at the start and 3 stored
    // likes show 563. A skill without metrics shows its starting count.
    item.like_count = s.initial_like_count + (m != metrics.end() ? m->second.like_count : 0);
    item.added_count = s.initial_added_count + (m != metrics.end() ? m->second.added_count : 0);
    auto st = state_of.find(s.id);
    item.is_like = st != state_of.end() && st->second.liked;
    item.is_added = st != state_of.end() && st->second.added;
    item.is_owner = s.owner_id == user_id;
    // Media text that cannot be read fails the whole call, not just this item.
    ZX_ASSIGN_OR_RETURN(item.showcase_media, ParseShowcaseMedia(s.showcase_media_json));
    out.push_back(std::move(item));
  }
  return out;
}

Result<SkillList> Service::Skills(std::string_view user_id, SkillListRequest request) const {
  SkillListRequest r = NormalizeSkillListRequest(std::move(request));
  repository::SkillListFilter filter;
  filter.user_id = std::string(user_id);
  filter.scope = r.scope;
  filter.search = r.search;
  filter.tag = r.tag;
  filter.sort = r.sort;
  filter.limit = r.page_size;
  // Widened before multiplying, so that a high page number is not multiplied in a narrower type.
  // Page 3 of 20 starts at row 40.
  filter.offset = static_cast<int64_t>(r.page_size) * (r.page - 1);
  ZX_ASSIGN_OR_RETURN(repository::SkillPage page, repository::Skills(repo_, filter));
  SkillList list;
  ZX_ASSIGN_OR_RETURN(list.skills, SkillItems(user_id, page.skills, false));
  list.total_count = page.total;
  const int64_t reached = static_cast<int64_t>(r.page) * r.page_size;
  // With 65 rows in pages of 20, page 3 reaches 60, so there is more and the next offset is 60;
  // page 4 reaches 80 and gives 0. The offset counts rows, not pages.
  list.has_more = reached < page.total;
  list.next_offset = list.has_more ? static_cast<int>(reached) : 0;
  list.page = r.page;
  list.page_size = r.page_size;
  return list;
}

Result<std::vector<SkillItem>> Service::AddedSkills(std::string_view user_id) const {
  // Built directly and not through NormalizeSkillListRequest, so the page size cap of 80 does not
  // apply here.
  repository::SkillListFilter filter;
  filter.user_id = std::string(user_id);
  filter.scope = "mine";
  filter.sort = "updated";
  filter.limit = -1;
  ZX_ASSIGN_OR_RETURN(repository::SkillPage page, repository::Skills(repo_, filter));
  ZX_ASSIGN_OR_RETURN(std::vector<SkillItem> items, SkillItems(user_id, page.skills, false));
  // Whether a skill is added is known only once SkillItems has joined the user's state, so rows of
  // the scope that are not added are dropped afterwards.
  std::erase_if(items, [](const SkillItem& i) { return !i.is_added; });
  return items;
}

Result<SkillItem> Service::SkillDetail(std::string_view user_id, std::string_view skill_id) const {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  // One row in gives one item out, so front() below has an element to return.
  ZX_ASSIGN_OR_RETURN(auto items, SkillItems(user_id, {skill}, true));
  return items.front();
}

namespace {

// Gives the user's stored state, or a fresh one with a new id that is not saved yet; the caller
// has to store it. Starting from the stored state keeps the like when a skill is added, and the
// other way round.
Result<model::UserSkillState> StateOf(const repository::Repository& repo, std::string_view user_id,
                                      const std::string& skill_id) {
  ZX_ASSIGN_OR_RETURN(auto state, repository::UserSkillState(repo, user_id, skill_id));
  if (state) return *state;
  model::UserSkillState fresh;
  fresh.id = NewID();
  fresh.user_id = std::string(user_id);
  fresh.skill_id = skill_id;
  return fresh;
}

}  // namespace

Result<SkillItem> Service::SetSkillAdded(std::string_view user_id, std::string_view skill_id,
                                         bool added) {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  ZX_ASSIGN_OR_RETURN(model::UserSkillState state, StateOf(repo_, user_id, skill.id));
  state.added = added;
  // Runs for removal as well as for adding. A current version replaces whichever was installed.
  // Without one, an installed id is kept, and a blank one becomes the skill's own id: for skill s1
  // with neither, s1 is recorded. The id is therefore not blank afterwards, and VisibleSkill
  // counts that as having the skill.
  if (!TrimSpace(skill.current_version_id).empty()) {
    state.installed_version_id = skill.current_version_id;
  } else if (TrimSpace(state.installed_version_id).empty()) {
    state.installed_version_id = skill.id;
  }
  state.auto_update = skill.auto_update;
  ZX_RETURN_IF_ERROR(repository::SetUserSkillAdded(repo_, state));
  // Reads everything again, so the answer carries the counts and marks as they stand after the
  // write.
  return SkillDetail(user_id, skill.id);
}

Result<SkillItem> Service::SetSkillLiked(std::string_view user_id, std::string_view skill_id,
                                         bool liked) {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  ZX_ASSIGN_OR_RETURN(model::UserSkillState state, StateOf(repo_, user_id, skill.id));
  // Changes the like alone; unlike SetSkillAdded, it leaves the installed version as it was.
  state.liked = liked;
  ZX_RETURN_IF_ERROR(repository::SetUserSkillLiked(repo_, state));
  return SkillDetail(user_id, skill.id);
}

Status Service::DeleteSkill(std::string_view user_id, std::string_view skill_id) {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, OwnedSkill(user_id, skill_id));
  // The record goes before the files, so a failure while removing files cannot leave a listed
  // skill without its package.
  ZX_RETURN_IF_ERROR(repository::DeleteSkill(repo_, skill.id));
  // With an empty data directory the path below would be relative to the working directory, so
  // nothing is removed.
  if (data_dir_.empty()) return Ok();
  std::error_code ec;
  // The folder is named by the id of the loaded row, not by the caller's text. A folder that does
  // not exist is no error to remove_all.
  std::filesystem::remove_all(data_dir_ / "skill-packages" / skill.id, ec);
  if (ec) return Fail(Error::New("remove skill packages: " + ec.message()));
  return Ok();
}

}  // namespace zolvex::skills

namespace zolvex::skills {

// Parses the address, so the scheme may be in any case, and an address without a host is refused.
bool ValidSkillURL(std::string_view url) {
  auto parsed = outbound::ParseURL(url);
  if (!parsed) return false;
  const std::string scheme = ToLowerAscii(parsed->scheme);
  return (scheme == "http" || scheme == "https") && !parsed->host.empty();
}

// Trims first and checks after, so the limits apply to the text that will be stored. The first
// failed check refuses the request, and nothing is written here.
Result<NormalizedSkillMutation> NormalizeSkillMutationRequest(SkillMutationRequest r,
                                                              bool require_instruction) {
  r.skill_name = TrimmedText(r.skill_name);
  r.description = TrimmedText(r.description);
  r.instruction = TrimmedText(r.instruction);
  r.tag = TrimmedText(r.tag);
  r.markdown_url = TrimmedText(r.markdown_url);
  r.extra_info = TrimmedText(r.extra_info);
  const size_t name = RuneCount(r.skill_name);
  if (name < 1 || name > kMaxSkillNameRunes)
    return Fail(BadSkillRequest("技能名称必须为 1-80 个字符"));
  const size_t description = RuneCount(r.description);
  if (description < 1 || description > kMaxSkillDescriptionRunes) {
    return Fail(BadSkillRequest("技能简介必须为 1-1024 个字符"));
  }
  // The instruction's limit is in bytes, while the name and description are limited in characters.
  // An empty instruction passes only when the caller does not require one; the same message covers
  // empty, too large and badly encoded text.
  if ((require_instruction && r.instruction.empty()) ||
      static_cast<int64_t>(r.instruction.size()) > kMaxSkillPackageBytes ||
      !IsValidUtf8(r.instruction)) {
    return Fail(BadSkillRequest("技能指令不能为空且必须是有效的 UTF-8 文本"));
  }
  if (!IsSkillTag(r.tag)) return Fail(BadSkillRequest("请选择有效的技能分类"));
  if (!r.markdown_url.empty() && !ValidSkillURL(r.markdown_url)) {
    return Fail(BadSkillRequest("Markdown 地址必须是有效的 HTTP(S) 链接"));
  }
  if (RuneCount(r.extra_info) > 2000) return Fail(BadSkillRequest("补充信息不能超过 2000 个字符"));
  if (r.showcase_media.size() > 8) return Fail(BadSkillRequest("展示媒体最多添加 8 个"));
  bj::array media;
  for (SkillShowcaseMedia& m : r.showcase_media) {
    m.type = TrimmedText(m.type);
    m.showcase_uri = TrimmedText(m.showcase_uri);
    m.showcase_url = TrimmedText(m.showcase_url);
    if (m.type != "image" && m.type != "video") {
      return Fail(BadSkillRequest("展示媒体类型仅支持图片或视频"));
    }
    // The URL is required for each medium, unlike the Markdown address above; the URI may be
    // empty.
    if (!ValidSkillURL(m.showcase_url)) {
      return Fail(BadSkillRequest("展示媒体必须填写有效的 HTTP(S) 链接"));
    }
    if (RuneCount(m.showcase_uri) > 500 || RuneCount(m.showcase_url) > 2000) {
      return Fail(BadSkillRequest("展示媒体地址过长"));
    }
    // Writes the camel-case keys that ParseShowcaseMedia tries first. As each URL is non-empty by
    // now, its fallback to the snake-case keys does not come into play for this text.
    media.push_back(bj::object{
        {"type", m.type}, {"showcaseUri", m.showcase_uri}, {"showcaseUrl", m.showcase_url}});
  }
  NormalizedSkillMutation out;
  out.showcase_media_json = bj::serialize(media);
  out.request = std::move(r);
  return out;
}

Result<SkillItem> Service::CreateSkill(std::string_view user_id, SkillMutationRequest request) {
  ZX_ASSIGN_OR_RETURN(NormalizedSkillMutation n,
                      NormalizeSkillMutationRequest(std::move(request), true));
  const SkillMutationRequest& r = n.request;
  // Works in two steps: this call makes the skill from the Markdown text, then the row is loaded
  // again to add the media and extra information, which the call does not take. If the second save
  // fails, the skill already exists without them.
  ZX_ASSIGN_OR_RETURN(model::Skill made, CreateSingleMarkdownSkill(user_id,
                                                                   {.name = r.skill_name,
                                                                    .description = r.description,
                                                                    .tag = r.tag,
                                                                    .is_private = r.is_private},
                                                                   r.instruction, r.markdown_url));
  ZX_ASSIGN_OR_RETURN(model::Skill skill, OwnedSkill(user_id, made.id));
  skill.showcase_media_json = n.showcase_media_json;
  skill.extra_info = r.extra_info;
  ZX_RETURN_IF_ERROR(repository::SaveSkill(repo_, skill));
  return SkillDetail(user_id, skill.id);
}

Result<SkillItem> Service::UpdateSkill(std::string_view user_id, std::string_view skill_id,
                                       SkillMutationRequest request) {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, OwnedSkill(user_id, skill_id));
  // Only these kinds of skill have an instruction that can be edited here. For other sources it is
  // neither required nor applied, while the descriptive fields still are.
  const bool markdown_like = skill.source_type == model::kSkillSourceMarkdown ||
                             skill.source_type == model::kSkillSourceBuiltin ||
                             skill.source_type.empty();
  ZX_ASSIGN_OR_RETURN(NormalizedSkillMutation n,
                      NormalizeSkillMutationRequest(std::move(request), markdown_like));
  const SkillMutationRequest& r = n.request;
  skill.name = r.skill_name;
  skill.description = r.description;
  skill.tag = r.tag;
  skill.is_private = r.is_private;
  skill.markdown_url = r.markdown_url;
  skill.showcase_media_json = n.showcase_media_json;
  skill.extra_info = r.extra_info;
  // Saves the fields alone and makes no new version, so the package stays as it was.
  if (!markdown_like || TrimSpace(r.instruction).empty()) {
    ZX_RETURN_IF_ERROR(repository::SaveSkill(repo_, skill));
    return SkillDetail(user_id, skill.id);
  }
  ZX_ASSIGN_OR_RETURN(SkillArchive archive,
                      ArchiveFromMarkdown(r.instruction, r.skill_name, r.description));
  // The archive made above comes from the Markdown text alone; a skill without a current version
  // has nothing to carry over.
  if (!TrimSpace(skill.current_version_id).empty()) {
    // The other files of the current version stay; so does its market
    // release record.
    ZX_ASSIGN_OR_RETURN(Bundle bundle, SkillPackageBundle(user_id, skill.id));
    // With SKILL.md and notes.md in the current version, the new one gets the edited SKILL.md and
    // the old notes.md. The old SKILL.md is skipped because the edited text takes its place.
    for (const BundleFile& f : bundle.files) {
      if (f.path == "SKILL.md") continue;
      ZX_ASSIGN_OR_RETURN(std::string bytes, Base64DecodePadded(f.content_base64));
      archive.files.emplace(f.path, std::move(bytes));
    }
    archive.metadata.market_release_json = bundle.market_release_json;
    // Finalized again because files were added after ArchiveFromMarkdown built the archive.
    ZX_ASSIGN_OR_RETURN(
        archive, FinalizeSkillArchive(std::move(archive.files), std::move(archive.metadata)));
  }
  skill.instruction = r.instruction;
  SkillVersionInput input{.archive = std::move(archive)};
  // There is no separate save on this path: the changed fields travel in skill along with the new
  // version. The source is passed as Markdown even when a built-in skill is edited.
  ZX_RETURN_IF_ERROR(
      AddSkillArchiveVersion(skill, model::kSkillSourceMarkdown, r.markdown_url, "", false, input));
  return SkillDetail(user_id, skill.id);
}

}  // namespace zolvex::skills

namespace zolvex::skills {

namespace {

void WriteSkillItem(JsonWriter& w, const SkillItem& item) {
  const model::Skill& s = item.row;
  w.BeginObject()
      .Text("skillId", s.id)
      .Text("skillName", s.name)
      .Text("description", s.description);
  // The key is left out of lists, and left out of a detail when the text is empty, so a reader
  // must not expect it.
  if (item.with_instruction) w.TextUnlessEmpty("instruction", s.instruction);
  w.Text("versionId", s.current_version_id)
      .Text("version", s.version_label)
      .Text("contentHash", s.content_hash)
      .Int("fileCount", s.file_count)
      .Int("totalBytes", s.total_bytes)
      .Text("sourceType", s.source_type)
      .Text("sourceUrl", s.source_url)
      .Text("sourceRef", s.source_ref)
      .Text("sourceSubdir", s.source_subdir)
      .Text("sourceCommit", s.source_commit)
      .Text("syncStatus", s.sync_status)
      .TextUnlessEmpty("syncError", s.sync_error)
      .Bool("autoUpdate", s.auto_update)
      .OptionalTime("lastCheckedAt", s.last_checked_at)
      .OptionalTime("lastSyncedAt", s.last_synced_at)
      .Int("status", s.status)
      .Text("markdownUrl", s.markdown_url)
      .Time("createdAt", s.created_at)
      .Time("updatedAt", s.updated_at)
      .Int("source", s.source)
      .Text("tag", s.tag)
      .Int("sortWeight", s.sort_weight)
      .Bool("isPrivate", s.is_private)
      .Int("likeCount", item.like_count)
      .Bool("isLike", item.is_like)
      .Text("ownerUid", s.owner_id)
      .BeginObject("effectiveUser")
      .Text("name", TrimmedText(s.author_name))
      .Text("avatarUrl", TrimmedText(s.author_avatar_url))
      .Text("uid", s.owner_id)
      .EndObject()
      .Null("originalSkillId");
  // Written even when there are no media, so readers find an empty array and not an absent key.
  w.BeginArray("showcaseMedia");
  for (const SkillShowcaseMedia& m : item.showcase_media) {
    w.BeginObject()
        .Text("type", m.type)
        .Text("showcaseUri", m.showcase_uri)
        .Text("showcaseUrl", m.showcase_url)
        .EndObject();
  }
  w.EndArray()
      .Int("addedCount", item.added_count)
      .Bool("isTest", false)
      .Text("extraInfo", s.extra_info)
      .Bool("isAdded", item.is_added)
      .Bool("isOwner", item.is_owner);
  // Whether the current market version was checked against a signing
  // key; absent for other sources and for installs older than the mark.
  if (s.market_signed) w.Bool("marketSigned", *s.market_signed);
  // Present only when the item carries a replaced release; SkillItems does not set one.
  if (const auto& replaced = item.replaced_newer_release) {
    w.BeginObject("replacedNewerRelease")
        .Text("releaseId", replaced->release_id)
        .Text("version", replaced->version_label)
        .EndObject();
  }
  w.EndObject();
}

}  // namespace

// Uses the same writer as the list, so a skill has the same keys in both, apart from those written
// only when they have a value.
std::string SkillItemJson(const SkillItem& item) {
  JsonWriter w;
  WriteSkillItem(w, item);
  return w.Done();
}

std::string SkillListJson(const SkillList& list) {
  JsonWriter w;
  w.BeginObject().BeginArray("skills");
  for (const SkillItem& item : list.skills) WriteSkillItem(w, item);
  w.EndArray()
      .Int("totalCount", list.total_count)
      .Bool("hasMore", list.has_more)
      .Int("nextOffset", list.next_offset)
      .Int("page", list.page)
      .Int("pageSize", list.page_size)
      .BeginArray("categories");
  // The full category table goes with each list answer, whatever tag was asked for.
  for (const SkillCategory& c : SkillCategories()) {
    w.BeginObject().Text("value", c.value).Text("label", c.label).EndObject();
  }
  w.EndArray().EndObject();
  return w.Done();
}

}  // namespace zolvex::skills
