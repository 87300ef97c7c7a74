import { useRef, useState } from "react";
import { depthCaptures, library, newId, resourceFileUrl, resourceIdOf, type Asset, type AssetFolder } from "../api";
import { kindLabel } from "../assetKinds";
import { keys } from "../keys";
import { EraseAction, UpscaleAction } from "../MediaToolActions";
import { saveToComputer } from "../mediaSave";
import { Refusal } from "../Refusal";
import { useWrite } from "../serverData";
import { showTask, useFollowedTask } from "../taskFollow";
import { copyOwnedMediaToClipboard, hasNativeShell, shellErrorText, type BatchItem } from "../shell";
import { AddToCanvas } from "./AddToCanvas";
import { AsNewVersion } from "./AsNewVersion";
import { AssetLinks } from "./AssetLinks";
import { MediaCardPreview, VideoPreview } from "./MediaPreview";
import { VideoDerive } from "./VideoDerive";

function AssetActions({ asset, resourceId }: { asset: Asset; resourceId: string }) {
  const [status, setStatus] = useState("");
  const native = hasNativeShell();
  const save = async () => setStatus(await saveToComputer(asset.title, resourceId));
  const copy = async () => {
    try {
      await copyOwnedMediaToClipboard(asset.title, resourceId);
      setStatus("已复制到剪贴板");
    } catch (e) {
      setStatus(shellErrorText(e));
    }
  };
  return (
    <div className="zx-asset-actions">
      <button className="zx-button small" onClick={() => void save()}>
        保存到本机
      </button>
      {native && asset.kind === "video" && (
        <button className="zx-button small" onClick={() => void copy()}>
          复制到剪贴板
        </button>
      )}
      {status && (
        <span className="zx-muted" role="status">
          {status}
        </span>
      )}
    </div>
  );
}

