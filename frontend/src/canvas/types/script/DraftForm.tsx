import { useEffect, useRef, useState } from "react";
import { errorText, tasks, type JsonObject, type TaskView } from "../../../api";
import { newOperationId, taskRequest, type ModelChoice } from "../../generation";
import type { JoinedReference } from "../module";
import { cellText } from "./columns";
import { parseDraftRows, storyboardPrompt } from "./draftRows";

const kPoll = 500;

// The words a finished text task wrote: its draft, or its pieces.
async function taskText(id: string): Promise<string> {
  const r = await tasks.textDeltas(id);
  return r?.textDraft || (r?.deltas ?? []).map((d) => d.content ?? "").join("");
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const t = setTimeout(resolve, ms);
    signal.addEventListener("abort", () => {
      clearTimeout(t);
      reject(new DOMException("aborted", "AbortError"));
    });
  });
}

// "生成分镜": a text model of the workspace writes rows from a text or
// Markdown node joined on the script's left. Its rows are shown first;
// only "写入" appends them, through the row writes.
export function DraftForm({
  canvasId,
  sources,
  choices,
  busy,
  onWrite,
  onCancel,
}: {
  canvasId: string;
  sources: JoinedReference[];
  choices: ModelChoice[] | null;
  busy: boolean;
  onWrite: (rows: JsonObject[]) => Promise<boolean>;
  onCancel: () => void;
}) {
  const texts = (choices ?? []).filter((c) => c.kind === "text");
  const [sourceId, setSourceId] = useState("");
  const [model, setModel] = useState("");
  const [running, setRunning] = useState<TaskView | null>(null);
  const [rows, setRows] = useState<JsonObject[] | null>(null);
  const [refusal, setRefusal] = useState("");
  const live = useRef<AbortController | null>(null);
  useEffect(() => () => live.current?.abort(), []);
  const source = sources.find((s) => s.nodeId === sourceId) ?? sources[0];
  const choice = texts.find((c) => c.key === model) ?? texts[0];

  const generate = async () => {
    if (!source || !choice) return;
    live.current?.abort();
    const ctl = new AbortController();
    live.current = ctl;
    setRefusal("");
    setRows(null);
    try {
      // A text task of no node: its words come back here, not into a node.
      const body = taskRequest({ canvasId, nodeId: "", operationId: newOperationId(), choice, prompt: storyboardPrompt(source.text), values: {} });
      let task = await tasks.create(body);
      setRunning(task);
      while (task.status === "queued" || task.status === "running") {
        await sleep(kPoll, ctl.signal);
        task = await tasks.get(task.id, ctl.signal);
        setRunning(task);
      }
      if (task.status !== "succeeded") throw new Error(task.error || "分镜生成未完成，请重试");
      const drafted = parseDraftRows(await taskText(task.id));
      if (drafted.length === 0) throw new Error("模型的回答里没有可写入的分镜，请重试或换一个文本模型");
      setRows(drafted);
    } catch (e) {
      if (!ctl.signal.aborted) setRefusal(errorText(e));
    } finally {
      if (live.current === ctl) setRunning(null);
    }
  };

  return (
    <form
      className="zx-script-prepare nodrag"
      aria-label="生成分镜"
      onSubmit={(e) => {
        e.preventDefault();
        void generate();
      }}
    >
      {sources.length === 0 ? (
        <div className="zx-muted">把文本或 Markdown 节点连到分镜脚本的左侧，再从它生成分镜。</div>
      ) : (
        <label>
          来源文本
          <select value={source?.nodeId ?? ""} onChange={(e) => setSourceId(e.target.value)}>
            {sources.map((s) => (
              <option key={s.nodeId} value={s.nodeId}>
                {s.title}
              </option>
            ))}
          </select>
        </label>
      )}
      <label>
        文本模型
        <select value={choice?.key ?? ""} onChange={(e) => setModel(e.target.value)} disabled={texts.length === 0}>
          {texts.length === 0 && <option value="">{choices === null ? "正在读取模型…" : "没有可用的文本模型"}</option>}
          {texts.map((c) => (
            <option key={c.key} value={c.key}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      {source && !source.text && <div className="zx-muted">「{source.title}」还没有文字。</div>}
      {refusal && (
        <div className="zx-error" role="alert" data-testid="draft-refusal">
          {refusal}
        </div>
      )}
      {rows && (
        <div className="zx-script-scroll nowheel">
          <table aria-label="拟写入的分镜">
            <thead>
              <tr>
                <th>镜号</th>
                <th>时长(秒)</th>
                <th>剧情</th>
                <th>台词</th>
                <th>视频运动提示词</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={i}>
                  <td>{i + 1}</td>
                  <td>{cellText(r, "durationSeconds") || "6"}</td>
                  <td>{cellText(r, "plotDescription")}</td>
                  <td>{cellText(r, "dialogue")}</td>
                  <td>{cellText(r, "videoMotionPrompt")}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <div className="zx-script-bar">
        {rows ? (
          <button
            type="button"
            className="zx-button small primary"
            disabled={busy}
            onClick={() => void onWrite(rows).then((ok) => ok && setRows(null))}
          >
            写入 {rows.length} 个分镜
          </button>
        ) : (
          <button type="submit" className="zx-button small primary" disabled={!source || !choice || running !== null || !source.text}>
            {running ? `正在生成… ${running.progress || 0}%` : "生成"}
          </button>
        )}
        {rows && (
          <button type="submit" className="zx-button small" disabled={running !== null}>
            重新生成
          </button>
        )}
        <button type="button" className="zx-button small" onClick={onCancel}>
          {rows ? "放弃" : "取消"}
        </button>
      </div>
    </form>
  );
}
