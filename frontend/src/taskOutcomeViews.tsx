// The pieces of page that say an ended task's outcome and ask for the
// user's word before a new generation, shared by the views that show them.
import type { TaskView } from "./api";
import { kChargeWarning, outcomeWords, regenerateGate } from "./taskOutcome";

// What is known of an ended task's request in words and, where a new
// generation needs the user's confirmation, where to give it. Each list
// styles the words its own way through `reasonClassName`.
export function TaskOutcomeNotes({ task, reasonClassName = "zx-muted" }: { task: TaskView; reasonClassName?: string }) {
  const words = outcomeWords(task);
  return (
    <>
      {words && (
        <div className={reasonClassName} data-testid="task-reason">
          {words}
        </div>
      )}
      {regenerateGate(task) === "confirm" && (
        <div className="zx-muted" data-testid="task-regenerate-hint">
          可在画布节点中确认后重新生成。{kChargeWarning}
        </div>
      )}
    </>
  );
}

// The charge warning with the confirming button and the way back.
export function ConfirmRegenerate({
  className,
  disabled,
  onConfirm,
  onCancel,
}: {
  className?: string;
  disabled: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <div className={className} role="group" aria-label="确认重新生成">
      <p>{kChargeWarning}</p>
      <button className="zx-button primary" disabled={disabled} onClick={onConfirm}>
        确认重新生成
      </button>
      <button className="zx-button" onClick={onCancel}>
        取消
      </button>
    </div>
  );
}
