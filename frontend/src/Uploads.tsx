// The page's uploads in flight: each file is stored (in chunks when it is
// large, `upload.ts`), filed in the library and handed to the caller;
// each shows its progress with "取消" until it is being completed. An
// upload still running when its page goes is cancelled with it.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, library, type Asset, type StoredResource } from "./api";
import { keys } from "./keys";
import { refresh } from "./serverData";
import { assetDocument, fileKind, mediaFacts, uploadResource, type MediaFacts } from "./upload";

export interface UploadItem {
  id: string;
  name: string;
  sent: number;
  total: number;
  completing: boolean;
  error: string;
}

export interface Uploaded {
  asset: Asset;
  resource: StoredResource;
  facts: MediaFacts;
}

let counter = 0;

export function useUploads() {
  const [items, setItems] = useState<UploadItem[]>([]);
  const running = useRef(new Map<string, AbortController>());
  useEffect(() => {
    const all = running.current;
    return () => {
      for (const c of all.values()) c.abort();
      all.clear();
    };
  }, []);
  const patch = useCallback(
    (id: string, more: Partial<UploadItem>) => setItems((list) => list.map((it) => (it.id === id ? { ...it, ...more } : it))),
    [],
  );
  const drop = useCallback((id: string) => setItems((list) => list.filter((it) => it.id !== id)), []);

  // Answers the stored asset, or null when the upload was cancelled or
  // failed (its row then says why until dismissed).
  const upload = useCallback(
    async (file: File, folderId = ""): Promise<Uploaded | null> => {
      const id = `u${++counter}`;
      const ctl = new AbortController();
      running.current.set(id, ctl);
      setItems((list) => [...list, { id, name: file.name, sent: 0, total: file.size, completing: false, error: "" }]);
      try {
        const kind = fileKind(file);
        const facts = await mediaFacts(file, kind);
        const resource = await uploadResource(file, kind, facts, {
          signal: ctl.signal,
          onProgress: (sent, total) => patch(id, { sent, total }),
          onCompleting: () => patch(id, { completing: true }),
        });
        const doc = assetDocument(file, resource, facts, folderId);
        const saved = await library.saveAsset(doc);
        // Every list of the library shows it.
        void refresh(keys.library);
        // The answer is the asset's summary; its file and facts are the
        // document's.
        const asset = { ...(doc as unknown as Asset), ...saved, data: saved.data ?? (doc.data as Asset["data"]) };
        drop(id);
        return { asset, resource, facts };
      } catch (e) {
        if (ctl.signal.aborted) drop(id);
        else patch(id, { error: errorText(e), completing: false });
        return null;
      } finally {
        running.current.delete(id);
      }
    },
    [patch, drop],
  );
  const cancel = useCallback((id: string) => running.current.get(id)?.abort(), []);
  return { items, upload, cancel, dismiss: drop };
}

function sizeText(bytes: number): string {
  return bytes >= 1024 * 1024 ? `${(bytes / 1024 / 1024).toFixed(1)} MB` : `${Math.ceil(bytes / 1024)} KB`;
}

export function UploadList({ items, onCancel, onDismiss }: { items: UploadItem[]; onCancel: (id: string) => void; onDismiss: (id: string) => void }) {
  if (items.length === 0) return null;
  return (
    <ul className="zx-uploads" aria-label="上传">
      {items.map((it) => {
        const percent = it.total > 0 ? Math.floor((it.sent / it.total) * 100) : 0;
        return (
          <li key={it.id} className="zx-upload" data-testid="upload">
            <span className="zx-upload-name">{it.name}</span>
            {it.error ? (
              <>
                <span className="zx-error" role="alert">
                  {it.error}
                </span>
                <button className="zx-button small" onClick={() => onDismiss(it.id)}>
                  知道了
                </button>
              </>
            ) : (
              <>
                <progress max={it.total || 1} value={it.sent} aria-label={`${it.name} 上传进度`} />
                <span className="zx-muted" data-testid="upload-percent">
                  {it.completing ? "正在完成…" : `${percent}% · ${sizeText(it.sent)} / ${sizeText(it.total)}`}
                </span>
                {!it.completing && (
                  <button className="zx-button small" onClick={() => onCancel(it.id)}>
                    取消
                  </button>
                )}
              </>
            )}
          </li>
        );
      })}
    </ul>
  );
}
