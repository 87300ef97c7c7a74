// The one client of the local API. Every call goes to a "/api" path of the
// page's own origin: the window's scheme handler adds the desktop tokens,
// the harness bridge adds its own, so the page never holds a credential.

export class ApiError extends Error {
  readonly status: number;
  readonly reason: string;
  // What the server said, in whatever words; `message` is what the page shows.
  readonly serverMessage: string;
  // The envelope's code: the status, or the system's own (40901, ...).
  readonly code: number;
  // The envelope's structured details (a refused field's path, ...), or null.
  readonly details: { [key: string]: unknown } | null;
  constructor(
    status: number,
    message: string,
    reason: string,
    serverMessage = message,
    code = status,
    details: { [key: string]: unknown } | null = null,
  ) {
    super(message);
    this.status = status;
    this.reason = reason;
    this.serverMessage = serverMessage;
    this.code = code;
    this.details = details;
  }
}

// The page's words for a failure whose message is not the system's own
// text (a library's or the HTTP layer's English), by the envelope's reason
// and, without one, by the status.
const kReasonTexts: Record<string, string> = {
  not_found: "内容不存在或已被删除",
  invalid_argument: "请求内容有误",
  unauthorized: "本机服务拒绝了这次访问，请重新打开 Zolvex",
  forbidden: "没有权限执行此操作",
  conflict: "内容已被更新，请加载最新版本后重试",
  rate_limited: "操作过于频繁，请稍后重试",
  quota_exceeded: "存储空间已达上限，请先删除不需要的内容",
  timeout: "本机服务响应超时，请稍后重试",
};
const kStatusReasons: Record<number, string> = {
  400: "invalid_argument",
  401: "unauthorized",
  403: "forbidden",
  404: "not_found",
  409: "conflict",
  429: "rate_limited",
  504: "timeout",
};
const kServiceTrouble = "服务暂时不可用，请稍后重试";

// The system writes its own messages in Chinese; any other text is not
// meant for the user.
function isOwnText(message: string): boolean {
  return /[\u3400-\u9fff]/.test(message);
}

export function pageMessage(status: number, reason: string, serverMessage: string): string {
  if (isOwnText(serverMessage)) return serverMessage;
  const key = reason || kStatusReasons[status] || "";
  if (kReasonTexts[key]) return kReasonTexts[key];
  if (status >= 500 || status === 0) return kServiceTrouble;
  return kReasonTexts.invalid_argument;
}

interface Envelope<T> {
  code: number;
  data: T | null;
  msg?: string;
  reason?: string;
  details?: { [key: string]: unknown };
}

const kNetworkFailure = "无法连接本机服务，请稍后重试";

async function send<T>(
  method: string,
  path: string,
  body?: BodyInit,
  json = false,
  signal?: AbortSignal,
  extra: Record<string, string> = {},
): Promise<T> {
  const headers: Record<string, string> = { ...extra };
  if (json) headers["Content-Type"] = "application/json";
  let response: Response;
  try {
    response = await fetch("/api" + path, { method, headers, body, cache: "no-store", signal });
  } catch (e) {
    // A request the page gave up on is not a failure to show.
    if (signal?.aborted) throw e;
    throw new ApiError(0, kNetworkFailure, "network");
  }
  const text = await response.text();
  let envelope: Envelope<T> | null = null;
  try {
    envelope = JSON.parse(text) as Envelope<T>;
  } catch {
    envelope = null;
  }
  if (!response.ok || !envelope || envelope.code !== 0) {
    const said = envelope?.msg || text.trim() || `HTTP ${response.status}`;
    const reason = envelope?.reason ?? "";
    const code = typeof envelope?.code === "number" ? envelope.code : response.status;
    const details = envelope?.details && typeof envelope.details === "object" ? envelope.details : null;
    throw new ApiError(response.status, pageMessage(response.status, reason, said), reason, said, code, details);
  }
  return envelope.data as T;
}

