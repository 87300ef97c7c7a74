// Files into the workspace's resource store. A small file is one form
// post; one over a chunk's size or the single request limit (the
// workspace's "resourceUploadMB") goes through a chunked upload session: opened with its facts,
// filled chunk by chunk in the size the session dictates, then completed
// into one stored resource. Progress is reported per chunk, and an abort
// stops at once: a session that is given up before its completion is
// cancelled, so its chunks leave the disk then and not when it expires.
import { api, newId, workspace, type JsonObject, type Options, type Schemas, type StoredResource } from "./api";

export interface MediaFacts {
  width: number;
  height: number;
  durationMs: number;
}

export type UploadSession = Schemas["UploadSession"];

const kMiB = 1024 * 1024;
const kDefaultLimitMB = 50;

let limitRead: Promise<number> | null = null;

// The largest file one request may carry, read once per page.
export function singleUploadLimit(): Promise<number> {
  if (!limitRead) {
    limitRead = workspace
      .bootstrap()
      .then((b) => {
        const mb = b.runtimeLimits?.resourceUploadMB;
        return (typeof mb === "number" && mb > 0 ? mb : kDefaultLimitMB) * kMiB;
      })
      .catch(() => {
        limitRead = null;
        return kDefaultLimitMB * kMiB;
      });
  }
  return limitRead;
}

// A file of more than one chunk goes in chunks even under the single
// request limit (the local workspace allows 2 GB in one), so its progress
// shows and a cancel stops within a chunk; the store refuses a single
// upload of the limit or more.
const kChunkedFrom = 8 * kMiB;

export function needsChunks(size: number, limit: number): boolean {
  return size > kChunkedFrom || size >= limit;
}

// The library's kind of a file, by its type and then its name.
export function fileKind(file: { name: string; type: string }): string {
  const type = file.type.toLowerCase();
  for (const kind of ["image", "video", "audio"]) if (type.startsWith(kind + "/")) return kind;
  const ext = file.name.toLowerCase().split(".").pop() ?? "";
  if (["mp4", "mov", "webm", "mkv", "m4v"].includes(ext)) return "video";
  if (["mp3", "wav", "m4a", "aac", "ogg", "flac", "opus"].includes(ext)) return "audio";
  if (["png", "jpg", "jpeg", "webp", "gif", "bmp"].includes(ext)) return "image";
  return "file";
}

// The byte ranges still to send: every chunk the session has not received.
export function chunkPlan(size: number, session: UploadSession): { index: number; start: number; end: number }[] {
  const have = new Set(session.received ?? []);
  const plan = [];
  for (let index = 0; index < session.chunkCount; index++) {
    if (have.has(index)) continue;
    const start = index * session.chunkSize;
    plan.push({ index, start, end: Math.min(size, start + session.chunkSize) });
  }
  return plan;
}

// What the browser reads of a picture's, a video's or a sound's header.
export function mediaFacts(file: File, kind: string): Promise<MediaFacts> {
  const none = { width: 0, height: 0, durationMs: 0 };
  if (kind !== "image" && kind !== "video" && kind !== "audio") return Promise.resolve(none);
  const url = URL.createObjectURL(file);
  return new Promise<MediaFacts>((resolve) => {
    if (kind === "image") {
      const img = new Image();
      img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight, durationMs: 0 });
      img.onerror = () => resolve(none);
      img.src = url;
      return;
    }
    const media = document.createElement(kind === "video" ? "video" : "audio");
    media.preload = "metadata";
    media.onloadedmetadata = () => {
      const ms = Number.isFinite(media.duration) ? Math.round(media.duration * 1000) : 0;
      const v = media as HTMLVideoElement;
      resolve({ width: kind === "video" ? v.videoWidth : 0, height: kind === "video" ? v.videoHeight : 0, durationMs: ms });
    };
    media.onerror = () => resolve(none);
    media.src = url;
  }).finally(() => URL.revokeObjectURL(url));
}

export interface UploadOptions {
  signal?: AbortSignal;
  // Bytes stored so far of the whole file.
  onProgress?: (sent: number, total: number) => void;
  // Called once every chunk is in, as the session is completed.
  onCompleting?: () => void;
}

const kChunkTries = 3;

async function putChunk(uploadId: string, index: number, body: Blob, signal?: AbortSignal) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await api.put("/resources/uploads/{id}/chunks/{index}", { path: { id: uploadId, index }, body, signal });
    } catch (e) {
      // A lost connection is tried again; a refusal is the server's word.
      const lost = !signal?.aborted && typeof e === "object" && e !== null && (e as { status?: number }).status === 0;
      if (!lost || attempt >= kChunkTries) throw e;
    }
  }
}

export async function uploadResource(file: File, kind: string, facts: MediaFacts, opts: UploadOptions = {}): Promise<StoredResource> {
  const { signal, onProgress, onCompleting } = opts;
  const limit = await singleUploadLimit();
  if (!needsChunks(file.size, limit)) {
    onProgress?.(0, file.size);
    const form = new FormData();
    form.append("file", file, file.name);
    const stored = await api.post("/resources", { body: form, signal });
    onProgress?.(file.size, file.size);
    return stored.resource;
  }
  const start: Options<"/resources/uploads", "post">["body"] = {
    fileName: file.name,
    kind,
    size: file.size,
    width: facts.width,
    height: facts.height,
    durationMs: facts.durationMs,
    idempotencyKey: "upload-" + newId(),
  };
  const session = await api.post("/resources/uploads", { body: start, signal });
  try {
    const plan = chunkPlan(file.size, session);
    let sent = file.size - plan.reduce((n, c) => n + (c.end - c.start), 0);
    onProgress?.(sent, file.size);
    for (const chunk of plan) {
      signal?.throwIfAborted();
      await putChunk(session.uploadId, chunk.index, file.slice(chunk.start, chunk.end), signal);
      sent += chunk.end - chunk.start;
      onProgress?.(sent, file.size);
    }
    signal?.throwIfAborted();
  } catch (e) {
    // Not given the signal: the cancel outlives the abort that asks for it.
    // A session the server no longer has needs nothing more.
    void api.delete("/resources/uploads/{id}", { path: { id: session.uploadId } }).catch(() => undefined);
    throw e;
  }
  onCompleting?.();
  // Not given the signal: once asked, the completion runs to its end, and
  // the page takes its answer rather than leaving a resource it never saw.
  const done = await api.post("/resources/uploads/{id}/complete", { path: { id: session.uploadId } });
  return done.resource;
}

// The library's document of a stored file, by the kind the server found.
export function assetDocument(file: File, resource: StoredResource, facts: MediaFacts, folderId: string): JsonObject {
  const storageKey = `resource:${resource.id}`;
  const mimeType = resource.mimeType || file.type || "application/octet-stream";
  const bytes = resource.size || file.size;
  let data: JsonObject;
  switch (resource.kind) {
    case "image":
      data = { storageKey, width: facts.width, height: facts.height, bytes, mimeType };
      break;
    case "video":
      data = { storageKey, width: facts.width, height: facts.height, bytes, mimeType, ...(facts.durationMs > 0 ? { durationMs: facts.durationMs } : {}) };
      break;
    case "audio":
      data = { storageKey, bytes, mimeType, ...(facts.durationMs > 0 ? { durationMs: facts.durationMs } : {}) };
      break;
    default:
      data = { storageKey, bytes, mimeType, fileName: file.name };
  }
  const kind = ["image", "video", "audio"].includes(resource.kind) ? resource.kind : "model";
  return { id: newId(), folderId, kind, title: file.name, coverUrl: "", tags: [], data };
}
