import { useCallback, useEffect, useRef, useState } from "react";
import { formatBytes } from "./System";
import {
  checkForUpdate,
  downloadUpdate,
  installUpdate,
  saveUpdateFeed,
  shellErrorText,
  updateFeedSetting,
  updateStatus,
  type UpdateFeedSetting,
  type UpdateState,
} from "../shell";

const kPhaseText: Record<string, string> = {
  downloading: "正在下载",
  verifying: "正在校验",
  extracting: "正在解压",
  preparing: "正在准备安装",
  restarting: "即将重启",
};

function statusText(s: UpdateState): string {
  switch (s.status) {
    case "checking":
      return "正在检查更新…";
    case "available":
      return `发现新版本 ${s.latestVersion}`;
    case "downloading":
      return s.reconnecting ? "网络重连中" : "正在下载更新";
    case "ready":
      return `新版本 ${s.latestVersion} 已下载，可以安装`;
    case "installing": {
      const phase = kPhaseText[s.phase ?? ""] ?? "正在安装";
      const files = s.totalFiles ? `（${s.completedFiles ?? 0}/${s.totalFiles}）` : "";
      return `${phase}${files}`;
    }
    case "disabled":
      return "自动更新未开启";
    case "error":
      return "更新未完成";
    default:
      // The latest version is known only once a check has run.
      if (!s.latestVersion) return "尚未检查更新";
      return s.latestVersion !== s.currentVersion ? "" : "已是最新版本";
  }
}

// With no feed: how this installation gets a newer version today, and what
// automatic updates would need (the README says the same).
const kNoFeedText =
  "未设置更新源。要使用新版本，请在更新后的代码目录里再次运行 scripts/setup；" +
  "正在运行的 Zolvex 重新启动后使用新版本。自动更新需要一个 HTTPS 更新源地址，以及校验它签名的公钥。";

function keyText(s: UpdateFeedSetting): string {
  if (!s.keyPresent) return "校验公钥：未内置，无法校验更新";
  return s.keyFromEnvironment ? "校验公钥：来自运行环境（ZOLVEX_UPDATE_PUBLIC_KEY）" : "校验公钥：已内置";
}

