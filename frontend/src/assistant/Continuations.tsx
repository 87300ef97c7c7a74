import { useEffect, useRef } from "react";
import { keys } from "../keys";
import { useServerData, useWrite } from "../serverData";
import { assistantApi, type Continuation } from "./assistantApi";

// The session's automatic continuations: after a confirmed generation the
// assistant opens a follow-up turn by itself once the generation's tasks
// have ended. The list is read again every few seconds while the panel is
// open (and when `refresh` changes); "取消自动继续" stops them all.

const kStates: Record<string, string> = {
  waiting: "等待生成完成",
  claimed: "即将自动继续",
  running: "助手正在自动继续",
};

function stateText(c: Continuation): string {
  const state = kStates[c.state] ?? c.state;
  if (c.state !== "waiting") return state;
  return c.taskIds.length > 0 ? `${state}（${c.taskIds.length} 个生成任务）` : `${state}（生成任务尚未提交）`;
}

export function Continuations({ zadavuId, sessionId, refresh }: { zadavuId: string; sessionId: string; refresh: number }) {
  // Read every 3 s, and again when the turns shown change.
  const key = [...keys.assistant, zadavuId, "continuations", sessionId];
  const read = useServerData(key, (signal) => assistantApi.continuations(zadavuId, sessionId, signal), { every: 3000 });
  const { reload } = read;
  const seen = useRef(refresh);
  useEffect(() => {
    if (seen.current === refresh) return;
    seen.current = refresh;
    reload();
  }, [refresh, reload]);
  const list = read.data ?? [];
  const write = useWrite();
  const busy = write.pending;
  const error = write.error || read.error;
  const cancel = () => void write.run(() => assistantApi.cancelContinuations(zadavuId, sessionId), [key]);
  if (list.length === 0 && !error) return null;
  return (
    <div className="zx-field" role="group" aria-label="自动继续">
      <span>自动继续</span>
      <ul className="zx-history">
        {list.map((c) => (
          <li key={c.id} className="zx-continuation" data-testid="continuation" data-state={c.state}>
            <span>{stateText(c)}</span>
            {c.nodeIds.length > 0 && <span className="zx-muted">{c.nodeIds.length} 个节点</span>}
            {c.message && (
              <details>
                <summary>助手将收到的说明</summary>
                <span className="zx-muted">{c.message}</span>
              </details>
            )}
          </li>
        ))}
      </ul>
      {list.length > 0 && (
        <div className="zx-task-line">
          <span className="zx-muted">生成结束后，助手会自己开始新的一轮检查结果。</span>
          <span className="zx-spacer" />
          <button className="zx-button small" disabled={busy} onClick={() => void cancel()}>
            取消自动继续
          </button>
        </div>
      )}
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
