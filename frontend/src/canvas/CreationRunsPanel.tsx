import { useEffect, useState } from "react";
import {
  creationRuns,
  newId,
  resourceFileUrl,
  tasks,
  taskEnded,
  type CreationGuard,
  type CreationRun,
  type CreationSubmission,
  type TaskView,
} from "../api";
import { keys } from "../keys";
import { putAnswer, refresh, useServerData, useWrite } from "../serverData";

const kHeartbeatMs = 15000;
const kOwnerKey = "zolvex.creationOwner";

// Each tab drives runs as its own owner: the id lives in the tab's session
// storage, so a reload keeps the lease and a second tab is another owner.
function tabOwner(): string {
  try {
    const kept = sessionStorage.getItem(kOwnerKey);
    if (kept) return kept;
    const made = `tab-${newId()}`;
    sessionStorage.setItem(kOwnerKey, made);
    return made;
  } catch {
    return `tab-${newId()}`;
  }
}

const kRunStatusText: Record<string, string> = {
  idle: "空闲",
  running: "执行中",
  paused: "已暂停",
  cancelled: "已取消",
  completed: "已完成",
  waiting_task: "等待任务",
  waiting_answer: "等待回答",
  waiting_zadavu: "等待画布",
  waiting_proposal: "等待方案",
  waiting_execution: "等待执行",
};

const kTaskStatusText: Record<string, string> = {
  queued: "排队中",
  running: "生成中",
  succeeded: "已完成",
  failed: "失败",
  cancelled: "已取消",
};

function leaseLive(run: CreationRun): boolean {
  return !!run.leaseExpiresAt && Date.parse(run.leaseExpiresAt) > Date.now();
}

// The stored image a finished task made, if any.
function taskImage(view: TaskView): string | undefined {
  if (view.status !== "succeeded" || !taskEnded(view)) return undefined;
  const out = view.outputs?.find((o) => o.resourceId && (!o.mediaType || o.mediaType.startsWith("image")));
  return out?.resourceId;
}

function submissionState(s: CreationSubmission): string {
  if (s.revokedAt) return "已撤销";
  if (s.taskId) return "已执行";
  if (s.approvedAt) return "已批准";
  return "待批准";
}

