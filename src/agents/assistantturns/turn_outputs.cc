/*
 * Collects a turn's outputs from stored receipts and shapes them as JSON. Renders arrive as
 * references from the ledger's RenderOutputRefs and are matched against their task and canvas;
 * exports are read here from the operation rows and matched against the uploaded resource. A
 * receipt that no longer matches is skipped, while a read error other than not found ends the
 * call, so a caller gets no partial list on failure.
 */
#include "agents/assistantturns/turn_outputs.h"

#include <boost/json.hpp>
#include <set>
#include <utility>

#include "agents/assistantturns/json_members.h"
#include "agents/assistantturns/ledger.h"
#include "base/kernel/json.h"
#include "store/model/assistant_records.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/sqldb/query.h"

namespace zolvex::assistantturns {

// A revision is written whenever it is set, so revision 0 still appears. An exported project
// carries an empty "taskId", since its entry is built without one.
boost::json::array TurnOutputsToJson(const std::vector<TurnOutput>& outputs) {
  boost::json::array out;
  for (const TurnOutput& o : outputs) {
    boost::json::object item{{"taskId", o.task_id}, {"kind", o.kind}};
    if (o.source_revision) item["sourceRevision"] = *o.source_revision;
    if (!o.resource_id.empty()) item["resourceId"] = o.resource_id;
    if (!o.file_name.empty()) item["fileName"] = o.file_name;
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<TurnOutput>> TurnOutputs(const Service& ledger,
                                            const repository::Repository& repo,
                                            const std::string& user_id,
                                            const std::string& zadavu_id,
                                            const std::string& turn_id) {
  ZX_ASSIGN_OR_RETURN(std::vector<RenderOutputRef> refs,
                      ledger.RenderOutputRefs(user_id, zadavu_id, turn_id));
  std::vector<TurnOutput> out;
  // An invalid repository gives an empty list, not an error; an error from the ledger has already
  // been returned above.
  if (!repo.valid()) return out;
  std::set<std::string> listed;
  for (const RenderOutputRef& ref : refs) {
    auto task = repository::TaskForUser(repo, user_id, ref.task_id);
    if (!task) {
      if (task.error().Is(repository::kErrNotFound)) continue;
      return Fail(task.error());
    }
    // The task must be the one this very receipt started: a receipt "op-a" accepts a task whose
    // client operation is "assistant-render:op-a" and no other. The canvas is compared with the
    // reference's, not with the argument, because a full-access turn may render another canvas.
    if (task->type != "timeline_render" || task->provider != "local" || task->user_id != user_id ||
        task->project_id != ref.zadavu_id || !task->client_operation_id ||
        *task->client_operation_id != "assistant-render:" + ref.operation_id ||
        listed.contains(task->id)) {
      continue;
    }
    // Read for its existence; nothing of the canvas is used below.
    auto canvas = repository::ZadavuProjectMetadata(repo, user_id, ref.zadavu_id);
    if (!canvas) {
      if (canvas.error().Is(repository::kErrNotFound)) continue;
      return Fail(canvas.error());
    }
    listed.insert(task->id);
    out.push_back(TurnOutput{task->id, "video", ref.source_revision, "", ""});
  }
  // Exports are listed for a turn head that matches user and canvas. Without one, the renders
  // gathered so far are still the answer.
  auto turn = sqldb::Query<model::AssistantTurnHead>()
                  .Where(sqldb::Eq("turn_id", turn_id))
                  .Where(sqldb::Eq("user_id", user_id))
                  .Where(sqldb::Eq("zadavu_id", zadavu_id))
                  .First(repo.conn());
  if (!turn) {
    if (turn.error().Is(repository::kErrNotFound)) return out;
    return Fail(turn.error());
  }
  // This query does not filter by canvas; the "zadavuId" in the receipt is compared with the
  // argument below.
  ZX_ASSIGN_OR_RETURN(std::vector<model::AgentOpRecord> exports,
                      sqldb::Query<model::AgentOpRecord>()
                          .Where(sqldb::Eq("user_id", user_id))
                          .Where(sqldb::Eq("turn_id", turn_id))
                          .Where(sqldb::Eq("op", "zadavu.project.export"))
                          .Where(sqldb::Eq("status", std::string(model::kAgentOpSucceeded)))
                          .OrderBy("created_at")
                          .All(repo.conn()));
  for (const model::AgentOpRecord& row : exports) {
    auto parsed = ParseJsonObject(row.result_json);
    if (!parsed) continue;
    TurnOutput o;
    o.kind = "project";
    std::string canvas_id;
    int64_t source = -1;
    // Tells a missing or null revision from a stored number, so the -1 placeholder is not reported
    // as a revision.
    const bool has_source =
        parsed->contains("sourceRevision") && !parsed->at("sourceRevision").is_null();
    if (!members::Text(*parsed, "zadavuId", canvas_id) ||
        !members::Text(*parsed, "resourceId", o.resource_id) ||
        !members::Text(*parsed, "fileName", o.file_name) ||
        !members::Int(*parsed, "sourceRevision", source) || canvas_id != zadavu_id ||
        o.resource_id.empty()) {
      continue;
    }
    if (has_source) o.source_revision = source;
    // The archive is looked up by the operation that made it: "op-x" leads to the key
    // "project-export:op-x". The resource found must then carry the id the receipt names, so a
    // receipt and an archive that disagree are left out.
    auto resource = repository::ResourceByUploadKey(repo, user_id, "project-export:" + row.op_id);
    if (!resource) {
      if (resource.error().Is(repository::kErrNotFound)) continue;
      return Fail(resource.error());
    }
    if (resource->id != o.resource_id || resource->status != model::kResourceStatusReady ||
        resource->mime_type != "application/zip") {
      continue;
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace zolvex::assistantturns
