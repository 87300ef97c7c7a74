/*
 * Serves the catalogue: listing skills, showing one, and adding, liking or deleting it for a
 * caller. Requests that name a skill pass through VisibleSkill or, for deletion, OwnedSkill before
 * anything else is read or written. Lists and details are both built by SkillItems, which joins
 * skill rows with the caller's state and the metrics. The two setters load or create the caller's
 * state row, change it, save it, and read the detail back for the reply.
 */
#include "skills/catalogue.h"

#include <system_error>
#include <unordered_map>

#include "kernel/app_error.h"
#include "kernel/random.h"
#include "kernel/text.h"
#include "repository/catalogue/skill_store.h"
#include "repository/catalogue/skill_version_store.h"
#include "skills/refusal.h"
#include "skills/service.h"

namespace zolvex::skills {

namespace {

Error ForbiddenSkill(std::string message) { return Forbidden(std::move(message)).ToError(); }

}  // namespace

const std::vector<SkillCategory>& SkillCategories() {
  static const std::vector<SkillCategory> table = {
      {"drama", "短剧影视"},  {"ecommerce", "电商营销"}, {"creative", "创意设计"},
      {"social", "社媒内容"}, {"others", "其他"},
  };
  return table;
}

// Out-of-range values are replaced rather than refused: a page size of 0 becomes 20, 200 becomes
// 80, and page -3 becomes 1. Skills relies on this, since its offset and has_more sums need a page
// and a page size of at least 1.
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
    // A missing row gets its own 400 refusal; other repository errors pass through unchanged, so a
    // storage failure is not reported as a deleted skill.
    if (skill.error().Is(repository::kErrNotFound)) {
      return Fail(BadSkillRequest("技能不存在或已删除"));
    }
    return Fail(skill.error());
  }
  if (!skill->is_private || skill->owner_id == user_id) return *skill;
  // Reached just for another owner's private skill. The caller's state row opens it when the skill
  // is added or a non-blank installed version is recorded; no row, or a failed lookup, ends in the
  // refusal below.
  auto state = repository::UserSkillState(repo_, user_id, id);
  if (state && state->has_value() &&
      ((*state)->added || !TrimSpace((*state)->installed_version_id).empty())) {
    return *skill;
  }
  return Fail(ForbiddenSkill("该技能未公开"));
}

Result<model::Skill> Service::OwnedSkill(std::string_view user_id,
                                         std::string_view skill_id) const {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  if (skill.owner_id != user_id) return Fail(ForbiddenSkill("只有作者可以修改或删除该技能"));
  return skill;
}

