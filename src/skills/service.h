// The skills library service of one workspace: every skill version is a
// package ZIP under "skill-packages" in the data folder plus its version
// and file rows; creating a skill or adding a version writes the package
// first (durably) and then the rows in one transaction, and removes the
// package again when the rows could not be written.
//
// Threading contract: a Service may be used from any thread. Version
// additions of one skill are serialised by a per-skill lock shared with
// every copy made by WithRepo; other methods take no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "model/catalogue_records.h"
#include "repository/core/repository.h"
#include "skills/catalogue.h"
#include "skills/github.h"
#include "skills/package.h"

namespace zolvex::skills {

// Starts a loop on the application's background worker; false when the
// worker is not running (the loop is then not run).
using RunWorkerLoopFunc = std::function<bool(std::function<void(const Context&)>)>;

// The five catalogue categories; anything else is stored as "others".
bool IsSkillTag(std::string_view tag);

struct SkillInstallRequest {
  std::string name{};
  std::string description{};
  std::string tag{};
  bool is_private = false;
};

// An uploaded file: its client name, its declared size and a reader that
// gives at most max_bytes + 1 of its bytes.
struct SkillUpload {
  std::string file_name;
  int64_t size = 0;
  std::function<Result<std::string>(int64_t max_bytes)> read;
};

// What a version is made of besides its package.
struct SkillVersionInput {
  SkillArchive archive{};
  std::string name{};
  std::string description{};
  std::string tag{};
  bool is_private = false;
  std::string source_subdir{};
  std::string source_commit{};
  bool auto_update = false;
};

struct PersistedPackage {
  std::string package_key;
  model::SkillVersion version;  // without its label
  std::vector<model::SkillFile> files;
};

class Service {
 public:
  static Service New(repository::Repository repo, std::filesystem::path data_dir,
                     RunWorkerLoopFunc run_worker_loop = {});
  // A copy over another repository (a transaction's) sharing the data
  // folder, the worker function and the per-skill locks.
  Service WithRepo(repository::Repository repo) const;

  const repository::Repository& repo() const { return repo_; }
  std::filesystem::path PackagePath(std::string_view package_key) const;

  Result<model::Skill> InstallSkillUpload(std::string_view user_id, std::string_view source_type,
                                          const SkillUpload* file,
                                          const SkillInstallRequest& request);
  // The GitHub client of every copy (the default network and GitHub's own
  // hosts unless set).
  void SetGitHubSource(std::shared_ptr<const GitHubSource> source);
  Result<model::Skill> InstallGitHubSkill(std::string_view user_id, std::string_view url,
                                          std::string_view ref, std::string_view subdir,
                                          std::string_view tag, bool is_private, bool auto_update);
  Result<SkillItem> SyncGitHubSkill(std::string_view user_id, std::string_view skill_id);
  // Checks the skill's repository again; a new commit adds a version. The
  // outcome is recorded on the row.
  Status SyncGitHubSkillWithContext(const Context& ctx, model::Skill& skill);
  // Hands the periodic re-sync of auto-updating GitHub skills (every 6
  // hours, the first 6 hours after the start) to the worker; nothing in the
  // workspace starts it yet.
  void StartSyncWorker(const Context& ctx);
  Result<model::Skill> CreateSingleMarkdownSkill(std::string_view user_id,
                                                 const SkillInstallRequest& request,
                                                 std::string_view instruction,
                                                 std::string_view markdown_url);

  Result<model::Skill> CreateSkillFromArchive(std::string_view user_id,
                                              std::string_view source_type,
                                              std::string_view source_url,
                                              std::string_view source_ref,
                                              const SkillVersionInput& input);
  // Moves skill to the new version and saves it.
  Status AddSkillArchiveVersion(model::Skill& skill, std::string_view source_type,
                                std::string_view source_url, std::string_view source_ref,
                                bool auto_update, const SkillVersionInput& input);
  Result<PersistedPackage> PersistSkillArchive(std::string_view skill_id,
                                               std::string_view version_id,
                                               std::string_view source_commit,
                                               const SkillArchive& archive) const;

