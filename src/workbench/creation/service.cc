/*
 * Routes creation commands for a run to their handlers and keeps the run's lease, revision and
 * quota rules. Dispatch takes the storage lock when the command needs it, then calls the handler;
 * names it does not handle itself end in Change, which edits one run inside a store transaction. A
 * client first claims the lease, then sends the resulting epoch and owner with each later change
 * until the lease is released or runs out. Calls to the application pass through a Host:
 * ConfigHost builds one from plain functions, and HostAdapter presents it as the separate ports
 * that Service depends on.
 */
#include "workbench/creation/service.h"

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "library/resource/task_quota.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/creation/creation_store.h"
#include "store/repository/resources/resource_store.h"
#include "workbench/canvas/host.h"

namespace zolvex::creation {
namespace {

using repository::Repository;

constexpr char kUnknownCommand[] = "未知创作操作";
constexpr char kStorageLockHeld[] = "存储锁已由当前线程持有，不能再次获取";

// Serves the task, secret, quota and kind ports by forwarding to the host.
class HostAdapter final : public Tasks,
                          public Secrets,
                          public Quota,
                          public TaskKinds,
                          public Channels {
 public:
  explicit HostAdapter(std::shared_ptr<const Host> host) : host_(std::move(host)) {}

  Result<PreparedTask> Prepare(std::string_view user_id,
                               const TaskRequest& request) const override {
    return host_->Prepare(user_id, request);
  }
  Result<model::Task> Admit(std::string_view user_id, const Repository& repo,
                            model::Task task) const override {
    return host_->Admit(user_id, repo, std::move(task));
  }
  Status Protect(json::object& input) const override { return host_->Protect(input); }
  Status ValidateZadavu(std::string_view user_id, const Repository& repo, bool counts_new_item,
                        int64_t added_bytes) const override {
    return host_->ValidateZadavu(user_id, repo, counts_new_item, added_bytes);
  }
  Status ValidateRun(std::string_view user_id, const Repository& repo, bool counts_new_item,
                     int64_t added_bytes) const override {
    // Creation data shares the byte limit of canvas data, so its stored total is added to the
    // increase before the common check: 3000 bytes stored and 200 new are checked as 3200. The
    // total is read through `repo`, so a caller inside a transaction passes that transaction.
    ZX_ASSIGN_OR_RETURN(repository::CreationUsage usage,
                        repository::CreationStorageUsage(repo, std::string(user_id)));
    return host_->ValidateZadavu(user_id, repo, counts_new_item, added_bytes + usage.bytes);
  }
  bool UsesTextReplay(const json::object& input) const override {
    return host_->UsesTextReplay(input);
  }
  Result<std::string> LocalModelConfig() const override { return host_->LocalModelConfig(); }
  Status OpenStoredChannel(std::string_view channel_id) const override {
    return host_->OpenStoredChannel(channel_id);
  }
  Status OpenTaskInput(std::string_view input_json) const override {
    return host_->OpenTaskInput(input_json);
  }

 private:
  std::shared_ptr<const Host> host_;
};

// Calls its functions without testing them, and an empty std::function throws when called; build
// it through NewConfigHost, which refuses a configuration with a gap. The storage lock is a
// borrowed pointer and must outlive the host.
class ConfigHost final : public Host {
 public:
  explicit ConfigHost(HostConfig config) : config_(std::move(config)) {}

  Result<PreparedTask> Prepare(std::string_view user_id,
                               const TaskRequest& request) const override {
    // The request is const, so the flag goes on a copy. It is forced on whatever the caller sent,
    // because this road may only quote, never store a task.
    TaskRequest quoted = request;
    quoted.prepare_only = true;
    return PreparedFromTask(config_.prepare_task(user_id, quoted));
  }
  Result<model::Task> Admit(std::string_view, const Repository& repo,
                            model::Task task) const override {
    // The policy is read through the caller's repository, so the limits and the new task belong to
    // the same transaction. The user id is not used here; the task is passed on as it came.
    ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, config_.runtime_policy(repo));
    ZX_RETURN_IF_ERROR(resource::CreateTaskWithStorageQuota(repo, task, policy));
    return task;
  }
  Status Protect(json::object& input) const override { return config_.protect_secrets(input); }
  Status ValidateZadavu(std::string_view user_id, const Repository& repo, bool counts_new_item,
                        int64_t added_bytes) const override {
    return ValidateZadavuWithPolicy(user_id, repo, counts_new_item, added_bytes,
                                    config_.runtime_policy);
  }
  bool UsesTextReplay(const json::object& input) const override {
    return config_.uses_text_replay(input);
  }
  OwnedMutex* StorageLock() const override { return config_.storage_lock; }
  model::Task FormatTask(const model::Task& task) const override {
    return config_.format_task(task);
  }
  Result<std::string> LocalModelConfig() const override { return config_.local_model_config(); }
  Status OpenStoredChannel(std::string_view channel_id) const override {
    return config_.open_stored_channel(channel_id);
  }
  Status OpenTaskInput(std::string_view input_json) const override {
    return config_.open_task_input(input_json);
  }

