// Chapters: the rules of a valid unit (kind, title, status, position, word
// count) and the guarded writes over them.
#include "store/repository/projects/units.h"

#include <set>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "store/repository/catalogue/project_store.h"

namespace zolvex::project {

namespace {

// The refusal in ImportProjectUnits spells out 2500 as plain text, so a change here needs the same
// change in that message.
constexpr size_t kMaxImportedUnits = 2500;

// The match is exact and case-sensitive: "Draft" is refused. UpdateProjectUnit trims the requested
// status before asking.
bool IsUnitStatus(std::string_view s) { return s == "draft" || s == "ready" || s == "completed"; }

// A new, unstored unit at `position` (negative counts as 0); the request's
// own position is the caller's to pass or ignore.
Result<model::ProjectUnit> NewProjectUnit(std::string_view project_id,
                                          const CreateProjectUnitRequest& request, int64_t position,
                                          TimePoint now) {
  // A blank kind counts as "chapter", so a caller may leave it out, and " episode " is accepted as
  // "episode". Anything else is refused before a record is built.
  std::string kind(TrimSpace(request.kind));
  if (kind.empty()) kind = "chapter";
  if (kind != "chapter" && kind != "episode") {
    return Fail(NewAppError(400, "不支持的项目单元类型"));
  }
  std::string title(TrimSpace(request.title));
  if (title.empty()) return Fail(NewAppError(400, "章节标题不能为空"));
  model::ProjectUnit unit;
  unit.id = NewID();
  unit.project_id = std::string(project_id);
  unit.kind = std::move(kind);
  unit.title = std::move(title);
  unit.source_text = request.source_text;
  // The count is derived from the text, so whoever replaces source_text must recompute it, as
  // UpdateProjectUnit does.
  unit.word_count = model::ProjectUnitWordCount(unit.source_text);
  unit.status = "draft";
  unit.position = static_cast<int>(position < 0 ? 0 : position);
  // The time is the caller's, which lets a whole import share one timestamp.
  unit.created_at = unit.updated_at = now;
  return unit;
}

}  // namespace

// The unit is validated in full before the write. What comes back is the record built here, not
// one read again from the store; a failed write goes through MapProjectWriteError first.
Result<model::ProjectUnit> Service::CreateProjectUnit(
    std::string_view user_id, std::string_view project_id,
    const CreateProjectUnitRequest& request) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::ProjectUnit unit,
                      NewProjectUnit(project_id, request, request.position, repo_.Now()));
  auto stored = repository::CreateProjectUnitAndBump(repo_, user_id, project_id, unit);
  if (!stored) return Fail(MapProjectWriteError(stored.error()));
  return unit;
}

// Reading asks only for Owned, while the methods that change chapters go through Active.
Result<model::ProjectUnit> Service::GetProjectUnit(std::string_view user_id,
                                                   std::string_view project_id,
                                                   std::string_view unit_id) const {
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  return repository::ProjectUnit(repo_, project_id, TrimSpace(unit_id));
}

Result<std::vector<model::ProjectUnit>> Service::ImportProjectUnits(
    std::string_view user_id, std::string_view project_id,
    std::span<const CreateProjectUnitRequest> units) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  // The bounds are checked before the existing chapters are read, so an empty or oversized batch
  // costs no query and builds no records.
  if (units.empty() || units.size() > kMaxImportedUnits) {
    return Fail(NewAppError(400, "一次导入的章节数量必须在 1 到 2500 之间"));
  }
  // The number of stored chapters is where the imported positions start: with 12 stored and 3
  // imported, the new ones get 12, 13 and 14. The positions in the requests themselves are not
  // used.
  ZX_ASSIGN_OR_RETURN(std::vector<model::ProjectUnit> existing,
                      repository::ProjectUnits(repo_, project_id));
  const TimePoint now = repo_.Now();
  std::vector<model::ProjectUnit> records;
  records.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    // One invalid entry ends the call here, before anything is written: a blank title in the last
    // of 200 chapters means that none of the 200 is stored.
    ZX_ASSIGN_OR_RETURN(
        model::ProjectUnit unit,
        NewProjectUnit(project_id, units[i], static_cast<int64_t>(existing.size() + i), now));
    records.push_back(std::move(unit));
  }
  auto stored = repository::ImportProjectUnitsActive(repo_, user_id, project_id, records);
  if (!stored) return Fail(MapProjectWriteError(stored.error()));
  return records;
}