export const api = {
  get: <T>(path: string, signal?: AbortSignal) => send<T>("GET", path, undefined, false, signal),
  post: <T>(path: string, value?: unknown, signal?: AbortSignal) =>
    send<T>("POST", path, value === undefined ? undefined : JSON.stringify(value), value !== undefined, signal),
  put: <T>(path: string, value: unknown) => send<T>("PUT", path, JSON.stringify(value), true),
  patch: <T>(path: string, value: unknown) => send<T>("PATCH", path, JSON.stringify(value), true),
  delete: <T>(path: string) => send<T>("DELETE", path),
  // A POST the server may answer again for a repeat of the same key.
  postOnce: <T>(path: string, key: string, value?: unknown) =>
    send<T>("POST", path, value === undefined ? undefined : JSON.stringify(value), value !== undefined, undefined, {
      "X-Idempotency-Key": key,
    }),
  upload: <T>(path: string, form: FormData, signal?: AbortSignal) => send<T>("POST", path, form, false, signal),
  // Raw bytes, as a chunk of an upload session is sent.
  putBytes: <T>(path: string, body: Blob, signal?: AbortSignal) => send<T>("PUT", path, body, false, signal),
};

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

// Identifiers made by the page: 32 hex digits from the platform's random
// source (randomUUID needs a secure context, which a custom scheme may not be).
export function newId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Canvas documents travel whole: unknown keys at every level come back
// as they were read.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface CanvasSummary {
  id: string;
  title: string;
  revision: number;
  folderId?: string;
  updatedAt?: string;
}

export interface CanvasFolder {
  id: string;
  name: string;
}

export interface CanvasDocument extends JsonObject {
  id: string;
  title: string;
  revision: number;
  nodes: Json[];
  connections: Json[];
}

export const canvasFolders = {
  list: (signal?: AbortSignal) =>
    api.get<{ folders: CanvasFolder[] }>("/zadavu-folders", signal).then((d) => d.folders ?? []),
  // A new folder takes the id the page makes; the route stores it as sent.
  save: (id: string, name: string) =>
    api
      .put<{ folder: CanvasFolder }>(`/zadavu-folders/${encodeURIComponent(id)}`, {
        folder: { id, name, coverResourceId: "", createdAt: "", updatedAt: "" },
      })
      .then((d) => d.folder),
  remove: (id: string) => api.delete<{ id: string }>(`/zadavu-folders/${encodeURIComponent(id)}`),
};

// One stored version of a canvas in its history.
export interface CanvasSnapshot {
  id: string;
  revision: number;
  title?: string;
  nodeCount?: number;
  connectionCount?: number;
  reason?: string;
  createdAt?: string;
}

// A canvas's read started before its editor asks: as the pointer rests on
// its entry in the list, as the press begins, or as its page is entered
// (before the editor's chunk is in and its board first renders). The
// editor's first read takes it while it is fresh: a document already in is
// drawn in the open's own turn, one on its way is waited for, and either
// is followed to the stored revision afterwards as any read is. Only the
// newest is kept; one it replaces before its answer is given up.
let canvasAhead: { id: string; at: number; answer: Promise<CanvasDocument>; doc: CanvasDocument | null; stop: AbortController } | null =
  null;
const kAheadFresh = 2000;

// A canvas written as one archive with the media it uses, stored as a
// resource of the workspace; the operation id makes a repeat answer the
// same file.
export interface CanvasArchive {
  resourceId: string;
  fileName: string;
  bytes: number;
}

export const canvasArchives = {
  export: (zadavuId: string, expectedRevision: number, opId: string) =>
    api
      .post<{ result: CanvasArchive }>("/ops/zadavu.project.export", { opId, params: { zadavuId, expectedRevision } })
      .then((d) => d.result),
};

