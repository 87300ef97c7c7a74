// The findings of a bundle: fixed rules over the records the archive holds,
// numbered in the order the passes produce them.
#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/kernel/time_text.h"
#include "diagnostics/diagnostics/bundle/collection.h"

namespace zolvex::diagnostics {
namespace {

// Paths inside the bundle; Ref joins them with a record's id to point a finding at its evidence.
constexpr const char* kBootRef = "desktop/boot.jsonl";
constexpr const char* kTasksRef = "backend/tasks.jsonl";
constexpr const char* kClientRef = "client/events.jsonl";
constexpr const char* kEventsRef = "backend/events.jsonl";
constexpr const char* kRuntimeRef = "backend/assistant-runtime.jsonl";
constexpr const char* kTurnsRef = "backend/assistant-turns.jsonl";
constexpr const char* kResourcesRef = "backend/resources.jsonl";

// With id "b7" the boot entry becomes "desktop/boot.jsonl#b7"; a record without an id is cited by
// its file alone.
std::string Ref(const char* entry, const std::string& id) {
  return id.empty() ? std::string(entry) : std::string(entry) + "#" + id;
}

// Collects findings in call order. That order decides their ids, so moving a pass or a check
// renumbers what follows.
class Findings {
 public:
  void Add(std::string status, std::string stage, std::string reason, std::string explanation,
           std::string ref, std::vector<std::string> missing = {}) {
    Finding f;
    char id[32];
    // The number is taken before the push, so the first finding is "finding-001". Three digits are
    // a minimum: the thousandth is "finding-1000". Even a 20-digit count needs 29 bytes with its
    // terminator, within the 32 here.
    std::snprintf(id, sizeof id, "finding-%03zu", list_.size() + 1);
    f.id = id;
    f.status = std::move(status);
    f.stage = std::move(stage);
    f.reason = std::move(reason);
    f.explanation = std::move(explanation);
    f.evidence_refs = {std::move(ref)};
    f.missing_evidence = std::move(missing);
    list_.push_back(std::move(f));
  }
  std::vector<Finding> Take() { return std::move(list_); }
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<Finding> list_;
};

// A phase can be absent as "" or as "unknown"; neither may end up in a stage name.
bool KnownPhase(const std::string& p) { return !p.empty() && p != "unknown"; }

// Equal times count as after. A time that does not parse gives false, so a refusal with an
// unreadable stamp stays reported.
bool EventAfter(const std::string& a, const std::string& b) {
  auto ta = ParseRfc3339(a);
  auto tb = ParseRfc3339(b);
  return ta && tb && *ta >= *tb;
}

// Judges the last entry alone: a failure followed by an entry in another state is not reported.
// States other than "failed" and "starting" yield nothing.
void BootPass(const Collection& c, Findings& out) {
  if (c.boot_events.empty()) return;
  const BootLogEntry& last = c.boot_events.back();
  std::string stage = "desktop_boot";
  if (!last.phase.empty()) stage += "/" + last.phase;
  if (last.state == "failed") {
    out.Add("confirmed", stage, last.reason.empty() ? "desktop_startup_failed" : last.reason,
            "桌面启动记录确认本地工作区在启动阶段失败，尚未进入正常服务。", Ref(kBootRef, last.id));
  } else if (last.state == "starting") {
    out.Add("inconclusive", stage, "desktop_boot_in_progress",
            "桌面启动记录显示当前实例仍在执行启动阶段，尚未写入就绪或失败终态。",
            Ref(kBootRef, last.id), {"terminal_boot_state"});
  }
}

// Gives each failed task exactly one finding, from the first branch that matches. What no branch
// recognises ends as an unknown cause, for example source "upstream_http" with status 0.
void TaskPass(const Collection& c, Findings& out) {
  for (const TaskRecord& t : c.tasks) {
    if (t.status != "failed") continue;
    std::string ref = Ref(kTasksRef, t.id);
    if (!t.failure_diagnostics) {
      out.Add("inconclusive", "generation", "failed_task_cause_unknown",
              "任务已失败，但当前证据不能确定具体原因。", ref, {"structured_failure_reason"});
      continue;
    }
    const model::TaskFailureDiagnostics& d = *t.failure_diagnostics;
    if (d.source == "local_network") {
      std::string stage = "local_network";
      if (KnownPhase(d.transport_phase)) stage += "/" + d.transport_phase;
      out.Add("confirmed", stage, "local_network_failed",
              "记录确认本机访问外部服务时发生网络故障；已有上游任务应继续查询原任务，不能据此认定模"
              "型生成失败。",
              ref);
    } else if (d.source == "upstream_response" && d.http_status < 400) {
      // The upstream answered without an HTTP error but reported a failure. With source
      // "upstream_response", status 200 lands here, while 502 falls through to the request failure
      // below.
      out.Add("confirmed", d.stage, "upstream_business_failed",
              "上游已返回业务失败；HTTP 成功不代表生成成功，素材读取失败也不等于用户电脑下载失败。",
              ref);
    } else if (d.source == "reference_upload") {
      // The stage is the failed operation plus a transport phase: the task's own if known, else
      // that of the last request for the operation. With operation "put" and requests put/dns,
      // get/tls, put/connect it becomes "put/connect".
      std::string stage = KnownPhase(d.failed_operation) ? d.failed_operation : "reference_upload";
      if (KnownPhase(d.transport_phase)) {
        stage += "/" + d.transport_phase;
      } else if (!d.failed_operation.empty()) {
        for (auto it = d.requests.rbegin(); it != d.requests.rend(); ++it) {
          if (it->operation == d.failed_operation) {
            if (KnownPhase(it->transport_phase)) stage += "/" + it->transport_phase;
            // Stops at the last matching request even if its phase is unknown, so an earlier
            // attempt's phase is not presented as that of the final one.
            break;
          }
        }
      }
      out.Add("confirmed", stage, "reference_preparation_failed",
              "记录确认参考素材准备失败，尚未进入后续生成提交；连接阶段说明失败位置，不能单凭这一点"
              "判定是哪一方网络故障。",
              ref);
    } else if (d.source == "local_result" && d.execution_result == "completed") {
      out.Add("confirmed", "result_delivery", "local_result_failed",
              "模型已完成，任务记录确认本地结果处理失败；应继续取回原任务，避免重复生成。", ref);
    } else if (d.http_status >= 400 &&
               (d.source == "upstream_http" || d.source == "upstream_response")) {
      out.Add("confirmed", "upstream", "upstream_request_failed",
              "任务记录确认上游请求失败；是否扣费仍需对应账单证据。", ref);
    } else {
      out.Add("inconclusive", "generation", "failed_task_cause_unknown",
              "任务已失败，但当前证据不能确定具体原因。", ref, {"structured_failure_reason"});
    }
  }
}

// Confirmations are indexed first, so a refusal can be checked against receipts from anywhere in
// the list. The checks after that are independent: one event can yield several findings, for
// instance an interrupted turn that also carries a media error.
void ClientPass(const Collection& c, Findings& out) {
  // Confirming bind receipts by (task, node, client operation).
  std::multimap<std::tuple<std::string, std::string, std::string>, const ClientEvent*> confirms;
  for (const ClientEvent& e : c.client_events) {
    if (e.code == "generation_bind_confirmed" && !e.task_id.empty() && e.zadavu_binding &&
        !e.zadavu_binding->node_id.empty()) {
      // The pointers stay valid because the collection is const and outlives the map. A key may
      // repeat, and every receipt is kept since any of them may be the one that follows a refusal.
      confirms.emplace(std::make_tuple(e.task_id, e.zadavu_binding->node_id,
                                       e.zadavu_binding->client_operation_id),
                       &e);
    }
  }
  for (const ClientEvent& e : c.client_events) {
    std::string ref = Ref(kClientRef, e.id);
    if (e.code == "turn_interrupted" && !e.assistant_turn_id.empty()) {
      out.Add("confirmed", "assistant", "assistant_interrupted",
              "客户端记录确认助手轮次曾中断；仍需后续恢复记录判断是否恢复。", ref);
    }
    if (e.code == "generation_bind_refused" && !e.reason.empty()) {
      bool confirmed = false;
      // Without a task and a node there is nothing to match, so such a refusal is reported as it
      // stands.
      if (!e.task_id.empty() && e.zadavu_binding && !e.zadavu_binding->node_id.empty()) {
        auto [lo, hi] = confirms.equal_range(std::make_tuple(
            e.task_id, e.zadavu_binding->node_id, e.zadavu_binding->client_operation_id));
        for (auto it = lo; it != hi && !confirmed; ++it) {
          // One later receipt is enough to clear the refusal: refused at 10:00:00 and confirmed at
          // 10:00:05 gives no finding, while a receipt from 09:59:00 leaves it standing.
          confirmed = it->second != &e && EventAfter(it->second->timestamp, e.timestamp);
        }
      }
      if (!confirmed) {
        out.Add("confirmed", "zadavu_binding", e.reason,
                "结果绑定曾被拒绝，包内未记录同一节点随后绑定成功；该记录只能确认绑定阶段的问题。",
                ref, {"subsequent_binding_receipt"});
      }
    }
    if (e.media && e.media->error_code && *e.media->error_code > 0) {
      out.Add("confirmed", "playback", "media_element_error",
              "播放器记录了媒体错误；不能据此断定上游生成失败。", ref);
    }
    if (e.code == "desktop_loopback_fallback") {
      out.Add("confirmed", "desktop_transport", "loopback_blocked_using_asset_proxy",
              "客户端记录确认本机回环端口直连失败，已自动切换为窗口内同源通道（实时流受限）。",
              ref);
    }
    if (e.code == "workspace_bootstrap_failed") {
      out.Add("confirmed", "workspace_bootstrap",
              e.reason.empty() ? "workspace_bootstrap_failed" : e.reason,
              "客户端记录确认工作区初始化失败，界面已阻止降级写入临时本地作用域。", ref);
    }
  }
}

// Goes over the events twice: first to gather ended spans and the latest success of each
// operation, then to report. In a single round, a start whose end comes later in the list would
// look unfinished.
void TracePass(const Collection& c, Findings& out) {
  std::set<std::pair<std::string, std::string>> ended;
  // Latest successful end per (name, task, node, operation).
  std::map<std::tuple<std::string, std::string, std::string, std::string>, TimePoint> ok_ends;
  for (const supporttrace::Event& e : c.backend_events) {
    if (e.phase != "end") continue;
    // An end of any status closes its span; failed ends are judged separately in the second loop.
    ended.emplace(e.trace_id, e.span_id);
    if (e.status == "ok") {
      auto key = std::make_tuple(e.name, e.fields.task_id, e.fields.node_id, e.fields.operation_id);
      auto [it, added] = ok_ends.try_emplace(key, e.timestamp);
      // try_emplace leaves an existing time untouched, so the later of the two is kept here,
      // whatever order the events come in.
      if (!added) it->second = std::max(it->second, e.timestamp);
    }
  }
  for (const supporttrace::Event& e : c.backend_events) {
    std::string ref = Ref(kEventsRef, e.id);
    if (e.phase == "start" && !e.span_id.empty() && !ended.contains({e.trace_id, e.span_id})) {
      out.Add("inconclusive", e.name, "operation_end_not_recorded",
              "已记录步骤开始，未记录结束；可能仍在运行、进程退出或结束记录缺失，不能仅凭这一点确认"
              "故障。",
              ref, {"operation_end_or_recovery_event"});
    }
    if (e.phase != "end" || e.status != "error") continue;
    // Handled before the success lookup, so a later successful download does not remove this
    // finding.
    if (e.name == "generation.download" && e.fields.reason == "download_not_started") {
      out.Add("inconclusive", "result_download", "download_not_started",
              "本次取回在开始前停止，不能据此判断下载失败，也不能把先前失败标为已恢复。", ref);
      continue;
    }
    if (e.fields.reason.empty()) continue;
    std::string stage;
    if (e.name == "zadavu.bind") stage = "zadavu_binding";
    if (e.name == "generation.persist") stage = "result_persistence";
    if (e.name == "generation.download") stage = "result_download";
    // Only the three steps named above are reported as failures; an error end under another name
    // gets no finding here.
    if (stage.empty()) continue;
    // The key holds no trace id, so a retry in another trace counts for the same operation. A
    // failure at 10:00 with an ok end at 10:05 is dropped; with its last ok end at 09:55 it is
    // reported.
    auto it = ok_ends.find(
        std::make_tuple(e.name, e.fields.task_id, e.fields.node_id, e.fields.operation_id));
    if (it != ok_ends.end() && it->second > e.timestamp) continue;
    out.Add("confirmed", stage, e.fields.reason,
            "持久记录确认该步骤曾失败，包内未记录同一操作随后成功；不能据此推断未记录的后续行为。",
            ref);
  }
}

void ResourcePass(const Collection& c, Findings& out) {
  for (const ResourceEvidence& r : c.resources) {
    // An unset size is not zero: without a size, a resource is reported only when file_status says
    // "missing".
    if (r.storage == "local" && r.status == "ready" &&
        (r.file_status == "missing" || (r.file_size && *r.file_size == 0))) {
      out.Add("confirmed", "local_resource", "ready_resource_file_missing",
              "资源被标记为可用，但导出时本地文件不存在或为空。", Ref(kResourcesRef, r.id));
    }
  }
}

// Reasons that AssistantPass may pass on word for word. It replaces others with a general reason
// and lists the real one as missing evidence.
bool KnownFailureReason(const std::string& r) {
  static const std::set<std::string> kKnown = {"turn_authorization_unavailable",
                                               "skill_context_unavailable",
                                               "skill_context_service_unavailable",
                                               "skill_context_model_unavailable",
                                               "skill_context_budget_exceeded",
                                               "skill_context_identity_mismatch",
                                               "skill_context_changed",
                                               "skill_context_pin_unavailable",
                                               "skill_context_revision_conflict"};
  return kKnown.contains(r);
}

// Tool and model records count only when their session_id and zadavu_id pair belongs to a turn in
// the bundle. Recovery records need a turn id instead, and open turns are reported from the turn
// list itself.
void AssistantPass(const Collection& c, Findings& out) {
  std::set<std::pair<std::string, std::string>> owned;
  for (const AssistantTurnEvidence& t : c.assistant_turns) {
    // Both ids must be present; otherwise records that lack them could match on an empty value.
    if (!t.session_id.empty() && !t.zadavu_id.empty()) owned.emplace(t.session_id, t.zadavu_id);
  }
  for (const AssistantRuntimeEvidence& r : c.assistant_evidence) {
    std::string ref = Ref(kRuntimeRef, r.id);
    bool is_owned = owned.contains({r.session_id, r.zadavu_id});
    // Builds the finding for a failed tool or model call. A tool record without a turn id but with
    // reason "skill_context_changed" keeps that reason and lists only "assistant_turn_link". With
    // a reason outside the known set it becomes "assistant_tool_failed" and lists
    // "tool_failure_reason" too.
    auto failed = [&](const char* stage, const char* reason, const char* missing,
                      std::string explanation) {
      std::vector<std::string> miss;
      if (r.turn_id.empty()) {
        miss.emplace_back("assistant_turn_link");
        explanation += "历史记录缺少确切轮次关联。";
      }
      std::string why = reason;
      if (KnownFailureReason(r.failure_reason)) {
        why = r.failure_reason;
      } else {
        miss.emplace_back(missing);
      }
      out.Add("confirmed", stage, why, explanation, ref, miss);
    };
    bool model_response = r.kind == "model_call" && r.name == "model.response";
    if (is_owned && r.kind == "tool" && r.status == "failed") {
      failed("assistant_tool", "assistant_tool_failed", "tool_failure_reason",
             "所属助手会话的工具记录确认这次操作失败；不能把其他操作随后成功当作这次操作已恢复，也"
             "不能据此认定完整故障原因。");
    } else if (is_owned && model_response && r.status == "error") {
      failed("assistant_model", "model_attempt_failed", "model_failure_reason",
             "所属助手会话的模型响应记录确认这次尝试失败；这不证明进程崩溃或重开后无法操作。");
    }
    if (is_owned && model_response && (r.status == "aborted" || r.status == "interrupted")) {
      out.Add("confirmed", "assistant_model", "model_attempt_interrupted",
              "所属助手会话的模型响应记录确认这次模型尝试已中断；不能据此确定进程崩溃、未关联的业务"
              "轮次或重开后的操作状态。",
              ref);
    }
    if (!r.turn_id.empty() && r.kind == "recovery" &&
        (r.status == "interrupted" || r.status == "aborted" || r.reason == "process_interrupted")) {
      out.Add("confirmed", "assistant", "assistant_interrupted",
              "助手记录确认执行曾中断；这不证明重开后无法操作，也不代表工具操作已回滚。", ref);
    }
  }
  for (const AssistantTurnEvidence& t : c.assistant_turns) {
    if (t.state == "open") {
      out.Add("inconclusive", "assistant", "assistant_turn_unsettled",
              "助手轮次尚未结算；缺少中断或恢复证据时不能判断是运行中、退出还是故障。",
              Ref(kTurnsRef, t.id), {"assistant_execution_or_recovery_event"});
    }
  }
}

}  // namespace

// Runs the passes in the fixed order that numbers the findings, then adds the notes on the
// collection itself, which depend on what came before. The result is never empty.
std::vector<Finding> Analyze(const Collection& c) {
  Findings out;
  BootPass(c, out);
  TaskPass(c, out);
  ClientPass(c, out);
  TracePass(c, out);
  ResourcePass(c, out);
  AssistantPass(c, out);
  std::vector<std::string> incomplete;
  for (const auto& [name, cov] : c.collectors) {
    if (cov.status != "complete") incomplete.push_back(name + ":" + cov.status);
  }
  // Sorting makes the list independent of the order in which the collectors are walked.
  std::sort(incomplete.begin(), incomplete.end());
  if (!incomplete.empty()) {
    out.Add("inconclusive", "collection", "evidence_incomplete",
            "部分记录未采集、已过期或被截断；没有记录不代表没有发生。", "manifest.json#/collectors",
            std::move(incomplete));
  }
  // Any earlier finding suppresses this one, even an inconclusive one or the note on incomplete
  // evidence.
  if (out.Empty()) {
    out.Add("inconclusive", "unknown", "no_confirmed_failure",
            "包内没有足以确认故障原因的记录；需要故障时的执行和显示证据。", "manifest.json",
            {"failure_time_evidence"});
  }
  return out.Take();
}

}  // namespace zolvex::diagnostics
