import type { CanvasDocument } from "../../api";
import { CanvasProjectLinks } from "../../projects/CanvasLinks";
import { Link } from "../../router";
import { DeleteIcon, PenIcon, RedoIcon, UndoIcon, WorkflowIcon } from "./icons";

// The editor's one row: the way back, the canvas and its state, the
// palette, the edits as compact controls, the project links and "保存".
// The side panels are switched from the rail beside the board. The
// controls come once the opened board is drawn (`ready`): the frame that
// first shows the canvas holds its name, its revision and the board.
export function Toolbar({
  doc,
  ready,
  dirty,
  saving,
  canUndo,
  canRedo,
  selected,
  pen,
  paletteOpen,
  onPalette,
  onUndo,
  onRedo,
  onDelete,
  onPen,
  onSaveWorkflow,
  onSave,
}: {
  doc: CanvasDocument | null;
  ready: boolean;
  dirty: boolean;
  saving: boolean;
  canUndo: boolean;
  canRedo: boolean;
  // Whether any node is selected.
  selected: boolean;
  pen: boolean;
  paletteOpen: boolean;
  // Opens or closes the palette under the button at `below`.
  onPalette: (below: { x: number; y: number }) => void;
  onUndo: () => void;
  onRedo: () => void;
  onDelete: () => void;
  onPen: () => void;
  onSaveWorkflow: () => void;
  onSave: () => void;
}) {
  return (
    <div className="zx-toolbar zx-editor-bar">
      <Link to="/" className="zx-back">
        画布
      </Link>
      {doc === null ? (
        <span className="zx-muted">正在加载画布…</span>
      ) : (
        <>
          <h1 className="zx-editor-title" title={doc.title}>
            {doc.title}
          </h1>
          <span className="zx-muted zx-nowrap" data-testid="revision">
            版本 {doc.revision}
          </span>
          {dirty && (
            <span className="zx-unsaved zx-nowrap" data-testid="unsaved">
              ● 未保存
            </span>
          )}
          <span className="zx-spacer" />
          {ready && (
            <>
              <button
                className="zx-button"
                aria-haspopup="menu"
                aria-expanded={paletteOpen}
                data-palette-opener
                onClick={(e) => {
                  const r = e.currentTarget.getBoundingClientRect();
                  onPalette({ x: r.left, y: r.bottom + 4 });
                }}
              >
                添加节点<span className="zx-caret" aria-hidden="true">▾</span>
              </button>
              <span className="zx-tools" role="group" aria-label="编辑">
                <button className="zx-button zx-tool" aria-label="撤销" title="撤销（Ctrl+Z）" disabled={!canUndo} onClick={onUndo}>
                  <UndoIcon />
                </button>
                <button className="zx-button zx-tool" aria-label="重做" title="重做（Ctrl+Shift+Z）" disabled={!canRedo} onClick={onRedo}>
                  <RedoIcon />
                </button>
                <button className="zx-button zx-tool" aria-label="删除所选" title="删除所选（Delete）" onClick={onDelete}>
                  <DeleteIcon />
                </button>
                <button className="zx-button zx-tool" aria-label="画笔" title="画笔" aria-pressed={pen} onClick={onPen}>
                  <PenIcon />
                </button>
                <button className="zx-button zx-tool" aria-label="保存为工作流" title="把所选节点保存为工作流" disabled={!selected} onClick={onSaveWorkflow}>
                  <WorkflowIcon />
                </button>
              </span>
              <CanvasProjectLinks canvasId={doc.id} dirty={dirty} />
              <button className="zx-button primary" disabled={saving} onClick={onSave} title="保存（Ctrl+S）；修改停下片刻后也会自动保存">
                保存
              </button>
            </>
          )}
        </>
      )}
    </div>
  );
}
