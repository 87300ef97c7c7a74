/*
 * Turns uploads, Markdown text, GitHub repositories and stored instructions into skill archives,
 * and keeps each version as a zip in the data folder with database rows that name it. New skills
 * and new versions follow one order: the package file is written first, then the rows, and the
 * file is removed again if the rows fail. A package that no row names is left for
 * SweepLeftoverPackages. Copies of a Service share one Shared, which holds the GitHub source, the
 * worker loop and a lock for each skill, so the background sync and direct calls take the same
 * lock when they add a version.
 */
#include "agents/skills/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "agents/skillhub/paths.h"
#include "agents/skills/builtin.h"
#include "agents/skills/file_kind.h"
#include "agents/skills/refusal.h"
#include "agents/skills/service_shared.h"
#include "base/kernel/app_error.h"
#include "base/kernel/fail_point.h"
#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/catalogue/skill_store.h"
#include "store/repository/catalogue/skill_version_store.h"

namespace zolvex::skills {

namespace fs = std::filesystem;

namespace {

// The setting that marks the pass of EnsureSkillDisplayNames as done. Another key here would make
// the pass run once more on existing data.
constexpr std::string_view kDisplayNamesRepairedKey = "skills.display_names_repaired.v1";

std::string UtcLabel(TimePoint t) {
  // "20250301T140509Z" -> "20250301-140509"
  std::string stamp = FormatFileStamp(t);
  // Takes positions 0 to 7 and 9 to 14, which leaves out the "T" between them and the "Z" at the
  // end.
  return stamp.substr(0, 8) + "-" + stamp.substr(9, 6);
}

// A type that was given wins over the file name, and an unknown one is passed through for the
// caller to refuse. The name decides only when the type is blank; an empty answer means that
// neither told.
std::string UploadSourceType(std::string_view given, const SkillUpload* file) {
  std::string type = ToLowerAscii(TrimmedText(given));
  if (!type.empty() || file == nullptr) return type;
  std::string_view name = file->file_name;
  size_t slash = name.rfind('/');
  // The folders are cut off first so that a dot in one of them is not taken for an extension:
  // "v1.2/Tool.MD" gives ".md" and so "markdown", while "v1.2/tool" has no dot left and gives "".
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = ToLowerAscii(last.substr(dot));
  if (ext == ".zip") return "zip";
  if (ext == ".md" || ext == ".markdown") return "markdown";
  return "";
}

}  // namespace

// The comparison is exact, so "Drama" is no tag. CreateSkillFromArchive files such values under
// the "others" tag instead of refusing them.
bool IsSkillTag(std::string_view tag) {
  return tag == "drama" || tag == "ecommerce" || tag == "creative" || tag == "social" ||
         tag == "others";
}

// A commit shorter than 12 characters is returned whole.
std::string ShortCommit(std::string_view commit) {
  return std::string(commit.substr(0, std::min<size_t>(commit.size(), 12)));
}

Service Service::New(repository::Repository repo, fs::path data_dir,
                     RunWorkerLoopFunc run_worker_loop) {
  auto shared = std::make_shared<Shared>();
  // Without a worker loop a function that only returns false takes its place, so StartSyncWorker
  // can call it without a check and then starts nothing.
  shared->run_worker_loop = run_worker_loop
                                ? std::move(run_worker_loop)
                                : [](std::function<void(const Context&)>) { return false; };
  return Service(repo, std::move(data_dir), std::move(shared),
                 std::make_shared<ScriptRuntimeState>());
}

// The copy keeps the same Shared and script state, so work through another repository still
// respects the locks taken through this one.
Service Service::WithRepo(repository::Repository repo) const {
  return Service(repo, data_dir_, shared_, scripts_);
}

Service Service::WithScriptLookPath(ScriptLookPath look_path) const {
  // A fresh state rather than a change to scripts_, because scripts_ is shared with other copies
  // and they would see the new lookup too.
  auto scripts = std::make_shared<ScriptRuntimeState>();
  scripts->look_path = std::move(look_path);
  return Service(repo_, data_dir_, shared_, std::move(scripts));
}

// The key must be a relative path, as PersistSkillArchive makes it: joining an absolute one would
// drop the data folder in front.
fs::path Service::PackagePath(std::string_view package_key) const {
  return data_dir_ / "skill-packages" / fs::path(std::string(package_key));
}

// Writes the zip and fills the version and file records, but saves no rows. The caller adds the
// label and the signed mark, saves the rows and removes the file if that fails.
Result<PersistedPackage> Service::PersistSkillArchive(std::string_view skill_id,
                                                      std::string_view version_id,
                                                      std::string_view source_commit,
                                                      const SkillArchive& archive) const {
  // With an empty data folder the target would be a relative path, and the package would land in
  // the working directory.
  if (data_dir_.empty()) return Fail(Error::New("skill packages need a data folder"));
  PersistedPackage out;
  // SweepLeftoverPackages rebuilds this same form, skill id, slash and file name, from the folders
  // on disk. If the two ever differ, it would take packages in use for leftovers.
  out.package_key = std::string(skill_id) + "/" + std::string(version_id) + ".zip";
  const fs::path target = PackagePath(out.package_key);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Fail(Error::New("create skill package folder: " + ec.message()));
  fs::permissions(target.parent_path(), fs::perms(0750), ec);
  ZX_ASSIGN_OR_RETURN(std::string zip, EncodeSkillArchive(archive.files));
  // Flushed before the rows that name it can commit, so a committed
  // version never points at a file lost with the power.
  ZX_RETURN_IF_ERROR(WriteFileAtomic(target, zip, {.mode = 0600, .sync = true}));
  // At this point the file exists and no row names it, which is the state that the sweep later
  // clears up.
  FailPoint("skills.package_written");

  out.version.id = std::string(version_id);
  out.version.skill_id = std::string(skill_id);
  out.version.content_hash = archive.content_hash;
  out.version.entry_path = std::string(model::kSkillEntryPath);
  out.version.package_key = out.package_key;
  out.version.file_count = static_cast<int>(archive.files.size());
  out.version.total_bytes = archive.total_bytes;
  out.version.source_commit = std::string(source_commit);
  out.version.market_release_json = archive.metadata.market_release_json;
  for (const auto& [path, bytes] : archive.files) {
    model::SkillFile f;
    f.id = NewID();
    f.skill_version_id = out.version.id;
    f.path = path;
    f.kind = SkillFileKind(path);
    f.mime_type = SkillFileMime(path, bytes);
    f.size = static_cast<int64_t>(bytes.size());
    // A digest that came with the archive is reused, and the bytes are hashed only for a file that
    // has none.
    auto known = archive.file_sha256.find(path);
    f.sha256 = known != archive.file_sha256.end() ? known->second : skillhub::Digest(bytes);
    out.files.push_back(std::move(f));
  }
  return out;
}

// The package's own version comes first, then the commit, then "1" for a first version, then the
// current time. A package with version "2.0" is labelled "2.0" even when it has a commit. Labels
// may repeat, as when a package changes without a new version number, so versions are told apart
// by their id.
std::string Service::VersionLabel(const SkillArchive& archive, std::string_view commit,
                                  bool first) const {
  if (!archive.metadata.version.empty()) return archive.metadata.version;
  if (!commit.empty()) return ShortCommit(commit);
  if (first) return "1";
  return UtcLabel(repo_.Now());
}

// Every refusal of the input comes before PersistSkillArchive, so a refused request leaves no file
// behind.
Result<model::Skill> Service::CreateSkillFromArchive(std::string_view user_id,
                                                     std::string_view source_type,
                                                     std::string_view source_url,
                                                     std::string_view source_ref,
                                                     const SkillVersionInput& input) {
  const SkillArchive& archive = input.archive;
  std::string name = TrimmedText(input.name);
  // A blank name or description falls back to the one in the package, so the limits below apply to
  // whichever is used.
  if (name.empty()) name = archive.metadata.name;
  std::string description = TrimmedText(input.description);
  if (description.empty()) description = archive.metadata.description;
  // The limit counts characters and not bytes: 80 Chinese characters pass although they take 240
  // bytes in UTF-8.
  const size_t name_runes = RuneCount(name);
  if (name_runes == 0 || name_runes > kMaxSkillNameRunes) {
    return Fail(BadSkillRequest("技能名称必须为 1-80 个字符"));
  }
  if (description.empty()) return Fail(BadSkillRequest("技能简介不能为空"));
  // A long description is cut to the limit, where a long name is refused.
  description = FitRunes(description, kMaxSkillDescriptionRunes);
  std::string tag = TrimmedText(input.tag);
  if (!IsSkillTag(tag)) tag = std::string(model::kSkillTagOthers);

  // Both ids are made before any row exists because the package path is built from them.
  const std::string skill_id = NewID();
  const std::string version_id = NewID();
  ZX_ASSIGN_OR_RETURN(PersistedPackage pkg,
                      PersistSkillArchive(skill_id, version_id, input.source_commit, archive));
  const std::string label = VersionLabel(archive, input.source_commit, true);
  pkg.version.version_label = label;
  pkg.version.market_signed = input.market_signed;
  const TimePoint now = repo_.Now();

  model::Skill skill;
  skill.id = skill_id;
  skill.owner_id = std::string(user_id);
  skill.name = name;
  skill.description = description;
  // at() throws when the key is absent, so an archive handed in here must hold SKILL.md.
  skill.instruction = archive.files.at("SKILL.md");
  skill.current_version_id = version_id;
  skill.version_label = label;
  skill.content_hash = archive.content_hash;
  skill.file_count = pkg.version.file_count;
  skill.total_bytes = archive.total_bytes;
  skill.source_type = std::string(source_type);
  skill.source_url = std::string(source_url);
  skill.source_ref = std::string(source_ref);
  skill.source_subdir = input.source_subdir;
  skill.source_commit = input.source_commit;
  skill.sync_status = std::string(model::kSkillSynced);
  skill.auto_update = input.auto_update;
  skill.last_checked_at = now;
  skill.last_synced_at = now;
  skill.status = model::kSkillStatusActive;
  skill.source = model::kSkillSourceWorkspace;
  skill.tag = tag;
  skill.is_private = input.is_private;
  skill.markdown_url = std::string(source_url);
  skill.showcase_media_json = "[]";
  skill.market_signed = input.market_signed;

  // Marks the skill as added for its creator, with this first version as the installed one. It is
  // handed over together with the skill, version and file rows.
  model::UserSkillState state;
  state.id = NewID();
  state.user_id = std::string(user_id);
  state.skill_id = skill_id;
  state.added = true;
  state.installed_version_id = version_id;
  state.auto_update = input.auto_update;

  Status written = repository::CreateSkillWithPackage(repo_, skill, pkg.version, pkg.files, &state);
  if (!written) {
    // The removal has an error code of its own and its outcome is dropped, so the caller gets the
    // reason why the rows failed.
    std::error_code ec;
    fs::remove(PackagePath(pkg.package_key), ec);
    return Fail(written.error());
  }
  return skill;
}

// Updates the skill record in place to describe the new version and then saves it together with
// the version and file rows. Name, description and instruction are not touched here; a caller that
// wants them changed sets them first, as the GitHub sync does.
Status Service::AddSkillArchiveVersion(model::Skill& skill, std::string_view source_type,
                                       std::string_view source_url, std::string_view source_ref,
                                       bool auto_update, const SkillVersionInput& input) {
  // One lock for each skill, so two new versions of the same skill are written one after the other
  // while other skills go on. The shared pointer is declared before the guard and so outlives it,
  // which keeps the mutex alive until it is unlocked.
  std::shared_ptr<std::mutex> lock = shared_->LockOf(skill.id);
  std::lock_guard held(*lock);
  const SkillArchive& archive = input.archive;
  const std::string version_id = NewID();
  ZX_ASSIGN_OR_RETURN(PersistedPackage pkg,
                      PersistSkillArchive(skill.id, version_id, input.source_commit, archive));
  // Has to come before current_version_id is replaced below, since an empty one is what marks a
  // first version. Done later, no version would ever be labelled "1".
  const std::string label =
      VersionLabel(archive, input.source_commit, skill.current_version_id.empty());
  pkg.version.version_label = label;
  pkg.version.market_signed = input.market_signed;
  const TimePoint now = repo_.Now();
  skill.current_version_id = version_id;
  skill.version_label = label;
  skill.market_signed = input.market_signed;
  skill.content_hash = archive.content_hash;
  skill.file_count = pkg.version.file_count;
  skill.total_bytes = archive.total_bytes;
  skill.source_type = std::string(source_type);
  skill.source_url = std::string(source_url);
  skill.source_ref = std::string(source_ref);
  skill.source_subdir = input.source_subdir;
  skill.source_commit = input.source_commit;
  skill.sync_status = std::string(model::kSkillSynced);
  // Clears the message of an earlier failed sync, which would otherwise stand beside the synced
  // status.
  skill.sync_error.clear();
  skill.auto_update = auto_update;
  skill.last_checked_at = now;
  skill.last_synced_at = now;
  Status written = source_type == model::kSkillSourceMarket
                       ? repository::AddMarketSkillVersion(repo_, skill, pkg.version, pkg.files)
                       : repository::AddSkillVersion(repo_, skill, pkg.version, pkg.files);
  // The rows did not go in, so the zip just written is named by none and is removed at once.
  if (!written) {
    std::error_code ec;
    fs::remove(PackagePath(pkg.package_key), ec);
    return Fail(written.error());
  }
  return Ok();
}

Result<model::Skill> Service::InstallSkillUpload(std::string_view user_id,
                                                 std::string_view source_type,
                                                 const SkillUpload* file,
                                                 const SkillInstallRequest& request) {
  // Resolved before the null check on file; UploadSourceType accepts null and then goes by the
  // given type alone.
  const std::string type = UploadSourceType(source_type, file);
  if (type != "markdown" && type != "zip")
    return Fail(BadSkillRequest("技能文件仅支持 Markdown 或 ZIP"));
  // An empty file, one declared above the limit and one without a reader are refused before
  // anything is read.
  if (file == nullptr || file->size < 1 || file->size > kMaxSkillPackageBytes || !file->read) {
    return Fail(BadSkillRequest("技能文件大小必须在 1B-200MB 之间"));
  }
  ZX_ASSIGN_OR_RETURN(std::string content, file->read(kMaxSkillPackageBytes));
  // The size checked above is only what the upload declared, so the bytes that really arrived are
  // measured again.
  if (static_cast<int64_t>(content.size()) > kMaxSkillPackageBytes) {
    return Fail(ErrSkillPackageTooLarge());
  }
  Result<SkillArchive> archive =
      type == "markdown" ? ArchiveFromMarkdown(content, request.name, request.description)
                         : ArchiveFromZip(content, "");
  if (!archive) return Fail(archive.error());
  // The source fields are left at their defaults, since an upload has no commit or folder. Without
  // a commit, the version label comes from the package or is "1".
  SkillVersionInput input{.archive = std::move(*archive),
                          .name = request.name,
                          .description = request.description,
                          .tag = request.tag,
                          .is_private = request.is_private};
  return CreateSkillFromArchive(user_id, type, "", "", input);
}

// Does for Markdown text already in memory what an upload does for a file. The URL is stored as
// the skill's source, with an empty ref.
Result<model::Skill> Service::CreateSingleMarkdownSkill(std::string_view user_id,
                                                        const SkillInstallRequest& request,
                                                        std::string_view instruction,
                                                        std::string_view markdown_url) {
  ZX_ASSIGN_OR_RETURN(SkillArchive archive,
                      ArchiveFromMarkdown(instruction, request.name, request.description));
  SkillVersionInput input{.archive = std::move(archive),
                          .name = request.name,
                          .description = request.description,
                          .tag = request.tag,
                          .is_private = request.is_private};
  return CreateSkillFromArchive(user_id, model::kSkillSourceMarkdown, markdown_url, "", input);
}

Result<std::vector<std::string>> Service::SweepLeftoverPackages(
    std::chrono::system_clock::time_point now) const {
  std::vector<std::string> removed;
  if (data_dir_.empty()) return removed;
  const fs::path root = data_dir_ / "skill-packages";
  // The keys are read before the walk, and an error here returns before anything is deleted. Going
  // on with an empty set would make every old package look like a leftover.
  ZX_ASSIGN_OR_RETURN(std::set<std::string> keys, repository::SkillPackageKeys(repo_));
  const auto cutoff = now - kLeftoverPackageAge;
  // A package is on disk before its rows commit, so a new file without a key may belong to an
  // install still under way. The age limit leaves it alone; a file changed exactly at the cutoff
  // stays too.
  auto old_enough = [&](const struct stat& st) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return modified < cutoff;
  };
  std::error_code ec;
  // When the folder does not exist, ec is set, the loop is skipped and the result is an empty
  // list.
  for (fs::directory_iterator skill(root, ec), end; !ec && skill != end; skill.increment(ec)) {
    struct stat dir_st {};
    // lstat does not follow links, so a link to a folder is passed over and nothing outside the
    // package folder is walked.
    if (::lstat(skill->path().c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) continue;
    const std::string skill_id = skill->path().filename().string();
    // A separate error code, so a skill folder that cannot be read ends only its own loop and the
    // walk goes on with the next one.
    std::error_code inner;
    for (fs::directory_iterator f(skill->path(), inner), fend; !inner && f != fend;
         f.increment(inner)) {
      struct stat st {};
      if (::lstat(f->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string key = skill_id + "/" + f->path().filename().string();
      if (keys.contains(key) || !old_enough(st)) continue;
      // Only what was really removed is reported; a failed unlink is passed over and the file is
      // met again in the next sweep.
      if (::unlink(f->path().c_str()) == 0) removed.push_back("skill-packages/" + key);
    }
    // Only a folder that holds nothing, and none touched lately.
    if (old_enough(dir_st) && ::rmdir(skill->path().c_str()) == 0) {
      removed.push_back("skill-packages/" + skill_id + "/");
    }
  }
  return removed;
}

// Rebuilds each skill's archive in memory from its stored instruction and adds a version only
// where the content differs, so a second call with nothing changed writes no packages. The first
// failure ends the pass; skills already done keep their new version and are skipped next time.
Status Service::EnsureSkillPackages() {
  ZX_ASSIGN_OR_RETURN(std::vector<model::Skill> skills,
                      repository::SkillsForPackageEnsure(repo_, model::kSkillSourceWorkspace));
  ZX_ASSIGN_OR_RETURN(auto auxiliary, BuiltinSkillAuxiliaryFiles());
  for (model::Skill& skill : skills) {
    if (skill.source_type == model::kSkillSourcePlugin) continue;
    const FileMap* extra = nullptr;
    // Auxiliary files are looked up only for skills that do not come from the workspace.
    if (skill.source != model::kSkillSourceWorkspace) {
      auto it = auxiliary.find(skill.id);
      if (it != auxiliary.end()) extra = &it->second;
    }
    auto archive =
        ArchiveFromMarkdownWithFiles(skill.instruction, skill.name, skill.description, extra);
    if (!archive) {
      return Fail(Error::Wrap("迁移技能 " + skill.id + " 文件包失败", archive.error()));
    }
    // An equal hash alone is not enough: a skill that has no current version still needs its
    // package written.
    if (!skill.current_version_id.empty() && skill.content_hash == archive->content_hash) {
      continue;
    }
    std::string_view type = skill.source == model::kSkillSourceWorkspace
                                ? model::kSkillSourceMarkdown
                                : model::kSkillSourceBuiltin;
    // Only the archive is set. AddSkillArchiveVersion does not read the name, description or tag
    // of the input, so the skill keeps its own.
    SkillVersionInput input{.archive = std::move(*archive)};
    if (Status added = AddSkillArchiveVersion(skill, type, "", "", false, input); !added) {
      return Fail(Error::Wrap("保存技能 " + skill.id + " 文件包失败", added.error()));
    }
  }
  // Comes after the packages because it passes over skills without a current version, and the loop
  // above is what gives them one.
  ZX_RETURN_IF_ERROR(EnsureDefaultAddedBuiltinSkills());
  return EnsureSkillDisplayNames();
}

// Gives the default workspace's user a state row for each built-in skill that is added by default,
// and moves existing rows to the current version. A missing workspace or a blank id is no error;
// there is simply nobody to add the skills for.
Status Service::EnsureDefaultAddedBuiltinSkills() {
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> ids, BuiltinDefaultAddedSkillIDs());
  std::vector<model::Skill> kept;
  for (const std::string& id : ids) {
    auto skill = repository::Skill(repo_, id);
    // A listed skill that cannot be loaded or has no version yet is left out, since there would be
    // no version to install.
    if (skill && !skill->current_version_id.empty()) kept.push_back(std::move(*skill));
  }
  if (kept.empty()) return Ok();
  auto workspace = repository::DefaultWorkspace(repo_);
  if (!workspace) return Ok();
  const std::string user = TrimmedText(workspace->id);
  if (user.empty()) return Ok();
  for (const model::Skill& skill : kept) {
    ZX_ASSIGN_OR_RETURN(auto state, repository::UserSkillState(repo_, user, skill.id));
    // With a row already there only the installed version moves. The added flag is passed on as it
    // stands, so a skill the user has taken out does not come back.
    if (state) {
      if (state->installed_version_id == skill.current_version_id) continue;
      state->installed_version_id = skill.current_version_id;
      ZX_RETURN_IF_ERROR(repository::SetUserSkillAdded(repo_, *state));
      continue;
    }
    auto copy = repository::MarketSkill(repo_, user, skill.id);
    const bool has_market_copy = copy && copy->has_value();
    model::UserSkillState fresh;
    fresh.id = NewID();
    fresh.user_id = user;
    fresh.skill_id = skill.id;
    fresh.installed_version_id = skill.current_version_id;
    // A user who already has the market copy does not get the built-in one added as well. The row
    // is saved all the same, so the next call finds it and does not decide again.
    fresh.added = !has_market_copy;
    ZX_RETURN_IF_ERROR(repository::SetUserSkillAdded(repo_, fresh));
  }
  return Ok();
}

Status Service::EnsureSkillDisplayNames() {
  auto setting = repository::SystemSetting(repo_, kDisplayNamesRepairedKey);
  // The setting's presence is enough to stop; its value is not looked at. Of the errors only "not
  // found" means that the pass is still to be done, and any other is returned.
  if (setting) return Ok();
  if (!setting.error().Is(repository::kErrNotFound)) return Fail(setting.error());
  ZX_ASSIGN_OR_RETURN(std::vector<model::Skill> skills,
                      repository::SkillsForDisplayNameEnsure(repo_, model::kSkillSourceWorkspace));
  for (model::Skill& skill : skills) {
    SkillPackageMetadata m = ParseSkillPackageMetadata(skill.instruction);
    // Renames only a skill that still carries its technical name. With technical name "pdf-tools"
    // and display name "PDF Tools", a skill called "pdf-tools" is renamed, while one called "My
    // PDFs" keeps its name.
    if (skill.name == m.technical_name && m.name != skill.name && !m.name.empty()) {
      skill.name = m.name;
      if (Status saved = repository::SaveSkill(repo_, skill); !saved) {
        return Fail(Error::Wrap("更新技能显示名称失败", saved.error()));
      }
    }
  }
  // Saved last, so a pass that failed halfway is repeated. Skills already renamed no longer match
  // their technical name and are left alone then.
  model::SystemSetting done;
  done.key = std::string(kDisplayNamesRepairedKey);
  done.value_json = "true";
  return repository::SaveSystemSetting(repo_, done);
}

// The source sits in Shared, so the change reaches every copy of this Service, the one held by the
// sync worker included; hence the lock.
void Service::SetGitHubSource(std::shared_ptr<const GitHubSource> source) {
  std::lock_guard guard(shared_->mu);
  shared_->github = std::move(source);
}

Result<model::Skill> Service::InstallGitHubSkill(std::string_view user_id, std::string_view url,
                                                 std::string_view ref, std::string_view subdir,
                                                 std::string_view tag, bool is_private,
                                                 bool auto_update) {
  ZX_ASSIGN_OR_RETURN(GitHubRepository source, ParseGitHubSkillURL(url, ref, subdir));
  auto fetched = shared_->GitHub()->Fetch(Context::Background(), source);
  if (!fetched) {
    // An AppError already carries its own status and message and goes through unchanged. Other
    // errors are wrapped as a 502 with a general message.
    if (FindAppError(fetched.error()) != nullptr) return Fail(fetched.error());
    return Fail(WrapAppError(502, "GitHub 技能读取失败，请检查仓库地址和网络", fetched.error()));
  }
  // No name or description is given, so both come from the package. The commit is stored because
  // later syncs compare against it.
  SkillVersionInput input{.archive = std::move(fetched->archive),
                          .tag = std::string(tag),
                          .is_private = is_private,
                          .source_subdir = source.subdir,
                          .source_commit = fetched->commit,
                          .auto_update = auto_update};
  // The URL and ref stored are the ones the fetch returned, and SyncGitHubSkillWithContext parses
  // them again for the next fetch.
  return CreateSkillFromArchive(user_id, model::kSkillSourceGithub, fetched->source_url,
                                fetched->ref, input);
}

// Ends in one of three ways: a failure is noted on the skill and returned, an unchanged commit
// only refreshes the sync status, and a new commit becomes a new version.
Status Service::SyncGitHubSkillWithContext(const Context& ctx, model::Skill& skill) {
  const TimePoint now = repo_.Now();
  // Stores the failure on the skill and hands back the same error. The outcome of the save is
  // dropped so that it cannot hide why the sync failed.
  auto record_failure = [&](const Error& e) {
    skill.sync_status = std::string(model::kSkillSyncFailed);
    skill.sync_error = e.Text();
    skill.last_checked_at = now;
    (void)repository::SaveSkill(repo_, skill);
    return Status(Fail(e));
  };
  auto source = ParseGitHubSkillURL(skill.source_url, skill.source_ref, skill.source_subdir);
  if (!source) return record_failure(source.error());
  auto fetched = shared_->GitHub()->Fetch(ctx, *source);
  skill.last_checked_at = now;
  if (!fetched) return record_failure(fetched.error());
  // The commit is the same as the one installed, so no package is written and no version added.
  if (fetched->commit == skill.source_commit) {
    skill.sync_status = std::string(model::kSkillSynced);
    skill.sync_error.clear();
    return repository::SaveSkill(repo_, skill);
  }
  // These three are copied out before the archive is moved into the input below; after the move
  // they could no longer be read.
  skill.name = fetched->archive.metadata.name;
  skill.description = fetched->archive.metadata.description;
  skill.instruction = fetched->archive.files.at("SKILL.md");
  SkillVersionInput input{.archive = std::move(fetched->archive),
                          .source_subdir = source->subdir,
                          .source_commit = fetched->commit};
  // Passes the skill's own auto_update, so a sync does not change the user's choice. The field of
  // the same name in the input is not read on this path.
  Status added = AddSkillArchiveVersion(skill, model::kSkillSourceGithub, fetched->source_url,
                                        fetched->ref, skill.auto_update, input);
  if (!added) return record_failure(added.error());
  return Ok();
}

void Service::StartSyncWorker(const Context&) {
  // The loop captures a copy of the Service, which holds its own reference to the shared state and
  // so does not depend on the object this was called on.
  Service self = *this;
  (void)shared_->run_worker_loop([self](const Context& loop_ctx) mutable {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      std::unique_lock lock(mu);
      // The predicate never holds and nothing notifies cv, so the wait is for the six hours or the
      // end of the context. It comes before the work, so the first sync is six hours after the
      // start.
      loop_ctx.Wait(
          cv, lock, [] { return false; }, std::chrono::steady_clock::now() + std::chrono::hours(6));
      lock.unlock();
      if (loop_ctx.Done()) return;
      auto skills = repository::AutoUpdatingGitHubSkills(self.repo_);
      // A failed read of the list is not final; the next round tries again.
      if (!skills) continue;
      for (model::Skill& skill : *skills) {
        // Checked before each skill so that a long list does not hold up a shutdown. A skill that
        // fails to sync has its error stored on it and the loop goes on with the next one.
        if (loop_ctx.Done()) return;
        (void)self.SyncGitHubSkillWithContext(loop_ctx, skill);
      }
    }
  });
}

Result<SkillItem> Service::SyncGitHubSkill(std::string_view user_id, std::string_view skill_id) {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, OwnedSkill(user_id, skill_id));
  if (skill.source_type != model::kSkillSourceGithub) {
    return Fail(BadSkillRequest("只有 GitHub 技能可以同步"));
  }
  // Runs the same sync as the worker but waits for it and reports the failure, worded in the same
  // way as for an install. On success the answer comes from SkillDetail, not from the record
  // changed here.
  if (Status synced = SyncGitHubSkillWithContext(Context::Background(), skill); !synced) {
    if (FindAppError(synced.error()) != nullptr) return Fail(synced.error());
    return Fail(WrapAppError(502, "GitHub 技能同步失败，请稍后重试", synced.error()));
  }
  return SkillDetail(user_id, skill.id);
}

Status Service::RetireExternalSkills() { return repository::RetireExternalSkills(repo_); }

}  // namespace zolvex::skills
