// The user's Eagle image library beside ours: its folders and items (a
// search over names and tags), each item copied into the library folder
// shown with one press. Eagle is asked once when the panel opens and again
// only when the user asks; while it is not running the panel says so and
// sends nothing more.
import { useEffect, useRef, useState } from "react";
import { eagle, errorText, type EagleItem, type EagleLibrary, type Schemas } from "../api";

export interface EaglePanelProps {
  // Copies a file into the library folder shown; true once it is there.
  onCopy: (file: File) => Promise<boolean>;
}

function fileName(item: EagleItem): string {
  return item.extension ? `${item.name}.${item.extension}` : item.name;
}

export function EaglePanel({ onCopy }: EaglePanelProps) {
  const [lib, setLib] = useState<EagleLibrary | null>(null);
  const [unavailable, setUnavailable] = useState("");
  const [items, setItems] = useState<EagleItem[] | null>(null);
  const [keyword, setKeyword] = useState("");
  const [folderId, setFolderId] = useState("");
  const [copying, setCopying] = useState<Set<string>>(new Set());
  const [status, setStatus] = useState("");
  const read = useRef<AbortController | null>(null);

  const load = (query: { keyword: string; folderId: string }) => {
    read.current?.abort();
    const ctl = new AbortController();
    read.current = ctl;
    setStatus("");
    const ask = async () => {
      const opened = lib ?? (await eagle.library(ctl.signal));
      if (ctl.signal.aborted) return;
      setLib(opened);
      const list = await eagle.items(query, ctl.signal);
      if (ctl.signal.aborted) return;
      setItems(list.filter((it) => !it.deleted));
      setUnavailable("");
    };
    ask().catch((e) => {
      if (ctl.signal.aborted) return;
      setLib(null);
      setItems(null);
      setUnavailable(errorText(e));
    });
  };

  // Eagle is asked once when the panel opens.
  useEffect(() => {
    load({ keyword: "", folderId: "" });
    return () => read.current?.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const copy = async (item: EagleItem) => {
    setCopying((s) => new Set(s).add(item.id));
    setStatus("");
    try {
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
      const file = new File([blob], fileName(item), { type: blob.type || "application/octet-stream" });
      if (await onCopy(file)) setStatus(`已复制“${item.name}”到素材库`);
    } catch (e) {
      setStatus(errorText(e));
    } finally {
      setCopying((s) => {
        const next = new Set(s);
        next.delete(item.id);
        return next;
      });
    }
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
          <li key={it.id} className="zx-eagle-item" data-testid="eagle-item">
            <img src={eagle.thumbnailUrl(it.id)} alt={it.name} loading="lazy" />
            <span className="zx-eagle-name" title={fileName(it)}>
              {it.name}
            </span>
            {it.tags.length > 0 && <span className="zx-muted zx-eagle-tags">{it.tags.join(" · ")}</span>}
            <button className="zx-button small" disabled={copying.has(it.id)} onClick={() => void copy(it)}>
              {copying.has(it.id) ? "复制中…" : "复制到素材库"}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
