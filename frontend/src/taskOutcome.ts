// What the page may offer for an ended task, read from the outcome the
// backend computes for it, and the words that say what is known. The page
// never offers an action the outcome forbids: "重试" (the same task queued
// again) only where a new generation is allowed outright, a new generation
// only after the user's confirmation where the outcome asks for one, and
// nothing while a result may still arrive.
import type { TaskView } from "./api";

export type RegenerateGate = "none" | "allowed" | "confirm" | "blocked";

// A new generation may be charged again: said wherever one is offered
// after an uncertain end.
export const kChargeWarning = "重新生成会创建新的任务，可能再次计费。";
// The same for a resend of a create the service never answered.
export const kResendChargeWarning = "重新发送可能再次计费：服务商若没有收到原请求，会新建任务并计费；若已收到，会按原编号返回原来的任务。";

const kEndedStatuses = ["failed", "cancelled"];
// The stage the backend stores for a request written without an answer.
const kStageUnknown = "submission_unknown";
// The stage of a create the service never answered, sent again on the
// user's word and answered with its job.
const kStageResent = "create_resent";

// Stages and outcomes the backend keeps as codes, in the page's words.
// The stage of an uncertain submission says where the request is: it
// left for the provider (the send was claimed right before it was
// written), and nothing came back that says what became of it.
const kCodeWords: Record<string, string> = {
  [kStageUnknown]: "已发给服务商，结果未确认",
  [kStageResent]: "已用原编号重新发送，服务商处理中",
  result_ready: "结果已就绪",
  task_failed: "生成失败",
  input_rejected: "输入被服务商拒绝",
  image_recovery_pending: "等待图片结果确认",
  provider_result_pending: "等待服务商返回结果",
  cancelled_result_unconfirmed: "已取消，结果未确认",
  evidence_unavailable: "发送记录暂不可读",
  settlement_pending: "费用结算中",
  charged_result_unrecoverable: "已计费，结果无法取回",
  result_unrecoverable: "结果无法取回",
  no_result: "没有结果",
  result_download: "下载结果",
  result_persistence: "保存结果",
  zadavu_binding: "写入画布",
  polling: "等待服务商结果",
  submit: "提交请求",
};

// What a task's status says when its stage is a code the page has no
// word for.
const kStatusWords: Record<string, string> = {
  queued: "排队中",
  running: "生成中",
  succeeded: "已完成",
  failed: "生成失败",
  cancelled: "任务已取消",
};

// A code is lower-case ASCII words joined by "_"; the stages the backend
// writes for people are Chinese.
const kCodeShape = /^[a-z][a-z0-9]*(_[a-z0-9]+)+$/;

export function isCode(text: string): boolean {
  return kCodeShape.test(text.trim());
}

// A code in words; any other text as it is.
export function codeWords(text: string, fallback = ""): string {
  const t = text.trim();
  if (kCodeWords[t]) return kCodeWords[t];
  return isCode(t) ? fallback : text;
}

// A task's kind as the canvas's queue and the tasks page name it.
const kKindWords: Record<string, string> = {
  zadavu_image: "图片",
  zadavu_text: "文本",
  zadavu_video: "视频",
  zadavu_audio: "音频",
};

export function taskKindWords(type: string): string {
  return kKindWords[type] ?? codeWords(type, "任务");
}

// The stage as the user reads it: a stage stored as a code is said in
// words, or by the task's status where the page has none for it.
export function shownStage(t: TaskView): string {
  return codeWords(t.stage ?? "", kStatusWords[t.status] ?? "");
}

// The failure line of a failed task, as the backend stores and gives it to
// every reader of the task.
export function shownError(t: TaskView): string {
  return codeWords(t.error ?? "", "生成失败");
}

// A create the service never answered, sent again on the user's word: its
// job runs at the service and is followed until it ends. The task is kept
// failed until then, but nothing about it has failed.
export function resentRunning(t: TaskView | undefined): boolean {
  return t !== undefined && t.status === "failed" && t.stage === kStageResent && t.outcome?.phase === "retrievable";
}