// Where updates come from: the feed address (blank for the product's own)
// and whether the build carries the key that verifies it. A saved address
// makes the shell start a new engine, so the state is read again.
function FeedSettingForm({ onSaved }: { onSaved: () => void }) {
  const [setting, setSetting] = useState<UpdateFeedSetting | null>(null);
  const [address, setAddress] = useState("");
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    updateFeedSetting().then(
      (s) => {
        setSetting(s);
        setAddress(s.savedFeedUrl);
      },
      (e) => setError(shellErrorText(e)),
    );
  }, []);

  const save = async (url: string) => {
    setError("");
    setSaved(false);
    setSaving(true);
    try {
      const s = await saveUpdateFeed(url);
      setSetting(s);
      setAddress(s.savedFeedUrl);
      setSaved(true);
      onSaved();
    } catch (e) {
      setError(shellErrorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <form
      className="zx-update-feed"
      aria-label="更新源"
      onSubmit={(e) => {
        e.preventDefault();
        void save(address);
      }}
    >
      <h4>更新源</h4>
      <label className="zx-field">
        更新源地址
        <input
          value={address}
          placeholder={setting?.defaultFeedUrl || "未内置更新源"}
          aria-invalid={error ? true : undefined}
          onChange={(e) => {
            setAddress(e.target.value);
            setSaved(false);
          }}
        />
      </label>
      {setting?.fromEnvironment && (
        <p className="zx-muted" data-testid="update-feed-environment">
          运行环境已指定更新源：{setting.feedUrl}（此处保存的地址在运行环境不再指定后生效）
        </p>
      )}
      {setting && (
        <p className="zx-muted" data-testid="update-feed-default">
          {setting.defaultFeedUrl ? `留空使用默认更新源：${setting.defaultFeedUrl}` : "本版本未内置更新源"}
        </p>
      )}
      {setting && !setting.feedUrl && (
        <p className="zx-muted" data-testid="update-no-feed">
          {kNoFeedText}
        </p>
      )}
      {setting && (
        <p className="zx-muted" data-testid="update-feed-key">
          {keyText(setting)}
          {setting.keyPresent && setting.publicKey && <code> {setting.publicKey}</code>}
        </p>
      )}
      {error && (
        <p className="zx-error" role="alert" data-testid="update-feed-error">
          {error}
        </p>
      )}
      {saved && !error && (
        <p className="zx-muted" role="status">
          已保存
        </p>
      )}
      <div className="zx-toolbar">
        <button className="zx-button" type="submit" disabled={saving}>
          保存更新源
        </button>
        {setting?.custom && (
          <button className="zx-button" type="button" disabled={saving} onClick={() => void save("")}>
            恢复默认
          </button>
        )}
      </div>
    </form>
  );
}

// The program's own updates; only in the window, whose shell runs them.
export function AppUpdates() {
  const [state, setState] = useState<UpdateState | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const poll = useRef<number | undefined>(undefined);

  const refresh = useCallback(async () => {
    try {
      const s = await updateStatus();
      setState(s);
      return s;
    } catch (e) {
      setError(shellErrorText(e));
      return null;
    }
  }, []);

  const stopPolling = () => {
    window.clearInterval(poll.current);
    poll.current = undefined;
  };
  // Once a second while a download or an install runs.
  const startPolling = useCallback(() => {
    if (poll.current !== undefined) return;
    poll.current = window.setInterval(() => {
      void refresh().then((s) => {
        if (s && s.status !== "downloading" && s.status !== "installing" && s.status !== "checking") {
          window.clearInterval(poll.current);
          poll.current = undefined;
        }
      });
    }, 1000);
  }, [refresh]);

  useEffect(() => {
    void refresh().then((s) => {
      if (s && (s.status === "downloading" || s.status === "installing")) startPolling();
    });
    return stopPolling;
  }, [refresh, startPolling]);

  const run = async (op: () => Promise<unknown>, polls: boolean) => {
    setError("");
    setBusy(true);
    if (polls) startPolling();
    try {
      await op();
    } catch (e) {
      setError(shellErrorText(e));
    } finally {
      setBusy(false);
      await refresh();
    }
  };

  const s = state;
  // A failure, and the reason updates are off, in the engine's words.
  const shownError = error || (s?.status === "error" || s?.status === "disabled" ? s.error : "");
  const downloading = s?.status === "downloading";
  const percent =
    s && s.totalBytes > 0 ? Math.min(100, Math.floor((s.downloadedBytes * 100) / s.totalBytes)) : 0;
  const working = busy || s?.status === "checking" || downloading || s?.status === "installing";
  return (
    <section className="zx-settings-section" aria-label="版本更新">
      <h3>版本更新</h3>
      {s && (
        <dl className="zx-settings-facts" data-testid="update-versions">
          <dt>当前版本</dt>
          <dd>{s.currentVersion}</dd>
          {s.latestVersion && (
            <>
              <dt>最新版本</dt>
              <dd>{s.latestVersion}</dd>
            </>
          )}
        </dl>
      )}
      {s?.releaseNotes && (
        <pre className="zx-update-notes" aria-label="更新说明">
          {s.releaseNotes}
        </pre>
      )}
      {s && statusText(s) && (
        <p className="zx-muted" role="status" data-testid="update-status">
          {statusText(s)}
        </p>
      )}
      {downloading && (
        <div data-testid="update-progress">
          <progress max={100} value={percent} aria-label="下载进度" />
          <span className="zx-muted">
            {" "}
            {percent}%{s.totalBytes > 0 && `（${formatBytes(s.downloadedBytes)} / ${formatBytes(s.totalBytes)}）`}
            {s.bytesPerSecond > 0 && ` ${formatBytes(s.bytesPerSecond)}/s`}
          </span>
        </div>
      )}
      {s?.status === "ready" && s.totalBytes > 0 && (
        <p className="zx-muted" data-testid="update-progress-done">
          已下载 100%（{formatBytes(s.totalBytes)}）
        </p>
      )}
      {shownError && (
        <p className="zx-error" role="alert">
          {shownError}
        </p>
      )}
      <div className="zx-toolbar">
        {s?.status !== "disabled" && (
          <button className="zx-button" disabled={working} onClick={() => void run(checkForUpdate, false)}>
            检查更新
          </button>
        )}
        {(s?.status === "available" || (s?.status === "error" && s.latestVersion && !s.installPrepared)) && (
          <button className="zx-button" disabled={working} onClick={() => void run(downloadUpdate, true)}>
            下载更新
          </button>
        )}
        {(s?.status === "ready" ||
          (s?.status === "error" && s.totalBytes > 0 && s.downloadedBytes >= s.totalBytes)) && (
          <button className="zx-button primary" disabled={working} onClick={() => void run(installUpdate, true)}>
            安装并重启
          </button>
        )}
      </div>
      <FeedSettingForm
        onSaved={() => {
          setError("");
          void refresh();
        }}
      />
    </section>
  );
}
