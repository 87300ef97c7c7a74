// The short-drama project routes as the projects page calls them. Every
// write of a project's fields or folder, a chapter, the chapters' order, a
// workflow step or a shot sends the revision the page read (the
// project's, or the shot's current revision), so a write from a page that
// shows an older state is refused (409 "conflict") instead of overwriting
// a newer one; a refused write leaves the page's draft alone.
import { api, type JsonObject, type Schemas } from "../api";

export type Project = Schemas["Project"];

export type ProjectFolder = Schemas["ProjectFolder"];

export type OverviewMetrics = Schemas["OverviewMetrics"];

export type ProjectOverview = Schemas["ProjectOverview"];

export type ProjectSummary = Schemas["ProjectSummary"];

export type Unit = Schemas["Unit"];

export type Shot = Schemas["Shot"];

export type ShotRevision = Schemas["ShotRevision"];

export type VoiceProfile = Schemas["VoiceProfile"];

export type CharacterCard = Schemas["CharacterCard"];

export type AssetSummary = Schemas["AssetSummary"];

export type WorkflowInstance = Schemas["WorkflowInstance"];

export type WorkflowStep = Schemas["WorkflowStep"];

export type Workflow = Schemas["Workflow"];

// A canvas linked to a chapter, in the role of the stage it serves.
export type CanvasUnitLink = Schemas["CanvasUnitLink"];

export type AssetFolder = Schemas["ProjectAssetFolder"];

export type AssetVersion = Schemas["AssetVersion"];

// A name found in the project's text, waiting for the user's word.
export type AssetCandidate = Schemas["AssetCandidate"];

// What one chapter apply of a generation task wrote.
export type ChapterApplyReceipt = Schemas["ChapterApplyReceipt"];

export type ProjectDetail = Schemas["ProjectDetail"];

// One stage's product for a shot: version N of its kind, made by a task
// for one revision of the shot ("stale" once the shot moved on).
export type ShotArtifact = Schemas["ShotArtifact"];

// Where a result made on a canvas belongs for one chapter, shot and stage:
// the shot's current revision, the stage's product kind, whether the canvas
// is linked to the chapter and the chapter's workflow step for the stage.
export type ProductionContext = Schemas["ProductionContext"];

export type UnitWorkspace = Schemas["UnitWorkspace"];

export type CharacterDetail = Schemas["CharacterDetail"];

// A stored revision's fields as a new revision's input takes them.
function carriedRevision(r: ShotRevision | undefined): Record<string, string | number | JsonObject[]> {
  if (!r) return {};
  const stored = r as ShotRevision & Record<string, unknown>;
  const out: Record<string, string | number | JsonObject[]> = {};
  for (const k of ["action", "dialogue", "shotSize", "cameraAngle", "cameraMovement", "imagePrompt", "videoPrompt", "negativePrompt", "continuityNotes"]) {
    if (typeof stored[k] === "string") out[k] = stored[k] as string;
  }
  if (typeof stored.durationMs === "number") out.durationMs = stored.durationMs;
  try {
    const beats = JSON.parse(typeof stored.actionBeatsJson === "string" ? stored.actionBeatsJson : "") as unknown;
    if (Array.isArray(beats)) out.actionBeats = beats as JsonObject[];
  } catch {
    // A revision made by hand has no beats.
  }
  return out;
}

