// The page's calls of the local API by area (canvases, library, tasks, ...)
// over the one typed client (`apiClient.ts`); the answers' types are the
// published description's.

export { api, ApiError, pageMessage, fileUrl, raw, type Answer, type Options, type Schemas } from "./apiClient";
import { api, fileUrl, type Answer, type Options, type Schemas } from "./apiClient";
import type { Json } from "./apiSchema";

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
export type { Json } from "./apiSchema";
export type JsonObject = { [key: string]: Json };

export type CanvasSummary = Schemas["CanvasSummary"];

export type CanvasFolder = Schemas["CanvasFolder"];

export type CanvasDocument = Schemas["CanvasDocument"] & JsonObject;

export const canvasFolders = {
  list: (signal?: AbortSignal) => api.get("/zadavu-folders", { signal }).then((d) => d.folders ?? []),
  // A new folder takes the id the page makes; the route stores it as sent.
  save: (id: string, name: string) =>
    api
      .put("/zadavu-folders/{id}", {
        path: { id },
        body: { folder: { id, name, coverResourceId: "", createdAt: "", updatedAt: "" } },
      })
      .then((d) => d.folder),
  remove: (id: string) => api.delete("/zadavu-folders/{id}", { path: { id } }),
};

// One stored version of a canvas in its history.
export type CanvasSnapshot = Schemas["CanvasSnapshot"];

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
export type CanvasArchive = Schemas["CanvasArchive"];

export const canvasArchives = {
  export: (zadavuId: string, expectedRevision: number, opId: string) =>
    api
      .post("/ops/zadavu.project.export", { body: { opId, params: { zadavuId, expectedRevision } } })
      .then((d) => d.result),
};

export const canvases = {
  list: (signal?: AbortSignal) => api.get("/zadavu-projects", { signal }).then((d) => d.projects ?? []),
  // The list from an answer already asked for, read as `list` reads one.
  listFrom: async (answer: Promise<Response>) => {
    const r = await answer;
    const body = (await r.json()) as { code?: number; data?: Answer<"/zadavu-projects", "get"> };
    if (!r.ok || body.code !== 0) throw new Error("not ready");
    return body.data?.projects ?? [];
  },
  load: (id: string, signal?: AbortSignal): Promise<CanvasDocument> =>
    api.get("/zadavu-projects/{id}", { path: { id }, signal }).then((d) => d.project as CanvasDocument),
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
  // Whether a fresh read ahead of `id` has its document in.
  aheadIn: (id: string): boolean =>
    canvasAhead !== null && canvasAhead.id === id && canvasAhead.doc !== null && performance.now() - canvasAhead.at < kAheadFresh,
  // The answer of a fresh read ahead of `id`, settled either way (after
  // the read's own note of its document); null when there is none.
  aheadSettled: (id: string): Promise<void> | null => {
    const ahead = canvasAhead;
    if (ahead === null || ahead.id !== id || performance.now() - ahead.at >= kAheadFresh) return null;
    return ahead.answer.then(
      () => {},
      () => {},
    );
  },
  takeAhead: (id: string): { answer: Promise<CanvasDocument>; doc: CanvasDocument | null } | null => {
    const ahead = canvasAhead;
    canvasAhead = null;
    return ahead !== null && ahead.id === id && performance.now() - ahead.at < kAheadFresh ? ahead : null;
  },
  save: (doc: JsonObject) =>
    api
      .put("/zadavu-projects/{id}", { path: { id: String(doc.id) }, body: { project: doc as CanvasDocument } })
      .then((d) => d.project),
  remove: (id: string) => api.delete("/zadavu-projects/{id}", { path: { id } }),
  history: (id: string, signal?: AbortSignal) => api.get("/zadavu-projects/{id}/history", { path: { id }, signal }),
  snapshot: (id: string, snapshotId: string) =>
    api
      .get("/zadavu-projects/{id}/history/{snapshotId}", { path: { id, snapshotId } })
      .then((d) => ({ ...d, project: d.project as CanvasDocument })),
  // `revision` is the stored revision the restore replaces.
  restore: (id: string, snapshotId: string, revision: number) =>
    api
      .post("/zadavu-projects/{id}/history/{snapshotId}/restore", { path: { id, snapshotId }, body: { revision } })
      .then((d) => d.project),
};

export type AssetFolder = Schemas["AssetFolder"];

export type Asset = Schemas["Asset"];

export type StoredResource = Schemas["StoredResource"];

// What the local derivations of a video answer: new stored files, not yet
// assets of the library.
export type ExtractedFrames = Schemas["ExtractedFrames"];

