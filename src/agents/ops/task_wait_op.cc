/*
 * Polls a set of tasks until each has ended, the deadline passes, the request ends or a task turns
 * out to be missing. Each pass reads the tasks in one call, maps each to a wait state through
 * TaskWaitStateOf and gathers views and counts in a fresh TaskWaitObservation; the loop in
 * OpTaskWait judges only the latest pass. The answer is built from that pass, and the optional
 * canvas check runs once after the loop. A provider's "succeeded" is not an end by itself: the
 * outputs must also be saved or have failed for good.
 */
#include "agents/ops/task_wait_op.h"

#include <algorithm>
#include <boost/json/value_from.hpp>
#include <set>

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::ops {

namespace task_wait_internal {

// The longest pause between two passes; a full wait of 25,000 ms is cut into about 50 of them when
// nothing wakes it earlier.
constexpr auto kTaskWaitPoll = std::chrono::milliseconds(500);
constexpr int64_t kTaskWaitMaxMs = 25'000;

struct TaskWaitArgs {
  std::string task_id;
  std::vector<std::string> task_ids;
  std::string zadavu_id;
  std::string node_id;
  // Absent and 0 differ: absent means the full 25 s, 0 means one look without waiting.
  std::optional<int64_t> timeout_ms;
  template <class F>
  void Fields(F& f) {
    f("taskId", task_id);
    f("taskIds", task_ids);
    f("zadavuId", zadavu_id);
    f("nodeId", node_id);
    f("timeoutMs", timeout_ms);
  }
};

struct TaskWaitObservation {
  boost::json::array views;
  // Ids without a task. A single entry ends the wait with an error, whereas observation_failed
  // lets it go on.
  std::vector<std::string> missing;
  std::vector<std::string> failed_ids;
  size_t ended = 0;  // views whose state is completed or failed
  size_t completed = 0;
  bool cancelled = false;
  bool observation_failed = false;
  bool deadline_in_pass = false;
};

std::string TaskWaitPhase(const model::Task& t) {
  return t.outcome ? ToLowerAscii(Trim(t.outcome->phase)) : "";
}

// True only when nothing is left to fetch. Each listed output needs a resource id and no error
// code. With no outputs listed, the raw result must be present and its inspection must find
// neither outputs nor an unsupported reason, so a result that still names outputs not yet recorded
// does not pass as complete.
bool TaskWaitSaved(const model::Task& t) {
  if (t.status != "succeeded") return false;
  const std::string phase = TaskWaitPhase(t);
  if (!phase.empty() && phase != "ready") return false;
  const std::string state = ToLowerAscii(Trim(t.result_state));
  if (!state.empty() && state != "ready" && state != "succeeded") return false;
  if (!t.outputs.empty()) {
    return std::all_of(t.outputs.begin(), t.outputs.end(), [](const model::TaskOutput& o) {
      return !Trim(o.resource_id).empty() && o.materialization_error_code.empty();
    });
  }
  if (Trim(t.result_json).empty()) return false;
  const task::ResultInspection inspected = task::InspectResultJSON(t.result_json, t.type);
  return inspected.outputs.empty() && inspected.unsupported_reason.empty();
}

// True once saving has failed for good. Apart from an explicit final phase or state, each output
// must be settled, by a resource id or an error code, with at least one code among them. One saved
// output and one with a code give true; one with a code and one with neither give false, as the
// second may still arrive.
bool TaskWaitMaterializationFailed(const model::Task& t) {
  if (t.status != "succeeded") return false;
  const std::string phase = TaskWaitPhase(t);
  if (phase == "failed") return true;
  const std::string state = ToLowerAscii(Trim(t.result_state));
  if (state == "failed_permanent") return true;
  // These states promise more work, so error codes already on the outputs do not count as final
  // yet.
  if (state == "failed_retryable" || phase == "fetching" || phase == "retrievable" ||
      t.outputs.empty()) {
    return false;
  }
  bool any_code = false;
  for (const auto& o : t.outputs) {
    if (!o.materialization_error_code.empty()) any_code = true;
    if (Trim(o.resource_id).empty() && o.materialization_error_code.empty()) return false;
  }
  return any_code;
}

bool TaskWaitIsDownloading(const model::Task& t) {
  if (t.status == "failed" && TaskWaitPhase(t) == "retrievable") return true;
  if (!t.delivery) return false;
  return std::any_of(t.delivery->outputs.begin(), t.delivery->outputs.end(), [](const auto& p) {
    return p.state == "waiting" || p.state == "retrying" || p.state == "downloading";
  });
}

boost::json::object TaskWaitView(const model::Task& t, const std::string& state,
                                 const std::string& reason) {
  boost::json::object v;
  v["taskId"] = t.id;
  v["type"] = t.type;
  v["status"] = t.status;
  v["progress"] = t.progress;
  v["outputs"] = boost::json::value_from(t.outputs);
  // Readers can rely on "outputs" being an array, whatever the conversion made of the task's
  // outputs.
  if (!v["outputs"].is_array()) v["outputs"] = boost::json::array();
  v["resultState"] = t.result_state;
  if (!t.error.empty()) v["error"] = t.error;
  v["state"] = state;
  v["reason"] = reason;
  v["createdAt"] = FormatRfc3339(t.created_at);
  v["updatedAt"] = FormatRfc3339(t.updated_at);
  return v;
}

TaskWaitObservation ReadTaskWaitObservation(OpContext& ctx, const Clock& clock,
                                            const std::vector<std::string>& ids, TimePoint deadline,
                                            bool first) {
  TaskWaitObservation obs;
  // One read for the pass: the tasks are seen as they stood together, and
  // the file is opened for reading once rather than for each task.
  std::vector<Result<std::optional<model::Task>>> reads =
      ctx.ctx.Done() ? std::vector<Result<std::optional<model::Task>>>()
                     : ctx.domain->UserTasks(ctx.user_id, ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ctx.ctx.Done()) {
      obs.cancelled = true;
      break;
    }
    // The first pass skips this check, so a timeout of 0 still looks at each task.
    if (i > 0 && !first && clock.Now() >= deadline) {
      obs.deadline_in_pass = true;
      break;
    }
    // Fewer answers than ids counts as a failed observation, not as missing tasks, and keeps the
    // index into reads in range.
    if (i >= reads.size()) {
      obs.observation_failed = true;
      continue;
    }
    auto& read = reads[i];
    if (!read) {
      if (IsNotFoundError(read.error())) {
        obs.missing.push_back(ids[i]);
      } else {
        // Any other read error leaves the task without a view. The pass then cannot count as
        // ended, and the wait tries again until its deadline.
        obs.observation_failed = true;
      }
      continue;
    }
    if (!*read) {
      obs.missing.push_back(ids[i]);
      continue;
    }
    const auto [state, reason] = TaskWaitStateOf(**read);
    obs.views.push_back(TaskWaitView(**read, state, reason));
    if (state == "failed") obs.failed_ids.push_back((*read)->id);
    if (state == "failed" || state == "completed") ++obs.ended;
    if (state == "completed") ++obs.completed;
  }
  return obs;
}

// Tells whether the node shows a saved output of one of the waited tasks. False means the canvas
// was read and does not show it; an error means the canvas could not be read or parsed. One
// matching task is enough, even when several were waited for.
Result<bool> TaskWaitNodeBound(OpContext& ctx, const std::string& zadavu_id,
                               const std::string& node_id, const std::set<std::string>& ids) {
  ZX_ASSIGN_OR_RETURN(std::string text, ctx.domain->UserZadavuProject(ctx.user_id, zadavu_id));
  if (text.empty()) return zolvex::Fail(std::string("画布内容不可读"));
  ZX_ASSIGN_OR_RETURN(boost::json::value doc, ParseJson(text));
  const boost::json::object* node = nullptr;
  if (doc.is_object()) {
    if (const auto* nodes = JsonFind(doc.get_object(), "nodes"); nodes && nodes->is_array()) {
      for (const auto& n : nodes->get_array()) {
        if (!n.is_object()) continue;
        auto id = JsonString(n.get_object(), "id");
        if (id && Trim(*id) == node_id) {
          node = &n.get_object();
          break;
        }
      }
    }
  }
  if (node == nullptr) return false;
  const auto* meta_value = JsonFind(*node, "metadata");
  if (meta_value == nullptr || !meta_value->is_object()) return false;
  const boost::json::object& meta = meta_value->get_object();
  // An absent or non-string field reads as "", which fails each of the three tests below.
  auto text_of = [&](std::string_view key) { return Trim(JsonString(meta, key).value_or("")); };
  if (!ids.contains(text_of("taskId")) || text_of("status") != "success" ||
      !text_of("storageKey").starts_with("resource:")) {
    return false;
  }
  if (const auto* reload = JsonFind(meta, "resourceReloadAvailable");
      reload && reload->is_bool() && reload->get_bool()) {
    return false;
  }
  if (const auto* outcome = JsonFind(meta, "taskOutcome"); outcome && outcome->is_object()) {
    const std::string phase = Trim(JsonString(outcome->get_object(), "phase").value_or(""));
    // An outcome without a phase does not speak against the binding; a phase other than "ready"
    // does.
    if (!phase.empty() && phase != "ready") return false;
  }
  return true;
}

}  // namespace task_wait_internal