// Fetches states and metrics for the whole id list in one call apiece, then joins them by skill
// id. The result has one item per row, in the order of rows, which SkillDetail depends on when it
// takes the front item.
Result<std::vector<SkillItem>> Service::SkillItems(std::string_view user_id,
                                                   const std::vector<model::Skill>& rows,
                                                   bool with_instruction) const {
  std::vector<std::string> ids;
  for (const model::Skill& s : rows) ids.push_back(s.id);
  ZX_ASSIGN_OR_RETURN(auto states, repository::UserSkillStatesBySkillIDs(repo_, user_id, ids));
  ZX_ASSIGN_OR_RETURN(auto metrics, repository::SkillMetricsOf(repo_, ids));
  std::unordered_map<std::string, model::UserSkillState> state_of;
  // The pair copies the key before it moves the row, because its first member is initialised
  // first.
  for (auto& st : states) state_of.emplace(st.skill_id, std::move(st));
  std::vector<SkillItem> out;
  out.reserve(rows.size());
  for (const model::Skill& s : rows) {
    SkillItem item;
    item.row = s;
    item.with_instruction = with_instruction;
    if (!with_instruction) item.row.instruction.clear();
    auto m = metrics.find(s.id);
    // The shown count is the skill's starting number plus the recorded one: 100 and 3 give 103,
    // and 100 stays 100 without a metrics entry.
    item.like_count = s.initial_like_count + (m != metrics.end() ? m->second.like_count : 0);
    item.added_count = s.initial_added_count + (m != metrics.end() ? m->second.added_count : 0);
    auto st = state_of.find(s.id);
    item.is_like = st != state_of.end() && st->second.liked;
    item.is_added = st != state_of.end() && st->second.added;
    item.is_owner = s.owner_id == user_id;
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
  // Widened to 64 bits before multiplying, so a large page number does not overflow a narrower
  // type. Page 3 of size 20 gives offset 40.
  filter.offset = static_cast<int64_t>(r.page_size) * (r.page - 1);
  ZX_ASSIGN_OR_RETURN(repository::SkillPage page, repository::Skills(repo_, filter));
  SkillList list;
  ZX_ASSIGN_OR_RETURN(list.skills, SkillItems(user_id, page.skills, false));
  list.total_count = page.total;
  // Rows covered up to the end of this page. Page 3 of size 20 reaches 60: a total of 61 sets
  // has_more and next_offset 60, while a total of 60 leaves has_more false and next_offset 0.
  const int64_t reached = static_cast<int64_t>(r.page) * r.page_size;
  list.has_more = reached < page.total;
  list.next_offset = list.has_more ? static_cast<int>(reached) : 0;
  list.page = r.page;
  list.page_size = r.page_size;
  return list;
}

Result<std::vector<SkillItem>> Service::AddedSkills(std::string_view user_id) const {
  repository::SkillListFilter filter;
  filter.user_id = std::string(user_id);
  filter.scope = "mine";
  filter.sort = "updated";
  filter.limit = -1;
  ZX_ASSIGN_OR_RETURN(repository::SkillPage page, repository::Skills(repo_, filter));
  ZX_ASSIGN_OR_RETURN(std::vector<SkillItem> items, SkillItems(user_id, page.skills, false));
  std::erase_if(items, [](const SkillItem& i) { return !i.is_added; });
  return items;
}

Result<SkillItem> Service::SkillDetail(std::string_view user_id, std::string_view skill_id) const {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  ZX_ASSIGN_OR_RETURN(auto items, SkillItems(user_id, {skill}, true));
  return items.front();
}

namespace {

// A caller without a state row gets a new one in memory, with its own id; nothing is stored until
// the setter saves it.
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
  // The skill's current version is recorded when it has one. Otherwise an earlier recorded version
  // stays, and with neither the skill's own id is used, so the field is not left blank.
  if (!TrimSpace(skill.current_version_id).empty()) {
    state.installed_version_id = skill.current_version_id;
  } else if (TrimSpace(state.installed_version_id).empty()) {
    state.installed_version_id = skill.id;
  }
  state.auto_update = skill.auto_update;
  ZX_RETURN_IF_ERROR(repository::SetUserSkillAdded(repo_, state));
  return SkillDetail(user_id, skill.id);
}

Result<SkillItem> Service::SetSkillLiked(std::string_view user_id, std::string_view skill_id,
                                         bool liked) {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  ZX_ASSIGN_OR_RETURN(model::UserSkillState state, StateOf(repo_, user_id, skill.id));
  state.liked = liked;
  ZX_RETURN_IF_ERROR(repository::SetUserSkillLiked(repo_, state));
  return SkillDetail(user_id, skill.id);
}

Status Service::DeleteSkill(std::string_view user_id, std::string_view skill_id) {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, OwnedSkill(user_id, skill_id));
  ZX_RETURN_IF_ERROR(repository::DeleteSkill(repo_, skill.id));
  if (data_dir_.empty()) return Ok();
  std::error_code ec;
  // The rows go first, so a failed row deletion leaves the folder untouched. remove_all does not
  // treat a missing folder as an error, so a skill without packages deletes normally.
  std::filesystem::remove_all(data_dir_ / "skill-packages" / skill.id, ec);
  if (ec) return Fail(Error::New("remove skill packages: " + ec.message()));
  return Ok();
}

}  // namespace zolvex::skills
