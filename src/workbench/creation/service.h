// Assisted-creation runs: the server's record of one job that the desktop
// page drives on one canvas. The page keeps its plan in an opaque state
// object saved into the run; the run holds that state, its status, the
// execution lease that lets one page instance at a time drive it (45 s,
// fenced by an epoch), the approved proposal (canvas operations with their
// version, hash and the canvas values they will overwrite) and the
// submissions: generation items quoted, approved one to twenty at a time
// and executed as ordinary tasks, each proven again inside the run's
// transaction to lie within the approval and to run on the configuration
// it was quoted on.
//
// Every change of a run is one transaction of the creation store that
// first writes the run row, so two changes of one run never interleave.
// Refusals are AppErrors; store errors pass through MapError.
//
// Threading contract: a Service holds its repository, its ports and no
// mutable state; it may be built per call and used from any thread. The
// storage lock, when set, serialises the commands that write quota-counted
// data; the lock is taken before the database transaction. It is not
// re-entrant: a command that would lock it on a thread already holding it
// is refused with an error naming the storage lock.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/owned_mutex.h"
#include "base/platform/runtime_policy.h"
#include "store/model/assistant_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "workbench/creation/json.h"

namespace zolvex::creation {

inline constexpr std::chrono::seconds kLeaseDuration{45};

// The ten run statuses.
inline constexpr std::string_view kRunStatuses[] = {
    "idle",         "running",        "paused",         "cancelled",        "completed",
    "waiting_task", "waiting_answer", "waiting_zadavu", "waiting_proposal", "waiting_execution",
};

// What proves that the caller holds the execution lease.
struct Guard {
  int64_t execution_epoch = 0;  // "executionEpoch"
  std::string owner;            // "owner"
};

// One canvas operation of a proposal. Encoded in the order of its members,
// empty texts and absent values left out.
struct ZadavuOp {
  std::string type;  // "add_node", "update_node", "connect_nodes", "select_nodes"
  std::string id;
  std::string node_type;  // "nodeType"
  std::string title;
  std::optional<json::object> position;
  std::optional<double> x, y, width, height;
  std::optional<json::object> metadata;
  std::optional<json::object> patch;
  std::string from_node_id, to_node_id;      // "fromNodeId", "toNodeId"
  std::string from_handle_id, to_handle_id;  // "fromHandleId", "toHandleId"
  std::optional<std::vector<std::string>> ids;
};

// The operation's JSON text (nested objects in canonical form).
std::string CanvasOpJSON(const ZadavuOp& op);
// The list's JSON text.
std::string CanvasOpsJSON(const std::vector<ZadavuOp>& ops);
// An operation read from its JSON; members of another type are refused.
Result<ZadavuOp> CanvasOpFromJSON(const json::value& v);
Result<std::vector<ZadavuOp>> CanvasOpsFromJSON(std::string_view text);

// The generation request of one submission.
struct TaskRequest {
  std::string project_id;             // "projectId"
  std::string type;                   // "type"
  std::string operation;              // "operation"
  std::string prompt;                 // "prompt"
  std::string provider;               // "provider"
  std::string model;                  // "model"
  std::string logical_model_id;       // "logicalModelId"
  std::optional<json::object> input;  // "input"; null when absent
  // Not serialised.
  std::string trace_id;
  std::string request_id;
  bool prepare_only = false;
  std::string admission_id;
};

// The eight serialised members in order, the input in canonical form.
std::string TaskRequestJSON(const TaskRequest& request);
Result<TaskRequest> TaskRequestFromJSON(std::string_view text);
// A copy through the JSON form: the serialised members deeply copied, the
// others empty.
Result<TaskRequest> CloneJSON(const TaskRequest& request);

// The one request record of every command.
struct Command : Guard {
  std::string client_key;                   // "clientKey"
  std::string zadavu_id;                    // "zadavuId"
  int64_t revision = 0;                     // "revision"
  int64_t expected_epoch = 0;               // "expectedEpoch"
  std::optional<json::value> state;         // "state"; absent encodes as null
  std::string status;                       // "status"
  int64_t proposal_version = 0;             // "proposalVersion"
  std::optional<json::value> proposal;      // "proposal"
  std::vector<ZadavuOp> ops;                // "ops"
  std::string item_key;                     // "itemKey"
  TaskRequest task;                         // "request"
  std::vector<std::string> submission_ids;  // "submissionIds"
  std::string submission_id;                // "submissionId"
  std::string expected_snapshot_hash;       // "expectedSnapshotHash"
  std::string document;                     // "document", raw JSON text
};

// A write route's body as a command: members of another type, or a body
// that is no JSON object, give 400 "创作请求格式无效"; unknown members are
// ignored. "document" is kept as its compact JSON text.
Result<Command> DecodeCommand(std::string_view body);

// What a quote gives: the task that admission would store (not saved), its
// input decoded and the input's "config".
struct PreparedTask {
  std::optional<model::Task> task;
  std::optional<json::object> input;
  std::optional<json::object> config;
};
// An error passes; the task's input is decoded (its error passes too).
Result<PreparedTask> PreparedFromTask(Result<model::Task> task);

// What was quoted for a submission.
struct Execution {
  std::string model;        // "model"
  std::string config_hash;  // "configHash"
  json::object options;     // "options", left out when empty
};
std::string ExecutionJSON(const Execution& e);
// Empty fields when the text does not decode.
Execution ExecutionFromJSON(std::string_view text);

// ---- Ports.

class Tasks {
 public:
  virtual ~Tasks() = default;
  // Quotes the request without creating a task.
  virtual Result<PreparedTask> Prepare(std::string_view user_id,
                                       const TaskRequest& request) const = 0;
  // Stores the prepared task as a new queued task inside the caller's
  // transaction; the stored task.
  virtual Result<model::Task> Admit(std::string_view user_id, const repository::Repository& repo,
                                    model::Task task) const = 0;
};

class Secrets {
 public:
  virtual ~Secrets() = default;
  // Seals the credentials inside a task input in place.
  virtual Status Protect(json::object& input) const = 0;
};

class Quota {
 public:
  virtual ~Quota() = default;
  // The structured-data and canvas-count quota with `added_bytes` more.
  virtual Status ValidateZadavu(std::string_view user_id, const repository::Repository& repo,
                                bool counts_new_item, int64_t added_bytes) const = 0;
  // The same with the bytes of all creation data of the user added.
  virtual Status ValidateRun(std::string_view user_id, const repository::Repository& repo,
                             bool counts_new_item, int64_t added_bytes) const = 0;
};

class TaskKinds {
 public:
  virtual ~TaskKinds() = default;
  virtual bool UsesTextReplay(const json::object& input) const = 0;
};

// Where a user's own channels are and what the task road will have to
// open, so that a quote is refused while the user can still be told why.
class Channels {
 public:
  virtual ~Channels() = default;
  // The workspace's effective provider configuration as JSON text ("" when
  // it has none): the user's own channels, which no stored row stands for.
  virtual Result<std::string> LocalModelConfig() const = 0;
  // Opens the keys of the stored channel as the task road opens them when
  // it runs a task there; the error when this workspace cannot.
  virtual Status OpenStoredChannel(std::string_view channel_id) const = 0;
  // Opens the sealed members of a task input as the task road does.
  virtual Status OpenTaskInput(std::string_view input_json) const = 0;
};

// What the application implements.
class Host {
 public:
  virtual ~Host() = default;
  virtual Result<PreparedTask> Prepare(std::string_view user_id,
                                       const TaskRequest& request) const = 0;
  virtual Result<model::Task> Admit(std::string_view user_id, const repository::Repository& repo,
                                    model::Task task) const = 0;
  virtual Status Protect(json::object& input) const = 0;
  virtual Status ValidateZadavu(std::string_view user_id, const repository::Repository& repo,
                                bool counts_new_item, int64_t added_bytes) const = 0;
  virtual bool UsesTextReplay(const json::object& input) const = 0;
  virtual OwnedMutex* StorageLock() const = 0;
  virtual model::Task FormatTask(const model::Task& task) const = 0;
  virtual Result<std::string> LocalModelConfig() const = 0;
  virtual Status OpenStoredChannel(std::string_view channel_id) const = 0;
  virtual Status OpenTaskInput(std::string_view input_json) const = 0;
};

// The functions the application fills in; every one must be set.
struct HostConfig {
  OwnedMutex* storage_lock = nullptr;
  // Task admission of the request (which carries prepare_only): the built
  // row, not stored, its credentials not yet sealed.
  std::function<Result<model::Task>(std::string_view user_id, const TaskRequest& request)>
      prepare_task;
  std::function<Result<platform::RuntimePolicySetting>(const repository::Repository& repo)>
      runtime_policy;
  std::function<Status(json::object& input)> protect_secrets;
  std::function<bool(const json::object& input)> uses_text_replay;
  std::function<model::Task(const model::Task& task)> format_task;
  // The three questions of the Channels port.
  std::function<Result<std::string>()> local_model_config;
  std::function<Status(std::string_view channel_id)> open_stored_channel;
  std::function<Status(std::string_view input_json)> open_task_input;
};

// A host over the configuration; 500 naming the first field left empty.
Result<std::shared_ptr<const Host>> NewConfigHost(HostConfig config);

// The structured-data and canvas-count quota under the policy that
// `runtime_policy` reads.
Status ValidateZadavuWithPolicy(
    std::string_view user_id, const repository::Repository& repo, bool counts_new_item,
    int64_t added_bytes,
    const std::function<Result<platform::RuntimePolicySetting>(const repository::Repository&)>&
        runtime_policy);

struct Dependencies {
  std::shared_ptr<const Tasks> tasks;
  std::shared_ptr<const Secrets> secrets;
  std::shared_ptr<const Quota> quota;
  std::shared_ptr<const TaskKinds> kinds;
  std::shared_ptr<const Channels> channels;
  OwnedMutex* storage_lock = nullptr;
  std::function<model::Task(const model::Task&)> format_task;
  const Clock* clock = nullptr;         // the real clock when null
  std::function<std::string()> new_id;  // the kernel's NewID when empty
};

// The channel a quoted task runs on. A stored channel is a row of the
// database with its own keys; a route of a logical model names a stored
// channel model row, whose channel may be one of the user's configuration
// (the row then holds no key); the user's own channel is only in the
// configuration.
struct QuotedChannel {
  enum class Kind { kStored, kRouted, kConfigured };
  Kind kind = Kind::kStored;
  std::string id;     // the channel's id
  std::string model;  // the model key on it
  // The channel's entry of the configuration: always for kConfigured, for
  // kRouted when the configuration has the channel.
  bool configured = false;
  std::string capability_config;  // the configured model's document, JSON text
};

// A model of a channel of the user's configuration as a signature covers
// it: the channel's non-secret fields and the model's profile, in canonical
// JSON, and the profile's capability document.
struct ConfiguredModel {
  std::string signature;
  std::string capability_config;
};

// The model of the user's channel in the configuration document; nullopt
// when no channel has the id (an empty document has none). 400
// "指定的渠道不可用" when the channel is switched off, "指定的模型不存在"
// when it does not list the model; the decoder's error for a document
// that does not read.
Result<std::optional<ConfiguredModel>> ConfiguredChannelModel(std::string_view document,
                                                              std::string_view channel_id,
                                                              std::string_view model);

// The answer of a command: JSON text, or for "execute" a task.
struct Answer {
  std::string json;
  std::optional<model::Task> task;
};

// Maps the store's errors to the user's: the active-task limit, an
// unavailable logical model, a changed state and a missing row, in that
// order; anything else unchanged.
Error MapError(const Error& err);
Status MapError(Status st);

// The run view, the submission view and the detail.
std::string RunOutput(const model::CreationRun& run);
std::string SubmissionOutput(const model::CreationSubmission& submission);

class Service {
 public:
  Service(repository::Repository repo, Dependencies deps);

