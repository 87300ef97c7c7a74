import { useContext, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { workspace, type EstimateTarget } from "../../../api";
import { priceLine, type ModelChoice } from "../../generation";
import { BoardAccessContext, NodeTypesContext } from "../../parts/contexts";
import { quoteModelKey } from "../../parts/PriceLine";
import { text } from "../module";
import { clampConcurrency, kDefaultConcurrency, kMaxConcurrency, kMinConcurrency } from "../batch/table";
import { idleView, runnerFor, type BatchJob, type BatchRunner } from "../batch/runner";
import { rowsOf } from "./columns";
import { shotForm, shotTasks, type ShotTask } from "./generateAll";

const noSubscribe = () => () => {};

// The script's runner: the generations of its rows' bound nodes count
// against its concurrency, whoever sent them.
function useShotRunner(scriptId: string): BatchRunner | null {
  const { board, tasks } = useContext(BoardAccessContext);
  return useMemo(() => {
    if (!board || !tasks) return null;
    return runnerFor(board, tasks, `script:${scriptId}`, (n) => {
      const script = board.getState().nodes.find((x) => x.id === scriptId);
      if (!script) return false;
      return rowsOf(script.data.raw).some((r) => text(r.imageNodeId) === n.id || text(r.videoNodeId) === n.id);
    });
  }, [board, tasks, scriptId]);
}

interface Preview {
  tasks: ShotTask[];
  refusals: string[];
  price: string;
  quoted: boolean;
}

// The line of a run in the storyboard's bar: how many wait and run, and
// what stopped it.
export function useShotRun(scriptId: string) {
  const runner = useShotRunner(scriptId);
  const view = useSyncExternalStore(runner ? runner.subscribe : noSubscribe, runner ? runner.snapshot : idleView);
  return { runner, view };
}

// "生成全部": the tasks it would send (first frames, then clips), their
// price, the concurrency, and nothing sent before "确认发送".
export function GenerateAll({ scriptId, onClose }: { scriptId: string; onClose: () => void }) {
  const access = useContext(BoardAccessContext);
  const types = useContext(NodeTypesContext);
  const { runner } = useShotRun(scriptId);
  const [concurrencyText, setConcurrencyText] = useState(String(kDefaultConcurrency));
  const [preview, setPreview] = useState<Preview | null>(null);

  useEffect(() => {
    const board = access.board?.getState();
    const script = board?.nodes.find((n) => n.id === scriptId);
    if (!board || !script || access.choices === null) return;
    const list = shotTasks(script, board.nodes);
    const refusals: string[] = [];
    const targets: EstimateTarget[] = [];
    const groups = new Map<string, { choice: ModelChoice; count: number }>();
    for (const t of list) {
      const form = shotForm(t.nodeId, board, access.choices, types, t.after);
      const who = `第${t.shotNumber}镜${t.kind === "image" ? "首帧" : "视频"}`;
      if (typeof form === "string") {
        refusals.push(`${who}：${form}`);
        continue;
      }
      for (const r of form.refusals) refusals.push(`${who}：${r}`);
      if (form.quote) targets.push({ ...(form.quote as Omit<EstimateTarget, "modelKey">), modelKey: quoteModelKey(form.choice) });
      const g = groups.get(form.choice.key) ?? { choice: form.choice, count: 0 };
      g.count += 1;
      groups.set(form.choice.key, g);
    }
    // The catalogue's price of each model for its count, where every
    // model has one.
    const lines = [...groups.values()].map((g) => priceLine(g.choice.pricing, g.choice.kind, g.count));
    const catalogue = lines.length > 0 && lines.every((l) => l) ? lines.join("；") : "";
    const next: Preview = { tasks: list, refusals, price: catalogue, quoted: false };
    setPreview(next);
    if (targets.length === 0) return;
    const ctl = new AbortController();
    // The route's total where it priced every task; else the catalogue's
    // wording; only without one the route's word of what it cannot price.
    workspace
      .quote(targets, ctl.signal)
      .then((q) => {
        const sum = q.summary;
        const whole = sum && sum.unknown === 0 && (sum.priced ?? 0) > 0 ? text(sum.text) : "";
        setPreview((p) => (p === next ? { ...p, price: whole || p.price || text(sum?.text), quoted: true } : p));
      })
      .catch(() => setPreview((p) => (p === next ? { ...p, quoted: true } : p)));
    return () => ctl.abort();
    // Read once as the window opens: what it says is what is sent.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scriptId, access.choices === null]);

  const confirm = () => {
    const board = access.board;
    if (!preview || !board || !runner || preview.refusals.length > 0 || access.choices === null) return;
    const choices = access.choices;
    const jobs: BatchJob[] = preview.tasks.map((t) => ({
      rowId: t.rowId,
      nodeId: t.nodeId,
      after: t.after || undefined,
      // Made when it goes: a clip then carries the first frame just made.
      ask: () => {
        const form = shotForm(t.nodeId, board.getState(), choices, types);
        if (typeof form === "string") return `第${t.shotNumber}镜：${form}`;
        if (form.refusals.length > 0) return `第${t.shotNumber}镜${t.kind === "image" ? "首帧" : "视频"}：${form.refusals.join("；")}`;
        return form.ask;
      },
    }));
    runner.enqueue(jobs, clampConcurrency(concurrencyText));
    onClose();
  };

  const frames = preview?.tasks.filter((t) => t.kind === "image").length ?? 0;
  const clips = (preview?.tasks.length ?? 0) - frames;
  return createPortal(
    <div className="zx-dialog-backdrop">
      <div className="zx-draft-dialog zx-generate-all" role="dialog" aria-label="生成全部">
        <strong>生成全部</strong>
        {preview === null ? (
          <div className="zx-muted">正在读取模型…</div>
        ) : preview.tasks.length === 0 ? (
          <div className="zx-muted">已准备的镜头都已生成或正在生成，没有要发送的任务。</div>
        ) : (
          <>
            <div data-testid="generate-all-count">
              将发送 {preview.tasks.length} 个任务：{frames} 张首帧，{clips} 段视频
            </div>
            <div className="zx-muted">先生成首帧，每段视频等它的首帧生成后再用它发送。</div>
            <div className="zx-muted" data-testid="generate-all-price" data-quoted={preview.quoted ? "true" : "false"}>
              {!preview.quoted
                ? "正在估算价格…"
                : preview.price.startsWith("预计费用")
                  ? preview.price
                  : `价格：${preview.price || "暂无价格，按所选渠道实际计费"}`}
            </div>
            <label className="zx-field-inline">
              并发数
              <input
                type="number"
                min={kMinConcurrency}
                max={kMaxConcurrency}
                value={concurrencyText}
                onChange={(e) => setConcurrencyText(e.target.value)}
                onBlur={() => setConcurrencyText(String(clampConcurrency(concurrencyText)))}
              />
            </label>
          </>
        )}
        {preview && preview.refusals.length > 0 && (
          <ul className="zx-error" role="alert" data-testid="generate-all-refusals">
            {preview.refusals.map((r) => (
              <li key={r}>{r}</li>
            ))}
          </ul>
        )}
        <div className="zx-script-bar">
          <button
            className="zx-button small primary"
            disabled={!preview || !preview.quoted || preview.tasks.length === 0 || preview.refusals.length > 0}
            onClick={confirm}
          >
            确认发送
          </button>
          <button className="zx-button small" onClick={onClose}>
            取消
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