 private:
  HostConfig config_;
};

// Exact, case-sensitive match; an empty text is no status.
bool IsRunStatus(std::string_view s) {
  for (std::string_view status : kRunStatuses) {
    if (status == s) return true;
  }
  return false;
}

// An absent state becomes the text null, so state_json holds valid JSON even when the client sent
// nothing.
std::string EncodeState(const std::optional<json::value>& state) {
  return state ? CanonicalJSON(*state) : std::string("null");
}

// Sums the JSON texts that a change can grow or shrink. The result is signed because Change
// subtracts two of them: 5000 bytes before and 3200 after must give -1800, not a huge unsigned
// number.
int64_t CreationBytes(const model::CreationRun& run) {
  return static_cast<int64_t>(run.approved_operations_json.size() + run.state_json.size() +
                              run.approved_zadavu_json.size());
}

}  // namespace

// The checks stop at the first gap, so a configuration with several reports them one at a time.
Result<std::shared_ptr<const Host>> NewConfigHost(HostConfig config) {
  const char* missing = nullptr;
  if (config.storage_lock == nullptr) {
    missing = "StorageLock";
  } else if (!config.prepare_task) {
    missing = "PrepareTask";
  } else if (!config.runtime_policy) {
    missing = "RuntimePolicy";
  } else if (!config.protect_secrets) {
    missing = "ProtectSecrets";
  } else if (!config.uses_text_replay) {
    missing = "UsesTextReplay";
  } else if (!config.format_task) {
    missing = "FormatTask";
  } else if (!config.local_model_config) {
    missing = "LocalModelConfig";
  } else if (!config.open_stored_channel) {
    missing = "OpenStoredChannel";
  } else if (!config.open_task_input) {
    missing = "OpenTaskInput";
  }
  if (missing != nullptr) {
    return Fail(Internal(std::string("创作服务配置缺少 ") + missing));
  }
  return std::shared_ptr<const Host>(std::make_shared<ConfigHost>(std::move(config)));
}

Status ValidateZadavuWithPolicy(
    std::string_view user_id, const Repository& repo, bool counts_new_item, int64_t added_bytes,
    const std::function<Result<platform::RuntimePolicySetting>(const Repository&)>&
        runtime_policy) {
  ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, runtime_policy(repo));
  // An unlimited policy returns before the user's storage is added up, so that query is spared and
  // its failure cannot refuse the request.
  if (policy.resource.unlimited) return Ok();
  ZX_ASSIGN_OR_RETURN(repository::UserStorageUsage usage, repository::StorageUsage(repo, user_id));
  platform::RuntimeResourcePolicy limits =
      canvas::ApplyDocumentLimitToPolicy(&repo, policy.resource);
  return resource::ValidateStructuredCountQuota(usage, resource::kStructuredKindCanvas,
                                                counts_new_item ? 1 : 0, added_bytes, limits);
}

// `host` must not be null, since its lock is asked for at once. One adapter object stands behind
// all five ports; it and the format_task closure each hold a reference that keeps the host alive
// as long as the service's dependencies.
Service NewFromHost(Repository repo, std::shared_ptr<const Host> host) {
  Dependencies deps;
  auto adapter = std::make_shared<const HostAdapter>(host);
  deps.tasks = adapter;
  deps.secrets = adapter;
  deps.quota = adapter;
  deps.kinds = adapter;
  deps.channels = adapter;
  deps.storage_lock = host->StorageLock();
  deps.format_task = [host](const model::Task& task) { return host->FormatTask(task); };
  // The repository's clock is the workspace's one clock (the real one in
  // the program).
  deps.clock = &repo.clock();
  return Service(std::move(repo), std::move(deps));
}

