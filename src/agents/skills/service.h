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

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/skills/agent.h"
#include "agents/skills/catalogue.h"
#include "agents/skills/github.h"
#include "agents/skills/market.h"
#include "agents/skills/package.h"
#include "agents/skills/publishing.h"
#include "agents/skills/script_run.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::skillhub {
class Client;
}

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
// Longer than any upload or version write can run (the server drops a body
// that stalls for a minute; the largest package takes far less at disk
// speed), so a sweep never takes a file being written.
inline constexpr auto kLeftoverPackageAge = std::chrono::hours(1);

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
  // For a market install: whether the release was checked against a
  // configured signing key. Kept on the new version and the skill.
  std::optional<bool> market_signed{};
};

struct PersistedPackage {
  std::string package_key;
  model::SkillVersion version;  // without its label
  std::vector<model::SkillFile> files;
};

struct ScriptRuntimeState;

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

  // Skills for agents (the assistant and outside agents), by pinned
  // version. The user's enabled, added skills with well-formed pins.
  Result<std::vector<AgentCatalogItem>> AgentCatalog(std::string_view user_id) const;
  // The pinned version's instruction (a page when options ask for one) and
  // its files.
  Result<AgentResource> AgentVersion(std::string_view user_id, const Pin& pin,
                                     const std::optional<SkillReadOptions>& options = {}) const;
  // One text file of the pinned version, page by page.
  Result<skills::AgentFile> AgentFile(std::string_view user_id, std::string_view path,
                                      const Pin& pin,
                                      const std::optional<SkillReadOptions>& options = {}) const;
  // The pins of one assistant turn, each read and checked in full and
  // completed with its skill name and version label; one skill twice is
  // refused.
  Result<std::vector<Pin>> ValidateAgentSkills(std::string_view user_id,
                                               const std::vector<Pin>& pins) const;
  // The requirement words of the pinned version's market release.
  Result<std::vector<std::string>> AgentRequirements(std::string_view user_id,
                                                     const Pin& pin) const;
  // The pinned version after every check: enabled, added by the user, of
  // the pinned content, in its own package.
  Result<PinnedPackage> AgentPackage(std::string_view user_id, const Pin& pin) const;
  struct TextPage {
    std::string content;
    std::optional<SkillTextPagination> pagination;
  };
  // One file of a version read whole, hashed and checked as UTF-8 before
  // any of it is returned; pages are cached.
  Result<TextPage> ReadSkillArchiveTextPage(const model::SkillVersion& version,
                                            const SkillReadOptions& options,
                                            const model::SkillFile& file) const;

  // Skill scripts. Checks a request and finds its interpreter; starts
  // nothing.
  Result<ValidatedScriptRun> ValidateScriptRun(std::string_view user_id, std::string_view node_path,
                                               const ScriptRunRequest& request) const;
  // Runs the script of a pinned version. An error means nothing ran; the
  // script's own fate (failure, time-out, cancellation, no start) is in the
  // result.
  Result<ScriptRunResult> ExecuteSkillScript(const Context& ctx, std::string_view user_id,
                                             std::string_view node_path,
                                             const ScriptRunRequest& request) const;
  // Cancels the running scripts matching every non-empty filter (a run
  // without a session matches any session); how many were cancelled.
  int CancelScriptRuns(std::string_view zadavu_id, std::string_view session_id,
                       std::string_view turn_id) const;
  // A copy with a registry of its own and that program lookup (the search
  // path when empty).
  Service WithScriptLookPath(ScriptLookPath look_path) const;
  // A copy with a registry of its own whose scripts never run under
  // bubblewrap (false) or do when it works here (true); the benchmark and
  // the tests measure both forms.
  Service WithScriptSandbox(bool allowed) const;

  // Plug-in skills. The hook the plug-in runtime calls after each publish:
  // synchronises an enabled plug-in with folders, removes the skills of any
  // other; a failure is only logged.
  void ApplyPluginSkills(std::string_view plugin_id, std::string_view name,
                         std::string_view version, bool enabled,
                         const std::vector<std::string>& skill_dirs);
  Status SyncPluginSkills(std::string_view plugin_id, std::string_view name,
                          std::string_view version, const std::vector<std::string>& skill_dirs);
  Status RemovePluginSkills(std::string_view plugin_id);

  // The skills market (market.cc). Install, rollback and fork of one user
  // run one at a time under the user's market lock; the reads take none.
  // The settings every copy reaches the market with.
  void SetMarketSettings(MarketSettings settings);
  // A client for the configured market address (ZOLVEX_SKILLHUB_URL, else
  // the product's market), built anew for every operation.
  Result<skillhub::Client> MarketClient() const;
  // Search and catalogue pages with the built-in releases first on page 1.
  Result<skillhub::SearchResult> MarketSearch(const Context& ctx, std::string_view query,
                                              int64_t page, int64_t page_size) const;
  Result<skillhub::Catalog> MarketCatalog(const Context& ctx, std::string_view query, int64_t page,
                                          int64_t page_size) const;
  // A release after its identity and signature checks, with this
  // workspace's compatibility verdict.
  Result<skillhub::Release> MarketRelease(const Context& ctx, std::string_view skill_id,
                                          std::string_view release_id) const;
  Result<skillhub::FileChunk> MarketFile(const Context& ctx, std::string_view skill_id,
                                         std::string_view release_id, std::string_view path,
                                         int64_t offset, int64_t limit) const;
  // Installs a release as the user's versioned skill after every check of
  // the release and its archive; a refused install changes nothing.
  Result<SkillItem> InstallMarket(const Context& ctx, std::string_view user_id,
                                  std::string_view skill_id, std::string_view release_id);
  Result<std::vector<model::SkillVersion>> MarketVersions(std::string_view user_id,
                                                          std::string_view skill_id) const;
  Result<SkillItem> RollbackMarket(std::string_view user_id, std::string_view skill_id,
                                   std::string_view version_id);
  Result<SkillItem> ForkMarket(std::string_view user_id, std::string_view skill_id);
  // Holds the user's market lock until the returned lock is released.
  std::unique_lock<std::mutex> LockMarket(std::string_view user_id) const;
  // Fills the release's compatibility for this workspace.
  void PopulateReleaseCompatibility(skillhub::Release& release) const;
  std::string MarketClientVersion() const;

  // Market sign-in by device code (market_signin.cc). Start and poll,
  // disconnect: each under the user's market lock.
  Result<MarketAuthStatus> MarketAuthorization(const Context& ctx, std::string_view user_id,
                                               bool start);
  Status MarketDisconnect(const Context& ctx, std::string_view user_id);
  // The stored access token for this client's market, or the market's 401
  // "publishing_authorization_required". Callers hold the market lock.
  Result<std::string> MarketToken(std::string_view user_id, const skillhub::Client& client) const;
  // "skill-market/<sha256 of the user id>" in the data folder.
  std::filesystem::path MarketUserDir(std::string_view user_id) const;

  // Publication plans and their market submissions (publishing.cc).
  Result<PublishPlan> PublishPrepare(std::string_view user_id, std::string_view skill_id,
                                     const PublishRequest& request);
  Result<PublishPlan> PublishPrepareInZadavu(std::string_view user_id, std::string_view skill_id,
                                             std::string_view zadavu_id,
                                             const PublishRequest& request);
  Result<PublishPlan> PublishReprepare(std::string_view user_id, std::string_view plan_id,
                                       const PublishRequest& request);
  Result<std::vector<PublishPlan>> PublishPlans(std::string_view user_id) const;
  Result<PublishPlan> ReadPublishPlan(std::string_view user_id, std::string_view plan_id) const;
  Result<PublishPlan> PublishUpload(const Context& ctx, std::string_view user_id,
                                    std::string_view plan_id, std::string_view archive_sha256);
  Result<PublishPlan> RefreshPublication(const Context& ctx, std::string_view user_id,
                                         std::string_view plan_id);
  Result<PublishPlan> PublishSubmit(const Context& ctx, std::string_view user_id,
                                    std::string_view plan_id, int64_t revision,
                                    std::string_view preview_digest);
  Result<PublishPlan> PublicationStatus(const Context& ctx, std::string_view user_id,
                                        std::string_view plan_id);
  // The market's list of the user's submissions as JSON text, unchanged.
  Result<std::string> MarketSubmissions(const Context& ctx, std::string_view user_id);

  // The public skills directory (public_directory.cc); never fails.
  PublicMarketSearchResult MarketPublicSearch(const Context& ctx, std::string_view query) const;
  std::map<std::string, std::string> MarketPublicAbout(const Context& ctx,
                                                       const std::vector<std::string>& ids) const;

  // The built-in skills as market releases, derived from what is stored
  // (market_builtin.cc); nothing is cached.
  struct BuiltinReleases {
    std::vector<skillhub::Release> releases;
    std::map<std::string, model::SkillVersion, std::less<>> versions;  // by skill id
  };
  BuiltinReleases BuiltinMarketReleases() const;
  std::vector<skillhub::Release> MatchingBuiltinMarketReleases(std::string_view query) const;
  struct BuiltinRelease {
    skillhub::Release release;
    model::SkillVersion version;
  };
  std::optional<BuiltinRelease> FindBuiltinMarketRelease(std::string_view skill_id,
                                                         std::string_view release_id) const;
  Result<skillhub::FileChunk> ReadBuiltinMarketFile(const skillhub::Release& release,
                                                    const model::SkillVersion& version,
                                                    std::string_view path, int64_t offset,
                                                    int64_t limit) const;

  // Opening steps, in this order.
  Status EnsureBuiltinSkills();
  Status RetireExternalSkills();
  Status EnsureSkillPackages();
  Status EnsureSkillDisplayNames();
  // Removes what uploads and version writes cut by a stopped process left
  // under "skill-packages": package files no version row names (written,
  // then the process died before the rows committed) and the temporaries of
  // their writes, once last modified before `now` minus
  // kLeftoverPackageAge, and then the skill folders left empty. Links and
  // anything else but regular files stay. Run at start, before requests;
  // the paths removed, relative to the data folder.
  Result<std::vector<std::string>> SweepLeftoverPackages(
      std::chrono::system_clock::time_point now) const;

  struct Shared;

 private:
  Service(repository::Repository repo, std::filesystem::path data_dir,
          std::shared_ptr<Shared> shared, std::shared_ptr<ScriptRuntimeState> scripts)
      : repo_(repo),
        data_dir_(std::move(data_dir)),
        shared_(std::move(shared)),
        scripts_(std::move(scripts)) {}
  Result<PublishPlan> PreparePublicationBundle(std::string_view user_id, std::string_view skill_id,
                                               std::string_view zadavu_id, const Bundle& bundle,
                                               const PublishRequest& request);
  Result<PublishPlan> RefreshPublicationLocked(const Context& ctx, std::string_view user_id,
                                               const skillhub::Client& client,
                                               std::string_view token, PublishPlan plan);
  Status SavePlan(std::string_view user_id, const PublishPlan& plan) const;
  const Clock& MarketClock() const;
  std::string VersionLabel(const SkillArchive& archive, std::string_view commit, bool first) const;
  Status EnsureDefaultAddedBuiltinSkills();

  repository::Repository repo_;
  std::filesystem::path data_dir_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ScriptRuntimeState> scripts_;
};

std::string ShortCommit(std::string_view commit);

// The slug of a plug-in id or skill folder name: lower-case ASCII letters,
// digits, "-" and "_", every other character "-", no leading or trailing
// "-" or "_"; "skill" when nothing is left.
std::string SanitizePluginSkillSlug(std::string_view text);
// The files of a skill folder by package path, without .git, node_modules,
// __MACOSX, .DS_Store and anything that is not a regular file.
Result<FileMap> ReadSkillDirectoryFiles(const std::filesystem::path& dir);

}  // namespace zolvex::skills
