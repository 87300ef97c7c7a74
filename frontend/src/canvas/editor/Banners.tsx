import { Link } from "../../router";

export interface WorkflowNotice {
  text: string;
  error: boolean;
  id?: string;
}

// The words of a refusal that end by asking to load the latest version
// stop before it: the button beside them says it.
function withoutAction(words: string): string {
  const cut = words.replace(/[，,；;]?\s*(并|再)?加载最新版本[。.]?$/u, "").replace(/并$/u, "");
  return cut.trim() === "" ? words : cut;
}

// What the editor says above the board: a selection saved as a workflow,
// a newer stored version beside unsaved edits, a refused save, the draft
// kept beside a newer version, a failure, a refused join.
export function Banners({
  workflowNotice,
  newerBesideEdits,
  conflict,
  keptDraft,
  error,
  joinRefusal,
  onLoadLatest,
  onRestoreDraft,
  onDropDraft,
}: {
  workflowNotice: WorkflowNotice | null;
  newerBesideEdits: boolean;
  conflict: string;
  keptDraft: boolean;
  error: string;
  joinRefusal: string;
  onLoadLatest: () => void;
  onRestoreDraft: () => void;
  onDropDraft: () => void;
}) {
  return (
    <>
      {workflowNotice && (
        <div className={workflowNotice.error ? "zx-banner zx-error" : "zx-banner"} role={workflowNotice.error ? "alert" : "status"}>
          <span>{workflowNotice.text}</span>
          {workflowNotice.id && <Link to={`/workflows/${encodeURIComponent(workflowNotice.id)}`}>打开工作流</Link>}
        </div>
      )}
      {newerBesideEdits && !conflict && (
        <div className="zx-banner" role="status">
          <span>画布已有新版本（例如生成结果已写入节点）；当前有未保存的修改</span>
          <button className="zx-button" onClick={onLoadLatest}>
            加载最新版本
          </button>
        </div>
      )}
      {conflict && (
        <div className="zx-banner zx-error" role="alert">
          <span>{withoutAction(conflict)}</span>
          <button className="zx-button" onClick={onLoadLatest}>
            加载最新版本
          </button>
        </div>
      )}
      {keptDraft && (
        <div className="zx-banner" role="status" aria-label="草稿">
          <span>已加载最新版本；你未保存的草稿仍保留着</span>
          <button className="zx-button" onClick={onRestoreDraft}>
            恢复我的草稿
          </button>
          <button className="zx-button" onClick={onDropDraft}>
            丢弃草稿
          </button>
        </div>
      )}
      {error && (
        <div className="zx-banner zx-error" role="alert">
          {error}
        </div>
      )}
      {joinRefusal && (
        <div className="zx-banner zx-error" role="alert" data-testid="join-refusal">
          {joinRefusal}
        </div>
      )}
    </>
  );
}
