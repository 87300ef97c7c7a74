// The side panels other than the node's form, one at a time beside the
// board: each closes back to the form of the node being edited.
import type { CanvasDocument } from "../../api";
import { AssistantPanel } from "../../assistant/AssistantPanel";
import { CanvasHistory } from "../CanvasHistory";
import { ConversationPanel } from "../ConversationPanel";
import { CreationRunsPanel } from "../CreationRunsPanel";
import type { FlowNode } from "../graph";
import { TaskQueue } from "../TaskQueue";
import { WorkflowRunPanel } from "../../workflows/WorkflowRunPanel";
import { TaskStoreContext, type TaskStore } from "../taskStore";
import type { SidePanel } from "./PanelRail";

// The assistant is told only of nodes the stored canvas has: one added
// since the last save is not there for it to find.
function storedOnly(doc: CanvasDocument | null, chosen: FlowNode[]): string[] {
  const stored = new Set(
    (doc?.nodes ?? []).flatMap((n) => (typeof n === "object" && n !== null && !Array.isArray(n) && typeof n.id === "string" ? [n.id] : [])),
  );
  return chosen.filter((n) => stored.has(n.id)).map((n) => n.id);
}

type SidePanelsProps = {
  panel: SidePanel;
  canvasId: string;
  doc: CanvasDocument | null;
  dirty: boolean;
  tasks: TaskStore;
  selectedNodes: FlowNode[];
  onLoadLatest: () => void;
  onRevision: (revision: number) => void;
  onClose: () => void;
};

// A panel that starts tasks of the canvas (the assistant's confirmation
// card) hands them to the board's store through its context.
export function SidePanels(props: SidePanelsProps) {
  return (
    <TaskStoreContext.Provider value={props.tasks}>
      <PanelView {...props} />
    </TaskStoreContext.Provider>
  );
}

function PanelView({ panel, canvasId, doc, dirty, tasks, selectedNodes, onLoadLatest, onRevision, onClose }: SidePanelsProps) {
  switch (panel) {
    case "tasks":
      return <TaskQueue store={tasks} onClose={onClose} />;
    case "history":
      return doc && <CanvasHistory id={canvasId} revision={doc.revision} unsaved={dirty} onRestored={onLoadLatest} onClose={onClose} />;
    case "conversations":
      return <ConversationPanel zadavuId={canvasId} onClose={onClose} />;
    case "runs":
      return <CreationRunsPanel zadavuId={canvasId} onClose={onClose} />;
    case "assistant":
      return <AssistantPanel zadavuId={canvasId} selectedNodeIds={storedOnly(doc, selectedNodes)} onRevision={onRevision} onClose={onClose} />;
    case "workflows":
      return <WorkflowRunPanel doc={doc} onClose={onClose} />;
    default:
      return null;
  }
}