std::pair<std::string, std::string> TaskWaitStateOf(const model::Task& t) {
  using namespace task_wait_internal;
  const std::string phase = TaskWaitPhase(t);
  if (t.status == "cancelled") return {"failed", "cancelled"};
  if (t.status == "failed") {
    // A provider's "failed" is not an end while the result can still be fetched: with phase
    // "fetching" the task reads as saving and the wait goes on.
    if (phase == "retrievable") return {"downloading", "result_retrievable"};
    if (phase == "fetching" || phase == "running") return {"saving", "result_pending"};
    return {"failed", "task_failed"};
  }
  if (t.status == "succeeded") {
    // Final failure is tested before the delivery's states; a task that failed for good but still
    // lists a waiting delivery would otherwise read as downloading and hold the wait until its
    // deadline.
    if (TaskWaitMaterializationFailed(t)) return {"failed", "materialization_failed"};
    if (TaskWaitSaved(t)) return {"completed", t.outputs.empty() ? "no_outputs" : "saved"};
    if (TaskWaitIsDownloading(t)) return {"downloading", "downloading"};
    return {"saving", "saving"};
  }
  if (t.status == "queued") return {"queued", "queued"};
  // A status not named above also reads as running, so it keeps the wait going instead of ending
  // it.
  return {"running", "running"};
}