Service::Service(Repository repo, Dependencies deps)
    : repo_(std::move(repo)), deps_(std::move(deps)) {}

TimePoint Service::Now() const {
  return deps_.clock != nullptr ? deps_.clock->Now() : RealClock().Now();
}

std::string Service::NewRowID() const { return deps_.new_id ? deps_.new_id() : NewID(); }

Status Service::ValidateRunQuota(std::string_view user_id, const Repository& repo,
                                 bool counts_new_item, int64_t added_bytes) const {
  // A missing quota port refuses the write instead of letting it through unchecked.
  if (!deps_.quota) return Fail(Internal("创作配额服务不可用"));
  return deps_.quota->ValidateRun(user_id, repo, counts_new_item, added_bytes);
}

Result<Answer> Service::Dispatch(std::string_view user_id, std::string_view run_id,
                                 std::string_view command, const Command& cmd) const {
  static constexpr std::string_view kLocked[] = {
      "create", "prepare", "execute",          "zadavu",
      "commit", "save",    "proposal-approve", "proposal-invalidate"};
  // Declared at function scope so that, once taken, it is held until the handler has returned and
  // its transaction is over. The commands outside the list, such as approve, claim, heartbeat and
  // release, leave it empty. Handlers called directly, not through Dispatch, do not get this lock.
  std::unique_lock<OwnedMutex> lock;
  if (deps_.storage_lock != nullptr &&
      std::find(std::begin(kLocked), std::end(kLocked), command) != std::end(kLocked)) {
    // Asked before locking, because waiting for a lock this same thread holds would never end.
    if (deps_.storage_lock->HeldByThisThread()) return Fail(Internal(kStorageLockHeld));
    lock = std::unique_lock(*deps_.storage_lock);
  }
  auto text = [](Result<std::string> r) -> Result<Answer> {
    if (!r) return Fail(r.error());
    Answer a;
    a.json = std::move(*r);
    return a;
  };
  if (command == "create") return text(CreateRun(user_id, cmd));
  if (command == "prepare") return text(Prepare(user_id, run_id, cmd));
  if (command == "approve") return text(Approve(user_id, run_id, cmd));
  if (command == "execute") {
    ZX_ASSIGN_OR_RETURN(model::Task task, Execute(user_id, run_id, cmd));
    // Only the returned task is formatted, after Execute has finished.
    if (deps_.format_task) task = deps_.format_task(task);
    Answer a;
    a.task = std::move(task);
    return a;
  }
  if (command == "zadavu") return text(CreateZadavu(user_id, run_id, cmd));
  if (command == "commit") return text(CommitZadavu(user_id, run_id, cmd));
  // Lease, save and proposal commands arrive here together with unknown names; Change sorts them
  // out and refuses the unknown ones.
  return text(Change(user_id, run_id, command, cmd));
}

// Goes through Dispatch, not straight to Execute, to get the storage lock and the task formatting.
// On success the optional is set, since the execute branch fills it.
Result<std::optional<model::Task>> Service::ExecuteSubmission(std::string_view user_id,
                                                              std::string_view run_id,
                                                              const Command& cmd) const {
  ZX_ASSIGN_OR_RETURN(Answer answer, Dispatch(user_id, run_id, "execute", cmd));
  return std::move(answer.task);
}

