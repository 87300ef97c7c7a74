// Skills carried by installed plug-ins: each skill folder of a live,
// enabled plug-in is a library skill with the id
// "plugin-<plug-in>-<folder>", rewritten at every dispatch and given a new
// package version only when its content changed; the plug-in's skills no
// longer found are deleted, but only after a complete discovery, so a
// folder that cannot be examined for the moment costs no skills.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "agents/skills/refusal.h"
#include "agents/skills/service.h"
#include "base/kernel/files.h"
#include "base/kernel/logger.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/catalogue/skill_store.h"
#include "store/repository/catalogue/skill_version_store.h"

namespace zolvex::skills {

namespace fs = std::filesystem;

namespace {

// Values shared by the skills of one plug-in, filled once per sync. A version that isn't blank
// overrides the one in SKILL.md, and the fallback owner counts only when there is no default
// workspace.
struct PluginSkillSource {
  std::string source_url;
  std::string id_prefix;
  std::string fallback_owner;
  std::string author;
  std::string version;
  std::string default_description;
};

// The slug is the folder's name as found on disk. It is sanitised only when the skill id is built,
// and stays raw as the source subfolder and the fallback name.
struct DiscoveredSkillDir {
  std::string slug;
  fs::path dir;
};

// ENOENT and ENOTDIR prove that there is no SKILL.md here; another error, such as EACCES, proves
// nothing and clears `*complete`. The flag is never set back to true here, so a later success
// can't hide an earlier doubt.
bool IsRegularSkillMd(const fs::path& dir, bool* complete) {
  struct stat st {};
  if (::stat((dir / "SKILL.md").c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) *complete = false;
    return false;
  }
  return S_ISREG(st.st_mode);
}

// A given folder is either a skill itself or a parent whose direct children are skills; nothing
// deeper is searched. A missing folder is skipped, one that can't be examined also clears
// `*complete`, and one that can't be listed fails the whole discovery.
Result<std::vector<DiscoveredSkillDir>> DiscoverPluginSkillDirectories(
    const std::vector<std::string>& folders, bool* complete) {
  *complete = true;
  std::vector<DiscoveredSkillDir> out;
  std::set<std::string> taken;
  // Duplicates are told apart by path, so a folder given twice, or given both directly and through
  // its parent, is taken once.
  auto take = [&](std::string slug, fs::path dir) {
    if (taken.insert(dir.string()).second) out.push_back({std::move(slug), std::move(dir)});
  };
  for (const std::string& given : folders) {
    const std::string cleaned = LexicalCleanPath(Trim(given));
    // A "." entry would otherwise search the working directory of the process.
    if (Trim(given).empty() || cleaned == ".") continue;
    // The slash is decided on the trimmed input and put in front of the cleaned path again; a path
    // without one stays relative to the working directory.
    const fs::path dir = Trim(given).starts_with("/") ? fs::path("/" + cleaned) : fs::path(cleaned);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) *complete = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (IsRegularSkillMd(dir, complete)) {
      take(dir.filename().string(), dir);
      continue;
    }
    // The error code ends the loop instead of throwing and is checked after it, so a listing that
    // broke off halfway is never used as if it were whole.
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    if (ec) return Fail(Error::Wrap("list " + dir.string(), Error::New(ec.message())));
    // Directory iteration has no defined order; sorting makes the skills sync in the same order on
    // each run.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      struct stat est {};
      // lstat leaves out children that are symbolic links to folders, while the given folder
      // itself, examined with stat, may be a link.
      if (::lstat(entry.c_str(), &est) != 0 || !S_ISDIR(est.st_mode)) continue;
      if (IsRegularSkillMd(entry, complete)) take(entry.filename().string(), entry);
    }
  }
  return out;
}

// `root` and `total` pass unchanged through the recursion: paths stay relative to the skill
// folder, and the size limit applies to the whole package, not to each subfolder.
Status ReadDirInto(const fs::path& root, const fs::path& dir, FileMap& files, int64_t& total) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return Fail(Error::Wrap("list " + dir.string(), Error::New(ec.message())));
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    const std::string name = p.filename().string();
    struct stat st {};
    // lstat reports a link as neither folder nor regular file, so links are dropped below and a
    // link back to a parent can't make the recursion endless.
    if (::lstat(p.c_str(), &st) != 0) return Fail(Error::Errno("lstat " + p.string()));
    if (S_ISDIR(st.st_mode)) {
      // Only folders of these names are skipped. A regular file named ".git" goes on to the path
      // check like other files.
      if (name == ".git" || name == "node_modules" || name == "__MACOSX") continue;
      ZX_RETURN_IF_ERROR(ReadDirInto(root, p, files, total));
      continue;
    }
    if (!S_ISREG(st.st_mode) || name == ".DS_Store") continue;
    std::string rel = p.lexically_relative(root).generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    ZX_ASSIGN_OR_RETURN(std::string normal, NormalizeSkillPath(rel));
    // The size is counted before the file is read, so a file that takes the total over the limit
    // is refused without being loaded.
    total += static_cast<int64_t>(st.st_size);
    if (total > kMaxSkillPackageBytes) return Fail(ErrSkillPackageTooLarge());
    ZX_ASSIGN_OR_RETURN(std::string bytes, ReadFile(p));
    files[normal] = std::move(bytes);
  }
  return Ok();
}

}  // namespace

