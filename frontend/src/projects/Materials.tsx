import { useState } from "react";
import { useWrite } from "../serverData";
import { FolderOptions } from "./AssetFolders";
import { WriteStatus } from "./common";
import { projects, type AssetFolder, type AssetSummary, type ProjectDetail, type VoiceProfile } from "./projectApi";

// The project's own materials (characters have their section), shown by
// folder: each with its kind, category, version and folder, moved between
// folders and given a new version; each output of a shot under that
// shot's name.
const kMediaWords: Record<string, string> = { image: "图片", video: "视频", audio: "音频", text: "文本" };
export const kCategoryWords: Record<string, string> = {
  prop: "道具",
  environment: "场景",
  material: "素材",
  character: "角色",
  other: "其他",
};

function MaterialItem({
  projectId,
  asset,
  shotTitle,
  folders,
  archived,
  onChanged,
}: {
  projectId: string;
  asset: AssetSummary;
  shotTitle?: string;
  folders: AssetFolder[];
  archived: boolean;
  onChanged: () => void;
}) {
  const [note, setNote] = useState<string | null>(null);
  const write = useWrite();
  const a = asset;
  return (
    <li
      className="zx-card zx-project-asset"
      data-asset-id={a.id}
      data-shot-id={a.shotId ?? ""}
      data-folder-id={a.folderId ?? ""}
    >
      <strong data-testid="asset-title">{a.title}</strong>
      <span className="zx-muted">{kMediaWords[a.mediaType] ?? a.mediaType}</span>
      <span className="zx-muted">{kCategoryWords[a.category] ?? a.category}</span>
      {a.versionCount !== undefined && a.versionCount > 0 && (
        <span className="zx-badge" data-testid="asset-version">
          版本 {a.versionCount}
        </span>
      )}
      {a.shotId && (
        <span className="zx-muted" data-testid="asset-shot">
          镜头：{shotTitle ?? "已删除的镜头"}
        </span>
      )}
      <select
        aria-label={`${a.title} 所在文件夹`}
        value={a.folderId ?? ""}
        disabled={archived || write.pending}
        onChange={(e) => {
          const to = e.target.value;
          void write.run(async () => {
            await projects.moveAsset(projectId, a.id, to);
            onChanged();
          });
        }}
      >
        <FolderOptions folders={folders} top="不在文件夹中" />
      </select>
      {note === null ? (
        <button className="zx-button small" disabled={archived} onClick={() => setNote("")}>
          新版本
        </button>
      ) : (
        <>
          <input aria-label={`${a.title} 新版本说明`} placeholder="版本说明" value={note} onChange={(e) => setNote(e.target.value)} />
          <button
            className="zx-button small primary"
            disabled={write.pending}
            onClick={() =>
              void write.run(async () => {
                await projects.addVersion(projectId, a.id, note);
                setNote(null);
                onChanged();
              })
            }
          >
            保存版本
          </button>
          <button className="zx-button small" onClick={() => setNote(null)}>
            取消
          </button>
        </>
      )}
      <WriteStatus write={write} onReload={onChanged} />
    </li>
  );
}

export function Materials({
  detail,
  archived,
  onChanged,
}: {
  detail: ProjectDetail;
  archived: boolean;
  onChanged: () => void;
}) {
  // "*" shows every folder, "" the assets outside any.
  const [shown, setShown] = useState("*");
  const folders = detail.assetFolders ?? [];
  const materials = detail.assets.filter(
    (a) => a.category !== "character" && (shown === "*" || (a.folderId ?? "") === shown),
  );
  const shots = new Map(detail.shots.map((s) => [s.id, s]));
  return (
    <section className="zx-project-section" aria-label="项目素材">
      <h2>项目素材</h2>
      {folders.length > 0 && (
        <div className="zx-toolbar">
          <select aria-label="按文件夹查看" value={shown} onChange={(e) => setShown(e.target.value)}>
            <option value="*">全部文件夹</option>
            <FolderOptions folders={folders} top="不在文件夹中" />
          </select>
        </div>
      )}
      {materials.length === 0 && <p className="zx-muted">还没有素材</p>}
      <ul className="zx-canvas-list">
        {materials.map((a) => (
          <MaterialItem
            key={a.id}
            projectId={detail.project.id}
            asset={a}
            shotTitle={a.shotId ? shots.get(a.shotId)?.title : undefined}
            folders={folders}
            archived={archived}
            onChanged={onChanged}
          />
        ))}
      </ul>
    </section>
  );
}

export function Voices({ voices }: { voices: VoiceProfile[] }) {
  return (
    <section className="zx-project-section" aria-label="声音库">
      <h2>声音库</h2>
      <ul className="zx-voice-list">
        {voices.map((v) => (
          <li key={v.id} className="zx-card">
            <strong>{v.name}</strong>
            <span className="zx-muted">{v.provider === "user_upload" ? "上传样本" : "内置声音"}</span>
            <span className="zx-muted">{v.language}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
