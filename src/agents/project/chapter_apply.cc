// Chapter apply: a finished storyboard or character breakdown task written
// into its chapter exactly once. The source task is checked to be a
// finished task of the right kind for the project and chapter; the write
// then runs under the operations journal keyed by the task, so a repeat of
// the same content answers the stored receipt and other content is refused.
#include "agents/project/chapter_apply.h"

#include <algorithm>
#include <boost/json.hpp>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/utf8.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/workspace.h"
#include "store/repository/tasks/task_completion.h"
#include "store/sqldb/record.h"

namespace zolvex::project {

namespace {

// Joined with the trimmed task id this gives the journal key, so task "t1" is kept under
// "chapter-apply:t1". ResolveChapterApplySource writes the key and ChapterApplyReceipts builds and
// strips it again; a changed prefix would stop the listing from finding rows already stored.
constexpr std::string_view kChapterApplyPrefix = "chapter-apply:";

AppError ApplyRefusal(int status, const char* message) { return NewAppError(status, message); }

// The "metadata" object of a task's input; empty when there is none.
json::object GenerationTaskMetadata(std::string_view input_json) {
  // Blank text, text that does not parse and a value that is not an object all end as an empty
  // object. The caller then meets the problem as a missing chapter id, not as a parse error.
  if (TrimSpace(input_json).empty()) return {};
  auto input = ParseJson(input_json);
  if (!input || !input->is_object()) return {};
  const json::value* meta = JsonFind(input->get_object(), "metadata");
  if (meta == nullptr || !meta->is_object()) return {};
  return meta->get_object();
}

// A missing string reads as empty and surrounding blanks are dropped, so callers need only test
// for empty.
std::string MetadataString(const json::object& meta, std::string_view key) {
  return std::string(TrimSpace(JsonString(meta, key).value_or("")));
}

}  // namespace

// Writes the content of an apply as one JSON text in a fixed field order, so equal input gives
// equal text. Title and description are trimmed, so blanks around them do not count as a change;
// the revision texts go in as they are, so there blanks do count.
std::string StoryboardApplyPayload(std::string_view unit_id,
                                   std::span<const ReplaceProjectUnitShotInput> shots) {
  // Used for the action beats alone, since they arrive as JSON with their own key order.
  // {"b":1,"a":2} and {"a":2,"b":1} both come out as {"a":2,"b":1}.
  JsonWriteOptions sorted;
  sorted.sort_keys = true;
  sorted.escape_html = true;
  std::string out;
  JsonWriter w(out, JsonEscape::kHtml);
  w.BeginObject().Text("unitId", unit_id).BeginArray("shots");
  for (const ReplaceProjectUnitShotInput& s : shots) {
    const ShotRevisionInput& r = s.revision;
    w.BeginObject()
        .Text("title", TrimSpace(s.title))
        .Text("description", TrimSpace(s.description))
        .Int("durationMs", s.duration_ms)
        .BeginObject("revision")
        .Text("plotDescription", r.plot_description)
        .Text("action", r.action)
        .Text("dialogue", r.dialogue)
        .Text("shotSize", r.shot_size)
        .Text("cameraAngle", r.camera_angle)
        .Text("cameraMovement", r.camera_movement)
        .Int("durationMs", r.duration_ms)
        .Text("imagePrompt", r.image_prompt)
        .Text("videoPrompt", r.video_prompt)
        .Text("negativePrompt", r.negative_prompt)
        .Text("continuityNotes", r.continuity_notes);
    // An absent list is written as null and an empty one as [], which keeps the two cases apart in
    // the payload. The asset version ids below follow the same rule.
    if (r.action_beats) {
      w.BeginArray("actionBeats");
      for (const std::string& beat : *r.action_beats) {
        auto parsed = ParseJson(beat);
        // Raw puts text into the output unquoted, so it must be valid JSON. A beat that does not
        // parse becomes null, which keeps the document well formed and the later beats at their
        // index.
        w.Raw(parsed ? WriteJson(*parsed, sorted) : "null");
      }
      w.EndArray();
    } else {
      w.Null("actionBeats");
    }
    w.EndObject();
    if (s.asset_version_ids) {
      w.Texts("assetVersionIds", *s.asset_version_ids);
    } else {
      w.Null("assetVersionIds");
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

// Both conflicts answer 409, so the reason is what tells changed shots from a changed project
// revision. These two are tested first, ahead of the general mapping at the end.
Error MapChapterApplyWriteError(const Error& err) {
  if (err.Is(repository::kErrProjectUnitShotsChanged)) {
    AppError e = WrapAppError(409, "本章分镜已发生变化，请刷新后重新确认", err);
    e.reason = "project_unit_shots_changed";
    return e;
  }
  if (err.Is(repository::kErrProjectRevisionChanged)) {
    AppError e = WrapAppError(409, "项目已被其他操作更新，请重新加载后再保存", err);
    e.reason = "project_revision_conflict";
    return e;
  }
  // The journal answers its own refusals as the user's errors already.
  if (FindAppError(err) != nullptr) return err;
  return MapProjectWriteError(err);
}

// Checks run from the task outward: it exists for the user, has finished, belongs to the project,
// belongs to the chapter and is of the right kind. Nothing is written here; the result carries the
// journal key, the operation and the payload for the write that follows.
Result<ChapterApplySource> Service::ResolveChapterApplySource(
    std::string_view user_id, std::string_view project_id, std::string_view chapter_id,
    std::string_view task_id, std::string_view kind, std::string payload_json) const {
  const std::string id(TrimSpace(task_id));
  // No task id is not an error: the empty source, with no op id, tells the caller that no task
  // stands behind the write.
  if (id.empty()) return ChapterApplySource{};
  auto task = repository::TaskForUser(repo_, user_id, id);
  if (!task) {
    // Only a missing record becomes the 404; other storage errors pass on unchanged, so an outage
    // is not told as a missing task.
    if (task.error().Is(repository::kErrNotFound)) {
      return Fail(ApplyRefusal(404, "找不到对应的生成任务"));
    }
    return Fail(task.error());
  }
  if (task->status != "succeeded") return Fail(ApplyRefusal(400, "生成尚未完成，不能写入结果"));
  const json::object meta = GenerationTaskMetadata(task->input_json);
  std::string task_project(TrimSpace(task->project_id));
  // The task's own project id wins and the metadata is only a fallback. With a blank column and
  // domainProjectId "p1" the task counts as p1's; with "p2" in the column it is refused for p1
  // whatever the metadata says.
  if (task_project.empty()) task_project = MetadataString(meta, "domainProjectId");
  if (task_project != project_id) {
    return Fail(ApplyRefusal(403, "不能把其他项目的生成结果写入本章"));
  }
  const std::string task_chapter = MetadataString(meta, "chapterId");
  // This has to come before the comparison below, which is skipped when the caller names no
  // chapter; a task without a chapter would otherwise get through with an empty one.
  if (task_chapter.empty()) {
    return Fail(ApplyRefusal(403, "不能把缺少章节身份的生成结果写入本章"));
  }
  // An empty chapter_id means the caller leaves the choice to the task, whose chapter is then
  // returned in the source.
  if (!chapter_id.empty() && chapter_id != task_chapter) {
    return Fail(ApplyRefusal(403, "不能把其他章节的生成结果写入本章"));
  }
  const bool storyboard = kind == "storyboard";
  if (storyboard) {
    // Either mark is enough for a storyboard, so the refusal needs both to fail: a task with
    // another source but the operation "storyboard" is accepted.
    if (MetadataString(meta, "source") != "short-drama-chapter-storyboard" &&
        TrimSpace(task->operation) != "storyboard") {
      return Fail(ApplyRefusal(403, "不能把其他类型的生成结果写入本章分镜"));
    }
  } else if (MetadataString(meta, "operation") != "chapter_character_breakdown") {
    return Fail(ApplyRefusal(403, "不能把其他类型的生成结果写入本章资产"));
  }
  ChapterApplySource source;
  source.task_id = task->id;
  source.chapter_id = task_chapter;
  source.op_id = std::string(kChapterApplyPrefix) + id;
  source.op = std::string(kind == "characters" ? kCharactersApplyOp : kStoryboardApplyOp);
  source.payload_json = std::move(payload_json);
  return source;
}

// Looks the tasks up in the journal by key and reports those applied to this project. Tasks with
// no finished row are simply left out, so a caller tells them by their absence.
Result<std::vector<ChapterApplyReceiptView>> Service::ChapterApplyReceipts(
    std::string_view user_id, std::string_view project_id,
    std::span<const std::string> task_ids) const {
  constexpr size_t kMaxReceiptTasks = 100;
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  std::vector<std::string> op_ids;
  for (const std::string& raw : task_ids) {
    const std::string id(TrimSpace(raw));
    if (id.empty()) continue;
    std::string op_id = std::string(kChapterApplyPrefix) + id;
    // Ids are trimmed before they are compared, so " t1" and "t1" ask for one row. The linear
    // search stays cheap because the list is capped.
    if (std::find(op_ids.begin(), op_ids.end(), op_id) != op_ids.end()) continue;
    op_ids.push_back(std::move(op_id));
    // The cap counts distinct ids that are not blank. Those beyond the hundredth are ignored
    // without an error.
    if (op_ids.size() == kMaxReceiptTasks) break;
  }
  ZX_ASSIGN_OR_RETURN(std::vector<model::AgentOpRecord> rows,
                      repository::AgentOpRecordsForUser(repo_, user_id, op_ids));
  std::vector<ChapterApplyReceiptView> out;
  for (const model::AgentOpRecord& row : rows) {
    if (row.status != "succeeded") continue;
    std::string kind;
    if (row.op == kStoryboardApplyOp) kind = "storyboard";
    if (row.op == kCharactersApplyOp) kind = "characters";
    if (kind.empty()) continue;
    std::string_view op_id = row.op_id;
    if (op_id.substr(0, kChapterApplyPrefix.size()) != kChapterApplyPrefix) continue;
    const std::string task_id(op_id.substr(kChapterApplyPrefix.size()));
    if (task_id.empty()) continue;
    auto receipt = ParseJsonObject(row.result_json);
    // The receipt must agree with the row that holds it, on task and on kind, and must name a unit
    // and a project. This comes before the project comparison because that comparison relies on
    // the receipt's own projectId.
    const bool sound = receipt && JsonString(*receipt, "taskId") == task_id &&
                       !JsonString(*receipt, "unitId").value_or("").empty() &&
                       JsonString(*receipt, "kind") == kind &&
                       !JsonString(*receipt, "projectId").value_or("").empty();
    if (!sound) return Fail(ApplyRefusal(500, "已保存的写入记录无法读取，请稍后重试"));
    // The journal is asked by user and key, and neither names a project, so rows of the user's
    // other projects are dropped here.
    if (JsonString(*receipt, "projectId") != project_id) continue;
    out.push_back({task_id, row.op, kind, true});
  }
  return out;
}

// The receipt a storyboard apply stores with its journal row.
std::string StoryboardApplyReceipt(std::string_view task_id, std::string_view project_id,
                                   std::string_view unit_id,
                                   const std::vector<model::Shot>& shots) {
  // ChapterApplyReceipts requires these four keys. Renaming one, or changing the kind text, would
  // make the listing answer 500 for the row.
  json::object o;
  o["taskId"] = task_id;
  o["projectId"] = project_id;
  o["unitId"] = unit_id;
  o["kind"] = "storyboard";
  // With no shots the key is left out altogether, and ReceiptRows reads a missing key as an empty
  // list, so the empty case survives the round trip.
  if (!shots.empty()) {
    json::array list;
    for (const model::Shot& s : shots) list.push_back(sqldb::ToJson(s));
    o["shots"] = std::move(list);
  }
  return WriteJson(json::value(std::move(o)));
}

// Same frame as the storyboard receipt, but with the kind "characters" and the rows under
// "candidates"; CandidatesReceiptRows reads that same key.
std::string CandidatesApplyReceipt(std::string_view task_id, std::string_view project_id,
                                   std::string_view unit_id,
                                   const std::vector<model::ProjectAssetCandidate>& candidates) {
  json::object o;
  o["taskId"] = task_id;
  o["projectId"] = project_id;
  o["unitId"] = unit_id;
  o["kind"] = "characters";
  if (!candidates.empty()) {
    json::array list;
    for (const model::ProjectAssetCandidate& c : candidates) list.push_back(sqldb::ToJson(c));
    o["candidates"] = std::move(list);
  }
  return WriteJson(json::value(std::move(o)));
}

namespace {

// Reads the rows back all or nothing: one item that does not convert fails the whole receipt, so a
// repeat never answers with part of what was stored.
template <sqldb::Record T>
Result<std::vector<T>> ReceiptRows(std::string_view receipt, std::string_view key) {
  auto doc = ParseJsonObject(receipt);
  if (!doc) return Fail(ApplyRefusal(500, "已写入回执无法读取"));
  std::vector<T> rows;
  const json::value* list = JsonFind(*doc, key);
  // A missing key means no rows were stored, while a key holding something other than an array
  // means the receipt is damaged.
  if (list == nullptr) return rows;
  if (!list->is_array()) return Fail(ApplyRefusal(500, "已写入回执无法读取"));
  for (const json::value& item : list->get_array()) {
    auto row = sqldb::FromJson<T>(item);
    if (!row) return Fail(ApplyRefusal(500, "已写入回执无法读取"));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

Result<std::vector<model::Shot>> StoryboardReceiptShots(std::string_view receipt) {
  return ReceiptRows<model::Shot>(receipt, "shots");
}

Result<std::vector<model::ProjectAssetCandidate>> CandidatesReceiptRows(std::string_view receipt) {
  return ReceiptRows<model::ProjectAssetCandidate>(receipt, "candidates");
}

}  // namespace zolvex::project
