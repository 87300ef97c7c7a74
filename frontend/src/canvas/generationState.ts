// Where a node's generation stands as this page knows it, read alike by
// the node's form, a storyboard's rows and the runs of "生成全部" and the
// batch table, so none of them sends what another already holds:
// - "sending": pressed (or sent by a run), no task yet: from the press
//   until the task's answer;
// - "held": a confirmed run keeps it back, for the first frame it is made
//   from or for its turn; the run sends it, never anyone else;
// - "running": the node shows a task the page has read and it has not
//   ended;
// - "": none of these, and a press may send.
// The first two are the board store's `asked` (its `generate` and `hold`
// keep them); the third is read from the node and the page's task list.
import { taskEnded, type TaskView } from "../api";
import type { FlowNode } from "./graph";
import { metadataOf } from "./types/module";

export type Asked = "sending" | "held";

export type GenerationState = Asked | "running" | "";

export function generationState(
  board: { nodes: FlowNode[]; asked: Readonly<Record<string, Asked>> },
  taskOf: (nodeId: string) => TaskView | undefined,
  nodeId: string,
): GenerationState {
  const asked = board.asked[nodeId];
  if (asked) return asked;
  const node = board.nodes.find((n) => n.id === nodeId);
  if (!node) return "";
  const m = metadataOf(node.data.raw);
  if (m.status !== "generating" || typeof m.taskId !== "string" || m.taskId === "") return "";
  // A task the page has not read is not waited for: a node left
  // "generating" by a page that closed can always be sent again.
  const t = taskOf(nodeId);
  return t && t.id === m.taskId && !taskEnded(t) ? "running" : "";
}

// The words of the form's button and of a storyboard row while a node's
// generation stands so.
export const kGenerationWords: Record<Exclude<GenerationState, "">, string> = {
  sending: "正在发送…",
  held: "等待发送",
  running: "生成中",
};
