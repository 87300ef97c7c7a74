/*
 * Turns the compiled-in skill definitions into catalogue rows and stores them. EnsureBuiltinSkills
 * has the whole list checked and converted first, so one bad entry stops it before anything is
 * written. The extra files are only checked on that path; they are handed out by a separate
 * function, keyed by the same trimmed skill id that the rows use.
 */
#include "agents/skills/builtin.h"

#include <unordered_set>

#include "agents/skills/refusal.h"
#include "agents/skills/service.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/repository/catalogue/skill_store.h"

namespace zolvex::skills {

namespace {

bool HttpAddress(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// The catalogue's own checks of a skill's texts, with the instruction
// required.
Status CheckCatalogueFields(const BuiltinSkillDefinition& d) {
  // Lengths are counted in characters after trimming, so a Chinese name of 80 characters passes
  // though it takes 240 bytes.
  const size_t name = RuneCount(TrimmedText(d.skill_name));
  if (name == 0 || name > kMaxSkillNameRunes) return Fail(Error::New("技能名称必须为 1-80 个字符"));
  const size_t description = RuneCount(TrimmedText(d.description));
  if (description == 0 || description > kMaxSkillDescriptionRunes) {
    return Fail(Error::New("技能简介必须为 1-1024 个字符"));
  }
  if (TrimSpace(d.instruction).empty() || !IsValidUtf8(d.instruction)) {
    return Fail(Error::New("技能说明不能为空"));
  }
  if (!IsSkillTag(TrimmedText(d.tag))) return Fail(Error::New("技能分类无效"));
  if (!TrimmedText(d.markdown_url).empty() && !HttpAddress(TrimmedText(d.markdown_url))) {
    return Fail(Error::New("技能地址无效"));
  }
  // Counted before trimming, unlike the name and description, so blanks at the ends use up part of
  // the 2000.
  if (RuneCount(d.extra_info) > 2000) return Fail(Error::New("技能补充信息过长"));
  return Ok();
}

// Takes milliseconds; a value in seconds would land a thousand times too close to the epoch.
TimePoint FromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

}  // namespace

Result<FileMap> NormalizeBuiltinSkillFiles(std::span<const BuiltinSkillFile> files) {
  FileMap out;
  int64_t total = 0;
  for (const BuiltinSkillFile& f : files) {
    auto normal = NormalizeSkillPath(f.path);
    // A path that normalizing would alter is refused, not repaired, so the stored key is exactly
    // the shipped path. SKILL.md is reserved for the instruction.
    if (!normal || *normal != f.path || f.path == "SKILL.md") {
      return Fail(Error::New("辅助文件路径无效: " + QuoteText(f.path)));
    }
    if (!IsValidUtf8(f.text)) return Fail(Error::New("辅助文件内容无效: " + QuoteText(f.path)));
    // The total runs over one skill's files and is checked after each, so the limit applies per
    // skill.
    total += static_cast<int64_t>(f.text.size());
    if (total > kMaxSkillPackageBytes) {
      return Fail(Error::New("辅助文件总大小超过上限 " + std::to_string(kMaxSkillPackageBytes)));
    }
    out.emplace(std::string(f.path), std::string(f.text));
  }
  return out;
}

Result<std::map<std::string, FileMap>> BuiltinSkillAuxiliaryFiles(
    std::span<const BuiltinSkillDefinition> list) {
  std::map<std::string, FileMap> out;
  for (const BuiltinSkillDefinition& d : list) {
    // A skill without extra files gets no entry, so callers must treat an absent id as having
    // none.
    if (d.files.empty()) continue;
    const std::string id = TrimmedText(d.skill_id);
    auto files = NormalizeBuiltinSkillFiles(d.files);
    if (!files) return Fail(Error::Wrap("内置技能 " + id + " 辅助文件无效", files.error()));
    out.emplace(id, std::move(*files));
  }
  return out;
}

Result<std::vector<std::string>> BuiltinDefaultAddedSkillIDs(
    std::span<const BuiltinSkillDefinition> list) {
  std::vector<std::string> out;
  for (const BuiltinSkillDefinition& d : list) {
    // Ids are not checked here; BuiltinSkillRows does that.
    if (d.default_added) out.push_back(TrimmedText(d.skill_id));
  }
  return out;
}

Result<std::vector<model::Skill>> BuiltinSkillRows(std::span<const BuiltinSkillDefinition> list) {
  if (list.empty()) return Fail(Error::New("内置技能不能为空"));
  std::unordered_set<std::string> seen;
  std::vector<model::Skill> rows;
  for (const BuiltinSkillDefinition& d : list) {
    const std::string id = TrimmedText(d.skill_id);
    const std::string owner = TrimmedText(d.owner_uid);
    // The limit of 36 is in bytes, measured on the trimmed ids.
    if (id.empty() || id.size() > 36 || owner.empty() || owner.size() > 36) {
      return Fail(Error::New("内置技能 ID 或作者 ID 无效: " + QuoteText(d.skill_id)));
    }
    // Compares trimmed ids, so two that differ only in surrounding blanks count as duplicates.
    if (!seen.insert(id).second) return Fail(Error::New("内置技能 ID 重复: " + id));
    if (d.status != 1 || d.is_private) {
      return Fail(Error::New("内置技能必须为公开启用状态: " + id));
    }
    // A definition that leaves out its times keeps the default 0 and is refused here; counts may
    // stay 0.
    if (d.create_time < 1 || d.update_time < 1 || d.like_count < 0 || d.added_count < 0) {
      return Fail(Error::New("内置技能时间或计数无效: " + id));
    }
    const std::string avatar = TrimmedText(d.author_avatar_url);
    if (TrimmedText(d.author_name).empty() || (!avatar.empty() && !HttpAddress(avatar))) {
      return Fail(Error::New("内置技能作者信息无效: " + id));
    }
    // The normalized files are dropped, since a row has no place for them; the call is there to
    // refuse a bad file before any row is stored.
    if (auto files = NormalizeBuiltinSkillFiles(d.files); !files) {
      return Fail(Error::Wrap("内置技能 " + id + " 辅助文件无效", files.error()));
    }
    if (Status ok = CheckCatalogueFields(d); !ok) {
      return Fail(Error::Wrap("内置技能 " + id + " 数据无效", ok.error()));
    }
    model::Skill s;
    s.id = id;
    s.owner_id = owner;
    s.author_name = TrimmedText(d.author_name);
    s.author_avatar_url = avatar;
    s.name = TrimmedText(d.skill_name);
    s.description = TrimmedText(d.description);
    // Kept byte for byte, unlike the trimmed fields around it.
    s.instruction = std::string(d.instruction);
    s.tag = TrimmedText(d.tag);
    s.markdown_url = TrimmedText(d.markdown_url);
    s.extra_info = TrimmedText(d.extra_info);
    s.showcase_media_json = "[]";
    s.status = model::kSkillStatusActive;
    s.source = d.source;
    s.sort_weight = d.sort_weight;
    s.is_private = false;
    // Starting counts only: SkillItems adds the stored metrics to them when a skill is shown.
    s.initial_like_count = d.like_count;
    s.initial_added_count = d.added_count;
    s.created_at = FromMillis(d.create_time);
    s.updated_at = FromMillis(d.update_time);
    rows.push_back(std::move(s));
  }
  return rows;
}

Status Service::EnsureBuiltinSkills() {
  ZX_ASSIGN_OR_RETURN(std::vector<model::Skill> rows, BuiltinSkillRows(BuiltinSkillDefinitions()));
  if (Status up = repository::UpsertBuiltinSkills(repo_, rows); !up) {
    return Fail(Error::Wrap("同步内置技能失败", up.error()));
  }
  return Ok();
}

}  // namespace zolvex::skills
