// "查询原任务" and "取回结果" for a failed video, upscale or erase task
// whose job may still be running at the provider (its outcome says the
// result may come): shared by the task list and the canvas node that shows
// the failure. The question asks the provider once and says its answer in
// words; the recovery asks for the result (an upscale or erase task through
// its tool's own route) and says what came of it. A create the service
// never answered (its outcome offers a resend) cannot be asked about: the
// user is offered to send it once more under its key, after the charge
// warning. The task as it is afterwards is handed to `onTask`.
import { useState } from "react";
import { tasks, type TaskView } from "./api";
import { keys } from "./keys";
import { useWrite } from "./serverData";
import { kResendChargeWarning, outcomeWords, regenerateGate, resentRunning } from "./taskOutcome";

const kUpscaleOperation = /^media\.upscale\./;
const kEraseOperations = ["media.video.subtitle_erase", "media.video.privacy_protect", "media.video.watermark_erase"];

export type RecoveryKind = "video" | "upscale" | "erase";

// Which tool's job a task ran, or null for a task that is none of them.
export function recoveryKind(t: TaskView): RecoveryKind | null {
  const op = t.operation ?? "";
  if (kUpscaleOperation.test(op)) return "upscale";
  if (kEraseOperations.includes(op)) return "erase";
  if (/^(zadavu_video|video_)/.test(t.type)) return "video";
  return null;
}

// Both actions are offered only on a failed task of those kinds whose
// outcome keeps the result open (a new generation must wait for it); a
// concluded one says why in its outcome instead. A resent job is followed
// by itself until it ends.
export function mayRecover(t: TaskView): boolean {
  return t.status === "failed" && recoveryKind(t) !== null && regenerateGate(t) === "blocked" && !resentRunning(t);
}

// A failed task whose create the service never answered, with the resend
// still open: only the user's confirmed resend brings its job back.
export function mayResend(t: TaskView): boolean {
  return t.status === "failed" && recoveryKind(t) !== null && Boolean(t.outcome?.resendUntil);
}

// Until when the resend is open, in the page's words.
function resendDeadline(t: TaskView): string {
  const d = new Date(t.outcome?.resendUntil ?? "");
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleString("zh-CN", { hour12: false });
}

// The provider's status words the page can say in its own words.
const kRunningWords = ["queued", "pending", "submitted", "processing", "running", "in_progress", "in_queue", "generating", "starting"];
const kFailedWords = ["failed", "failure", "error", "cancelled", "canceled", "rejected", "expired"];
const kDoneWords = ["completed", "complete", "succeeded", "success", "succeed", "done", "finished"];

// The answer of a question to the provider, said for the user.
export function providerAnswerWords(got: { task: TaskView; providerStatus: string; recovered: boolean }): string {
  if (got.recovered || got.task.status === "succeeded") return "服务商已完成这个任务，结果已取回。";
  const status = got.providerStatus.trim();
  const word = status.toLowerCase();
  const said = status ? `（服务商状态：${status}）` : "";
  if (kRunningWords.includes(word)) return `服务商仍在处理这个任务，结果还没有好，请稍后再查。${said}`;
  if (kFailedWords.includes(word)) return `服务商报告这个任务没有成功。${said}`;
  if (kDoneWords.includes(word)) return `服务商已完成这个任务，但结果还没有取回。${said}`;
  const known = outcomeWords(got.task);
  if (!status) return known || "服务商没有给出这个任务的状态。";
  return `服务商给出的状态是“${status}”。${known}`;
}

// What a recovery brought, said for the user.
export function recoveryWords(t: TaskView): string {
  if (t.status === "succeeded") return "结果已取回。";
  if (mayRecover(t)) return "服务商还没有返回结果，稍后会自动再查；也可以再试一次。";
  return outcomeWords(t) || "没有取回结果。";
}

export function TaskRecoveryActions({
  task,
  onTask,
  buttonClassName = "zx-button small",
  answerClassName = "zx-muted",
}: {
  task: TaskView;
  // The task as it is afterwards, for a view that holds it itself (every
  // view of the task routes reads it again anyway).
  onTask?: (t: TaskView) => void;
  buttonClassName?: string;
  answerClassName?: string;
}) {
  const [said, setSaid] = useState("");
  const [confirming, setConfirming] = useState(false);
  const write = useWrite();
  const kind = recoveryKind(task);
  if (!kind) return null;
  const resend = mayResend(task);
  const offered = !resend && mayRecover(task);
  // A refusal that concluded the task is said by the task's own failure
  // line once it is read again: not twice.
  const refusal = write.error !== task.error ? write.error : "";
  const failed = refusal !== "";
  const text = refusal || said;
  if (!offered && !resend && !text) return null;
  const state = { busy: write.pending, text, failed };
  const run = (what: "ask" | "recover" | "resend") => {
    setSaid("");
    void write
      .run(async () => {
        if (what === "ask") {
          const got = await tasks.queryProvider(task.id);
          onTask?.(got.task);
          setSaid(providerAnswerWords(got));
        } else {
          const got = await tasks.recover(task.id, kind, what === "resend");
          onTask?.(got);
          // A resent job that runs is said by the task itself until it ends.
          setSaid(resentRunning(got) ? "" : recoveryWords(got));
        }
        // A refusal may conclude the task (no job to ask about): what it
        // allows now is shown from the task as stored.
      }, [keys.tasks], { refreshRefused: true })
      .then((ok) => {
        setConfirming(false);
        if (!ok && onTask) void tasks.get(task.id).then(onTask, () => {});
      });
  };
  return (
    <>
      {offered && (
        <>
          <button className={buttonClassName} disabled={state.busy} onClick={() => void run("ask")}>
            查询原任务
          </button>
          <button className={buttonClassName} disabled={state.busy} onClick={() => void run("recover")}>
            取回结果
          </button>
        </>
      )}
      {resend && !confirming && (
        <button className={buttonClassName} disabled={state.busy} onClick={() => setConfirming(true)}>
          用原编号重新发送
        </button>
      )}
      {resend && confirming && (
        <div className="zx-resend-confirm" role="group" aria-label="确认重新发送">
          <p>{kResendChargeWarning}</p>
          {resendDeadline(task) && <p className="zx-muted">可在 {resendDeadline(task)} 前重新发送。</p>}
          <button className="zx-button primary small" disabled={state.busy} onClick={() => void run("resend")}>
            确认重新发送
          </button>
          <button className="zx-button small" disabled={state.busy} onClick={() => setConfirming(false)}>
            取消
          </button>
        </div>
      )}
      {state.busy && <span className="zx-muted">正在询问服务商…</span>}
      {state.text && (
        <div className={state.failed ? "zx-error" : answerClassName} data-testid="provider-query" role="status">
          {state.text}
        </div>
      )}
    </>
  );
}