export const canvases = {
  list: (signal?: AbortSignal) =>
    api.get<{ projects: CanvasSummary[] }>("/zadavu-projects", signal).then((d) => d.projects ?? []),
  // The list from an answer already asked for, read as `list` reads one.
  listFrom: async (answer: Promise<Response>) => {
    const r = await answer;
    const body = (await r.json()) as { code?: number; data?: { projects?: CanvasSummary[] } };
    if (!r.ok || body.code !== 0) throw new Error("not ready");
    return body.data?.projects ?? [];
  },
  load: (id: string, signal?: AbortSignal) =>
    api.get<{ project: CanvasDocument }>(`/zadavu-projects/${encodeURIComponent(id)}`, signal).then((d) => d.project),
  readAhead: (id: string) => {
    if (canvasAhead?.id === id && performance.now() - canvasAhead.at < kAheadFresh) return;
    if (canvasAhead?.doc === null) canvasAhead.stop.abort();
    const stop = new AbortController();
    const ahead = { id, at: performance.now(), answer: canvases.load(id, stop.signal), doc: null as CanvasDocument | null, stop };
    // A refusal is the taker's to show; one never taken is dropped.
    ahead.answer.then(
      (d) => void (ahead.doc = d),
      () => {},
    );
    canvasAhead = ahead;
  },
  takeAhead: (id: string): { answer: Promise<CanvasDocument>; doc: CanvasDocument | null } | null => {
    const ahead = canvasAhead;
    canvasAhead = null;
    return ahead !== null && ahead.id === id && performance.now() - ahead.at < kAheadFresh ? ahead : null;
  },
  save: (doc: JsonObject) =>
    api
      .put<{ project: CanvasSummary }>(`/zadavu-projects/${encodeURIComponent(String(doc.id))}`, {
        project: doc,
      })
      .then((d) => d.project),
  remove: (id: string) => api.delete<{ id: string }>(`/zadavu-projects/${encodeURIComponent(id)}`),
  history: (id: string, signal?: AbortSignal) =>
    api.get<{ snapshots: CanvasSnapshot[]; currentRevision: number }>(
      `/zadavu-projects/${encodeURIComponent(id)}/history`,
      signal,
    ),
  snapshot: (id: string, snapshotId: string) =>
    api.get<{ snapshot: CanvasSnapshot; project: CanvasDocument }>(
      `/zadavu-projects/${encodeURIComponent(id)}/history/${encodeURIComponent(snapshotId)}`,
    ),
  // `revision` is the stored revision the restore replaces.
  restore: (id: string, snapshotId: string, revision: number) =>
    api
      .post<{ project: CanvasSummary }>(
        `/zadavu-projects/${encodeURIComponent(id)}/history/${encodeURIComponent(snapshotId)}/restore`,
        { revision },
      )
      .then((d) => d.project),
};

export interface AssetFolder {
  id: string;
  name: string;
}

export interface Asset {
  id: string;
  kind: string;
  title: string;
  folderId?: string;
  data: { storageKey?: string; dataUrl?: string; url?: string; width?: number; height?: number; mimeType?: string };
}

export interface StoredResource {
  id: string;
  kind: string;
  mimeType: string;
  size: number;
  width?: number;
  height?: number;
  durationMs?: number;
  playbackStatus?: string;
}

// What the local derivations of a video answer: new stored files, not yet
// assets of the library.
export interface ExtractedFrames {
  frames: { timeMs: number; resource: StoredResource }[];
  failures?: { timeMs: number; reason: string }[];
  durationMs?: number;
}

export interface SeparatedAudio {
  audio: StoredResource;
  mutedVideo: StoredResource;
  durationMs?: number;
}

export interface MediaTicket {
  path: string;
}