Status Service::ReorderProjectUnits(std::string_view user_id, std::string_view project_id,
                                    std::span<const std::string> unit_ids,
                                    std::optional<int64_t> expected_revision) const {
  ZX_ASSIGN_OR_RETURN(model::Project project, Active(user_id, project_id));
  // A stale page's list may lack a chapter made since; it is told that it
  // is stale, not that its list is short.
  ZX_RETURN_IF_ERROR(RequireReadRevision(project, expected_revision));
  ZX_ASSIGN_OR_RETURN(std::vector<model::ProjectUnit> units,
                      repository::ProjectUnits(repo_, project_id));
  // Equal length, known ids and no repeats together prove that the list is a permutation of the
  // stored chapters. With a, b, c stored, the list a, b fails here, a, b, x fails at x, and a, b,
  // b fails at the second b. Dropping one of the three checks would let a chapter be left out of
  // the new order.
  if (unit_ids.size() != units.size()) return Fail(NewAppError(400, "章节排序列表不完整"));
  std::set<std::string, std::less<>> known;
  for (const model::ProjectUnit& u : units) known.insert(u.id);
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> ordered;
  ordered.reserve(unit_ids.size());
  for (const std::string& raw : unit_ids) {
    std::string id(TrimSpace(raw));
    if (!known.contains(id)) return Fail(NewAppError(400, "章节排序包含无效章节"));
    // insert() reports false in `second` when the id is already in the set. Ids are compared after
    // trimming, so "a" and " a " count as the same chapter.
    if (!seen.insert(id).second) return Fail(NewAppError(400, "章节排序包含重复章节"));
    ordered.push_back(std::move(id));
  }
  // The trimmed ids go to the store, not the raw ones, and the caller's optional revision goes
  // with them although it was checked above.
  auto stored =
      repository::ReorderProjectUnitsActive(repo_, user_id, project_id, ordered, expected_revision);
  if (!stored) return Fail(MapProjectWriteError(stored.error()));
  return Ok();
}

Result<model::ProjectUnit> Service::UpdateProjectUnit(
    std::string_view user_id, std::string_view project_id, std::string_view unit_id,
    const UpdateProjectUnitRequest& request) const {
  ZX_ASSIGN_OR_RETURN(model::Project project, Active(user_id, project_id));
  ZX_RETURN_IF_ERROR(RequireReadRevision(project, request.revision));
  // The stored unit is the base and the request is laid over it, so a field the request leaves out
  // is written back with its stored value.
  ZX_ASSIGN_OR_RETURN(model::ProjectUnit unit, repository::ProjectUnit(repo_, project_id, unit_id));
  // An edit of the title or status alone sends no text, and must not wipe
  // the chapter's text, its count, its produced artifacts or its workflow.
  bool text_changed = false;
  // The text is optional rather than blank-means-unchanged: an empty string that was sent clears
  // the chapter and recounts it, while an absent one leaves both alone. The comparison must come
  // before the assignment, or text_changed would be false for every edit.
  if (request.source_text) {
    text_changed = *request.source_text != unit.source_text;
    unit.source_text = *request.source_text;
    unit.word_count = model::ProjectUnitWordCount(unit.source_text);
  }
  // Title and status work the other way round from the text: blank after trimming means "leave as
  // it is", so an update cannot empty a title.
  if (std::string title(TrimSpace(request.title)); !title.empty()) unit.title = std::move(title);
  if (std::string status(TrimSpace(request.status)); !status.empty()) {
    if (!IsUnitStatus(status)) return Fail(NewAppError(400, "不支持的章节状态"));
    unit.status = std::move(status);
  }
  unit.updated_at = repo_.Now();
  // The client's revision guards the text the user edited, which may be
  // older than what this call has just read.
  const int64_t expected = request.revision.value_or(project.revision);
  // A request without a revision falls back to the one Active returned at the top of this call, so
  // the write carries a concrete number either way.
  auto stored = repository::UpdateProjectUnitActive(repo_, user_id, expected, unit, text_changed);
  if (!stored) return Fail(MapProjectWriteError(stored.error()));
  return unit;
}

Status Service::DeleteProjectUnit(std::string_view user_id, std::string_view project_id,
                                  std::string_view unit_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  // The unit itself is not used; the lookup is there so that an id the project does not have ends
  // the call with the lookup's own error before the delete is tried.
  ZX_RETURN_IF_ERROR(repository::ProjectUnit(repo_, project_id, unit_id));
  auto deleted = repository::DeleteProjectUnitActive(repo_, user_id, project_id, unit_id);
  if (!deleted) return Fail(MapProjectWriteError(deleted.error()));
  return Ok();
}

}  // namespace zolvex::project
