/*
 * Serves the files of a skill's current version: a list, a text preview, a raw file, a base64
 * bundle and a text search. Calls that take a user id start at VisibleSkill, then read the file
 * rows from the repository. The rows say which paths exist and what type and size they have, while
 * the bytes come from the stored ZIP through ReadSkillArchiveEntry. No reader is kept, so each
 * file read opens the package again.
 */
#include <unicode/unistr.h>

#include "agents/skills/file_kind.h"
#include "agents/skills/refusal.h"
#include "agents/skills/service.h"
#include "base/kernel/base64.h"
#include "base/kernel/text.h"
#include "base/ziparchive/reader.h"
#include "store/repository/catalogue/skill_version_store.h"

namespace zolvex::skills {

namespace {

// Inclusive: a file of exactly 524288 bytes is still previewed and searched.
constexpr int64_t kPreviewLimit = 524288;
constexpr size_t kMaxSearchResults = 50;

// Lower casing can change the length of a text, so an offset in the result does not fit the input;
// the search only asks whether the needle occurs.
std::string LowerText(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

struct CurrentFiles {
  model::SkillVersion version;
  std::vector<model::SkillFile> files;
};

// Both lookups use the id held in the caller's skill value, so version and rows belong together
// even if the skill moves to another version in between.
Result<CurrentFiles> LoadCurrent(const repository::Repository& repo, const model::Skill& skill) {
  CurrentFiles out;
  ZX_ASSIGN_OR_RETURN(out.version, repository::SkillVersion(repo, skill.current_version_id));
  ZX_ASSIGN_OR_RETURN(out.files, repository::SkillFiles(repo, skill.current_version_id));
  return out;
}

Error NoSuchFile() { return BadSkillRequest("技能文件不存在"); }

}  // namespace

// Compares names exactly and takes the first match, so path must be in the cleaned form that the
// rows hold. The read cap is one byte above the package limit, 209715201.
Result<std::string> Service::ReadSkillArchiveEntry(const model::SkillVersion& version,
                                                   std::string_view path) const {
  ZX_ASSIGN_OR_RETURN(auto reader, ziparchive::Reader::Open(PackagePath(version.package_key)));
  const auto& entries = reader->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == path) {
      return reader->ReadAll(i, static_cast<uint64_t>(kMaxSkillPackageBytes) + 1);
    }
  }
  return Fail(NoSuchFile());
}

Result<std::vector<model::SkillFile>> Service::SkillPackageFiles(std::string_view user_id,
                                                                 std::string_view skill_id) const {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  // A skill without a version has an empty list here; the other calls go on to LoadCurrent with
  // that id.
  if (TrimSpace(skill.current_version_id).empty()) return std::vector<model::SkillFile>{};
  return repository::SkillFiles(repo_, skill.current_version_id);
}

namespace {

struct FoundFile {
  CurrentFiles current;
  model::SkillFile row;
};

// Visibility is checked before the path, so for a skill the user cannot see the path makes no
// difference to the error.
Result<FoundFile> FindFile(const Service& service, std::string_view user_id,
                           std::string_view skill_id, std::string_view path) {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, service.VisibleSkill(user_id, skill_id));
  ZX_ASSIGN_OR_RETURN(std::string normal, NormalizeSkillPath(path));
  ZX_ASSIGN_OR_RETURN(CurrentFiles current, LoadCurrent(service.repo(), skill));
  for (const model::SkillFile& f : current.files) {
    // The braces run left to right, so current is moved before f is copied. Moving a vector keeps
    // its elements in place, so f still refers to a live row.
    if (f.path == normal) return FoundFile{std::move(current), f};
  }
  return Fail(NoSuchFile());
}

}  // namespace