export const library = {
  folders: () => api.get<{ folders: AssetFolder[] }>("/asset-folders").then((d) => d.folders ?? []),
  createFolder: (name: string) => api.post<{ folder: AssetFolder }>("/asset-folders", { name }).then((d) => d.folder),
  renameFolder: (id: string, name: string) =>
    api.patch<{ folder: AssetFolder }>(`/asset-folders/${encodeURIComponent(id)}`, { name }).then((d) => d.folder),
  deleteFolder: (id: string) => api.delete<{ id: string }>(`/asset-folders/${encodeURIComponent(id)}`),
  deleteAsset: (id: string) => api.delete<{ id: string }>(`/assets/${encodeURIComponent(id)}`),
  asset: (id: string) => api.get<{ asset: Asset }>(`/assets/${encodeURIComponent(id)}`).then((d) => d.asset),
  // folderId "" is the library's top level.
  moveAssets: (assetIds: string[], folderId: string) =>
    api.patch<{ assetIds: string[]; folderId: string }>("/assets/folder", { assetIds, folderId }),
  assets: (query: Record<string, string>, signal?: AbortSignal) => {
    const q = new URLSearchParams({ page: "1", ...query });
    return api.get<{ assets: Asset[] }>(`/assets?${q.toString()}`, signal).then((d) => d.assets ?? []);
  },
  uploadFile: (file: File) => {
    const form = new FormData();
    form.append("file", file, file.name);
    return api.upload<{ resource: StoredResource }>("/resources", form).then((d) => d.resource);
  },
  saveAsset: (doc: JsonObject) =>
    api.put<{ asset: Asset }>(`/assets/${encodeURIComponent(String(doc.id))}`, { asset: doc }).then((d) => d.asset),
  // Still frames of a stored video: "first", "last", or the times given.
  extractFrames: (resourceId: string, key: string, request: { preset?: "first" | "last"; timesMs?: number[] }) =>
    api.postOnce<ExtractedFrames>(`/resources/${encodeURIComponent(resourceId)}/frames`, key, request),
  separateAudio: (resourceId: string, key: string) =>
    api.postOnce<SeparatedAudio>(`/resources/${encodeURIComponent(resourceId)}/separate-audio`, key),
  mediaTicket: (resourceId: string, variant?: "playback") =>
    api.post<MediaTicket>(`/resources/${encodeURIComponent(resourceId)}/media-ticket`, variant ? { variant } : undefined),
  // Asks for the browser-playable copy of a video and waits until it is
  // made: true once it is ready, false when none can be made.
  preparePlayback: async (resourceId: string, signal?: AbortSignal): Promise<boolean> => {
    const path = `/resources/${encodeURIComponent(resourceId)}`;
    let state = (await api.post<{ resource: StoredResource }>(`${path}/playback`, undefined, signal)).resource.playbackStatus;
    for (let waited = 0; state === "processing" && waited < 300; waited++) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
      state = (await api.get<{ resource: StoredResource }>(path, signal)).resource.playbackStatus;
    }
    return state === "ready";
  },
};

// "resource:<id>" names a file of the workspace's resource store.
export function resourceIdOf(storageKey: unknown): string | null {
  if (typeof storageKey !== "string") return null;
  const key = storageKey.trim();
  return key.startsWith("resource:") && key.length > "resource:".length ? key.slice("resource:".length) : null;
}

export function resourceFileUrl(resourceId: string): string {
  return `/api/resources/${encodeURIComponent(resourceId)}/file`;
}

// A task as the task routes present it (list rows and single reads share
// these keys); the failure text in "error" is already the classified one.
export interface TaskView {
  id: string;
  projectId?: string;
  type: string;
  status: string;
  stage: string;
  progress: number;
  prompt?: string;
  operation?: string;
  model?: string;
  error?: string;
  errorCode?: string;
  clientContext?: { nodeId?: string };
  // Single reads carry the public input instead of the client context.
  inputJson?: string;
  // What the backend concludes of the task: its phase, whether a new
  // generation may start ("allowed"), needs the user's confirmation
  // ("confirm") or must wait ("blocked"), and why.
  // `resendUntil`: until when the user may send again, under its key, a
  // create the managed service never answered (only then present).
  outcome?: { phase?: string; regenerate?: string; reason?: string; resendUntil?: string };
  // Single reads of a text task that ended early: the text streamed so far.
  textDraft?: string;
  resultState?: string;
  createdAt?: string;
  outputs?: { resourceId?: string; mediaType?: string }[];
}