  Result<Answer> Dispatch(std::string_view user_id, std::string_view run_id,
                          std::string_view command, const Command& cmd) const;
  // {"run": ..., "submissions": [...]}.
  Result<std::string> CreateRun(std::string_view user_id, const Command& cmd) const;
  Result<std::string> Get(std::string_view user_id, std::string_view run_id) const;
  // {"runs": [...]}.
  Result<std::string> List(std::string_view user_id) const;
  // The run view, or {"released":true}, or {"leaseExpiresAt":...}.
  Result<std::string> Change(std::string_view user_id, std::string_view run_id,
                             std::string_view action, const Command& cmd) const;
  Result<std::optional<model::Task>> ExecuteSubmission(std::string_view user_id,
                                                       std::string_view run_id,
                                                       const Command& cmd) const;

  // The run's canvas: {"document": ..., "snapshotHash": ...}.
  Result<std::string> ZadavuSnapshot(std::string_view user_id, std::string_view run_id) const;
  // {"run": ..., "zadavuId": ...}: a new canvas once the proposal is
  // approved, or the canvas the run has.
  Result<std::string> CreateZadavu(std::string_view user_id, std::string_view run_id,
                                   const Command& cmd) const;
  // {"snapshotHash": ...} of the committed document.
  Result<std::string> CommitZadavu(std::string_view user_id, std::string_view run_id,
                                   const Command& cmd) const;

