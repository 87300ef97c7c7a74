import { useCallback, useEffect, useRef, useState } from "react";
import { ActionState, useAction } from "./action";
import { formatBytes } from "./System";
import {
  chooseStorageDirectory,
  cleanupPreviousStorage,
  migrateStorage,
  referenceStorageSettings,
  saveReferenceStorage,
  shellErrorText,
  splitFailure,
  storageMigrationStatus,
  storageSettings,
  testReferenceStorage,
  type MigrationProgress,
  type ReferenceStorage,
  type StorageUsage,
} from "../shell";

// Where the workspace lies, and its move to another folder; only in the
// window, whose shell does the work.
export function WorkspaceLocation() {
  const [usage, setUsage] = useState<StorageUsage | null>(null);
  const [loadError, setLoadError] = useState("");
  const [moving, setMoving] = useState(false);
  const [progress, setProgress] = useState<MigrationProgress | null>(null);
  const [failure, setFailure] = useState<{ message: string; details: string } | null>(null);
  const cleaning = useAction();
  const poll = useRef<number | undefined>(undefined);

  const reload = useCallback(async () => {
    try {
      setUsage(await storageSettings());
      setLoadError("");
    } catch (e) {
      setLoadError(shellErrorText(e));
    }
  }, []);
  useEffect(() => {
    void reload();
    return () => window.clearInterval(poll.current);
  }, [reload]);

  const move = async () => {
    setFailure(null);
    let target = "";
    try {
      target = await chooseStorageDirectory();
    } catch (e) {
      setFailure(splitFailure(shellErrorText(e)));
      return;
    }
    if (!target) return;
    setMoving(true);
    setProgress(null);
    poll.current = window.setInterval(() => {
      storageMigrationStatus()
        .then(setProgress)
        .catch(() => {});
    }, 500);
    try {
      await migrateStorage(target);
      window.clearInterval(poll.current);
      window.location.reload();
    } catch (e) {
      window.clearInterval(poll.current);
      setFailure(splitFailure(shellErrorText(e)));
      setMoving(false);
      void reload();
    }
  };

  return (
    <section className="zx-settings-section" aria-label="数据位置">
      <h3>数据位置</h3>
      {loadError && <p className="zx-error" role="alert">{loadError}</p>}
      {usage && (
        <dl className="zx-settings-facts" data-testid="workspace-location">
          <dt>目录</dt>
          <dd>{usage.dataDir}</dd>
          <dt>已用</dt>
          <dd>{formatBytes(usage.usedBytes)}</dd>
          <dt>可用</dt>
          <dd>{formatBytes(usage.freeBytes)}</dd>
          {usage.previousDir && (
            <>
              <dt>原目录</dt>
              <dd>
                {usage.previousDir}（{formatBytes(usage.previousBytes)}）
              </dd>
            </>
          )}
        </dl>
      )}
      <div className="zx-toolbar">
        <button className="zx-button" disabled={moving} onClick={() => void move()}>
          更改位置
        </button>
        {usage?.previousDir && (
          <button
            className="zx-button"
            disabled={moving || cleaning.pending}
            onClick={() =>
              void cleaning.run(async () => {
                setUsage(await cleanupPreviousStorage());
                return "原目录已清理";
              })
            }
          >
            清理原目录
          </button>
        )}
      </div>
      {moving && (
        <p className="zx-muted" role="status" data-testid="migration-stage">
          {progress
            ? `${progress.detail}${progress.totalFiles > 0 ? `（${progress.completedFiles}/${progress.totalFiles}）` : ""}`
            : "正在准备迁移…"}
        </p>
      )}
      {failure && (
        <div role="alert" data-testid="migration-failure">
          <p className="zx-error">{failure.message}</p>
          {failure.details && (
            <details>
              <summary>错误详情</summary>
              <pre>{failure.details}</pre>
            </details>
          )}
        </div>
      )}
      <ActionState action={cleaning} pendingText="正在清理原目录…" />
    </section>
  );
}

const kEmptyReference: ReferenceStorage = {
  enabled: false,
  endpoint: "",
  bucket: "",
  region: "auto",
  accessKeyId: "",
  publicBaseURL: "",
};

// The object storage that reference media are uploaded to for cloud
// models.
export function ReferenceStorageForm() {
  const [form, setForm] = useState<ReferenceStorage>(kEmptyReference);
  const [secret, setSecret] = useState("");
  const [hasSecret, setHasSecret] = useState(false);
  const saving = useAction();
  const testing = useAction();
  useEffect(() => {
    referenceStorageSettings()
      .then((c) => {
        setForm({ ...kEmptyReference, ...c });
        setHasSecret(Boolean(c.hasSecret));
      })
      .catch((e) => saving.fail(shellErrorText(e)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const field = (key: keyof ReferenceStorage, label: string) => (
    <label className="zx-field">
      {label}
      <input
        value={String(form[key] ?? "")}
        onChange={(e) => setForm({ ...form, [key]: e.target.value })}
      />
    </label>
  );
  return (
    <section className="zx-settings-section" aria-label="参考素材存储">
      <h3>参考素材存储</h3>
      <label className="zx-field">
        <input
          type="checkbox"
          checked={form.enabled}
          onChange={(e) => setForm({ ...form, enabled: e.target.checked })}
        />
        启用
      </label>
      {field("endpoint", "服务地址")}
      {field("bucket", "存储桶")}
      {field("region", "区域")}
      {field("accessKeyId", "Access Key ID")}
      <label className="zx-field">
        Secret Access Key
        <input
          type="password"
          value={secret}
          placeholder={hasSecret ? "已保存，留空则不修改" : ""}
          onChange={(e) => setSecret(e.target.value)}
        />
      </label>
      {field("publicBaseURL", "公开访问地址")}
      <div className="zx-toolbar">
        <button
          className="zx-button primary"
          disabled={saving.pending}
          onClick={() =>
            void saving.run(async () => {
              const saved = await saveReferenceStorage({ ...form, hasSecret: undefined, secretAccessKey: secret });
              setForm({ ...kEmptyReference, ...saved });
              setHasSecret(Boolean(saved.hasSecret));
              setSecret("");
              return "已保存";
            })
          }
        >
          保存
        </button>
        <button
          className="zx-button"
          disabled={testing.pending}
          onClick={() =>
            void testing.run(async () => {
              await testReferenceStorage();
              return "连接正常";
            })
          }
        >
          测试连接
        </button>
      </div>
      <ActionState action={saving} pendingText="正在保存…" />
      <ActionState action={testing} pendingText="正在测试连接…" />
    </section>
  );
}