Result<boost::json::value> OpTaskWait(OpContext& ctx, std::string_view params) {
  using namespace task_wait_internal;
  TaskWaitArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // A non-blank taskId replaces the list; the two are not merged.
  std::vector<std::string> source =
      Trim(args.task_id).empty() ? args.task_ids : std::vector<std::string>{args.task_id};
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& raw : source) {
    std::string id = Trim(raw);
    // Keeps the first of each id in the order given: " a", "a" and "" leave one id. The limit
    // below therefore counts distinct ids, and nine entries with one repeat pass.
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (ids.empty()) return zolvex::Fail(InvalidArg("invalid_params", "taskId 或 taskIds 必填"));
  if (ids.size() > 8) return zolvex::Fail(InvalidArg("invalid_batch", "一次最多等待 8 个任务"));
  int64_t timeout_ms = kTaskWaitMaxMs;
  if (args.timeout_ms) {
    if (*args.timeout_ms < 0) {
      return zolvex::Fail(InvalidArg("invalid_timeout", "timeoutMs 不能小于 0"));
    }
    // A longer request is shortened without an error: 60,000 becomes 25,000.
    timeout_ms = std::min(*args.timeout_ms, kTaskWaitMaxMs);
  }
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  auto* pacer = PortsOf(ctx.domain).task_wait;
  // The deadline and all later comparisons must use this one clock, since a pacer may bring its
  // own.
  const Clock& clock = pacer ? pacer->TaskWaitClock() : RealClock();
  const TimePoint deadline = clock.Now() + std::chrono::milliseconds(timeout_ms);

  TaskWaitObservation obs;
  bool pending = false, timed_out = false, done = false, any_failed = false;
  for (bool first = true;; first = false) {
    obs = ReadTaskWaitObservation(ctx, clock, ids, deadline, first);
    if (obs.cancelled) {
      pending = true;
      break;
    }
    if (!obs.missing.empty()) break;
    // Each task must have ended; one failure does not cut the wait short while others run. With
    // two completed and one failed, done is false and any_failed is true.
    if (obs.views.size() == ids.size() && obs.ended == ids.size()) {
      done = obs.completed == ids.size();
      any_failed = !obs.failed_ids.empty();
      break;
    }
    const TimePoint now = clock.Now();
    if (obs.deadline_in_pass || now >= deadline) {
      pending = timed_out = true;
      break;
    }
    // Clipped to the deadline: with 200 ms left the pause is 200 ms, not 500.
    const TimePoint until = std::min(now + kTaskWaitPoll, deadline);
    const bool woke =
        pacer ? pacer->PauseTaskWait(ctx.ctx, until) : clock.SleepUntil(ctx.ctx, until);
    if (!woke || ctx.ctx.Done()) {
      pending = obs.cancelled = true;
      break;
    }
  }
  // Checked before any answer is built, so one unknown id fails the whole call and the error lists
  // the unknown ids the last pass found.
  if (!obs.missing.empty()) {
    boost::json::array missing(obs.missing.begin(), obs.missing.end());
    return zolvex::Fail(MakeError(kNotFound, "task_not_found", "任务不存在",
                                  boost::json::object{{"taskIds", std::move(missing)}}));
  }
  boost::json::object out;
  out["tasks"] = std::move(obs.views);
  out["taskIds"] = boost::json::array(ids.begin(), ids.end());
  out["pending"] = pending;
  out["timedOut"] = timed_out;
  out["cancelled"] = obs.cancelled;
  out["completed"] = done;
  // Set only when all tasks have ended. While others still run it stays false, and failedTaskIds
  // already names those that failed.
  out["failed"] = any_failed;
  if (!obs.failed_ids.empty()) {
    out["failedTaskIds"] = boost::json::array(obs.failed_ids.begin(), obs.failed_ids.end());
  }
  if (obs.observation_failed) out["observationFailed"] = true;
  const std::string zadavu = Trim(args.zadavu_id), node = Trim(args.node_id);
  if (!zadavu.empty() && !node.empty()) {
    // Runs after a timeout or a cancelled wait too. A canvas that cannot be read gives "bound"
    // false plus a flag, so the tasks' states still reach the caller.
    auto bound = TaskWaitNodeBound(ctx, zadavu, node, seen);
    out["zadavuId"] = zadavu;
    out["nodeId"] = node;
    out["bound"] = bound && *bound;
    if (!bound) out["bindingObservationFailed"] = true;
  }
  return out;
}

}  // namespace zolvex::ops
