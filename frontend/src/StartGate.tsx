import { useEffect, useRef, useState, type ReactNode } from "react";
import { retryStartup, setMediaOrigin, startupState, type StartupState } from "./shell";
import { takeFirstStartup } from "./warmup";

const kPollMs = 300;

// Nothing of the workspace is shown before it is ready: while it starts the
// phase's detail, after a failure the reason's message and a retry.
export function StartGate({ children }: { children: ReactNode }) {
  const [state, setState] = useState<StartupState>({ state: "starting", detail: "正在启动本地工作区" });
  const [retrying, setRetrying] = useState(false);
  const timer = useRef<number | undefined>(undefined);

  const poll = (next: Promise<StartupState>) => {
    window.clearTimeout(timer.current);
    next
      .then((s) => {
        setState(s);
        if (s.state === "ready") {
          performance.mark("zx-ready");
          setMediaOrigin(s.baseURL);
        }
        else if (s.state !== "failed") timer.current = window.setTimeout(() => poll(startupState()), kPollMs);
      })
      .catch((e) => setState({ state: "failed", detail: e instanceof Error ? e.message : String(e) }));
  };

  useEffect(() => {
    poll(takeFirstStartup() ?? startupState());
    return () => window.clearTimeout(timer.current);
  }, []);

  if (state.state === "ready") return <>{children}</>;
  const failed = state.state === "failed";
  return (
    <div className="zx-gate" data-testid="start-gate">
      <img className="zx-gate-logo" src="/logo.svg" alt="" />
      <p className={failed ? "zx-error" : "zx-muted"}>{state.detail || state.error || "正在启动本地工作区"}</p>
      {failed && (
        <button
          className="zx-button primary"
          disabled={retrying}
          onClick={() => {
            setRetrying(true);
            setState({ state: "starting", detail: "正在重新启动本地工作区" });
            poll(retryStartup().finally(() => setRetrying(false)));
          }}
        >
          重试
        </button>
      )}
    </div>
  );
}
