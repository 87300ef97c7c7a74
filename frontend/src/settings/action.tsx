import { useCallback, useState } from "react";
import { useWrite, type Key, type WriteOptions } from "../serverData";

// One form's write with the text it ends with: pending while it runs, then
// the success text or the route's own refusal. It is the page's one write
// (`useWrite`): a second press while one runs is ignored, what the user
// typed stays in the form either way, and once it succeeds the views of the
// keys it changed read again.
export interface Action {
  pending: boolean;
  done: string;
  error: string;
  run: (fn: () => Promise<string | void>, changes?: readonly Key[], opts?: WriteOptions) => Promise<boolean>;
  clear: () => void;
  fail: (message: string) => void;
}

export function useAction(): Action {
  const write = useWrite();
  const [done, setDone] = useState("");
  const [failed, setFailed] = useState("");
  const { run: runWrite, clear: clearWrite } = write;
  const run = useCallback(
    (fn: () => Promise<string | void>, changes: readonly Key[] = [], opts: WriteOptions = {}) => {
      setDone("");
      setFailed("");
      return runWrite(async () => setDone((await fn()) || ""), changes, opts);
    },
    [runWrite],
  );
  const clear = useCallback(() => {
    setDone("");
    setFailed("");
    clearWrite();
  }, [clearWrite]);
  const fail = useCallback(
    (message: string) => {
      clearWrite();
      setDone("");
      setFailed(message);
    },
    [clearWrite],
  );
  return { pending: write.pending, done: write.error ? "" : done, error: failed || write.error, run, clear, fail };
}

// The state line under a form.
export function ActionState({ action, pendingText = "正在处理…" }: { action: Action; pendingText?: string }) {
  if (action.pending) return <p className="zx-muted" role="status">{pendingText}</p>;
  if (action.error) return <p className="zx-error" role="alert">{action.error}</p>;
  if (action.done) return <p className="zx-settings-ok" role="status">{action.done}</p>;
  return null;
}
