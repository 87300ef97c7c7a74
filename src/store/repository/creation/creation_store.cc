/*
 * Reads and writes creation runs and their submissions through typed queries, with the user id as
 * part of the lookups so that another user's row looks like a missing one. A run enters through
 * CreateCreationRun, which turns a repeated request into a load of the stored row, and changes
 * through MutateCreationRun, which keeps load, callback and save in one transaction.
 * CreationConfigSignature stands apart: it reads the channel and model tables and renders them as
 * text with a fixed member order, since callers compare the result byte for byte.
 */
#include "store/repository/creation/creation_store.h"

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/time_text.h"
#include "store/model/catalogue_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

Result<model::CreationRun> CreationRun(const Repository& repo, const std::string& user_id,
                                       const std::string& run_id) {
  return sqldb::Query<model::CreationRun>()
      .Where("id", run_id)
      .Where("user_id", user_id)
      .First(repo.conn());
}

// CreateCreationRun calls this before its insert and again after a failed one.
Result<model::CreationRun> CreationRunByClientKey(const Repository& repo,
                                                  const std::string& user_id,
                                                  const std::string& client_key) {
  return sqldb::Query<model::CreationRun>()
      .Where("user_id", user_id)
      .Where("client_key", client_key)
      .First(repo.conn());
}

Result<std::vector<model::CreationRun>> CreationRuns(const Repository& repo,
                                                     const std::string& user_id) {
  // The limit applies after the descending sort, so it is the oldest runs that drop out: of r0 to
  // r149, saved in that order, r149 to r50 remain.
  return sqldb::Query<model::CreationRun>()
      .Where("user_id", user_id)
      .OrderByDesc("updated_at")
      .Limit(100)
      .All(repo.conn());
}

Result<std::vector<model::CreationSubmission>> CreationSubmissions(const Repository& repo,
                                                                   const std::string& user_id,
                                                                   const std::string& run_id) {
  return sqldb::Query<model::CreationSubmission>()
      .Where("user_id", user_id)
      .Where("run_id", run_id)
      .OrderBy("created_at")
      .All(repo.conn());
}

Result<model::CreationSubmission> CreationSubmission(const Repository& repo,
                                                     const std::string& user_id,
                                                     const std::string& run_id,
                                                     const std::string& submission_id) {
  return sqldb::Query<model::CreationSubmission>()
      .Where("id", submission_id)
      .Where("user_id", user_id)
      .Where("run_id", run_id)
      .First(repo.conn());
}

// Naming user_id as the owner column is what keeps a save from taking over a row with the same id
// that belongs to someone else.
Status SaveCreationSubmission(const Repository& repo, model::CreationSubmission& submission) {
  return SaveOwned(repo, submission, "user_id");
}

Result<CreationUsage> CreationStorageUsage(const Repository& repo, const std::string& user_id) {
  // length() of a blob counts bytes; of a text it would count characters.
  static constexpr std::string_view kSql =
      "SELECT (SELECT COUNT(*) FROM creation_runs WHERE user_id = ?1),"
      " (SELECT COALESCE(SUM(length(CAST(COALESCE(state_json, '') AS BLOB))"
      " + length(CAST(COALESCE(approved_operations_json, '') AS BLOB))"
      " + length(CAST(COALESCE(approved_zadavu_json, '') AS BLOB))), 0)"
      " FROM creation_runs WHERE user_id = ?1)"
      " + (SELECT COALESCE(SUM(length(CAST(COALESCE(request_json, '') AS BLOB))"
      " + length(CAST(COALESCE(execution_json, '') AS BLOB))"
      " + length(CAST(COALESCE(config_signature, '') AS BLOB))), 0)"
      " FROM creation_submissions WHERE user_id = ?1)";
  // The inner COALESCE calls matter because one NULL column would make the whole sum of its row
  // NULL, and SUM would skip that row's other columns too. The outer ones turn the NULL that SUM
  // gives over no rows into 0. A run with 6 and 2 bytes plus a submission with 3 and 2 gives 13,
  // NULL columns adding nothing.
  CreationUsage usage;
  // One bound value serves every ?1 in the statement.
  ZX_RETURN_IF_ERROR(repo.conn().Query(kSql, {user_id}, [&](const sqldb::Stmt& st) -> Status {
    usage.count = st.Int64(0);
    usage.bytes = st.Int64(1);
    return Ok();
  }));
  return usage;
}