// A task of the managed account's service: its user has no provider
// console of their own, only the account's wallet.
function managedTask(t: TaskView): boolean {
  return t.provider === "zolvex";
}

// A task that failed or was cancelled: it ended without its result.
export function endedWithoutResult(t: TaskView | undefined): boolean {
  return t !== undefined && kEndedStatuses.includes(t.status);
}

// The outcome's regenerate hint for a task that ended without its result;
// "none" for a task that runs, succeeded or has no outcome.
export function regenerateGate(t: TaskView | undefined): RegenerateGate {
  if (!t || !endedWithoutResult(t)) return "none";
  const hint = t.outcome?.regenerate;
  return hint === "allowed" || hint === "confirm" || hint === "blocked" ? hint : "none";
}

// The same task may be queued again only when nothing says its request
// could have made a job; where the outcome asks for the user's word, the
// way on is a confirmed new generation from the node (a retry of such a
// task may be refused, which is the dead end this avoids).
export function mayRetry(t: TaskView): boolean {
  return regenerateGate(t) === "allowed";
}

// In words, what is known of an ended task's request; "" when the failure
// text says it all.
export function outcomeWords(t: TaskView): string {
  const gate = regenerateGate(t);
  if (gate === "none") return "";
  if (resentRunning(t)) return "已用原编号重新发送原请求，服务商正在处理；完成后会自动取回结果。";
  if (t.outcome?.resendUntil) {
    return "请求已发给服务商，但没有收到答复；服务商的这个接口不能按编号查询，结果不会自动返回。可以确认后用原编号重新发送原请求。暂不能重新生成。";
  }
  switch (t.outcome?.reason) {
    case "image_recovery_pending":
      return "图片请求已发给服务商，结果尚未确认，可能仍会返回；请稍后再看，暂不能重新生成。";
    case "provider_result_pending":
      return "请求已发给服务商，结果尚未返回，可能仍会返回；请稍后再看，暂不能重新生成。";
    case "evidence_unavailable":
      return "暂时无法读取这次请求的发送记录；请稍后再看，暂不能重新生成。";
    case "settlement_pending":
      return "这次生成的费用仍在结算；结算完成前不能重新生成。";
    case "charged_result_unrecoverable":
      return "这次生成已经计费，但结果已无法取回。";
    case "result_unrecoverable":
      if (t.stage === kStageUnknown) {
        // A request that left and brought no job id back: the provider may
        // hold it and make and charge for it, but nothing here can ask
        // about a job it has no id of.
        const look = managedTask(t)
          ? "是否扣费请在“设置 → Zolvex 账户”中打开钱包核对。"
          : "请到该模型服务商的控制台查看这次请求。";
        return `请求已发给服务商，服务商可能已收到并正在生成，也可能已经计费；但没有收到任务编号，这里无法查询或取回结果。${look}`;
      }
      return "结果已无法取回。";
    case "input_rejected":
      return "服务商拒绝了这次的输入；请修改提示词或参考素材后再生成。";
    case "no_result":
      // A job the provider ended, refused or lost: its own words are in the
      // failure text; what is sure is that no result will come.
      return "服务商不会再返回这次请求的结果。";
    case "cancelled_result_unconfirmed":
      return "任务已取消，但请求可能已到达服务商，结果和费用都无法确认。";
  }
  if (gate === "confirm" && t.stage === kStageUnknown) {
    // Also a text cut off mid-stream, whose first part the node keeps.
    return "请求可能已经发给服务商，但没有收到完整答复，结果和费用都无法确认。";
  }
  if (gate === "confirm") return "请求已经发给服务商，是否生成了结果、是否计费都无法确认。";
  if (gate === "blocked") return "结果可能仍会返回，请稍后再看，暂不能重新生成。";
  return "";
}
