// The application's side of assistant continuations: the workspace's turn
// ledger and the pass that claims pending continuations for the submitter.
#include <fmt/format.h>

#include "app/service.h"
#include "assistantturns/json_members.h"
#include "assistantturns/ledger.h"
#include "assistantturns/store.h"
#include "canvas/service.h"
#include "http/envelope.h"
#include "kernel/json.h"
#include "repository/canvas/canvas_store.h"
#include "repository/creation/assistant_turn_store.h"
#include "repository/resources/resource_store.h"
#include "repository/tasks/task_completion.h"
#include "sqldb/query.h"
#include "supporttrace/recorder.h"

namespace zolvex::app {

// Sets `turns_` even without a repository: the store is then made over a default-constructed one,
// so `TurnService()`, which dereferences the pointer unchecked, works in both cases once this has
// run. The canvas service is attached only when a repository exists.
void Service::BuildTurns() {
  assistantturns::ServiceOptions o;
  o.store = std::shared_ptr<assistantturns::Store>(
      assistantturns::NewRepositoryStore(options_.repo ? Repo() : repository::Repository()));
  o.clock = clock_;
  if (!options_.data_dir.empty()) o.json_dir = options_.data_dir / "assistant-turns";
  if (options_.repo) o.zadavu = std::make_shared<const canvas::Service>(CanvasStore());
  o.log = options_.log.WithComponent("app");
  turns_ = std::make_shared<assistantturns::Service>(std::move(o));
}

assistantturns::Service& Service::TurnService() { return *turns_; }

// The ports hold a bare `this`, so the service must outlive the pass and the jobs it has handed
// out. They reach the ledger and the worker when called, not when built, so `turns_` need only be
// set before the first run.
void Service::BuildContinuationPass() {
  ContinuationPassPorts ports;
  ports.pending = [this](const std::string& after, int limit) {
    return TurnService().PendingContinuations(after, limit);
  };
  ports.claim = [this](const std::string& user_id, const std::string& id) {
    return ClaimAssistantContinuation(user_id, id);
  };
  ports.run_task = [this](std::function<void()> job) {
    return runtime_.BackgroundWorkers().GoTask(std::move(job));
  };
  ports.draining = [this] { return runtime_.IsDraining(); };
  ports.submitter = options_.continuation_submitter;
  ports.log = options_.log.WithComponent("app");
  continuation_pass_ = std::make_unique<AssistantContinuationPass>(std::move(ports));
}

zolvex::Result<int64_t> Service::BeginAssistantTurn(const std::string& user_id,
                                                    const std::string& zadavu_id,
                                                    const std::string& turn_id,
                                                    const assistantturns::Input& input) {
  ZX_ASSIGN_OR_RETURN(int64_t revision, TurnService().Begin(user_id, zadavu_id, turn_id, input));
  supporttrace::Fields f;
  f.user_id = user_id;
  f.zadavu_id = zadavu_id;
  // The trace carries the normalized id, the form `FinalizeAssistantTurn` also records from, so
  // both events of a turn can be matched even if the caller spelled the id differently.
  f.turn_id = assistantturns::NormalizeTurnID(turn_id);
  f.reason = "turn_opened";
  supporttrace::RecordEvent(SupportTrace(), Context::Background(), "assistant.turn", f);
  return revision;
}

// Only the ledger's own failure is returned. Once the turn is settled, the row is read just to
// fill the trace event, so a missing repository or a failed read skips the event and still reports
// success.
Status Service::FinalizeAssistantTurn(const std::string& turn_id) {
  ZX_RETURN_IF_ERROR(TurnService().Finalize(turn_id));
  if (!options_.repo) return Ok();
  auto row = repository::AssistantTurnByID(Repo(), assistantturns::NormalizeTurnID(turn_id));
  if (!row) return Ok();
  supporttrace::Fields f;
  f.user_id = row->user_id;
  f.zadavu_id = row->zadavu_id;
  f.session_id = row->durable_session_id;
  f.turn_id = row->turn_id;
  f.reason = "turn_settled";
  supporttrace::RecordEvent(SupportTrace(), Context::Background(), "assistant.turn", f);
  return Ok();
}

void Service::ReapStaleAssistantTurns() {
  constexpr Duration kTurnReapPeriod = std::chrono::minutes(5);
  if (!options_.repo) return;
  std::set<std::string> relaying;
  {
    std::lock_guard lock(turn_reap_mu_);
    const TimePoint now = clock_->Now();
    // The first call passes because no time is stored yet. After a run at 12:00:00, a call at
    // 12:04:59 returns here and one at 12:05:00 goes on.
    if (last_turn_reap_ && now - *last_turn_reap_ < kTurnReapPeriod) return;
    // Stored before the reaping, under the lock: a second thread arriving now sees the new time
    // and leaves, and a failed run also waits the full period before the next try.
    last_turn_reap_ = now;
    // Copied so that the ledger can work without `turn_reap_mu_` held; otherwise holding or
    // releasing a relayed turn would block for the whole reaping.
    relaying.insert(relayed_turns_.begin(), relayed_turns_.end());
  }
  auto reaped = TurnService().ReapStaleOpenTurns(relaying);
  if (!reaped) {
    WriteLog("assistant turn reaper paused: error_type=" + http::ErrorKindName(reaped.error()));
    return;
  }
  if (*reaped > 0) WriteLog(fmt::format("assistant turns settled after idling: {}", *reaped));
}

void Service::HoldRelayedAssistantTurn(const std::string& turn_id) {
  std::lock_guard lock(turn_reap_mu_);
  relayed_turns_.insert(turn_id);
}

void Service::ReleaseRelayedAssistantTurn(const std::string& turn_id) {
  std::lock_guard lock(turn_reap_mu_);
  // Erasing through the iterator takes out one entry, where erasing by key would take out all
  // equal ones. Releasing a turn that is not held does nothing.
  if (auto it = relayed_turns_.find(turn_id); it != relayed_turns_.end()) relayed_turns_.erase(it);
}

// Collects finished videos first, then exported projects. Throughout, a row that is not found or
// does not match drops that one output, while any other database error fails the whole call, so a
// short list is not mistaken for a complete one.
zolvex::Result<std::vector<AssistantOutput>> Service::AssistantTurnOutputs(
    const std::string& user_id, const std::string& zadavu_id, const std::string& turn_id) {
  ZX_ASSIGN_OR_RETURN(std::vector<assistantturns::RenderOutputRef> refs,
                      TurnService().RenderOutputRefs(user_id, zadavu_id, turn_id));
  std::vector<AssistantOutput> out;
  if (!options_.repo) return out;
  const repository::Repository& repo = Repo();
  std::set<std::string> listed;
  for (const assistantturns::RenderOutputRef& ref : refs) {
    auto task = repository::TaskForUser(repo, user_id, ref.task_id);
    if (!task) {
      if (task.error().Is(repository::kErrNotFound)) continue;
      return Fail(task.error());
    }
    // The task must be the very render the ledger refers to: for operation `op7` its client
    // operation id has to be `assistant-render:op7`. The null test must stay ahead of the
    // dereference. `listed` keeps a task named by two references from appearing twice.
    if (task->type != "timeline_render" || task->provider != "local" || task->user_id != user_id ||
        task->project_id != ref.zadavu_id || !task->client_operation_id ||
        *task->client_operation_id != "assistant-render:" + ref.operation_id ||
        listed.contains(task->id)) {
      continue;
    }
    // The metadata itself is not used; the read only proves that the user still has this canvas.
    auto canvas = repository::ZadavuProjectMetadata(repo, user_id, ref.zadavu_id);
    if (!canvas) {
      if (canvas.error().Is(repository::kErrNotFound)) continue;
      return Fail(canvas.error());
    }
    listed.insert(task->id);
    out.push_back(AssistantOutput{task->id, "video", ref.source_revision, "", ""});
  }
  // Ties the turn to this user and canvas before exports are read, since the export query filters
  // by user and turn but not by canvas. Without such a turn, the videos found so far are the
  // answer.
  auto turn = sqldb::Query<model::AssistantTurn>()
                  .Where(sqldb::Eq("turn_id", turn_id))
                  .Where(sqldb::Eq("user_id", user_id))
                  .Where(sqldb::Eq("zadavu_id", zadavu_id))
                  .First(repo.conn());
  if (!turn) {
    if (turn.error().Is(repository::kErrNotFound)) return out;
    return Fail(turn.error());
  }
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
    AssistantOutput o;
    o.kind = "project";
    std::string canvas_id;
    int64_t source = -1;
    // Presence is kept apart from the value, so an absent or null `sourceRevision` leaves the
    // output's revision unset instead of passing on the -1 placeholder.
    const bool has_source =
        parsed->contains("sourceRevision") && !parsed->at("sourceRevision").is_null();
    if (!assistantturns::members::Text(*parsed, "zadavuId", canvas_id) ||
        !assistantturns::members::Text(*parsed, "resourceId", o.resource_id) ||
        !assistantturns::members::Text(*parsed, "fileName", o.file_name) ||
        !assistantturns::members::Int(*parsed, "sourceRevision", source) ||
        canvas_id != zadavu_id || o.resource_id.empty()) {
      continue;
    }
    if (has_source) o.source_revision = source;
    // The stored result is not enough on its own: the resource is looked up by the operation,
    // `project-export:op9` for `op9`, and must then have the id the result names, be ready and be
    // a zip.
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

zolvex::Result<assistantturns::ContinuationView> Service::ClaimAssistantContinuation(
    const std::string& user_id, const std::string& id) {
  // A production continuation submits its plan's next ready targets and
  // goes on only once nothing of the plan is left to wait for.
  return TurnService().ClaimContinuation(
      user_id, id,
      [this](const repository::Repository& tx, const model::AssistantContinuation& row) {
        // Works through the repository the ledger passes in, not `Repo()`, so the preparation
        // belongs to the claim's own transaction.
        return PrepareAssistantProduction(tx, row);
      });
}

// Hands claim jobs to the background workers, so it can return before they have run; without a
// submitter nothing is claimed.
void Service::RecoverAssistantContinuations(const Context& ctx) { continuation_pass_->Run(ctx); }

}  // namespace zolvex::app