// Turns a name into an id part, byte by byte: "@Acme/Video-Tools" becomes "-acme-video-tools" and
// then loses its leading dash. Two Chinese characters are six UTF-8 bytes, hence six dashes, and
// with nothing else left the result is "skill". Empty input gives "skill" too.
std::string SanitizePluginSkillSlug(std::string_view text) {
  std::string out;
  for (char c : ToLowerAscii(Trim(text))) {
    const bool keep = c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    out.push_back(keep ? c : '-');
  }
  // Every byte of a non-ASCII letter became "-": runs stay as they are.
  size_t b = out.find_first_not_of("-_");
  if (b == std::string::npos) return "skill";
  size_t e = out.find_last_not_of("-_");
  return out.substr(b, e - b + 1);
}

// The running total starts at zero here, so each skill folder has the full size limit to itself.
Result<FileMap> ReadSkillDirectoryFiles(const fs::path& dir) {
  FileMap files;
  int64_t total = 0;
  ZX_RETURN_IF_ERROR(ReadDirInto(dir, dir, files, total));
  return files;
}

namespace {

// Brings one folder's skill up to date: reads and finalises the package, then creates the skill or
// updates the stored one, and records the installed version for the user if there is one.
Status SyncDirectorySkill(Service& service, const std::string& user, const std::string& skill_id,
                          const DiscoveredSkillDir& found, const PluginSkillSource& source) {
  const repository::Repository& repo = service.repo();
  ZX_ASSIGN_OR_RETURN(FileMap files, ReadSkillDirectoryFiles(found.dir));
  auto md = files.find("SKILL.md");
  SkillPackageMetadata metadata =
      md != files.end() ? ParseSkillPackageMetadata(md->second) : SkillPackageMetadata{};
  // The gaps are filled before the archive is finalised. With a plug-in version 2.3.0 and 9.9.9 in
  // SKILL.md the label is 2.3.0; without a plug-in version it is 9.9.9, and without either it is
  // "1.0.0".
  if (metadata.name.empty()) metadata.name = found.slug;
  if (metadata.description.empty()) metadata.description = source.default_description;
  if (!Trim(source.version).empty()) metadata.version = source.version;
  ZX_ASSIGN_OR_RETURN(SkillArchive archive, FinalizeSkillArchive(std::move(files), metadata));
  const std::string label = archive.metadata.version.empty() ? "1.0.0" : archive.metadata.version;
  // Copied because the archive is moved away further down, when a changed package becomes a new
  // version.
  const std::string instruction = archive.files.at("SKILL.md");

  auto existing = repository::Skill(repo, skill_id);
  // Only a definite "not found" leads to creation; another lookup error is returned below, so a
  // failing store is not mistaken for a missing skill.
  if (!existing && existing.error().Is(repository::kErrNotFound)) {
    const std::string version_id = NewID();
    // The package is stored before its rows, under the version id that the skill row and the user
    // state then refer to.
    ZX_ASSIGN_OR_RETURN(PersistedPackage pkg,
                        service.PersistSkillArchive(skill_id, version_id, "", archive));
    pkg.version.version_label = label;
    const TimePoint now = repo.Now();
    model::Skill skill;
    skill.id = skill_id;
    skill.owner_id = user.empty() ? source.fallback_owner : user;
    skill.author_name = source.author;
    skill.name = archive.metadata.name;
    skill.description = archive.metadata.description;
    skill.instruction = instruction;
    skill.current_version_id = version_id;
    skill.version_label = label;
    skill.content_hash = archive.content_hash;
    skill.file_count = pkg.version.file_count;
    skill.total_bytes = archive.total_bytes;
    skill.source_type = std::string(model::kSkillSourcePlugin);
    skill.source_url = source.source_url;
    skill.source_ref = label;
    skill.source_subdir = found.slug;
    skill.sync_status = std::string(model::kSkillSynced);
    skill.last_checked_at = now;
    skill.last_synced_at = now;
    skill.status = model::kSkillStatusActive;
    skill.source = model::kSkillSourceSystem;
    skill.tag = std::string(model::kSkillTagOthers);
    skill.showcase_media_json = "[]";
    model::UserSkillState state;
    if (!user.empty()) {
      state.id = NewID();
      state.user_id = user;
      state.skill_id = skill_id;
      state.added = true;
      state.installed_version_id = version_id;
    }
    Status written = repository::CreateSkillWithPackage(repo, skill, pkg.version, pkg.files,
                                                        user.empty() ? nullptr : &state);
    // The package is already on disk when the rows fail, so it is removed again. A failed removal
    // is ignored, and the caller gets the error that caused it.
    if (!written) {
      std::error_code ec;
      fs::remove(service.PackagePath(pkg.package_key), ec);
      return Fail(written.error());
    }
    return Ok();
  }
  if (!existing) return Fail(existing.error());

  // These fields are set before the branch, so both paths work on a row that already carries them.
  model::Skill& skill = *existing;
  skill.name = archive.metadata.name;
  skill.description = archive.metadata.description;
  skill.instruction = instruction;
  skill.author_name = source.author;
  // Equal content adds no version: a plug-in release that leaves this folder's hash unchanged only
  // moves the label. A row without a current version gets one even if the hash matches.
  if (skill.content_hash != archive.content_hash || skill.current_version_id.empty()) {
    SkillVersionInput input{.archive = std::move(archive), .source_subdir = found.slug};
    ZX_RETURN_IF_ERROR(service.AddSkillArchiveVersion(skill, model::kSkillSourcePlugin,
                                                      source.source_url, label, false, input));
  } else {
    skill.version_label = label;
    skill.source_ref = label;
    ZX_RETURN_IF_ERROR(repository::SaveSkill(repo, skill));
  }
  if (user.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(auto state, repository::UserSkillState(repo, user, skill_id));
  model::UserSkillState row;
  // An existing row is passed on with its own `added` value; only a new row starts as added.
  if (state) {
    row = std::move(*state);
  } else {
    row.id = NewID();
    row.user_id = user;
    row.skill_id = skill_id;
    row.added = true;
  }
  row.installed_version_id = skill.current_version_id;
  return repository::SetUserSkillAdded(repo, row);
}

}  // namespace

// Makes the stored skills of one plug-in match its folders: syncs what is found, then deletes the
// rest. An empty folder list is a complete discovery of nothing, so it deletes them all.
Status Service::SyncPluginSkills(std::string_view plugin_id, std::string_view name,
                                 std::string_view version,
                                 const std::vector<std::string>& skill_dirs) {
  const std::string id = Trim(plugin_id);
  // Without a store, a data directory or a plug-in id there is nothing to sync, which counts as
  // success.
  if (!repo_.valid() || data_dir_.empty() || id.empty()) return Ok();
  PluginSkillSource source;
  source.source_url = "plugin://" + id;
  source.id_prefix = "plugin-" + SanitizePluginSkillSlug(id) + "-";
  source.fallback_owner = "plugin:" + id;
  source.author = Trim(name).empty() ? id : Trim(name);
  source.version = std::string(version);
  source.default_description = source.author + " 插件技能";

  bool complete = true;
  ZX_ASSIGN_OR_RETURN(std::vector<DiscoveredSkillDir> found,
                      DiscoverPluginSkillDirectories(skill_dirs, &complete));
  std::string user;
  // A failed lookup isn't an error: `user` stays empty, new skills take the fallback owner and no
  // user state is touched.
  if (auto workspace = repository::DefaultWorkspace(repo_)) user = Trim(workspace->id);
  std::set<std::string> kept;
  for (const DiscoveredSkillDir& dir : found) {
    const std::string skill_id = source.id_prefix + SanitizePluginSkillSlug(dir.slug);
    kept.insert(skill_id);
    // The first failure returns before the deletion below. Skills synced earlier in the loop keep
    // their update, and no stored skill is lost.
    ZX_RETURN_IF_ERROR(SyncDirectorySkill(*this, user, skill_id, dir, source));
  }
  if (!complete) return Ok();
  // Stored skills are chosen by source URL, not by id prefix: "plugin-a-", the prefix of plug-in
  // "a", also begins the ids of a plug-in "a-b".
  ZX_ASSIGN_OR_RETURN(
      std::vector<model::Skill> stored,
      repository::SkillsBySource(repo_, model::kSkillSourcePlugin, source.source_url));
  for (const model::Skill& skill : stored) {
    if (kept.contains(skill.id)) continue;
    // The row goes first, so a failed deletion leaves the package folder in place for the skill
    // that still exists. An error in removing the folder is ignored.
    ZX_RETURN_IF_ERROR(repository::DeleteSkill(repo_, skill.id));
    std::error_code ec;
    fs::remove_all(data_dir_ / "skill-packages" / skill.id, ec);
  }
  return Ok();
}

// Passing no folders makes the sync treat all of the plug-in's stored skills as gone.
Status Service::RemovePluginSkills(std::string_view plugin_id) {
  return SyncPluginSkills(plugin_id, "", "", {});
}

// Entry point for the plug-in runtime's hook. It returns nothing, so a failed sync ends as a
// logged warning. A disabled plug-in, or one without skill folders, is handled as a removal.
void Service::ApplyPluginSkills(std::string_view plugin_id, std::string_view name,
                                std::string_view version, bool enabled,
                                const std::vector<std::string>& skill_dirs) {
  Status synced = enabled && !skill_dirs.empty()
                      ? SyncPluginSkills(plugin_id, name, version, skill_dirs)
                      : SyncPluginSkills(plugin_id, "", "", {});
  if (!synced) {
    ProcessLogger("skills").Warn("同步插件 " + std::string(plugin_id) + " 的技能失败：" +
                                 synced.error().Text());
  }
}

}  // namespace zolvex::skills