export type SeparatedAudio = Schemas["SeparatedAudio"];

export type MediaTicket = Schemas["MediaTicket"];

// The library's list filters, as the asset route reads its query.
export type AssetQuery = Omit<NonNullable<Options<"/assets", "get">["query"]>, "page">;

export const library = {
  folders: () => api.get("/asset-folders").then((d) => d.folders ?? []),
  createFolder: (name: string) => api.post("/asset-folders", { body: { name } }).then((d) => d.folder),
  renameFolder: (id: string, name: string) =>
    api.patch("/asset-folders/{id}", { path: { id }, body: { name } }).then((d) => d.folder),
  deleteFolder: (id: string) => api.delete("/asset-folders/{id}", { path: { id } }),
  deleteAsset: (id: string) => api.delete("/assets/{id}", { path: { id } }),
  asset: (id: string) => api.get("/assets/{id}", { path: { id } }).then((d) => d.asset),
  // folderId "" is the library's top level.
  moveAssets: (assetIds: string[], folderId: string) => api.patch("/assets/folder", { body: { assetIds, folderId } }),
  // One page with the library's side counts; there is no read of the whole
  // library: every list of it reads page by page.
  page: (query: AssetQuery & { page: number }, signal?: AbortSignal) => api.get("/assets", { query, signal }),
  uploadFile: (file: File) => {
    const form = new FormData();
    form.append("file", file, file.name);
    return api.post("/resources", { body: form }).then((d) => d.resource);
  },
  saveAsset: (doc: JsonObject) =>
    api.put("/assets/{id}", { path: { id: String(doc.id) }, body: { asset: doc } }).then((d) => d.asset),
  // Still frames of a stored video: "first", "last", or the times given.
  extractFrames: (resourceId: string, key: string, request: Options<"/resources/{id}/frames", "post">["body"]) =>
    api.post("/resources/{id}/frames", { path: { id: resourceId }, body: request, idempotencyKey: key }),
  separateAudio: (resourceId: string, key: string) =>
    api.post("/resources/{id}/separate-audio", { path: { id: resourceId }, idempotencyKey: key }),
  mediaTicket: (resourceId: string, variant?: "playback") =>
    api.post("/resources/{id}/media-ticket", { path: { id: resourceId }, body: variant ? { variant } : undefined }),
  // Asks for the browser-playable copy of a video and waits until it is
  // made: true once it is ready, false when none can be made.
  preparePlayback: async (resourceId: string, signal?: AbortSignal): Promise<boolean> => {
    const path = { id: resourceId };
    let state = (await api.post("/resources/{id}/playback", { path, signal })).resource.playbackStatus;
    for (let waited = 0; state === "processing" && waited < 300; waited++) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
      state = (await api.get("/resources/{id}", { path, signal })).resource.playbackStatus;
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
  return fileUrl("/resources/{id}/file", { path: { id: resourceId } });
}

// A task as the task routes present it (list rows and single reads share
// these keys); the failure text in "error" is already the classified one.
export type TaskView = Schemas["TaskView"];

// One line of a task's log: its level ("info", "warn", "error"), its text
// as it may be shown ("summary"; the stored message and payload are not
// given to the page) and when it was written.
export type TaskLogLine = Schemas["TaskLogLine"];

export const kActiveStatuses = ["queued", "running"];

// A succeeded task whose result is still being fetched has not reached its
// last state yet.
export function taskEnded(t: TaskView): boolean {
  if (kActiveStatuses.includes(t.status)) return false;
  return !(t.status === "succeeded" && (t.outcome?.phase === "fetching" || t.outcome?.phase === "running"));
}

export const tasks = {
  create: (body: Options<"/tasks", "post">["body"]) => api.post("/tasks", { body }),
  active: (projectId: string, signal?: AbortSignal) =>
    api.get("/tasks", { query: { projectId, activeOnly: "true", pageSize: 100 }, signal }).then((d) => d ?? []),
  get: (id: string, signal?: AbortSignal): Promise<TaskView> => api.get("/tasks/{id}", { path: { id }, signal }),
  // The user's question to the provider about a failed video task's job:
  // the task afterwards, the status the provider gave, whether it was restored.
  queryProvider: (id: string) => api.post("/tasks/{id}/query-provider", { path: { id } }),
  byOperation: (projectId: string, operationId: string) =>
    api.get("/tasks/by-operation/{operationId}", { path: { operationId }, query: { projectId } }),
  // The pieces a text task streamed, from the first, or the draft they
  // were folded into when it ended.
  textDeltas: (id: string, signal?: AbortSignal) =>
    api.get("/tasks/{id}/text-deltas", { path: { id }, query: { after: 0 }, signal }),
  // The task's log lines, oldest first.
  logs: (id: string, signal?: AbortSignal) =>
    api.get("/tasks/{id}/logs", { path: { id }, signal }).then((d) => d ?? []),
  retry: (id: string) => api.post("/tasks/{id}/retry", { path: { id } }),
  // The result of a failed task fetched from its provider's job; an upscale
  // or erase task through its tool's own route. With `resend`, the user has
  // confirmed that a create the service never answered goes once more
  // under its key (it may be charged).
  recover: (id: string, kind: "video" | "upscale" | "erase", resend = false): Promise<TaskView> => {
    const body = resend ? { resend: true } : undefined;
    return kind === "upscale"
      ? api.post("/media-upscale/tasks/{id}/recover", { path: { id }, body })
      : kind === "erase"
        ? api.post("/video-subtitle-erase/tasks/{id}/recover", { path: { id }, body })
        : api.post("/tasks/{id}/recover", { path: { id }, body });
  },
  cancel: (id: string) => api.post("/tasks/{id}/cancel", { path: { id } }),
};

// A canvas's drawing boards, stored beside it with a revision of their own:
// a scene of the Excalidraw engine kept as given, and the shape count.
export type DrawingDocument = Schemas["DrawingDocument"];

export const drawings = {
  get: (canvasId: string, drawingId: string, signal?: AbortSignal) =>
    api
      .get("/zadavu-projects/{id}/drawings/{drawingId}", { path: { id: canvasId, drawingId }, signal })
      .then((d) => d.drawing),
  // Written at the revision read; a stale one is refused (409).
  put: (canvasId: string, drawingId: string, revision: number, snapshot: Json, shapeCount: number) =>
    api
      .put("/zadavu-projects/{id}/drawings/{drawingId}", {
        path: { id: canvasId, drawingId },
        body: { drawing: { drawingId, engine: "excalidraw", revision, snapshot, shapeCount } },
      })
      .then((d) => d.drawing),
};

// A depth-map video of a library video, made on this machine.
export const depthCaptures = {
  create: (resourceId: string, clientOperationId: string) =>
    api.post("/depth-captures", { body: { resourceId, clientOperationId } }),
};

// The timeline's plan, render and transcription (the backend compiles
// the timeline as the document stores it).
export type PlanSegment = Schemas["PlanSegment"];
export type PlanAudio = Schemas["PlanAudio"];
export type RenderPlan = Schemas["RenderPlan"];
export type SourceFacts = Schemas["SourceFacts"];
// A task as its single read gives it, with the stored result.
export type TaskRecord = Schemas["TaskRecord"];
// Which server a new transcription would use, and its price.
export type TranscriptionService = Schemas["TranscriptionService"];

export const timelines = {
  plan: (timeline: JsonObject, sources: SourceFacts[]) =>
    api.post("/timeline/render-plan", { body: { timeline, sources } }),
  render: (projectId: string, timeline: JsonObject, clientOperationId: string) =>
    api.post("/timeline/renders", { body: { projectId, timeline, clientOperationId } }),
  // With a model, through the managed account's cloud transcription.
  transcribe: (projectId: string, resourceId: string, clientOperationId: string, model?: string) =>
    api.post("/timeline/transcriptions", { body: { projectId, resourceId, clientOperationId, ...(model ? { model } : {}) } }),
  transcriptionService: () => api.get("/timeline/transcription-service"),
  task: (id: string, signal?: AbortSignal) => api.get("/tasks/{id}", { path: { id }, signal }),
  // The canvas's newest render, newest first in the list.
  lastRender: (projectId: string, signal?: AbortSignal) =>
    api
      .get("/tasks", { query: { projectId, pageSize: 50 }, signal })
      .then((list) => (list ?? []).find((t) => t.type === "timeline_render") ?? null),
  resource: (id: string) => api.get("/resources/{id}", { path: { id } }).then((d) => d.resource),
};

// One priced target of the quote route, as the route answers it.
export type PriceEstimate = Schemas["PriceEstimate"];

// The quote route's answer for several targets: each one's estimate and
// their total ("text" words it; "unknown" counts those it could not price).
export type PriceQuote = Schemas["PriceQuote"];

export type EstimateTarget = Schemas["EstimateTarget"];

// The storyboard of a script node: its row writes and the preparation of
// rows into first-frame image and video nodes. Each writes the canvas at
// the revision given and refuses in the system's words; the page reads the
// canvas again afterwards.
export type StoryboardRowDraft = Schemas["StoryboardRowDraft"];
type RowPrompts = NonNullable<Options<"/ops/zadavu.script.prepare", "post">["body"]["params"]["rowPrompts"]>[number];

// Each write carries its own operation id, the server's key against doing
// one press twice.
export const storyboards = {
  append: (canvasId: string, nodeId: string, revision: number, rows: StoryboardRowDraft[]) =>
    api.post("/ops/zadavu.script.rows.append", {
      body: { opId: newId(), params: { zadavuId: canvasId, nodeId, expectedRevision: revision, rows } },
    }),
  update: (canvasId: string, nodeId: string, revision: number, patches: Schemas["StoryboardRowPatch"][]) =>
    api.post("/ops/zadavu.script.row.update", {
      body: { opId: newId(), params: { zadavuId: canvasId, nodeId, expectedRevision: revision, patches } },
    }),
  remove: (canvasId: string, nodeId: string, revision: number, rowIds: string[]) =>
    api.post("/ops/zadavu.script.row.remove", {
      body: { opId: newId(), params: { zadavuId: canvasId, nodeId, expectedRevision: revision, rowIds } },
    }),
  prepare: (
    canvasId: string,
    nodeId: string,
    revision: number,
    rowIds: string[],
    image: Schemas["StoryboardImageChoice"],
    video: Schemas["StoryboardVideoChoice"],
    // What the page filled from its prompt templates for these rows.
    rowPrompts: RowPrompts[] = [],
  ) =>
    api.post("/ops/zadavu.script.prepare", {
      body: {
        opId: newId(),
        params: { zadavuId: canvasId, nodeId, expectedRevision: revision, rowIds, image, video, ...(rowPrompts.length > 0 ? { rowPrompts } : {}) },
      },
    }),
};

// The managed service's upscale: its modes (the service's own, or the
// built-in ones when it cannot be asked), the price of one source, and
// the task of a confirmed one. Each request names one library resource.
export type UpscaleMode = Schemas["UpscaleMode"];
export type UpscaleRequest = Schemas["UpscaleRequest"] & JsonObject;
export type UpscaleEstimate = Schemas["UpscaleEstimate"];
export const upscales = {
  capabilities: (signal?: AbortSignal) => api.get("/media-upscale/capabilities", { signal }),
  estimate: (r: UpscaleRequest) => api.post("/media-upscale/estimate", { body: r }),
  create: (r: UpscaleRequest) => api.post("/media-upscale/tasks", { body: r }),
};

export const workspace = {
  modelConfig: () => api.get("/workspace/model-config"),
  // The expected price of generation targets: the quote route, which
  // writes nothing and makes no task.
  estimate: (targets: EstimateTarget[], signal?: AbortSignal) =>
    api.post("/ops/generation.estimate", { body: { params: { targets } }, signal }).then((d) => d.result.items ?? []),
  bootstrap: () => api.get("/workspace/bootstrap"),
  // The quote of several targets with the route's total of them.
  quote: (targets: EstimateTarget[], signal?: AbortSignal): Promise<PriceQuote> =>
    api.post("/ops/generation.estimate", { body: { params: { targets } }, signal }).then((d) => d.result),
};

// Creation conversations: one document per conversation, saved whole at the
// revision it was read; a tombstone's id stays listed under "deletedIds".
export type ConversationDocument = Schemas["ConversationDocument"] & JsonObject;

export type ConversationRecord = Schemas["ConversationRecord"];

export const conversations = {
  list: (signal?: AbortSignal) => api.get("/creation-conversations", { signal }),
  load: (id: string) => api.get("/creation-conversations/{id}", { path: { id } }),
  save: (doc: ConversationDocument, expectedRevision: number) =>
    api.put("/creation-conversations/{id}", { path: { id: doc.id }, body: { expectedRevision, document: doc } }),
  remove: (id: string, expectedRevision: number) =>
    api.delete("/creation-conversations/{id}", { path: { id }, query: { expectedRevision } }),
  // Writes a finished task's result into the message it was started for,
  // once: the operation id is the attach's own key for that output.
  attach: (conversationId: string, messageId: string, taskId: string) =>
    api.post("/ops/conversation.message.attach", {
      body: { opId: `attach-message:${taskId}:${messageId}:0`, params: { conversationId, taskId, messageId } },
    }),
};

// Creation runs: a supervised plan on one canvas, driven by one page
// instance at a time through its execution lease.
export type CreationRun = Schemas["CreationRun"];

export type CreationSubmission = Schemas["CreationSubmission"];

export type CreationGuard = Schemas["CreationGuard"];

export type CreationRunDetail = Schemas["CreationRunDetail"];

export type CreationCanvasOp = Schemas["CreationCanvasOp"];

export type CreationTaskRequest = Schemas["CreationTaskRequest"];

export const creationRuns = {
  list: (signal?: AbortSignal) => api.get("/creation-runs", { signal }),
  get: (id: string, signal?: AbortSignal) => api.get("/creation-runs/{id}", { path: { id }, signal }),
  create: (clientKey: string, zadavuId: string, state: JsonObject) =>
    api.post("/creation-runs", { body: { clientKey, zadavuId, state } }),
  save: (id: string, guard: CreationGuard, revision: number, state: JsonObject, status: string) =>
    api.patch("/creation-runs/{id}", { path: { id }, body: { ...guard, revision, state, status } }),
  approveProposal: (id: string, guard: CreationGuard, revision: number, proposalVersion: number, proposal: Json, ops: CreationCanvasOp[]) =>
    api.post("/creation-runs/{id}/proposal-approve", { path: { id }, body: { ...guard, revision, proposalVersion, proposal, ops } }),
  invalidateProposal: (id: string, guard: CreationGuard, revision: number) =>
    api.post("/creation-runs/{id}/proposal-invalidate", { path: { id }, body: { ...guard, revision } }),
  prepare: (id: string, guard: CreationGuard, itemKey: string, proposalVersion: number, request: CreationTaskRequest) =>
    api.post("/creation-runs/{id}/submissions/prepare", { path: { id }, body: { ...guard, itemKey, proposalVersion, request } }),
  canvas: (id: string, guard: CreationGuard) => api.post("/creation-runs/{id}/zadavu", { path: { id }, body: guard }),
  snapshot: (id: string) => api.get("/creation-runs/{id}/zadavu-snapshot", { path: { id } }),
  commit: (id: string, guard: CreationGuard, expectedSnapshotHash: string, document: JsonObject) =>
    api.post("/creation-runs/{id}/zadavu-commit", { path: { id }, body: { ...guard, expectedSnapshotHash, document } }),
  claim: (id: string, owner: string, expectedEpoch: number) =>
    api.post("/creation-runs/{id}/claim", { path: { id }, body: { owner, expectedEpoch } }),
  heartbeat: (id: string, guard: CreationGuard) =>
    api.post("/creation-runs/{id}/heartbeat", { path: { id }, body: guard }),
  release: (id: string, guard: CreationGuard) => api.post("/creation-runs/{id}/release", { path: { id }, body: guard }),
  approve: (id: string, guard: CreationGuard, submissionIds: string[]) =>
    api.post("/creation-runs/{id}/submissions/approve", { path: { id }, body: { ...guard, submissionIds } }),
  execute: (id: string, guard: CreationGuard, submissionId: string) =>
    api.post("/creation-runs/{id}/execute", { path: { id }, body: { ...guard, submissionId } }),
};

// The Eagle image library on this machine, through the connector plug-in's
// routes. Eagle answers only at its own fixed address.
export const kEagleBaseUrl = "http://127.0.0.1:41595";

export type EagleFolder = Schemas["EagleFolder"];

export type EagleLibrary = Schemas["EagleLibrary"];

export type EagleItem = Schemas["EagleItem"];

export const eagle = {
  library: (signal?: AbortSignal) =>
    api.get("/plugins/eagle/library", { query: { baseUrl: kEagleBaseUrl }, signal }).then((r) => r.library),
  items: (query: { keyword?: string; folderId?: string; offset?: number }, signal?: AbortSignal) =>
    api
      .get("/plugins/eagle/items", {
        query: {
          baseUrl: kEagleBaseUrl,
          limit: 60,
          offset: query.offset ?? 0,
          keyword: query.keyword || undefined,
          folderId: query.folderId || undefined,
        },
        signal,
      })
      .then((r) => r.items),
  thumbnailUrl: (id: string) =>
    fileUrl("/plugins/eagle/items/{itemId}/thumbnail", { path: { itemId: id }, query: { baseUrl: kEagleBaseUrl } }),
  fileUrl: (id: string) =>
    fileUrl("/plugins/eagle/items/{itemId}/file", { path: { itemId: id }, query: { baseUrl: kEagleBaseUrl } }),
};
