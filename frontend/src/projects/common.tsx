import { useState } from "react";
import type { Write } from "../serverData";

// The pieces every project view's forms share: the refusal of a write with
// its way to the newer version, the kept draft, a delete asked twice.

// The user's own text kept after a refused save loaded the newer version
// into the form: shown beside it until it is brought back or dropped.
export function KeptDraft({
  label,
  texts,
  canRestore,
  onRestore,
  onDrop,
}: {
  label: string;
  texts: string[];
  canRestore: boolean;
  onRestore: () => void;
  onDrop: () => void;
}) {
  return (
    <div className="zx-banner" role="status" aria-label={label}>
      <span>已加载最新版本；你未保存的草稿仍保留着</span>
      {texts.map((t, i) => (
        <pre key={i} className="zx-plain-text" data-testid="kept-draft">
          {t}
        </pre>
      ))}
      <button className="zx-button" disabled={!canRestore} onClick={onRestore}>
        恢复我的草稿
      </button>
      <button className="zx-button" onClick={onDrop}>
        丢弃草稿
      </button>
    </div>
  );
}

// A refusal because the record moved on offers the newer version, or,
// once the view has read it on its own (`reloaded`), says that it shows it.
export function WriteStatus({
  write,
  onReload,
  reloaded = false,
}: {
  write: Write;
  onReload: () => void;
  reloaded?: boolean;
}) {
  if (!write.error) return null;
  return (
    <span className="zx-error" role="alert">
      {write.error}
      {write.stale &&
        (reloaded ? (
          <span className="zx-muted zx-reloaded" data-testid="reloaded">
            已加载最新版本
          </span>
        ) : (
          <button className="zx-button small" onClick={onReload}>
            加载最新版本
          </button>
        ))}
    </span>
  );
}

// The project revision a view's last write was sent at, and whether the
// view has read a newer one since: a stale write's refusal reloads the
// view, and the newer state is on show once its revision differs.
export function useSentRevision(revision: number) {
  const [sent, setSent] = useState<number | null>(null);
  return { send: () => setSent(revision), reloaded: sent !== null && sent !== revision };
}

export function ConfirmDelete({ label, onConfirm, disabled }: { label: string; onConfirm: () => void; disabled?: boolean }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button className="zx-button small" disabled={disabled} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  return (
    <>
      <button
        className="zx-button small"
        onClick={() => {
          setAsking(false);
          onConfirm();
        }}
      >
        确认删除
      </button>
      <button className="zx-button small" onClick={() => setAsking(false)}>
        取消
      </button>
    </>
  );
}