Result<Service::FileContent> Service::SkillPackageFile(std::string_view user_id,
                                                       std::string_view skill_id,
                                                       std::string_view path) const {
  ZX_ASSIGN_OR_RETURN(FoundFile found, FindFile(*this, user_id, skill_id, path));
  FileContent out;
  out.file = found.row;
  // Decided before the size check: a large binary file returns its row and the flag, not the size
  // error.
  if (!IsPreviewText(found.row.mime_type, found.row.path)) {
    out.binary = true;
    return out;
  }
  // The recorded size decides before anything is inflated.
  const Error too_large = BadSkillRequest("文件超过 512KB，请下载后查看");
  if (found.row.size > kPreviewLimit) return Fail(too_large);
  ZX_ASSIGN_OR_RETURN(std::string bytes,
                      ReadSkillArchiveEntry(found.current.version, found.row.path));
  // Checks the bytes really read, in case they differ from the recorded size.
  if (static_cast<int64_t>(bytes.size()) > kPreviewLimit) return Fail(too_large);
  out.content = std::move(bytes);
  return out;
}

// Has neither the preview's type test nor its 512 KiB limit, so it serves text and binary files
// alike.
Result<Service::RawFile> Service::SkillPackageRawFile(std::string_view user_id,
                                                      std::string_view skill_id,
                                                      std::string_view path) const {
  ZX_ASSIGN_OR_RETURN(FoundFile found, FindFile(*this, user_id, skill_id, path));
  RawFile out;
  ZX_ASSIGN_OR_RETURN(out.bytes, ReadSkillArchiveEntry(found.current.version, found.row.path));
  out.mime_type = found.row.mime_type;
  size_t slash = found.row.path.rfind('/');
  out.file_name = slash == std::string::npos ? found.row.path : found.row.path.substr(slash + 1);
  return out;
}

// All or nothing: one entry that cannot be read fails the whole bundle.
Result<Service::Bundle> Service::SkillPackageBundle(std::string_view user_id,
                                                    std::string_view skill_id) const {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  ZX_ASSIGN_OR_RETURN(CurrentFiles current, LoadCurrent(repo_, skill));
  Bundle out;
  out.skill_id = skill.id;
  out.name = skill.name;
  out.description = skill.description;
  out.version_id = current.version.id;
  out.version = current.version.version_label;
  out.content_hash = current.version.content_hash;
  out.market_release_json = current.version.market_release_json;
  for (const model::SkillFile& f : current.files) {
    ZX_ASSIGN_OR_RETURN(std::string bytes, ReadSkillArchiveEntry(current.version, f.path));
    std::string encoded = Base64Encode(bytes);
    // One byte encodes to two characters and gets "==". The outer % 4 turns a gap of 4 into 0 when
    // the length already fits.
    encoded.append((4 - encoded.size() % 4) % 4, '=');  // the padded form
    out.files.push_back({f.path, f.mime_type, std::move(encoded)});
  }
  return out;
}

// The query is checked before the version is loaded. Files that are not text or exceed the preview
// limit are skipped without a sign in the result, and 50 hits over the whole package end the
// search.
Result<std::vector<Service::SearchHit>> Service::SearchSkillPackage(std::string_view user_id,
                                                                    std::string_view skill_id,
                                                                    std::string_view query) const {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  const std::string q = TrimmedText(query);
  const size_t runes = RuneCount(q);
  if (runes == 0 || runes > 120) return Fail(BadSkillRequest("搜索关键词必须为 1-120 个字符"));
  ZX_ASSIGN_OR_RETURN(CurrentFiles current, LoadCurrent(repo_, skill));
  const std::string needle = LowerText(q);
  std::vector<SearchHit> hits;
  for (const model::SkillFile& f : current.files) {
    if (hits.size() >= kMaxSearchResults) break;
    if (!IsPreviewText(f.mime_type, f.path) || f.size > kPreviewLimit) continue;
    ZX_ASSIGN_OR_RETURN(std::string bytes, ReadSkillArchiveEntry(current.version, f.path));
    std::string_view rest(bytes);
    int line_no = 0;
    while (hits.size() < kMaxSearchResults) {
      size_t at = rest.find('\n');
      // On the last line at is npos, and substr then takes all that is left. After a final newline
      // that is an empty line, which the non-empty needle cannot match.
      std::string_view line = rest.substr(0, at);
      ++line_no;
      if (LowerText(line).find(needle) != std::string::npos) {
        // One hit per line, however often the needle occurs, with line numbers from 1. The text is
        // cut to 240 characters after matching, so the match itself may lie beyond what is shown.
        hits.push_back({f.path, line_no, TruncateRunes(TrimSpace(line), 240)});
      }
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }
  return hits;
}

}  // namespace zolvex::skills