// The creation runs of this canvas. "接管" claims the run's lease for this
// tab, a heartbeat keeps it while held, "释放" gives it up; with the lease
// the tab approves prepared submissions and executes approved ones.
export function CreationRunsPanel({ zadavuId, onClose }: { zadavuId: string; onClose: () => void }) {
  const [owner] = useState(tabOwner);
  const listKey = keys.creationRuns(zadavuId);
  const listRead = useServerData(listKey, async (signal) =>
    ((await creationRuns.list(signal)).runs ?? []).filter((r) => r.zadavuId === zadavuId),
  );
  const [selected, setSelected] = useState("");
  const detailKey = [...listKey, "one", selected];
  const detailRead = useServerData(detailKey, () => creationRuns.get(selected), { enabled: selected !== "" });
  const detail = selected ? detailRead.data : null;
  // The list shows the opened run as its own read last said.
  const runs = listRead.data?.map((r) => (detail && r.id === detail.run.id ? detail.run : r)) ?? null;
  const write = useWrite();
  const beat = useWrite();
  const busy = write.pending;

  const run = detail?.run;
  const held = !!run && run.executionOwner === owner && leaseLive(run);
  const guard: CreationGuard | null = run ? { owner, executionEpoch: run.executionEpoch } : null;

  // The heartbeat keeps the lease while this tab holds it.
  const { run: runBeat } = beat;
  const runId = run?.id ?? "";
  const epoch = run?.executionEpoch ?? 0;
  useEffect(() => {
    if (!held || !runId) return;
    const key = [...keys.creationRuns(zadavuId), "one", runId];
    const timer = setInterval(() => {
      void runBeat(async () => {
        const got = await creationRuns.heartbeat(runId, { owner, executionEpoch: epoch });
        putAnswer<{ run: CreationRun; submissions: CreationSubmission[] }>(key, (d) =>
          d && d.run.id === runId ? { ...d, run: { ...d.run, leaseExpiresAt: got.leaseExpiresAt } } : d,
        );
      });
    }, kHeartbeatMs);
    return () => clearInterval(timer);
  }, [held, runId, epoch, owner, runBeat, zadavuId]);

  // Executed submissions show their task until it ends.
  const taskIds = (detail?.submissions ?? []).map((s) => s.taskId).filter((t): t is string => !!t);
  const taskRead = useServerData(
    [...keys.tasks, "of-creation", taskIds],
    async (signal) => {
      const got: Record<string, TaskView> = {};
      for (const id of taskIds) got[id] = await tasks.get(id, signal);
      return got;
    },
    { enabled: taskIds.length > 0, keepPrevious: true, every: (m) => (!m || Object.values(m).some((t) => !taskEnded(t)) ? 1000 : false) },
  );
  const taskViews = taskRead.data ?? {};
  const error = write.error || beat.error || listRead.error || detailRead.error || taskRead.error;

  // After any step, refused or not, the run is read again as stored.
  const act = (fn: () => Promise<void>) => write.run(fn, [detailKey, listKey], { refreshRefused: true });

  const claim = () => act(async () => void (run && (await creationRuns.claim(run.id, owner, run.executionEpoch))));
  const release = () => act(async () => void (run && guard && (await creationRuns.release(run.id, guard))));
  const approve = (s: CreationSubmission) =>
    act(async () => void (run && guard && (await creationRuns.approve(run.id, guard, [s.id]))));
  const execute = (s: CreationSubmission) =>
    act(async () => {
      if (!run || !guard) return;
      await creationRuns.execute(run.id, guard, s.id);
    });

  return (
    <aside className="zx-side zx-creation-runs" role="region" aria-label="创作审批">
      <div className="zx-toolbar">
        <strong>创作审批</strong>
        <span className="zx-spacer" />
        <button className="zx-button small" disabled={busy} onClick={() => void refresh(listKey)}>
          刷新
        </button>
        <button className="zx-button small" onClick={onClose}>
          关闭
        </button>
      </div>
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      {runs === null && !error && <p className="zx-muted">正在加载…</p>}
      {runs !== null && runs.length === 0 && <p className="zx-muted">这个画布还没有创作任务</p>}
      <ul className="zx-history" aria-label="创作任务">
        {(runs ?? []).map((r) => (
          <li key={r.id} data-run-id={r.id}>
            <button className="zx-button small" aria-pressed={r.id === selected} onClick={() => setSelected(r.id)}>
              {kRunStatusText[r.status] ?? r.status}
            </button>
            <span className="zx-muted">{new Date(r.updatedAt).toLocaleString()}</span>
          </li>
        ))}
      </ul>
      {run && (
        <div className="zx-field" data-testid="creation-run" data-held={held ? "true" : "false"}>
          <div className="zx-task-line">
            <span>状态：{kRunStatusText[run.status] ?? run.status}</span>
          </div>
          <div className="zx-task-line" data-testid="lease">
            {leaseLive(run) && run.executionOwner
              ? run.executionOwner === owner
                ? "执行权：当前页面"
                : "执行权：其他会话"
              : "执行权：无人持有"}
          </div>
          <div className="zx-task-line">
            {run.approvedProposalVersion
              ? `已批准方案：第 ${run.approvedProposalVersion} 版`
              : "方案尚未批准"}
          </div>
          <div className="zx-task-line">
            {held ? (
              <button className="zx-button small" disabled={busy} onClick={() => void release()}>
                释放
              </button>
            ) : (
              <button className="zx-button small" disabled={busy} onClick={() => void claim()}>
                接管
              </button>
            )}
          </div>
          <ul className="zx-history" aria-label="执行项">
            {(detail?.submissions ?? []).map((s) => {
              const view = s.taskId ? taskViews[s.taskId] : undefined;
              const image = view ? taskImage(view) : undefined;
              return (
                <li key={s.id} data-testid="creation-submission" data-submission-id={s.id}>
                  <span>{s.itemKey}</span>
                  <span className="zx-muted" data-testid="submission-state">
                    {submissionState(s)}
                  </span>
                  {!s.revokedAt && !s.approvedAt && (
                    <button className="zx-button small" disabled={busy || !held} onClick={() => void approve(s)}>
                      批准
                    </button>
                  )}
                  {!s.revokedAt && s.approvedAt && !s.taskId && (
                    <button className="zx-button small" disabled={busy || !held} onClick={() => void execute(s)}>
                      执行
                    </button>
                  )}
                  {view && (
                    <span className="zx-muted" data-testid="submission-task" data-status={view.status}>
                      {kTaskStatusText[view.status] ?? view.status}
                    </span>
                  )}
                  {image && (
                    <img
                      className="zx-creation-result"
                      data-testid="submission-image"
                      src={resourceFileUrl(image)}
                      alt={`${s.itemKey} 的生成结果`}
                    />
                  )}
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </aside>
  );
}
