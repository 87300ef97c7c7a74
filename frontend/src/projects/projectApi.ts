// The short-drama project routes as the projects page calls them. Every
// write of a project's fields or folder, a chapter, the chapters' order, a
// workflow step or a shot sends the revision the page read (the
// project's, or the shot's current revision), so a write from a page that
// shows an older state is refused (409 "conflict") instead of overwriting
// a newer one; a refused write leaves the page's draft alone.
import { api, type TaskView } from "../api";

export interface Project {
  id: string;
  name: string;
  description: string;
  status: "active" | "archived" | string;
  revision: number;
  folderId?: string;
  updatedAt?: string;
}

export interface ProjectFolder {
  id: string;
  parentId?: string;
  name: string;
}

export interface OverviewMetrics {
  unitCount: number;
  completedUnitCount: number;
  totalWordCount: number;
  unitsWithoutText: number;
  unitsWithoutShots: number;
  zadavuCount: number;
  assetCount: number;
  shotCount: number;
  pendingCandidateCount: number;
  readyStoryboardCount: number;
  readyPrevizCount: number;
  readyVideoCount: number;
  renderSucceededCount: number;
  staleArtifactCount: number;
}

export interface ProjectOverview {
  metrics: OverviewMetrics;
  units: { unit: Unit; shotCount: number; candidateCount: number; zadavuCount: number }[] | null;
}

export interface ProjectSummary {
  project: Project;
  zadavuCount: number;
  assetCount: number;
  unitCount: number;
  completedUnitCount: number;
}

export interface Unit {
  id: string;
  projectId: string;
  kind: string;
  title: string;
  sourceText: string;
  wordCount: number;
  status: string;
  position: number;
}

export interface Shot {
  id: string;
  unitId: string;
  currentRevisionId?: string;
  title: string;
  description: string;
  position: number;
  durationMs: number;
  status: string;
}

export interface ShotRevision {
  id: string;
  shotId: string;
  version: number;
  plotDescription: string;
}

export interface VoiceProfile {
  id: string;
  name: string;
  provider: string;
  voiceKey: string;
  language: string;
  status: string;
  sampleResourceId?: string;
}

export interface CharacterCard {
  versionId: string;
  version: number;
  definition: Record<string, unknown>;
  representations: { id: string; resourceId: string; mediaType: string; role: string }[];
  voice?: { profile: VoiceProfile; instructions: string };
  visualStatus: string;
  voiceStatus: string;
}

export interface AssetSummary {
  id: string;
  title: string;
  category: string;
  mediaType: string;
  status?: string;
  versionCount?: number;
  primaryVersionId?: string;
  // Empty for an asset outside any folder.
  folderId?: string;
  source?: string;
  // The shot a workflow output was made for.
  shotId?: string;
  character?: CharacterCard;
}

export interface WorkflowInstance {
  id: string;
  projectId: string;
  // Empty for the project-wide workflow.
  unitId?: string;
  scope: "project" | "unit" | string;
  status: string;
  revision: number;
}

export interface WorkflowStep {
  id: string;
  workflowInstanceId: string;
  stepKey: string;
  name: string;
  position: number;
  status: string;
  outputJson: string;
  error: string;
  startedAt?: string;
  completedAt?: string;
  updatedAt: string;
}

export interface Workflow {
  instance: WorkflowInstance;
  steps: WorkflowStep[];
}

// A canvas linked to a chapter, in the role of the stage it serves.
export interface CanvasUnitLink {
  id: string;
  zadavuId: string;
  unitId: string;
  role: string;
}

export interface AssetFolder {
  id: string;
  projectId: string;
  // Empty for a top-level folder.
  parentId?: string;
  name: string;
  position: number;
}

export interface AssetVersion {
  id: string;
  assetId: string;
  version: number;
  note: string;
}

// A name found in the project's text, waiting for the user's word.
export interface AssetCandidate {
  id: string;
  unitId?: string;
  shotId?: string;
  name: string;
  category: string;
  status: "pending_confirmation" | "confirmed" | string;
  source?: string;
  resolvedAssetId?: string;
}

// What one chapter apply of a generation task wrote.
export interface ChapterApplyReceipt {
  taskId: string;
  op: string;
  kind: "characters" | "storyboard" | string;
  applied: boolean;
}

export interface ProjectDetail {
  project: Project;
  units: Unit[];
  assets: AssetSummary[];
  shots: Shot[];
  workflows: Workflow[] | null;
  zadavuUnitLinks: CanvasUnitLink[] | null;
  // The canvases that belong to the project, linked to a chapter or not.
  canvases: { id: string; title: string; revision: number }[] | null;
  assetFolders: AssetFolder[] | null;
  assetCandidates: AssetCandidate[] | null;
  shotRevisions?: ShotRevision[] | null;
  shotArtifacts?: ShotArtifact[] | null;
}

// One stage's product for a shot: version N of its kind, made by a task
// for one revision of the shot ("stale" once the shot moved on).
export interface ShotArtifact {
  id: string;
  unitId: string;
  shotId: string;
  revisionId?: string;
  taskId?: string;
  type: string;
  version: number;
  resourceId?: string;
  status: string;
  selected: boolean;
}

