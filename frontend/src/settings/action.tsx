import { useCallback, useRef, useState } from "react";
import { errorText } from "../api";

// One form's request: pending while it runs, then the success text or the
// route's own refusal. A second press while one runs is ignored; what the
// user typed stays in the form either way.
export interface Action {
  pending: boolean;
  done: string;
  error: string;
  run: (fn: () => Promise<string | void>) => Promise<boolean>;
  clear: () => void;
  fail: (message: string) => void;
}

export function useAction(): Action {
  const [pending, setPending] = useState(false);
  const [done, setDone] = useState("");
  const [error, setError] = useState("");
  const busy = useRef(false);
  const run = useCallback(async (fn: () => Promise<string | void>) => {
    if (busy.current) return false;
    busy.current = true;
    setPending(true);
    setDone("");
    setError("");
    try {
      const text = await fn();
      setDone(text || "");
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      busy.current = false;
      setPending(false);
    }
  }, []);
  const clear = useCallback(() => {
    setDone("");
    setError("");
  }, []);
  const fail = useCallback((message: string) => {
    setDone("");
    setError(message);
  }, []);
  return { pending, done, error, run, clear, fail };
}

// The state line under a form.
export function ActionState({ action, pendingText = "正在处理…" }: { action: Action; pendingText?: string }) {
  if (action.pending) return <p className="zx-muted" role="status">{pendingText}</p>;
  if (action.error) return <p className="zx-error" role="alert">{action.error}</p>;
  if (action.done) return <p className="zx-settings-ok" role="status">{action.done}</p>;
  return null;
}
