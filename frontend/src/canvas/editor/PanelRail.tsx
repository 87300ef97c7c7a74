// The editor's side panels, one open at a time beside the board, and the
// rail of their names along the board's right edge that switches them.
// "生成设置" is the form of the node being edited: it follows the selection,
// and every other panel closed gives it back.
export type SidePanel = "generation" | "tasks" | "history" | "conversations" | "runs" | "assistant" | "timeline" | "workflows" | "none";

// Each panel's name as the rail shows it; the names say what each holds,
// so none reads as another's synonym.
export const kPanels: { panel: Exclude<SidePanel, "none">; name: string; hint: string }[] = [
  { panel: "generation", name: "生成设置", hint: "所选节点的生成表单" },
  { panel: "tasks", name: "任务队列", hint: "这个画布的生成任务" },
  { panel: "history", name: "历史版本", hint: "画布保存过的版本" },
  { panel: "conversations", name: "创作对话", hint: "画布旁的创作对话：所选模型回答每条消息" },
  { panel: "runs", name: "智能创作", hint: "规划画布并按获批方案生成：接管、批准、写入画布" },
  { panel: "assistant", name: "创作助手", hint: "与助手对话，由它读写画布" },
  { panel: "timeline", name: "时间线", hint: "把节点排成成片并渲染" },
  { panel: "workflows", name: "工作流", hint: "用画布上的素材运行工作流模板" },
];

// `shown` is the panel on screen: "generation" only while a node with a
// generation form is the selection (`canGenerate`).
//
// The rail keeps its width from the editor's first frame, so the board's
// pane is measured once at its own size; its names come once the opened
// board is drawn (`ready`), so the frame that first shows the board does
// not also lay out eight lines of upright text.
export function PanelRail({
  open,
  canGenerate,
  ready,
  onSwitch,
}: {
  open: SidePanel;
  canGenerate: boolean;
  ready: boolean;
  onSwitch: (next: SidePanel) => void;
}) {
  if (!ready) return <div className="zx-rail" aria-hidden="true" />;
  const shown = open === "generation" && !canGenerate ? "none" : open;
  return (
    <nav className="zx-rail" aria-label="面板">
      {kPanels.map((p) => (
        <button
          key={p.panel}
          className="zx-rail-item"
          aria-pressed={shown === p.panel}
          disabled={p.panel === "generation" && !canGenerate}
          title={p.panel === "generation" && !canGenerate ? "先在画布上选择一个可生成的节点" : p.hint}
          // A second press closes it: the form of the node being edited
          // comes back, or, for the form itself, the board has it all.
          onClick={() => onSwitch(shown === p.panel ? (p.panel === "generation" ? "none" : "generation") : p.panel)}
        >
          {p.name}
        </button>
      ))}
    </nav>
  );
}