// Where a result made on a canvas belongs for one chapter, shot and stage:
// the shot's current revision, the stage's product kind, whether the canvas
// is linked to the chapter and the chapter's workflow step for the stage.
export interface ProductionContext {
  projectId: string;
  zadavuId: string;
  unitId: string;
  shotId: string;
  shotRevisionId: string;
  stepKey: string;
  workflowStepId: string;
  artifactType: string;
  linked: boolean;
  workflowAvailable: boolean;
}

export interface UnitWorkspace {
  unit: Unit;
  shots: Shot[];
  shotRevisions: ShotRevision[];
  // The chapter's own generation tasks, newest first.
  tasks?: { id: string; status: string }[] | null;
}

export interface CharacterDetail {
  asset: AssetSummary;
  character: CharacterCard;
}

const p = (id: string) => `/projects/${encodeURIComponent(id)}`;

export const projects = {
  list: () => api.get<{ projects: ProjectSummary[] }>("/projects").then((d) => d.projects ?? []),
  create: (name: string) => api.post<{ project: Project }>("/projects", { name }).then((d) => d.project),
  duplicate: (id: string) => api.post<{ project: Project }>(`${p(id)}/duplicate`).then((d) => d.project),
  // `revision` is the one the page read: a newer project answers 409.
  update: (id: string, revision: number, change: Partial<Pick<Project, "name" | "status" | "description">>) =>
    api.patch<{ project: Project }>(p(id), { ...change, revision }).then((d) => d.project),
  remove: (id: string) => api.delete<{ id: string }>(p(id)),
  detail: (id: string) => api.get<ProjectDetail>(p(id)),
  createUnit: (id: string, title: string, sourceText: string) =>
    api.post<{ unit: Unit }>(`${p(id)}/units`, { kind: "chapter", title, sourceText }).then((d) => d.unit),
  unit: (id: string, unitId: string) =>
    api.get<{ unit: Unit }>(`${p(id)}/units/${encodeURIComponent(unitId)}`).then((d) => d.unit),
  // The project's own record, for the revision a chapter's text is read at.
  core: (id: string) => api.get<{ project: Project }>(`${p(id)}/core`).then((d) => d.project),
  // `revision` is the project revision the chapter was read at: a project
  // written since answers 409 and the text stays as it was.
  updateUnit: (id: string, unitId: string, revision: number, change: { title?: string; sourceText?: string }) =>
    api
      .patch<{ unit: Unit }>(`${p(id)}/units/${encodeURIComponent(unitId)}`, { ...change, revision })
      .then((d) => d.unit),
  deleteUnit: (id: string, unitId: string) => api.delete<{ id: string }>(`${p(id)}/units/${encodeURIComponent(unitId)}`),
  // Every chapter id of the project, in the new order, from the project
  // revision the page read.
  reorderUnits: (id: string, unitIds: string[], revision: number) =>
    api.patch<{ unitIds: string[] }>(`${p(id)}/units/reorder`, { unitIds, revision }),
  importUnits: (id: string, units: { title: string; sourceText: string }[]) =>
    api
      .post<{ units: Unit[] }>(`${p(id)}/units/import`, {
        units: units.map((u) => ({ kind: "chapter", ...u })),
      })
      .then((d) => d.units),
  workspace: (id: string, unitId: string) =>
    api.get<UnitWorkspace>(`${p(id)}/units/${encodeURIComponent(unitId)}/workspace`),
  createShot: (id: string, unitId: string, title: string, plotDescription: string) =>
    api
      .post<{ shot: Shot }>(`${p(id)}/shots`, { unitId, title, revision: { plotDescription } })
      .then((d) => d.shot),
  // `expectedRevisionId` is the shot's current revision as the page read
  // it: a revision written since answers 409.
  reviseShot: (id: string, shotId: string, plotDescription: string, expectedRevisionId: string) =>
    api.post<{ shot: Shot; revision: ShotRevision }>(`${p(id)}/shots/${encodeURIComponent(shotId)}/revisions`, {
      plotDescription,
      expectedRevisionId,
    }),
  deleteShot: (id: string, shotId: string) =>
    api.delete<{ deleted: boolean }>(`${p(id)}/shots/${encodeURIComponent(shotId)}`),
  createCharacter: (id: string, name: string) => api.post<CharacterDetail>(`${p(id)}/characters`, { name }),
  setRepresentations: (id: string, assetId: string, representations: { role: string; resourceId: string }[]) =>
    api.put<CharacterDetail>(`${p(id)}/characters/${encodeURIComponent(assetId)}/representations`, {
      representations,
    }),
  bindVoice: (id: string, assetId: string, voice: { voiceProfileId?: string; sampleResourceId?: string }) =>
    api.put<CharacterDetail>(`${p(id)}/characters/${encodeURIComponent(assetId)}/voice`, voice),
  unbindVoice: (id: string, assetId: string) =>
    api.delete<CharacterDetail>(`${p(id)}/characters/${encodeURIComponent(assetId)}/voice`),
  // Creates the chapter's workflow, or answers the one it has.
  startWorkflow: (id: string, unitId: string) =>
    api.post<{ workflow: Workflow }>(`${p(id)}/workflows`, { unitId }).then((d) => d.workflow),
  // Moves a step along its allowed transitions, from the project revision
  // the page read (a move raises it by one); completing a chapter's stage
  // is refused in the gate's words until the chapter meets it.
  moveStep: (id: string, stepId: string, status: string, revision: number) =>
    api
      .patch<{ step: WorkflowStep }>(`${p(id)}/workflow-steps/${encodeURIComponent(stepId)}`, { status, revision })
      .then((d) => d.step),
  createAssetFolder: (id: string, name: string, parentId: string) =>
    api.post<{ folder: AssetFolder }>(`${p(id)}/asset-folders`, { name, parentId }).then((d) => d.folder),
  // Only the keys given change: a present empty parent moves the folder
  // to the top level.
  updateFolder: (id: string, folderId: string, change: { name?: string; parentId?: string }) =>
    api
      .patch<{ folder: AssetFolder }>(`${p(id)}/asset-folders/${encodeURIComponent(folderId)}`, change)
      .then((d) => d.folder),
  // Refused while the folder holds assets or folders.
  deleteFolder: (id: string, folderId: string) =>
    api.delete<{ id: string }>(`${p(id)}/asset-folders/${encodeURIComponent(folderId)}`),
  // An empty folder id takes the asset out of every folder.
  moveAsset: (id: string, assetId: string, folderId: string) =>
    api
      .patch<{ asset: AssetSummary }>(`${p(id)}/assets/${encodeURIComponent(assetId)}`, { folderId })
      .then((d) => d.asset),
  // A new version that becomes the asset's primary one.
  addVersion: (id: string, assetId: string, note: string) =>
    api
      .post<{ version: AssetVersion }>(`${p(id)}/assets/${encodeURIComponent(assetId)}/versions`, { note })
      .then((d) => d.version),
  // Without an asset the candidate becomes a new asset of the project;
  // a character candidate may be merged into an existing character.
  confirmCandidate: (id: string, candidateId: string, assetId = "") =>
    api
      .post<{ asset: AssetSummary }>(`${p(id)}/asset-candidates/${encodeURIComponent(candidateId)}/confirm`, {
        assetId,
      })
      .then((d) => d.asset),
  // Puts the canvas in the project (moving it from another) and links it
  // to the chapter; a repeated link keeps its record.
  linkCanvas: (id: string, canvasId: string, unitId: string) =>
    api
      .post<{ link: CanvasUnitLink }>(`${p(id)}/zadavu-links`, { zadavuId: canvasId, unitId })
      .then((d) => d.link),
  // The canvas stays in the project without this chapter's link.
  unlinkCanvas: (id: string, canvasId: string, unitId: string) =>
    api.delete<unknown>(
      `${p(id)}/zadavu-links/${encodeURIComponent(canvasId)}/units/${encodeURIComponent(unitId)}`,
    ),
  // Takes the canvas out of the project with all its links.
  removeCanvas: (id: string, canvasId: string) =>
    api.delete<unknown>(`${p(id)}/canvases/${encodeURIComponent(canvasId)}`),
  receipts: (id: string, taskIds: string[]) =>
    api
      .get<{ receipts: ChapterApplyReceipt[] | null }>(
        `${p(id)}/chapter-apply-receipts?${new URLSearchParams({ taskIds: taskIds.join(",") }).toString()}`,
      )
      .then((d) => d.receipts ?? []),
  folders: () => api.get<{ folders: ProjectFolder[] | null }>("/project-folders").then((d) => d.folders ?? []),
  createFolder: (name: string, parentId = "") =>
    api.post<{ folder: ProjectFolder }>("/project-folders", { name, parentId }).then((d) => d.folder),
  // An empty folder id takes the project out of every folder.
  moveToFolder: (id: string, folderId: string, revision: number) =>
    api.patch<{ id: string; folderId: string }>(`${p(id)}/folder`, { folderId, revision }),
  overview: (id: string) => api.get<ProjectOverview>(`${p(id)}/overview`),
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
    api.post<{ context: ProductionContext; step: WorkflowStep; taskId: string; resourceId: string }>(
      `${p(id)}/canvases/${encodeURIComponent(canvasId)}/production-context`,
      request,
    ),
  productionContext: (id: string, canvasId: string, where: { unitId: string; shotId: string; stepKey: string }) =>
    api
      .get<{ context: ProductionContext }>(
        `${p(id)}/canvases/${encodeURIComponent(canvasId)}/production-context?${new URLSearchParams(where).toString()}`,
      )
      .then((d) => d.context),
  // A canvas's tasks, newest first.
  canvasTasks: (canvasId: string) =>
    api
      .get<TaskView[] | null>(`/tasks?${new URLSearchParams({ projectId: canvasId, pageSize: "100" }).toString()}`)
      .then((d) => d ?? []),
  voices: () => api.get<{ profiles: VoiceProfile[] }>("/voice-profiles").then((d) => d.profiles ?? []),
};

export { isStale } from "../serverData";