export const projects = {
  list: () => api.get("/projects").then((d) => d.projects ?? []),
  create: (name: string) => api.post("/projects", { body: { name } }).then((d) => d.project),
  duplicate: (id: string) => api.post("/projects/{id}/duplicate", { path: { id } }).then((d) => d.project),
  // `revision` is the one the page read: a newer project answers 409.
  // A style is chosen with both its id and its document ("" and "" for none).
  update: (
    id: string,
    revision: number,
    change: Partial<Pick<Project, "name" | "status" | "description" | "stylePresetId" | "styleProfileJson">>,
  ) =>
    api.patch("/projects/{id}", { path: { id }, body: { ...change, revision } }).then((d) => d.project),
  remove: (id: string) => api.delete("/projects/{id}", { path: { id } }),
  detail: (id: string) => api.get("/projects/{id}", { path: { id } }),
  createUnit: (id: string, title: string, sourceText: string) =>
    api.post("/projects/{id}/units", { path: { id }, body: { kind: "chapter", title, sourceText } }).then((d) => d.unit),
  unit: (id: string, unitId: string) =>
    api.get("/projects/{id}/units/{unitId}", { path: { id, unitId } }).then((d) => d.unit),
  // The project's own record, for the revision a chapter's text is read at.
  core: (id: string) => api.get("/projects/{id}/core", { path: { id } }).then((d) => d.project),
  // `revision` is the project revision the chapter was read at: a project
  // written since answers 409 and the text stays as it was.
  updateUnit: (id: string, unitId: string, revision: number, change: { title?: string; sourceText?: string }) =>
    api
      .patch("/projects/{id}/units/{unitId}", { path: { id, unitId }, body: { ...change, revision } })
      .then((d) => d.unit),
  deleteUnit: (id: string, unitId: string) => api.delete("/projects/{id}/units/{unitId}", { path: { id, unitId } }),
  // Every chapter id of the project, in the new order, from the project
  // revision the page read.
  reorderUnits: (id: string, unitIds: string[], revision: number) =>
    api.patch("/projects/{id}/units/reorder", { path: { id }, body: { unitIds, revision } }),
  importUnits: (id: string, units: { title: string; sourceText: string }[]) =>
    api
      .post("/projects/{id}/units/import", {
        path: { id },
        body: { units: units.map((u) => ({ kind: "chapter", ...u })) },
      })
      .then((d) => d.units),
  workspace: (id: string, unitId: string) =>
    api.get("/projects/{id}/units/{unitId}/workspace", { path: { id, unitId } }),
  createShot: (id: string, unitId: string, title: string, plotDescription: string) =>
    api
      .post("/projects/{id}/shots", { path: { id }, body: { unitId, title, revision: { plotDescription } } })
      .then((d) => d.shot),
  // `expectedRevisionId` is the shot's current revision as the page read
  // it: a revision written since answers 409. The new version keeps the
  // rest of `previous` (its lines, prompts, length and planned shot): only
  // the plot is the user's change.
  reviseShot: (id: string, shotId: string, plotDescription: string, expectedRevisionId: string, previous?: ShotRevision) =>
    api.post("/projects/{id}/shots/{shotId}/revisions", {
      path: { id, shotId },
      body: { ...carriedRevision(previous), plotDescription, expectedRevisionId },
    }),
  deleteShot: (id: string, shotId: string) => api.delete("/projects/{id}/shots/{shotId}", { path: { id, shotId } }),
  createCharacter: (id: string, name: string) => api.post("/projects/{id}/characters", { path: { id }, body: { name } }),
  setRepresentations: (id: string, assetId: string, representations: { role: string; resourceId: string }[]) =>
    api.put("/projects/{id}/characters/{assetId}/representations", {
      path: { id, assetId },
      body: { representations },
    }),
  // `instructions` say how the character's lines are to be voiced.
  bindVoice: (id: string, assetId: string, voice: { voiceProfileId?: string; sampleResourceId?: string; instructions?: string }) =>
    api.put("/projects/{id}/characters/{assetId}/voice", { path: { id, assetId }, body: voice }),
  unbindVoice: (id: string, assetId: string) =>
    api.delete("/projects/{id}/characters/{assetId}/voice", { path: { id, assetId } }),
  // Creates the chapter's workflow, or answers the one it has.
  startWorkflow: (id: string, unitId: string) =>
    api.post("/projects/{id}/workflows", { path: { id }, body: { unitId } }).then((d) => d.workflow),
  // Moves a step along its allowed transitions, from the project revision
  // the page read (a move raises it by one); completing a chapter's stage
  // is refused in the gate's words until the chapter meets it.
  moveStep: (id: string, stepId: string, status: string, revision: number) =>
    api
      .patch("/projects/{id}/workflow-steps/{stepId}", { path: { id, stepId }, body: { status, revision } })
      .then((d) => d.step),
  createAssetFolder: (id: string, name: string, parentId: string) =>
    api.post("/projects/{id}/asset-folders", { path: { id }, body: { name, parentId } }).then((d) => d.folder),
  // Only the keys given change: a present empty parent moves the folder
  // to the top level.
  updateFolder: (id: string, folderId: string, change: { name?: string; parentId?: string }) =>
    api
      .patch("/projects/{id}/asset-folders/{folderId}", { path: { id, folderId }, body: change })
      .then((d) => d.folder),
  // Refused while the folder holds assets or folders.
  deleteFolder: (id: string, folderId: string) =>
    api.delete("/projects/{id}/asset-folders/{folderId}", { path: { id, folderId } }),
  // An empty folder id takes the asset out of every folder.
  moveAsset: (id: string, assetId: string, folderId: string) =>
    api.patch("/projects/{id}/assets/{assetId}", { path: { id, assetId }, body: { folderId } }).then((d) => d.asset),
  // A new version that becomes the asset's primary one; with a picture
  // (a prop's or a scene's) the version holds it.
  addVersion: (id: string, assetId: string, note: string, resourceId = "") =>
    api
      .post("/projects/{id}/assets/{assetId}/versions", {
        path: { id, assetId },
        body: resourceId ? { note, resourceId } : { note },
      })
      .then((d) => d.version),
  // Without an asset the candidate becomes a new asset of the project;
  // a character candidate may be merged into an existing character.
  confirmCandidate: (id: string, candidateId: string, assetId = "") =>
    api
      .post("/projects/{id}/asset-candidates/{candidateId}/confirm", { path: { id, candidateId }, body: { assetId } })
      .then((d) => d.asset),
  // Puts the canvas in the project (moving it from another) and links it
  // to the chapter; a repeated link keeps its record.
  linkCanvas: (id: string, canvasId: string, unitId: string) =>
    api.post("/projects/{id}/zadavu-links", { path: { id }, body: { zadavuId: canvasId, unitId } }).then((d) => d.link),
  // The canvas stays in the project without this chapter's link.
  unlinkCanvas: (id: string, canvasId: string, unitId: string) =>
    api.delete("/projects/{id}/zadavu-links/{zadavuId}/units/{unitId}", { path: { id, zadavuId: canvasId, unitId } }),
  // Takes the canvas out of the project with all its links.
  removeCanvas: (id: string, canvasId: string) =>
    api.delete("/projects/{id}/canvases/{zadavuId}", { path: { id, zadavuId: canvasId } }),
  receipts: (id: string, taskIds: string[]) =>
    api
      .get("/projects/{id}/chapter-apply-receipts", { path: { id }, query: { taskIds: taskIds.join(",") } })
      .then((d) => d.receipts ?? []),
  folders: () => api.get("/project-folders").then((d) => d.folders ?? []),
  createFolder: (name: string, parentId = "") =>
    api.post("/project-folders", { body: { name, parentId } }).then((d) => d.folder),
  // An empty folder id takes the project out of every folder.
  moveToFolder: (id: string, folderId: string, revision: number) =>
    api.patch("/projects/{id}/folder", { path: { id }, body: { folderId, revision } }),
  overview: (id: string) => api.get("/projects/{id}/overview", { path: { id } }),
  // Makes a finished canvas task's medium the stage's result for the shot:
  // links the canvas to the chapter and starts its workflow when needed.
  // `shotRevisionId` is the revision the user saw: a shot revised since
  // is refused; `resourceId` chooses among a task's several outputs.
  registerCanvasTask: (
    id: string,
    canvasId: string,
    request: {
      unitId: string;
      shotId: string;
      shotRevisionId: string;
      stepKey: string;
      taskId: string;
      resourceId?: string;
    },
  ) =>
    api.post("/projects/{id}/canvases/{zadavuId}/production-context", {
      path: { id, zadavuId: canvasId },
      body: request,
    }),
  productionContext: (id: string, canvasId: string, where: { unitId: string; shotId: string; stepKey: string }) =>
    api
      .get("/projects/{id}/canvases/{zadavuId}/production-context", { path: { id, zadavuId: canvasId }, query: where })
      .then((d) => d.context),
  // A canvas's tasks, newest first.
  canvasTasks: (canvasId: string) =>
    api.get("/tasks", { query: { projectId: canvasId, pageSize: 100 } }).then((d) => d ?? []),
  voices: () => api.get("/voice-profiles").then((d) => d.profiles ?? []),
};

export { isStale } from "../serverData";