Status CreateCreationZadavu(const Repository& repo, model::ZadavuProject& canvas) {
  return UpsertZadavuProject(repo, canvas);
}

// The caller's run is both input and output: after success it may carry another id than it came
// with, so ids have to be read from it afterwards.
Status CreateCreationRun(const Repository& repo, model::CreationRun& run) {
  auto stored = CreationRunByClientKey(repo, run.user_id, run.client_key);
  if (stored) {
    if (stored->create_hash != run.create_hash) return Fail(kErrCreationStateChanged);
    run = std::move(*stored);
    return Ok();
  }
  // Only a lookup that found nothing may lead to an insert; a failed lookup says nothing about
  // whether the key is taken.
  if (!stored.error().Is(kErrNotFound)) return Fail(stored.error());
  auto inserted = Create(repo, run);
  if (inserted) return Ok();
  // A concurrent creation of the same key may have won the unique index.
  auto winner = CreationRunByClientKey(repo, run.user_id, run.client_key);
  // The insert can also fail for a reason other than the key, such as a taken id. Then no row
  // exists under the key and the insert's own error is the useful one.
  if (!winner || winner->create_hash != run.create_hash) return Fail(inserted.error());
  run = std::move(*winner);
  return Ok();
}

Status MutateCreationRun(const Repository& repo, const std::string& user_id,
                         const std::string& run_id, const CreationRunMutation& mutate) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    // A write first, so the transaction holds the write lock before the read
    // and no other writer can slip in between the load and the save.
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult touched,
        tx.conn().Exec("UPDATE creation_runs SET revision = revision WHERE id = ? AND user_id = ?",
                       {run_id, user_id}));
    // The update assigns revision to itself, so the row counts as changed while its value stays.
    // Zero changes means this user has no such run, and mutate is never reached.
    if (touched.changes != 1) return Fail(kErrNotFound);
    // tx is const, so the setting goes on a copy, which the load, the callback and the save then
    // share.
    Repository bound = tx;
    bound.SetSingleProcess(false);
    ZX_ASSIGN_OR_RETURN(model::CreationRun run, CreationRun(bound, user_id, run_id));
    ZX_RETURN_IF_ERROR(mutate(run, bound));
    // Runs only after mutate succeeded, and writes the run as the callback left it. The save
    // stamps updated_at, but raising revision is up to the callback.
    return Save(bound, run);
  });
}

