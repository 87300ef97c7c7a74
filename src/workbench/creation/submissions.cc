// Submissions: the generation items of a run between their quote, their
// approval and their task. The slow work (quotes, lookups) runs before the
// run transaction; inside it only the re-checks, the admission and the
// writes remain.
#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/creation/creation_store.h"
#include "store/repository/tasks/task_completion.h"
#include "workbench/creation/service.h"

namespace zolvex::creation {
namespace {

using repository::Repository;

// These types take the planning path: they need no approved proposal, but QuoteTask holds them to
// the text reference limits.
bool IsPlanning(std::string_view type) { return type == "zadavu_text" || type == "text"; }

// Accepts null and returns null for a missing or non-object member, so lookups chain without a
// check at each level.
const json::object* FindObjectMember(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

std::string TextAt(const json::object* o, std::string_view key) {
  return StringValue(o != nullptr ? o->if_contains(key) : nullptr);
}

// Empty, "auto" and "any" form one class, so a node approved without a quality still matches a
// request for "auto".
bool AnyQuality(std::string_view q) {
  return q.empty() || EqualFoldAscii(q, "auto") || EqualFoldAscii(q, "any");
}

// A submission prepared under an approved proposal must still name the
// run's approved proposal.
Status CheckProposalHash(const model::CreationRun& run, const model::CreationSubmission& sub) {
  // Version 0 skips the check. For later versions the hash is compared because
  // ValidateSubmissionScope looks only at the version number, and for planning requests not even
  // at that.
  if (sub.proposal_version > 0 && sub.proposal_hash != run.approved_proposal_hash) {
    return Fail(repository::kErrCreationStateChanged);
  }
  return Ok();
}

}  // namespace

// Compares a request with what the run has approved and stops at the first mismatch. It works from
// its arguments alone and reads no store, so callers run it once before the slow quote and again
// inside the run transaction on the reloaded run.
Status Service::ValidateSubmissionScope(const model::CreationRun& run, int64_t proposal_version,
                                        const TaskRequest& request) {
  if (run.status == "paused" || run.status == "cancelled" || run.status == "completed") {
    return Fail(Conflict("请先恢复创作任务"));
  }
  if (IsPlanning(request.type)) {
    // Planning returns here, before any approval is required. A request with no project passes,
    // but a named one has to be the run's own canvas.
    if (request.project_id.empty() || request.project_id == run.zadavu_id) return Ok();
    return Fail(Conflict("规划任务的画布关联不匹配"));
  }
  // The empty test comes first because a run without a canvas and a request without a project
  // would otherwise compare equal.
  if (run.zadavu_id.empty() || run.zadavu_id != request.project_id) {
    return Fail(Conflict("媒体任务必须提交到当前创作画布"));
  }
  if (!run.approved_at || run.approved_proposal_hash.empty() ||
      run.approved_proposal_version != proposal_version) {
    return Fail(Conflict("请先确认当前方案"));
  }
  std::vector<ZadavuOp> ops;
  // Operations that fail to decode leave the list empty, so no node matches below and the media
  // task is refused.
  if (auto decoded = CanvasOpsFromJSON(run.approved_operations_json)) ops = std::move(*decoded);
  const json::object* input = request.input ? &*request.input : nullptr;
  std::string target = TextAt(input, "nodeId");
  // The nodeId at the top of the input wins, and the one in its metadata is read only when the
  // first is empty.
  if (target.empty()) target = TextAt(FindObjectMember(input, "metadata"), "nodeId");
  const ZadavuOp* approval = nullptr;
  if (!target.empty()) {
    // The first add or update operation naming the node becomes the approval. Later operations on
    // the same id are not merged into it.
    for (const ZadavuOp& op : ops) {
      if ((op.type == "add_node" || op.type == "update_node") && op.id == target) {
        approval = &op;
        break;
      }
    }
  }
  if (approval == nullptr) return Fail(Conflict("任务节点不在已批准方案范围内"));

  json::object meta;
  if (const json::object* patched =
          FindObjectMember(approval->patch ? &*approval->patch : nullptr, "metadata")) {
    meta = *patched;
  }
  // The operation's own metadata is laid over the patch's, key by key. A patch with prompt "a" and
  // model "m" under metadata with prompt "b" gives prompt "b" and model "m".
  if (approval->metadata) {
    for (const auto& member : *approval->metadata) meta[member.key()] = member.value();
  }
  std::string prompt = TextAt(&meta, "prompt");
  if (prompt.empty()) prompt = TextAt(&meta, "text");
  // A node approved without prompt or text authorises nothing. Blanks around the requested prompt
  // are ignored, while any other difference counts as a new prompt.
  if (prompt.empty() || prompt != Trim(request.prompt)) {
    return Fail(Conflict("任务提示词已超出获批方案"));
  }
  std::string model = TextAt(&meta, "model");
  if (model.empty() || model != request.model) return Fail(Conflict("模型与已批准方案不同"));

  const json::object* config = FindObjectMember(input, "config");
  // Each pair holds the key in the request's config, then the key in the node's metadata. They
  // differ only for the duration, which is videoSeconds in one and seconds in the other.
  static constexpr std::pair<std::string_view, std::string_view> kSpecPairs[] = {
      {"size", "size"},
      {"videoSeconds", "seconds"},
      {"vquality", "vquality"},
      {"quality", "quality"}};
  for (const auto& [config_key, meta_key] : kSpecPairs) {
    std::string approved = TextAt(&meta, meta_key);
    std::string requested = TextAt(config, config_key);
    bool match;
    // Quality is stricter than the other specs about an empty approval: approved "" with requested
    // "high" fails, since "high" is outside the any-quality class, whereas approved "" for size
    // accepts every size.
    if (config_key == "quality") {
      match =
          (AnyQuality(approved) && AnyQuality(requested)) || EqualFoldAscii(approved, requested);
    } else {
      match = approved.empty() || approved == requested;
    }
    if (!match) return Fail(Conflict("生成规格与已批准方案不同"));
  }

  // A missing or non-array list counts as empty on either side, so a request without references
  // matches a node without them.
  static const json::array kNone;
  const json::value* node_ids = meta.if_contains("referenceNodeIds");
  const json::array& approved_refs =
      node_ids != nullptr && node_ids->is_array() ? node_ids->get_array() : kNone;
  const json::value* images = input != nullptr ? input->if_contains("referenceImages") : nullptr;
  const json::array& requested_refs =
      images != nullptr && images->is_array() ? images->get_array() : kNone;
  if (approved_refs.size() != requested_refs.size()) {
    return Fail(Conflict("参考素材数量与已批准方案不同"));
  }
  // References are compared by position, so approved ids a, b do not match requested b, a. An
  // entry that is not an object reads as an empty id.
  for (size_t i = 0; i < approved_refs.size(); ++i) {
    const json::value& ref = requested_refs[i];
    std::string id = ref.is_object() ? TextAt(&ref.get_object(), "id") : std::string();
    if (StringValue(&approved_refs[i]) != id) return Fail(Conflict("参考素材与已批准方案不同"));
  }
  // Nothing in the approved metadata is consulted for these two lists, so any entry in them is
  // refused. An absent or empty list passes.
  for (std::string_view list : {"referenceVideos", "referenceAudios"}) {
    const json::value* v = input != nullptr ? input->if_contains(list) : nullptr;
    if (v != nullptr && v->is_array() && !v->get_array().empty()) {
      return Fail(Conflict("本期方案尚未授权视频或音频参考输入"));
    }
  }
  return Ok();
}

// Resolves a request into a prepared task and its channel without admitting anything. The request
// is taken by reference so that whatever ConstrainTask changes reaches the caller, and
// BuildSubmission stores that form.
Result<Service::Quote> Service::QuoteTask(std::string_view user_id, const Repository& repo,
                                          TaskRequest& request) const {
  if (!deps_.tasks) return Fail(Internal("任务准备端口不可用"));
  ZX_RETURN_IF_ERROR(ConstrainTask(user_id, repo, request));
  std::optional<json::object> requested;
  // The requested config is copied before Prepare runs, so that MatchResolvedSpec can hold the
  // resolved config against what was asked for.
  if (const json::value* c = request.input->if_contains("config"); c && c->is_object()) {
    requested = c->get_object();
  }
  TaskRequest quote = request;
  // The flag is set on a copy. On the caller's request it would end up in the JSON and hash that
  // BuildSubmission stores.
  quote.prepare_only = true;
  Quote out;
  ZX_ASSIGN_OR_RETURN(out.prepared, deps_.tasks->Prepare(user_id, quote));
  const PreparedTask& prepared = out.prepared;
  // Callers dereference prepared.task without a test of their own and rely on this one.
  if (!prepared.task) return Fail(Internal("任务准备未返回可执行描述"));
  ZX_RETURN_IF_ERROR(MatchResolvedSpec(requested ? &*requested : nullptr,
                                       prepared.config ? &*prepared.config : nullptr));
  ZX_ASSIGN_OR_RETURN(out.channel, ResolveQuotedChannel(repo, request, prepared));
  if (IsPlanning(request.type)) {
    const int64_t images = PreparedImageCount(prepared.task->input_json);
    // A configured channel carries its own capability config. Otherwise the capacity is looked up
    // in the store by channel id and model.
    if (out.channel.configured) {
      ZX_RETURN_IF_ERROR(AssertTextReferenceCapacityOf(out.channel.capability_config, images));
    } else {
      ZX_RETURN_IF_ERROR(
          AssertTextReferenceCapacity(repo, out.channel.id, out.channel.model, images));
    }
    ZX_RETURN_IF_ERROR(ValidatePreparedProtocol(prepared.task->input_json));
  }
  return out;
}

// Quotes the request and fills a new submission row in memory, while saving is left to Prepare.
// The row pins both sides of the later comparison: request_hash for what was asked, execution_json
// and config_signature for how it would run.
Result<Service::Built> Service::BuildSubmission(std::string_view user_id, const Repository& repo,
                                                const model::CreationRun& run,
                                                const std::string& item_key,
                                                int64_t proposal_version,
                                                const TaskRequest& request) const {
  // QuoteTask may change its request, so it works on a clone and the caller's command stays as it
  // was.
  ZX_ASSIGN_OR_RETURN(TaskRequest normalised, CloneJSON(request));
  ZX_ASSIGN_OR_RETURN(Quote quote, QuoteTask(user_id, repo, normalised));
  ZX_ASSIGN_OR_RETURN(std::string signature,
                      ConfigSignature(repo, *quote.prepared.task, quote.channel));
  Execution execution = ExecutionFor(*quote.prepared.task, signature);
  Built built;
  model::CreationSubmission& sub = built.submission;
  sub.id = NewRowID();
  sub.user_id = std::string(user_id);
  sub.run_id = run.id;
  sub.item_key = item_key;
  sub.proposal_version = proposal_version;
  // The hash is a snapshot taken now. CheckProposalHash later compares it with the run's hash at
  // approval and at execution.
  sub.proposal_hash = run.approved_proposal_hash;
  sub.request_json = TaskRequestJSON(normalised);
  // The hash covers the normalised request, so two calls that normalise to the same JSON count as
  // the same request.
  sub.request_hash = HashText(sub.request_json);
  sub.execution_json = ExecutionJSON(execution);
  sub.config_signature = std::move(signature);
  built.request = std::move(normalised);
  return built;
}

// Stores one submission per item key and can be repeated: the same request under the same key
// returns the row already saved. The quote runs outside the transaction, which is why the guard
// and the scope are checked twice.
Result<std::string> Service::Prepare(std::string_view user_id, std::string_view run_id,
                                     const Command& cmd) const {
  if (cmd.item_key.empty() || cmd.item_key.size() > 160) {
    return Fail(InvalidArgument("缺少稳定执行项键"));
  }
  const std::string user(user_id), id(run_id);
  auto run = repository::CreationRun(repo_, user, id);
  if (!run) return Fail(MapError(run.error()));
  ZX_RETURN_IF_ERROR(ValidateGuard(*run, cmd.execution_epoch, cmd.owner, Now()));
  ZX_RETURN_IF_ERROR(ValidateSubmissionScope(*run, cmd.proposal_version, cmd.task));
  ZX_ASSIGN_OR_RETURN(Built built, BuildSubmission(user_id, repo_, *run, cmd.item_key,
                                                   cmd.proposal_version, cmd.task));
  model::CreationSubmission result;
  Status st = repository::MutateCreationRun(
      repo_, user, id, [&](model::CreationRun& current, const Repository& tx) -> Status {
        ZX_RETURN_IF_ERROR(ValidateGuard(current, cmd.execution_epoch, cmd.owner, Now()));
        // The second check takes the normalised request, the one that will be stored, against the
        // run as it is now.
        ZX_RETURN_IF_ERROR(ValidateSubmissionScope(current, cmd.proposal_version, built.request));
        ZX_ASSIGN_OR_RETURN(std::vector<model::CreationSubmission> subs,
                            repository::CreationSubmissions(tx, user, id));
        // An existing key is never overwritten. Key "a" sent again with the same hash and version
        // returns its row, including any approval it has gained, while a changed prompt under "a"
        // fails as a state change.
        for (model::CreationSubmission& s : subs) {
          if (s.item_key != cmd.item_key) continue;
          if (s.request_hash == built.submission.request_hash &&
              s.proposal_version == built.submission.proposal_version) {
            result = std::move(s);
            return Ok();
          }
          return Fail(repository::kErrCreationStateChanged);
        }
        const model::CreationSubmission& fresh = built.submission;
        // Only a new row reaches the quota check, so a repeat is not charged again. The size is
        // the sum of the bytes in the three large text columns.
        ZX_RETURN_IF_ERROR(ValidateRunQuota(
            user_id, tx, false,
            static_cast<int64_t>(fresh.request_json.size() + fresh.execution_json.size() +
                                 fresh.config_signature.size())));
        result = built.submission;
        return repository::SaveCreationSubmission(tx, result);
      });
  if (!st) return Fail(MapError(st.error()));
  return SubmissionOutput(result);
}

// Runs the quote again from the stored request, so the result reflects the configuration as it is
// now. It does not compare the two itself: Approve and Execute set its config_hash against the
// stored execution.
Result<Service::Quoted> Service::QuoteStored(std::string_view user_id,
                                             const model::CreationSubmission& sub,
                                             const Command& cmd) const {
  ZX_ASSIGN_OR_RETURN(TaskRequest request, TaskRequestFromJSON(sub.request_json));
  // The trace and request ids are those of the current call, not of the one that prepared the
  // item.
  request.trace_id = cmd.task.trace_id;
  request.request_id = cmd.task.request_id;
  Quoted q;
  ZX_ASSIGN_OR_RETURN(Quote quote, QuoteTask(user_id, repo_, request));
  q.prepared = std::move(quote.prepared);
  q.channel = std::move(quote.channel);
  ZX_ASSIGN_OR_RETURN(q.signature, ConfigSignature(repo_, *q.prepared.task, q.channel));
  q.execution = ExecutionFor(*q.prepared.task, q.signature);
  return q;
}

// Approves up to 20 submissions in one run transaction. Each is quoted again beforehand, and
// inside the transaction only the signature of that quote is checked, which keeps the slow calls
// out of it.
Result<std::string> Service::Approve(std::string_view user_id, std::string_view run_id,
                                     const Command& cmd) const {
  if (cmd.submission_ids.empty() || cmd.submission_ids.size() > 20) {
    return Fail(InvalidArgument("请选择 1 到 20 项生成任务"));
  }
  const std::string user(user_id), id(run_id);
  // Runs parallel to cmd.submission_ids: filled in that order here and read by the same index in
  // the transaction.
  std::vector<Quoted> quotes;
  for (const std::string& sid : cmd.submission_ids) {
    auto sub = repository::CreationSubmission(repo_, user, id, sid);
    if (!sub) return Fail(MapError(sub.error()));
    ZX_ASSIGN_OR_RETURN(Quoted q, QuoteStored(user_id, *sub, cmd));
    if (q.execution.config_hash != ExecutionFromJSON(sub->execution_json).config_hash) {
      return Fail(Conflict("执行配置已变化，请重新准备并确认"));
    }
    quotes.push_back(std::move(q));
  }
  std::string answer;
  Status st = repository::MutateCreationRun(
      repo_, user, id, [&](model::CreationRun& run, const Repository& tx) -> Status {
        ZX_RETURN_IF_ERROR(ValidateGuard(run, cmd.execution_epoch, cmd.owner, Now()));
        // Taken once, so all items approved by this call carry the same time.
        const TimePoint approved_at = Now();
        JsonWriter w;
        w.BeginObject().BeginArray("submissions");
        for (size_t i = 0; i < cmd.submission_ids.size(); ++i) {
          // The row is read again because it may have been revoked or changed while the quotes
          // ran.
          ZX_ASSIGN_OR_RETURN(model::CreationSubmission sub,
                              repository::CreationSubmission(tx, user, id, cmd.submission_ids[i]));
          if (sub.revoked_at) return Fail(Conflict("执行项已撤销"));
          ZX_ASSIGN_OR_RETURN(TaskRequest request, TaskRequestFromJSON(sub.request_json));
          ZX_RETURN_IF_ERROR(ValidateSubmissionScope(run, sub.proposal_version, request));
          ZX_RETURN_IF_ERROR(CheckProposalHash(run, sub));
          ZX_RETURN_IF_ERROR(
              CheckSignature(tx, *quotes[i].prepared.task, quotes[i].channel, quotes[i].signature));
          // An item approved earlier keeps its first approval time and is not saved again, yet it
          // still has to pass the checks above and appears in the answer.
          if (!sub.approved_at) {
            sub.approved_at = approved_at;
            ZX_RETURN_IF_ERROR(repository::SaveCreationSubmission(tx, sub));
          }
          w.Raw(SubmissionOutput(sub));
        }
        answer = w.EndArray().EndObject().Done();
        return Ok();
      });
  if (!st) return Fail(MapError(st.error()));
  return answer;
}

// Turns an approved submission into a task, at most one per submission. The task link is looked up
// before the quote to spare the work, and again in the transaction, where it decides.
Result<model::Task> Service::Execute(std::string_view user_id, std::string_view run_id,
                                     const Command& cmd) const {
  const std::string user(user_id), id(run_id);
  auto run = repository::CreationRun(repo_, user, id);
  if (!run) return Fail(MapError(run.error()));
  ZX_RETURN_IF_ERROR(ValidateGuard(*run, cmd.execution_epoch, cmd.owner, Now()));
  auto sub = repository::CreationSubmission(repo_, user, id, cmd.submission_id);
  if (!sub) return Fail(MapError(sub.error()));
  // A retry after success gets the existing task, with no new quote and no comparison of
  // configurations.
  if (sub->task_id) return repository::TaskForUser(repo_, user, *sub->task_id);

  ZX_ASSIGN_OR_RETURN(TaskRequest request, TaskRequestFromJSON(sub->request_json));
  ZX_RETURN_IF_ERROR(ValidateSubmissionScope(*run, sub->proposal_version, request));
  ZX_ASSIGN_OR_RETURN(Quoted q, QuoteStored(user_id, *sub, cmd));
  if (q.execution.config_hash != ExecutionFromJSON(sub->execution_json).config_hash) {
    return Fail(Conflict("执行配置已变化，请重新确认"));
  }
  model::Task task = *q.prepared.task;
  json::object input;
  // The input object from the preparation is preferred, and the task's own JSON is parsed only
  // when there is none.
  if (q.prepared.input) {
    input = *q.prepared.input;
  } else {
    ZX_ASSIGN_OR_RETURN(input, ParseJsonObject(task.input_json));
  }
  if (!deps_.secrets) return Fail(Internal("任务密钥保护不可用"));
  // Protect has to run before the input is serialised, so that the task handed to Admit carries
  // the protected form.
  ZX_RETURN_IF_ERROR(deps_.secrets->Protect(input));
  task.input_json = WriteJson(input);
  task.creation_submission_id = sub->id;

  model::Task admitted;
  Status st = repository::MutateCreationRun(
      repo_, user, id, [&](model::CreationRun& current, const Repository& tx) -> Status {
        ZX_RETURN_IF_ERROR(ValidateGuard(current, cmd.execution_epoch, cmd.owner, Now()));
        ZX_ASSIGN_OR_RETURN(model::CreationSubmission fresh,
                            repository::CreationSubmission(tx, user, id, cmd.submission_id));
        // Another call may have admitted the task during the quote. Returning its task here
        // prevents a second admission.
        if (fresh.task_id) {
          ZX_ASSIGN_OR_RETURN(admitted, repository::TaskForUser(tx, user, *fresh.task_id));
          return Ok();
        }
        // Approval and revocation are tested here only, on the fresh row, since either may have
        // changed while the quote ran.
        if (!fresh.approved_at || fresh.revoked_at) {
          return Fail(Conflict("任务尚未批准或执行项已撤销"));
        }
        ZX_RETURN_IF_ERROR(ValidateSubmissionScope(current, fresh.proposal_version, request));
        ZX_RETURN_IF_ERROR(CheckProposalHash(current, fresh));
        ZX_RETURN_IF_ERROR(CheckSignature(tx, task, q.channel, q.signature));
        ZX_ASSIGN_OR_RETURN(admitted, deps_.tasks->Admit(user_id, tx, task));
        // An empty id stored in task_id would still count as set, and later calls would look up a
        // task without an id instead of admitting one.
        if (admitted.id.empty()) return Fail(Internal("任务准入未返回可保存的任务"));
        // The link is saved in the transaction that admitted the task, so the next call finds it
        // and stops early.
        fresh.task_id = admitted.id;
        return repository::SaveCreationSubmission(tx, fresh);
      });
  if (!st) return Fail(MapError(st.error()));
  return admitted;
}

}  // namespace zolvex::creation
