// The user's Eagle image library beside ours: its folders and items (a
// search over names and tags), each item copied into the library folder
// shown with one press. Eagle is asked once when the panel opens and again
// only when the user asks; while it is not running the panel says so and
// sends nothing more.
import { useEffect, useState } from "react";
import { eagle, type EagleItem, type Schemas } from "../api";
import { keys } from "../keys";
import { useServerData, useWrite } from "../serverData";

export interface EaglePanelProps {
  // Copies a file into the library folder shown; true once it is there.
  onCopy: (file: File) => Promise<boolean>;
}

function fileName(item: EagleItem): string {
  return item.extension ? `${item.name}.${item.extension}` : item.name;
}

async function eagleFile(item: EagleItem): Promise<File> {
  const response = await fetch(eagle.fileUrl(item.id), { cache: "no-store" });
  if (!response.ok) {
    let said = "";
    try {
      said = ((await response.json()) as Partial<Schemas["Failure"]>).msg ?? "";
    } catch {
      said = "";
    }
    throw new Error(said || "无法读取 Eagle 原始文件");
  }
  const blob = await response.blob();
  return new File([blob], fileName(item), { type: blob.type || "application/octet-stream" });
}

// One item with its own copy: several may be on their way at once.
function EagleCard({ item, onCopy, onSaid }: { item: EagleItem; onCopy: EaglePanelProps["onCopy"]; onSaid: (text: string) => void }) {
  const write = useWrite();
  const { error } = write;
  useEffect(() => {
    if (error) onSaid(error);
  }, [error, onSaid]);
  const copy = () => {
    onSaid("");
    void write.run(async () => {
      if (await onCopy(await eagleFile(item))) onSaid(`已复制“${item.name}”到素材库`);
    });
  };
  return (
    <li className="zx-eagle-item" data-testid="eagle-item">
      <img src={eagle.thumbnailUrl(item.id)} alt={item.name} loading="lazy" />
      <span className="zx-eagle-name" title={fileName(item)}>
        {item.name}
      </span>
      {item.tags.length > 0 && <span className="zx-muted zx-eagle-tags">{item.tags.join(" · ")}</span>}
      <button className="zx-button small" disabled={write.pending} onClick={copy}>
        {write.pending ? "复制中…" : "复制到素材库"}
      </button>
    </li>
  );
}

export function EaglePanel({ onCopy }: EaglePanelProps) {
  const [keyword, setKeyword] = useState("");
  const [folderId, setFolderId] = useState("");
  // The search asked for; Eagle is read when the panel opens and again
  // only when the user asks.
  const [asked, setAsked] = useState({ keyword: "", folderId: "" });
  const [status, setStatus] = useState("");
  // The library and the items it answers land together.
  const read = useServerData([...keys.eagle, asked], async (signal) => {
    const lib = await eagle.library(signal);
    return { lib, items: (await eagle.items(asked, signal)).filter((it) => !it.deleted) };
  }, { keepPrevious: true });
  const unavailable = read.error;
  const lib = unavailable ? null : (read.data?.lib ?? null);
  const items = unavailable ? null : (read.data?.items ?? null);
  const load = (query: { keyword: string; folderId: string }) => {
    setStatus("");
    if (query.keyword === asked.keyword && query.folderId === asked.folderId) read.reload();
    else setAsked(query);
  };

  if (unavailable) {
    return (
      <section className="zx-eagle" aria-label="Eagle 素材库">
        <div className="zx-eagle-off" role="status">
          <strong>Eagle 未连接</strong>
          <p>{unavailable}</p>
          <p className="zx-muted">启动 Eagle 并打开素材库后，点“重新连接”。</p>
          <button className="zx-button" onClick={() => load({ keyword, folderId })}>
            重新连接
          </button>
        </div>
      </section>
    );
  }

  return (
    <section className="zx-eagle" aria-label="Eagle 素材库">
      <div className="zx-toolbar">
        <h2>{lib ? `Eagle · ${lib.libraryName}` : "Eagle"}</h2>
        <select aria-label="Eagle 文件夹" value={folderId} onChange={(e) => {
          setFolderId(e.target.value);
          load({ keyword, folderId: e.target.value });
        }}>
          <option value="">全部</option>
          {(lib?.folders ?? []).map((f) => (
            <option key={f.id} value={f.id}>
              {f.parentId ? "　" : ""}
              {f.name}
            </option>
          ))}
        </select>
        <input
          aria-label="搜索 Eagle 素材"
          placeholder="名称或标签"
          value={keyword}
          onChange={(e) => setKeyword(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") load({ keyword, folderId });
          }}
        />
        <button className="zx-button" onClick={() => load({ keyword, folderId })}>
          搜索
        </button>
        {status && (
          <span className="zx-muted" role="status" aria-label="Eagle 复制结果">
            {status}
          </span>
        )}
      </div>
      {items === null && <p className="zx-muted">正在读取 Eagle 素材库…</p>}
      {items !== null && items.length === 0 && <p className="zx-muted">没有符合条件的 Eagle 素材</p>}
      <ul className="zx-eagle-grid">
        {(items ?? []).map((it) => (
          <EagleCard key={it.id} item={it} onCopy={onCopy} onSaid={setStatus} />
        ))}
      </ul>
    </section>
  );
}
