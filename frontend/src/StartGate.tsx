import { useEffect, useState, type ReactNode } from "react";
import { retryStartup, setMediaOrigin, startupState, type StartupState } from "./shell";
import { takeFirstStartup } from "./warmup";

const kPollMs = 300;

// Follows the start state from `first` on: asked again every 300 ms while
// the workspace starts, until it is ready or has failed; a new answer
// asked for (a retry) replaces the one awaited.
function useStartupState(): [StartupState, (next: Promise<StartupState>) => void] {
  const [state, setState] = useState<StartupState>({ state: "starting", detail: "正在启动本地工作区" });
  const [asked, setAsked] = useState<Promise<StartupState> | null>(null);
  useEffect(() => {
    let live = true;
    let timer: number | undefined;
    const follow = (next: Promise<StartupState>) => {
      next
        .then((s) => {
          if (!live) return;
          setState(s);
          if (s.state === "ready") {
            performance.mark("zx-ready");
            setMediaOrigin(s.baseURL);
          } else if (s.state !== "failed") {
            timer = window.setTimeout(() => follow(startupState()), kPollMs);
          }
        })
        .catch((e) => live && setState({ state: "failed", detail: e instanceof Error ? e.message : String(e) }));
    };
    follow(asked ?? takeFirstStartup() ?? startupState());
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [asked]);
  return [state, setAsked];
}

// Nothing of the workspace is shown before it is ready: while it starts the
// phase's detail, after a failure the reason's message and a retry.
export function StartGate({ children }: { children: ReactNode }) {
  const [state, ask] = useStartupState();
  const [retrying, setRetrying] = useState(false);

  if (state.state === "ready") return <>{children}</>;
  const failed = state.state === "failed" && !retrying;
  return (
    <div className="zx-gate" data-testid="start-gate">
      <img className="zx-gate-logo" src="/logo.svg" alt="" />
      <p className={failed ? "zx-error" : "zx-muted"}>
        {retrying ? "正在重新启动本地工作区" : state.detail || state.error || "正在启动本地工作区"}
      </p>
      {failed && (
        <button
          className="zx-button primary"
          onClick={() => {
            setRetrying(true);
            ask(retryStartup().finally(() => setRetrying(false)));
          }}
        >
          重试
        </button>
      )}
    </div>
  );
}