// One line of a task's log: its level ("info", "warn", "error"), its text
// as it may be shown ("summary"; the stored message and payload are not
// given to the page) and when it was written.
export interface TaskLogLine {
  id: string;
  level: string;
  summary?: string;
  message?: string;
  createdAt?: string;
}

export const kActiveStatuses = ["queued", "running"];

// A succeeded task whose result is still being fetched has not reached its
// last state yet.
export function taskEnded(t: TaskView): boolean {
  if (kActiveStatuses.includes(t.status)) return false;
  return !(t.status === "succeeded" && (t.outcome?.phase === "fetching" || t.outcome?.phase === "running"));
}

export const tasks = {
  create: (body: JsonObject) => api.post<TaskView>("/tasks", body),
  active: (projectId: string, signal?: AbortSignal) => {
    const q = new URLSearchParams({ projectId, activeOnly: "true", pageSize: "100" });
    return api.get<TaskView[]>(`/tasks?${q.toString()}`, signal).then((d) => d ?? []);
  },
  get: (id: string, signal?: AbortSignal) => api.get<TaskView>(`/tasks/${encodeURIComponent(id)}`, signal),
  // The user's question to the provider about a failed video task's job:
  // the task afterwards, the status the provider gave, whether it was restored.
  queryProvider: (id: string) =>
    api.post<{ task: TaskView; providerStatus: string; recovered: boolean }>(`/tasks/${encodeURIComponent(id)}/query-provider`),
  byOperation: (projectId: string, operationId: string) =>
    api.get<TaskView>(
      `/tasks/by-operation/${encodeURIComponent(operationId)}?${new URLSearchParams({ projectId }).toString()}`,
    ),
  // The pieces a text task streamed, from the first, or the draft they
  // were folded into when it ended.
  textDeltas: (id: string, signal?: AbortSignal) =>
    api.get<{ textDraft?: string; deltas?: { content?: string }[] }>(
      `/tasks/${encodeURIComponent(id)}/text-deltas?after=0`,
      signal,
    ),
  // The task's log lines, oldest first.
  logs: (id: string, signal?: AbortSignal) =>
    api.get<TaskLogLine[]>(`/tasks/${encodeURIComponent(id)}/logs`, signal).then((d) => d ?? []),
  retry: (id: string) => api.post<TaskView>(`/tasks/${encodeURIComponent(id)}/retry`),
  // The result of a failed task fetched from its provider's job; an upscale
  // or erase task through its tool's own route. With `resend`, the user has
  // confirmed that a create the service never answered goes once more
  // under its key (it may be charged).
  recover: (id: string, kind: "video" | "upscale" | "erase", resend = false) =>
    api.post<TaskView>(
      kind === "upscale"
        ? `/media-upscale/tasks/${encodeURIComponent(id)}/recover`
        : kind === "erase"
          ? `/video-subtitle-erase/tasks/${encodeURIComponent(id)}/recover`
          : `/tasks/${encodeURIComponent(id)}/recover`,
      resend ? { resend: true } : undefined,
    ),
  cancel: (id: string) => api.post<TaskView>(`/tasks/${encodeURIComponent(id)}/cancel`),
};

// A canvas's drawing boards, stored beside it with a revision of their own:
// a scene of the Excalidraw engine kept as given, and the shape count.
export interface DrawingDocument {
  drawingId: string;
  engine: string;
  revision: number;
  snapshot?: Json;
  shapeCount: number;
}

export const drawings = {
  get: (canvasId: string, drawingId: string, signal?: AbortSignal) =>
    api
      .get<{ drawing: DrawingDocument }>(
        `/zadavu-projects/${encodeURIComponent(canvasId)}/drawings/${encodeURIComponent(drawingId)}`,
        signal,
      )
      .then((d) => d.drawing),
  // Written at the revision read; a stale one is refused (409).
  put: (canvasId: string, drawingId: string, revision: number, snapshot: Json, shapeCount: number) =>
    api
      .put<{ drawing: DrawingDocument }>(
        `/zadavu-projects/${encodeURIComponent(canvasId)}/drawings/${encodeURIComponent(drawingId)}`,
        { drawing: { drawingId, engine: "excalidraw", revision, snapshot, shapeCount } },
      )
      .then((d) => d.drawing),
};