// Safe to repeat: the client key names the run, and the hash of the canvas id and initial state
// tells a retry from a different request. A retry gets the existing run's detail, a different
// request under the same key a conflict.
Result<std::string> Service::CreateRun(std::string_view user_id_in, const Command& cmd) const {
  std::string user_id = Trim(user_id_in);
  // Trimming serves only the test for emptiness; the key is stored and looked up with its spaces.
  // The limit counts bytes, so 120 allows 40 characters of three UTF-8 bytes each.
  if (user_id.empty() || Trim(cmd.client_key).empty() || cmd.client_key.size() > 120) {
    return Fail(InvalidArgument("缺少稳定会话键"));
  }
  if (cmd.state) ZX_RETURN_IF_ERROR(ValidateJSON(*cmd.state));
  if (!cmd.zadavu_id.empty()) {
    auto canvas = repository::ZadavuProjectForUser(repo_, user_id, cmd.zadavu_id);
    if (!canvas) return Fail(MapError(canvas.error()));
  }
  std::string state = EncodeState(cmd.state);
  // The id and the state are separate elements, so text cannot move from one to the other and give
  // the same hash. An absent state and an explicit null count as the same content.
  json::array key_parts;
  key_parts.emplace_back(json::string(cmd.zadavu_id));
  key_parts.emplace_back(cmd.state ? *cmd.state : json::value(nullptr));

  model::CreationRun run;
  run.id = NewRowID();
  run.user_id = user_id;
  run.client_key = cmd.client_key;
  run.create_hash = Hash(key_parts);
  run.zadavu_id = cmd.zadavu_id;
  run.revision = 1;
  run.status = "idle";
  run.state_json = state;

  // Looked up before the quota check, so a retry still succeeds for a user who has since reached
  // the limit. The comparison uses create_hash, not the current state, which later saves replace.
  auto stored = repository::CreationRunByClientKey(repo_, user_id, cmd.client_key);
  if (stored) {
    if (stored->create_hash != run.create_hash) return Fail(Conflict("同一会话键的内容不同"));
    return DetailOf(user_id, stored->id);
  }
  // Only a missing row means that the key is new; another read error must not lead to an insert.
  if (!stored.error().Is(repository::kErrNotFound)) return Fail(stored.error());
  ZX_RETURN_IF_ERROR(ValidateRunQuota(user_id, repo_, true, static_cast<int64_t>(state.size())));
  ZX_RETURN_IF_ERROR(MapError(repository::CreateCreationRun(repo_, run)));
  return DetailOf(user_id, run.id);
}

// The run is read first under the user's id, so an id that is not found for this user fails before
// its submissions are queried.
Result<std::string> Service::DetailOf(std::string_view user_id, std::string_view run_id) const {
  auto run = repository::CreationRun(repo_, std::string(user_id), std::string(run_id));
  if (!run) return Fail(MapError(run.error()));
  ZX_ASSIGN_OR_RETURN(
      std::vector<model::CreationSubmission> subs,
      repository::CreationSubmissions(repo_, std::string(user_id), std::string(run_id)));
  JsonWriter w;
  w.BeginObject().Raw("run", RunOutput(*run)).BeginArray("submissions");
  for (const model::CreationSubmission& s : subs) w.Raw(SubmissionOutput(s));
  return w.EndArray().EndObject().Done();
}

Result<std::string> Service::Get(std::string_view user_id, std::string_view run_id) const {
  return DetailOf(user_id, run_id);
}

Result<std::string> Service::List(std::string_view user_id) const {
  ZX_ASSIGN_OR_RETURN(std::vector<model::CreationRun> runs,
                      repository::CreationRuns(repo_, std::string(user_id)));
  JsonWriter w;
  w.BeginObject().BeginArray("runs");
  for (const model::CreationRun& run : runs) w.Raw(RunOutput(run));
  return w.EndArray().EndObject().Done();
}

// Owner, epoch and expiry must all hold. The expiry is exclusive: a lease taken at 12:00:00 is
// refused at exactly 12:00:45. An empty owner is refused even when the run's own owner is empty
// too.
Status ValidateGuard(const model::CreationRun& run, int64_t epoch, std::string_view owner,
                     TimePoint now) {
  if (!owner.empty() && owner == run.execution_owner && epoch == run.execution_epoch &&
      run.lease_expires_at && *run.lease_expires_at > now) {
    return Ok();
  }
  return Fail(Conflict("执行控制权已过期，请在当前页面重新接管"));
}

// A live lease of the same owner does not count, so a client may claim again before its own lease
// ends.
bool LeaseHeldByOther(const model::CreationRun& run, std::string_view owner, TimePoint now) {
  return run.lease_expires_at && *run.lease_expires_at > now && !run.execution_owner.empty() &&
         run.execution_owner != owner;
}

// Works as compare-and-set on the epoch. If two pages both read epoch 4 and claim, the first moves
// it to 5 and the second fails on its stale 4. The run is changed only after both checks pass.
Status ClaimLease(model::CreationRun& run, std::string_view owner, int64_t expected_epoch,
                  TimePoint now) {
  if (owner.empty() || owner.size() > 120 || expected_epoch != run.execution_epoch) {
    return Fail(Conflict("执行代次已变化"));
  }
  if (LeaseHeldByOther(run, owner, now)) {
    return Fail(Conflict("当前执行权仍由其他会话持有，过期或释放后才能接管"));
  }
  // Raised even when the same owner claims again, so commands still carrying the old epoch fail in
  // ValidateGuard.
  run.execution_epoch += 1;
  run.execution_owner = std::string(owner);
  run.lease_expires_at = now + kLeaseDuration;
  return Ok();
}

