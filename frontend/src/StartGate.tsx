import { useEffect, useState, type ReactNode } from "react";
import {
  closeHarnessAndRetry,
  hasNativeShell,
  retryStartup,
  setMediaOrigin,
  startupState,
  type StartupState,
} from "./shell";
import { firstListServed, peekFirstList, peekFirstStartup, takeFirstStartup } from "./warmup";

// The window's state is in the program and the bridge's ready check is one
// local request: asked often, the gate opens soon after the workspace does.
const kPollMs = 100;

interface Gate {
  state: StartupState;
  open: boolean;
  // Follows the answer of a new question (a retry) instead.
  ask: (next: Promise<StartupState>) => void;
}

// The start state, asked again every 100 ms while the workspace starts
// until it is ready or has failed. On the list's address the list asked
// for while the page was read comes first: served, the workspace answers
// its routes and the gate opens at once. The bridge's ready check (a full
// check of the database's schema, which holds the workspace's connection
// meanwhile) is then not asked at all; the window's state still is, for
// its media address. An answer that came before the first render opens
// the gate in that render.
function useGate(): Gate {
  const [state, setState] = useState<StartupState>(
    () => peekFirstStartup() ?? { state: "starting", detail: "正在启动本地工作区" },
  );
  const [served, setServed] = useState(() => peekFirstList() !== undefined);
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
    const first = asked ?? takeFirstStartup();
    if (first) {
      follow(first);
    } else {
      void firstListServed.then((ok) => {
        if (!live) return;
        if (ok) setServed(true);
        if (!ok || hasNativeShell()) follow(startupState());
      });
    }
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [asked]);
  return { state, open: state.state === "ready" || served, ask: setAsked };
}

// Nothing of the workspace is shown before it is ready: while it starts the
// phase's detail, after a failure the reason's message and a retry.
export function StartGate({ children }: { children: ReactNode }) {
  const { state, open, ask } = useGate();
  const [retrying, setRetrying] = useState(false);

  if (open) return <>{children}</>;
  const failed = state.state === "failed" && !retrying;
  return (
    <div className="zx-gate" data-testid="start-gate">
      <img className="zx-gate-logo" src="/logo.svg" alt="" />
      <p className={failed ? "zx-error" : "zx-muted"}>
        {retrying ? "正在重新启动本地工作区" : state.detail || state.error || "正在启动本地工作区"}
      </p>
      {failed && state.harnessPid ? (
        <button
          className="zx-button primary"
          onClick={() => {
            setRetrying(true);
            ask(closeHarnessAndRetry().finally(() => setRetrying(false)));
          }}
        >
          关闭无界面运行并打开
        </button>
      ) : null}
      {failed && (
        <button
          className={state.harnessPid ? "zx-button" : "zx-button primary"}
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