  // Submissions.
  Result<std::string> Prepare(std::string_view user_id, std::string_view run_id,
                              const Command& cmd) const;
  // {"submissions": [...]} in the order of the ids.
  Result<std::string> Approve(std::string_view user_id, std::string_view run_id,
                              const Command& cmd) const;
  Result<model::Task> Execute(std::string_view user_id, std::string_view run_id,
                              const Command& cmd) const;

  // Whether the request lies inside the run's approved proposal of that
  // version; 409 naming the first rule it breaks.
  static Status ValidateSubmissionScope(const model::CreationRun& run, int64_t proposal_version,
                                        const TaskRequest& request);

  // ---- The policy of creation tasks (policy.cc), exposed for tests.
  Status ConstrainTask(std::string_view user_id, const repository::Repository& repo,
                       TaskRequest& request) const;

  TimePoint Now() const;

 private:
  std::string NewRowID() const;
  Status ValidateRunQuota(std::string_view user_id, const repository::Repository& repo,
                          bool counts_new_item, int64_t added_bytes) const;
  Result<std::string> DetailOf(std::string_view user_id, std::string_view run_id) const;
  Result<bool> ApproveProposal(std::string_view user_id, model::CreationRun& run,
                               const repository::Repository& tx, TimePoint now,
                               const Command& cmd) const;
  Status InvalidateProposal(model::CreationRun& run, const repository::Repository& tx,
                            const Command& cmd) const;

