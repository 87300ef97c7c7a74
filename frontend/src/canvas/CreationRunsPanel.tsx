import { useEffect, useRef, useState } from "react";
import { useQueries } from "@tanstack/react-query";
import {
  ApiError,
  creationRuns,
  errorText,
  newId,
  type CreationGuard,
  type CreationRun,
  type CreationRunDetail,
  type TaskView,
} from "../api";
import { keys } from "../keys";
import { taskOptions } from "../taskFollow";
import { putAnswer, refresh, useServerData, useWrite } from "../serverData";
import { CreationRunView } from "./CreationRunView";
import { createRun } from "./creationSteps";
import { useModelChoices } from "./editor/feeds";
import { loadNodeTypes } from "./nodeTypes";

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

export const kRunStatusText: Record<string, string> = {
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

export function leaseLive(run: CreationRun): boolean {
  return !!run.leaseExpiresAt && Date.parse(run.leaseExpiresAt) > Date.now();
}

const clockTime = (ms: number) => new Date(ms).toLocaleTimeString("zh-CN", { hour12: false });

// A take-over the user asked for while another session held the run: the
// end of that lease as the refusal found it.
type TakeOver = { runId: string; until: number };

// The assisted-creation runs of this canvas. "新建智能创作" starts one and
// takes it; "接管" claims a run's lease for this tab, a heartbeat keeps it
// while held, "释放" gives it up. A take-over refused because another
// session holds the lease says when that lease ends and is tried again then
// by itself: a window that died with the program (a crash, a restart) never
// renews its lease, so the run passes here once it lapses; a live tab
// renews it, keeps the run, and the page says so. With the lease the tab plans the run,
// approves its proposal, writes it onto the canvas, prepares, approves and
// executes its pictures, writes their results and completes it.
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
  const { choices } = useModelChoices(true);
  const typesRead = useServerData(["node-types"], (signal) => loadNodeTypes(signal), { fresh: Infinity });
  const write = useWrite();
  const beat = useWrite();
  const busy = write.pending;
  const [takeOver, setTakeOver] = useState<TakeOver | null>(null);
  const [keptElsewhere, setKeptElsewhere] = useState("");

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
        try {
          const got = await creationRuns.heartbeat(runId, { owner, executionEpoch: epoch });
          putAnswer<CreationRunDetail>(key, (d) => (d && d.run.id === runId ? { ...d, run: { ...d.run, leaseExpiresAt: got.leaseExpiresAt } } : d));
        } catch (e) {
          // A lease lost meanwhile: the run as stored offers "接管" again.
          void refresh(key);
          throw e;
        }
      });
    }, kHeartbeatMs);
    return () => clearInterval(timer);
  }, [held, runId, epoch, owner, runBeat, zadavuId]);

  // Another session's lease runs out by itself: the run is read again
  // then, so "接管" is offered as soon as it may succeed.
  const otherExpiry = run && !held && run.executionOwner && leaseLive(run) ? Date.parse(run.leaseExpiresAt ?? "") : 0;
  useEffect(() => {
    if (!otherExpiry) return;
    const key = [...keys.creationRuns(zadavuId), "one", selected];
    const timer = setTimeout(() => void refresh(key), Math.max(0, otherExpiry - Date.now()) + 250);
    return () => clearTimeout(timer);
  }, [otherExpiry, selected, zadavuId]);

  // Executed submissions show their task until it ends.
  const taskIds = (detail?.submissions ?? []).map((s) => s.taskId).filter((t): t is string => !!t);
  const taskReads = useQueries({ queries: taskIds.map((id) => taskOptions(id)) });
  const taskViews: Record<string, TaskView> = {};
  let taskError = "";
  taskReads.forEach((r, i) => {
    if (r.data) taskViews[taskIds[i]] = r.data;
    if (r.error && !taskError) taskError = errorText(r.error);
  });
  const error = write.error || beat.error || listRead.error || detailRead.error || taskError || typesRead.error;

  // After any step, refused or not, the run is read again as stored.
  const act = (fn: () => Promise<unknown>) => write.run(fn, [detailKey, listKey], { refreshRefused: true });

  const start = () =>
    act(async () => {
      const made = await createRun(zadavuId, newId(), owner);
      setSelected(made.run.id);
    });
  const claimNow = (r: CreationRun) =>
    act(async () => {
      try {
        await creationRuns.claim(r.id, owner, r.executionEpoch);
      } catch (e) {
        // Held by another session: its lease as stored now says when.
        if (e instanceof ApiError && e.status === 409) {
          const now = (await creationRuns.get(r.id).catch(() => null))?.run;
          if (now && now.executionOwner && now.executionOwner !== owner && leaseLive(now)) {
            setTakeOver({ runId: now.id, until: Date.parse(now.leaseExpiresAt ?? "") });
          }
        }
        throw e;
      }
    });
  const claim = () => {
    setTakeOver(null);
    setKeptElsewhere("");
    if (run) void claimNow(run);
  };

  // What the run as stored says of an asked take-over: lapsed or released,
  // the run is claimed; renewed, its holder is alive and keeps it; else the
  // wait goes on to the end it names.
  const settleTakeOver = (r: CreationRun, asked: TakeOver) => {
    if (r.executionOwner === owner && leaseLive(r)) {
      setTakeOver(null);
    } else if (!leaseLive(r) || !r.executionOwner) {
      setTakeOver(null);
      void claimNow(r);
    } else {
      const end = Date.parse(r.leaseExpiresAt ?? "");
      if (end > asked.until + 1000) {
        setTakeOver(null);
        setKeptElsewhere(
          `另一个打开的页面仍在执行这个创作（它的执行权已续期到 ${clockTime(end)}），没有自动接管；要在这里继续，请先在那个页面点“释放”，再点“接管”`,
        );
      } else {
        setTakeOver({ runId: r.id, until: end });
      }
    }
  };
  const settleRef = useRef(settleTakeOver);
  settleRef.current = settleTakeOver;
  // The run read again for another reason (a refresh that finds the lease
  // released) settles the wait at once.
  const waitingRun = takeOver && run && run.id === takeOver.runId ? run : null;
  useEffect(() => {
    if (takeOver && waitingRun && !busy && !(leaseLive(waitingRun) && Date.parse(waitingRun.leaseExpiresAt ?? "") === takeOver.until)) {
      settleRef.current(waitingRun, takeOver);
    }
  }, [takeOver, waitingRun, busy]);
  // At the end of the lease the run is read again, and the wait settled by
  // what it says (a step under way first ends).
  useEffect(() => {
    if (!takeOver) return;
    let gone = false;
    const timer = setTimeout(
      () =>
        void creationRuns.get(takeOver.runId).then(
          (d) => {
            if (gone) return;
            if (write.pending) setTakeOver({ ...takeOver });
            else settleRef.current(d.run, takeOver);
          },
          () => !gone && setTakeOver({ ...takeOver }),
        ),
      Math.max(0, takeOver.until - Date.now()) + 250,
    );
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [takeOver, write.pending]);
  // Another run opened: a wait for this one ends.
  useEffect(() => {
    setTakeOver((t) => (t && t.runId !== selected ? null : t));
    setKeptElsewhere("");
  }, [selected]);
  const release = () => act(async () => void (run && guard && (await creationRuns.release(run.id, guard))));

  return (
    <aside className="zx-side zx-creation-runs" role="region" aria-label="智能创作">
      <div className="zx-toolbar">
        <strong>智能创作</strong>
        <span className="zx-spacer" />
        <button className="zx-button small" disabled={busy} onClick={() => void start()}>
          新建智能创作
        </button>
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
      {detail && run && guard && (
        <div className="zx-field" data-testid="creation-run" data-held={held ? "true" : "false"} data-status={run.status}>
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
            {held ? (
              <button className="zx-button small" disabled={busy} onClick={() => void release()}>
                释放
              </button>
            ) : (
              <button className="zx-button small" disabled={busy} onClick={claim}>
                接管
              </button>
            )}
            {takeOver && !held && (
              <button className="zx-button small" onClick={() => setTakeOver(null)}>
                不再等待
              </button>
            )}
          </div>
          {takeOver && !held && (
            <p className="zx-muted" role="status" data-testid="take-over">
              执行权仍由其他会话持有（程序重启前关闭的窗口也算在内），将于 {clockTime(takeOver.until)} 到期；到期后本页面会自动接管
            </p>
          )}
          {keptElsewhere && !held && (
            <p className="zx-muted" role="status" data-testid="take-over">
              {keptElsewhere}
            </p>
          )}
          <CreationRunView
            key={run.id}
            detail={detail}
            guard={guard}
            held={held}
            busy={busy}
            act={act}
            taskViews={taskViews}
            choices={choices}
            nodeTypes={typesRead.data}
          />
        </div>
      )}
    </aside>
  );
}
