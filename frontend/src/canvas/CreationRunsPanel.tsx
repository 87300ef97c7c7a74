import { useCallback, useEffect, useState } from "react";
import {
  creationRuns,
  errorText,
  newId,
  resourceFileUrl,
  tasks,
  taskEnded,
  type CreationGuard,
  type CreationRun,
  type CreationSubmission,
  type TaskView,
} from "../api";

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
  const [runs, setRuns] = useState<CreationRun[] | null>(null);
  const [selected, setSelected] = useState("");
  const [detail, setDetail] = useState<{ run: CreationRun; submissions: CreationSubmission[] } | null>(null);
  const [taskViews, setTaskViews] = useState<Record<string, TaskView>>({});
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const loadList = useCallback(async (signal?: AbortSignal) => {
    const got = await creationRuns.list(signal);
    setRuns((got.runs ?? []).filter((r) => r.zadavuId === zadavuId));
  }, [zadavuId]);

  useEffect(() => {
    const ctl = new AbortController();
    loadList(ctl.signal).catch((e) => {
      if (!ctl.signal.aborted) setError(errorText(e));
    });
    return () => ctl.abort();
  }, [loadList]);

  const loadDetail = useCallback(async (id: string) => {
    const got = await creationRuns.get(id);
    setDetail(got);
    setRuns((list) => (list ?? []).map((r) => (r.id === got.run.id ? got.run : r)));
  }, []);

  useEffect(() => {
    if (!selected) return;
    loadDetail(selected).catch((e) => setError(errorText(e)));
  }, [selected, loadDetail]);

  const run = detail?.run;
  const held = !!run && run.executionOwner === owner && leaseLive(run);
  const guard: CreationGuard | null = run ? { owner, executionEpoch: run.executionEpoch } : null;

  // The heartbeat keeps the lease while this tab holds it.
  useEffect(() => {
    if (!held || !run) return;
    const id = run.id;
    const epoch = run.executionEpoch;
    const timer = setInterval(() => {
      creationRuns
        .heartbeat(id, { owner, executionEpoch: epoch })
        .then((beat) =>
          setDetail((d) => (d && d.run.id === id ? { ...d, run: { ...d.run, leaseExpiresAt: beat.leaseExpiresAt } } : d)),
        )
        .catch((e) => setError(errorText(e)));
    }, kHeartbeatMs);
    return () => clearInterval(timer);
  }, [held, run, owner]);

  // Executed submissions show their task until it ends.
  const taskIds = (detail?.submissions ?? []).map((s) => s.taskId).filter((t): t is string => !!t);
  const taskKey = taskIds.join(",");
  useEffect(() => {
    if (!taskKey) return;
    const ctl = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      let open = false;
      for (const id of taskKey.split(",")) {
        try {
          const view = await tasks.get(id, ctl.signal);
          setTaskViews((m) => ({ ...m, [id]: view }));
          if (!taskEnded(view)) open = true;
        } catch (e) {
          if (ctl.signal.aborted) return;
          setError(errorText(e));
        }
      }
      if (open && !ctl.signal.aborted) timer = setTimeout(() => void poll(), 1000);
    };
    void poll();
    return () => {
      ctl.abort();
      if (timer) clearTimeout(timer);
    };
  }, [taskKey]);

  const act = async (fn: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      if (selected) await loadDetail(selected).catch(() => undefined);
    }
  };

  const claim = () => act(async () => void (run && (await creationRuns.claim(run.id, owner, run.executionEpoch))));
  const release = () => act(async () => void (run && guard && (await creationRuns.release(run.id, guard))));
  const approve = (s: CreationSubmission) =>
    act(async () => void (run && guard && (await creationRuns.approve(run.id, guard, [s.id]))));
  const execute = (s: CreationSubmission) =>
    act(async () => {
      if (!run || !guard) return;
      const task = await creationRuns.execute(run.id, guard, s.id);
      setTaskViews((m) => ({ ...m, [task.id]: task }));
    });

  return (
    <aside className="zx-side zx-creation-runs" role="region" aria-label="创作审批">
      <div className="zx-toolbar">
        <strong>创作审批</strong>
        <span className="zx-spacer" />
        <button className="zx-button small" disabled={busy} onClick={() => void act(() => loadList())}>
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