// A depth-map video of a library video, made on this machine.
export const depthCaptures = {
  create: (resourceId: string, clientOperationId: string) =>
    api.post<TaskView>("/depth-captures", { resourceId, clientOperationId }),
};

// The timeline's plan, render and transcription (the backend compiles
// the timeline as the document stores it).
export interface PlanSegment {
  kind: "gap" | "image" | "video";
  clipId?: string;
  sourceId?: string;
  startMs: number;
  durationMs: number;
  hasAudio?: boolean;
}
export interface PlanAudio {
  clipId: string;
  sourceId: string;
  startMs: number;
  durationMs: number;
  volume: number;
  fadeInMs?: number;
  fadeOutMs?: number;
  muted?: boolean;
}
export interface RenderPlan {
  version: number;
  output: { width: number; height: number; fps: number; sampleRate: number; burnSubtitles: boolean };
  durationMs: number;
  segments: PlanSegment[];
  audio: PlanAudio[];
  subtitles: { clipId: string; startMs: number; durationMs: number; text: string }[];
}
export interface SourceFacts {
  id: string;
  kind?: string;
  durationMs?: number;
}
// A task as its single read gives it, with the stored result.
export interface TaskRecord extends TaskView {
  resultJson?: string;
}

export const timelines = {
  plan: (timeline: JsonObject, sources: SourceFacts[]) => api.post<RenderPlan>("/timeline/render-plan", { timeline, sources }),
  render: (projectId: string, timeline: JsonObject, clientOperationId: string) =>
    api.post<TaskView>("/timeline/renders", { projectId, timeline, clientOperationId }),
  transcribe: (projectId: string, resourceId: string, clientOperationId: string) =>
    api.post<TaskView>("/timeline/transcriptions", { projectId, resourceId, clientOperationId }),
  task: (id: string, signal?: AbortSignal) => api.get<TaskRecord>(`/tasks/${encodeURIComponent(id)}`, signal),
  // The canvas's newest render, newest first in the list.
  lastRender: (projectId: string, signal?: AbortSignal) => {
    const q = new URLSearchParams({ projectId, pageSize: "50" });
    return api
      .get<TaskView[]>(`/tasks?${q.toString()}`, signal)
      .then((list) => (list ?? []).find((t) => t.type === "timeline_render") ?? null);
  },
  resource: (id: string) => api.get<StoredResource>(`/resources/${encodeURIComponent(id)}`),
};

// One priced target of the quote route, as the route answers it.
export interface PriceEstimate {
  amount: number | string | null;
  text: string;
  basis?: string;
}

// The quote route's answer for several targets: each one's estimate and
// their total ("text" words it; "unknown" counts those it could not price).
export interface PriceQuote {
  items?: PriceEstimate[];
  summary?: { amount?: number | string | null; priced?: number; unknown?: number; text?: string };
}

export interface EstimateTarget {
  modelKey: string;
  kind: string;
  parameters: Record<string, string>;
  referenceImages?: number;
  referenceVideos?: number;
  text?: string;
}

// The storyboard of a script node: its row writes and the preparation of
// rows into first-frame image and video nodes. Each writes the canvas at
// the revision given and refuses in the system's words; the page reads the
// canvas again afterwards.
export interface StoryboardRowDraft {
  [key: string]: Json | undefined;
}

// Each write carries its own operation id, the server's key against doing
// one press twice.
const scriptOp = (name: string, params: JsonObject) =>
  api.post<{ result?: JsonObject }>(`/ops/zadavu.script.${name}`, { opId: newId(), params });

