// The built-in skills offered as market releases, derived on every call
// from the stored skill row, its current version, the version's file rows
// and the package file; nothing is written or cached.
#include <unicode/unistr.h>

#include "agents/skillhub/client.h"
#include "agents/skillhub/paths.h"
#include "agents/skills/builtin.h"
#include "agents/skills/refusal.h"
#include "agents/skills/service.h"
#include "base/kernel/files.h"
#include "base/kernel/time_text.h"
#include "store/repository/catalogue/skill_store.h"
#include "store/repository/catalogue/skill_version_store.h"

namespace zolvex::skills {

namespace {

std::string MarketLowerText(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

skillhub::MarketError BuiltinFileError(int status, std::string reason, std::string message) {
  return skillhub::MarketError{status, std::move(reason), std::move(message), ""};
}

}  // namespace

Service::BuiltinReleases Service::BuiltinMarketReleases() const {
  BuiltinReleases out;
  if (!repo_.valid() || data_dir_.empty()) return out;
  auto ids = BuiltinDefaultAddedSkillIDs();
  if (!ids || ids->empty()) return out;
  for (const std::string& id : *ids) {
    auto skill = repository::Skill(repo_, id);
    if (!skill || skill->status != model::kSkillStatusActive || skill->current_version_id.empty()) {
      continue;
    }
    auto version = repository::SkillVersion(repo_, skill->current_version_id);
    if (!version) continue;
    auto files = repository::SkillFiles(repo_, version->id);
    if (!files || files->empty()) continue;
    auto package = ReadFile(PackagePath(version->package_key));
    if (!package || package->empty()) continue;

    skillhub::Release r;
    r.skill_id = skill->id;
    r.name = skill->name;
    r.description = skill->description;
    r.license = "CC0-1.0";
    r.source_url = kProductWebsiteURL;
    r.version_label = TrimmedText(skill->version_label);
    if (r.version_label.empty()) r.version_label = "1.0.0";
    r.requirements.emplace();
    r.showcase.emplace();
    r.release_id = skill->id + "-" + r.version_label;
    r.author = TrimmedText(skill->author_name);
    if (r.author.empty()) r.author = "Zolvex 官方";
    r.content_hash = version->content_hash;
    r.archive_sha256 = skillhub::Digest(*package);
    r.archive_bytes = static_cast<int64_t>(package->size());
    r.files.emplace();
    for (const model::SkillFile& f : *files) {
      r.files->push_back({f.path, f.sha256, f.size, f.mime_type});
    }
    r.published_at = FormatRfc3339Seconds(skill->updated_at);
    out.versions[skill->id] = std::move(*version);
    out.releases.push_back(std::move(r));
  }
  return out;
}

std::vector<skillhub::Release> Service::MatchingBuiltinMarketReleases(
    std::string_view query) const {
  BuiltinReleases all = BuiltinMarketReleases();
  const std::string q = MarketLowerText(TrimSpace(query));
  if (q.empty()) return std::move(all.releases);
  std::vector<skillhub::Release> out;
  for (skillhub::Release& r : all.releases) {
    const std::string text =
        MarketLowerText(r.name + " " + r.description + " " + r.author + " " + r.skill_id);
    if (text.find(q) != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

std::optional<Service::BuiltinRelease> Service::FindBuiltinMarketRelease(
    std::string_view skill_id, std::string_view release_id) const {
  if (!repo_.valid() || data_dir_.empty()) return std::nullopt;
  auto ids = BuiltinDefaultAddedSkillIDs();
  if (!ids) return std::nullopt;
  bool listed = false;
  for (const std::string& id : *ids) listed = listed || id == skill_id;
  if (!listed) return std::nullopt;
  BuiltinReleases all = BuiltinMarketReleases();
  for (skillhub::Release& r : all.releases) {
    if (r.skill_id == skill_id && (r.release_id == release_id || r.version_label == release_id)) {
      auto version = all.versions.find(r.skill_id);
      if (version == all.versions.end()) return std::nullopt;
      return BuiltinRelease{std::move(r), version->second};
    }
  }
  return std::nullopt;
}

Result<skillhub::FileChunk> Service::ReadBuiltinMarketFile(const skillhub::Release& release,
                                                           const model::SkillVersion& version,
                                                           std::string_view path, int64_t offset,
                                                           int64_t limit) const {
  ZX_RETURN_IF_ERROR(skillhub::CheckFileRange(path, offset, limit));
  const skillhub::ReleaseFile* entry = nullptr;
  if (release.files) {
    for (const skillhub::ReleaseFile& f : *release.files) {
      if (f.path == path) {
        entry = &f;
        break;
      }
    }
  }
  if (entry == nullptr) {
    return Fail(BuiltinFileError(404, "not_found", "文件不在此发布版本清单中").ToError());
  }
  if (entry->size > skillhub::kMaxReleaseFileSize) {
    return Fail(BuiltinFileError(502, "file_integrity", "文件大小无效").ToError());
  }
  auto bytes = ReadSkillArchiveEntry(version, entry->path);
  if (!bytes || static_cast<int64_t>(bytes->size()) != entry->size ||
      skillhub::Digest(*bytes) != entry->sha256) {
    return Fail(BuiltinFileError(502, "file_integrity", "文件内容与发布版本不符").ToError());
  }
  return skillhub::CutChunk(*entry, *bytes, offset, limit);
}

}  // namespace zolvex::skills
