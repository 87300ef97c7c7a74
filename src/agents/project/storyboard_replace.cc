// The replacement of a chapter's whole storyboard: the editor's save of all
// its shots at once, and the application of a finished storyboard task,
// which runs once per task under the operations journal.
#include <algorithm>

#include "agents/project/chapter_apply.h"
#include "agents/project/ops_journal.h"
#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "store/repository/projects/project_assets.h"
#include "store/repository/projects/storyboard.h"
#include "store/repository/projects/units.h"
#include "store/repository/projects/workspace.h"

namespace zolvex::project {

namespace {

// An inclusive limit: 200 shots pass and 201 are refused.
constexpr size_t kMaxStoryboardShots = 200;
// Counts distinct versions within one shot, after blanks and repeats are dropped.
constexpr size_t kMaxShotAssetVersions = 6;

}  // namespace

// Checks the input and builds all shots, revisions and references in memory first, so an early
// return leaves nothing half replaced. The write then runs in a plain transaction, or through the
// journal when a source task is named.
Result<std::vector<model::Shot>> Service::ReplaceProjectUnitShots(
    std::string_view user_id, std::string_view project_id, std::string_view unit_id,
    std::span<const ReplaceProjectUnitShotInput> shots,
    const std::optional<std::vector<std::string>>& expected_shot_ids, int64_t expected_revision,
    std::string_view source_task_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  const std::string unit(TrimSpace(unit_id));
  ZX_RETURN_IF_ERROR(repository::ProjectUnit(repo_, project_id, unit));
  if (shots.empty() || shots.size() > kMaxStoryboardShots) {
    return Fail(NewAppError(400, "章节分镜数量必须在 1 到 200 之间"));
  }
  ZX_ASSIGN_OR_RETURN(std::vector<model::Shot> current,
                      repository::ProjectUnitShots(repo_, project_id, unit));
  repository::UnitShotsReplacement r;
  // A list from the caller catches an editor that shows outdated shots. An empty list is still an
  // expectation, namely that the chapter has no shots. Without a list, the ids just read stand in,
  // which covers only changes made between that read and the write.
  if (expected_shot_ids) {
    r.expected_shot_ids = *expected_shot_ids;
  } else {
    r.expected_shot_ids.emplace();
    for (const model::Shot& s : current) r.expected_shot_ids->push_back(s.id);
  }
  r.expected_current_revisions.emplace();
  for (const model::Shot& s : current)
    (*r.expected_current_revisions)[s.id] = s.current_revision_id;
  // Only the lower bound is checked here. The comparison with the stored revision belongs to the
  // write, so a repeated apply with an old number can still be answered from the journal.
  if (expected_revision < 1) return Fail(NewAppError(400, "请刷新后再保存分镜"));
  r.expected_project_revision = expected_revision;

  const TimePoint now = repo_.Now();
  for (size_t j = 0; j < shots.size(); ++j) {
    const ReplaceProjectUnitShotInput& input = shots[j];
    const std::string title(TrimSpace(input.title));
    const std::string description(TrimSpace(input.description));
    if (title.empty() || description.empty() || input.duration_ms < 0) {
      return Fail(NewAppError(400, "分镜标题、描述或时长无效"));
    }
    // Made before the revision, which needs the shot's id; the shot in turn points back at the
    // revision.
    const std::string shot_id = NewID();
    ZX_ASSIGN_OR_RETURN(
        model::ShotRevision revision,
        NewShotRevision(user_id, shot_id, description, input.duration_ms, input.revision, now));
    revision.version = 1;
    model::Shot shot;
    shot.id = shot_id;
    shot.project_id = std::string(project_id);
    shot.unit_id = unit;
    shot.current_revision_id = revision.id;
    shot.title = title;
    // Taken from the built revision and not from the input, so a plot given in input.revision wins
    // over the shot's description. The duration below works the same way.
    shot.description = revision.plot_description;
    shot.position = static_cast<int>(j);
    shot.duration_ms = revision.duration_ms;
    shot.status = "draft";
    shot.created_at = shot.updated_at = now;
    // Starts empty for each shot, so two shots may refer to the same version.
    std::vector<std::string> taken;
    for (const std::string& raw : input.asset_version_ids.value_or(std::vector<std::string>{})) {
      const std::string version(TrimSpace(raw));
      if (version.empty() || std::find(taken.begin(), taken.end(), version) != taken.end()) {
        continue;
      }
      // Tested after the repeat check: six versions plus a repeat pass, a seventh distinct one
      // fails.
      if (taken.size() == kMaxShotAssetVersions) {
        return Fail(NewAppError(400, "单个分镜最多引用 6 个资产版本"));
      }
      ZX_RETURN_IF_ERROR(repository::AssetVersionForProject(repo_, project_id, version));
      taken.push_back(version);
      model::ShotAssetReference ref;
      ref.id = NewID();
      ref.shot_id = shot_id;
      ref.asset_version_id = version;
      ref.role = "reference";
      ref.status = "linked";
      ref.created_at = now;
      r.references.push_back(std::move(ref));
    }
    r.shots.push_back(std::move(shot));
    r.revisions.push_back(std::move(revision));
  }

  // The payload is built from the caller's shots, not from the ids generated above. Those differ
  // on each call and would make a retry look like another request.
  ZX_ASSIGN_OR_RETURN(ChapterApplySource source,
                      ResolveChapterApplySource(user_id, project_id, unit, source_task_id,
                                                "storyboard", StoryboardApplyPayload(unit, shots)));
  if (source.empty()) {
    auto written = repo_.Transaction([&](const repository::Repository& tx) -> Status {
      return repository::ReplaceProjectUnitShotsTx(tx, user_id, project_id, unit, r);
    });
    if (!written) return Fail(MapChapterApplyWriteError(written.error()));
    return std::move(r.shots);
  }
  OpsChapterApplyJournal ops_journal(repo_);
  // A journal set on the service wins over the local default, which lives on the stack until the
  // run is over.
  ChapterApplyJournal* journal = journal_ != nullptr ? journal_ : &ops_journal;
  const std::string receipt = StoryboardApplyReceipt(source.task_id, project_id, unit, r.shots);
  auto outcome = journal->Run(
      {std::string(user_id), source.op_id, source.op, source.payload_json},
      [&](const repository::Repository& tx) -> Result<std::string> {
        ZX_RETURN_IF_ERROR(repository::ReplaceProjectUnitShotsTx(tx, user_id, project_id, unit, r));
        return receipt;
      });
  if (!outcome) return Fail(MapChapterApplyWriteError(outcome.error()));
  // On a replay r.shots holds fresh ids that were not stored, so the answer has to come from the
  // recorded receipt.
  if (outcome->replayed) return StoryboardReceiptShots(outcome->result_json);
  return std::move(r.shots);
}

}  // namespace zolvex::project
