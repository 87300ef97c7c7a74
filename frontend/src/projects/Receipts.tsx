import { keys } from "../keys";
import { useServerData } from "../serverData";
import { projects } from "./projectApi";

// What the chapter's generation tasks wrote into the chapter when they
// were applied: the assets an extraction proposed, or the storyboard a
// plan replaced. Each task is applied once; its receipt is the proof.

const kKindWords: Record<string, string> = { characters: "资产提取结果", storyboard: "分镜结果" };

export function Receipts({ projectId, taskIds }: { projectId: string; taskIds: string[] }) {
  const ids = taskIds.slice(0, 100);
  const { data } = useServerData([...keys.project(projectId), "receipts", ids], () =>
    ids.length ? projects.receipts(projectId, ids) : Promise.resolve([]),
  );
  if (!data || data.length === 0) return null;
  return (
    <section className="zx-project-section" aria-label="章节应用记录">
      <h2>章节应用记录</h2>
      <ul className="zx-link-list">
        {data.map((r) => (
          <li key={`${r.taskId}:${r.kind}`} className="zx-canvas-link" data-task-id={r.taskId} data-kind={r.kind}>
            <strong>{kKindWords[r.kind] ?? "生成结果"}</strong>
            <span className="zx-badge ready">{r.applied ? "已写入本章" : "未写入"}</span>
            <span className="zx-muted">任务 {r.taskId.slice(0, 8)}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
