// The page's uploads in flight: each file is stored (in chunks when it is
// large, `upload.ts`), filed in the library and handed to the caller;
// each shows its progress with "取消" until it is being completed. The
// library's uploads outlive the library's view (the page's frame shows
// them elsewhere); a board's are cancelled with the board.
import { useEffect, useState, useSyncExternalStore } from "react";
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

export interface Uploads {
  items: UploadItem[];
  // Answers the stored asset, or null when the upload was cancelled or
  // failed (its row then says why until dismissed).
  upload: (file: File, folderId?: string) => Promise<Uploaded | null>;
  cancel: (id: string) => void;
  dismiss: (id: string) => void;
}

// One list of uploads and their runs, outside any view.
class UploadRuns {
  private items: UploadItem[] = [];
  private listeners = new Set<() => void>();
  private running = new Map<string, AbortController>();

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  snapshot = () => this.items;

  // Whether a file is still on its way (not yet stored and filed).
  busy(): boolean {
    return this.running.size > 0;
  }

  private set(next: UploadItem[]) {
    this.items = next;
    for (const l of [...this.listeners]) l();
  }

  private patch(id: string, more: Partial<UploadItem>) {
    this.set(this.items.map((it) => (it.id === id ? { ...it, ...more } : it)));
  }

  dismiss = (id: string) => this.set(this.items.filter((it) => it.id !== id));

  cancel = (id: string) => this.running.get(id)?.abort();

  abortAll() {
    for (const c of this.running.values()) c.abort();
    this.running.clear();
  }

  upload = async (file: File, folderId = ""): Promise<Uploaded | null> => {
    const id = `u${++counter}`;
    const ctl = new AbortController();
    this.running.set(id, ctl);
    this.set([...this.items, { id, name: file.name, sent: 0, total: file.size, completing: false, error: "" }]);
    try {
      const kind = fileKind(file);
      const facts = await mediaFacts(file, kind);
      const resource = await uploadResource(file, kind, facts, {
        signal: ctl.signal,
        onProgress: (sent, total) => this.patch(id, { sent, total }),
        onCompleting: () => this.patch(id, { completing: true }),
      });
      const doc = assetDocument(file, resource, facts, folderId);
      const saved = await library.saveAsset(doc);
      // Every list of the library shows it.
      void refresh(keys.library);
      // The answer is the asset's summary; its file and facts are the
      // document's.
      const asset = { ...(doc as unknown as Asset), ...saved, data: saved.data ?? (doc.data as Asset["data"]) };
      this.dismiss(id);
      return { asset, resource, facts };
    } catch (e) {
      if (ctl.signal.aborted) this.dismiss(id);
      else this.patch(id, { error: errorText(e), completing: false });
      return null;
    } finally {
      this.running.delete(id);
      for (const l of [...this.listeners]) l();
    }
  };
}

function useRuns(runs: UploadRuns): Uploads {
  const items = useSyncExternalStore(runs.subscribe, runs.snapshot);
  return { items, upload: runs.upload, cancel: runs.cancel, dismiss: runs.dismiss };
}

// Uploads of one view, cancelled when it goes (a drop on a board lands
// in that board or nowhere).
export function useUploads(): Uploads {
  const [runs] = useState(() => new UploadRuns());
  useEffect(() => () => runs.abortAll(), [runs]);
  return useRuns(runs);
}

// The library's uploads: they go on while the user works elsewhere, their
// progress shown in the page's frame, and leaving the page itself asks.
const pageRuns = new UploadRuns();

export function usePageUploads(): Uploads {
  return useRuns(pageRuns);
}

function pageUploadsBusy(): boolean {
  return pageRuns.busy();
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

// The library's uploads in the page's frame while another page is shown:
// how far they are, opened into their list. Closing or reloading the
// window while one runs is asked first.
export function FrameUploads({ hidden }: { hidden: boolean }) {
  const { items, cancel, dismiss } = usePageUploads();
  const running = items.some((it) => !it.error);
  useEffect(() => {
    if (!running) return;
    const ask = (e: BeforeUnloadEvent) => {
      if (!pageUploadsBusy()) return;
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", ask);
    return () => window.removeEventListener("beforeunload", ask);
  }, [running]);
  if (hidden || items.length === 0) return null;
  const sent = items.reduce((n, it) => n + it.sent, 0);
  const total = items.reduce((n, it) => n + it.total, 0);
  const failed = items.filter((it) => it.error).length;
  const percent = total > 0 ? Math.floor((sent / total) * 100) : 0;
  return (
    <details className="zx-frame-uploads" data-testid="frame-uploads">
      <summary>
        {failed > 0 ? `上传失败 ${failed} 个` : `正在上传 ${items.length} 个文件 · ${percent}%`}
      </summary>
      <UploadList items={items} onCancel={cancel} onDismiss={dismiss} />
    </details>
  );
}