  // Submission steps.
  struct Quote {
    PreparedTask prepared;
    QuotedChannel channel;
  };
  Result<Quote> QuoteTask(std::string_view user_id, const repository::Repository& repo,
                          TaskRequest& request) const;
  // The channel the prepared task runs on, found and proven usable: it
  // exists, is enabled, lists the model and its keys open here.
  Result<QuotedChannel> ResolveQuotedChannel(const repository::Repository& repo,
                                             const TaskRequest& request,
                                             const PreparedTask& prepared) const;
  // The configuration signature of the task on that channel, and the 409
  // "模型执行配置已更新，请重新确认" when it is no longer `signature`.
  Result<std::string> ConfigSignature(const repository::Repository& repo, const model::Task& task,
                                      const QuotedChannel& channel) const;
  Status CheckSignature(const repository::Repository& repo, const model::Task& task,
                        const QuotedChannel& channel, const std::string& signature) const;
  struct Built {
    model::CreationSubmission submission;
    TaskRequest request;
  };
  Result<Built> BuildSubmission(std::string_view user_id, const repository::Repository& repo,
                                const model::CreationRun& run, const std::string& item_key,
                                int64_t proposal_version, const TaskRequest& request) const;
  struct Quoted {
    PreparedTask prepared;
    QuotedChannel channel;
    std::string signature;
    Execution execution;
  };
  // Quotes a stored submission again; the task takes the trace and request
  // ids of `cmd`, the command that asks for it (the stored request never
  // carries them).
  Result<Quoted> QuoteStored(std::string_view user_id, const model::CreationSubmission& sub,
                             const Command& cmd) const;

  Status ValidateZadavuQuota(std::string_view user_id, const repository::Repository& repo,
                             bool counts_new_item, int64_t added_bytes) const;
  Status SaveZadavuWithHistory(const repository::Repository& repo, model::ZadavuProject& canvas,
                               const std::string& previous) const;

  Status ValidateLiveImageReferences(std::string_view user_id, const repository::Repository& repo,
                                     const TaskRequest& request) const;

  repository::Repository repo_;
  Dependencies deps_;
};

// The service over the host: its lock and task presentation, one adapter
// serving the task, secret, quota and kind ports, the repository's clock
// and the kernel's ids.
Service NewFromHost(repository::Repository repo, std::shared_ptr<const Host> host);

// The lease helpers.
Status ValidateGuard(const model::CreationRun& run, int64_t epoch, std::string_view owner,
                     TimePoint now);
bool LeaseHeldByOther(const model::CreationRun& run, std::string_view owner, TimePoint now);
Status ClaimLease(model::CreationRun& run, std::string_view owner, int64_t expected_epoch,
                  TimePoint now);

// The proposal helpers.
Status ValidateOps(const std::vector<ZadavuOp>& ops);
Result<std::string> ApprovalBaseline(std::string_view document, const std::vector<ZadavuOp>& ops);

// The checks of a quote's answer.
Status MatchResolvedSpec(const json::object* requested, const json::object* prepared);
Status AssertTextReferenceCapacity(const repository::Repository& repo, std::string_view channel_id,
                                   std::string_view model_key, int64_t image_count);
// The same against a capability document given as JSON text.
Status AssertTextReferenceCapacityOf(std::string_view capability_config_json, int64_t image_count);
int64_t PreparedImageCount(std::string_view input_json);
Status ValidatePreparedProtocol(std::string_view input_json);
Execution ExecutionFor(const model::Task& task, const std::string& signature);
Status CheckConfigSignature(const repository::Repository& repo, const model::Task& task,
                            const std::string& signature);

}  // namespace zolvex::creation