  // The catalogue.
  Result<SkillList> Skills(std::string_view user_id, SkillListRequest request) const;
  Result<std::vector<SkillItem>> AddedSkills(std::string_view user_id) const;
  Result<SkillItem> SkillDetail(std::string_view user_id, std::string_view skill_id) const;
  Result<SkillItem> SetSkillAdded(std::string_view user_id, std::string_view skill_id, bool added);
  Result<SkillItem> SetSkillLiked(std::string_view user_id, std::string_view skill_id, bool liked);
  Status DeleteSkill(std::string_view user_id, std::string_view skill_id);
  // A Markdown skill owned and added by the caller.
  Result<SkillItem> CreateSkill(std::string_view user_id, SkillMutationRequest request);
  // A Markdown-like skill (markdown, builtin or no source type) takes its
  // new instruction as a new version that keeps its other files; any other
  // skill changes only its catalogue fields.
  Result<SkillItem> UpdateSkill(std::string_view user_id, std::string_view skill_id,
                                SkillMutationRequest request);
  // Refuses an empty id, a missing skill and another owner's private skill
  // the caller has not taken.
  Result<model::Skill> VisibleSkill(std::string_view user_id, std::string_view skill_id) const;
  Result<model::Skill> OwnedSkill(std::string_view user_id, std::string_view skill_id) const;
  Result<std::vector<SkillItem>> SkillItems(std::string_view user_id,
                                            const std::vector<model::Skill>& rows,
                                            bool with_instruction) const;

  // The files of a skill's current version.
  struct FileContent {
    model::SkillFile file;
    std::string content;  // empty for a binary file
    bool binary = false;
  };
  struct RawFile {
    std::string bytes;
    std::string mime_type;
    std::string file_name;
  };
  struct SearchHit {
    std::string path;
    int line = 0;
    std::string snippet;
  };
  struct BundleFile {
    std::string path;
    std::string mime_type;
    std::string content_base64;
  };
  struct Bundle {
    std::string skill_id, name, description, version_id, version, content_hash;
    std::vector<BundleFile> files;
    std::string market_release_json;
  };
  Result<std::vector<model::SkillFile>> SkillPackageFiles(std::string_view user_id,
                                                          std::string_view skill_id) const;
  Result<FileContent> SkillPackageFile(std::string_view user_id, std::string_view skill_id,
                                       std::string_view path) const;
  Result<RawFile> SkillPackageRawFile(std::string_view user_id, std::string_view skill_id,
                                      std::string_view path) const;
  Result<Bundle> SkillPackageBundle(std::string_view user_id, std::string_view skill_id) const;
  Result<std::vector<SearchHit>> SearchSkillPackage(std::string_view user_id,
                                                    std::string_view skill_id,
                                                    std::string_view query) const;
  // One entry of a version's package, read whole.
  Result<std::string> ReadSkillArchiveEntry(const model::SkillVersion& version,
                                            std::string_view path) const;

  // Opening steps, in this order.
  Status EnsureBuiltinSkills();
  Status RetireExternalSkills();
  Status EnsureSkillPackages();
  Status EnsureSkillDisplayNames();

  struct Shared;

 private:
  Service(repository::Repository repo, std::filesystem::path data_dir,
          std::shared_ptr<Shared> shared)
      : repo_(repo), data_dir_(std::move(data_dir)), shared_(std::move(shared)) {}
  std::string VersionLabel(const SkillArchive& archive, std::string_view commit, bool first) const;
  Status EnsureDefaultAddedBuiltinSkills();

  repository::Repository repo_;
  std::filesystem::path data_dir_;
  std::shared_ptr<Shared> shared_;
};

std::string ShortCommit(std::string_view commit);

}  // namespace zolvex::skills