Status RevokeCreationSubmissions(const Repository& repo, const std::string& user_id,
                                 const std::string& run_id) {
  // Read once, so revoked_at and updated_at of the rows get the same instant.
  TimePoint now = repo.Now();
  auto r = sqldb::Query<model::CreationSubmission>()
               .Where("user_id", user_id)
               .Where("run_id", run_id)
               .Where(sqldb::IsNull("task_id"))
               .Where(sqldb::IsNull("revoked_at"))
               .Set("revoked_at", now)
               .Set("updated_at", now)
               .Update(repo.conn());
  // The number of updated rows is not looked at: a run with nothing left to revoke, or no run at
  // all, is a success.
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {

std::string JsonText(const json::value& v) {
  return WriteJson(v, {.sort_keys = true, .escape_html = true});
}

}  // namespace

Result<std::string> CreationConfigSignature(const Repository& repo, const model::Task& task,
                                            const std::string& channel_id,
                                            const std::string& model_key) {
  sqldb::Query<model::ChannelModel> cm_query;
  cm_query.Where(sqldb::IsNull("deleted_at"));
  // A channel model id settles the choice alone, and channel_id and model_key are then ignored.
  if (!task.channel_model_id.empty()) {
    cm_query.Where("id", task.channel_model_id);
  } else {
    cm_query.Where("channel_id", channel_id).Where("model_key", model_key);
  }
  ZX_ASSIGN_OR_RETURN(model::ChannelModel cm, cm_query.First(repo.conn()));

  // Only the three columns the snapshot keeps: the row also holds sealed
  // credentials, which have no business being read here.
  struct Channel {
    std::string id;
    bool enabled = false;
    TimePoint updated_at{};
  };
  // Stays empty when the callback never runs, which is how a missing or deleted channel is
  // noticed.
  std::optional<Channel> channel;
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT id, enabled, updated_at FROM model_channels WHERE id = ? AND deleted_at IS NULL"
      " ORDER BY id LIMIT 1",
      {cm.channel_id}, [&](const sqldb::Stmt& st) -> Status {
        Channel c;
        c.id = std::string(st.Text(0));
        c.enabled = st.Int64(1) != 0;
        ZX_ASSIGN_OR_RETURN(c.updated_at, ParseTime(st.Text(2)));
        channel = std::move(c);
        return Ok();
      }));
  if (!channel) return Fail(kErrNotFound);

  // The channel keeps its record's own key spelling; the rows after it are
  // written sorted. All of it HTML-safe, as stored snapshots were.
  JsonWriter w(JsonEscape::kHtml);
  w.BeginObject()
      .BeginObject("channel")
      .Text("ID", channel->id)
      .Bool("Enabled", channel->enabled)
      .Time("UpdatedAt", channel->updated_at)
      .EndObject();
  // Raw embeds text that is already JSON. The capability config goes in as a string, so its quotes
  // are escaped and it is not parsed. With updatedAt included, a newly stamped row changes the
  // signature even if its other listed columns are equal.
  w.Raw("channelModel", JsonText(json::object{
                            {"capability", cm.capability},
                            {"capabilityConfig", cm.capability_config_json},
                            {"capabilityVersion", cm.capability_version},
                            {"channelId", cm.channel_id},
                            {"enabled", cm.enabled},
                            {"id", cm.id},
                            {"modelKey", cm.model_key},
                            {"protocol", cm.protocol},
                            {"providerModelKey", cm.provider_model_key},
                            {"updatedAt", FormatRfc3339(cm.updated_at)},
                        }));
  // Without a logical model the snapshot ends after channelModel, and a route id on the task has
  // no effect.
  if (!task.logical_model_id.empty()) {
    ZX_ASSIGN_OR_RETURN(
        model::LogicalModel logical,
        sqldb::Query<model::LogicalModel>().Where("id", task.logical_model_id).First(repo.conn()));
    // An empty route id names no route.
    if (task.route_id.empty()) return Fail(kErrNotFound);
    ZX_ASSIGN_OR_RETURN(
        model::LogicalModelRoute route,
        sqldb::Query<model::LogicalModelRoute>().Where("id", task.route_id).First(repo.conn()));
    w.Raw("logical", JsonText(json::object{
                         {"activeRevisionId", logical.active_revision_id},
                         {"enabled", logical.enabled},
                         {"id", logical.id},
                         {"updatedAt", FormatRfc3339(logical.updated_at)},
                     }));
    w.Raw("route", JsonText(json::object{
                       {"channelModelId", route.channel_model_id},
                       {"enabled", route.enabled},
                       {"id", route.id},
                       {"logicalModelRevisionId", route.logical_model_revision_id},
                       {"priority", route.priority},
                       {"updatedAt", FormatRfc3339(route.updated_at)},
                       {"weight", route.weight},
                   }));
  }
  return w.EndObject().Done();
}

}  // namespace zolvex::repository