// "生成深度视频" on a library video: the depth capture task is followed
// until it ends; its saved video is shown here and joins the library.
function DepthAction({ resourceId }: { resourceId: string }) {
  const [taskId, setTaskId] = useState("");
  const write = useWrite();
  const operation = useRef("");
  const { task, running, error: readError } = useFollowedTask(taskId, [keys.library]);
  const busy = write.pending;
  const error = write.error || readError;
  const start = () => {
    // One operation id per click, kept until the creation is answered.
    if (!operation.current) operation.current = "depth-" + newId();
    void write.run(async () => {
      const t = await depthCaptures.create(resourceId, operation.current);
      operation.current = "";
      showTask(t);
      setTaskId(t.id);
    });
  };
  const result = task?.status === "succeeded" ? task.outputs?.find((o) => o.resourceId)?.resourceId : undefined;
  return (
    <div className="zx-asset-actions" data-testid="depth-action">
      <button className="zx-button small" disabled={busy || running} onClick={start}>
        生成深度视频
      </button>
      {task && (
        <span className="zx-muted" role="status" data-testid="depth-progress" data-status={task.status}>
          {task.status === "failed" ? `${task.stage}：${task.error ?? ""}` : `${task.stage} ${task.progress}%`}
        </span>
      )}
      {result && (
        <div className="zx-asset-preview" data-testid="depth-result">
          <VideoPreview resourceId={result} />
        </div>
      )}
      {error && (
        <span className="zx-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

export const kAssetDrag = "application/x-zolvex-asset";

function FileIcon() {
  return (
    <svg className="zx-file-icon" viewBox="0 0 40 48" aria-label="文件" role="img">
      <path d="M4 2h22l10 10v32a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2z" fill="none" stroke="currentColor" strokeWidth="2" />
      <path d="M26 2v10h10M9 24h22M9 31h22M9 38h14" fill="none" stroke="currentColor" strokeWidth="2" />
    </svg>
  );
}

function LargePreview({ asset, resourceId, onClose }: { asset: Asset; resourceId: string; onClose: () => void }) {
  return (
    <div className="zx-dialog-backdrop" onClick={onClose}>
      <div className="zx-dialog" style={{ maxWidth: "92vw" }} role="dialog" aria-label="预览" onClick={(e) => e.stopPropagation()}>
        <div className="zx-toolbar">
          <strong>{asset.title}</strong>
          <span className="zx-spacer" />
          <button className="zx-button" autoFocus onClick={onClose}>
            关闭
          </button>
        </div>
        {asset.kind === "image" ? (
          <img className="zx-preview-large" src={resourceFileUrl(resourceId)} alt={asset.title} />
        ) : (
          <div className="zx-preview-large">
            <VideoPreview resourceId={resourceId} />
          </div>
        )}
      </div>
    </div>
  );
}

function durationOf(asset: Asset): number {
  const d = (asset.data as { durationMs?: unknown } | undefined)?.durationMs;
  return typeof d === "number" && d > 0 ? d : 0;
}

export function AssetCard({
  asset,
  folders,
  selected,
  onSelect,
}: {
  asset: Asset;
  folders: AssetFolder[];
  selected: boolean;
  onSelect: (item: BatchItem | null) => void;
}) {
  const rid = resourceIdOf(asset.data?.storageKey ?? asset.data?.dataUrl ?? asset.data?.url);
  const [confirming, setConfirming] = useState(false);
  const [previewing, setPreviewing] = useState(false);
  const [linking, setLinking] = useState(false);
  const write = useWrite();
  const previewable = rid !== null && (asset.kind === "image" || asset.kind === "video");
  const remove = () =>
    void write.run(() => library.deleteAsset(asset.id), [keys.library]).then((ok) => !ok && setConfirming(false));
  const move = (folderId: string) => void write.run(() => library.moveAssets([asset.id], folderId), [keys.library]);
  return (
    <figure
      className={"zx-asset-card" + (selected ? " selected" : "")}
      data-asset-id={asset.id}
      draggable
      onDragStart={(e) => {
        e.dataTransfer.setData(kAssetDrag, asset.id);
        e.dataTransfer.effectAllowed = "move";
      }}
    >
      <div className="zx-asset-preview">
        {rid && asset.kind === "image" && (
          <img src={resourceFileUrl(rid)} alt={asset.title} draggable={false} onClick={() => setPreviewing(true)} />
        )}
        {rid && (asset.kind === "video" || asset.kind === "audio") && (
          <MediaCardPreview kind={asset.kind} resourceId={rid} title={asset.title} durationMs={durationOf(asset)} />
        )}
        {!previewable && asset.kind !== "audio" && <FileIcon />}
        {!rid && asset.kind === "audio" && <FileIcon />}
      </div>
      <figcaption>
        {rid && (
          <input
            type="checkbox"
            aria-label={`选择 ${asset.title}`}
            checked={selected}
            onChange={(e) => onSelect(e.target.checked ? { fileName: asset.title, resourceId: rid } : null)}
          />
        )}
        {asset.title}
      </figcaption>
      <div className="zx-asset-kind" data-testid="asset-kind">
        {kindLabel(asset)}
      </div>
      {rid && <AssetActions asset={asset} resourceId={rid} />}
      {rid && asset.kind === "video" && <VideoDerive asset={asset} resourceId={rid} />}
      {rid && asset.kind === "video" && <DepthAction resourceId={rid} />}
      {rid && (asset.kind === "image" || asset.kind === "video") && (
        <UpscaleAction resourceId={rid} kind={asset.kind} />
      )}
      {rid && asset.kind === "video" && (
        <EraseAction resourceId={rid} posterSrc={resourceFileUrl(rid)} />
      )}
      {rid && ["image", "video", "audio"].includes(asset.kind) && <AddToCanvas asset={asset} />}
      <div className="zx-asset-actions">
        <button className="zx-button small" onClick={() => setLinking(true)}>
          项目与镜头
        </button>
        {rid && asset.kind === "image" && <AsNewVersion resourceId={rid} />}
      </div>
      <div className="zx-asset-actions">
        {previewable && (
          <button className="zx-button small" onClick={() => setPreviewing(true)}>
            放大预览
          </button>
        )}
        <select
          className="small"
          aria-label="移动到"
          value=""
          onChange={(e) => {
            if (e.target.value !== "") move(e.target.value === "/" ? "" : e.target.value);
          }}
        >
          <option value="">移动到…</option>
          {(asset.folderId ?? "") !== "" && <option value="/">全部素材（不分类）</option>}
          {folders
            .filter((f) => f.id !== asset.folderId)
            .map((f) => (
              <option key={f.id} value={f.id}>
                {f.name}
              </option>
            ))}
        </select>
        {confirming ? (
          <>
            <button className="zx-button small" disabled={write.pending} onClick={remove}>
              确认删除
            </button>
            <button className="zx-button small" onClick={() => setConfirming(false)}>
              取消
            </button>
          </>
        ) : (
          <button className="zx-button small" onClick={() => setConfirming(true)}>
            删除
          </button>
        )}
        <Refusal write={write} />
      </div>
      {previewing && rid && <LargePreview asset={asset} resourceId={rid} onClose={() => setPreviewing(false)} />}
      {linking && <AssetLinks asset={asset} onClose={() => setLinking(false)} />}
    </figure>
  );
}