export const storyboards = {
  append: (canvasId: string, nodeId: string, revision: number, rows: JsonObject[]) =>
    scriptOp("rows.append", { zadavuId: canvasId, nodeId, expectedRevision: revision, rows }),
  update: (canvasId: string, nodeId: string, revision: number, patches: JsonObject[]) =>
    scriptOp("row.update", { zadavuId: canvasId, nodeId, expectedRevision: revision, patches }),
  remove: (canvasId: string, nodeId: string, revision: number, rowIds: string[]) =>
    scriptOp("row.remove", { zadavuId: canvasId, nodeId, expectedRevision: revision, rowIds }),
  prepare: (canvasId: string, nodeId: string, revision: number, rowIds: string[], image: JsonObject, video: JsonObject) =>
    scriptOp("prepare", { zadavuId: canvasId, nodeId, expectedRevision: revision, rowIds, image, video }),
};

// The managed service's upscale: its modes (the service's own, or the
// built-in ones when it cannot be asked), the price of one source, and
// the task of a confirmed one. Each request names one library resource.
export interface UpscaleMode {
  mediaType: string;
  mode: string;
  models: string[];
  modelOptions?: { id: string; label: string; billingMode?: string; billingSummary?: string }[];
  scales: number[];
  outputFormats: string[];
  fixedScale?: number;
}
export interface UpscaleRequest extends JsonObject {
  resourceId: string;
  channelId: string;
  mode: string;
  model: string;
  scale: number;
}
export interface UpscaleEstimate {
  mediaType: string;
  source: { width: number; height: number; durationMs: number };
  output: { width: number; height: number; durationMs: number };
  reservation: number;
  currency: string;
  billingMode?: string;
}
export const upscales = {
  capabilities: (signal?: AbortSignal) =>
    api.get<{ modes?: UpscaleMode[]; maxVideoDurationMs?: number; maxVideoBytes?: number }>("/media-upscale/capabilities", signal),
  estimate: (r: UpscaleRequest) => api.post<UpscaleEstimate>("/media-upscale/estimate", r),
  create: (r: UpscaleRequest) => api.post<TaskView>("/media-upscale/tasks", r),
};

export const workspace = {
  modelConfig: () => api.get<{ config: Json; revision: number }>("/workspace/model-config"),
  // The expected price of generation targets: the quote route, which
  // writes nothing and makes no task.
  estimate: (targets: EstimateTarget[], signal?: AbortSignal) =>
    api
      .post<{ result?: { items?: PriceEstimate[] }; items?: PriceEstimate[] }>("/ops/generation.estimate", { params: { targets } }, signal)
      .then((d) => d.result?.items ?? d.items ?? []),
  bootstrap: () => api.get<{ logicalModels?: Json }>("/workspace/bootstrap"),
  // The quote of several targets with the route's total of them.
  quote: (targets: EstimateTarget[], signal?: AbortSignal) =>
    api
      .post<{ result?: PriceQuote } & PriceQuote>("/ops/generation.estimate", { params: { targets } }, signal)
      .then((d): PriceQuote => d.result ?? { items: d.items, summary: d.summary }),
};

// Creation conversations: one document per conversation, saved whole at the
// revision it was read; a tombstone's id stays listed under "deletedIds".
export interface ConversationDocument extends JsonObject {
  id: string;
  title: string;
  messages: Json[];
}

export interface ConversationRecord {
  id: string;
  revision: number;
  updatedAt: string;
  deleted?: boolean;
  document?: ConversationDocument;
}

const conversationPath = (id: string) => `/creation-conversations/${encodeURIComponent(id)}`;

export const conversations = {
  list: (signal?: AbortSignal) =>
    api.get<{ conversations: ConversationRecord[]; deletedIds: string[] }>("/creation-conversations", signal),
  load: (id: string) => api.get<ConversationRecord>(conversationPath(id)),
  save: (doc: ConversationDocument, expectedRevision: number) =>
    api.put<ConversationRecord>(conversationPath(doc.id), { expectedRevision, document: doc }),
  remove: (id: string, expectedRevision: number) =>
    api.delete<ConversationRecord>(`${conversationPath(id)}?expectedRevision=${expectedRevision}`),
};

