/*
 * Reads a task's stored outputs and failure evidence and turns them into one projection, then
 * judges canvas nodes against it. ProjectTaskInTx loads and decodes the output rows, corrects each
 * against its resource row, gathers the failure facts and hands the lot to ProjectWithFacts.
 * InspectTaskTargetsInTx checks the nodes' metadata first, calls ProjectTaskInTx only when they
 * all still name the task, and then pairs target i with output index i. Reads share the caller's
 * repository, and a query error other than "not found" ends the call.
 */
#include "agents/assistantturns/task_projection.h"

#include <boost/json.hpp>

#include "agents/assistantturns/continuations.h"
#include "agents/assistantturns/error.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/stored.h"
#include "store/model/resource_records.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/sqldb/query.h"
#include "tasks/task/outcome.h"
#include "tasks/task/output_identity.h"

namespace zolvex::assistantturns {
namespace {

constexpr std::string_view kResourcePrefix = "resource:";

// Filters on the user as well as the task, so a task id paired with another user's id yields no
// rows rather than an error. Sorting by id keeps the order of the decoded outputs stable between
// calls.
Result<std::vector<model::Result>> OutputRows(const repository::Repository& tx,
                                              const std::string& user_id,
                                              const std::string& task_id) {
  return sqldb::Query<model::Result>()
      .Where(sqldb::Eq("task_id", task_id))
      .Where(sqldb::Eq("user_id", user_id))
      .Where(sqldb::Eq("kind", std::string(model::kResultKindGenerationOutput)))
      .OrderBy("id")
      .All(tx.conn());
}

// Facts stay at their defaults for active and succeeded tasks, which are spared the evidence
// query. For the rest, the stage alone settles request_not_sent, so it is set even when no
// evidence is stored.
Result<task::OutcomeFacts> FactsInTx(const repository::Repository& tx, const model::Task& t) {
  task::OutcomeFacts facts;
  if (model::IsActiveTaskStatus(t.status) || t.status == model::kTaskStatusSucceeded) return facts;
  ZX_ASSIGN_OR_RETURN(auto evidence, repository::ImageRecoveryEvidence(tx, {t.id}));
  facts.request_not_sent = t.stage == failure::kStageNotSubmitted;
  if (auto found = evidence.find(t.id); found != evidence.end()) {
    // The word struct is needed: a function of the same name hides the type in ordinary lookup.
    const struct repository::ImageRecoveryEvidence& e = found->second;
    facts.has_image_receipt = e.has_receipt;
    // An attempt counts only for the task's present route run. With an attempt of run 1 and a task
    // on run 2, dispatch_state and image_response_accepted keep their defaults, while
    // has_image_receipt is still taken.
    if (e.attempt && e.attempt->route_run == t.route_run) {
      facts.dispatch_state = e.attempt->dispatch_state;
      if (e.submission && e.submission->user_id == t.user_id) {
        facts.image_response_accepted = e.submission->response_accepted;
      }
    }
  }
  return facts;
}

// A missing key and a value that is not a string both read as empty text, so callers need no
// separate check for malformed metadata.
std::string MetaText(const boost::json::object& meta, std::string_view key) {
  const boost::json::value* v = meta.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Only the JSON boolean true counts; the string "true" or the number 1 is false.
bool MetaTrue(const boost::json::object& meta, std::string_view key) {
  const boost::json::value* v = meta.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

}  // namespace

// The task is taken by value because a recovered provider request id is written into it before
// projecting; the caller's copy stays as it was.
Result<TaskProjection> ProjectTaskInTx(const repository::Repository* tx, const std::string& user_id,
                                       model::Task task) {
  if (tx == nullptr || !tx->valid()) return Fail(kErrProjectionNeedsDatabase);
  const repository::Repository& repo = *tx;
  if ((task.status == model::kTaskStatusFailed || task.status == model::kTaskStatusCancelled) &&
      TrimSpace(task.provider_request_id).empty()) {
    auto latest = repository::LatestProviderRequestIDForTask(repo, task.id);
    if (latest) {
      task.provider_request_id = *latest;
    } else if (!latest.error().Is(repository::kErrNotFound)) {
      return Fail(latest.error());
    }
  }
  ZX_ASSIGN_OR_RETURN(std::vector<model::Result> rows, OutputRows(repo, user_id, task.id));
  ZX_ASSIGN_OR_RETURN(std::vector<task::CanonicalOutput> decoded, task::DecodeOutputResults(rows));

  TaskProjection out;
  std::vector<task::CanonicalOutput> adjusted;
  adjusted.reserve(decoded.size());
  for (task::CanonicalOutput& o : decoded) {
    // Indexes must be unique because targets are matched to outputs by index; a second row would
    // make the match ambiguous.
    if (out.outputs.contains(o.output_index)) {
      return Fail(Error{"continuation_task_mismatch", std::string(kContinuationMessage)});
    }
    // An output that already carries a materialization error skips the lookup, so its ids stay as
    // stored and its resource is not listed as ready.
    if (!o.resource_id.empty() && o.materialization_error_code.empty()) {
      // Owner and status are part of the query, so a missing resource, another user's and one
      // still uploading all come back as "not found".
      auto found = sqldb::Query<model::Resource>()
                       .Where(sqldb::Eq("id", o.resource_id))
                       .Where(sqldb::Eq("user_id", user_id))
                       .Where(sqldb::Eq("status", std::string(model::kResourceStatusReady)))
                       .First(repo.conn());
      if (found) {
        out.ready_resource_ids.insert(o.resource_id);
        if (o.materialized_asset_id.empty()) {
          // The id is derived from the task id and the output index, so it can be filled in here
          // without another read.
          o.materialized_asset_id = task::MaterializedAssetID(task.id, o.output_index);
        }
      } else if (found.error().Is(repository::kErrNotFound)) {
        // Without a ready resource, an asset id stored earlier must not be shown either.
        o.materialized_asset_id.clear();
      } else {
        return Fail(found.error());
      }
    }
    // The map takes a copy first; the move in the next statement leaves o unusable.
    out.outputs.emplace(o.output_index, o);
    adjusted.push_back(std::move(o));
  }
  ZX_ASSIGN_OR_RETURN(task::OutcomeFacts facts, FactsInTx(repo, task));
  const bool blocked = failure::PersistedFailureBlocksRetry(task.error, task.stage, "");
  out.projection = taskdelivery::ProjectWithFacts(adjusted, std::nullopt, blocked, task, facts);
  return out;
}

Result<TargetInspection> InspectTaskTargetsInTx(const repository::Repository* tx,
                                                const std::string& user_id, std::string_view kind,
                                                const std::string& generating_node_id,
                                                const NodeMetadataLookup& node_metadata,
                                                const model::Task& task,
                                                const std::vector<std::string>& targets) {
  std::vector<boost::json::object> metas;
  metas.reserve(targets.size());
  // Both sides of the id comparison are trimmed, so stray blanks around an id do not count as a
  // changed target.
  const std::string task_id(TrimSpace(task.id));
  for (const std::string& node : targets) {
    // An empty lookup function is treated like a node that is gone.
    std::optional<boost::json::object> meta = node_metadata ? node_metadata(node) : std::nullopt;
    if (!meta || TrimSpace(MetaText(*meta, "taskId")) != task_id) {
      return TargetInspection{{}, std::string(kTargetsChanged)};
    }
    metas.push_back(std::move(*meta));
  }
  ZX_ASSIGN_OR_RETURN(TaskProjection p, ProjectTaskInTx(tx, user_id, task));
  // Only the projection is moved out of p; its outputs and ready ids are still read below.
  TargetInspection out{std::move(p.projection), {}};
  const std::string& phase = out.projection.outcome.phase;

  // Cancellation decides before the phase is looked at, so outputs that did arrive do not make the
  // targets ready.
  if (task.status == model::kTaskStatusCancelled) {
    out.state = kTargetsFailed;
    return out;
  }
  if (task.status != model::kTaskStatusSucceeded) {
    // A result that can still be fetched counts as moving, so an unsuccessful status alone does
    // not make the targets failed.
    const bool moving = phase == task::kPhaseRunning || phase == task::kPhaseFetching ||
                        phase == task::kPhaseRetrievable;
    out.state = moving ? kTargetsWaiting : kTargetsFailed;
    return out;
  }
  // Past this point there are at most as many outputs as targets. An index outside the targets
  // therefore leaves a gap inside them: outputs 0 and 5 with two targets leave target 1 without
  // one, which the loop marks pending.
  if (p.outputs.size() > targets.size()) {
    out.state = kTargetsWaiting;
    return out;
  }
  bool pending = false, changed = false, failed = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto it = p.outputs.find(static_cast<int64_t>(i));
    if (it == p.outputs.end()) {
      pending = true;
      continue;
    }
    const task::CanonicalOutput& o = it->second;
    // An output without a binding counts as not coming from the generating node.
    const bool from_generating_node =
        o.target_binding && o.target_binding->node_id == generating_node_id;
    if (!o.materialization_error_code.empty()) {
      if (o.media_type == kind && from_generating_node) {
        failed = true;
      } else {
        pending = true;
      }
      continue;
    }
    const boost::json::object& meta = metas[i];
    const std::string storage_key = MetaText(meta, "storageKey");
    // The node has not settled on a resource yet. This is tested before the ids are compared, so a
    // node still loading with an old key is waited for and not reported as changed.
    if (o.resource_id.empty() || !storage_key.starts_with(kResourcePrefix) ||
        MetaText(meta, "status") != "success" || MetaTrue(meta, "resourceReloadAvailable")) {
      pending = true;
    } else if (storage_key != std::string(kResourcePrefix) + o.resource_id ||
               !from_generating_node || o.media_type != kind) {
      changed = true;
    } else if (!p.ready_resource_ids.contains(o.resource_id)) {
      pending = true;
    }
  }
  // Pending outranks changed, and changed outranks failed. With one target changed and another
  // still loading, the answer is "waiting" until the second settles.
  if (pending) {
    out.state = kTargetsWaiting;
  } else if (changed) {
    out.state = kTargetsChanged;
  } else if (failed || phase == task::kPhaseFailed) {
    out.state = kTargetsFailed;
  } else if (phase == task::kPhaseReady) {
    out.state = kTargetsReady;
  } else {
    out.state = kTargetsWaiting;
  }
  return out;
}

}  // namespace zolvex::assistantturns
