import { useEffect, useState } from "react";
import type { Json, JsonObject, Schemas } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { ActionState, useAction } from "./action";
import { exportBundle, settings, type Finding } from "./api";

type EnvironmentReport = Schemas["EnvironmentReport"];
import { exportDiagnosticsToDownloads, hasNativeShell, revealDiagnosticBundle, shellErrorText } from "../shell";

export function formatBytes(n: number | undefined): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

const kStatusText: Record<string, string> = {
  pass: "通过",
  warning: "警告",
  error: "异常",
  skipped: "跳过",
  repaired: "已修复",
};

export function Storage() {
  const { data: usage, error } = useServerData(keys.settings("storage"), async () => {
    const r = await settings.storageUsage();
    return { used: r.usage?.usedBytes as number, total: r.usage?.totalBytes as number, documentMB: r.zadavuDocumentMB };
  });
  const clearing = useAction();
  return (
    <section className="zx-settings-section" aria-label="存储">
      <h2>存储</h2>
      {error && <p className="zx-error" role="alert">{error}</p>}
      {usage && (
        <dl className="zx-settings-facts" data-testid="storage-usage">
          <dt>已用</dt>
          <dd>{formatBytes(usage.used)}</dd>
          <dt>容量</dt>
          <dd>{formatBytes(usage.total)}</dd>
          {usage.documentMB !== undefined && (
            <>
              <dt>单画布上限</dt>
              <dd>{usage.documentMB} MB</dd>
            </>
          )}
        </dl>
      )}
      <div className="zx-toolbar">
        <button
          className="zx-button"
          disabled={clearing.pending}
          onClick={() =>
            void clearing.run(async () => {
              const r = await settings.clearPlaybackCache();
              return `已清理播放缓存（${r?.cleared ?? 0} 个文件）`;
            }, [keys.settings("storage")])
          }
        >
          清理播放缓存
        </button>
      </div>
      <ActionState action={clearing} pendingText="正在清理…" />
    </section>
  );
}

function findingsOf(report: EnvironmentReport | null): Finding[] {
  return report?.checks ?? [];
}

function text(v: Json | undefined): string {
  return typeof v === "string" ? v : "";
}

export function Diagnostics() {
  const [report, setReport] = useState<EnvironmentReport | null>(null);
  const check = useAction();
  const [preview, setPreview] = useState<JsonObject | null>(null);
  const previewing = useAction();
  const exporting = useAction();
  const [bundle, setBundle] = useState<{ name: string; size: number; url: string } | null>(null);
  const [description, setDescription] = useState("");
  // In the window the shell saves the bundle into Downloads and can show it.
  const native = hasNativeShell();
  const [savedPath, setSavedPath] = useState("");
  const [revealError, setRevealError] = useState("");

  useEffect(() => () => {
    if (bundle) URL.revokeObjectURL(bundle.url);
  }, [bundle]);

  // The page's own facts go with the request; it keeps no event store, so
  // it sends no client events.
  const request = (): Schemas["DiagnosticsRequest"] => {
    const runtime: JsonObject = { browser: navigator.userAgent };
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    if (zone) runtime.timezone = zone;
    return description.trim() ? { description: description.trim(), runtime } : { runtime };
  };

  const findings = findingsOf(report);
  return (
    <section className="zx-settings-section" aria-label="诊断">
      <h2>诊断</h2>
      <div className="zx-toolbar">
        <button
          className="zx-button"
          disabled={check.pending}
          onClick={() =>
            void check.run(async () => {
              const r = await settings.environment();
              setReport(r);
              return `检查完成，共 ${findingsOf(r).length} 项`;
            })
          }
        >
          环境检查
        </button>
      </div>
      <ActionState action={check} pendingText="正在检查运行环境…" />
      {report && (
        <ul className="zx-settings-findings" aria-label="检查结果">
          {findings.map((f, i) => (
            <li key={text(f.id) || i} data-status={text(f.status)}>
              <span className={`zx-finding-status ${text(f.status)}`}>{kStatusText[text(f.status)] ?? text(f.status)}</span>
              <strong>{text(f.title) || text(f.id)}</strong>
              {text(f.detail) && <span className="zx-muted">{text(f.detail)}</span>}
            </li>
          ))}
        </ul>
      )}

      <h3>诊断包</h3>
      <label className="zx-field">
        问题描述（可选）
        <textarea rows={2} value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <div className="zx-toolbar">
        <button
          className="zx-button"
          disabled={previewing.pending}
          onClick={() =>
            void previewing.run(async () => {
              setPreview(await settings.previewBundle(request()));
            })
          }
        >
          预览诊断包
        </button>
        <button
          className="zx-button primary"
          disabled={exporting.pending}
          onClick={() =>
            void exporting.run(async () => {
              if (native) {
                setRevealError("");
                const path = await exportDiagnosticsToDownloads(request());
                setSavedPath(path);
                return path ? `诊断包已保存到 ${path}` : "";
              }
              const { blob, fileName } = await exportBundle(request());
              const url = URL.createObjectURL(blob);
              setBundle({ name: fileName, size: blob.size, url });
              // Offered to the user at once; the link below stays for a
              // second try.
              const a = document.createElement("a");
              a.href = url;
              a.download = fileName;
              a.click();
              return "诊断包已导出";
            })
          }
        >
          导出诊断包
        </button>
      </div>
      <ActionState action={previewing} pendingText="正在生成预览…" />
      {preview && (
        <dl className="zx-settings-facts" data-testid="bundle-preview">
          {Object.entries(preview)
            .filter(([, v]) => typeof v === "number" || typeof v === "string")
            .map(([k, v]) => (
              <div key={k}>
                <dt>{k}</dt>
                <dd>{String(v)}</dd>
              </div>
            ))}
        </dl>
      )}
      <ActionState action={exporting} pendingText="正在导出…" />
      {native && savedPath && (
        <div className="zx-toolbar">
          <button
            className="zx-button"
            onClick={() => {
              setRevealError("");
              revealDiagnosticBundle().catch((e) => setRevealError(shellErrorText(e)));
            }}
          >
            在文件夹中显示
          </button>
          {revealError && (
            <span className="zx-error" role="alert">
              {revealError}
            </span>
          )}
        </div>
      )}
      {bundle && (
        <p data-testid="bundle">
          <a href={bundle.url} download={bundle.name}>
            {bundle.name}
          </a>{" "}
          <span className="zx-muted">{formatBytes(bundle.size)}</span>
        </p>
      )}
    </section>
  );
}
