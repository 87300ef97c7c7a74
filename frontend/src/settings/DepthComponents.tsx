import { useCallback, useEffect, useState } from "react";
import { formatBytes } from "./System";
import {
  depthComponentStatus,
  downloadDepthComponents,
  pauseDepthComponentDownload,
  shellErrorText,
  type DepthComponentState,
} from "../shell";

const kStatusText: Record<string, string> = {
  not_installed: "未安装",
  unsupported: "当前平台不支持",
  downloading: "正在下载",
  installing: "正在安装",
  paused: "已暂停",
  error: "安装未完成",
  ready: "已就绪",
};

const kVariantText: Record<string, string> = { mps: "Apple 芯片", cpu: "CPU", cuda: "NVIDIA CUDA" };

const running = (s: DepthComponentState | null) => s?.status === "downloading" || s?.status === "installing";

// The depth capture components (runtime and model): their state and sizes,
// and the download with pause and resume. Only in the window: the shell
// owns the download.
export function DepthComponents() {
  const [state, setState] = useState<DepthComponentState | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const read = useCallback(async (refresh: boolean) => {
    try {
      setState(await depthComponentStatus(refresh));
      setError("");
    } catch (e) {
      setError(shellErrorText(e));
    }
  }, []);
  useEffect(() => {
    void read(false);
  }, [read]);
  // While a download runs its progress is read every second.
  useEffect(() => {
    if (!running(state)) return;
    const timer = window.setInterval(() => void read(false), 1000);
    return () => window.clearInterval(timer);
  }, [state, read]);

  const act = async (fn: () => Promise<DepthComponentState>) => {
    if (busy) return;
    setBusy(true);
    try {
      setState(await fn());
      setError("");
    } catch (e) {
      setError(shellErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const status = state?.status ?? "";
  const canStart = status === "not_installed" || status === "paused" || status === "error";
  return (
    <section className="zx-settings-section" aria-label="深度捕捉组件">
      <h2>深度捕捉组件</h2>
      {state && (
        <dl className="zx-settings-facts" data-testid="depth-components">
          <dt>状态</dt>
          <dd data-status={status}>{kStatusText[status] ?? status}</dd>
          <dt>版本</dt>
          <dd>{kVariantText[state.variant] ?? state.variant}</dd>
          {status !== "ready" && status !== "unsupported" && (
            <>
              <dt>下载大小</dt>
              <dd>{formatBytes(state.downloadBytes)}</dd>
              <dt>所需空间</dt>
              <dd>{formatBytes(state.requiredBytes)}</dd>
              <dt>已下载</dt>
              <dd>{formatBytes(state.downloadedBytes)}</dd>
            </>
          )}
          <dt>可用空间</dt>
          <dd>{formatBytes(state.freeBytes)}</dd>
        </dl>
      )}
      {state?.error && <p className="zx-muted" data-testid="depth-components-reason">{state.error}</p>}
      <div className="zx-toolbar">
        {canStart && (
          <button className="zx-button primary" disabled={busy} onClick={() => void act(downloadDepthComponents)}>
            {status === "not_installed" ? "下载组件" : "继续下载"}
          </button>
        )}
        {running(state) && (
          <button className="zx-button" disabled={busy} onClick={() => void act(pauseDepthComponentDownload)}>
            暂停下载
          </button>
        )}
        {!running(state) && (
          <button className="zx-button" disabled={busy} onClick={() => void read(true)}>
            重新检查
          </button>
        )}
      </div>
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