// Creation runs: a supervised plan on one canvas, driven by one page
// instance at a time through its execution lease.
export interface CreationRun {
  id: string;
  zadavuId?: string;
  revision: number;
  executionEpoch: number;
  executionOwner: string;
  leaseExpiresAt?: string;
  status: string;
  approvedProposalVersion?: number;
  approvedProposalHash?: string;
  updatedAt: string;
}

export interface CreationSubmission {
  id: string;
  runId: string;
  itemKey: string;
  approvedAt?: string;
  revokedAt?: string;
  taskId?: string;
}

export interface CreationGuard {
  owner: string;
  executionEpoch: number;
}

const runPath = (id: string) => `/creation-runs/${encodeURIComponent(id)}`;

export const creationRuns = {
  list: (signal?: AbortSignal) => api.get<{ runs: CreationRun[] }>("/creation-runs", signal),
  get: (id: string, signal?: AbortSignal) =>
    api.get<{ run: CreationRun; submissions: CreationSubmission[] }>(runPath(id), signal),
  claim: (id: string, owner: string, expectedEpoch: number) =>
    api.post<CreationRun>(`${runPath(id)}/claim`, { owner, expectedEpoch }),
  heartbeat: (id: string, guard: CreationGuard) =>
    api.post<{ leaseExpiresAt: string }>(`${runPath(id)}/heartbeat`, guard),
  release: (id: string, guard: CreationGuard) => api.post<{ released: boolean }>(`${runPath(id)}/release`, guard),
  approve: (id: string, guard: CreationGuard, submissionIds: string[]) =>
    api.post<{ submissions: CreationSubmission[] }>(`${runPath(id)}/submissions/approve`, { ...guard, submissionIds }),
  execute: (id: string, guard: CreationGuard, submissionId: string) =>
    api.post<TaskView>(`${runPath(id)}/execute`, { ...guard, submissionId }),
};

// The Eagle image library on this machine, through the connector plug-in's
// routes. Eagle answers only at its own fixed address.
export const kEagleBaseUrl = "http://127.0.0.1:41595";

export interface EagleFolder {
  id: string;
  name: string;
  parentId?: string;
}

export interface EagleLibrary {
  applicationVersion: string;
  libraryName: string;
  folders: EagleFolder[];
}

export interface EagleItem {
  id: string;
  name: string;
  size: number;
  extension: string;
  tags: string[];
  folderIds: string[];
  width?: number;
  height?: number;
  deleted: boolean;
}

const kEaglePath = "/plugins/eagle";

export const eagle = {
  library: (signal?: AbortSignal) =>
    api
      .get<{ library: EagleLibrary }>(`${kEaglePath}/library?${new URLSearchParams({ baseUrl: kEagleBaseUrl }).toString()}`, signal)
      .then((r) => r.library),
  items: (query: { keyword?: string; folderId?: string; offset?: number }, signal?: AbortSignal) => {
    const q = new URLSearchParams({ baseUrl: kEagleBaseUrl, limit: "60", offset: String(query.offset ?? 0) });
    if (query.keyword) q.set("keyword", query.keyword);
    if (query.folderId) q.set("folderId", query.folderId);
    return api.get<{ items: EagleItem[] }>(`${kEaglePath}/items?${q.toString()}`, signal).then((r) => r.items);
  },
  thumbnailUrl: (id: string) =>
    `/api${kEaglePath}/items/${encodeURIComponent(id)}/thumbnail?${new URLSearchParams({ baseUrl: kEagleBaseUrl }).toString()}`,
  fileUrl: (id: string) =>
    `/api${kEaglePath}/items/${encodeURIComponent(id)}/file?${new URLSearchParams({ baseUrl: kEagleBaseUrl }).toString()}`,
};
