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

const kEndedStatuses = ["failed", "cancelled"];
// The stage the backend stores for a request written without an answer.
const kStageUnknown = "submission_unknown";

// The stage as the user reads it: the one stage stored as a code is said
// in words.
export function shownStage(t: TaskView): string {
  return t.stage === kStageUnknown ? "提交结果未确认" : t.stage;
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
      return "结果已无法取回。";
    case "input_rejected":
      return "服务商拒绝了这次的输入；请修改提示词或参考素材后再生成。";
    case "no_result":
      return "服务商没有找到这次请求的结果。";
    case "cancelled_result_unconfirmed":
      return "任务已取消，但请求可能已到达服务商，结果和费用都无法确认。";
  }
  if (gate === "confirm" && t.stage === kStageUnknown) {
    return "请求可能已经发给服务商，但没有收到答复，结果和费用都无法确认。";
  }
  if (gate === "confirm") return "请求已经发给服务商，是否生成了结果、是否计费都无法确认。";
  if (gate === "blocked") return "结果可能仍会返回，请稍后再看，暂不能重新生成。";
  return "";
}