Result<std::string> Service::Change(std::string_view user_id, std::string_view run_id,
                                    std::string_view action, const Command& cmd) const {
  static constexpr std::string_view kActions[] = {
      "claim", "save", "release", "heartbeat", "proposal-approve", "proposal-invalidate"};
  // Checked before the transaction opens; the last else branch below relies on it, as it takes
  // whatever remains to be proposal-invalidate.
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
    return Fail(InvalidArgument(kUnknownCommand));
  }
  std::string answer;
  Status st = repository::MutateCreationRun(
      repo_, std::string(user_id), std::string(run_id),
      [&](model::CreationRun& run, const Repository& tx) -> Status {
        const TimePoint now = Now();
        const int64_t bytes_before = CreationBytes(run);
        bool quota = false;
        // Claim alone skips the guard, because its caller does not hold the lease yet.
        if (action == "claim") {
          ZX_RETURN_IF_ERROR(ClaimLease(run, cmd.owner, cmd.expected_epoch, now));
        } else {
          ZX_RETURN_IF_ERROR(ValidateGuard(run, cmd.execution_epoch, cmd.owner, now));
          if (action == "release") {
            // Clearing the expiry alone is enough: the guard then fails and others may claim.
            // Owner and epoch stay, so the next claim must still name the current epoch.
            run.lease_expires_at.reset();
            answer = R"({"released":true})";
            return Ok();
          }
          if (action == "heartbeat") {
            // Counts from now, not from the old expiry, so frequent beats do not pile up time. A
            // lease that has already run out was refused by the guard above and needs a new claim.
            // Returning early leaves the revision alone, so a beat does not make the page's next
            // save stale.
            run.lease_expires_at = now + kLeaseDuration;
            JsonWriter w;
            answer =
                w.BeginObject().Time("leaseExpiresAt", *run.lease_expires_at).EndObject().Done();
            return Ok();
          }
          if (action == "save") {
            // Stops a save based on an old view: if the page read revision 7 and the run is now at
            // 8, nothing is overwritten.
            if (cmd.revision != run.revision) return Fail(repository::kErrCreationStateChanged);
            if (cmd.state) ZX_RETURN_IF_ERROR(ValidateJSON(*cmd.state));
            if (!IsRunStatus(cmd.status)) return Fail(InvalidArgument("创作状态无效"));
            // Cancellation is final for saves: the state may still be saved, but only with the
            // status kept at cancelled.
            if (run.status == "cancelled" && cmd.status != "cancelled") {
              return Fail(Conflict("已取消会话不能继续执行"));
            }
            run.state_json = EncodeState(cmd.state);
            run.status = cmd.status;
            quota = true;
          } else if (action == "proposal-approve") {
            ZX_ASSIGN_OR_RETURN(bool repeat, ApproveProposal(user_id, run, tx, now, cmd));
            // A repeated approval answers with the run as it stands, without a new revision or
            // quota check.
            if (repeat) {
              answer = RunOutput(run);
              return Ok();
            }
            quota = true;
          } else {
            ZX_RETURN_IF_ERROR(InvalidateProposal(run, tx, cmd));
          }
        }
        // Reached by claim, save, a first approval and invalidation. Claim counts as well, so the
        // page must take the revision for its next save from this answer.
        run.revision += 1;
        if (quota) {
          // Only the growth is passed, because the run's earlier bytes are already in the stored
          // usage: 5000 before and 5600 after asks for 600 more. An error here makes the whole
          // change fail.
          ZX_RETURN_IF_ERROR(
              ValidateRunQuota(user_id, tx, false, CreationBytes(run) - bytes_before));
        }
        // The save that follows moves the update time; the view shows it.
        run.updated_at = tx.Now();
        answer = RunOutput(run);
        return Ok();
      });
  // `answer` may already be filled when the transaction fails, so the status is tested before it
  // is returned.
  if (!st) return Fail(MapError(st.error()));
  return answer;
}

}  // namespace zolvex::creation
